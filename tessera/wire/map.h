// The hash map behind map fields.
//
// UntypedMapBase is the key-type-independent table: a power-of-two array of
// bucket entries, each empty, a singly linked list of nodes, or (bit 0 set)
// an ordered B-tree of the bucket's nodes once a list would grow past eight.
// Tree buckets keep their nodes chained in key order too, so iteration and
// clearing walk next pointers only. KeyMapBase<K> is the typed layer for
// bool, 32-bit, 64-bit and std::string keys: it hashes and compares keys,
// grows and shrinks the table and moves nodes between tables. Map<K, V> is
// the typed front end that generated code and callers use.
//
// A node is one allocation: the next pointer at byte 0, the key at byte 8,
// the value at the map type's value offset. Nodes, bucket arrays and trees
// live on the map's arena when it has one (and are then never freed one by
// one), else on the heap, owned by the map.
//
// Not synchronised: a map is used by one thread at a time.
#ifndef TESSERA_WIRE_MAP_H_
#define TESSERA_WIRE_MAP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keel/container/btree_map.h"
#include "keel/hash/hash.h"
#include "keel/log/check.h"
#include "tessera/arena/arena.h"

namespace tessera {

template <typename Key, typename T>
class Map;

namespace internal {

using map_index_t = uint32_t;
class MapTestPeer;

// The next pointer that starts every node; the key follows at byte 8.
struct NodeBase {
  NodeBase* next;
  void* GetVoidKey() { return this + 1; }
  const void* GetVoidKey() const { return this + 1; }
};
static_assert(sizeof(NodeBase) == 8, "keys start at byte 8 of a node");

// The key of a node as tree buckets order it: {null, value} for bool and
// integer keys, {bytes, length} for strings. Strings of equal length order
// by their bytes; everything else by the integral first.
struct VariantKey {
  explicit VariantKey(uint64_t v) : data(nullptr), integral(v) {}
  explicit VariantKey(std::string_view v)
      : data(v.data() != nullptr ? v.data() : EmptyData()), integral(v.size()) {}

  friend bool operator<(const VariantKey& l, const VariantKey& r) {
    if (l.integral != r.integral) return l.integral < r.integral;
    if (l.data == nullptr || r.data == nullptr) return false;
    return std::memcmp(l.data, r.data, static_cast<size_t>(l.integral)) < 0;
  }
  friend bool operator==(const VariantKey& l, const VariantKey& r) {
    if (l.integral != r.integral) return false;
    if (l.data == nullptr || r.data == nullptr) return l.data == r.data;
    return std::memcmp(l.data, r.data, static_cast<size_t>(l.integral)) == 0;
  }

  // Keeps a null-data empty view from looking like an integer key.
  static const char* EmptyData() { return ""; }

  const char* data;
  uint64_t integral;
};

// Allocates from the map's arena (never freeing there) or the heap.
template <typename U>
class MapAllocator {
 public:
  using value_type = U;

  MapAllocator() = default;
  explicit MapAllocator(Arena* arena) : arena_(arena) {}
  template <typename X>
  MapAllocator(const MapAllocator<X>& other)  // NOLINT: rebinding
      : arena_(other.arena()) {}

  U* allocate(size_t n) {
    if (arena_ == nullptr) return std::allocator<U>().allocate(n);
    return static_cast<U*>(arena_->AllocateAligned(n * sizeof(U), alignof(U)));
  }
  void deallocate(U* p, size_t n) {
    if (arena_ == nullptr) std::allocator<U>().deallocate(p, n);
  }
  Arena* arena() const { return arena_; }

  template <typename X>
  friend bool operator==(const MapAllocator& a, const MapAllocator<X>& b) {
    return a.arena() == b.arena();
  }
  template <typename X>
  friend bool operator!=(const MapAllocator& a, const MapAllocator<X>& b) {
    return a.arena() != b.arena();
  }

