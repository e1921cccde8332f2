// CordRepBtreeReader: reads a cord tree chunk by chunk.
//
// It tracks the bytes left after the current chunk and can hand out the
// next bytes as a shared subtree. Like the navigator it holds no reference:
// the tree must outlive it and stay unchanged.
#ifndef KEEL_CORD_INTERNAL_CORD_REP_BTREE_READER_H_
#define KEEL_CORD_INTERNAL_CORD_REP_BTREE_READER_H_

#include <cstddef>
#include <string_view>

#include "keel/cord/internal/cord_rep_btree.h"
#include "keel/cord/internal/cord_rep_btree_navigator.h"

namespace keel::cord_internal {

class CordRepBtreeReader {
 public:
  explicit operator bool() const { return static_cast<bool>(navigator_); }
  CordRepBtree* btree() const { return navigator_.btree(); }
  // The current data edge.
  CordRep* node() const { return navigator_.Current(); }
  size_t length() const { return navigator_.btree()->length; }
  // Bytes after the current chunk.
  size_t remaining() const { return remaining_; }

  void Reset() { navigator_.Reset(); }

  // The first chunk of `tree`.
  std::string_view Init(CordRepBtree* tree);
  // The next chunk, empty at the end.
  std::string_view Next();
  // Skips `skip` bytes after the current chunk; returns the rest of the
  // chunk holding the next byte, empty at the end.
  std::string_view Skip(size_t skip);
  // Reads the next `n` bytes, of which the first `chunk_size` are the unread
  // end of the current chunk, into `tree` (a new reference; null for n = 0).
  // Returns the chunk that follows the bytes read, empty at the end.
  std::string_view Read(size_t n, size_t chunk_size, CordRep*& tree);
  // The rest of the chunk holding byte `offset` of the tree.
  std::string_view Seek(size_t offset);

 private:
  size_t remaining_ = 0;
  CordRepBtreeNavigator navigator_;
};

}  // namespace keel::cord_internal

#endif  // KEEL_CORD_INTERNAL_CORD_REP_BTREE_READER_H_
