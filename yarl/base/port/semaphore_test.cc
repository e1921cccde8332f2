/*
 * Checks a counting semaphore through its public calls, through its value, and through the
 * platform's process-wide counters of kernel waits and releases. A value above zero is the number
 * of free tokens, and a value below zero is the number of blocked waiters. The tests with blocked
 * threads first spin in WaitUntilValue until the value shows the waiters, so that the following
 * posts meet real waiters. The last test drops this control and checks totals under free
 * interleaving.
 */
#include "yarl/base/port/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/semaphore.h"

namespace yarl::port {
namespace {

using platform::GetSemaphoreCallCounts;
using platform::SemaphoreCallCounts;

// Kernel calls of the process since construction.
class KernelCalls {
 public:
  // The counters cover the whole process, so the difference from start_ also includes calls made
  // by other threads.
  uint64_t releases() const { return GetSemaphoreCallCounts().releases - start_.releases; }
  uint64_t waits() const { return GetSemaphoreCallCounts().waits - start_.waits; }

 private:
  const SemaphoreCallCounts start_ = GetSemaphoreCallCounts();
};

// Compares for equality and has no timeout: wait for a value that stays until the caller acts,
// since one that is merely passed through can be missed and the test would hang.
void WaitUntilValue(const Semaphore& semaphore, int32_t value) {
  while (semaphore.value() != value) std::this_thread::yield();
}

TEST(Semaphore, UncontendedPostAndWaitNeverEnterTheKernel) {
  Semaphore semaphore;
  KernelCalls calls;
  EXPECT_TRUE(semaphore.Post());
  EXPECT_TRUE(semaphore.Post());
  // Each post must come before its wait, because on this single thread nobody else could end a
  // blocked Wait.
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_EQ(semaphore.value(), 0);

  Semaphore with_token(3);
  EXPECT_TRUE(with_token.Wait());
  // The count goes from 3 to 2 to 1, and the post brings it back to 2.
  EXPECT_TRUE(with_token.TryWait());
  EXPECT_TRUE(with_token.Post());
  EXPECT_EQ(with_token.value(), 2);
  EXPECT_EQ(calls.releases(), 0u);
  EXPECT_EQ(calls.waits(), 0u);
}

TEST(Semaphore, TryWaitNeverBlocksOrEntersTheKernel) {
  Semaphore semaphore;
  KernelCalls calls;
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_EQ(semaphore.value(), 0);
  EXPECT_EQ(calls.waits(), 0u);
  EXPECT_EQ(calls.releases(), 0u);

  // With a blocked waiter the count is below 0: still false at once.
  std::thread waiter([&] { EXPECT_TRUE(semaphore.Wait()); });
  WaitUntilValue(semaphore, -1);
  // A failed try must leave the count at -1; a lasting decrement would register a waiter that does
  // not exist.
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_EQ(semaphore.value(), -1);
  semaphore.Post();
  waiter.join();

  semaphore.Post();
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(Semaphore, NBlockedWaitersAreWokenByExactlyNPosts) {
  constexpr int kWaiters = 8;
  Semaphore semaphore;
  KernelCalls calls;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      EXPECT_TRUE(semaphore.Wait());
      woken.fetch_add(1);
    });
  }
  // All eight must be registered before the first post. A post that came earlier would leave a
  // token for a later Wait, which would then skip the kernel and upset the call counts below.
  WaitUntilValue(semaphore, -kWaiters);
  EXPECT_EQ(woken.load(), 0);
  for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(semaphore.Post());
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(semaphore.value(), 0);
  // Each post found a registered waiter and released the kernel once; each
  // waiter blocked in the kernel once.
  EXPECT_EQ(calls.releases(), static_cast<uint64_t>(kWaiters));
  EXPECT_EQ(calls.waits(), static_cast<uint64_t>(kWaiters));
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(Semaphore, FailedKernelWaitRestoresTheCount) {
  // The failure is switched on for the constructor alone, so the test relies on the kernel
  // semaphore being created there.
  platform::SetSemaphoreCreateFailureForTesting(true);
  Semaphore semaphore;
  platform::SetSemaphoreCreateFailureForTesting(false);
  EXPECT_FALSE(semaphore.Wait());
  // Had the failed wait left -1 behind, the next post would only reach 0 and the last Wait would
  // find no token.
  EXPECT_EQ(semaphore.value(), 0);
  // The user-space path still works without a kernel semaphore.
  EXPECT_TRUE(semaphore.Post());
  EXPECT_TRUE(semaphore.Wait());
}

// Producers and consumers in any interleaving: every post is taken by
// exactly one wait, and nothing is left over.
TEST(Semaphore, ManyPostersAndWaitersBalance) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  Semaphore semaphore;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) semaphore.Post();
    });
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) {
        // On every third pass a failed TryWait falls through to Wait, so each pass still takes
        // exactly one token: 4 * 20000 = 80000 in total.
        if (n % 3 == 0 && semaphore.TryWait()) {
          taken.fetch_add(1);
          continue;
        }
        EXPECT_TRUE(semaphore.Wait());
        taken.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), kThreads * kPerThread);
  EXPECT_EQ(semaphore.value(), 0);
}

}  // namespace
}  // namespace yarl::port
