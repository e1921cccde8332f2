// The networking base's primitives beside their standard-library peers, in
// one run:
//   BM_YarlSemaphore_PostWait      uncontended Post + Wait (user-space path)
//   BM_StdSemaphore_ReleaseAcquire std::counting_semaphore release + acquire
//   BM_PosixSem_PostWait           sem_post + sem_wait
//   BM_YarlSemaphore_PingPong      two threads handing one token back and
//   BM_StdSemaphore_PingPong         forth (every hand-over blocks and wakes)
//   BM_YarlSpinLock / BM_StdMutex  uncontended lock + unlock, and with 4
//                                  threads on one lock (short sections)
//   BM_YarlReadLock / BM_StdSharedMutexRead  uncontended read lock + unlock
//   BM_YarlSharedPtr_Copy / BM_StdSharedPtr_Copy   copy + release
//   BM_YarlWeak_Acquire / BM_StdWeak_Lock          weak to strong + release
//   BM_YarlAllocatable_NewDelete / BM_Plain_NewDelete   a 64-byte object
//   BM_YarlLog_Entry / BM_Ostringstream_Entry      one INFO entry to a
//                                  discarding writer, against only building
//                                  the same text in a string stream
//   BM_YarlWorkerPool_PostWork / BM_StdQueue_PostWork   one unit of work
//                                  through 4 threads, posted and waited for
// Counters: kernel_calls (kernel semaphore releases + waits per iteration).
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/sync/semaphore.h"
#include "yarl/base/allocator.h"
#include "yarl/base/logging.h"
#include "yarl/base/port/semaphore.h"
#include "yarl/base/port/spin_lock.h"
#include "yarl/base/read_write_lock.h"
#include "yarl/base/shareable.h"
#include "yarl/base/weakreferent.h"
#include "yarl/base/worker_pool.h"

namespace {

// Adds two running totals, so a single reading means little by itself. Callers take one before
// their loop and hand it to ReportKernelCalls, which subtracts it.
uint64_t KernelCalls() {
  const auto counts = platform::GetSemaphoreCallCounts();
  return counts.releases + counts.waits;
}

// start must be a KernelCalls() reading taken before the measured loop. kAvgIterations divides the
// difference by the iteration count, so 2,000 calls over 1,000 iterations are shown as 2.
void ReportKernelCalls(benchmark::State& state, uint64_t start) {
  state.counters["kernel_calls"] = benchmark::Counter(static_cast<double>(KernelCalls() - start),
                                                      benchmark::Counter::kAvgIterations);
}

void BM_YarlSemaphore_PostWait(benchmark::State& state) {
  yarl::port::Semaphore semaphore;
  const uint64_t start = KernelCalls();
  for (auto _ : state) {
    // Posting first leaves a token for the Wait on the same thread. In the opposite order, a
    // semaphore at zero would block the only thread that could post to it.
    semaphore.Post();
    semaphore.Wait();
  }
  ReportKernelCalls(state, start);
}
BENCHMARK(BM_YarlSemaphore_PostWait);

void BM_StdSemaphore_ReleaseAcquire(benchmark::State& state) {
  std::counting_semaphore<> semaphore(0);
  for (auto _ : state) {
    semaphore.release();
    semaphore.acquire();
  }
}
BENCHMARK(BM_StdSemaphore_ReleaseAcquire);

void BM_PosixSem_PostWait(benchmark::State& state) {
  sem_t semaphore;
  // The second argument 0 shares the semaphore between the threads of this process only, and the
  // third starts it at zero, like the std::counting_semaphore case.
  sem_init(&semaphore, 0, 0);
  for (auto _ : state) {
    sem_post(&semaphore);
    sem_wait(&semaphore);
  }
  sem_destroy(&semaphore);
}
BENCHMARK(BM_PosixSem_PostWait);

// Runs one token between the benchmark thread and a partner thread, so one iteration is two
// hand-overs: ping out and pong back. The post and wait callables hide the different method names
// of the semaphore types. Sem must be constructible from an initial count of 0.
template <typename Sem, typename Post, typename Wait>
void PingPong(benchmark::State& state, Post post, Wait wait) {
  Sem ping(0);
  Sem pong(0);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      // The stop flag is looked at only after a ping arrives, so a partner blocked here can be
      // ended only by one more post.
      wait(ping);
      if (stop.load()) return;
      post(pong);
    }
  });
  for (auto _ : state) {
    post(ping);
    wait(pong);
  }
  // The flag has to be set before the last ping. If the ping came first, the partner could wake,
  // still read false, post pong and wait on ping again, and join() would never return.
  stop.store(true);
  post(ping);
  partner.join();
}

