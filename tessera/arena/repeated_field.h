// RepeatedField<T>: the container of a repeated field whose values are stored
// inline (bool, 4-byte and 8-byte numbers, enums, keel::Cord). It is three
// words: size, capacity, and either the owning arena (no storage yet) or
// element 0 of a storage block whose header holds the arena. Storage grows so
// that the block size including its header doubles; on an arena, outgrown
// blocks go back to the arena's array free lists. Not thread-safe: it is
// changed only by the thread that owns its message.
#ifndef TESSERA_ARENA_REPEATED_FIELD_H_
#define TESSERA_ARENA_REPEATED_FIELD_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "keel/cord/cord.h"
#include "keel/log/check.h"
#include "tessera/arena/arena.h"

namespace tessera {

namespace internal {

// Bytes of the header before element 0: 8, or 16 for 16-byte elements such
// as cords, so that elements keep their natural alignment.
template <typename Element>
constexpr size_t RepeatedFieldHeaderSize() {
  return sizeof(Element) >= 16 ? 16 : 8;
}

// The lower clamp of a new capacity: one header's worth of elements.
template <typename Element>
constexpr int RepeatedFieldLowerClamp() {
  constexpr size_t kHeader = RepeatedFieldHeaderSize<Element>();
  return sizeof(Element) < kHeader ? static_cast<int>(kHeader / sizeof(Element)) : 1;
}

// The capacity after growing from `capacity` to hold at least `wanted`.
template <typename Element>
int CalculateReserveSize(int capacity, int wanted) {
  constexpr size_t kHeader = RepeatedFieldHeaderSize<Element>();
  constexpr int kClamp = RepeatedFieldLowerClamp<Element>();
  if (wanted < kClamp) return kClamp;
  constexpr int kMaxDoubling = static_cast<int>((INT_MAX - kHeader) / 2);
  if (capacity > kMaxDoubling) return INT_MAX;
  const int doubled = 2 * capacity + static_cast<int>(kHeader / sizeof(Element));
  return std::max(wanted, doubled);
}

}  // namespace internal

template <typename Element>
class RepeatedField final {
  static constexpr size_t kHeaderSize = internal::RepeatedFieldHeaderSize<Element>();
  static constexpr bool kTrivial = std::is_trivially_copyable<Element>::value;

 public:
  using value_type = Element;
  using size_type = int;
  using iterator = Element*;
  using const_iterator = const Element*;
  using reference = Element&;
  using const_reference = const Element&;

