/*
 * Runs a worker's DoWork on pool threads in one of two modes, fixed at construction: a negative
 * idle time-out gives a plain pool, zero or more gives threads on demand. Plain threads block on
 * two semaphores; on-demand threads are started, woken and ended by counters under state_mu_.
 * Resizing, resuming and ending threads hold mutex_, taken before state_mu_, while PostWork never
 * takes mutex_. Joins happen with state_mu_ released, because a running thread needs it to reach
 * its end.
 */
#include "yarl/base/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "yarl/base/logging.h"
#include "yarl/base/mutex.h"

namespace yarl::base {

WorkerPool::WorkerPool(Worker* worker) : WorkerPool(worker, std::chrono::milliseconds(-1)) {}

WorkerPool::WorkerPool(Worker* worker, std::chrono::milliseconds idle_timeout)
    : worker_(YARL_CHECK_NOTNULL(worker, "'worker' Must be non NULL")),
      on_demand_(idle_timeout.count() >= 0),
      idle_timeout_(idle_timeout),
      threads_(AllocatorAdapter<std::thread>(GetNonNullAllocator())),
      thread_function_([this] {
        ThreadCallback();
        return true;
      }),
      ended_(AllocatorAdapter<std::thread>(GetNonNullAllocator())) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(&mutex_);
  KillAllThreads();
}

void WorkerPool::ThreadCallback() {
  if (on_demand_) {
    OnDemandLoop();
    return;
  }
  while (!killing_.load(std::memory_order_acquire)) {
    work_semaphore_.Wait();
    run_semaphore_.Wait();
    worker_->DoWork();
    run_semaphore_.Post();
  }
}

void WorkerPool::ResizeThreadPool(unsigned count) {
  MutexLock lock(&mutex_);
  if (on_demand_) {
    bool shrink;
    {
      MutexLock state(&state_mu_);
      shrink = threads_.size() > count;
    }
    if (shrink) KillAllThreads();
    MutexLock state(&state_mu_);
    capacity_ = count;
    StartThreadsLocked();
    return;
  }
  if (threads_.size() > count) KillAllThreads();
  while (threads_.size() < count) {
    threads_.emplace_back(thread_function_);
    if (!suspended_.load(std::memory_order_acquire)) run_semaphore_.Post();
  }
}

void WorkerPool::Resume() {
  MutexLock lock(&mutex_);
  if (on_demand_) {
    MutexLock state(&state_mu_);
    if (suspended_.exchange(false, std::memory_order_acq_rel)) StartThreadsLocked();
    return;
  }
  if (suspended_.exchange(false, std::memory_order_acq_rel)) {
    // One token for each thread that already exists; threads added later get theirs in
    // ResizeThreadPool.
    for (std::size_t i = 0; i < threads_.size(); ++i) run_semaphore_.Post();
  }
}

void WorkerPool::PostWork() {
  if (!on_demand_) {
    work_semaphore_.Post();
    return;
  }
  bool wake;
  {
    MutexLock state(&state_mu_);
    ++pending_;
    draining_ = false;
    wake = idle_ > 0;
    StartThreadsLocked();
  }
  // After the unlock, so that the woken thread does not block on the mutex.
  if (wake) work_cv_.notify_one();
}

// Starts threads until the idle and starting ones cover the posted work. With pending_ 3, idle_ 1
// and starting_ 1, 3 > 2 starts one thread if capacity allows, and 3 > 3 then stops the loop.
void WorkerPool::StartThreadsLocked() {
  while (!suspended_.load(std::memory_order_acquire) && !stopping_ &&
         pending_ > static_cast<int64_t>(idle_ + starting_) && threads_.size() < capacity_) {
    try {
      threads_.emplace_back(thread_function_);
    } catch (const std::system_error& e) {
      // The work waits for a thread that is running, or for the next post.
      YARL_LOG(ERROR) << "Cannot start a worker thread: " << e.what();
      return;
    }
    // The new thread cannot lower starting_ before this: its loop begins by locking state_mu_,
    // which the caller holds.
    ++starting_;
  }
}

// Comparing epochs tells just the threads that were already waiting when EndIdleThreads ran to
// end; a later waiter has read the new value.
bool WorkerPool::ShouldWakeLocked(uint64_t epoch) const {
  return stopping_ || idle_epoch_ != epoch ||
         (pending_ > 0 && !suspended_.load(std::memory_order_acquire));
}