 private:
  Arena* arena_ = nullptr;
};

// The tree of a tree bucket: tree key -> node, ten values per B-tree node.
using TreeForMap = keel::btree_map<VariantKey, NodeBase*, std::less<VariantKey>,
                                   MapAllocator<std::pair<const VariantKey, NodeBase*>>>;

// A bucket entry: 0 empty; bit 0 clear a list head; bit 0 set a tree + 1.
using TableEntryPtr = uintptr_t;

inline bool TableEntryIsEmpty(TableEntryPtr entry) { return entry == 0; }
inline bool TableEntryIsTree(TableEntryPtr entry) { return (entry & 1) != 0; }
inline bool TableEntryIsList(TableEntryPtr entry) { return (entry & 1) == 0; }
inline bool TableEntryIsNonEmptyList(TableEntryPtr entry) {
  return !TableEntryIsEmpty(entry) && TableEntryIsList(entry);
}
inline NodeBase* TableEntryToNode(TableEntryPtr entry) {
  return reinterpret_cast<NodeBase*>(entry);
}
inline TableEntryPtr NodeToTableEntry(NodeBase* node) {
  return reinterpret_cast<TableEntryPtr>(node);
}
inline TreeForMap* TableEntryToTree(TableEntryPtr entry) {
  return reinterpret_cast<TreeForMap*>(entry - 1);
}
inline TableEntryPtr TreeToTableEntry(TreeForMap* tree) {
  return reinterpret_cast<TableEntryPtr>(tree) + 1;
}

// The one-entry table that every new map points to; never written.
extern const TableEntryPtr kGlobalEmptyTable[1];
inline constexpr map_index_t kGlobalEmptyTableSize = 1;
inline constexpr map_index_t kMinTableSize = 2;
inline constexpr map_index_t kMaxTableSize = map_index_t{1} << 31;
// A bucket list holds at most this many nodes; one more makes a tree.
inline constexpr size_t kMaxListLength = 8;

// What ClearTable destroys in each node.
struct ClearInput {
  // Bits of destroy_kind.
  static constexpr uint8_t kKeyIsString = 1;
  static constexpr uint8_t kValueIsString = 2;
  static constexpr uint8_t kValueIsMessage = 4;
  static constexpr uint8_t kUseDestroyFunction = 8;

  uint16_t value_offset;
  uint16_t node_size;
  uint8_t destroy_kind;
  bool reset_table;  // empty the map and keep its table (else release it)
  void (*destroy_node)(NodeBase* node);
};

class UntypedMapBase;

// Walks the nodes of a map in bucket order; any insertion or erasure
// invalidates it.
class UntypedMapIterator {
 public:
  UntypedMapIterator() = default;
  // At the first node of `map` (end when it is empty).
  explicit UntypedMapIterator(const UntypedMapBase* map);
  // At `node`, which sits in bucket b of `map`.
  UntypedMapIterator(const UntypedMapBase* map, NodeBase* node, map_index_t b)
      : node_(node), map_(map), bucket_index_(b) {}

  bool Equals(const UntypedMapIterator& other) const { return node_ == other.node_; }
  void PlusPlus();
  NodeBase* node() const { return node_; }

 private:
  void SearchFrom(map_index_t start_bucket);

  NodeBase* node_ = nullptr;
  const UntypedMapBase* map_ = nullptr;
  map_index_t bucket_index_ = 0;
};

class UntypedMapBase {
 public:
  using TreeIterator = TreeForMap::iterator;
  // The tree key of a node.
  using GetKey = VariantKey (*)(NodeBase* node);

  explicit constexpr UntypedMapBase(Arena* arena)
      : num_elements_(0),
        num_buckets_(kGlobalEmptyTableSize),
        seed_(0),
        index_of_first_non_null_(kGlobalEmptyTableSize),
        table_(const_cast<TableEntryPtr*>(kGlobalEmptyTable)),
        arena_(arena) {}
  UntypedMapBase(const UntypedMapBase&) = delete;
  UntypedMapBase& operator=(const UntypedMapBase&) = delete;

  size_t size() const { return num_elements_; }
  bool empty() const { return num_elements_ == 0; }
  Arena* arena() const { return arena_; }
  map_index_t num_buckets() const { return num_buckets_; }
  map_index_t index_of_first_non_null() const { return index_of_first_non_null_; }
  uint32_t seed() const { return seed_; }
  TableEntryPtr bucket_entry(map_index_t b) const { return table_[b]; }

