// yarl::base::WorkerPool: the thread pool of the networking base. Its
// threads call one work source, a WorkerPool::Worker, once for each unit of
// work that was signalled with PostWork; the worker keeps its own queue and
// takes one item from it per DoWork call.
//
// Two counting semaphores drive the pool: the work semaphore counts
// signalled units, and the run semaphore holds one token per thread that is
// allowed to run. A thread needs one of each before it calls DoWork and
// hands the run token back afterwards. A pool starts suspended (no run
// tokens): threads created before Resume wait even when work is signalled,
// and posted work accumulates until Resume. There is no way back to
// suspended.
//
// How a user drives it (the network manager does exactly this):
//
//   WorkerPool pool(this);        // `this` is the Worker
//   pool.ResizeThreadPool(20);
//   pool.Resume();
//   ... queue an item, then pool.PostWork();   // one DoWork per post
//   ... at the end: stop queueing, pool.ResizeThreadPool(0), destroy.
//
// Resize and kill rules: growing adds threads and keeps the existing ones;
// shrinking (also to 0) first stops and joins every thread and then starts
// the requested number afresh. While threads are stopped, each thread that
// was waiting wakes for one more DoWork call (also with nothing queued), so
// DoWork must return at once when there is nothing to do; work tokens that
// no thread consumed stay for the threads of a later resize.
//
// Threads on demand: a pool constructed with an idle time-out starts no
// thread ahead of work. ResizeThreadPool sets the most threads it may have;
// PostWork starts one when the posted work outnumbers the threads waiting
// idle (and the pool is resumed and below its size); a thread that waits
// `idle_timeout` without work ends (detached: nothing joins it), and
// EndIdleThreads ends every idle thread at once (and every busy one as soon
// as it runs out of work, until work is posted again), joining them. Each post still allows exactly
// one DoWork call, at most the pool's size run at once, and work is taken in the order the worker
// keeps it. Such a pool makes no extra DoWork call when it stops its
// threads, and keeps no work token: work posted and not yet taken waits for
// the next thread.
//
// Thread-safety: PostWork may be called on any thread, also from DoWork.
// ResizeThreadPool, Resume and destruction are serialised by the pool's
// mutex; ResizeThreadPool to a smaller count and the destructor join pool
// threads and so must never run on a pool thread (or inside DoWork); they
// wait for every DoWork call in progress. DoWork runs without any lock of
// the pool, at most once per thread at a time.
#ifndef YARL_BASE_WORKER_POOL_H_
#define YARL_BASE_WORKER_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "yarl/base/allocator.h"
#include "yarl/base/mutex.h"
#include "yarl/base/port/semaphore.h"

namespace yarl::base {

class WorkerPool : public Allocatable {
 public:
  class Worker {
   public:
    // Performs at most one unit of work; returns at once when there is
    // nothing to do.
    virtual void DoWork() = 0;
    // A name for the work source; the pool never calls it.
    virtual const std::string& GetWorkerName() = 0;
    virtual ~Worker() = default;
  };

  // A suspended pool without threads serving `worker`, which is not owned
  // and must outlive the pool. A null worker is a fatal check failure
  // ("'worker' Must be non NULL"). The thread storage comes from the pool's
  // own allocator, or the default allocator when it has none.
  explicit WorkerPool(Worker* worker);
  // The same pool with threads on demand (see above).
  WorkerPool(Worker* worker, std::chrono::milliseconds idle_timeout);
  // Stops and joins every thread, then closes the semaphores.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the pool have exactly `count` threads (see the resize rules
  // above). A thread that cannot be created throws the standard thread
  // error; the threads made before it remain.
  void ResizeThreadPool(unsigned count);

  // Lets the threads run; does nothing on a running pool.
  void Resume();

  // Signals one unit of work: allows exactly one DoWork call. Put the item
  // where DoWork finds it before posting.
  void PostWork();

  // Ends every thread that waits idle for work, and every thread inside
  // DoWork once it runs out of work (until work is posted again). Returns
  // once the idle ones have ended and, up to `busy_wait`, the busy ones
  // too: every thread it returns for is joined. Only for a pool with threads
  // on demand (a plain pool does nothing); never on a pool thread.
  void EndIdleThreads(std::chrono::milliseconds busy_wait = std::chrono::milliseconds(0));

  // The number of threads; a snapshot, for tests and logs.
  std::size_t ThreadCountForTesting();

 protected:
  // The body of every pool thread: until the pool is being killed, wait for
  // a unit of work, wait for a run token, call DoWork, return the token.
  virtual void ThreadCallback();

 private:
  friend class WorkerPoolTestPeer;

  // Stops and joins every thread and drains the run semaphore. The caller
  // holds mutex_.
  void KillAllThreads() KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  using ThreadList = std::vector<std::thread, AllocatorAdapter<std::thread>>;
  // Threads on demand: the loop of every thread, and starting the threads
  // that posted work needs (the caller holds state_mu_).
  void OnDemandLoop();
  void StartThreadsLocked() KEEL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);
  // Whether an idle thread that began waiting at `epoch` is to wake.
  bool ShouldWakeLocked(uint64_t epoch) const KEEL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);

  Worker* const worker_;
  // Set for threads on demand; constant after construction.
  const bool on_demand_;
  const std::chrono::milliseconds idle_timeout_;
  // Guarded by mutex_ (and also by state_mu_ for threads on demand).
  ThreadList threads_;
  port::Semaphore work_semaphore_{0};
  port::Semaphore run_semaphore_{0};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> killing_{false};
  std::function<bool()> thread_function_;
  Mutex mutex_;

  // Threads on demand; guarded by state_mu_, taken after mutex_.
  Mutex state_mu_ KEEL_ACQUIRED_AFTER(mutex_);
  std::condition_variable work_cv_;  // idle threads wait here
  std::condition_variable idle_cv_;  // EndIdleThreads waits here
  unsigned capacity_ KEEL_GUARDED_BY(state_mu_) = 0;
  int64_t pending_ KEEL_GUARDED_BY(state_mu_) = 0;      // posts not taken yet
  unsigned idle_ KEEL_GUARDED_BY(state_mu_) = 0;        // threads waiting for work
  unsigned starting_ KEEL_GUARDED_BY(state_mu_) = 0;    // started, not yet looking for work
  uint64_t idle_epoch_ KEEL_GUARDED_BY(state_mu_) = 0;  // raised by EndIdleThreads
  unsigned ending_ KEEL_GUARDED_BY(state_mu_) = 0;      // idle threads EndIdleThreads waits for
  bool draining_ KEEL_GUARDED_BY(state_mu_) = false;    // out of work, threads end
  bool joining_ KEEL_GUARDED_BY(state_mu_) = false;     // EndIdleThreads joins leavers
  bool stopping_ KEEL_GUARDED_BY(state_mu_) = false;    // KillAllThreads is running
  ThreadList ended_ KEEL_GUARDED_BY(state_mu_);         // left while joining_, to be joined
};

}  // namespace yarl::base

#endif  // YARL_BASE_WORKER_POOL_H_
