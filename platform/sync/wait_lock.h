// An exclusive lock with one condition variable, the blocking primitive
// under the per-thread semaphore of the mutex. The storage lives inside the
// caller's object (a thread identity record), so nothing is allocated.
// Construct and destroy it in place; it is not movable.
#ifndef PLATFORM_SYNC_WAIT_LOCK_H_
#define PLATFORM_SYNC_WAIT_LOCK_H_

#include <cstdint>

namespace platform {

class WaitLock {
 public:
  // Result of SleepCondition besides 0 (woken, possibly spuriously).
  static constexpr uint32_t kTimeout = 1460;
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  WaitLock();
  ~WaitLock();
  WaitLock(const WaitLock&) = delete;
  WaitLock& operator=(const WaitLock&) = delete;

  void Lock();
  void Unlock();
  // With the lock held: releases it, sleeps until woken or ms milliseconds
  // passed (kInfinite: no limit), and retakes it. Returns 0 when woken,
  // kTimeout when the time ran out, another system error code otherwise.
  uint32_t SleepCondition(uint32_t ms);
  // Wakes one sleeper of the condition.
  void WakeOne();

 private:
  alignas(16) unsigned char storage_[96];
};

}  // namespace platform

#endif  // PLATFORM_SYNC_WAIT_LOCK_H_
