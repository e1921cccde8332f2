// SpinLockWait moves a 32-bit word through a table of allowed transitions,
// sleeping between attempts; nothing wakes a sleeper, waiters poll with a
// back-off that grows from a zero-length sleep to a few milliseconds.
#ifndef KEEL_BASE_SPINLOCK_WAIT_H_
#define KEEL_BASE_SPINLOCK_WAIT_H_

#include <atomic>
#include <cstdint>

#include "keel/base/scheduling_mode.h"

namespace keel::base_internal {

struct SpinLockWaitTransition {
  uint32_t from;
  uint32_t to;
  bool done;
};

// Waits until the word holds a `from` value of trans[0..n) and applies that
// transition; returns the value read when a transition with `done` applied.
uint32_t SpinLockWait(std::atomic<uint32_t>* w, int n, const SpinLockWaitTransition trans[],
                      SchedulingMode scheduling_mode);

// One back-off step for the loop-th retry (see SpinLockSuggestedDelayNS).
void SpinLockDelay(std::atomic<uint32_t>* w, uint32_t value, int loop, SchedulingMode mode);

// Wakes waiters of the word; nothing to do here since they poll.
inline void SpinLockWake(std::atomic<uint32_t>*, bool) {}

// The randomized delay in nanoseconds for the loop-th retry: 131072 << (loop
// / 8, loop capped at 32) with random low bits.
int SpinLockSuggestedDelayNS(int loop);

}  // namespace keel::base_internal

#endif  // KEEL_BASE_SPINLOCK_WAIT_H_
