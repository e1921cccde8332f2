// keel::flat_hash_map: an unordered map that stores its elements inline in
// one open-addressing array (see internal/raw_hash_set.h for the layout).
//
// Differences from std::unordered_map: insertion may move elements, so
// pointers and iterators to elements are invalidated by any insertion that
// grows or rehashes the table; erase() never moves other elements. Keys are
// hashed with keel::Hash (per process). String keys may be looked up with
// std::string_view or const char*.
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes.
#ifndef KEEL_CONTAINER_FLAT_HASH_MAP_H_
#define KEEL_CONTAINER_FLAT_HASH_MAP_H_

#include <memory>
#include <utility>

#include "keel/container/internal/container_memory.h"
#include "keel/container/internal/hash_function_defaults.h"
#include "keel/container/internal/raw_hash_map.h"

namespace keel {
namespace container_internal {

template <typename K, typename V>
struct FlatHashMapPolicy : MapPolicyBase<K, V>, map_slot_policy<K, V> {
  using value_type = std::pair<const K, V>;
};

}  // namespace container_internal

template <typename K, typename V, typename Hash = container_internal::hash_default_hash<K>,
          typename Eq = container_internal::hash_default_eq<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class flat_hash_map
    : public container_internal::raw_hash_map<container_internal::FlatHashMapPolicy<K, V>, Hash, Eq,
                                              Alloc> {
  using Base = container_internal::raw_hash_map<container_internal::FlatHashMapPolicy<K, V>, Hash,
                                                Eq, Alloc>;

 public:
  flat_hash_map() = default;
  using Base::Base;
};

// Erases every element for which `pred` is true; returns how many.
template <typename K, typename V, typename H, typename E, typename A, typename Pred>
size_t erase_if(flat_hash_map<K, V, H, E, A>& c, Pred pred) {
  return container_internal::EraseIf(c, pred);
}

}  // namespace keel

#endif  // KEEL_CONTAINER_FLAT_HASH_MAP_H_
