/*
 * Tests the thread layer through its public functions, with real threads for exit callbacks and
 * detached starts. The yield count and the storage faults are process-wide, so the tests compare
 * counts by difference and clear each fault they set.
 */
#include "platform/thread/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "platform/last_error.h"

namespace platform {
namespace {

TEST(Thread, FactsAreSane) {
  EXPECT_GE(LogicalProcessorCount(), 1);
  EXPECT_EQ(CurrentThreadId(), static_cast<int64_t>(syscall(SYS_gettid)));
}

std::atomic<int> exit_calls{0};
void CountExit(void* v) {
  // Counts only the value the test stores, so a callback given anything else shows up as a missing
  // call.
  if (v == reinterpret_cast<void*>(0x1234)) exit_calls.fetch_add(1);
}

TEST(Thread, TlsExitCallbackRunsForNonNullValues) {
  TlsSlot slot = TlsAllocate(&CountExit);
  ASSERT_NE(slot, kTlsOutOfIndexes);
  // join returns after the thread's exit callbacks have run, so the count is settled when it is
  // read below.
  std::thread([slot] { TlsSetValue(slot, reinterpret_cast<void*>(0x1234)); }).join();
  // This thread never sets the slot: it reads null, and its exit must leave the count at 1.
  std::thread([slot] { EXPECT_EQ(TlsGetValue(slot), nullptr); }).join();
  EXPECT_EQ(exit_calls.load(), 1);
  TlsFree(slot);
}

TEST(Thread, DetachedThreadRunsItsMain) {
  struct Start {
    std::mutex mu;
    std::condition_variable done;
    int64_t thread_id = 0;
  } start;
  ASSERT_TRUE(StartDetachedThread(
      [](void* raw) {
        auto* s = static_cast<Start*>(raw);
        // Notifying under the lock keeps the waiter from returning, and so from destroying `done`,
        // until notify_one has finished.
        std::lock_guard<std::mutex> lock(s->mu);
        s->thread_id = CurrentThreadId();
        s->done.notify_one();
      },
      &start));
  std::unique_lock<std::mutex> lock(start.mu);
  // The predicate covers a thread that finished before the wait began, and spurious wakeups.
  start.done.wait(lock, [&] { return start.thread_id != 0; });
  EXPECT_NE(start.thread_id, CurrentThreadId());
}

TEST(Thread, YieldsAreCounted) {
  const uint64_t before = YieldProcessorCallCount();
  YieldProcessor();
  YieldProcessor();
  // At least 2, because other threads may yield in between.
  EXPECT_GE(YieldProcessorCallCount() - before, 2u);
}

TEST(Thread, TlsRefusesTheOutOfIndexesSlot) {
  SetLastError(0);
  EXPECT_FALSE(TlsSetValue(kTlsOutOfIndexes, &exit_calls));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(TlsGetValue(kTlsOutOfIndexes), nullptr);
  EXPECT_FALSE(TlsFree(kTlsOutOfIndexes));
}

TEST(Thread, TlsFaultsFailWithTheirErrorUntilCleared) {
  SetTlsFaultForTesting(TlsOperation::kAllocate, 11);
  EXPECT_EQ(TlsAllocate(nullptr), kTlsOutOfIndexes);
  EXPECT_EQ(GetLastError(), 11u);
  SetTlsFaultForTesting(TlsOperation::kAllocate, 0);

  TlsSlot slot = TlsAllocate(nullptr);
  ASSERT_NE(slot, kTlsOutOfIndexes);
  SetTlsFaultForTesting(TlsOperation::kSetValue, 12);
  EXPECT_FALSE(TlsSetValue(slot, &exit_calls));
  EXPECT_EQ(GetLastError(), 12u);
  // The faulted call must not have stored anything.
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  SetTlsFaultForTesting(TlsOperation::kSetValue, 0);
  EXPECT_TRUE(TlsSetValue(slot, &exit_calls));
  EXPECT_EQ(TlsGetValue(slot), &exit_calls);
  EXPECT_TRUE(TlsSetValue(slot, nullptr));

  SetTlsFaultForTesting(TlsOperation::kFree, 22);
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(GetLastError(), 22u);
  SetTlsFaultForTesting(TlsOperation::kFree, 0);
  // Succeeds only because the faulted free left the slot allocated.
  EXPECT_TRUE(TlsFree(slot));
}

}  // namespace
}  // namespace platform
