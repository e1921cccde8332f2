#include "yarl/base/worker_pool.h"

#include "yarl/base/logging.h"

namespace yarl::base {

WorkerPool::WorkerPool(Worker* worker)
    : worker_(YARL_CHECK_NOTNULL(worker, "'worker' Must be non NULL")),
      threads_(AllocatorAdapter<std::thread>(GetNonNullAllocator())),
      thread_function_([this] {
        ThreadCallback();
        return true;
      }) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  KillAllThreads();
}

void WorkerPool::ThreadCallback() {
  while (!killing_.load(std::memory_order_acquire)) {
    work_semaphore_.Wait();
    run_semaphore_.Wait();
    worker_->DoWork();
    run_semaphore_.Post();
  }
}

void WorkerPool::ResizeThreadPool(unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (threads_.size() > count) KillAllThreads();
  while (threads_.size() < count) {
    threads_.emplace_back(thread_function_);
    if (!suspended_.load(std::memory_order_acquire)) run_semaphore_.Post();
  }
}

void WorkerPool::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (suspended_.exchange(false, std::memory_order_acq_rel)) {
    for (std::size_t i = 0; i < threads_.size(); ++i) run_semaphore_.Post();
  }
}

void WorkerPool::PostWork() { work_semaphore_.Post(); }

std::size_t WorkerPool::ThreadCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void WorkerPool::KillAllThreads() {
  killing_.exchange(true, std::memory_order_acq_rel);
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    work_semaphore_.Post();
    run_semaphore_.Post();
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  killing_.exchange(false, std::memory_order_acq_rel);
  while (run_semaphore_.TryWait()) {
  }
}

}  // namespace yarl::base
