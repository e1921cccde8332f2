#include "yarl/base/worker_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/counting_allocator.h"
#include "yarl/base/test_allocator.h"

namespace yarl::base {

class WorkerPoolTestPeer {
 public:
  static int32_t RunTokens(const WorkerPool& pool) { return pool.run_semaphore_.value(); }
  static int32_t WorkTokens(const WorkerPool& pool) { return pool.work_semaphore_.value(); }
};

namespace {

// A worker with its own queue, as the pool expects: each DoWork takes at
// most one item. Items may be held at a gate to keep a thread inside DoWork.
class QueueWorker : public WorkerPool::Worker {
 public:
  void Queue(bool hold_at_gate = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(hold_at_gate);
  }
  void DoWork() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    if (items_.empty()) {
      ++empty_calls_;
      changed_.notify_all();
      return;
    }
    const bool hold = items_.front();
    items_.pop_front();
    if (hold) {
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return gate_open_; });
      --inside_;
    }
    ++done_;
    changed_.notify_all();
  }
  const std::string& GetWorkerName() override { return name_; }

  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  void WaitForDone(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
  }
  void WaitForInside(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= count; });
  }
  void WaitForCalls(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= count; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int empty_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return empty_calls_;
  }
  int done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  const std::string name_ = "QueueWorker";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> items_;
  int calls_ = 0;
  int empty_calls_ = 0;
  int done_ = 0;
  int inside_ = 0;
  bool gate_open_ = false;
};

// Waits until the semaphore shows `value`: tokens when positive, minus the
// threads blocked on it when negative.
void WaitForRunTokens(const WorkerPool& pool, int32_t value) {
  while (WorkerPoolTestPeer::RunTokens(pool) != value) std::this_thread::yield();
}
void WaitForWorkTokens(const WorkerPool& pool, int32_t value) {
  while (WorkerPoolTestPeer::WorkTokens(pool) != value) std::this_thread::yield();
}

// Long enough for an idle pool thread to have taken work it wrongly had.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(WorkerPool, WorkWaitsForResumeThenEachPostGivesOneCall) {
  QueueWorker worker;
  WorkerPool pool(&worker);
  pool.ResizeThreadPool(3);
  EXPECT_EQ(WorkerPoolTestPeer::RunTokens(pool), 0);  // suspended: no run token
  for (int i = 0; i < 4; ++i) {
    worker.Queue();
    pool.PostWork();
  }
  Settle();
  EXPECT_EQ(worker.calls(), 0);
  pool.Resume();
  worker.WaitForDone(4);
  for (int i = 0; i < 20; ++i) {
    worker.Queue();
    pool.PostWork();
  }
  worker.WaitForDone(24);
  Settle();
  EXPECT_EQ(worker.calls(), 24);
  EXPECT_EQ(worker.empty_calls(), 0);
  WaitForRunTokens(pool, 3);  // one per idle thread
  pool.ResizeThreadPool(0);
}

TEST(WorkerPool, ResumeOnARunningPoolChangesNothing) {
  QueueWorker worker;
  WorkerPool pool(&worker);
  pool.ResizeThreadPool(2);
  pool.Resume();
  EXPECT_EQ(WorkerPoolTestPeer::RunTokens(pool), 2);
  pool.Resume();
  EXPECT_EQ(WorkerPoolTestPeer::RunTokens(pool), 2);
  // Threads added while running get a token each; added while suspended
  // they get theirs at Resume.
  pool.ResizeThreadPool(5);
  EXPECT_EQ(WorkerPoolTestPeer::RunTokens(pool), 5);
  pool.ResizeThreadPool(5);
  EXPECT_EQ(pool.ThreadCountForTesting(), 5u);
  EXPECT_EQ(WorkerPoolTestPeer::RunTokens(pool), 5);
}

TEST(WorkerPool, GrowingKeepsTheThreadsAndTheirWorkInProgress) {
  QueueWorker worker;
  WorkerPool pool(&worker);
  pool.ResizeThreadPool(1);
  pool.Resume();
  worker.Queue(/*hold_at_gate=*/true);
  pool.PostWork();
  worker.WaitForInside(1);
  pool.ResizeThreadPool(3);  // returns although a DoWork is still running
  EXPECT_EQ(pool.ThreadCountForTesting(), 3u);
  worker.Queue();
  pool.PostWork();
  worker.WaitForDone(1);  // a new thread did it while the old one waits
  worker.OpenGate();
  worker.WaitForDone(2);
  pool.ResizeThreadPool(0);
}

