// RepeatedPtrField<T>: the container of a repeated field whose elements are
// held by pointer (strings, string pieces, sub-messages). One element needs no
// array (short form: the tagged word is the element itself); more elements
// live in a rep {allocated size, element pointers}. Cleared elements stay
// allocated behind the used ones and are reused by later additions. On an
// arena nothing is freed one by one: outgrown reps go back to the arena's
// array free lists. Not thread-safe.
#ifndef TESSERA_ARENA_REPEATED_PTR_FIELD_H_
#define TESSERA_ARENA_REPEATED_PTR_FIELD_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keel/log/check.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/string_piece_field.h"

namespace tessera {
namespace internal {

// How a RepeatedPtrField creates, clears, merges and deletes its elements.
// The default suits message classes (New/Clear/MergeFrom/virtual destructor
// or any class with Clear and MergeFrom).
template <typename T>
struct GenericTypeHandler {
  using Type = T;
  static T* New(Arena* arena) { return Arena::Create<T>(arena); }
  static T* NewFromPrototype(const T* prototype, Arena* arena) {
    if constexpr (requires { prototype->New(arena); }) {
      return static_cast<T*>(prototype->New(arena));
    } else {
      return New(arena);
    }
  }
  static void Delete(T* value, Arena* arena) {
    if (arena == nullptr) delete value;
  }
  static void Clear(T* value) { value->Clear(); }
  static void Merge(const T& from, T* to) { to->MergeFrom(from); }
  static Arena* GetArena(T* value) {
    if constexpr (requires { value->GetArena(); }) {
      return value->GetArena();
    } else {
      return nullptr;
    }
  }
};

struct StringTypeHandler {
  using Type = std::string;
  static std::string* New(Arena* arena) {
    if (arena == nullptr) return new std::string();
    return new (arena->AllocateFromStringBlock()) std::string();
  }
  static std::string* NewFromPrototype(const std::string*, Arena* arena) { return New(arena); }
  static void Delete(std::string* value, Arena* arena) {
    if (arena == nullptr) delete value;
  }
  static void Clear(std::string* value) { value->clear(); }
  static void Merge(const std::string& from, std::string* to) { *to = from; }
  static Arena* GetArena(std::string*) { return nullptr; }
};

struct StringPieceTypeHandler {
  using Type = StringPieceField;
  static StringPieceField* New(Arena* arena) {
    if (arena == nullptr) return new StringPieceField();
    return new (arena->AllocateAligned(sizeof(StringPieceField))) StringPieceField(arena);
  }
  static StringPieceField* NewFromPrototype(const StringPieceField*, Arena* arena) {
    return New(arena);
  }
  static void Delete(StringPieceField* value, Arena* arena) {
    if (arena == nullptr) delete value;
  }
  static void Clear(StringPieceField* value) { value->Clear(); }
  static void Merge(const StringPieceField& from, StringPieceField* to) { to->Set(from.Get()); }
  static Arena* GetArena(StringPieceField* value) { return value->arena(); }
};

template <typename T>
struct TypeHandlerFor {
  using Type = GenericTypeHandler<T>;
};
template <>
struct TypeHandlerFor<std::string> {
  using Type = StringTypeHandler;
};
template <>
struct TypeHandlerFor<StringPieceField> {
  using Type = StringPieceTypeHandler;
};

class RepeatedPtrFieldBase {
 public:
  // Largest capacity that still doubles: (INT_MAX - 8) / 2.
  static constexpr int kMaxDoublingCapacity = (INT_MAX - 8) / 2;
  static constexpr size_t kRepHeaderSize = 8;

  constexpr RepeatedPtrFieldBase() = default;
  explicit RepeatedPtrFieldBase(Arena* arena) : arena_(arena) {}
  RepeatedPtrFieldBase(const RepeatedPtrFieldBase&) = delete;
  RepeatedPtrFieldBase& operator=(const RepeatedPtrFieldBase&) = delete;

  bool empty() const { return current_size_ == 0; }
  int size() const { return current_size_; }
  int Capacity() const { return capacity_proxy_ + 1; }
  int allocated_size() const {
    return using_sso() ? (tagged_rep_or_elem_ != nullptr ? 1 : 0) : rep()->allocated_size;
  }
  Arena* GetArena() const { return arena_; }

