// The container layer over btree: the std::map / std::set style interface
// shared by keel::btree_map and keel::btree_set.
#ifndef KEEL_CONTAINER_INTERNAL_BTREE_CONTAINER_H_
#define KEEL_CONTAINER_INTERNAL_BTREE_CONTAINER_H_

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <tuple>
#include <utility>

#include "keel/container/internal/btree.h"
#include "keel/container/internal/container_memory.h"
#include "keel/log/check.h"

namespace keel::container_internal {

// Gives a btree a standard-style ordered container interface in which each key is held at most
// once. Lookups, iteration and size calls pass almost directly to the one tree member, which does
// the searching and storage. Insertions first obtain a key reference from the value, then give the
// tree both, so it can search by key and store the value. Range and initializer-list construction
// ends in the range insert, which feeds emplace_hint one element at a time. Positions arrive as
// const_iterator and are turned into mutable iterators before the tree modifies anything.
template <typename Params>
class btree_container {
  using Tree = btree<Params>;

 public:
  using key_type = typename Tree::key_type;
  using value_type = typename Tree::value_type;
  using size_type = typename Tree::size_type;
  using difference_type = typename Tree::difference_type;
  using key_compare = typename Tree::key_compare;
  using allocator_type = typename Tree::allocator_type;
  using reference = typename Tree::reference;
  using const_reference = typename Tree::const_reference;
  using iterator = typename Tree::iterator;
  using const_iterator = typename Tree::const_iterator;
  using reverse_iterator = typename Tree::reverse_iterator;
  using const_reverse_iterator = typename Tree::const_reverse_iterator;

 protected:
  // Chooses the lookup parameter type from K and key_type, depending on whether key_compare is
  // transparent. The lookup templates default K to key_type so that they still work when K can't
  // be deduced from the argument.
  template <typename K>
  using key_arg = typename KeyArg<IsTransparent<key_compare>::value>::template type<K, key_type>;
  using init_type = std::conditional_t<Params::kIsMap,
                                       std::pair<key_type, typename Params::mapped_type>, key_type>;

 public:
  btree_container() = default;
  explicit btree_container(const key_compare& comp, const allocator_type& alloc = allocator_type())
      : tree_(comp, alloc) {}
  explicit btree_container(const allocator_type& alloc) : tree_(key_compare(), alloc) {}
  // The tree gets its comparator and allocator before the body runs, because the inserts already
  // order elements with them.
  template <typename InputIt>
  btree_container(InputIt first, InputIt last, const key_compare& comp = key_compare(),
                  const allocator_type& alloc = allocator_type())
      : tree_(comp, alloc) {
    insert(first, last);
  }
  btree_container(std::initializer_list<init_type> init, const key_compare& comp = key_compare(),
                  const allocator_type& alloc = allocator_type())
      : btree_container(init.begin(), init.end(), comp, alloc) {}

