// The current time and sleeping. GetCurrentTimeNanos interpolates between
// samples of the system time with the processor's time-stamp counter: on
// its fast path it reads the counter and five words, with no system call
// and no lock. All functions are thread-safe.
#ifndef KEEL_TIME_CLOCK_H_
#define KEEL_TIME_CLOCK_H_

#include <cstdint>

#include "keel/time/time.h"

namespace keel {

// The current wall-clock time.
Time Now();

// Nanoseconds since the Unix epoch.
int64_t GetCurrentTimeNanos();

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
