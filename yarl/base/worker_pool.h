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
// Thread-safety: PostWork may be called on any thread, also from DoWork.
// ResizeThreadPool, Resume and destruction are serialised by the pool's
// mutex; ResizeThreadPool to a smaller count and the destructor join pool
// threads and so must never run on a pool thread (or inside DoWork); they
// wait for every DoWork call in progress. DoWork runs without any lock of
// the pool, at most once per thread at a time.
#ifndef YARL_BASE_WORKER_POOL_H_
#define YARL_BASE_WORKER_POOL_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "yarl/base/allocator.h"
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
  void KillAllThreads();

  Worker* const worker_;
  // Guarded by mutex_.
  std::vector<std::thread, AllocatorAdapter<std::thread>> threads_;
  port::Semaphore work_semaphore_{0};
  port::Semaphore run_semaphore_{0};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> killing_{false};
  std::function<bool()> thread_function_;
  std::mutex mutex_;
};

}  // namespace yarl::base

#endif  // YARL_BASE_WORKER_POOL_H_