void BM_YarlSemaphore_PingPong(benchmark::State& state) {
  // Read before the partner thread exists and compared after it has been joined, so any kernel
  // calls of the final stop ping are also spread over the iterations.
  const uint64_t start = KernelCalls();
  PingPong<yarl::port::Semaphore>(
      state, [](yarl::port::Semaphore& s) { s.Post(); },
      [](yarl::port::Semaphore& s) { s.Wait(); });
  ReportKernelCalls(state, start);
}
// Wall-clock time is used because the benchmark thread spends much of an iteration blocked, which
// its own CPU time would leave out.
BENCHMARK(BM_YarlSemaphore_PingPong)->UseRealTime();

void BM_StdSemaphore_PingPong(benchmark::State& state) {
  PingPong<std::counting_semaphore<>>(
      state, [](std::counting_semaphore<>& s) { s.release(); },
      [](std::counting_semaphore<>& s) { s.acquire(); });
}
BENCHMARK(BM_StdSemaphore_PingPong)->UseRealTime();

// The locks live at namespace scope because a Threads(4) run enters the benchmark function once
// per thread, and all four must contend for the same object.
yarl::port::SpinLock spin_lock;
std::mutex std_mutex;
// A plain integer is enough, since each increment happens under a lock. Both lock benchmarks share
// it under different locks, which works because registered benchmarks run one after another.
int64_t guarded_counter = 0;

void BM_YarlSpinLock(benchmark::State& state) {
  for (auto _ : state) {
    spin_lock.Lock();
    ++guarded_counter;
    spin_lock.Unlock();
  }
}
BENCHMARK(BM_YarlSpinLock)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std_mutex.lock();
    ++guarded_counter;
    std_mutex.unlock();
  }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(4)->UseRealTime();

void BM_YarlReadLock(benchmark::State& state) {
  static yarl::base::ReadWriteLock lock;
  for (auto _ : state) {
    lock.LockForRead();
    // Acts as a compiler barrier inside the read section, so memory accesses are not moved across
    // it or merged over iterations.
    benchmark::ClobberMemory();
    lock.UnlockForRead();
  }
}
BENCHMARK(BM_YarlReadLock);

void BM_StdSharedMutexRead(benchmark::State& state) {
  static std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexRead);

// Both the ReferentPtr and the std::shared_ptr benchmarks use this type, so the pointee is the
// same on either side of the comparison.
class Node : public yarl::base::WeakReferent {
 public:
  char payload[48] = {};
};

void BM_YarlSharedPtr_Copy(benchmark::State& state) {
  yarl::base::ReferentPtr<Node> node(new Node);
  for (auto _ : state) {
    // The copy ends with the loop body, so an iteration covers taking and dropping a reference.
    // The outer node keeps the object alive, and no iteration pays for its deletion.
    yarl::base::ReferentPtr<Node> copy = node;
    benchmark::DoNotOptimize(copy.Get());
  }
}
BENCHMARK(BM_YarlSharedPtr_Copy);

void BM_StdSharedPtr_Copy(benchmark::State& state) {
  auto node = std::make_shared<Node>();
  for (auto _ : state) {
    std::shared_ptr<Node> copy = node;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_StdSharedPtr_Copy);

void BM_YarlWeak_Acquire(benchmark::State& state) {
  yarl::base::ReferentPtr<Node> node(new Node);
  yarl::base::WeakReferentPtr<Node> weak(node);
  for (auto _ : state) {
    // The strong pointer held outside the loop keeps the object alive, so this times the
    // successful upgrade and not the expired case.
    yarl::base::ReferentPtr<Node> acquired = weak.Acquire();
    benchmark::DoNotOptimize(acquired.Get());
  }
}
BENCHMARK(BM_YarlWeak_Acquire);

void BM_StdWeak_Lock(benchmark::State& state) {
  auto node = std::make_shared<Node>();
  std::weak_ptr<Node> weak = node;
  for (auto _ : state) {
    std::shared_ptr<Node> locked = weak.lock();
    benchmark::DoNotOptimize(locked.get());
  }
}
BENCHMARK(BM_StdWeak_Lock);

class AllocatableObject : public yarl::base::Allocatable {
 public:
  char payload[48] = {};
};

struct PlainObject {
  virtual ~PlainObject() = default;
  char payload[48] = {};
};

void BM_YarlAllocatable_NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* object = new AllocatableObject;
    // Letting the pointer escape keeps the compiler from removing the new/delete pair, which it
    // may otherwise do.
    benchmark::DoNotOptimize(object);
    delete object;
  }
}
BENCHMARK(BM_YarlAllocatable_NewDelete);

