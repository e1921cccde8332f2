// A counting allocator for tests of "allocates nothing" claims. Linking the
// library `mv_counting_allocator` replaces the global operator new and
// delete of the test binary (never of a shared library) with versions over
// malloc that count, per thread, the allocations made while a counter is
// alive on that thread.
//
//   mv_testing::AllocationCounter counter;
//   DoWork();
//   EXPECT_EQ(counter.allocations(), 0);
//
// Counts only operator new; malloc called directly is not seen.
#ifndef TESTING_COUNTING_ALLOCATOR_H_
#define TESTING_COUNTING_ALLOCATOR_H_

#include <cstdint>

namespace mv_testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Calls of operator new on this thread since construction.
  std::int64_t allocations() const;
  // Bytes they asked for.
  std::int64_t bytes() const;

 private:
  std::int64_t start_allocations_;
  std::int64_t start_bytes_;
};

// Totals of this thread since it started.
std::int64_t ThreadAllocationCount();
std::int64_t ThreadAllocatedBytes();

}  // namespace mv_testing

#endif  // TESTING_COUNTING_ALLOCATOR_H_
