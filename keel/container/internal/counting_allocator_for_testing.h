// Test-only: a stateful allocator that records every block the containers
// ask for, so tests can check exact block sizes and that all is freed.
#ifndef KEEL_CONTAINER_INTERNAL_COUNTING_ALLOCATOR_FOR_TESTING_H_
#define KEEL_CONTAINER_INTERNAL_COUNTING_ALLOCATOR_FOR_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace keel::container_internal {

struct AllocStats {
  int64_t live_bytes = 0;
  int allocs = 0;
  int frees = 0;
  std::vector<size_t> sizes;  // of every allocation, in order
  size_t last_alloc() const { return sizes.empty() ? 0 : sizes.back(); }
};

template <typename T>
struct CountingAlloc {
  using value_type = T;
  explicit CountingAlloc(AllocStats* s) : stats(s) {}
  template <typename U>
  CountingAlloc(const CountingAlloc<U>& o) : stats(o.stats) {}  // NOLINT
  T* allocate(size_t n) {
    stats->live_bytes += static_cast<int64_t>(n * sizeof(T));
    stats->sizes.push_back(n * sizeof(T));
    ++stats->allocs;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    stats->live_bytes -= static_cast<int64_t>(n * sizeof(T));
    ++stats->frees;
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CountingAlloc<U>& o) const {
    return stats == o.stats;
  }
  AllocStats* stats;
};

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_COUNTING_ALLOCATOR_FOR_TESTING_H_