TEST(WorkerPool, ShrinkingStopsEveryThreadAfterItsWorkAndStartsOver) {
  QueueWorker worker;
  WorkerPool pool(&worker);
  pool.ResizeThreadPool(3);
  pool.Resume();
  worker.Queue(/*hold_at_gate=*/true);
  pool.PostWork();
  worker.WaitForInside(1);
  WaitForWorkTokens(pool, -2);  // the other two wait for work

  std::atomic<bool> resized{false};
  std::thread shrink([&] {
    pool.ResizeThreadPool(1);
    resized.store(true);
  });
  Settle();
  EXPECT_FALSE(resized.load());  // waits for the DoWork in progress
  worker.OpenGate();
  shrink.join();
  EXPECT_EQ(pool.ThreadCountForTesting(), 1u);
  EXPECT_EQ(worker.done(), 1);
  // The two idle threads each made one more (empty) call while stopping.
  // The thread inside DoWork left without its kill token: it stays for the
  // new thread, which calls DoWork for it at once.
  worker.WaitForCalls(4);
  EXPECT_EQ(worker.empty_calls(), 3);
  WaitForWorkTokens(pool, -1);
  WaitForRunTokens(pool, 1);
}

TEST(WorkerPool, KillingASuspendedPoolStillCallsEachWaitingThreadOnce) {
  QueueWorker worker;
  WorkerPool pool(&worker);
  pool.ResizeThreadPool(2);
  WaitForWorkTokens(pool, -2);
  pool.ResizeThreadPool(0);
  EXPECT_EQ(worker.empty_calls(), 2);
  EXPECT_EQ(pool.ThreadCountForTesting(), 0u);
  EXPECT_EQ(WorkerPoolTestPeer::RunTokens(pool), 0);  // drained
}

TEST(WorkerPool, WorkPostedWithoutThreadsWaitsForThem) {
  QueueWorker worker;
  WorkerPool pool(&worker);
  pool.Resume();
  worker.Queue();
  worker.Queue();
  pool.PostWork();
  pool.PostWork();
  EXPECT_EQ(WorkerPoolTestPeer::WorkTokens(pool), 2);
  pool.ResizeThreadPool(1);
  worker.WaitForDone(2);
  EXPECT_EQ(worker.calls(), 2);
}

TEST(WorkerPool, ThreadStorageComesFromThePoolsAllocator) {
  AllocatorPtr allocator(new CountingAllocator);
  auto* counting = static_cast<CountingAllocator*>(allocator.Get());
  QueueWorker worker;
  auto* pool = new (allocator) WorkerPool(&worker);
  const int pool_block = 1;
  pool->ResizeThreadPool(4);
  EXPECT_GT(counting->allocations(), pool_block);
  delete pool;
  EXPECT_EQ(counting->live(), 0);
}

TEST(WorkerPool, DestructionJoinsAllThreads) {
  QueueWorker worker;
  {
    WorkerPool pool(&worker);
    pool.ResizeThreadPool(4);
    pool.Resume();
    for (int i = 0; i < 10; ++i) {
      worker.Queue();
      pool.PostWork();
    }
    worker.WaitForDone(10);
    WaitForWorkTokens(pool, -4);
  }
  EXPECT_EQ(worker.empty_calls(), 4);
}

// Between two DoWork calls of one thread, the pool's loop allocates nothing.
class AllocationWatchingWorker : public WorkerPool::Worker {
 public:
  void DoWork() override {
    thread_local int64_t after_last_call = -1;
    const int64_t now = mv_testing::ThreadAllocationCount();
    if (after_last_call >= 0 && now != after_last_call) allocating_loops.fetch_add(1);
    calls.fetch_add(1);
    after_last_call = mv_testing::ThreadAllocationCount();
  }
  const std::string& GetWorkerName() override { return name_; }
  std::atomic<int> calls{0};
  std::atomic<int> allocating_loops{0};