  constexpr RepeatedField() = default;
  explicit RepeatedField(Arena* arena) : arena_or_elements_(arena) {}
  RepeatedField(Arena* arena, const RepeatedField& rhs) : RepeatedField(arena) {
    if (rhs.current_size_ != 0) {
      Reserve(rhs.current_size_);
      CopyConstruct(rhs.elements(), rhs.current_size_, elements());
      current_size_ = rhs.current_size_;
    }
  }
  RepeatedField(const RepeatedField& rhs) : RepeatedField(nullptr, rhs) {}
  template <typename Iter, typename = typename std::iterator_traits<Iter>::iterator_category>
  RepeatedField(Iter begin, Iter end) {
    Add(begin, end);
  }
  RepeatedField(RepeatedField&& other) noexcept : RepeatedField() {
    if (other.GetArena() != nullptr) {
      CopyFrom(other);
    } else {
      InternalSwap(&other);
    }
  }
  RepeatedField& operator=(const RepeatedField& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  RepeatedField& operator=(RepeatedField&& other) noexcept {
    if (this != &other) {
      if (GetArena() != other.GetArena()) {
        CopyFrom(other);
      } else {
        InternalSwap(&other);
      }
    }
    return *this;
  }
  ~RepeatedField() {
    if constexpr (!kTrivial) DestroyRange(0, current_size_);
    if (total_size_ > 0 && header()->arena == nullptr) {
      ::operator delete(static_cast<void*>(header()));
    }
  }

  bool empty() const { return current_size_ == 0; }
  int size() const { return current_size_; }
  int Capacity() const { return total_size_; }

  const Element& Get(int index) const { return elements()[index]; }
  Element* Mutable(int index) { return &elements()[index]; }
  const Element& operator[](int index) const { return elements()[index]; }
  Element& operator[](int index) { return elements()[index]; }
  const Element& at(int index) const {
    CHECK(index >= 0 && index < current_size_);
    return elements()[index];
  }
  void Set(int index, const Element& value) { elements()[index] = value; }

  void Add(const Element& value) {
    const int size = current_size_;
    if (__builtin_expect(size == total_size_, 0)) {
      Element copy(value);  // `value` may be one of our elements
      Grow(size, size + 1);
      new (elements() + size) Element(std::move(copy));
    } else {
      new (elements() + size) Element(value);
    }
    current_size_ = size + 1;
  }
  void Add(Element&& value) {
    const int size = current_size_;
    if (__builtin_expect(size == total_size_, 0)) {
      Element moved(std::move(value));
      Grow(size, size + 1);
      new (elements() + size) Element(std::move(moved));
    } else {
      new (elements() + size) Element(std::move(value));
    }
    current_size_ = size + 1;
  }
  // Appends a value-initialised element and returns it.
  Element* Add() {
    const int size = current_size_;
    if (__builtin_expect(size == total_size_, 0)) Grow(size, size + 1);
    Element* e = new (elements() + size) Element();
    current_size_ = size + 1;
    return e;
  }
  template <typename Iter>
  void Add(Iter begin, Iter end) {
    if constexpr (std::is_base_of<std::forward_iterator_tag,
                                  typename std::iterator_traits<Iter>::iterator_category>::value) {
      const auto n = std::distance(begin, end);
      if (n <= 0) return;
      Reserve(current_size_ + static_cast<int>(n));
    }
    for (; begin != end; ++begin) Add(*begin);
  }

  // Callers reserved room beforehand.
  void AddAlreadyReserved(const Element& value) {
    new (elements() + current_size_) Element(value);
    ++current_size_;
  }
  Element* AddAlreadyReserved() {
    Element* e = new (elements() + current_size_) Element();
    ++current_size_;
    return e;
  }
  // Makes n more elements (uninitialised for plain values) and returns the
  // first; the caller reserved room.
  Element* AddNAlreadyReserved(int n) {
    Element* first = elements() + current_size_;
    if constexpr (!kTrivial) {
      for (int i = 0; i < n; ++i) new (first + i) Element();
    }
    current_size_ += n;
    return first;
  }

  void RemoveLast() {
    --current_size_;
    if constexpr (!kTrivial) elements()[current_size_].~Element();
  }
  void Clear() {
    if constexpr (!kTrivial) DestroyRange(0, current_size_);
    current_size_ = 0;
  }
  void Truncate(int new_size) {
    if (new_size < current_size_) {
      if constexpr (!kTrivial) DestroyRange(new_size, current_size_);
      current_size_ = new_size;
    }
  }
  void Resize(int new_size, const Element& value) {
    if (new_size > current_size_) {
      Reserve(new_size);
      for (int i = current_size_; i < new_size; ++i) {
        new (elements() + i) Element(value);
      }
      current_size_ = new_size;
    } else {
      Truncate(new_size);
    }
  }
  // Removes [start, start + num), copying the removed values to `out` when
  // it is not null.
  void ExtractSubrange(int start, int num, Element* out) {
    if (num <= 0) return;
    if (out != nullptr) {
      for (int i = 0; i < num; ++i) out[i] = std::move(elements()[start + i]);
    }
    for (int i = start + num; i < current_size_; ++i) {
      elements()[i - num] = std::move(elements()[i]);
    }
    Truncate(current_size_ - num);
  }

  void MergeFrom(const RepeatedField& other) {
    if (other.current_size_ == 0) return;
    const int existing = current_size_;
    Reserve(existing + other.current_size_);
    CopyConstruct(other.elements(), other.current_size_, elements() + existing);
    current_size_ = existing + other.current_size_;
  }
  void CopyFrom(const RepeatedField& other) {
    if (&other == this) return;
    Clear();
    MergeFrom(other);
  }
  template <typename Iter>
  void Assign(Iter begin, Iter end) {
    Clear();
    Add(begin, end);
  }

  // Grows when the capacity is below n.
  void Reserve(int n) {
    if (total_size_ < n) Grow(current_size_, n);
  }

  Element* mutable_data() { return total_size_ > 0 ? elements() : nullptr; }
  const Element* data() const { return total_size_ > 0 ? elements() : nullptr; }
  iterator begin() { return elements(); }
  iterator end() { return elements() + current_size_; }
  const_iterator begin() const { return elements(); }
  const_iterator end() const { return elements() + current_size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // Exchanges contents; fields on different arenas copy through a temporary
  // so that each keeps its storage on its own arena.
  void Swap(RepeatedField* other) {
    if (this == other) return;
    if (GetArena() == other->GetArena()) {
      InternalSwap(other);
      return;
    }
    RepeatedField temp(other->GetArena());
    temp.MergeFrom(*this);
    CopyFrom(*other);
    other->InternalSwap(&temp);
  }
  void UnsafeArenaSwap(RepeatedField* other) { InternalSwap(other); }
  void InternalSwap(RepeatedField* other) {
    std::swap(current_size_, other->current_size_);
    std::swap(total_size_, other->total_size_);
    std::swap(arena_or_elements_, other->arena_or_elements_);
  }
  void SwapElements(int i, int j) {
    using std::swap;
    swap(elements()[i], elements()[j]);
  }

  // For cords: the element values in use plus the bytes they hold.
  size_t SpaceUsedExcludingSelfLong() const {
    if constexpr (std::is_same<Element, keel::Cord>::value) {
      size_t total = sizeof(Element) * static_cast<size_t>(current_size_);
      for (int i = 0; i < current_size_; ++i) total += elements()[i].size();
      return total;
    } else {
      return total_size_ > 0 ? kHeaderSize + sizeof(Element) * total_size_ : 0;
    }
  }

  Arena* GetArena() const {
    return total_size_ == 0 ? static_cast<Arena*>(arena_or_elements_) : header()->arena;
  }

  // Makes room for new_size elements, keeping the first current_size.
  __attribute__((noinline)) void Grow(int current_size, int new_size);
  void GrowNoAnnotate(int current_size, int new_size) { Grow(current_size, new_size); }

 private:
  // The first word of the kHeaderSize bytes before element 0.
  struct Header {
    Arena* arena;
  };
  static_assert(sizeof(Header) <= kHeaderSize);
  static_assert(alignof(Element) <= 8, "arena blocks are 8-byte aligned");

  Element* elements() const { return static_cast<Element*>(arena_or_elements_); }
  Header* header() const {
    return reinterpret_cast<Header*>(static_cast<char*>(arena_or_elements_) - kHeaderSize);
  }

  static void CopyConstruct(const Element* from, int n, Element* to) {
    if constexpr (kTrivial) {
      if (n > 0) std::memcpy(static_cast<void*>(to), from, sizeof(Element) * n);
    } else {
      for (int i = 0; i < n; ++i) new (to + i) Element(from[i]);
    }
  }
  void DestroyRange(int from, int to) {
    for (int i = from; i < to; ++i) elements()[i].~Element();
  }

  int current_size_ = 0;
  int total_size_ = 0;
  // Arena* while total_size_ is 0, else element 0 of the storage block.
  void* arena_or_elements_ = nullptr;
};

template <typename Element>
void RepeatedField<Element>::Grow(int current_size, int new_size) {
  const int old_capacity = total_size_;
  Arena* const arena = GetArena();
  int capacity = internal::CalculateReserveSize<Element>(old_capacity, new_size);
  const size_t bytes = kHeaderSize + sizeof(Element) * static_cast<size_t>(capacity);
  Header* block;
  if (arena == nullptr) {
    block = static_cast<Header*>(::operator new(bytes));
    capacity = static_cast<int>(std::min<size_t>((bytes - kHeaderSize) / sizeof(Element), INT_MAX));
  } else {
    const size_t rounded = (bytes + kHeaderSize - 1) & ~(kHeaderSize - 1);
    block = static_cast<Header*>(arena->AllocateForArray(rounded));
  }
  block->arena = arena;
  Element* fresh = reinterpret_cast<Element*>(reinterpret_cast<char*>(block) + kHeaderSize);
  if (old_capacity > 0) {
    if constexpr (kTrivial) {
      if (current_size > 0) {
        std::memcpy(static_cast<void*>(fresh), elements(), sizeof(Element) * current_size);
      }
    } else {
      for (int i = 0; i < current_size; ++i) {
        new (fresh + i) Element(std::move(elements()[i]));
        elements()[i].~Element();
      }
    }
    Header* old = header();
    if (arena == nullptr) {
      ::operator delete(static_cast<void*>(old));
    } else {
      arena->ReturnArrayMemory(old,
                               kHeaderSize + sizeof(Element) * static_cast<size_t>(old_capacity));
    }
  }
  total_size_ = capacity;
  arena_or_elements_ = fresh;
}

}  // namespace tessera

#endif  // TESSERA_ARENA_REPEATED_FIELD_H_
