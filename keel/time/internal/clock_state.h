// The state of the current time (keel/time/clock.h): the sample the fast
// path interpolates from, and what the slow path keeps under its lock. In
// a header so that the fast path is inlined where the time is read.
#ifndef KEEL_TIME_INTERNAL_CLOCK_STATE_H_
#define KEEL_TIME_INTERNAL_CLOCK_STATE_H_

#include <atomic>
#include <cstdint>

#include "keel/base/spinlock.h"

#if defined(__SANITIZE_THREAD__)
#define KEEL_TIME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEEL_TIME_TSAN 1
#endif
#endif

namespace keel::time_internal {

inline constexpr int kNsScaleShift = 30;

struct ClockSample {
  std::atomic<uint64_t> raw_ns{0};
  std::atomic<uint64_t> base_ns{0};
  std::atomic<uint64_t> base_cycles{0};
  std::atomic<uint64_t> ns_scaled_per_cycle{0};
  std::atomic<uint64_t> min_cycles_per_sample{0};
};

struct ClockState {
  std::atomic<uint64_t> seq{0};
  ClockSample sample;
  // Written only under lock.
  uint64_t last_now_cycles = 0;
  std::atomic<uint64_t> approx_syscall_cycles{10000};
  std::atomic<int> seen_smaller{0};
  base_internal::SpinLock lock{base_internal::SCHEDULE_KERNEL_ONLY};
};

extern ClockState clock_state;

// The slow path of GetCurrentTimeNanos: reads the system time under the
// lock and refreshes the sample when it is due.
int64_t GetCurrentTimeNanosSlowPath();

}  // namespace keel::time_internal

#endif  // KEEL_TIME_INTERNAL_CLOCK_STATE_H_