void WorkerPool::OnDemandLoop() {
  MutexLock state(&state_mu_);
  --starting_;
  for (;;) {
    if (stopping_) break;
    if (pending_ > 0 && !suspended_.load(std::memory_order_acquire)) {
      --pending_;
      state.Unlock();
      worker_->DoWork();
      state.Lock();
      continue;
    }
    if (draining_) break;
    ++idle_;
    const uint64_t epoch = idle_epoch_;
    const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
    bool woken = true;
    while (!ShouldWakeLocked(epoch)) {
      if (!state.WaitUntil(work_cv_, deadline)) {
        woken = ShouldWakeLocked(epoch);
        break;
      }
    }
    --idle_;
    const bool told_to_end = idle_epoch_ != epoch;
    // Counted down even when the thread goes on to take pending work, or EndIdleThreads would keep
    // waiting for it.
    if (told_to_end && --ending_ == 0) idle_cv_.notify_all();
    if (stopping_) break;
    if (pending_ > 0 && !suspended_.load(std::memory_order_acquire)) continue;
    if (!woken || told_to_end) break;
  }
  if (stopping_) return;  // the kill joins it
  // Left on its own: EndIdleThreads joins it when it is waiting for it;
  // otherwise nobody would, and it detaches itself. Past this point it
  // touches nothing of the pool.
  const std::thread::id self = std::this_thread::get_id();
  auto it = std::find_if(threads_.begin(), threads_.end(),
                         [self](const std::thread& t) { return t.get_id() == self; });
  if (it != threads_.end()) {
    if (joining_) {
      ended_.push_back(std::move(*it));
    } else {
      it->detach();
    }
    threads_.erase(it);
  }
  idle_cv_.notify_all();
}

void WorkerPool::EndIdleThreads(std::chrono::milliseconds busy_wait) {
  if (!on_demand_) return;
  MutexLock lock(&mutex_);
  ThreadList ended{AllocatorAdapter<std::thread>(GetNonNullAllocator())};
  {
    MutexLock state(&state_mu_);
    ++idle_epoch_;
    // The threads idle now hold the old epoch, so exactly these count ending_ down. With 2 idle,
    // the second to wake brings it to 0 and signals idle_cv_.
    ending_ = idle_;
    draining_ = true;
    joining_ = true;
    work_cv_.notify_all();
    while (ending_ != 0) state.Wait(idle_cv_);
    // Threads still inside DoWork end as soon as they run out of work; a
    // caller that has just had its last reply waits for that moment too.
    const auto deadline = std::chrono::steady_clock::now() + busy_wait;
    while (!threads_.empty() && draining_) {
      if (!state.WaitUntil(idle_cv_, deadline)) break;
    }
    joining_ = false;
    ended.swap(ended_);
  }
  for (std::thread& thread : ended) thread.join();
}

std::size_t WorkerPool::ThreadCountForTesting() {
  // A plain pool changes threads_ under mutex_ alone, and on-demand threads remove themselves
  // under state_mu_ alone, so both are taken.
  MutexLock lock(&mutex_);
  MutexLock state(&state_mu_);
  return threads_.size();
}

void WorkerPool::KillAllThreads() {
  if (on_demand_) {
    ThreadList stopped{AllocatorAdapter<std::thread>(GetNonNullAllocator())};
    {
      MutexLock state(&state_mu_);
      // Keeps PostWork from starting threads until the old ones are joined; work posted meanwhile
      // stays in pending_.
      stopping_ = true;
      work_cv_.notify_all();
      stopped.swap(threads_);
      for (std::thread& thread : ended_) stopped.push_back(std::move(thread));
      ended_.clear();
    }
    for (std::thread& thread : stopped) thread.join();
    MutexLock state(&state_mu_);
    stopping_ = false;
    return;
  }
  killing_.exchange(true, std::memory_order_acq_rel);
  // A waiting thread sees killing_ only after passing both semaphores, so one token of each kind
  // is posted per thread, even in a suspended pool.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    work_semaphore_.Post();
    run_semaphore_.Post();
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  killing_.exchange(false, std::memory_order_acq_rel);
  // Threads hand their run tokens back, so after killing 4 resumed threads 8 are left: their own 4
  // and the 4 posted above. Undrained, they would add to the tokens ResizeThreadPool posts for new
  // threads.
  while (run_semaphore_.TryWait()) {
  }
}

}  // namespace yarl::base