 private:
  const std::string name_ = "AllocationWatchingWorker";
};

TEST(WorkerPool, ThreadLoopAllocatesNothing) {
  AllocationWatchingWorker worker;
  WorkerPool pool(&worker);
  pool.ResizeThreadPool(3);
  pool.Resume();
  for (int i = 0; i < 3000; ++i) pool.PostWork();
  while (worker.calls.load() < 3000) std::this_thread::yield();
  pool.ResizeThreadPool(0);
  EXPECT_EQ(worker.allocating_loops.load(), 0);
}

// Waits until the pool has `count` threads; false after 10 s.
bool WaitForThreads(WorkerPool& pool, size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (pool.ThreadCountForTesting() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(WorkerPoolOnDemand, ThreadsComeWithWorkUpToTheSizeAndEndWhenIdle) {
  QueueWorker worker;
  WorkerPool pool(&worker, std::chrono::milliseconds(50));
  pool.ResizeThreadPool(3);
  EXPECT_EQ(pool.ThreadCountForTesting(), 0u);
  // Suspended: work waits, and no thread starts for it.
  worker.Queue(true);
  pool.PostWork();
  Settle();
  EXPECT_EQ(pool.ThreadCountForTesting(), 0u);
  pool.Resume();
  for (int i = 0; i < 4; ++i) {
    worker.Queue(true);
    pool.PostWork();
  }
  worker.WaitForInside(3);
  EXPECT_EQ(pool.ThreadCountForTesting(), 3u);  // the fourth and fifth wait
  worker.OpenGate();
  worker.WaitForDone(5);
  EXPECT_TRUE(WaitForThreads(pool, 0));
  EXPECT_EQ(worker.calls(), 5);  // one call per post, none extra
  // Work after they ended brings a thread again.
  worker.Queue();
  pool.PostWork();
  worker.WaitForDone(6);
  EXPECT_TRUE(WaitForThreads(pool, 0));
  EXPECT_EQ(worker.calls(), 6);
}

TEST(WorkerPoolOnDemand, EndIdleThreadsEndsTheIdleAtOnceAndTheBusyWhenTheirWorkIsDone) {
  QueueWorker worker;
  WorkerPool pool(&worker, std::chrono::hours(1));
  pool.ResizeThreadPool(4);
  pool.Resume();
  worker.Queue(true);
  pool.PostWork();
  worker.WaitForInside(1);
  worker.Queue();
  pool.PostWork();
  worker.WaitForDone(1);  // the second thread is idle now
  EXPECT_TRUE(WaitForThreads(pool, 2));
  pool.EndIdleThreads();
  EXPECT_EQ(pool.ThreadCountForTesting(), 1u);
  worker.OpenGate();
  worker.WaitForDone(2);
  EXPECT_TRUE(WaitForThreads(pool, 0));  // not after an hour
  // Waiting for the busy: a thread that finishes its work within the wait is
  // joined before EndIdleThreads returns.
  QueueWorker busy;
  WorkerPool waiting(&busy, std::chrono::hours(1));
  waiting.ResizeThreadPool(2);
  waiting.Resume();
  busy.Queue(true);
  waiting.PostWork();
  busy.WaitForInside(1);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    busy.OpenGate();
  });
  waiting.EndIdleThreads(std::chrono::seconds(30));
  EXPECT_EQ(waiting.ThreadCountForTesting(), 0u);
  opener.join();
  // Shrinking and destruction join threads in the middle of their work.
  for (int i = 0; i < 3; ++i) {
    worker.Queue();
    pool.PostWork();
  }
  pool.ResizeThreadPool(0);
  EXPECT_EQ(pool.ThreadCountForTesting(), 0u);
}

TEST(WorkerPoolDeathTest, NullWorkerIsAFatalCheckFailure) {
  EXPECT_DEATH(WorkerPool pool(nullptr),
               "FATAL \\[yarl/base/logging\\.h:[0-9]+\\] CHECK_NOTNULL failed: "
               "expression=''worker' Must be non NULL' \nFATAL Dumping stack:\n#00 pc ");
}

}  // namespace
}  // namespace yarl::base