  iterator begin() { return tree_.begin(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator cbegin() const { return tree_.begin(); }
  iterator end() { return tree_.end(); }
  const_iterator end() const { return tree_.end(); }
  const_iterator cend() const { return tree_.end(); }
  reverse_iterator rbegin() { return tree_.rbegin(); }
  const_reverse_iterator rbegin() const { return tree_.rbegin(); }
  reverse_iterator rend() { return tree_.rend(); }
  const_reverse_iterator rend() const { return tree_.rend(); }

  size_type size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  size_type max_size() const { return tree_.max_size(); }
  void clear() { tree_.clear(); }
  void swap(btree_container& other) noexcept { tree_.swap(other.tree_); }
  friend void swap(btree_container& a, btree_container& b) noexcept { a.swap(b); }
  key_compare key_comp() const { return tree_.key_comp(); }
  allocator_type get_allocator() const { return tree_.get_allocator(); }

  template <typename K = key_type>
  iterator find(const key_arg<K>& key) {
    return tree_.find(key);
  }
  template <typename K = key_type>
  const_iterator find(const key_arg<K>& key) const {
    // The tree is searched through a non-const reference, but the result leaves as a
    // const_iterator, so callers gain no write access to the elements.
    return const_cast<Tree&>(tree_).find(key);
  }
  template <typename K = key_type>
  bool contains(const key_arg<K>& key) const {
    return find(key) != end();
  }
  template <typename K = key_type>
  size_type count(const key_arg<K>& key) const {
    return contains(key) ? 1 : 0;
  }
  template <typename K = key_type>
  iterator lower_bound(const key_arg<K>& key) {
    return tree_.lower_bound(key);
  }
  template <typename K = key_type>
  const_iterator lower_bound(const key_arg<K>& key) const {
    return const_cast<Tree&>(tree_).lower_bound(key);
  }
  template <typename K = key_type>
  iterator upper_bound(const key_arg<K>& key) {
    return tree_.upper_bound(key);
  }
  template <typename K = key_type>
  const_iterator upper_bound(const key_arg<K>& key) const {
    return const_cast<Tree&>(tree_).upper_bound(key);
  }
  template <typename K = key_type>
  std::pair<iterator, iterator> equal_range(const key_arg<K>& key) {
    // With keys 10, 20, 30, looking up 20 gives the range from 20 to 30, while 15 stops at 20 and
    // gives an empty range there, which is where 15 would belong.
    iterator lo = lower_bound(key);
    // The end test must come first, since end() can't be dereferenced to read a key.
    if (lo == end() || key_comp()(key, Params::key(*lo))) return {lo, lo};
    return {lo, std::next(lo)};
  }
  template <typename K = key_type>
  std::pair<const_iterator, const_iterator> equal_range(const key_arg<K>& key) const {
    const_iterator lo = lower_bound(key);
    if (lo == end() || key_comp()(key, Params::key(*lo))) return {lo, lo};
    return {lo, std::next(lo)};
  }

  std::pair<iterator, bool> insert(const value_type& v) {
    return tree_.insert_unique(Params::key(v), v);
  }
  std::pair<iterator, bool> insert(value_type&& v) {
    return tree_.insert_unique(Params::key(v), std::move(v));
  }
  template <typename T = init_type, std::enable_if_t<!std::is_same_v<T, value_type>, int> = 0>
  std::pair<iterator, bool> insert(T&& v) {
    return tree_.insert_unique(KeyOf(v), std::move(v));
  }
  iterator insert(const_iterator hint, const value_type& v) {
    return tree_.insert_hint_unique(Mutable(hint), Params::key(v), v).first;
  }
  iterator insert(const_iterator hint, value_type&& v) {
    return tree_.insert_hint_unique(Mutable(hint), Params::key(v), std::move(v)).first;
  }
  template <typename InputIt>
  void insert(InputIt first, InputIt last) {
    // Each element is read once in a single pass, so plain input iterators suffice. end() is
    // fetched anew for every element, so the hint never predates the previous insertion.
    for (; first != last; ++first) {
      // Sorted input appends at the end without a search.
      emplace_hint(end(), *first);
    }
  }
  void insert(std::initializer_list<init_type> init) { insert(init.begin(), init.end()); }

  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    // The value is built before the search because its key isn't known until then. Arguments
    // passed as rvalues may therefore be consumed even if the key turns out to be present.
    init_type tmp(std::forward<Args>(args)...);
    // The key reference points into tmp itself. std::move is only a cast, so the key is still
    // intact when insert_unique starts.
    return tree_.insert_unique(KeyOf(tmp), std::move(tmp));
  }
  template <typename... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    init_type tmp(std::forward<Args>(args)...);
    // Only the iterator is returned, so a caller who must know whether an insertion happened
    // should use emplace.
    return tree_.insert_hint_unique(Mutable(hint), KeyOf(tmp), std::move(tmp)).first;
  }

  // Erases one value; returns the iterator after it.
  iterator erase(const_iterator it) { return tree_.erase(Mutable(it)); }
  iterator erase(const_iterator first, const_iterator last) {
    return tree_.erase_range(Mutable(first), Mutable(last));
  }
  // The constraint keeps iterators out of this overload. With a transparent comparator,
  // erase(iterator) would otherwise match K exactly and beat the conversion to const_iterator,
  // treating the iterator as a key.
  template <typename K = key_type,
            std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>, int> = 0>
  size_type erase(const key_arg<K>& key) {
    return tree_.erase_unique(key);
  }

  friend bool operator==(const btree_container& a, const btree_container& b) {
    // Sizes are compared first because this form of std::equal has no end for the second range and
    // would run past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const btree_container& a, const btree_container& b) { return !(a == b); }
  friend bool operator<(const btree_container& a, const btree_container& b) {
    // Values are compared with their own operator<, not key_compare; only the iteration order
    // comes from the tree. {1, 2} is less than {1, 2, 3}, since a proper prefix sorts first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

  // For tests: the tree.
  const Tree& tree_for_testing() const { return tree_; }

 protected:
  // Rebuilds a mutable iterator from the same node and position. Being static, it can't check that
  // the iterator belongs to this container, so callers must ensure that.
  static iterator Mutable(const_iterator it) { return iterator(it.node_, it.position_); }
  // The result refers into v and is valid only as long as v lives.
  static const key_type& KeyOf(const init_type& v) {
    if constexpr (Params::kIsMap) {
      return v.first;
    } else {
      return v;
    }
  }

  Tree tree_;
};

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_BTREE_CONTAINER_H_
