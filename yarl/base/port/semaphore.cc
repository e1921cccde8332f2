/*
 * Keeps the count in an atomic and leaves only the sleeping to the kernel semaphore: Wait takes
 * the count below zero before it blocks, and Post answers a negative count with one kernel
 * release.
 */
#include "yarl/base/port/semaphore.h"

#include "platform/sync/semaphore.h"

namespace yarl::port {
namespace {

constexpr int32_t kKernelMaximum = 0x7fffffff;

}  // namespace

Semaphore::Semaphore() : Semaphore(0) {}

Semaphore::Semaphore(int32_t initial_value)
    : handle_(platform::SemaphoreCreate(0, kKernelMaximum)), value_(initial_value) {}

Semaphore::~Semaphore() {
  if (handle_ != platform::kInvalidHandle) platform::SemaphoreClose(handle_);
}

bool Semaphore::Post() {
  // From -1 the sum is 0 and a release follows; from 0 it is 1.
  if (value_.fetch_add(1, std::memory_order_acq_rel) + 1 > 0) return true;
  // The count was negative: a waiter is registered and sleeps, or is about
  // to, on the kernel semaphore.
  return platform::SemaphoreRelease(handle_, 1);
}

bool Semaphore::Wait() {
  int32_t value = value_.load(std::memory_order_relaxed);
  while (value > 0) {
    if (value_.compare_exchange_weak(value, value - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  // An old count of 1 means a token arrived after the loop; 0 becomes -1, which registers this
  // waiter.
  if (value_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;
  if (platform::SemaphoreWait(handle_)) return true;
  // Withdraws the registration of a waiter that never got its token.
  value_.fetch_add(1, std::memory_order_acq_rel);
  return false;
}

bool Semaphore::TryWait() {
  int32_t value = value_.load(std::memory_order_relaxed);
  while (value > 0) {
    if (value_.compare_exchange_weak(value, value - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace yarl::port