  // Points the map back at the shared empty table (nothing is released).
  void InitEmpty() {
    num_elements_ = 0;
    num_buckets_ = kGlobalEmptyTableSize;
    seed_ = 0;
    index_of_first_non_null_ = kGlobalEmptyTableSize;
    table_ = const_cast<TableEntryPtr*>(kGlobalEmptyTable);
  }

  // Exchanges everything but the arena (which must be the same).
  void InternalSwapBase(UntypedMapBase* other) {
    std::swap(num_elements_, other->num_elements_);
    std::swap(num_buckets_, other->num_buckets_);
    std::swap(seed_, other->seed_);
    std::swap(index_of_first_non_null_, other->index_of_first_non_null_);
    std::swap(table_, other->table_);
  }

  // Inserts a node whose key is not in the map into bucket b's tree,
  // converting a list bucket into a tree first.
  void InsertUniqueInTree(map_index_t b, GetKey get_key, NodeBase* node);
  // A tree of all nodes of the list at `node`, tagged for a bucket entry.
  TableEntryPtr ConvertToTree(NodeBase* node, GetKey get_key);
  // Removes the node at `tree_it` from bucket b's tree (the node is the
  // caller's to destroy); an emptied tree empties the bucket.
  void EraseFromTree(map_index_t b, TreeIterator tree_it);
  // {node or null, b}; the tree position found is stored in *it if given.
  std::pair<NodeBase*, map_index_t> FindFromTree(map_index_t b, VariantKey key,
                                                 TreeIterator* it) const;
  // The list at `head` without `item`.
  static NodeBase* EraseFromLinkedList(NodeBase* item, NodeBase* head);
  // Destroys every node; then zeroes the table (reset) or releases it.
  void ClearTable(ClearInput input);

  // The grow limit for a table of n buckets: 0 for the shared table, n up
  // to 8 buckets, 3n/4 from 16 on.
  static constexpr size_t CalculateHiCutoff(size_t n) {
    return (n & ~size_t{1}) - ((n >> 2) & ~size_t{3});
  }

  // Node memory of `size` bytes from the arena or the heap.
  NodeBase* AllocNode(size_t size);
  void DeallocNode(NodeBase* node, size_t size);

  friend class UntypedMapIterator;
  friend class MapTestPeer;

 protected:
  TableEntryPtr* CreateEmptyTable(map_index_t n);
  void DeleteTable(TableEntryPtr* table, map_index_t n);
  void DestroyTree(TreeForMap* tree);
  // Walks the list at `head`; true when it holds kMaxListLength or more.
  static bool ListIsLong(NodeBase* head);
  // The seed of a map whose first real table is `table`.
  uint32_t NewSeed(const TableEntryPtr* table) const;
  // Moves the first-non-empty index past buckets that became empty.
  void AdvanceFirstNonNull(map_index_t b) {
    if (b != index_of_first_non_null_) return;
    while (index_of_first_non_null_ < num_buckets_ &&
           TableEntryIsEmpty(table_[index_of_first_non_null_])) {
      ++index_of_first_non_null_;
    }
  }

  uint32_t num_elements_;
  map_index_t num_buckets_;
  uint32_t seed_;
  map_index_t index_of_first_non_null_;
  TableEntryPtr* table_;
  Arena* arena_;
};

static_assert(sizeof(UntypedMapBase) == 32, "the map header is 32 bytes");

// The key of a node, read in place at byte 8.
template <typename Key>
struct KeyNode : NodeBase {
  Key key;
};

// How a key is looked up: integers and bool by value, strings by view.
// Another key type (reflection's MapKey) specialises this with `kCustom`
// and its own Hash, ToVariantKey and Equal.
template <typename Key>
struct KeyView {
  using type = Key;
  static uint64_t Hashable(Key k) { return static_cast<uint64_t>(k); }
};
template <>
struct KeyView<std::string> {
  using type = std::string_view;
};

template <typename Key>
inline constexpr bool kIsCustomMapKey = requires {
  KeyView<Key>::kCustom;
};

// The typed table: Key is bool, uint32_t, uint64_t, std::string or a key
// type with a custom KeyView.
template <typename Key>
class KeyMapBase : public UntypedMapBase {
  static_assert(std::is_same_v<Key, bool> || std::is_same_v<Key, uint32_t> ||
                    std::is_same_v<Key, uint64_t> || std::is_same_v<Key, std::string> ||
                    kIsCustomMapKey<Key>,
                "map keys are bool, 32-bit, 64-bit or strings");

