/*
 * Holds the contended paths of the lock; Lock and Unlock in the header handle the free case. A
 * waiter spins briefly, flags itself in the word, sleeps through SpinLockDelay and tries again,
 * and on success stores its encoded wait beside the held bit. Bits 3 to 31 carry either the
 * sleeper flag or that wait.
 */
#include "keel/base/spinlock.h"

#include <algorithm>

#include "keel/base/call_once.h"
#include "keel/base/cycleclock.h"
#include "keel/base/spinlock_wait.h"
#include "keel/base/sysinfo.h"
#include "keel/base/thread_identity.h"

namespace keel::base_internal {
namespace {

constexpr int kProfileTimestampShift = 7;
constexpr int kLockwordReservedShift = 3;
constexpr uint32_t kMaxWaitTime = 0x1FFFFFFFu;

}  // namespace

// Returns the word as seen before the attempt: a clear held bit means the caller now owns the
// lock. This works because a free word is just 0 or kSpinLockCooperative, so a failed exchange on
// a free value must have met a holder.
uint32_t SpinLock::TryLockInternal(uint32_t lock_value, uint32_t wait_cycles) {
  if ((lock_value & kSpinLockHeld) != 0) return lock_value;
  uint32_t sched_disabled_bit = 0;
  if ((lock_value & kSpinLockCooperative) == 0) {
    // The bit records that the depth was really raised, so Unlock lowers it only in that case.
    if (SchedulingGuard::DisableRescheduling()) sched_disabled_bit = kSpinLockDisabledScheduling;
  }
  if (!lockword_.compare_exchange_strong(
          lock_value, kSpinLockHeld | lock_value | wait_cycles | sched_disabled_bit,
          std::memory_order_acquire, std::memory_order_relaxed)) {
    SchedulingGuard::EnableRescheduling(sched_disabled_bit != 0);
  }
  return lock_value;
}

// May return with the lock still held once the count runs out. With one processor it loads the
// word once, since spinning would keep the holder from running.
uint32_t SpinLock::SpinLoop() {
  static keel::once_flag init_adaptive_spin_count;
  static int adaptive_spin_count = 0;
  LowLevelCallOnce(&init_adaptive_spin_count,
                   [] { adaptive_spin_count = NumCPUs() > 1 ? 1000 : 1; });
  int c = adaptive_spin_count;
  uint32_t lock_value;
  do {
    lock_value = lockword_.load(std::memory_order_relaxed);
  } while ((lock_value & kSpinLockHeld) != 0 && --c > 0);
  return lock_value;
}

void SpinLock::SlowLock() {
  uint32_t lock_value = SpinLoop();
  lock_value = TryLockInternal(lock_value, 0);
  if ((lock_value & kSpinLockHeld) == 0) return;
  const SchedulingMode mode =
      IsCooperative() ? SCHEDULE_COOPERATIVE_AND_KERNEL : SCHEDULE_KERNEL_ONLY;
  const int64_t wait_start_time = CycleClock::Now();
  uint32_t wait_cycles = 0;
  int lock_wait_call_count = 0;
  while ((lock_value & kSpinLockHeld) != 0) {
    if ((lock_value & kWaitTimeMask) == 0) {
      // Flag a sleeper so that the holder's unlock knows.
      if (lockword_.compare_exchange_strong(lock_value, lock_value | kSpinLockSleeper,
                                            std::memory_order_relaxed, std::memory_order_relaxed)) {
        // A successful exchange leaves lock_value at the old word, so the flag is added by hand.
        lock_value |= kSpinLockSleeper;
      } else if ((lock_value & kSpinLockHeld) == 0) {
        lock_value = TryLockInternal(lock_value, wait_cycles);
        continue;
      } else if ((lock_value & kWaitTimeMask) == 0) {
        // The held word changed but still carries no flag, so flagging is retried before sleeping.
        continue;
      }
    }
    SpinLockDelay(&lockword_, lock_value, ++lock_wait_call_count, mode);
    lock_value = SpinLoop();
    wait_cycles = EncodeWaitCycles(wait_start_time, CycleClock::Now());
    lock_value = TryLockInternal(lock_value, wait_cycles);
  }
}

void SpinLock::SlowUnlock(uint32_t) {
  // Sleepers poll; the recorded wait would go to a contention profiler,
  // which this system does not have.
}

void SpinLock::EnableReschedulingAfterUnlock() { SchedulingGuard::EnableRescheduling(true); }

// Drops 7 low bits, clamps, then shifts past the 3 flag bits: 12800 ticks become 100, stored as
// 800. Under 128 ticks the result is the bare sleeper flag, 8; 128 to 255 ticks would also give 8
// and are moved to 16 to stay distinct.
uint32_t SpinLock::EncodeWaitCycles(int64_t wait_start_time, int64_t wait_end_time) {
  const int64_t scaled = (wait_end_time - wait_start_time) >> kProfileTimestampShift;
  uint32_t clamped = static_cast<uint32_t>(
      std::min<int64_t>(std::max<int64_t>(scaled, 0), static_cast<int64_t>(kMaxWaitTime)));
  uint32_t encoded = clamped << kLockwordReservedShift;
  if (encoded == 0) return kSpinLockSleeper;
  if (encoded == kSpinLockSleeper) return kSpinLockSleeper << 1;
  return encoded;
}

}  // namespace keel::base_internal
