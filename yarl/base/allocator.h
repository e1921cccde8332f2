// Allocators and allocator-aware objects of the networking base.
//
// Every heap object of the networking base is created through an allocator
// and remembers it, so that it is freed through the same one and its own
// containers and children can use it:
//   - Allocator: the counted allocator interface (Allocate, Deallocate and
//     the allocator to use for each allocation kind), optionally telling an
//     AllocationTracker of every block;
//   - AllocationManager: the process-wide holder of the three default
//     allocators (kinds 0, 1 and 2; kind 1 is the default), all of them the
//     one MallocAllocator over the process heap in this system;
//   - Allocatable: the base of allocator-aware objects. `new (allocator) T`
//     allocates through `allocator` (plain `new T` through the default), the
//     object's first Allocatable part claims the block and its allocator,
//     and `delete` frees the block through that allocator, also when the
//     object is deleted through a pointer to another base;
//   - AllocatorAdapter: a standard-container allocator over an Allocator;
//     elements it constructs take its allocator as their own.
//
// An object built on the stack or as a plain member has no allocator of its
// own (GetAllocator is empty; GetNonNullAllocator gives the default).
//
// Thread-safety: allocators may be used from any thread (the process heap
// is). The hand-over between New and the constructor, and between the
// destructor and Delete, is kept per thread, so an object must be
// constructed on the thread that allocated it; creation and deletion need
// no lock.
#ifndef YARL_BASE_ALLOCATOR_H_
#define YARL_BASE_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "yarl/base/shareable.h"

namespace yarl::base {

class Allocator;
using AllocatorPtr = SharedPtr<Allocator>;

// Selects one of the AllocationManager's three default allocators: 0, 1 or
// 2. Kind 1 is the default; the HTTP client bridge creates its network
// manager with kind 2.
using AllocationKind = int32_t;
inline constexpr AllocationKind kAllocationKindCount = 3;

// Told of every block an allocator hands out and takes back.
class AllocationTracker : public Shareable {
 public:
  virtual void OnAllocation(Allocator* allocator, std::size_t size, void* address) = 0;
  virtual void OnDeallocation(Allocator* allocator, void* address) = 0;
};

class Allocator : public Shareable {
 public:
  // Releases the tracker.
  ~Allocator() override;

  // The allocator to use for `kind`; the base returns the AllocationManager's
  // default allocator of that kind. The reference stays valid while the
  // manager lives; copy it to keep it.
  virtual const AllocatorPtr& GetAllocatorForKind(AllocationKind kind);

  // A block of `size` bytes, or null.
  virtual void* Allocate(std::size_t size) = 0;
  // Frees a block from Allocate; null is ignored.
  virtual void Deallocate(void* pointer) = 0;

  // Allocate, then tell the tracker (when there is one) of the block.
  void* AllocateMemory(std::size_t size);
  // Tell the tracker, then Deallocate.
  void DeallocateMemory(void* pointer);

 protected:
  explicit Allocator(SharedPtr<AllocationTracker> tracker = {});

 private:
  const SharedPtr<AllocationTracker> tracker_;
};

class AllocationManager {
 public:
  // The process heap through malloc and free.
  class MallocAllocator : public Allocator {
   public:
    MallocAllocator() = default;
    void* Allocate(std::size_t size) override;
    void Deallocate(void* pointer) override;
  };

  // The process-wide manager, created on first use and destroyed at exit by
  // the static deleter list ("AllocationManager*"). Allocators live on while
  // counted references to them remain. Not owned by the caller.
  static AllocationManager* GetInstance();

  // The allocator of the default kind (1).
  const AllocatorPtr& GetDefaultAllocator() const;
  // The allocator of `kind`; the default kind's for a kind outside 0 to 2.
  const AllocatorPtr& GetDefaultAllocatorForKind(AllocationKind kind) const;

