// Clocks over the system time as a file time, the local calendar time and
// the performance counter; the time-stamp counter's frequency is the
// processor's nominal one from the registry, measured when that is missing.
#include "platform/win_api.h"

#include "platform/time/clock.h"
#include "platform/time/tsc.h"

namespace platform {
namespace {

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000;

double MeasuredFrequencyHz() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER t0;
  LARGE_INTEGER t1;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&t0);
  const uint64_t c0 = ReadTsc();
  Sleep(10);
  QueryPerformanceCounter(&t1);
  const uint64_t c1 = ReadTsc();
  if (t1.QuadPart <= t0.QuadPart || c1 <= c0 || frequency.QuadPart <= 0) return 0;
  const double seconds =
      static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(frequency.QuadPart);
  return static_cast<double>(c1 - c0) / seconds;
}

}  // namespace

int64_t SystemTimeMicros() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t ticks =
      (static_cast<int64_t>(now.dwHighDateTime) << 32) | static_cast<int64_t>(now.dwLowDateTime);
  return (ticks - kUnixEpochInFileTime) / 10;
}

LocalTime GetLocalTime() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

int64_t CurrentUtcOffsetSeconds() {
  TIME_ZONE_INFORMATION zone;
  const DWORD kind = GetTimeZoneInformation(&zone);
  if (kind == TIME_ZONE_ID_INVALID) return 0;
  LONG bias = zone.Bias;
  if (kind == TIME_ZONE_ID_DAYLIGHT) {
    bias += zone.DaylightBias;
  } else if (kind == TIME_ZONE_ID_STANDARD) {
    bias += zone.StandardBias;
  }
  // The bias is minutes west of UTC.
  return -static_cast<int64_t>(bias) * 60;
}

int64_t PerformanceCounter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

int64_t PerformanceFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

uint64_t ReadTimeStampCounter() { return ReadTsc(); }

double NominalProcessorFrequencyHz() {
  DWORD mhz = 0;
  DWORD size = sizeof(mhz);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   L"~MHz", RRF_RT_REG_DWORD, nullptr, &mhz, &size) == ERROR_SUCCESS &&
      mhz > 0) {
    return static_cast<double>(mhz) * 1e6;
  }
  return MeasuredFrequencyHz();
}

}  // namespace platform
