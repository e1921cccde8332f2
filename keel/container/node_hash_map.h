// keel::node_hash_map: like keel::flat_hash_map, but every element lives
// in its own heap node, so pointers and references to elements stay valid
// until the element is erased (iterators are still invalidated by growth).
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes.
#ifndef KEEL_CONTAINER_NODE_HASH_MAP_H_
#define KEEL_CONTAINER_NODE_HASH_MAP_H_

#include <memory>
#include <utility>

#include "keel/container/internal/hash_function_defaults.h"
#include "keel/container/internal/raw_hash_map.h"

namespace keel {
namespace container_internal {

template <typename K, typename V>
struct NodeHashMapPolicy : MapPolicyBase<K, V>, node_slot_policy<std::pair<const K, V>> {
  using value_type = std::pair<const K, V>;
};

}  // namespace container_internal

template <typename K, typename V, typename Hash = container_internal::hash_default_hash<K>,
          typename Eq = container_internal::hash_default_eq<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class node_hash_map
    : public container_internal::raw_hash_map<container_internal::NodeHashMapPolicy<K, V>, Hash, Eq,
                                              Alloc> {
  using Base = container_internal::raw_hash_map<container_internal::NodeHashMapPolicy<K, V>, Hash,
                                                Eq, Alloc>;

 public:
  node_hash_map() = default;
  using Base::Base;
};

}  // namespace keel

#endif  // KEEL_CONTAINER_NODE_HASH_MAP_H_
