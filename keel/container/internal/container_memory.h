// Slot helpers shared by the flat tables and the B-trees: how a map
// element is stored so that it can be moved with its key.
#ifndef KEEL_CONTAINER_INTERNAL_CONTAINER_MEMORY_H_
#define KEEL_CONTAINER_INTERNAL_CONTAINER_MEMORY_H_

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace keel::container_internal {

// A map slot: the pair as stored, and the same bytes seen with a mutable
// key so that a move can take the key too.
template <typename K, typename V>
union map_slot_type {
  map_slot_type() {}
  ~map_slot_type() = delete;
  std::pair<const K, V> value;
  std::pair<K, V> mutable_value;
};

template <typename K, typename V>
struct map_slot_policy {
  using slot_type = map_slot_type<K, V>;
  using value_type = std::pair<const K, V>;
  static constexpr bool kTriviallyRelocatable =
      std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>;
  static constexpr bool kTriviallyDestructible =
      std::is_trivially_destructible_v<K> && std::is_trivially_destructible_v<V>;

  template <typename... Args>
  static void construct(slot_type* slot, Args&&... args) {
    ::new (static_cast<void*>(&slot->value)) value_type(std::forward<Args>(args)...);
  }
  static void destroy(slot_type* slot) { slot->value.~value_type(); }
  // Moves the element from src to dst (raw storage); src is left raw.
  static void transfer(slot_type* dst, slot_type* src) {
    if constexpr (kTriviallyRelocatable) {
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(slot_type));
    } else {
      ::new (static_cast<void*>(&dst->mutable_value))
          std::pair<K, V>(std::move(std::launder(src)->mutable_value));
      src->value.~value_type();
    }
  }
  static value_type& element(slot_type* slot) { return *std::launder(&slot->value); }
};

template <typename T>
struct set_slot_policy {
  using slot_type = T;
  using value_type = T;
  static constexpr bool kTriviallyDestructible = std::is_trivially_destructible_v<T>;

  template <typename... Args>
  static void construct(slot_type* slot, Args&&... args) {
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
  }
  static void destroy(slot_type* slot) { slot->~T(); }
  static void transfer(slot_type* dst, slot_type* src) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(T));
    } else {
      ::new (static_cast<void*>(dst)) T(std::move(*src));
      src->~T();
    }
  }
  static T& element(slot_type* slot) { return *slot; }
};

// A slot that holds a pointer to a heap node with the element, for tables
// whose elements must keep their address.
template <typename T>
struct node_slot_policy {
  using slot_type = T*;
  using value_type = T;
  static constexpr bool kTriviallyDestructible = false;

  template <typename... Args>
  static void construct(slot_type* slot, Args&&... args) {
    *slot = new T(std::forward<Args>(args)...);
  }
  static void destroy(slot_type* slot) { delete *slot; }
  static void transfer(slot_type* dst, slot_type* src) { *dst = *src; }
  static T& element(slot_type* slot) { return **slot; }
};

// Key arguments of lookups: the key type itself unless both the hasher
// and the equality (or the comparison) are transparent.
template <bool kTransparent>
struct KeyArg {
  template <typename K, typename key_type>
  using type = K;
};
template <>
struct KeyArg<false> {
  template <typename K, typename key_type>
  using type = key_type;
};

template <typename H, typename = void>
struct IsTransparent : std::false_type {};
template <typename H>
struct IsTransparent<H, std::void_t<typename H::is_transparent>> : std::true_type {};

// Erases every element of `c` for which `pred` is true; returns how many.
template <typename C, typename Pred>
size_t EraseIf(C& c, Pred& pred) {
  size_t n = 0;
  for (auto it = c.begin(); it != c.end();) {
    if (pred(*it)) {
      it = c.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_CONTAINER_MEMORY_H_
