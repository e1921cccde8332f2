/*
 * Tests the semaphore calls through their public interface, from argument checks and token
 * accounting to blocking and wake-up order. The counting tests compare two snapshots, since the
 * counters are process-wide and never reset. The tests with sleeping threads use pauses to let
 * waiters block first, then release tokens and join every thread before closing the handle. Many
 * of them show a lost token as a hang, not as a failed expectation, because waits have no
 * time-out.
 */
#include "platform/sync/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/last_error.h"

namespace platform {
namespace {

TEST(Semaphore, RefusesCountsOutOfRange) {
  struct Case {
    int32_t initial;
    int32_t maximum;
    bool valid;
  } cases[] = {{0, 1, true},   {1, 1, true},  {0, 0x7fffffff, true}, {2, 1, false},
               {-1, 5, false}, {0, 0, false}, {0, -3, false}};
  for (const Case& c : cases) {
    Handle s = SemaphoreCreate(c.initial, c.maximum);
    EXPECT_EQ(s != kInvalidHandle, c.valid) << c.initial << "/" << c.maximum;
    if (s != kInvalidHandle) {
      EXPECT_TRUE(SemaphoreClose(s));
    } else {
      // Only the presence of an error is checked, because the code itself differs between systems.
      EXPECT_NE(GetLastError(), 0u);
    }
  }
}

TEST(Semaphore, InitialTokensAndReleasesAreTaken) {
  Handle s = SemaphoreCreate(2, 10);
  ASSERT_NE(s, kInvalidHandle);
  EXPECT_TRUE(SemaphoreWait(s));
  EXPECT_TRUE(SemaphoreWait(s));
  // The two waits above used up both initial tokens. The refused release adds none, so the three
  // waits below live on the three tokens released next.
  EXPECT_FALSE(SemaphoreRelease(s, 0));
  EXPECT_TRUE(SemaphoreRelease(s, 3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SemaphoreWait(s));
  EXPECT_TRUE(SemaphoreClose(s));
}

TEST(Semaphore, InvalidHandleFailsEveryCall) {
  EXPECT_FALSE(SemaphoreRelease(kInvalidHandle, 1));
  EXPECT_FALSE(SemaphoreWait(kInvalidHandle));
  EXPECT_FALSE(SemaphoreClose(kInvalidHandle));
}

#if !defined(_WIN32)
// A closed handle names no later semaphore: every call on it fails, also
// after many semaphores were made and closed since. (Windows reuses the
// values of closed handles.)
TEST(Semaphore, AClosedHandleStaysInvalid) {
  const Handle closed = SemaphoreCreate(1, 10);
  ASSERT_NE(closed, kInvalidHandle);
  ASSERT_TRUE(SemaphoreClose(closed));
  // Many creations give a scheme that recycles handle values ample chance to hand out the closed
  // one again.
  for (int i = 0; i < 1000; ++i) {
    const Handle s = SemaphoreCreate(0, 10);
    ASSERT_NE(s, closed);
    ASSERT_TRUE(SemaphoreClose(s));
  }
  // The closed value is not kInvalidHandle, so these calls pass the portable check and must be
  // refused by the system half.
  EXPECT_FALSE(SemaphoreRelease(closed, 1));
  EXPECT_FALSE(SemaphoreWait(closed));
  EXPECT_FALSE(SemaphoreClose(closed));
}
#endif

TEST(Semaphore, CountsEveryCall) {
  const SemaphoreCallCounts before = GetSemaphoreCallCounts();
  Handle s = SemaphoreCreate(0, 10);
  // One call adding two tokens counts as one release, and it lets both waits below return without
  // blocking.
  SemaphoreRelease(s, 2);
  SemaphoreWait(s);
  SemaphoreWait(s);
  SemaphoreClose(s);
  SetSemaphoreCreateFailureForTesting(true);
  // A forced failure still counts as a creation, hence the 2 expected below.
  EXPECT_EQ(SemaphoreCreate(0, 10), kInvalidHandle);
  SetSemaphoreCreateFailureForTesting(false);
  const SemaphoreCallCounts after = GetSemaphoreCallCounts();
  EXPECT_EQ(after.creates - before.creates, 2u);
  EXPECT_EQ(after.releases - before.releases, 1u);
  EXPECT_EQ(after.waits - before.waits, 2u);
  EXPECT_EQ(after.closes - before.closes, 1u);
}

TEST(Semaphore, OneReleaseOfNWakesNBlockedWaiters) {
  constexpr int kWaiters = 6;
  Handle s = SemaphoreCreate(0, 0x7fffffff);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (SemaphoreWait(s)) woken.fetch_add(1);
    });
  }
  // Five tokens go to six waiters. Threads that have not blocked yet find their token kept for
  // them, so the test needs no pause here.
  EXPECT_TRUE(SemaphoreRelease(s, kWaiters - 1));
  while (woken.load() < kWaiters - 1) std::this_thread::yield();
  // Frees the one waiter that is still without a token, whichever thread that is.
  EXPECT_TRUE(SemaphoreRelease(s, 1));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(SemaphoreClose(s));
}

TEST(Semaphore, OneTokenWakesOneSleeperOnly) {
  constexpr int kWaiters = 10;
  Handle s = SemaphoreCreate(0, 0x7fffffff);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (SemaphoreWait(s)) woken.fetch_add(1);
    });
  }
  // Let every waiter fall asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken after the waiters have settled, so the difference covers the wake-ups caused by the
  // release and not earlier ones.
  const uint64_t before = GetSemaphoreCallCounts().wakeups;
  EXPECT_TRUE(SemaphoreRelease(s, 1));
  while (woken.load() < 1) std::this_thread::yield();
  // Gives any thread woken by mistake time to show up in the counts. Waking all ten for one token
  // would raise the wakeups difference above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(GetSemaphoreCallCounts().wakeups - before, 1u);
  // The other nine are still blocked and must be released, or the joins below would never return.
  EXPECT_TRUE(SemaphoreRelease(s, kWaiters - 1));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(SemaphoreClose(s));
}

#if !defined(_WIN32)
// The wake order of the Linux layer; Windows wakes in its kernel's order.
TEST(Semaphore, TheNewestSleeperWakesFirst) {
  Handle s = SemaphoreCreate(0, 10);
  std::atomic<int> order{0};
  std::atomic<int> older_rank{0}, newer_rank{0};
  std::thread older([&] {
    SemaphoreWait(s);
    // The increment yields the rank directly: the first thread to return gets 1, the second 2.
    older_rank = ++order;
  });
  // The pause lets the older thread block before the newer one starts, which fixes their order in
  // the list of sleepers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread newer([&] {
    SemaphoreWait(s);
    newer_rank = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(SemaphoreRelease(s, 1));
  // Joining before the second release proves who got the first token: had the older thread taken
  // it, this join would hang.
  newer.join();
  EXPECT_EQ(newer_rank.load(), 1);
  EXPECT_TRUE(SemaphoreRelease(s, 1));
  older.join();
  EXPECT_EQ(older_rank.load(), 2);
  EXPECT_TRUE(SemaphoreClose(s));
}
#endif

}  // namespace
}  // namespace platform
