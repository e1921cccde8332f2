/*
 * Tests that overlapping readers share one token, which the first takes and the last returns.
 * Latches fix the order of entry and exit in the first test, the second covers the scoped holder,
 * and the third lets threads enter and leave freely.
 */
#include "yarl/base/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/semaphore.h"
#include "testing/latch.h"

namespace yarl::base {
namespace {

TEST(ReadWriteLock, ReadersEnterTogetherAndTheLastReturnsTheToken) {
  ReadWriteLock lock;
  EXPECT_TRUE(lock.TokenFreeForTesting());
  const auto before = platform::GetSemaphoreCallCounts();

  mv_testing::Latch first_in(1);
  mv_testing::Latch second_in(1);
  mv_testing::Latch first_may_leave(1);
  std::thread first([&] {
    lock.LockForRead();
    first_in.count_down();
    first_may_leave.wait();
    lock.UnlockForRead();
  });
  first_in.wait();
  EXPECT_FALSE(lock.TokenFreeForTesting());
  // The second reader does not wait for the first one to leave.
  std::thread second([&] {
    // The count is already 1, so this reader skips the token; if it waited for it, second_in would
    // never open and the test would hang.
    lock.LockForRead();
    second_in.count_down();
  });
  second_in.wait();
  second.join();
  // The second thread has ended without unlocking, so its share remains for the main thread to
  // give back.
  EXPECT_EQ(lock.ReaderCountForTesting(), 2);

  first_may_leave.count_down();
  first.join();
  EXPECT_EQ(lock.ReaderCountForTesting(), 1);
  EXPECT_FALSE(lock.TokenFreeForTesting());  // the second reader is still in
  // The token goes back from this thread, not the one that took it.
  lock.UnlockForRead();
  EXPECT_EQ(lock.ReaderCountForTesting(), 0);
  EXPECT_TRUE(lock.TokenFreeForTesting());

  const auto after = platform::GetSemaphoreCallCounts();
  // The token was free when the first reader took it and nobody waited when it was returned, so
  // neither step needed the kernel.
  EXPECT_EQ(after.waits, before.waits);
  EXPECT_EQ(after.releases, before.releases);
}

TEST(ReadWriteLock, ScopedReadLockHoldsForItsScope) {
  ReadWriteLock lock;
  {
    ReadWriteLock::ReadLock hold(&lock);
    EXPECT_EQ(lock.ReaderCountForTesting(), 1);
    // Nesting on one thread works because the count merely goes from 1 to 2; the holders then
    // leave in reverse order, back to 0.
    ReadWriteLock::ReadLock nested(&lock);
    EXPECT_EQ(lock.ReaderCountForTesting(), 2);
  }
  EXPECT_EQ(lock.ReaderCountForTesting(), 0);
  EXPECT_TRUE(lock.TokenFreeForTesting());
  ReadWriteLock::ReadLock none(nullptr);  // holds nothing
}

TEST(ReadWriteLock, ManyReadersBalanceTheToken) {
  ReadWriteLock lock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20000; ++n) {
        // The count often passes through 0 here. A reader may enter after another has lowered the
        // count to 0 but before that one has posted the token, and then has to wait for the post.
        ReadWriteLock::ReadLock hold(&lock);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lock.ReaderCountForTesting(), 0);
  EXPECT_TRUE(lock.TokenFreeForTesting());
}

}  // namespace
}  // namespace yarl::base
