/*
 * Carries a block's allocator from New to the object's constructor, and from its destructor to
 * Delete, through two lists kept per thread. New adds a pending allocation, the first Allocatable
 * part built inside the block removes it and stores the allocator, and the destructor adds a
 * pending deallocation for Delete to consume. Without thread-local storage nothing is recorded and
 * blocks are freed through the default allocator. The manager and the holder of the per-thread
 * lists are process-wide objects created on first use.
 */
#include "yarl/base/allocator.h"

#include <cstdlib>
#include <vector>

#include "yarl/base/static_deleter.h"
#include "yarl/base/thread_local_object.h"

namespace yarl::base {

struct Allocatable::Helper {
  struct PendingAllocation {
    const char* start;
    const char* end;
    Allocator* allocator;  // not counted: the caller of New holds it
  };
  struct PendingDeallocation {
    void* start;
    // Counted, so the allocator outlives the object's own reference until Delete has used it.
    AllocatorPtr allocator;
  };
  std::vector<PendingAllocation> pending_allocations;
  std::vector<PendingDeallocation> pending_deallocations;
  Allocator* placement_allocator = nullptr;
};

namespace {

constinit std::atomic<AllocationManager*> allocation_manager{nullptr};
constinit std::atomic<ThreadLocalObject<Allocatable::Helper>*> helpers{nullptr};

// This thread's records; null when thread-local storage failed.
Allocatable::Helper* ThreadHelper() {
  ThreadLocalObject<Allocatable::Helper>* object =
      GetOrCreateStaticInstance(helpers, "ThreadLocalObject<Helper>*",
                                [] { return new ThreadLocalObject<Allocatable::Helper>; });
  return object->Get();
}

const AllocatorPtr& DefaultAllocator() {
  return AllocationManager::GetInstance()->GetDefaultAllocator();
}

}  // namespace

Allocator::Allocator(SharedPtr<AllocationTracker> tracker) : tracker_(std::move(tracker)) {}

Allocator::~Allocator() = default;

const AllocatorPtr& Allocator::GetAllocatorForKind(AllocationKind kind) {
  return AllocationManager::GetInstance()->GetDefaultAllocatorForKind(kind);
}

void* Allocator::AllocateMemory(std::size_t size) {
  void* block = Allocate(size);
  if (tracker_) tracker_->OnAllocation(this, size, block);
  return block;
}

void Allocator::DeallocateMemory(void* pointer) {
  // Told first: once the block is freed, another thread may get the same address and report it
  // before this release is reported.
  if (tracker_) tracker_->OnDeallocation(this, pointer);
  Deallocate(pointer);
}

void* AllocationManager::MallocAllocator::Allocate(std::size_t size) {
  // malloc(0) may return null, which New would take for a failed allocation.
  return std::malloc(size == 0 ? 1 : size);
}

void AllocationManager::MallocAllocator::Deallocate(void* pointer) { std::free(pointer); }

AllocationManager::AllocationManager() : malloc_allocator_(new MallocAllocator) {
  default_allocators_[2] = malloc_allocator_;
  default_allocators_[1] = default_allocators_[2];
  default_allocators_[0] = default_allocators_[1];
}

AllocationManager::~AllocationManager() {
  // Each Reset drops one of the four references the constructor made to the same allocator; it is
  // destroyed here only if nobody else still holds one.
  malloc_allocator_.Reset();
  for (int kind = kAllocationKindCount - 1; kind >= 0; --kind) default_allocators_[kind].Reset();
}

AllocationManager* AllocationManager::GetInstance() {
  return GetOrCreateStaticInstance(allocation_manager, "AllocationManager*",
                                   [] { return new AllocationManager; });
}

const AllocatorPtr& AllocationManager::GetDefaultAllocator() const {
  return default_allocators_[default_kind_];
}

const AllocatorPtr& AllocationManager::GetDefaultAllocatorForKind(AllocationKind kind) const {
  if (kind < 0 || kind >= kAllocationKindCount) return GetDefaultAllocator();
  return default_allocators_[kind];
}

void* Allocatable::New(std::size_t size, const AllocatorPtr& allocator) {
  Allocator* const chosen = allocator ? allocator.Get() : DefaultAllocator().Get();
  void* block = chosen->AllocateMemory(size);
  if (block == nullptr) return nullptr;
  if (Helper* helper = ThreadHelper()) {
    const char* start = static_cast<const char*>(block);
    helper->pending_allocations.push_back({start, start + size, chosen});
  }
  return block;
}

void Allocatable::Delete(void* pointer) {
  if (pointer == nullptr) return;
  Helper* helper = ThreadHelper();
  if (helper != nullptr) {
    auto& deallocations = helper->pending_deallocations;
    for (auto it = deallocations.begin(); it != deallocations.end(); ++it) {
      if (it->start == pointer) {
        // Moved out before the erase, so that a reference remains during the free even when it is
        // the last one.
        AllocatorPtr allocator = std::move(it->allocator);
        deallocations.erase(it);
        allocator->DeallocateMemory(pointer);
        return;
      }
    }
    // The object was never built (its construction failed before any
    // Allocatable part claimed the block): the record of New is still here.
    auto& allocations = helper->pending_allocations;
    for (auto it = allocations.begin(); it != allocations.end(); ++it) {
      if (it->start == pointer) {
        // Read before the erase, which invalidates the record.
        Allocator* const allocator = it->allocator;
        allocations.erase(it);
        allocator->DeallocateMemory(pointer);
        return;
      }
    }
  }
  // Nothing recorded on this thread; every allocator of this system is the
  // process heap, which the default allocator is.
  DefaultAllocator()->DeallocateMemory(pointer);
}

Allocatable::Allocatable() {
  Helper* helper = ThreadHelper();
  if (helper == nullptr) return;
  const char* address = reinterpret_cast<const char*>(this);
  auto& allocations = helper->pending_allocations;
  for (auto it = allocations.begin(); it != allocations.end(); ++it) {
    // An address anywhere in the half-open range matches, because the Allocatable part may sit
    // behind another base. With a block at 1000 of size 48, a part at 1016 matches and records
    // 1000, the address Delete will be given. Erasing the record keeps later parts, such as
    // members, from claiming the same block.
    if (it->start <= address && address < it->end) {
      allocator_ = AllocatorPtr(it->allocator);
      memory_block_ = const_cast<char*>(it->start);
      allocations.erase(it);
      return;
    }
  }
  // No block is claimed here: memory_block_ stays null, so the destructor hands nothing to Delete
  // and the container frees the storage.
  if (helper->placement_allocator != nullptr) {
    allocator_ = AllocatorPtr(helper->placement_allocator);
  }
}

// Delegating to the default constructor leaves the source's allocator and block behind; a copied
// memory_block_ would make both objects record the same block for release.
Allocatable::Allocatable(const Allocatable&) : Allocatable() {}

Allocatable::~Allocatable() {
  if (memory_block_ != nullptr) {
    if (Helper* helper = ThreadHelper()) {
      helper->pending_deallocations.push_back({memory_block_, allocator_});
    }
  }
  allocator_.Reset();
}

AllocatorPtr Allocatable::GetNonNullAllocator() const {
  if (allocator_) return allocator_;
  return DefaultAllocator();
}

Allocator* Allocatable::SetPlacementAllocator(Allocator* allocator) {
  Helper* helper = ThreadHelper();
  if (helper == nullptr) return nullptr;
  return std::exchange(helper->placement_allocator, allocator);
}

}  // namespace yarl::base
