// Clocks: the system time, the local calendar time, a monotonic counter and
// the processor's time-stamp counter with its measured frequency. Each
// operation maps to one call of the platform the libraries were shaped
// after (GetSystemTimeAsFileTime, GetLocalTime, QueryPerformanceCounter);
// this is the Linux version, over clock_gettime. Every function is safe on
// any thread and none of them allocates.
#ifndef PLATFORM_TIME_CLOCK_H_
#define PLATFORM_TIME_CLOCK_H_

#include <cstdint>

namespace platform {

// System time in microseconds since the Unix epoch.
int64_t SystemTimeMicros();

// The local calendar time, to the millisecond.
struct LocalTime {
  int year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
  int millisecond;
};
// In UTC when the C library cannot read the local zone safely
// (platform/time/zone_file.h).
LocalTime GetLocalTime();

// The calendar time of unix_seconds + offset_seconds (a UTC time moved by a
// zone's offset east of UTC) with the given millisecond. Arithmetic only:
// no locks, no allocation, safe inside a signal handler.
LocalTime CalendarTime(int64_t unix_seconds, int64_t offset_seconds, int millisecond);

// The local zone's offset east of UTC now, in seconds; 0 when the local
// zone cannot be read safely.
int64_t CurrentUtcOffsetSeconds();

// A monotonic counter and its ticks per second.
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Reads the processor's time-stamp counter (a monotonic substitute on
// processors that have none); platform/time/tsc.h has the inline form.
uint64_t ReadTimeStampCounter();

// Frequency of the time-stamp counter in Hz, measured once against the
// monotonic clock (there is no registry value to read it from here);
// 0 when it cannot be measured.
double NominalProcessorFrequencyHz();

}  // namespace platform

#endif  // PLATFORM_TIME_CLOCK_H_
