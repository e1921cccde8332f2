// A 32-bit spin lock for short critical sections in code that cannot use
// keel::Mutex (the low-level allocator, the identity free list, the time
// sampler, random pools). Waiters spin, then sleep with a growing back-off;
// a holder that had to wait records its wait in the lock word until it
// unlocks. Taking and releasing a free lock is one compare-and-swap and one
// exchange. Thread-safe; not reentrant.
#ifndef KEEL_BASE_SPINLOCK_H_
#define KEEL_BASE_SPINLOCK_H_

#include <atomic>
#include <cstdint>

#include "keel/base/scheduling_mode.h"
#include "keel/base/thread_annotations.h"

namespace keel::base_internal {

class KEEL_LOCKABLE SpinLock {
 public:
  static constexpr uint32_t kSpinLockHeld = 1;
  static constexpr uint32_t kSpinLockCooperative = 2;
  static constexpr uint32_t kSpinLockDisabledScheduling = 4;
  static constexpr uint32_t kSpinLockSleeper = 8;
  static constexpr uint32_t kWaitTimeMask =
      ~(kSpinLockHeld | kSpinLockCooperative | kSpinLockDisabledScheduling);

  // Kernel-only mode.
  constexpr SpinLock() : lockword_(0) {}
  explicit constexpr SpinLock(SchedulingMode mode)
      : lockword_(mode == SCHEDULE_COOPERATIVE_AND_KERNEL ? kSpinLockCooperative : 0) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() KEEL_EXCLUSIVE_LOCK_FUNCTION() {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    if ((v & kSpinLockHeld) != 0 || (TryLockInternal(v, 0) & kSpinLockHeld) != 0) SlowLock();
  }

  void Unlock() KEEL_UNLOCK_FUNCTION() {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    v = lockword_.exchange(v & kSpinLockCooperative, std::memory_order_release);
    if ((v & kSpinLockDisabledScheduling) != 0) EnableReschedulingAfterUnlock();
    if ((v & kWaitTimeMask) != 0) SlowUnlock(v);
  }

  // Whether some thread holds the lock (only a hint for assertions).
  bool IsHeld() const { return (lockword_.load(std::memory_order_relaxed) & kSpinLockHeld) != 0; }

  // The raw word, for tests.
  uint32_t LockWordForTesting() const { return lockword_.load(std::memory_order_relaxed); }

  // The wait value that a holder stores after waiting wait_cycles cycle-clock
  // ticks, in the word's bits 3 to 31.
  static uint32_t EncodeWaitCycles(int64_t wait_start_time, int64_t wait_end_time);

 private:
  uint32_t TryLockInternal(uint32_t lock_value, uint32_t wait_cycles);
  void SlowLock();
  void SlowUnlock(uint32_t lock_value);
  uint32_t SpinLoop();
  static void EnableReschedulingAfterUnlock();
  bool IsCooperative() const {
    return (lockword_.load(std::memory_order_relaxed) & kSpinLockCooperative) != 0;
  }

  std::atomic<uint32_t> lockword_;
};

class KEEL_SCOPED_LOCKABLE SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* l) KEEL_EXCLUSIVE_LOCK_FUNCTION(l) : lock_(l) { l->Lock(); }
  ~SpinLockHolder() KEEL_UNLOCK_FUNCTION() { lock_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* lock_;
};

}  // namespace keel::base_internal

#endif  // KEEL_BASE_SPINLOCK_H_