 public:
  using ViewType = typename KeyView<Key>::type;
  using KeyNodeT = KeyNode<Key>;

  using UntypedMapBase::UntypedMapBase;

  static const Key& KeyOf(const NodeBase* node) { return static_cast<const KeyNodeT*>(node)->key; }
  static VariantKey ToVariantKey(ViewType k) {
    if constexpr (kIsCustomMapKey<Key>) {
      return KeyView<Key>::ToVariantKey(k);
    } else if constexpr (std::is_same_v<Key, std::string>) {
      return VariantKey(k);
    } else {
      return VariantKey(static_cast<uint64_t>(k));
    }
  }
  static VariantKey NodeToVariantKey(NodeBase* node) { return ToVariantKey(KeyOf(node)); }

  // The bucket of k is HashOf(k) & (number of buckets - 1).
  map_index_t BucketNumber(ViewType k) const {
    return static_cast<map_index_t>(HashOf(k) & (this->num_buckets_ - 1));
  }
  uint64_t HashOf(ViewType k) const {
    uint64_t h;
    if constexpr (kIsCustomMapKey<Key>) {
      h = KeyView<Key>::Hash(k);
    } else if constexpr (std::is_same_v<Key, std::string>) {
      h = keel::hash_internal::MixingHashState::hash(k);
    } else {
      h = static_cast<uint64_t>(k);
    }
    return keel::hash_internal::MixingHashState::Mix(keel::hash_internal::MixingHashState::Seed(),
                                                     uint64_t{seed_} ^ h);
  }

  // {node of key k or null, its bucket}; *it receives the tree position
  // when the bucket is a tree.
  std::pair<NodeBase*, map_index_t> FindHelper(ViewType k, TreeIterator* it = nullptr) const {
    const map_index_t b = BucketNumber(k);
    const TableEntryPtr entry = table_[b];
    if (TableEntryIsNonEmptyList(entry)) {
      for (NodeBase* node = TableEntryToNode(entry); node != nullptr; node = node->next) {
        if (Equal(KeyOf(node), k)) return {node, b};
      }
    } else if (TableEntryIsTree(entry)) {
      return FindFromTree(b, ToVariantKey(k), it);
    }
    return {nullptr, b};
  }

  // Inserts `node`, taking out a node of an equal key, which is returned
  // (not destroyed); null when the key was new.
  NodeBase* InsertOrReplaceNode(KeyNodeT* node) {
    const ViewType k = node->key;
    TreeIterator tree_it;
    auto found = FindHelper(k, &tree_it);
    NodeBase* to_erase = found.first;
    map_index_t b = found.second;
    if (to_erase != nullptr) {
      EraseNoDestroy(b, static_cast<KeyNodeT*>(to_erase));
    } else if (ResizeIfLoadIsOutOfRange(num_elements_ + size_t{1})) {
      b = BucketNumber(k);
    }
    InsertUnique(b, node);
    ++num_elements_;
    return to_erase;
  }

  // Puts a node whose key is not in the map into bucket b (no counting).
  void InsertUnique(map_index_t b, KeyNodeT* node) {
    const TableEntryPtr entry = table_[b];
    if (TableEntryIsEmpty(entry)) {
      node->next = nullptr;
      table_[b] = NodeToTableEntry(node);
      if (b < index_of_first_non_null_) index_of_first_non_null_ = b;
    } else if (TableEntryIsList(entry) && !ListIsLong(TableEntryToNode(entry))) {
      node->next = TableEntryToNode(entry);
      table_[b] = NodeToTableEntry(node);
    } else {
      InsertUniqueInTree(b, &NodeToVariantKey, node);
    }
  }