  // Releases the malloc allocator, then the defaults from kind 2 down to 0.
  ~AllocationManager();
  AllocationManager(const AllocationManager&) = delete;
  AllocationManager& operator=(const AllocationManager&) = delete;

 private:
  AllocationManager();

  const AllocationKind default_kind_ = 1;
  AllocatorPtr default_allocators_[kAllocationKindCount];
  AllocatorPtr malloc_allocator_;
};

class Allocatable {
 public:
  // A block of `size` bytes from `allocator` (the default allocator when it
  // is empty), recorded for the Allocatable part constructed in it next on
  // this thread. Null when the allocator returns null.
  static void* New(std::size_t size, const AllocatorPtr& allocator);
  // Frees a block from New through the allocator its object recorded at
  // destruction. Null is ignored. A block with no record (its object was
  // never built, or was built on another thread) goes back to the allocator
  // New took it from when this thread still knows it, else to the default
  // allocator.
  static void Delete(void* pointer);

  // `new T` and `new (allocator) T`. Both give null, and construct nothing,
  // when the allocator returns null.
  static void* operator new(std::size_t size) noexcept { return New(size, AllocatorPtr()); }
  static void* operator new(std::size_t size, const AllocatorPtr& allocator) noexcept {
    return New(size, allocator);
  }
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* pointer) { Delete(pointer); }
  static void operator delete(void* pointer, const AllocatorPtr&) { Delete(pointer); }
  static void operator delete(void*, void*) noexcept {}
  // Arrays of allocatable objects are not supported.
  static void* operator new[](std::size_t) = delete;
  static void operator delete[](void*) = delete;

  // The allocator this object was created with or inherited from its
  // container; empty for objects on the stack and plain members.
  const AllocatorPtr& GetAllocator() const { return allocator_; }
  // GetAllocator, or the default allocator when that is empty.
  AllocatorPtr GetNonNullAllocator() const;

  // Sets this thread's placement allocator (not counted), which an
  // Allocatable part built while it is set takes as its own when it claims
  // no block. Used by AllocatorAdapter around each element's construction.
  // Returns the one set before.
  static Allocator* SetPlacementAllocator(Allocator* allocator);

  // Per-thread hand-over records (allocator.cc).
  struct Helper;

 protected:
  Allocatable();
  // A copy is a new object: it claims its own block and allocator.
  Allocatable(const Allocatable&);
  Allocatable& operator=(const Allocatable&) { return *this; }
  virtual ~Allocatable();

 private:
  AllocatorPtr allocator_;
  void* memory_block_ = nullptr;
};

// A standard-container allocator that takes its storage from an Allocator
// and builds each element with that allocator as the thread's placement
// allocator. Copies share the allocator (one more count each).
template <typename T>
class AllocatorAdapter {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit AllocatorAdapter(AllocatorPtr allocator) : allocator_(std::move(allocator)) {}
  template <typename U>
  AllocatorAdapter(const AllocatorAdapter<U>& other)  // NOLINT: rebinding
      : allocator_(other.allocator()) {}

  T* allocate(std::size_t n) {
    void* block = allocator_->AllocateMemory(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* pointer, std::size_t) { allocator_->DeallocateMemory(pointer); }

  template <typename U, typename... Args>
  void construct(U* where, Args&&... args) {
    Allocator* const previous = Allocatable::SetPlacementAllocator(allocator_.Get());
    struct Restore {
      Allocator* previous;
      ~Restore() { Allocatable::SetPlacementAllocator(previous); }
    } restore{previous};
    ::new (static_cast<void*>(where)) U(std::forward<Args>(args)...);
  }

  const AllocatorPtr& allocator() const { return allocator_; }

  template <typename U>
  bool operator==(const AllocatorAdapter<U>& other) const {
    return allocator_.Get() == other.allocator().Get();
  }

 private:
  AllocatorPtr allocator_;
};

}  // namespace yarl::base

#endif  // YARL_BASE_ALLOCATOR_H_
