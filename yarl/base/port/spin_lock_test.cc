/*
 * Tests the spin lock alone, against one long-held lock, and under contention. Yields are observed
 * through the platform layer's call counter, and spinning through the lock's own count of failed
 * tries.
 */
#include "yarl/base/port/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"

namespace yarl::port {
namespace {

TEST(SpinLock, UncontendedLockNeverYields) {
  SpinLock lock;
  const uint64_t yields = platform::YieldProcessorCallCount();
  EXPECT_EQ(lock.IsLocked(), 0u);
  lock.Lock();
  EXPECT_EQ(lock.IsLocked(), 1u);
  lock.Unlock();
  EXPECT_EQ(lock.IsLocked(), 0u);
  {
    SpinLockHolder hold(&lock);
    EXPECT_EQ(lock.IsLocked(), 1u);
  }
  EXPECT_EQ(lock.IsLocked(), 0u);
  EXPECT_EQ(platform::YieldProcessorCallCount(), yields);
}

TEST(SpinLock, HeldLockYieldsOnlyAfter1001FailedTries) {
  SpinLock lock;
  lock.Lock();
  const uint64_t yields = platform::YieldProcessorCallCount();
  std::atomic<uint32_t> tries{0};
  std::thread contender([&] {
    lock.Lock();
    // Must be read on the contender's thread, since the count is thread-local and this thread
    // would see its own.
    tries.store(SpinLock::FailedTriesBeforeYieldForTesting());
    lock.Unlock();
  });
  // Sleeping (not yielding through the layer) until the contender yields.
  while (platform::YieldProcessorCallCount() == yields) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Released only after the contender has yielded, so it must have used up its 1 + 1000 tries.
  lock.Unlock();
  contender.join();
  EXPECT_EQ(tries.load(), 1001u);
  EXPECT_EQ(lock.IsLocked(), 0u);
}

TEST(SpinLock, ExcludesOtherHolders) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  SpinLock lock;
  // Deliberately not atomic: if two holders overlapped, lost increments could leave the total
  // below 4 * 50000 = 200000.
  int64_t counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) {
        SpinLockHolder hold(&lock);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace yarl::port