  // Unlinks `node` (not destroyed); b is a hint that is checked first.
  void EraseNoDestroy(map_index_t b, KeyNodeT* node) {
    TreeIterator tree_it;
    const bool is_list = RevalidateIfNecessary(b, node, &tree_it);
    if (is_list) {
      table_[b] = NodeToTableEntry(EraseFromLinkedList(node, TableEntryToNode(table_[b])));
    } else {
      EraseFromTree(b, tree_it);
    }
    --num_elements_;
    AdvanceFirstNonNull(b);
  }

  // Confirms the bucket of `node`: true when it sits in a list bucket;
  // for a tree bucket *it receives its position.
  bool RevalidateIfNecessary(map_index_t& b, KeyNodeT* node, TreeIterator* it) const {
    b &= num_buckets_ - 1;
    const TableEntryPtr entry = table_[b];
    if (entry == NodeToTableEntry(node)) return true;
    if (TableEntryIsNonEmptyList(entry)) {
      for (NodeBase* n = TableEntryToNode(entry)->next; n != nullptr; n = n->next) {
        if (n == node) return true;
      }
    }
    b = BucketNumber(node->key);
    if (TableEntryIsTree(table_[b])) {
      FindFromTree(b, NodeToVariantKey(node), it);
    }
    return TableEntryIsList(table_[b]);
  }

  // Grows or shrinks for `new_size` elements by the sizing rule; true when
  // the table changed.
  bool ResizeIfLoadIsOutOfRange(size_t new_size) {
    const size_t hi_cutoff = CalculateHiCutoff(num_buckets_);
    const size_t lo_cutoff = hi_cutoff / 4;
    if (new_size > hi_cutoff) {
      if (num_buckets_ < kMaxTableSize) {
        Resize(num_buckets_ * 2);
        return true;
      }
    } else if (new_size <= lo_cutoff && num_buckets_ > kMinTableSize) {
      size_t shift = 1;
      const size_t hypothetical_size = new_size * 5 / 4 + 1;
      while ((hypothetical_size << shift) < hi_cutoff) ++shift;
      map_index_t new_num_buckets = num_buckets_ >> shift;
      if (new_num_buckets < kMinTableSize) new_num_buckets = kMinTableSize;
      if (new_num_buckets != num_buckets_) {
        Resize(new_num_buckets);
        return true;
      }
    }
    return false;
  }

  // Moves every node into a new table of n buckets.
  void Resize(map_index_t n) {
    if (num_buckets_ == kGlobalEmptyTableSize) {
      num_buckets_ = index_of_first_non_null_ = kMinTableSize;
      table_ = CreateEmptyTable(kMinTableSize);
      seed_ = NewSeed(table_);
      return;
    }
    TableEntryPtr* const old_table = table_;
    const map_index_t old_num_buckets = num_buckets_;
    const map_index_t start = index_of_first_non_null_;
    num_buckets_ = n;
    table_ = CreateEmptyTable(n);
    index_of_first_non_null_ = n;
    for (map_index_t i = start; i < old_num_buckets; ++i) {
      const TableEntryPtr entry = old_table[i];
      if (TableEntryIsNonEmptyList(entry)) {
        TransferList(TableEntryToNode(entry));
      } else if (TableEntryIsTree(entry)) {
        TransferTree(TableEntryToTree(entry), &NodeToVariantKey);
      }
    }
    DeleteTable(old_table, old_num_buckets);
  }

  // Re-buckets every node of an old list into the current table.
  void TransferList(NodeBase* node) {
    while (node != nullptr) {
      NodeBase* next = node->next;
      auto* kn = static_cast<KeyNodeT*>(node);
      InsertUnique(BucketNumber(kn->key), kn);
      node = next;
    }
  }

  // Re-buckets every node of an old tree into the current table and
  // releases the tree.
  void TransferTree(TreeForMap* tree, GetKey /*get_key*/) {
    NodeBase* node = tree->empty() ? nullptr : tree->begin()->second;
    DestroyTree(tree);
    TransferList(node);
  }