void BM_Plain_NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* object = new PlainObject;
    benchmark::DoNotOptimize(object);
    delete object;
  }
}
BENCHMARK(BM_Plain_NewDelete);

class DiscardingWriter : public yarl::port::LogEntryWriter {
 public:
  void Write(yarl::port::LogSeverity, const std::string& text) override {
    // Marks the finished text as used without sending it to any output, so no I/O enters the
    // timing.
    benchmark::DoNotOptimize(text.data());
  }
};

void BM_YarlLog_Entry(benchmark::State& state) {
  DiscardingWriter writer;
  yarl::port::SetLogEntryWriterForTesting(&writer);
  int i = 0;
  for (auto _ : state) {
    YARL_LOG(INFO) << "Network error: " << 503 << " for url: https://example.test/log?n=" << ++i;
  }
  // The installed writer is a local variable, so its pointer has to be replaced before this
  // function returns.
  yarl::port::SetLogEntryWriterForTesting(nullptr);
}
BENCHMARK(BM_YarlLog_Entry);

void BM_Ostringstream_Entry(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::ostringstream stream;
    // The prefix is written by hand because a bare stream adds none. The stream is also built anew
    // in each iteration, as part of the cost of an entry.
    stream << "[yarl/net/abstract_network_manager.cc:" << 123 << "] "
           << "Network error: " << 503 << " for url: https://example.test/log?n=" << ++i;
    std::string text = stream.str();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Ostringstream_Entry);

// Counts the units done; the benchmark thread waits for each.
class CountingWorker : public yarl::base::WorkerPool::Worker {
 public:
  void DoWork() override { done.release(); }
  const std::string& GetWorkerName() override { return name_; }
  std::counting_semaphore<> done{0};

 private:
  // Kept as a member because GetWorkerName returns a reference, which must stay valid after the
  // call.
  const std::string name_ = "CountingWorker";
};

void BM_YarlWorkerPool_PostWork(benchmark::State& state) {
  // Declared before the pool, which holds its address, so it is destroyed after the pool.
  CountingWorker worker;
  yarl::base::WorkerPool pool(&worker);
  pool.ResizeThreadPool(4);
  pool.Resume();
  for (auto _ : state) {
    pool.PostWork();
    // Waiting here keeps at most one unit outstanding, so the result is the latency of a hand-over
    // and not the throughput of four threads.
    worker.done.acquire();
  }
  pool.ResizeThreadPool(0);
}
BENCHMARK(BM_YarlWorkerPool_PostWork)->UseRealTime();

// The same hand-over through a mutex, a condition variable and a queue.
void BM_StdQueue_PostWork(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<int> queue;
  bool stop = false;
  std::counting_semaphore<> done(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wake-ups as well as a notification sent while no thread
        // was waiting yet.
        ready.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) return;
        queue.pop_front();
        // Unlocking before the release lets the benchmark thread, once woken, take the mutex for
        // its next push without running into this worker.
        lock.unlock();
        done.release();
      }
    });
  }
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(1);
    }
    ready.notify_one();
    done.acquire();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that a worker cannot test the predicate, miss the change and then
    // sleep through the notification. The queue is already empty, because the loop waited for each
    // unit.
    stop = true;
  }
  ready.notify_all();
  // The workers use this function's locals by reference, and destroying a joinable std::thread
  // terminates the process, so all of them are joined first.
  for (std::thread& t : threads) t.join();
}
BENCHMARK(BM_StdQueue_PostWork)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
