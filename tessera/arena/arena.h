// tessera::Arena: a region allocator on which messages, their strings and
// their containers may live. Objects on an arena are never freed one by one;
// everything is released when the arena is destroyed, after the registered
// destructors ran (newest first). Allocation is thread-safe and lock-free on
// the common path; destruction must not overlap any use.
#ifndef TESSERA_ARENA_ARENA_H_
#define TESSERA_ARENA_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "tessera/arena/arena_cleanup.h"
#include "tessera/arena/thread_safe_arena.h"

namespace tessera {

class Arena;

namespace internal {

// A class opts into arena construction by declaring
// `using InternalArenaConstructable_ = void;` and a constructor whose first
// argument is the Arena*; `using DestructorSkippable_ = void;` says that its
// destructor need not run when it lives on an arena.
template <typename T, typename = void>
struct IsArenaConstructable : std::false_type {};
template <typename T>
struct IsArenaConstructable<T, std::void_t<typename T::InternalArenaConstructable_>>
    : std::true_type {};
template <typename T, typename = void>
struct IsDestructorSkippable : std::false_type {};
template <typename T>
struct IsDestructorSkippable<T, std::void_t<typename T::DestructorSkippable_>> : std::true_type {};

}  // namespace internal

// How an arena takes its memory. A caller that knows roughly how much a
// parse needs (from the input's size) names a larger first block, or lends
// one, so that a short-lived arena takes one block and returns none.
struct ArenaOptions {
  // The first block taken from the system, and the largest one that
  // doubling reaches.
  size_t start_block_size = 256;
  size_t max_block_size = 32768;
  // Memory lent for the first block: 8-byte aligned, at least 64 bytes
  // (else it is not used), alive and untouched until the arena is gone. The
  // arena never frees it.
  char* initial_block = nullptr;
  size_t initial_block_size = 0;
};

class Arena final {
 public:
  Arena() = default;
  explicit Arena(const ArenaOptions& options)
      : impl_({options.start_block_size, options.max_block_size}, options.initial_block,
              options.initial_block_size) {}
  ~Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Creates a T on `arena`, or with `new` when `arena` is null. Arena-aware
  // classes receive the arena as their first constructor argument. The
  // result is owned by the arena (or by the caller for the heap).
  template <typename T, typename... Args>
  static T* Create(Arena* arena, Args&&... args) {
    if constexpr (internal::IsArenaConstructable<T>::value) {
      if (arena == nullptr) return new T(nullptr, std::forward<Args>(args)...);
      return arena->DoCreate<T>(!internal::IsDestructorSkippable<T>::value, arena,
                                std::forward<Args>(args)...);
    } else {
      if (arena == nullptr) return new T(std::forward<Args>(args)...);
      return arena->DoCreate<T>(!std::is_trivially_destructible<T>::value,
                                std::forward<Args>(args)...);
    }
  }

  // Uninitialised room for n trivially destructible Ts (heap: new[]).
  template <typename T>
  static T* CreateArray(Arena* arena, size_t n) {
    static_assert(std::is_trivially_default_constructible<T>::value &&
                      std::is_trivially_destructible<T>::value,
                  "CreateArray needs a trivial type");
    if (arena == nullptr) return static_cast<T*>(::operator new(sizeof(T) * n));
    return static_cast<T*>(arena->AllocateAligned(sizeof(T) * n, alignof(T)));
  }

  // n bytes with the given alignment (a power of two), owned by the arena.
  void* AllocateAligned(size_t n, size_t align = 8) {
    if (align <= 8) return impl_.AllocateAligned(AlignUp8(n));
    return AlignPointer(impl_.AllocateAligned(AlignUp8(n + align - 8)), align);
  }

  // Memory for a container array; reuses a returned array when one fits.
  void* AllocateForArray(size_t n) { return impl_.AllocateForArray(AlignUp8(n)); }
  // Gives back an array of `size` bytes (at least 16) for reuse.
  void ReturnArrayMemory(void* p, size_t size) { impl_.ReturnArrayMemory(p, size); }

  // Room for one std::string that the arena destroys; the caller constructs it.
  void* AllocateFromStringBlock() { return impl_.AllocateFromStringBlock(); }

  // Makes the arena delete (heap-allocated) `object` when it dies.
  template <typename T>
  void Own(T* object) {
    if (object != nullptr) impl_.AddCleanup(object, &DeleteObject<T>);
  }
  // Makes the arena run T's destructor on `object` (which it does not free).
  template <typename T>
  void OwnDestructor(T* object) {
    if (object != nullptr) {
      impl_.AddCleanup(object, &internal::arena_destruct_object<T>);
    }
  }
  void OwnCustomDestructor(void* object, void (*destructor)(void*)) {
    impl_.AddCleanup(object, destructor);
  }

  // Bytes of all blocks obtained from the system so far (a lent first block
  // not counted).
  size_t SpaceAllocated() const { return impl_.SpaceAllocated(); }

  template <typename T>
  static Arena* InternalGetArena(const T* object) {
    return object->GetArena();
  }

  internal::ThreadSafeArena& impl() { return impl_; }

 private:
  static constexpr size_t AlignUp8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
  static void* AlignPointer(void* p, size_t align) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<void*>((v + align - 1) & ~(uintptr_t{align} - 1));
  }
  template <typename T>
  static void DeleteObject(void* object) {
    delete static_cast<T*>(object);
  }
  template <typename T, typename... Args>
  T* DoCreate(bool needs_destructor, Args&&... args) {
    void* mem = needs_destructor
                    ? impl_.AllocateAlignedWithCleanup(sizeof(T), alignof(T) > 8 ? alignof(T) : 8,
                                                       &internal::arena_destruct_object<T>)
                    : AllocateAligned(sizeof(T), alignof(T));
    return new (mem) T(std::forward<Args>(args)...);
  }

  // Must stay the first member: its first word is the lifecycle id that
  // parsers compare with the thread cache.
  internal::ThreadSafeArena impl_;
};

}  // namespace tessera

#endif  // TESSERA_ARENA_ARENA_H_