  // Element access without range checks: callers pass index < size().
  void* RawElement(int index) const { return elements()[index]; }
  void* const* RawData() const { return elements(); }
  void** RawMutableData() { return elements(); }

  // Makes room for n more element pointers and returns the slot of element
  // size().
  void** InternalExtend(int n);
  // Room for at least n element pointers.
  void Reserve(int n) {
    if (n > Capacity()) InternalExtend(n - Capacity());
  }

  // Adds one element: a cleared one when there is one, else a new one from
  // `factory(arena)`.
  void* AddOutOfLineHelper(void* (*factory)(Arena*));
  template <typename Factory>
  void* AddInternal(Factory factory) {
    if (tagged_rep_or_elem_ == nullptr) {
      current_size_ = 1;
      void* e = factory(arena_);
      tagged_rep_or_elem_ = e;
      return e;
    }
    if (using_sso()) {
      if (current_size_ == 0) {
        current_size_ = 1;
        return tagged_rep_or_elem_;
      }
      InternalExtend(1);
    } else if (current_size_ == Capacity()) {
      InternalExtend(1);
    } else if (current_size_ < rep()->allocated_size) {
      return rep()->elements[current_size_++];
    }
    Rep* r = rep();
    ++r->allocated_size;
    void* e = factory(arena_);
    r->elements[current_size_++] = e;
    return e;
  }
  // Appends a message element, reusing a cleared one, else creating one
  // with the prototype's New on the field's arena.
  template <typename Message>
  Message* AddMessage(const Message* prototype) {
    return static_cast<Message*>(
        AddInternal([prototype](Arena* arena) -> void* { return prototype->New(arena); }));
  }

  template <typename Handler>
  typename Handler::Type* Add() {
    return static_cast<typename Handler::Type*>(
        AddInternal([](Arena* arena) -> void* { return Handler::New(arena); }));
  }

  // Clears every element in use and sets the size to 0; the elements stay
  // allocated for reuse.
  template <typename Handler>
  void Clear() {
    const int n = current_size_;
    if (n == 0) return;
    void** e = elements();
    for (int i = 0; i < n; ++i) {
      Handler::Clear(static_cast<typename Handler::Type*>(e[i]));
    }
    current_size_ = 0;
  }
  // The out-of-line forms used by generated Clear (size() >= 1).
  void ClearNonEmptyStrings();
  void ClearNonEmptyStringPieces();

  template <typename Handler>
  void RemoveLast() {
    --current_size_;
    Handler::Clear(static_cast<typename Handler::Type*>(elements()[current_size_]));
  }

  // Appends the other field's elements: cleared elements take the first ones
  // through Handler::Merge, new elements the rest.
  template <typename Handler>
  void MergeFrom(const RepeatedPtrFieldBase& other) {
    const int other_size = other.current_size_;
    if (other_size == 0) return;
    void* const* src = other.elements();
    void** dst = InternalReserveForMerge(other_size);
    const int reusable = ReusableCount(other_size);
    using T = typename Handler::Type;
    for (int i = 0; i < reusable; ++i) {
      Handler::Merge(*static_cast<const T*>(src[i]), static_cast<T*>(dst[i]));
    }
    for (int i = reusable; i < other_size; ++i) {
      T* e = Handler::NewFromPrototype(static_cast<const T*>(src[i]), arena_);
      Handler::Merge(*static_cast<const T*>(src[i]), e);
      dst[i] = e;
    }
    FinishMerge(other_size);
  }
  // The same with a copy-create routine for new elements.
  void MergeFromInternal(const RepeatedPtrFieldBase& other, void* (*copy)(Arena*, const void*),
                         void (*merge)(const void* from, void* to));
  void MergeFromStrings(const RepeatedPtrFieldBase& other);
  void MergeFromStringPieces(const RepeatedPtrFieldBase& other);

