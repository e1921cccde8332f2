// keel::btree_set: an ordered set of unique keys kept in a B-tree whose
// nodes hold many values each (see internal/btree.h for the layout).
//
// Any insertion or erasure invalidates every iterator. Heterogeneous
// lookup works with a transparent comparison.
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes.
#ifndef KEEL_CONTAINER_BTREE_SET_H_
#define KEEL_CONTAINER_BTREE_SET_H_

#include <functional>
#include <memory>

#include "keel/container/internal/btree_container.h"

namespace keel {

template <typename K, typename Compare = std::less<K>, typename Alloc = std::allocator<K>>
class btree_set : public container_internal::btree_container<
                      container_internal::set_params<K, Compare, Alloc>> {
  using Base =
      container_internal::btree_container<container_internal::set_params<K, Compare, Alloc>>;

 public:
  btree_set() = default;
  using Base::Base;
};

template <typename K, typename C, typename A, typename Pred>
size_t erase_if(btree_set<K, C, A>& c, Pred pred) {
  return container_internal::EraseIf(c, pred);
}

}  // namespace keel

#endif  // KEEL_CONTAINER_BTREE_SET_H_
