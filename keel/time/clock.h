// The current time and sleeping. GetCurrentTimeNanos interpolates between
// samples of the system time with the processor's time-stamp counter: on
// its fast path it reads the counter and five words, with no system call
// and no lock. All functions are thread-safe.
#ifndef KEEL_TIME_CLOCK_H_
#define KEEL_TIME_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "keel/time/internal/clock_state.h"
#include "keel/time/time.h"
#include "platform/time/tsc.h"

namespace keel {

// Nanoseconds since the Unix epoch. The fast path is inline: a caller
// that reads the time on every event pays no call for it.
inline int64_t GetCurrentTimeNanos() {
  using time_internal::clock_state;
  const uint64_t now_cycles = platform::ReadTsc();
  const time_internal::ClockSample& s = clock_state.sample;
  const uint64_t seq_read0 = clock_state.seq.load(std::memory_order_acquire);
  const uint64_t base_ns = s.base_ns.load(std::memory_order_relaxed);
  const uint64_t base_cycles = s.base_cycles.load(std::memory_order_relaxed);
  const uint64_t ns_scaled_per_cycle = s.ns_scaled_per_cycle.load(std::memory_order_relaxed);
  const uint64_t min_cycles_per_sample = s.min_cycles_per_sample.load(std::memory_order_relaxed);
#ifndef KEEL_TIME_TSAN
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  const uint64_t seq_read1 = clock_state.seq.load(std::memory_order_relaxed);
  uint64_t delta_cycles;
  if (seq_read0 == seq_read1 && (seq_read0 & 1) == 0 &&
      (delta_cycles = now_cycles - base_cycles) < min_cycles_per_sample) [[likely]] {
    return static_cast<int64_t>(
        base_ns + ((delta_cycles * ns_scaled_per_cycle) >> time_internal::kNsScaleShift));
  }
  return time_internal::GetCurrentTimeNanosSlowPath();
}

// The current wall-clock time.
inline Time Now() {
  const int64_t n = GetCurrentTimeNanos();
  int64_t secs = n / 1000000000;
  int64_t rem = n % 1000000000;
  if (rem < 0) {
    secs -= 1;
    rem += 1000000000;
  }
  return time_internal::FromUnixDuration(
      time_internal::MakeDuration(secs, static_cast<uint32_t>(rem * 4)));
}

// Blocks the calling thread for d, in whole milliseconds (a remainder under
// 1 ms only gives up the time slice); does nothing for d <= 0.
void SleepFor(Duration d);

namespace time_internal {
// SleepFor with another millisecond sleeper, for tests.
void SleepForWith(Duration d, void (*sleep_ms)(uint32_t));
// Nanoseconds of the monotonic clock (the steady clock of the system).
int64_t MonotonicNanos();
}  // namespace time_internal

}  // namespace keel

#endif  // KEEL_TIME_CLOCK_H_