  // Deletes every allocated element (in use or cleared) when the field is
  // on the heap, frees the rep, and leaves the field empty.
  template <typename Handler>
  void Destroy() {
    const int n = allocated_size();
    void** e = elements();
    if (arena_ == nullptr) {
      for (int i = 0; i < n; ++i) {
        Handler::Delete(static_cast<typename Handler::Type*>(e[i]), nullptr);
      }
      if (!using_sso()) {
        ::operator delete(static_cast<void*>(rep()));
      }
    }
    tagged_rep_or_elem_ = nullptr;
    current_size_ = 0;
    capacity_proxy_ = 0;
  }

  // Deletes every allocated message (in use or cleared) through its virtual
  // deleting destructor, frees the rep of a heap field and leaves the field
  // empty. Unlike Destroy it does not consult the arena: it is for heap
  // containers of messages, with MessageBase their common base class.
  template <typename MessageBase>
  void DestroyProtos() {
    const int n = allocated_size();
    void** e = elements();
    for (int i = 0; i < n; ++i) {
      if (e[i] != nullptr) delete static_cast<MessageBase*>(e[i]);
    }
    if (!using_sso() && arena_ == nullptr) {
      ::operator delete(static_cast<void*>(rep()));
    }
    tagged_rep_or_elem_ = nullptr;
    current_size_ = 0;
    capacity_proxy_ = 0;
  }

  // Adds an element that the field takes over. An element owned elsewhere
  // (another arena, or the heap for an arena field) is copied in instead.
  template <typename Handler>
  void AddAllocated(typename Handler::Type* value) {
    Arena* value_arena = Handler::GetArena(value);
    if (arena_ != value_arena || (arena_ != nullptr && value_arena == nullptr)) {
      typename Handler::Type* copy = Handler::New(arena_);
      Handler::Merge(*value, copy);
      Handler::Delete(value, value_arena);
      value = copy;
    }
    UnsafeArenaAddAllocated<Handler>(value);
  }
  // Adds an element owned by the same arena (or the heap for a heap field).
  // A cleared element in its way moves to the end, or is deleted when the
  // array is full.
  template <typename Handler>
  void UnsafeArenaAddAllocated(typename Handler::Type* value) {
    if (tagged_rep_or_elem_ == nullptr) {
      tagged_rep_or_elem_ = value;
      current_size_ = 1;
      return;
    }
    if (using_sso() || current_size_ == Capacity()) InternalExtend(1);
    Rep* r = rep();
    if (current_size_ < r->allocated_size) {
      if (r->allocated_size == Capacity()) {
        Handler::Delete(static_cast<typename Handler::Type*>(r->elements[current_size_]), arena_);
      } else {
        r->elements[r->allocated_size++] = r->elements[current_size_];
      }
    } else {
      ++r->allocated_size;
    }
    r->elements[current_size_++] = value;
  }

  // Removes the last element in use and hands it to the caller (for an
  // arena field the element stays the arena's).
  void* UnsafeArenaReleaseLast();

  void SwapElements(int i, int j) {
    void** e = elements();
    std::swap(e[i], e[j]);
  }

  // Same arena: exchange the fields. Otherwise each keeps its arena and the
  // contents are copied across.
  template <typename Handler>
  void Swap(RepeatedPtrFieldBase* other) {
    if (this == other) return;
    if (arena_ == other->arena_) {
      InternalSwap(other);
      return;
    }
    RepeatedPtrFieldBase temp(other->arena_);
    temp.MergeFrom<Handler>(*this);
    Clear<Handler>();
    MergeFrom<Handler>(*other);
    other->InternalSwap(&temp);
    temp.Destroy<Handler>();
  }
  void InternalSwap(RepeatedPtrFieldBase* other) {
    std::swap(tagged_rep_or_elem_, other->tagged_rep_or_elem_);
    std::swap(current_size_, other->current_size_);
    std::swap(capacity_proxy_, other->capacity_proxy_);
  }

  template <typename Handler>
  size_t SpaceUsedExcludingSelfLong() const {
    size_t total = using_sso() ? 0 : kRepHeaderSize + sizeof(void*) * Capacity();
    const int n = allocated_size();
    for (int i = 0; i < n; ++i) {
      total += sizeof(typename Handler::Type);
    }
    return total;
  }

  bool using_sso_for_testing() const { return using_sso(); }

