// ArenaStringPtr: the one-word representation of every singular string and
// bytes field. The word is a pointer to a std::string whose two low bits say
// what it is (see TaggedStringPtr::Type): the field's shared default, an
// arena string, or a heap string owned by the field. LazyString holds a
// field's non-empty default and builds it once on first use. Field
// operations need the caller's exclusion (one writer per message);
// LazyString::get is safe from any thread.
#ifndef TESSERA_ARENA_ARENA_STRING_PTR_H_
#define TESSERA_ARENA_ARENA_STRING_PTR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/arena/arena.h"

namespace tessera {
namespace internal {

// Storage of the process-wide empty string. Its address is a constant, so
// constant-initialised default instances can point at it; the string itself
// is constructed before any ordinary static initialiser runs.
union EmptyStringStorage {
  constexpr EmptyStringStorage() : unused(0) {}
  ~EmptyStringStorage() {}
  char unused;
  std::string value;
};
extern EmptyStringStorage fixed_address_empty_string;

inline const std::string& GetEmptyStringAlreadyInited() { return fixed_address_empty_string.value; }

// A field's non-empty default, built on first use under one process-wide
// mutex. Before that the storage holds the initialiser.
class LazyString {
 public:
  template <size_t N>
  constexpr LazyString(const char (&literal)[N])  // NOLINT: constant data
      : init_value_{literal, N - 1}, inited_(nullptr) {}
  constexpr LazyString(const char* data, size_t size) : init_value_{data, size}, inited_(nullptr) {}
  LazyString(const LazyString&) = delete;
  LazyString& operator=(const LazyString&) = delete;

  const std::string& get() const {
    const std::string* built = inited_.load(std::memory_order_acquire);
    return built != nullptr ? *built : Init();
  }

 private:
  struct InitValue {
    const char* data;
    size_t size;
  };
  const std::string& Init() const;

  union {
    mutable InitValue init_value_;
    alignas(std::string) mutable char string_buf_[sizeof(std::string)];
  };
  mutable std::atomic<const std::string*> inited_;
};

class TaggedStringPtr {
 public:
  enum Type : uintptr_t {
    kDefault = 0,         // the field's shared default; never owned
    kFixedSizeArena = 1,  // object and contents belong to the arena, no cleanup
    kAllocated = 2,       // heap string owned by the field
    kMutableArena = 3,    // arena string that the arena destroys
  };
  static constexpr uintptr_t kMask = 3;
  static constexpr uintptr_t kMutableBit = 2;

  TaggedStringPtr() = default;
  constexpr explicit TaggedStringPtr(const std::string* default_value)
      : ptr_(const_cast<std::string*>(default_value)) {}

  void SetDefault(const std::string* value) { Set(const_cast<std::string*>(value), kDefault); }
  void SetFixedSizeArena(std::string* value) { Set(value, kFixedSizeArena); }
  void SetAllocated(std::string* value) { Set(value, kAllocated); }
  void SetMutableArena(std::string* value) { Set(value, kMutableArena); }

  std::string* Get() const { return reinterpret_cast<std::string*>(as_int() & ~kMask); }
  Type type() const { return static_cast<Type>(as_int() & kMask); }
  bool IsDefault() const { return type() == kDefault; }
  bool IsMutable() const { return (as_int() & kMutableBit) != 0; }
  bool IsAllocated() const { return type() == kAllocated; }
  bool IsFixedSizeArena() const { return type() == kFixedSizeArena; }

  // A new string with the same contents: from the arena's string block
  // (tag 3) or the heap (tag 2).
  TaggedStringPtr ForceCopy(Arena* arena) const;

 private:
  void Set(std::string* p, Type type) {
    ptr_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) | type);
  }
  uintptr_t as_int() const { return reinterpret_cast<uintptr_t>(ptr_); }

  void* ptr_ = nullptr;
};

struct ArenaStringPtr {
  // Starts at the global empty string (tag 0).
  constexpr ArenaStringPtr() : tagged_ptr_(&fixed_address_empty_string.value) {}
  constexpr explicit ArenaStringPtr(const LazyString*)
      : tagged_ptr_(&fixed_address_empty_string.value) {}
  // The copy made by generated copy constructors.
  ArenaStringPtr(Arena* arena, const ArenaStringPtr& rhs) {
    tagged_ptr_ = rhs.IsDefault() ? rhs.tagged_ptr_ : rhs.tagged_ptr_.ForceCopy(arena);
  }

