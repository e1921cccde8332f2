// btree: the ordered B-tree behind keel::btree_map and keel::btree_set.
//
// A node is a 16-byte header (parent, position in the parent, start (0),
// value count, slot count of a leaf or 0 for an internal node) followed by
// its values and, in internal nodes, kNodeSlots + 1 child pointers. A full
// leaf is about 256 bytes. The root's parent is a leaf: the root itself
// while the root is a leaf, else the leftmost leaf. An empty tree points at
// one shared static empty leaf that is never written.
//
// Keys are unique. Not synchronised: one writer at a time, and readers only
// while nobody writes. Inserting or erasing invalidates all iterators.
#ifndef KEEL_CONTAINER_INTERNAL_BTREE_H_
#define KEEL_CONTAINER_INTERNAL_BTREE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "keel/container/internal/container_memory.h"

namespace keel::container_internal {

// The shared empty leaf: a bare 16-byte header whose parent is itself.
struct alignas(16) BtreeEmptyNode {
  // The fields must keep the order and widths of btree_node's header, because EmptyNode() reads
  // this struct as a node. With parent pointing at the struct itself, leftmost() of an empty tree
  // gives this same address, so begin() and end() compare equal.
  const void* parent;
  uint8_t position;
  uint8_t start;
  uint8_t finish;
  uint8_t max_count;
};
const BtreeEmptyNode* GetBtreeEmptyNode();

// Params for a map: K -> V, slots hold std::pair<const K, V>.
template <typename K, typename V, typename Compare, typename Alloc>
struct map_params {
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using key_compare = Compare;
  using allocator_type = Alloc;
  using Slots = map_slot_policy<K, V>;
  using slot_type = typename Slots::slot_type;
  // Selects the iterator type: a map hands out mutable pairs, whose key is const anyway, while a
  // set hands out const values, because changing one would break the order.
  static constexpr bool kIsMap = true;
  static const K& key(const value_type& v) { return v.first; }
};

template <typename K, typename Compare, typename Alloc>
struct set_params {
  using key_type = K;
  using mapped_type = void;
  using value_type = K;
  using key_compare = Compare;
  using allocator_type = Alloc;
  using Slots = set_slot_policy<K>;
  using slot_type = K;
  static constexpr bool kIsMap = false;
  static const K& key(const value_type& v) { return v; }
};

template <typename Params>
class btree_node {
  using slot_type = typename Params::slot_type;
  using Slots = typename Params::Slots;

 public:
  using value_type = typename Params::value_type;
  using key_type = typename Params::key_type;

  // The 16-byte header rounded up to the slot alignment: 16 for alignments up to 16, 32 for an
  // alignment of 32.
  static constexpr size_t kSlotOffset = (16 + alignof(slot_type) - 1) & ~(alignof(slot_type) - 1);
  // What fits beside the header in 256 bytes: 240 / 24 = 10 slots of 24 bytes, or 60 of 4 bytes. A
  // 100-byte slot gives 2, raised to 3, so such nodes exceed 256 bytes. The count has to fit the
  // uint8_t header fields.
  static constexpr size_t kRawSlots = (256 - kSlotOffset) / sizeof(slot_type);
  // At least 3 values per node so that splits and merges make sense.
  static constexpr int kNodeSlots =
      static_cast<int>(kRawSlots < 3 ? 3 : (kRawSlots > 255 ? 255 : kRawSlots));
  // Erasing tries to bring a node other than the root back to this count. Splits and erasures at
  // the ends of a node may leave it lower, so code must not rely on it.
  static constexpr int kMinNodeValues = kNodeSlots / 2;
  static constexpr size_t kChildOffset =
      (kSlotOffset + kNodeSlots * sizeof(slot_type) + alignof(void*) - 1) & ~(alignof(void*) - 1);
  static constexpr size_t kAlignment = alignof(slot_type) > alignof(void*) ? alignof(slot_type)
                                                                           : alignof(void*);

  // Allocation and deallocation both compute their size here, so the result must depend on the
  // slot count alone.
  static constexpr size_t LeafSize(int slots) {
    return (kSlotOffset + static_cast<size_t>(slots) * sizeof(slot_type) + 15) & ~size_t{15};
  }
  static constexpr size_t InternalSize() { return kChildOffset + (kNodeSlots + 1) * sizeof(void*); }

  btree_node() = delete;
  btree_node(const btree_node&) = delete;
  btree_node& operator=(const btree_node&) = delete;

  // Internal nodes have kNodeSlots slots without exception, which frees the stored slot count to
  // serve as the marker 0.
  bool is_leaf() const { return max_count_ != 0; }
  bool is_internal() const { return !is_leaf(); }
  // Nodes below the root hang under an internal node, so a leaf as parent marks the root. A new or
  // replaced root must therefore take over the link to the leftmost leaf.
  bool is_root() const { return parent()->is_leaf(); }
  btree_node* parent() const { return parent_; }
  int position() const { return position_; }
  int start() const { return 0; }
  int finish() const { return finish_; }
  int count() const { return finish_; }
  int max_count() const { return is_leaf() ? max_count_ : kNodeSlots; }