  // Inserts a new node built by `make(node memory)` for key k unless k is
  // present; {node, inserted}.
  template <typename Make>
  std::pair<NodeBase*, bool> TryEmplaceInternal(ViewType k, Make&& make) {
    auto found = FindHelper(k);
    if (found.first != nullptr) return {found.first, false};
    map_index_t b = found.second;
    if (ResizeIfLoadIsOutOfRange(num_elements_ + size_t{1})) b = BucketNumber(k);
    KeyNodeT* node = make();
    InsertUnique(b, node);
    ++num_elements_;
    return {node, true};
  }

 private:
  static bool Equal(const Key& a, ViewType b) {
    if constexpr (kIsCustomMapKey<Key>) {
      return KeyView<Key>::Equal(a, b);
    } else if constexpr (std::is_same_v<Key, std::string>) {
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    } else {
      return a == b;
    }
  }
};

// The key table a user key type uses.
template <typename Key>
struct KeyForBaseImpl {
  static_assert(std::is_integral_v<Key> && sizeof(Key) >= 4,
                "map keys are bool, 32-bit or 64-bit integers or strings");
  using type = std::conditional_t<sizeof(Key) == 4, uint32_t, uint64_t>;
};
template <>
struct KeyForBaseImpl<bool> {
  using type = bool;
};
template <>
struct KeyForBaseImpl<std::string> {
  using type = std::string;
};
template <typename Key>
using KeyForBase = typename KeyForBaseImpl<Key>::type;

// How the parser reads one side (key or value) of a map entry: 8 bits.
class MapTypeCard {
 public:
  enum StorageType : uint8_t { kBool = 0, k32 = 1, k64 = 2, kString = 3, kMessage = 4 };

  constexpr MapTypeCard() : raw_(0) {}
  explicit constexpr MapTypeCard(uint8_t raw) : raw_(raw) {}
  // wiretype: 0 varint, 1 fixed 64, 2 length-delimited, 5 fixed 32.
  static constexpr MapTypeCard Make(int wiretype, StorageType storage, bool zigzag_or_utf8,
                                    bool is_signed) {
    return MapTypeCard(
        static_cast<uint8_t>(wiretype | storage << 3 | zigzag_or_utf8 << 6 | is_signed << 7));
  }

  int wiretype() const { return raw_ & 7; }
  StorageType storage() const { return static_cast<StorageType>(raw_ >> 3 & 7); }
  // Varints: zigzag; strings: UTF-8 text.
  bool is_zigzag_utf8() const { return (raw_ >> 6 & 1) != 0; }
  // Varints: written back sign-extended.
  bool is_signed() const { return (raw_ >> 7 & 1) != 0; }
  constexpr uint8_t raw() const { return raw_; }

 private:
  uint8_t raw_;
};

// A map field's aux entry: the two cards, the flags and the node layout.
struct MapAuxInfo {
  static constexpr uint64_t Make(MapTypeCard key, MapTypeCard value, bool direct, bool fail_on_utf8,
                                 bool validated_enum, uint16_t value_offset, uint16_t node_size) {
    return uint64_t{key.raw()} | uint64_t{value.raw()} << 8 | uint64_t{1} << 16 |
           uint64_t{direct} << 17 | uint64_t{fail_on_utf8} << 18 | uint64_t{validated_enum} << 20 |
           uint64_t{value_offset} << 32 | uint64_t{node_size} << 48;
  }

  MapTypeCard key_type_card() const { return MapTypeCard(static_cast<uint8_t>(raw)); }
  MapTypeCard value_type_card() const { return MapTypeCard(static_cast<uint8_t>(raw >> 8)); }
  bool is_supported() const { return (raw >> 16 & 1) != 0; }
  bool use_direct() const { return (raw >> 17 & 1) != 0; }
  bool fail_on_utf8() const { return (raw >> 18 & 1) != 0; }
  bool value_is_validated_enum() const { return (raw >> 20 & 1) != 0; }
  uint16_t value_offset() const { return static_cast<uint16_t>(raw >> 32); }
  uint16_t node_size() const { return static_cast<uint16_t>(raw >> 48); }

