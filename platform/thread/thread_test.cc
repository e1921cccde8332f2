#include "platform/thread/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(Thread, FactsAreSane) {
  EXPECT_GE(LogicalProcessorCount(), 1);
  EXPECT_EQ(CurrentThreadId(), static_cast<int64_t>(syscall(SYS_gettid)));
}

std::atomic<int> exit_calls{0};
void CountExit(void* v) {
  if (v == reinterpret_cast<void*>(0x1234)) exit_calls.fetch_add(1);
}

TEST(Thread, TlsExitCallbackRunsForNonNullValues) {
  TlsSlot slot = TlsAllocate(&CountExit);
  ASSERT_NE(slot, kTlsOutOfIndexes);
  std::thread([slot] { TlsSetValue(slot, reinterpret_cast<void*>(0x1234)); }).join();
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
        std::lock_guard<std::mutex> lock(s->mu);
        s->thread_id = CurrentThreadId();
        s->done.notify_one();
      },
      &start));
  std::unique_lock<std::mutex> lock(start.mu);
  start.done.wait(lock, [&] { return start.thread_id != 0; });
  EXPECT_NE(start.thread_id, CurrentThreadId());
}

}  // namespace
}  // namespace platform
