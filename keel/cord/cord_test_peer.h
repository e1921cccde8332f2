// Test access to the representation of a cord.
#ifndef KEEL_CORD_CORD_TEST_PEER_H_
#define KEEL_CORD_CORD_TEST_PEER_H_

#include <cstring>

#include "keel/cord/cord.h"
#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cord_rep_btree.h"

namespace keel {

class CordTestPeer {
 public:
  // The root, or null for an inline cord.
  static cord_internal::CordRep* Tree(const Cord& cord) { return cord.contents_.tree_or_null(); }
  static bool IsInline(const Cord& cord) { return !cord.contents_.is_tree(); }
  // The 16 bytes of the value.
  static void Bytes(const Cord& cord, unsigned char out[16]) {
    std::memcpy(out, &cord.contents_, 16);
  }
  // True when the cord's structure is sound: a tree root passes the tree
  // checks, a data root is a well-formed data node, and sizes agree.
  static bool IsValid(const Cord& cord) {
    cord_internal::CordRep* rep = Tree(cord);
    if (rep == nullptr) return cord.size() <= 15;
    if (rep->length == 0) return false;
    if (rep->IsBtree()) return cord_internal::CordRepBtree::IsValid(rep->btree());
    if (rep->IsSubstring()) {
      const cord_internal::CordRep* child = rep->substring()->child;
      return (child->IsFlat() || child->IsExternal()) &&
             rep->substring()->start + rep->length <= child->length;
    }
    if (rep->IsFlat()) return rep->length <= rep->flat()->Capacity();
    return rep->IsExternal();
  }
};

}  // namespace keel

#endif  // KEEL_CORD_CORD_TEST_PEER_H_
