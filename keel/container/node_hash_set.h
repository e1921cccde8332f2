// keel::node_hash_set: like keel::flat_hash_set, but every element lives in
// its own heap node, so pointers to elements stay valid until the element
// is erased.
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes.
#ifndef KEEL_CONTAINER_NODE_HASH_SET_H_
#define KEEL_CONTAINER_NODE_HASH_SET_H_

#include <memory>
#include <utility>

#include "keel/container/flat_hash_set.h"

namespace keel {
namespace container_internal {

template <typename T>
struct NodeHashSetPolicy : SetPolicyBase<T>, node_slot_policy<T> {
  using value_type = T;
};

}  // namespace container_internal

template <typename T, typename Hash = container_internal::hash_default_hash<T>,
          typename Eq = container_internal::hash_default_eq<T>, typename Alloc = std::allocator<T>>
class node_hash_set
    : public container_internal::raw_hash_set<container_internal::NodeHashSetPolicy<T>, Hash, Eq,
                                              Alloc> {
  using Base =
      container_internal::raw_hash_set<container_internal::NodeHashSetPolicy<T>, Hash, Eq, Alloc>;

 public:
  node_hash_set() = default;
  using Base::Base;
};

}  // namespace keel

#endif  // KEEL_CONTAINER_NODE_HASH_SET_H_