  uint64_t raw;
};

}  // namespace internal

// A map field's value: an unordered map from Key (bool, 32- or 64-bit
// integer, std::string) to T. Iteration order is unspecified. References
// to values stay valid until their entry is erased or the map is cleared;
// iterators are invalidated by every insertion and erasure.
template <typename Key, typename T>
class Map : private internal::KeyMapBase<internal::KeyForBase<Key>> {
  using Base = internal::KeyMapBase<internal::KeyForBase<Key>>;
  using BaseKey = internal::KeyForBase<Key>;
  using ViewType = typename Base::ViewType;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using size_type = size_t;

 private:
  struct Node : internal::NodeBase {
    value_type kv;
  };
  static_assert(alignof(value_type) <= alignof(internal::NodeBase), "keys are at byte 8");

  template <typename V>
  class IteratorT {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Map::value_type;
    using difference_type = ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    IteratorT() = default;
    template <typename W, typename = std::enable_if_t<std::is_const_v<V> && !std::is_const_v<W>>>
    IteratorT(const IteratorT<W>& other) : it_(other.it_) {}  // NOLINT: to const

    reference operator*() const { return static_cast<Node*>(it_.node())->kv; }
    pointer operator->() const { return &**this; }
    IteratorT& operator++() {
      it_.PlusPlus();
      return *this;
    }
    IteratorT operator++(int) {
      IteratorT old = *this;
      it_.PlusPlus();
      return old;
    }
    friend bool operator==(const IteratorT& a, const IteratorT& b) { return a.it_.Equals(b.it_); }
    friend bool operator!=(const IteratorT& a, const IteratorT& b) { return !a.it_.Equals(b.it_); }

   private:
    friend class Map;
    template <typename>
    friend class IteratorT;
    explicit IteratorT(internal::UntypedMapIterator it) : it_(it) {}

    internal::UntypedMapIterator it_;
  };

 public:
  using iterator = IteratorT<value_type>;
  using const_iterator = IteratorT<const value_type>;

  Map() : Base(nullptr) {}
  explicit Map(Arena* arena) : Base(arena) {}
  Map(const Map& other) : Base(nullptr) { insert(other.begin(), other.end()); }
  Map(Arena* arena, const Map& other) : Base(arena) { insert(other.begin(), other.end()); }
  Map(Map&& other) noexcept : Base(nullptr) {
    if (other.arena() != nullptr) {
      insert(other.begin(), other.end());
    } else {
      InternalSwap(&other);
    }
  }
  Map(std::initializer_list<value_type> values) : Base(nullptr) {
    insert(values.begin(), values.end());
  }
  Map& operator=(const Map& other) {
    if (this != &other) {
      clear();
      insert(other.begin(), other.end());
    }
    return *this;
  }
  Map& operator=(Map&& other) noexcept {
    if (this != &other) {
      if (this->arena() == other.arena()) {
        InternalSwap(&other);
      } else {
        *this = static_cast<const Map&>(other);
      }
    }
    return *this;
  }
  // On an arena everything is the arena's (string destructors registered).
  ~Map() {
    if (this->arena() == nullptr && this->num_buckets_ != internal::kGlobalEmptyTableSize) {
      this->ClearTable(MakeClearInput(false));
    }
  }

  size_type size() const { return this->num_elements_; }
  bool empty() const { return this->num_elements_ == 0; }
  Arena* arena() const { return Base::arena(); }