 protected:
  struct Rep {
    int allocated_size;
    int padding;
    void* elements[1];  // capacity entries in reality
  };
  static_assert(offsetof(Rep, elements) == kRepHeaderSize);

  bool using_sso() const { return (reinterpret_cast<uintptr_t>(tagged_rep_or_elem_) & 1) == 0; }
  Rep* rep() const {
    return reinterpret_cast<Rep*>(reinterpret_cast<uintptr_t>(tagged_rep_or_elem_) - 1);
  }
  void** elements() const {
    return using_sso() ? const_cast<void**>(&tagged_rep_or_elem_) : rep()->elements;
  }
  // Room for n more elements; returns the slot of element size().
  void** InternalReserveForMerge(int n) {
    if (current_size_ + n > Capacity()) {
      return InternalExtend(current_size_ + n - Capacity());
    }
    return elements() + current_size_;
  }
  // How many of n merged elements go into cleared elements.
  int ReusableCount(int n) const {
    const int cleared = allocated_size() - current_size_;
    return n < cleared ? n : cleared;
  }
  // A short-form merge wrote the element itself, so only a rep needs its
  // allocated size raised.
  void FinishMerge(int n) {
    current_size_ += n;
    if (!using_sso() && rep()->allocated_size < current_size_) {
      rep()->allocated_size = current_size_;
    }
  }

  void* tagged_rep_or_elem_ = nullptr;
  int current_size_ = 0;
  int capacity_proxy_ = 0;  // capacity - 1
  Arena* arena_ = nullptr;
};

template <typename It, typename Value>
class RepeatedPtrIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::remove_const_t<Value>;
  using difference_type = std::ptrdiff_t;
  using pointer = Value*;
  using reference = Value&;

  RepeatedPtrIterator() = default;
  explicit RepeatedPtrIterator(It it) : it_(it) {}
  reference operator*() const { return *static_cast<Value*>(*it_); }
  pointer operator->() const { return static_cast<Value*>(*it_); }
  reference operator[](difference_type d) const { return *(*this + d); }
  RepeatedPtrIterator& operator++() {
    ++it_;
    return *this;
  }
  RepeatedPtrIterator operator++(int) { return RepeatedPtrIterator(it_++); }
  RepeatedPtrIterator& operator--() {
    --it_;
    return *this;
  }
  RepeatedPtrIterator operator--(int) { return RepeatedPtrIterator(it_--); }
  RepeatedPtrIterator& operator+=(difference_type d) {
    it_ += d;
    return *this;
  }
  RepeatedPtrIterator& operator-=(difference_type d) {
    it_ -= d;
    return *this;
  }
  friend RepeatedPtrIterator operator+(RepeatedPtrIterator a, difference_type d) { return a += d; }
  friend RepeatedPtrIterator operator+(difference_type d, RepeatedPtrIterator a) { return a += d; }
  friend RepeatedPtrIterator operator-(RepeatedPtrIterator a, difference_type d) { return a -= d; }
  friend difference_type operator-(RepeatedPtrIterator a, RepeatedPtrIterator b) {
    return a.it_ - b.it_;
  }
  friend auto operator<=>(RepeatedPtrIterator a, RepeatedPtrIterator b) = default;

 private:
  It it_ = nullptr;
};

}  // namespace internal

template <typename Element>
class RepeatedPtrField final : private internal::RepeatedPtrFieldBase {
  using Handler = typename internal::TypeHandlerFor<Element>::Type;

 public:
  using value_type = Element;
  using size_type = int;
  using iterator = internal::RepeatedPtrIterator<void* const*, Element>;
  using const_iterator = internal::RepeatedPtrIterator<void* const*, const Element>;