  // There is no bounds check. Slots from finish() on are raw memory, to be filled by construct or
  // transfer and not read before.
  slot_type* slot(int i) {
    return reinterpret_cast<slot_type*>(reinterpret_cast<char*>(this) + kSlotOffset) + i;
  }
  value_type& value(int i) { return Slots::element(slot(i)); }
  const key_type& key(int i) { return Params::key(value(i)); }

  btree_node* child(int i) const { return children()[i]; }
  btree_node* start_child() const { return child(0); }
  // Sets both directions of the link. A child that changes its index has to pass through here, or
  // its position() would send climbing iterators to the wrong value.
  void init_child(int i, btree_node* c) {
    children()[i] = c;
    c->position_ = static_cast<uint8_t>(i);
    c->parent_ = this;
  }

  // The first i with !(key(i) < k).
  template <typename K, typename Compare>
  int lower_bound(const K& k, const Compare& comp) {
    // Keys before lo are less than k, keys from hi on are not. For 20 in 10, 20, 30: mid 1 is not
    // less, so hi = 1; mid 0 is less, so lo = 1, the result. A node without values gives 0.
    int lo = 0;
    int hi = finish();
    while (lo != hi) {
      int mid = (lo + hi) >> 1;
      if (comp(key(mid), k)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The first i with k < key(i).
  template <typename K, typename Compare>
  int upper_bound(const K& k, const Compare& comp) {
    // The reversed test skips an equal key: 20 in 10, 20, 30 gives 2.
    int lo = 0;
    int hi = finish();
    while (lo != hi) {
      int mid = (lo + hi) >> 1;
      if (comp(k, key(mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Inserts a value at i, shifting later values (and, in an internal node,
  // the children after i) one place right. Child i + 1 is the caller's.
  template <typename... Args>
  void emplace_value(int i, Args&&... args) {
    // Goes back to front so that each transfer enters an empty slot: with three values and i = 1,
    // slot 2 goes to 3, then 1 to 2. The caller guarantees a free slot.
    for (int j = finish(); j > i; --j) Slots::transfer(slot(j), slot(j - 1));
    Slots::construct(slot(i), std::forward<Args>(args)...);
    ++finish_;
    if (is_internal()) {
      // finish_ is already raised, so j starts at the new last child. Child i + 1 keeps an
      // outdated pointer until the caller sets it.
      for (int j = finish(); j > i + 1; --j) init_child(j, child(j - 1));
    }
  }
  // Moves a value in from another slot instead of constructing it.
  void transfer_value_in(int i, slot_type* src) {
    for (int j = finish(); j > i; --j) Slots::transfer(slot(j), slot(j - 1));
    Slots::transfer(slot(i), src);
    ++finish_;
    if (is_internal()) {
      for (int j = finish(); j > i + 1; --j) init_child(j, child(j - 1));
    }
  }

  // Removes the value at i, whose slot is already empty (moved out or
  // destroyed), and the child after it.
  void remove_moved_value(int i) {
    // Front to back this time, because the gap lies to the left of the values that move.
    for (int j = i + 1; j < finish(); ++j) {
      Slots::transfer(slot(j - 1), slot(j));
    }
    if (is_internal()) {
      // Relies on the old finish_ to include the last child, so the count may drop only
      // afterwards.
      for (int j = i + 2; j <= finish(); ++j) init_child(j - 1, child(j));
    }
    --finish_;
  }
  void remove_value(int i) {
    Slots::destroy(slot(i));
    remove_moved_value(i);
  }

  // Moves `to_move` values from `right` into this node through the parent.
  void rebalance_right_to_left(int to_move, btree_node* right) {
    // The parent's delimiter comes down to the end of this node, to_move - 1 values of right
    // follow, and the next one goes up as the new delimiter. With 4 and 10 values and to_move 3
    // the result is 7 and 7. This node must have room for to_move more.
    btree_node* p = parent();
    Slots::transfer(slot(finish()), p->slot(position()));
    for (int i = 0; i < to_move - 1; ++i) {
      Slots::transfer(slot(finish() + 1 + i), right->slot(i));
    }
    Slots::transfer(p->slot(position()), right->slot(to_move - 1));
    for (int i = to_move; i < right->finish(); ++i) {
      Slots::transfer(right->slot(i - to_move), right->slot(i));
    }
    if (is_internal()) {
      // Each moved value takes one child along. finish_ still holds the old count, so the first
      // child arrives at finish() + 1.
      for (int i = 0; i < to_move; ++i) {
        init_child(finish() + 1 + i, right->child(i));
      }
      for (int i = to_move; i <= right->finish(); ++i) {
        right->init_child(i - to_move, right->child(i));
      }
    }
    finish_ = static_cast<uint8_t>(finish_ + to_move);
    right->finish_ = static_cast<uint8_t>(right->finish_ - to_move);
  }

  // Moves `to_move` values from this node into `right` through the parent.
  void rebalance_left_to_right(int to_move, btree_node* right) {
    btree_node* p = parent();
    // Goes back to front, since values move up within one node and would otherwise land on live
    // slots.
    for (int i = right->finish() - 1; i >= 0; --i) {
      Slots::transfer(right->slot(i + to_move), right->slot(i));
    }
    Slots::transfer(right->slot(to_move - 1), p->slot(position()));
    // The tail of this node lands before the old delimiter. With 8 values here, 3 in right and
    // to_move 2, slot 7 goes to right's slot 0, the delimiter to slot 1 and slot 6 goes up,
    // leaving 6 and 5.
    for (int i = 0; i < to_move - 1; ++i) {
      Slots::transfer(right->slot(i), slot(finish() - (to_move - 1) + i));
    }
    Slots::transfer(p->slot(position()), slot(finish() - to_move));
    if (is_internal()) {
      for (int i = right->finish(); i >= 0; --i) {
        right->init_child(i + to_move, right->child(i));
      }
      for (int i = 1; i <= to_move; ++i) {
        right->init_child(i - 1, child(finish() - to_move + i));
      }
    }
    finish_ = static_cast<uint8_t>(finish_ - to_move);
    right->finish_ = static_cast<uint8_t>(right->finish_ + to_move);
  }

  // Splits this full node into itself and `dest`, its new right sibling,
  // for an insertion at `insert_position`.
  void split(int insert_position, btree_node* dest) {
    // The split is uneven at the ends, so that runs of ascending or descending keys leave
    // well-filled nodes behind; elsewhere half the values move.
    int moved;
    if (insert_position == 0) {
      moved = finish() - 1;
    } else if (insert_position == kNodeSlots) {
      moved = 0;
    } else {
      moved = finish() / 2;
    }
    // keep is at least 1, because one value has to go up. With ten slots and an insertion in the
    // middle, 5 values move, 4 stay and slot 4 becomes the delimiter.
    int keep = finish() - moved;
    for (int i = 0; i < moved; ++i) {
      Slots::transfer(dest->slot(i), slot(keep + i));
    }
    dest->finish_ = static_cast<uint8_t>(moved);
    finish_ = static_cast<uint8_t>(keep - 1);
    // The largest remaining value goes up as the delimiter.
    parent()->transfer_value_in(position(), slot(finish()));
    // Fills the child place that transfer_value_in() left open. The parent must have had a free
    // slot before split() was called.
    parent()->init_child(position() + 1, dest);
    if (is_internal()) {
      for (int i = 0; i <= moved; ++i) {
        // dest gets one child more than it has values, starting after this node's last remaining
        // child at index finish().
        dest->init_child(i, child(finish() + 1 + i));
      }
    }
  }

  // Appends the delimiter and all of `src` (the right sibling) to this
  // node and drops the delimiter from the parent. The caller frees src.
  void merge(btree_node* src) {
    // Requires that both counts plus the delimiter fit in kNodeSlots. Values already in this node
    // keep their slots, so positions in it stay valid.
    btree_node* p = parent();
    Slots::transfer(slot(finish()), p->slot(position()));
    for (int i = 0; i < src->finish(); ++i) {
      Slots::transfer(slot(finish() + 1 + i), src->slot(i));
    }
    if (is_internal()) {
      for (int i = 0; i <= src->finish(); ++i) {
        init_child(finish() + 1 + i, src->child(i));
      }
    }
    finish_ = static_cast<uint8_t>(finish_ + 1 + src->finish_);
    src->finish_ = 0;
    // Takes out the delimiter's slot and the child after it, which is src. The parent may fall
    // below the minimum, or to no values if it is the root, and the erasing loop deals with that
    // next.
    p->remove_moved_value(position());
  }

  // Handles this node's own values only; children and the count stay as they are.
  void destroy_values() {
    if constexpr (!Slots::kTriviallyDestructible) {
      for (int i = 0; i < finish(); ++i) Slots::destroy(slot(i));
    }
  }

  // Header set-up of freshly allocated memory.
  void init_leaf(btree_node* parent, int max_count) {
    // The memory is raw, so each header field is written here. Position 0 stands until
    // init_child() places the node, and slots and child pointers stay uninitialised.
    parent_ = parent;
    position_ = 0;
    start_ = 0;
    finish_ = 0;
    max_count_ = static_cast<uint8_t>(max_count);
  }
  void init_internal(btree_node* parent) { init_leaf(parent, 0); }
  void set_parent(btree_node* p) { parent_ = p; }
  void set_finish(int f) { finish_ = static_cast<uint8_t>(f); }

 private:
  // For internal nodes only: a leaf is allocated without this array, so the address would lie past
  // its slots.
  btree_node** children() const {
    return reinterpret_cast<btree_node**>(reinterpret_cast<char*>(const_cast<btree_node*>(this)) +
                                          kChildOffset);
  }

  btree_node* parent_;
  uint8_t position_;
  uint8_t start_;
  uint8_t finish_;
  uint8_t max_count_;
};

template <typename Params>
class btree_container;

// Holds a node and an index in it. A value in an internal node is visited between the subtrees on
// its two sides, and end() is the rightmost leaf with its count as the index.
template <typename Node, typename Reference, typename Pointer>
class btree_iterator {
  template <typename, typename, typename>
  friend class btree_iterator;
  template <typename>
  friend class btree;
  template <typename>
  friend class btree_container;

 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = typename Node::value_type;
  using difference_type = ptrdiff_t;
  using reference = Reference;
  using pointer = Pointer;

  btree_iterator() = default;
  btree_iterator(Node* n, int p) : node_(n), position_(p) {}
  // iterator -> const_iterator
  template <typename R, typename P, std::enable_if_t<!std::is_same_v<R, Reference>, int> = 0>
  btree_iterator(const btree_iterator<Node, R, P>& o)  // NOLINT
      : node_(o.node_), position_(o.position_) {}

  reference operator*() const { return node_->value(position_); }
  pointer operator->() const { return &operator*(); }

  btree_iterator& operator++() {
    // The index advances even when the test fails, so increment_slow() finds a leaf iterator at
    // finish(). For an internal node the && stops first and the index is unchanged.
    if (node_->is_leaf() && ++position_ < node_->finish()) return *this;
    increment_slow();
    return *this;
  }
  btree_iterator& operator--() {
    if (node_->is_leaf() && --position_ >= 0) return *this;
    decrement_slow();
    return *this;
  }
  btree_iterator operator++(int) {
    btree_iterator t = *this;
    ++*this;
    return t;
  }
  btree_iterator operator--(int) {
    btree_iterator t = *this;
    --*this;
    return t;
  }

  friend bool operator==(const btree_iterator& a, const btree_iterator& b) {
    return a.node_ == b.node_ && a.position_ == b.position_;
  }
  friend bool operator!=(const btree_iterator& a, const btree_iterator& b) { return !(a == b); }

 private:
  void increment_slow() {
    if (node_->is_leaf()) {
      btree_iterator save = *this;
      // A node's position is also the index of the parent's value that follows its subtree, so
      // climbing out of finished nodes lands on the next value. If even the root is finished, the
      // saved leaf position is restored.
      while (position_ == node_->finish() && !node_->is_root()) {
        position_ = node_->position();
        node_ = node_->parent();
      }
      if (position_ == node_->finish()) *this = save;  // end()
    } else {
      // The successor of an internal value is the first value of the leftmost leaf in the subtree
      // to its right.
      node_ = node_->child(position_ + 1);
      while (node_->is_internal()) node_ = node_->start_child();
      position_ = 0;
    }
  }
  void decrement_slow() {
    if (node_->is_leaf()) {
      btree_iterator save = *this;
      // The value before a subtree sits at its position - 1; for child 0 that is -1, so the climb
      // goes on.
      while (position_ < 0 && !node_->is_root()) {
        position_ = node_->position() - 1;
        node_ = node_->parent();
      }
      if (position_ < 0) *this = save;
    } else {
      node_ = node_->child(position_);
      while (node_->is_internal()) node_ = node_->child(node_->finish());
      position_ = node_->finish() - 1;
    }
  }

  Node* node_ = nullptr;
  int position_ = 0;
};

template <typename Params>
class btree {
  using node_type = btree_node<Params>;
  using Slots = typename Params::Slots;
  using slot_type = typename Params::slot_type;
  static constexpr int kNodeSlots = node_type::kNodeSlots;
  static constexpr int kMinNodeValues = node_type::kMinNodeValues;

  // Nodes are requested as arrays of this type, which makes the allocator supply memory aligned
  // for slots and for pointers.
  struct alignas(node_type::kAlignment) Block {
    char bytes[node_type::kAlignment];
  };
  using BlockAlloc =
      typename std::allocator_traits<typename Params::allocator_type>::template rebind_alloc<Block>;

 public:
  using key_type = typename Params::key_type;
  using value_type = typename Params::value_type;
  using key_compare = typename Params::key_compare;
  using allocator_type = typename Params::allocator_type;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator =
      btree_iterator<node_type, std::conditional_t<Params::kIsMap, value_type&, const value_type&>,
                     std::conditional_t<Params::kIsMap, value_type*, const value_type*>>;
  using const_iterator = btree_iterator<node_type, const value_type&, const value_type*>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  btree() = default;
  explicit btree(const key_compare& comp, const allocator_type& alloc)
      : comp_(comp), alloc_(alloc) {}
  btree(const btree& other) : comp_(other.comp_), alloc_(other.alloc_) { copy_from(other); }
  // The source is left with the shared empty node and size 0, so its destructor frees nothing and
  // it can be filled again.
  btree(btree&& other) noexcept
      : root_(std::exchange(other.root_, EmptyNode())),
        rightmost_(std::exchange(other.rightmost_, EmptyNode())),
        size_(std::exchange(other.size_, 0)),
        comp_(std::move(other.comp_)),
        alloc_(std::move(other.alloc_)) {}
  btree& operator=(const btree& other) {
    if (this != &other) {
      // The old nodes go back to this tree's own allocator, which is kept; the comparator is taken
      // over before the values that are ordered by it.
      clear();
      comp_ = other.comp_;
      copy_from(other);
    }
    return *this;
  }
  btree& operator=(btree&& other) noexcept {
    if (this != &other) {
      clear();
      // The swap hands over nodes together with the allocator that has to free them, and leaves
      // other empty but usable.
      swap(other);
    }
    return *this;
  }
  ~btree() { clear(); }

  iterator begin() { return iterator(leftmost(), 0); }
  iterator end() { return iterator(rightmost_, rightmost_->finish()); }
  const_iterator begin() const { return const_cast<btree*>(this)->begin(); }
  const_iterator end() const { return const_cast<btree*>(this)->end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t max_size() const { return std::numeric_limits<size_t>::max(); }
  const key_compare& key_comp() const { return comp_; }

  template <typename K>
  iterator lower_bound(const K& key) {
    // The shared empty node is only a header and must not be descended into.
    if (empty()) return end();
    iterator it(root_, 0);
    for (;;) {
      it.position_ = it.node_->lower_bound(key, comp_);
      if (it.node_->is_leaf()) break;
      // The descent does not stop at an equal internal key: the search then runs to the end of its
      // left subtree, and internal_last() climbs back to that key.
      it.node_ = it.node_->child(it.position_);
    }
    return internal_last(it);
  }
  template <typename K>
  iterator upper_bound(const K& key) {
    if (empty()) return end();
    iterator it(root_, 0);
    for (;;) {
      it.position_ = it.node_->upper_bound(key, comp_);
      if (it.node_->is_leaf()) break;
      it.node_ = it.node_->child(it.position_);
    }
    return internal_last(it);
  }
  template <typename K>
  iterator find(const K& key) {
    iterator it = lower_bound(key);
    // The lower bound is not less than key, so one more comparison settles equality. end() is
    // tested first, as it cannot be dereferenced.
    if (it != end() && !comp_(key, Params::key(*it))) return it;
    return end();
  }

  // Inserts a value built from args under `key` unless the key exists.
  template <typename K, typename... Args>
  std::pair<iterator, bool> insert_unique(const K& key, Args&&... args) {
    if (empty()) {
      // The tree starts with a single slot. size_ stays 0 until internal_emplace() counts the
      // value.
      root_ = rightmost_ = new_leaf_root_node(1);
    }
    iterator it(root_, 0);
    for (;;) {
      int pos = it.node_->lower_bound(key, comp_);
      it.position_ = pos;
      // Tested on each level, since the key may sit in an internal node. args are untouched on
      // this path, so btree_map::insert_or_assign can still assign from them.
      if (pos < it.node_->finish() && !comp_(key, it.node_->key(pos))) {
        return {it, false};
      }
      if (it.node_->is_leaf()) break;
      it.node_ = it.node_->child(pos);
    }
    // Equal keys in ancestors were met on the way down.
    return {internal_emplace(it, std::forward<Args>(args)...), true};
  }

  // Inserts at `hint` when that keeps the order, else like insert_unique.
  template <typename K, typename... Args>
  std::pair<iterator, bool> insert_hint_unique(iterator hint, const K& key, Args&&... args) {
    if (!empty()) {
      // The hint is used when key lies strictly between the value before it and the value at it,
      // with one side dropping out at begin() or end(). Otherwise, equal keys included, the
      // ordinary search decides.
      if (hint == end() || comp_(key, Params::key(*hint))) {
        if (hint == begin() || comp_(Params::key(*std::prev(hint)), key)) {
          return {internal_emplace(hint, std::forward<Args>(args)...), true};
        }
      }
    }
    return insert_unique(key, std::forward<Args>(args)...);
  }

  // Erases the value at `it` and returns the iterator after it.
  iterator erase(iterator it) {
    bool internal_delete = false;
    if (it.node_->is_internal()) {
      // Swap with the largest smaller value, which sits in a leaf.
      iterator internal_it = it;
      // The predecessor is the last value of the left subtree, hence in a leaf. The swap then goes
      // through raw storage, because a transfer needs an empty target slot.
      --it;
      alignas(slot_type) unsigned char tmp[sizeof(slot_type)];
      slot_type* t = reinterpret_cast<slot_type*>(tmp);
      Slots::transfer(t, internal_it.node_->slot(internal_it.position_));
      Slots::transfer(internal_it.node_->slot(internal_it.position_), it.node_->slot(it.position_));
      Slots::transfer(it.node_->slot(it.position_), t);
      internal_delete = true;
    }
    it.node_->remove_value(it.position_);
    // Has to precede the rebalancing, which asks empty() whether the last value has gone.
    --size_;
    iterator res = rebalance_after_delete(it);
    // The value after the leaf gap is the predecessor that took the erased value's place. Erasing
    // an internal 20 between 10 and 30 moves 10 up and leaves res at 10, so one more step gives
    // 30.
    if (internal_delete) ++res;
    return res;
  }
  iterator erase_range(iterator first, iterator last) {
    // Erasing moves values between nodes, which invalidates `last`:
    // count first, then erase that many.
    if (first == begin() && last == end()) {
      clear();
      return end();
    }
    size_t n = static_cast<size_t>(std::distance(first, last));
    for (size_t i = 0; i < n; ++i) first = erase(first);
    return first;
  }
  template <typename K>
  size_t erase_unique(const K& key) {
    iterator it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

  void clear() {
    // The shared empty node must not be freed, hence the test; clearing twice does nothing more.
    if (!empty()) clear_and_delete(root_);
    root_ = rightmost_ = EmptyNode();
    size_ = 0;
  }

  void swap(btree& other) noexcept {
    using std::swap;
    swap(root_, other.root_);
    swap(rightmost_, other.rightmost_);
    swap(size_, other.size_);
    swap(comp_, other.comp_);
    swap(alloc_, other.alloc_);
  }

  allocator_type get_allocator() const { return allocator_type(alloc_); }

  // For tests: the structure.
  node_type* root() const { return root_; }
  node_type* rightmost() const { return rightmost_; }
  node_type* leftmost() const { return root_->parent(); }
  static node_type* EmptyNode() {
    return const_cast<node_type*>(reinterpret_cast<const node_type*>(GetBtreeEmptyNode()));
  }

 private:
  // Walks up from a position at the end of a node to the next value in
  // order; end() when there is none.
  iterator internal_last(iterator it) {
    while (it.position_ == it.node_->finish()) {
      if (it.node_->is_root()) return end();
      it.position_ = it.node_->position();
      it.node_ = it.node_->parent();
    }
    return it;
  }

  void* allocate(size_t bytes) {
    // The size is rounded up to whole blocks: with 8-byte blocks a 344-byte internal node takes
    // 43.
    BlockAlloc a(alloc_);
    return std::allocator_traits<BlockAlloc>::allocate(a,
                                                       (bytes + sizeof(Block) - 1) / sizeof(Block));
  }
  void deallocate(node_type* node) {
    // The size must equal the one requested at allocation, so the slot count in the header has to
    // be intact. Values are not destroyed here; the caller has already moved or destroyed them.
    size_t bytes =
        node->is_leaf() ? node_type::LeafSize(node->max_count()) : node_type::InternalSize();
    BlockAlloc a(alloc_);
    std::allocator_traits<BlockAlloc>::deallocate(a, reinterpret_cast<Block*>(node),
                                                  (bytes + sizeof(Block) - 1) / sizeof(Block));
  }
  node_type* new_leaf_node(node_type* parent) {
    auto* n = static_cast<node_type*>(allocate(node_type::LeafSize(kNodeSlots)));
    n->init_leaf(parent, kNodeSlots);
    return n;
  }
  node_type* new_leaf_root_node(int max_count) {
    auto* n = static_cast<node_type*>(allocate(node_type::LeafSize(max_count)));
    // Being its own parent makes is_root() true for this leaf and lets leftmost() return it.
    n->init_leaf(n, max_count);
    return n;
  }
  node_type* new_internal_node(node_type* parent) {
    auto* n = static_cast<node_type*>(allocate(node_type::InternalSize()));
    n->init_internal(parent);
    return n;
  }

  template <typename... Args>
  iterator internal_emplace(iterator it, Args&&... args) {
    if (it.node_->is_internal()) {
      // Inserting before an internal value is inserting after the largest
      // value of its left subtree, in a leaf.
      --it;
      // The index now equals the leaf's count. Searches and copying arrive in a leaf already, so
      // this step serves hinted insertion.
      ++it.position_;
    }
    int max_count = it.node_->max_count();
    if (it.node_->count() == max_count) {
      if (max_count < kNodeSlots) {
        // Only the root leaf is ever smaller than a full node: grow it.
        node_type* old_root = root_;
        // Capacity doubles up to a full node: 1, 2, 4, 8, 10 with ten slots. Values keep their
        // indices, so the insertion index stays right.
        node_type* n = new_leaf_root_node(std::min(kNodeSlots, 2 * max_count));
        for (int i = 0; i < old_root->count(); ++i) {
          Slots::transfer(n->slot(i), old_root->slot(i));
        }
        n->set_finish(old_root->count());
        old_root->set_finish(0);
        deallocate(old_root);
        root_ = rightmost_ = n;
        it.node_ = n;
      } else {
        rebalance_or_split(&it);
      }
    }
    it.node_->emplace_value(it.position_, std::forward<Args>(args)...);
    ++size_;
    return it;
  }

  void rebalance_or_split(iterator* it) {
    // These are references into the caller's iterator, so the caller sees where the insertion
    // point ends up. The node is full on entry; the left sibling is tried first, then the right
    // one, and splitting comes last.
    node_type*& node = it->node_;
    int& insert_position = it->position_;
    node_type* parent = node->parent();
    if (node != root_) {
      if (node->position() > 0) {
        node_type* left = parent->child(node->position() - 1);
        if (left->count() < kNodeSlots) {
          // Inserting at the end fills the left sibling, inserting elsewhere takes half its free
          // slots: with 4 of 10 used there, 6 or 3 values move.
          int to_move = (kNodeSlots - left->count()) / (1 + (insert_position < kNodeSlots ? 1 : 0));
          // Half of a single free slot rounds down to 0, but one value has to move.
          to_move = std::max(1, to_move);
          // Makes sure the target has a free slot afterwards: either the insertion stays in this
          // node, which gave values away, or left is not filled. With 9 of 10 in left and an
          // insertion at 0, both fail.
          if (insert_position - to_move >= 0 || left->count() + to_move < kNodeSlots) {
            left->rebalance_right_to_left(to_move, node);
            insert_position -= to_move;
            if (insert_position < 0) {
              // left->count() is already the new count. With 4 values there, 3 moved and index 1,
              // the result is 1 - 3 + 7 + 1 = 6.
              insert_position += left->count() + 1;
              node = left;
            }
            return;
          }
        }
      }
      if (node->position() < parent->finish()) {
        node_type* right = parent->child(node->position() + 1);
        if (right->count() < kNodeSlots) {
          // The mirror case: inserting at 0, as descending keys do, fills the right sibling
          // completely.
          int to_move = (kNodeSlots - right->count()) / (1 + (insert_position > 0 ? 1 : 0));
          to_move = std::max(1, to_move);
          if (insert_position <= node->count() - to_move || right->count() + to_move < kNodeSlots) {
            node->rebalance_left_to_right(to_move, right);
            if (insert_position > node->count()) {
              // An index equal to the count stays at the end of this node; a larger one also skips
              // the delimiter. Index 9, after 3 of 10 values moved, becomes 9 - 8 = 1.
              insert_position -= node->count() + 1;
              node = right;
            }
            return;
          }
        }
      }
      // Make room in the parent for the delimiter of the split.
      if (parent->count() == kNodeSlots) {
        iterator parent_it(parent, node->position());
        rebalance_or_split(&parent_it);
        // The recursion may have put this node under another parent, so the link is read again.
        parent = node->parent();
      }
    } else {
      // A new internal root over the old one; it inherits the root's
      // parent link (the leftmost leaf).
      parent = new_internal_node(parent);
      parent->init_child(0, root_);
      root_ = parent;
    }

    node_type* split;
    if (node->is_leaf()) {
      split = new_leaf_node(parent);
      node->split(insert_position, split);
      // The new leaf lies to the right, so splitting the last leaf moves the end of the tree. The
      // leftmost leaf keeps its address.
      if (rightmost_ == node) rightmost_ = split;
    } else {
      split = new_internal_node(parent);
      node->split(insert_position, split);
    }
    if (insert_position > node->count()) {
      insert_position -= node->count() + 1;
      node = split;
    }
  }

  void merge_nodes(node_type* left, node_type* right) {
    left->merge(right);
    // The left node survives a merge, so the link to the leftmost leaf stays valid and only
    // rightmost_ may need correcting.
    if (rightmost_ == right) rightmost_ = left;
    deallocate(right);
  }

  // True when iter's node was merged into a sibling (the walk goes on at
  // the parent), false when it was rebalanced or left alone.
  bool try_merge_or_rebalance(iterator* it) {
    node_type* node = it->node_;
    node_type* parent = node->parent();
    if (node->position() > 0) {
      node_type* left = parent->child(node->position() - 1);
      if (1 + left->count() + node->count() <= kNodeSlots) {
        // Must come before the merge, while left->count() is still the old one: the node's values
        // land behind left's values and the delimiter.
        it->position_ += 1 + left->count();
        merge_nodes(left, node);
        it->node_ = left;
        return true;
      }
    }
    if (node->position() < parent->finish()) {
      node_type* right = parent->child(node->position() + 1);
      if (1 + node->count() + right->count() <= kNodeSlots) {
        // Values of node keep their slots when it absorbs its right sibling, so the position needs
        // no change.
        merge_nodes(node, right);
        return true;
      }
      // Erasing from the front of a node does not borrow from the right:
      // deleting from the front of the tree is common.
      if (right->count() > kMinNodeValues &&
          (node->count() == 0 || it->position_ > node->start())) {
        // Half the difference evens out the two: 10 and 3 move 3 values and end with 7 and 6. The
        // cap below leaves right at least one.
        int to_move = (right->count() - node->count()) / 2;
        to_move = std::min(to_move, right->count() - 1);
        node->rebalance_right_to_left(to_move, right);
        return false;
      }
    }
    if (node->position() > 0) {
      node_type* left = parent->child(node->position() - 1);
      // The mirrored exception: erasing at the end of a node does not borrow from the left, unless
      // the node is empty.
      if (left->count() > kMinNodeValues &&
          (node->count() == 0 || it->position_ < node->finish())) {
        int to_move = (left->count() - node->count()) / 2;
        to_move = std::min(to_move, left->count() - 1);
        left->rebalance_left_to_right(to_move, node);
        it->position_ += to_move;
        return false;
      }
    }
    // The node stays below the minimum but has at least one value, because an empty node has
    // either merged or borrowed above.
    return false;
  }

  // Drops a root that holds no values.
  void try_shrink() {
    node_type* old_root = root_;
    if (old_root->count() > 0) return;
    if (old_root->is_leaf()) {
      deallocate(old_root);
      root_ = rightmost_ = EmptyNode();
      return;
    }
    node_type* child = old_root->start_child();
    // The one remaining child inherits the link to the leftmost leaf. If the child is a leaf, it
    // is that leaf, and so becomes its own parent.
    child->set_parent(old_root->parent());
    root_ = child;
    deallocate(old_root);
  }

  iterator rebalance_after_delete(iterator it) {
    iterator res = it;
    bool first_iteration = true;
    for (;;) {
      // The root has no minimum count; it is replaced only when it holds no values.
      if (it.node_ == root_) {
        try_shrink();
        if (empty()) return end();
        break;
      }
      if (it.node_->count() >= kMinNodeValues) break;
      bool merged = try_merge_or_rebalance(&it);
      // The first fix-up may have moved the erased position.
      if (first_iteration) {
        // Later rounds work on internal nodes, which relinks leaves but moves no values inside
        // them, so the leaf position saved here stays right.
        res = it;
        first_iteration = false;
      }
      if (!merged) break;
      // The merge took a delimiter out of the parent, which may now be too small itself.
      it.position_ = it.node_->position();
      it.node_ = it.node_->parent();
    }
    if (res.position_ == res.node_->finish()) {
      // One step back first, because the climb in ++ starts from an index equal to finish();
      // incrementing directly would pass it.
      res.position_ = res.node_->finish() - 1;
      ++res;
    }
    return res;
  }

  // Frees the subtree under `node`, leaves left to right, each parent
  // after its last child.
  void clear_and_delete(node_type* node) {
    if (node->is_leaf()) {
      node->destroy_values();
      deallocate(node);
      return;
    }
    if (node->count() == 0) {
      deallocate(node);
      return;
    }
    // For the root this is the leftmost leaf, which is freed first. From then on the pointer is
    // compared but not followed, and marks the end of the walk.
    node_type* delete_parent = node->parent();
    while (node->is_internal()) node = node->start_child();
    int pos = node->position();
    node_type* parent = node->parent();
    for (;;) {
      do {
        node = parent->child(pos);
        if (node->is_internal()) {
          while (node->is_internal()) node = node->start_child();
          pos = node->position();
          parent = node->parent();
        }
        node->destroy_values();
        deallocate(node);
        ++pos;
      } while (pos <= parent->finish());
      do {
        node = parent;
        // Position and parent are read before the node is freed. The climb goes on as long as the
        // freed node was its parent's last child.
        pos = node->position();
        parent = node->parent();
        node->destroy_values();
        deallocate(node);
        // Has to come before the loop condition, which would read the leaf that is already freed.
        if (parent == delete_parent) return;
        ++pos;
      } while (pos > parent->finish());
    }
  }

  void copy_from(const btree& other) {
    for (const auto& v : other) {
      // Values arrive in order, so each goes to the end without a search. An insertion may change
      // the rightmost leaf, so the position is fetched anew each time. The tree must be empty at
      // the start.
      internal_emplace(end_for_append(), v);
    }
  }
  iterator end_for_append() {
    if (empty()) root_ = rightmost_ = new_leaf_root_node(1);
    return iterator(rightmost_, rightmost_->finish());
  }

  // An empty tree owns no node, so default construction allocates none. Between operations size_
  // is 0 when both pointers name the shared node.
  node_type* root_ = EmptyNode();
  node_type* rightmost_ = EmptyNode();
  size_t size_ = 0;
  [[no_unique_address]] key_compare comp_;
  [[no_unique_address]] allocator_type alloc_;
};

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_BTREE_H_
