// Test support: an allocator over the process heap that counts the blocks
// it hands out and takes back, and can be told to run out of memory.
// Thread-safe. Only for tests.
#ifndef YARL_BASE_TEST_ALLOCATOR_H_
#define YARL_BASE_TEST_ALLOCATOR_H_

#include <atomic>
#include <cstdlib>

#include "yarl/base/allocator.h"

namespace yarl::base {

class CountingAllocator : public Allocator {
 public:
  CountingAllocator() = default;
  explicit CountingAllocator(SharedPtr<AllocationTracker> tracker)
      : Allocator(std::move(tracker)) {}

  void* Allocate(std::size_t size) override {
    allocations_.fetch_add(1);
    if (out_of_memory_.load()) return nullptr;
    return std::malloc(size);
  }
  void Deallocate(void* pointer) override {
    deallocations_.fetch_add(1);
    std::free(pointer);
  }

  int allocations() const { return allocations_.load(); }
  int deallocations() const { return deallocations_.load(); }
  int live() const { return allocations_.load() - deallocations_.load(); }
  void set_out_of_memory(bool value) { out_of_memory_.store(value); }

 private:
  std::atomic<int> allocations_{0};
  std::atomic<int> deallocations_{0};
  std::atomic<bool> out_of_memory_{false};
};

}  // namespace yarl::base

#endif  // YARL_BASE_TEST_ALLOCATOR_H_