  void InitDefault() { tagged_ptr_.SetDefault(&GetEmptyStringAlreadyInited()); }
  void InitExternal(const std::string* value) { tagged_ptr_.SetDefault(value); }
  void InitAllocated(std::string* value, Arena* arena) {
    if (arena == nullptr) {
      tagged_ptr_.SetAllocated(value);
    } else {
      arena->Own(value);
      tagged_ptr_.SetMutableArena(value);
    }
  }

  const std::string& Get() const { return *tagged_ptr_.Get(); }
  bool IsDefault() const { return tagged_ptr_.IsDefault(); }

  void Set(std::string_view value, Arena* arena);
  void Set(const std::string& value, Arena* arena);
  void Set(std::string&& value, Arena* arena);
  void Set(const char* value, Arena* arena) { Set(std::string_view(value), arena); }
  void Set(const char* value, size_t size, Arena* arena) {
    Set(std::string_view(value, size), arena);
  }
  template <typename... Args>
  void SetBytes(Args&&... args) {
    Set(std::forward<Args>(args)...);
  }

  // The string to change, made from the (empty) default when needed.
  std::string* Mutable(Arena* arena);
  // The same with a non-empty default whose contents the new string takes.
  std::string* Mutable(const LazyString& default_value, Arena* arena);
  // The string to change; a new one starts empty.
  std::string* MutableNoCopy(Arena* arena);
  // The string a parser fills; a fixed-size arena string is reset first.
  std::string* MutableForParse(Arena* arena);

  // Gives the caller a heap string (a copy when the field's is on an
  // arena), or null for a default field; the field returns to its default.
  std::string* Release();
  // Takes over a heap string (null: back to the default). On an arena, the
  // arena deletes it.
  void SetAllocated(std::string* value, Arena* arena);

  void ClearToEmpty() {
    if (!IsDefault()) tagged_ptr_.Get()->clear();
  }
  void ClearNonDefaultToEmpty() { tagged_ptr_.Get()->clear(); }
  void ClearToDefault(const LazyString& default_value, Arena* arena);

  // Frees a heap string (tag 2); nothing for the other tags.
  void Destroy() {
    if (tagged_ptr_.IsAllocated()) delete tagged_ptr_.Get();
  }

  // The string as it stands; a fixed-size arena string (tag 1) must not be
  // made longer than its capacity through it.
  std::string* UnsafeMutablePointer() { return tagged_ptr_.Get(); }
  static void InternalSwap(ArenaStringPtr* a, ArenaStringPtr* b) {
    std::swap(a->tagged_ptr_, b->tagged_ptr_);
  }

  // Creates a string with the bytes: a string-block slot on an arena (tag 3
  // for the caller to set), `new` otherwise.
  static std::string* NewString(Arena* arena, const char* data, size_t size);

  // Whether this standard library lets a string keep its bytes in arena
  // memory: a fixed-size arena string (tag 1) then takes one arena
  // allocation for object and bytes, and neither a heap buffer nor a
  // destructor. Such a string never grows: the operations below give a
  // field new contents that do not fit by building a new object over it.
  static constexpr bool kFixedSizeStrings =
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
      sizeof(std::string) == 32;
#else
      false;
#endif
  // A fixed-size arena string of `size` bytes, not yet written (the byte
  // after them is NUL), with room for at least `size`.
  static std::string* NewFixedSizeArenaString(Arena* arena, size_t size);

  // Where a parser puts a length-prefixed payload of `size` bytes into a
  // field of an arena message: an existing string with room is reused;
  // otherwise a new arena string (tag 3). Up to kMaxPresize bytes the result
  // is already resized to `size` and *presized is true; a longer payload
  // gets an empty string that the reader grows as the bytes arrive.
  std::string* PrepareArenaStringForParse(Arena* arena, size_t size, bool field_is_default,
                                          bool* presized);
  static constexpr size_t kMaxPresize = 50000000;

  TaggedStringPtr tagged_ptr_;

 private:
  std::string* MutableKeepingFixedSize(Arena* arena);
  // Gives a fixed-size arena string contents that may not fit it: assigned
  // in place when they do, else a new object built over it (tag 3).
  template <typename Value>
  void SetFixedSize(const Value& value, Arena* arena);
  // A new string made by `make` in the arena's string block (tag 3) or on
  // the heap (tag 2), installed as the field's value.
  template <typename... Args>
  std::string* NewInstalled(Arena* arena, Args&&... args) {
    std::string* s;
    if (arena == nullptr) {
      s = new std::string(std::forward<Args>(args)...);
      tagged_ptr_.SetAllocated(s);
    } else {
      s = new (arena->AllocateFromStringBlock()) std::string(std::forward<Args>(args)...);
      tagged_ptr_.SetMutableArena(s);
    }
    return s;
  }
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_ARENA_ARENA_STRING_PTR_H_
