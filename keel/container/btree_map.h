// keel::btree_map: an ordered map with unique keys kept in a B-tree whose
// nodes hold many values each (see internal/btree.h for the layout).
//
// Differs from std::map in that any insertion or erasure invalidates every
// iterator and may move values between nodes (pointers to values do not
// stay valid). Heterogeneous lookup works with a transparent comparison.
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes.
#ifndef KEEL_CONTAINER_BTREE_MAP_H_
#define KEEL_CONTAINER_BTREE_MAP_H_

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "keel/container/internal/btree_container.h"
#include "keel/log/check.h"

namespace keel {

template <typename K, typename V, typename Compare = std::less<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class btree_map : public container_internal::btree_container<
                      container_internal::map_params<K, V, Compare, Alloc>> {
  using Base =
      container_internal::btree_container<container_internal::map_params<K, V, Compare, Alloc>>;
  template <typename Key>
  using key_arg = typename Base::template key_arg<Key>;

 public:
  using mapped_type = V;
  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::key_type;

  btree_map() = default;
  using Base::Base;

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const key_type& k, Args&&... args) {
    return this->tree_.insert_unique(k, std::piecewise_construct, std::forward_as_tuple(k),
                                     std::forward_as_tuple(std::forward<Args>(args)...));
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(key_type&& k, Args&&... args) {
    const key_type& key = k;
    return this->tree_.insert_unique(key, std::piecewise_construct,
                                     std::forward_as_tuple(std::move(k)),
                                     std::forward_as_tuple(std::forward<Args>(args)...));
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const key_type& k, M&& m) {
    auto res = try_emplace(k, std::forward<M>(m));
    if (!res.second) res.first->second = std::forward<M>(m);
    return res;
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(key_type&& k, M&& m) {
    auto res = try_emplace(std::move(k), std::forward<M>(m));
    if (!res.second) res.first->second = std::forward<M>(m);
    return res;
  }

  V& operator[](const key_type& k) { return try_emplace(k).first->second; }
  V& operator[](key_type&& k) { return try_emplace(std::move(k)).first->second; }

  // The value of an existing key; a missing key is a programming error.
  template <typename Key = key_type>
  V& at(const key_arg<Key>& k) {
    auto it = this->find(k);
    CHECK(it != this->end()) << "keel::btree_map::at: key not found";
    return it->second;
  }
  template <typename Key = key_type>
  const V& at(const key_arg<Key>& k) const {
    auto it = this->find(k);
    CHECK(it != this->end()) << "keel::btree_map::at: key not found";
    return it->second;
  }
};

template <typename K, typename V, typename C, typename A, typename Pred>
size_t erase_if(btree_map<K, V, C, A>& c, Pred pred) {
  return container_internal::EraseIf(c, pred);
}

}  // namespace keel

#endif  // KEEL_CONTAINER_BTREE_MAP_H_
