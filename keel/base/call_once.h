// One-time initialisation: keel::call_once(flag, fn, args...) runs fn once
// per flag; every caller returns only after it has finished. A waiter polls
// with a short back-off and never runs the function itself. When fn throws,
// the flag stays "running" and later callers keep waiting. A done flag costs
// one load and one comparison. LowLevelCallOnce is the same for the base
// library's own use (kernel-only scheduling mode).
#ifndef KEEL_BASE_CALL_ONCE_H_
#define KEEL_BASE_CALL_ONCE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "keel/base/scheduling_mode.h"
#include "keel/base/spinlock_wait.h"
#include "keel/base/thread_identity.h"

namespace keel {

class once_flag;

namespace base_internal {
std::atomic<uint32_t>* ControlWord(once_flag* flag);
}  // namespace base_internal

class once_flag {
 public:
  constexpr once_flag() : control_(0) {}
  once_flag(const once_flag&) = delete;
  once_flag& operator=(const once_flag&) = delete;

 private:
  friend std::atomic<uint32_t>* base_internal::ControlWord(once_flag* flag);
  std::atomic<uint32_t> control_;
};

namespace base_internal {

enum {
  kOnceInit = 0,
  kOnceRunning = 0x65C2937B,
  kOnceWaiter = 0x05A308D2,
  kOnceDone = 221,
};

inline std::atomic<uint32_t>* ControlWord(once_flag* flag) { return &flag->control_; }

// Raises the depth for kernel-only mode, lowers it on every exit.
class SchedulingHelper {
 public:
  explicit SchedulingHelper(SchedulingMode mode)
      : guard_result_(mode == SCHEDULE_KERNEL_ONLY && SchedulingGuard::DisableRescheduling()) {}
  ~SchedulingHelper() { SchedulingGuard::EnableRescheduling(guard_result_); }
  SchedulingHelper(const SchedulingHelper&) = delete;
  SchedulingHelper& operator=(const SchedulingHelper&) = delete;

 private:
  bool guard_result_;
};

template <typename Callable, typename... Args>
void CallOnceImpl(std::atomic<uint32_t>* control, SchedulingMode scheduling_mode, Callable&& fn,
                  Args&&... args) {
  static const SpinLockWaitTransition trans[] = {{kOnceInit, kOnceRunning, true},
                                                 {kOnceRunning, kOnceWaiter, false},
                                                 {kOnceDone, kOnceDone, true}};
  SchedulingHelper maybe_disable_scheduling(scheduling_mode);
  uint32_t old_control = kOnceInit;
  if (control->compare_exchange_strong(old_control, kOnceRunning, std::memory_order_relaxed,
                                       std::memory_order_relaxed) ||
      SpinLockWait(control, 3, trans, scheduling_mode) == kOnceInit) {
    std::invoke(std::forward<Callable>(fn), std::forward<Args>(args)...);
    old_control = control->exchange(kOnceDone, std::memory_order_release);
    if (old_control == kOnceWaiter) SpinLockWake(control, true);
  }
}

template <typename Callable, typename... Args>
void LowLevelCallOnce(keel::once_flag* flag, Callable&& fn, Args&&... args) {
  std::atomic<uint32_t>* once = ControlWord(flag);
  if (once->load(std::memory_order_acquire) != kOnceDone) {
    CallOnceImpl(once, SCHEDULE_KERNEL_ONLY, std::forward<Callable>(fn),
                 std::forward<Args>(args)...);
  }
}

}  // namespace base_internal

template <typename Callable, typename... Args>
void call_once(keel::once_flag& flag, Callable&& fn, Args&&... args) {
  std::atomic<uint32_t>* once = base_internal::ControlWord(&flag);
  if (once->load(std::memory_order_acquire) != base_internal::kOnceDone) {
    base_internal::CallOnceImpl(once, base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL,
                                std::forward<Callable>(fn), std::forward<Args>(args)...);
  }
}

}  // namespace keel

#endif  // KEEL_BASE_CALL_ONCE_H_
