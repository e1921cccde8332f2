/*
 * Builds the lock from a pthread mutex and condition variable placed inside the object's own
 * storage. Each method reaches them through Get, and the sleep gives up and retakes the same mutex
 * that Lock takes.
 */
#include "platform/sync/wait_lock.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace platform {
namespace {

struct Impl {
  pthread_mutex_t mu;
  pthread_cond_t cv;
};
static_assert(sizeof(Impl) <= 96, "WaitLock storage too small");

Impl* Get(unsigned char* storage) { return std::launder(reinterpret_cast<Impl*>(storage)); }

}  // namespace

WaitLock::WaitLock() {
  Impl* impl = new (storage_) Impl;
  pthread_mutex_init(&impl->mu, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock SleepCondition reads. Against the default real-time clock, a monotonic
  // deadline would normally lie far in the past and expire at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&impl->cv, &attr);
  pthread_condattr_destroy(&attr);
}

WaitLock::~WaitLock() {
  Impl* impl = Get(storage_);
  pthread_cond_destroy(&impl->cv);
  pthread_mutex_destroy(&impl->mu);
  impl->~Impl();
}

void WaitLock::Lock() { pthread_mutex_lock(&Get(storage_)->mu); }
void WaitLock::Unlock() { pthread_mutex_unlock(&Get(storage_)->mu); }

uint32_t WaitLock::SleepCondition(uint32_t ms) {
  Impl* impl = Get(storage_);
  if (ms == kInfinite) {
    int rc = pthread_cond_wait(&impl->cv, &impl->mu);
    return static_cast<uint32_t>(rc);
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  // One carry is enough, since both parts are below a second: 900 ms plus 250 ms becomes 1 s and
  // 150,000,000 ns.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  int rc = pthread_cond_timedwait(&impl->cv, &impl->mu, &deadline);
  // ETIMEDOUT is mapped to the value callers compare with on every system.
  if (rc == ETIMEDOUT) return kTimeout;
  return static_cast<uint32_t>(rc);
}

void WaitLock::WakeOne() { pthread_cond_signal(&Get(storage_)->cv); }

}  // namespace platform
