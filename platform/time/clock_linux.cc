#include "platform/time/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/time/tsc.h"
#include "platform/time/zone_file.h"

namespace platform {
namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One reading of both clocks: the counter is read on both sides of the
// monotonic clock and the tightest of a few tries wins, so a preemption
// between the reads does not skew the pair.
void ReadClockPair(int64_t* ns, uint64_t* cycles) {
  uint64_t best = ~uint64_t{0};
  for (int i = 0; i < 5; ++i) {
    const uint64_t before = ReadTsc();
    const int64_t t = MonotonicNanos();
    const uint64_t after = ReadTsc();
    if (after - before < best) {
      best = after - before;
      *ns = t;
      *cycles = before + (after - before) / 2;
    }
  }
}

}  // namespace

int64_t SystemTimeMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

LocalTime GetLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int millisecond = static_cast<int>(now.tv_nsec / 1000000);
  tm local{};
  if (!CLibraryZoneIsSafe() || localtime_r(&now.tv_sec, &local) == nullptr)
    return CalendarTime(now.tv_sec, 0, millisecond);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     millisecond};
}

int64_t CurrentUtcOffsetSeconds() {
  const time_t now = time(nullptr);
  tm local{};
  if (!CLibraryZoneIsSafe() || localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

int64_t PerformanceCounter() { return MonotonicNanos(); }
int64_t PerformanceFrequency() { return 1000000000; }

uint64_t ReadTimeStampCounter() { return ReadTsc(); }

double NominalProcessorFrequencyHz() {
  int64_t t0;
  int64_t t1;
  uint64_t c0;
  uint64_t c1;
  ReadClockPair(&t0, &c0);
  timespec req = {0, 10000000};  // 10 ms keeps the error well under 0.1 %
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
  ReadClockPair(&t1, &c1);
  if (t1 <= t0 || c1 <= c0) return 0;
  return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
}

}  // namespace platform