  constexpr RepeatedPtrField() = default;
  explicit RepeatedPtrField(Arena* arena) : RepeatedPtrFieldBase(arena) {}
  RepeatedPtrField(Arena* arena, const RepeatedPtrField& rhs) : RepeatedPtrFieldBase(arena) {
    MergeFrom(rhs);
  }
  RepeatedPtrField(const RepeatedPtrField& rhs) : RepeatedPtrField(nullptr, rhs) {}
  RepeatedPtrField(RepeatedPtrField&& other) noexcept : RepeatedPtrField() {
    if (other.GetArena() != nullptr) {
      MergeFrom(other);
    } else {
      InternalSwap(&other);
    }
  }
  RepeatedPtrField& operator=(const RepeatedPtrField& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  RepeatedPtrField& operator=(RepeatedPtrField&& other) noexcept {
    if (this != &other) {
      if (GetArena() != other.GetArena()) {
        CopyFrom(other);
      } else {
        InternalSwap(&other);
      }
    }
    return *this;
  }
  ~RepeatedPtrField() {
    if (GetArena() == nullptr) Destroy<Handler>();
  }

  using RepeatedPtrFieldBase::allocated_size;
  using RepeatedPtrFieldBase::Capacity;
  using RepeatedPtrFieldBase::empty;
  using RepeatedPtrFieldBase::GetArena;
  using RepeatedPtrFieldBase::Reserve;
  using RepeatedPtrFieldBase::size;
  using RepeatedPtrFieldBase::SwapElements;
  using RepeatedPtrFieldBase::using_sso_for_testing;

  const Element& Get(int index) const { return *static_cast<const Element*>(RawElement(index)); }
  Element* Mutable(int index) { return static_cast<Element*>(RawElement(index)); }
  const Element& operator[](int index) const { return Get(index); }
  Element& operator[](int index) { return *Mutable(index); }
  const Element& at(int index) const {
    CHECK(index >= 0 && index < size());
    return Get(index);
  }

  Element* Add() { return RepeatedPtrFieldBase::Add<Handler>(); }
  void Add(const Element& value) requires std::is_copy_assignable_v<Element> { *Add() = value; }
  void Add(Element&& value) requires std::is_move_assignable_v<Element> {
    *Add() = std::move(value);
  }
  template <typename Iter>
  void Add(Iter begin, Iter end) {
    for (; begin != end; ++begin) Add(*begin);
  }

  void RemoveLast() { RepeatedPtrFieldBase::RemoveLast<Handler>(); }
  void Clear() { RepeatedPtrFieldBase::Clear<Handler>(); }
  void MergeFrom(const RepeatedPtrField& other) { RepeatedPtrFieldBase::MergeFrom<Handler>(other); }
  void CopyFrom(const RepeatedPtrField& other) {
    if (&other == this) return;
    Clear();
    MergeFrom(other);
  }
  void Swap(RepeatedPtrField* other) { RepeatedPtrFieldBase::Swap<Handler>(other); }
  void UnsafeArenaSwap(RepeatedPtrField* other) { InternalSwap(other); }
  void InternalSwap(RepeatedPtrField* other) { RepeatedPtrFieldBase::InternalSwap(other); }

  void AddAllocated(Element* value) { RepeatedPtrFieldBase::AddAllocated<Handler>(value); }
  void UnsafeArenaAddAllocated(Element* value) {
    RepeatedPtrFieldBase::UnsafeArenaAddAllocated<Handler>(value);
  }
  Element* UnsafeArenaReleaseLast() {
    return static_cast<Element*>(RepeatedPtrFieldBase::UnsafeArenaReleaseLast());
  }
  // Removes the last element and hands it to the caller as a heap object.
  Element* ReleaseLast() {
    Element* e = UnsafeArenaReleaseLast();
    if (GetArena() == nullptr) return e;
    Element* copy = Handler::New(nullptr);
    Handler::Merge(*e, copy);
    return copy;
  }

  iterator begin() { return iterator(RawData()); }
  iterator end() { return iterator(RawData() + size()); }
  const_iterator begin() const { return const_iterator(RawData()); }
  const_iterator end() const { return const_iterator(RawData() + size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  size_t SpaceUsedExcludingSelfLong() const {
    return RepeatedPtrFieldBase::SpaceUsedExcludingSelfLong<Handler>();
  }

  // The untyped base, for the parser and generated code.
  internal::RepeatedPtrFieldBase& InternalBase() { return *this; }
  const internal::RepeatedPtrFieldBase& InternalBase() const { return *this; }
};

}  // namespace tessera

#endif  // TESSERA_ARENA_REPEATED_PTR_FIELD_H_