  iterator begin() { return iterator(internal::UntypedMapIterator(this)); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(internal::UntypedMapIterator(this)); }
  const_iterator end() const { return const_iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  iterator find(ViewType key) { return MakeIterator(this->FindHelper(key).first); }
  const_iterator find(ViewType key) const {
    return const_iterator(const_cast<Map*>(this)->find(key));
  }
  bool contains(ViewType key) const { return this->FindHelper(key).first != nullptr; }
  size_type count(ViewType key) const { return contains(key) ? 1 : 0; }

  // The value of an existing key; a missing key is a programming error.
  T& at(ViewType key) {
    internal::NodeBase* node = this->FindHelper(key).first;
    CHECK(node != nullptr) << "key not found: " << key;
    return static_cast<Node*>(node)->kv.second;
  }
  const T& at(ViewType key) const { return const_cast<Map*>(this)->at(key); }

  T& operator[](ViewType key) { return try_emplace(key).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(ViewType key, Args&&... args) {
    auto res = this->TryEmplaceInternal(key, [&] {
      return reinterpret_cast<typename Base::KeyNodeT*>(NewNode(key, std::forward<Args>(args)...));
    });
    return {MakeIterator(res.first), res.second};
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    return try_emplace(value.first, value.second);
  }
  std::pair<iterator, bool> insert(value_type&& value) {
    return try_emplace(value.first, std::move(value.second));
  }
  template <typename InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  // Inserts or overwrites; the last value for a key wins.
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(ViewType key, M&& value) {
    auto res = try_emplace(key, std::forward<M>(value));
    if (!res.second) res.first->second = std::forward<M>(value);
    return res;
  }

  size_type erase(ViewType key) {
    auto found = this->FindHelper(key);
    if (found.first == nullptr) return 0;
    this->EraseNoDestroy(found.second, static_cast<typename Base::KeyNodeT*>(found.first));
    DestroyNode(static_cast<Node*>(found.first));
    return 1;
  }
  iterator erase(iterator pos) {
    internal::NodeBase* node = pos.it_.node();
    iterator next = pos;
    ++next;
    this->EraseNoDestroy(this->BucketNumber(KeyViewOf(node)),
                         static_cast<typename Base::KeyNodeT*>(node));
    DestroyNode(static_cast<Node*>(node));
    return next;
  }

  // Destroys every entry and keeps the bucket array.
  void clear() {
    if (this->num_buckets_ == internal::kGlobalEmptyTableSize) return;
    this->ClearTable(MakeClearInput(true));
  }

  void swap(Map& other) {
    if (this->arena() == other.arena()) {
      InternalSwap(&other);
    } else {
      Map tmp(other.arena(), *this);
      *this = other;
      other = tmp;
    }
  }
  // Exchanges the contents of two maps on the same arena.
  void InternalSwap(Map* other) { this->InternalSwapBase(other); }

  // The underlying table, for the parser and reflection.
  internal::UntypedMapBase* untyped() { return this; }
  const internal::UntypedMapBase* untyped() const { return this; }

  // Node layout constants of this map type.
  static constexpr uint16_t kValueOffset = static_cast<uint16_t>(
      sizeof(internal::NodeBase) + ((sizeof(Key) + alignof(T) - 1) & ~(alignof(T) - 1)));
  static constexpr uint16_t kNodeSize = sizeof(Node);

 private:
  friend class internal::MapTestPeer;

  static ViewType KeyViewOf(internal::NodeBase* node) { return static_cast<Node*>(node)->kv.first; }

  iterator MakeIterator(internal::NodeBase* node) {
    iterator it;
    if (node != nullptr) {
      it.it_ = internal::UntypedMapIterator(this, node, this->BucketNumber(KeyViewOf(node)));
    }
    return it;
  }

  template <typename... Args>
  Node* NewNode(ViewType key, Args&&... args) {
    Node* node = static_cast<Node*>(this->AllocNode(sizeof(Node)));
    ::new (static_cast<void*>(&node->kv))
        value_type(std::piecewise_construct, std::forward_as_tuple(key),
                   std::forward_as_tuple(std::forward<Args>(args)...));
    if (Arena* a = this->arena(); a != nullptr && !std::is_trivially_destructible_v<value_type>) {
      a->OwnDestructor(&node->kv);
    }
    return node;
  }
  void DestroyNode(Node* node) {
    if (this->arena() != nullptr) return;
    node->kv.~value_type();
    this->DeallocNode(node, sizeof(Node));
  }
  static void DestroyNodeContents(internal::NodeBase* node) {
    static_cast<Node*>(node)->kv.~value_type();
  }
  static internal::ClearInput MakeClearInput(bool reset) {
    const bool trivial = std::is_trivially_destructible_v<value_type>;
    return internal::ClearInput{
        kValueOffset, kNodeSize,
        static_cast<uint8_t>(trivial ? 0 : internal::ClearInput::kUseDestroyFunction), reset,
        trivial ? nullptr : &DestroyNodeContents};
  }
};

}  // namespace tessera

#endif  // TESSERA_WIRE_MAP_H_
