// Value types for time. keel::Duration is a signed span with quarter-
// nanosecond resolution and two infinities; keel::Time is an instant, the
// Duration since the Unix epoch. All arithmetic saturates: overflow gives
// the infinities or the integer limits, nothing fails. Values are plain data
// and safe to copy between threads.
#ifndef KEEL_TIME_TIME_H_
#define KEEL_TIME_TIME_H_

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <limits>
#include <string>
#include <type_traits>

#include "keel/time/internal/civil_time.h"

namespace keel {

class Duration;
class Time;

namespace time_internal {
constexpr int64_t kTicksPerNanosecond = 4;
constexpr int64_t kTicksPerSecond = 1000 * 1000 * 1000 * kTicksPerNanosecond;
constexpr Duration MakeDuration(int64_t hi, uint32_t lo);
constexpr Duration MakeDuration(int64_t hi, int64_t lo);
constexpr int64_t GetRepHi(Duration d);
constexpr uint32_t GetRepLo(Duration d);
constexpr Time FromUnixDuration(Duration d);
constexpr Duration ToUnixDuration(Time t);
}  // namespace time_internal

class Duration {
 public:
  constexpr Duration() : rep_hi_(0), rep_lo_(0) {}
  constexpr Duration(const Duration&) = default;
  Duration& operator=(const Duration&) = default;

  Duration& operator+=(Duration d);
  Duration& operator-=(Duration d);
  Duration& operator*=(int64_t r);
  Duration& operator/=(int64_t r);
  Duration& operator%=(Duration rhs);
  Duration& operator*=(double r);
  Duration& operator/=(double r);
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Duration& operator*=(T r) {
    return *this *= static_cast<int64_t>(r);
  }
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Duration& operator/=(T r) {
    return *this /= static_cast<int64_t>(r);
  }

 private:
  friend constexpr int64_t time_internal::GetRepHi(Duration d);
  friend constexpr uint32_t time_internal::GetRepLo(Duration d);
  friend constexpr Duration time_internal::MakeDuration(int64_t hi, uint32_t lo);

  // Whole seconds as two 32-bit halves, so the type is 4-byte aligned.
  class HiRep {
   public:
    constexpr HiRep() : lo_(0), hi_(0) {}
    constexpr HiRep(int64_t value)  // NOLINT: implicit by design
        : lo_(static_cast<uint32_t>(static_cast<uint64_t>(value))),
          hi_(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32)) {}
    constexpr int64_t Get() const {
      return static_cast<int64_t>((static_cast<uint64_t>(hi_) << 32) | lo_);
    }

   private:
    uint32_t lo_;
    uint32_t hi_;
  };

  constexpr Duration(int64_t hi, uint32_t lo) : rep_hi_(hi), rep_lo_(lo) {}

  HiRep rep_hi_;
  uint32_t rep_lo_;  // ticks in the second; ~0U marks an infinity
};

namespace time_internal {
constexpr Duration MakeDuration(int64_t hi, uint32_t lo) { return Duration(hi, lo); }
constexpr Duration MakeDuration(int64_t hi, int64_t lo) {
  return MakeDuration(hi, static_cast<uint32_t>(lo));
}
constexpr int64_t GetRepHi(Duration d) { return d.rep_hi_.Get(); }
constexpr uint32_t GetRepLo(Duration d) { return d.rep_lo_; }
constexpr bool IsInfiniteDuration(Duration d) { return GetRepLo(d) == ~0U; }
constexpr int64_t NegateAndSubtractOne(int64_t n) { return -(n + 1); }
}  // namespace time_internal

constexpr Duration ZeroDuration() { return Duration(); }
constexpr Duration InfiniteDuration() {
  return time_internal::MakeDuration(std::numeric_limits<int64_t>::max(), ~0U);
}

// Comparisons.
constexpr bool operator<(Duration lhs, Duration rhs) {
  return time_internal::GetRepHi(lhs) != time_internal::GetRepHi(rhs)
             ? time_internal::GetRepHi(lhs) < time_internal::GetRepHi(rhs)
         : time_internal::GetRepHi(lhs) == std::numeric_limits<int64_t>::min()
             ? time_internal::GetRepLo(lhs) + 1 < time_internal::GetRepLo(rhs) + 1
             : time_internal::GetRepLo(lhs) < time_internal::GetRepLo(rhs);
}
constexpr bool operator>(Duration lhs, Duration rhs) { return rhs < lhs; }
constexpr bool operator>=(Duration lhs, Duration rhs) { return !(lhs < rhs); }
constexpr bool operator<=(Duration lhs, Duration rhs) { return !(rhs < lhs); }
constexpr bool operator==(Duration lhs, Duration rhs) {
  return time_internal::GetRepHi(lhs) == time_internal::GetRepHi(rhs) &&
         time_internal::GetRepLo(lhs) == time_internal::GetRepLo(rhs);
}
constexpr bool operator!=(Duration lhs, Duration rhs) { return !(lhs == rhs); }

constexpr Duration operator-(Duration d) {
  using time_internal::GetRepHi;
  using time_internal::GetRepLo;
  using time_internal::MakeDuration;
  return GetRepLo(d) == 0 ? (GetRepHi(d) == std::numeric_limits<int64_t>::min()
                                 ? InfiniteDuration()
                                 : MakeDuration(-GetRepHi(d), uint32_t{0}))
         : time_internal::IsInfiniteDuration(d)
             ? (GetRepHi(d) < 0 ? InfiniteDuration()
                                : MakeDuration(std::numeric_limits<int64_t>::min(), ~0U))
             : MakeDuration(time_internal::NegateAndSubtractOne(GetRepHi(d)),
                            static_cast<uint32_t>(time_internal::kTicksPerSecond - GetRepLo(d)));
}

inline Duration operator+(Duration lhs, Duration rhs) { return lhs += rhs; }
inline Duration operator-(Duration lhs, Duration rhs) { return lhs -= rhs; }
template <typename T>
Duration operator*(Duration lhs, T rhs) {
  return lhs *= rhs;
}
template <typename T>
Duration operator*(T lhs, Duration rhs) {
  return rhs *= lhs;
}
template <typename T>
Duration operator/(Duration lhs, T rhs) {
  return lhs /= rhs;
}
inline Duration operator%(Duration lhs, Duration rhs) { return lhs %= rhs; }

// Quotient rounded toward zero; *rem gets the rest with num's sign. An
// infinite num or a zero den gives the int64 limit of the quotient's sign
// and an infinite remainder; an infinite den gives 0 and num. With satq a
// quotient beyond int64 is clamped.
int64_t IDivDuration(bool satq, Duration num, Duration den, Duration* rem);
inline int64_t IDivDuration(Duration num, Duration den, Duration* rem) {
  return IDivDuration(true, num, den, rem);
}
inline int64_t operator/(Duration lhs, Duration rhs) { return IDivDuration(true, lhs, rhs, &lhs); }
// Floating-point quotient; infinities as IEEE infinities.
double FDivDuration(Duration num, Duration den);

Duration Trunc(Duration d, Duration unit);
Duration Floor(Duration d, Duration unit);
Duration Ceil(Duration d, Duration unit);
inline Duration AbsDuration(Duration d) { return (d < ZeroDuration()) ? -d : d; }

// Factories. Integer arguments are exact (saturating to infinity); double
// arguments round to the nearest tick.
constexpr Duration Nanoseconds(int64_t n);
constexpr Duration Microseconds(int64_t n);
constexpr Duration Milliseconds(int64_t n);
constexpr Duration Seconds(int64_t n);
constexpr Duration Minutes(int64_t n);
constexpr Duration Hours(int64_t n);
// Other integer types convert exactly (without these, int arguments would be
// ambiguous between the int64_t and double forms).
namespace time_internal {
template <typename T>
concept DurationIntegral = std::is_integral_v<T> && !std::is_same_v<T, int64_t>;
}  // namespace time_internal
template <time_internal::DurationIntegral T>
constexpr Duration Nanoseconds(T n) {
  return Nanoseconds(static_cast<int64_t>(n));
}
template <time_internal::DurationIntegral T>
constexpr Duration Microseconds(T n) {
  return Microseconds(static_cast<int64_t>(n));
}
template <time_internal::DurationIntegral T>
constexpr Duration Milliseconds(T n) {
  return Milliseconds(static_cast<int64_t>(n));
}
template <time_internal::DurationIntegral T>
constexpr Duration Seconds(T n) {
  return Seconds(static_cast<int64_t>(n));
}
template <time_internal::DurationIntegral T>
constexpr Duration Minutes(T n) {
  return Minutes(static_cast<int64_t>(n));
}
template <time_internal::DurationIntegral T>
constexpr Duration Hours(T n) {
  return Hours(static_cast<int64_t>(n));
}
Duration Nanoseconds(double n);
Duration Microseconds(double n);
Duration Milliseconds(double n);
Duration Seconds(double n);
Duration Minutes(double n);
Duration Hours(double n);

// Whole units, rounded toward zero; infinities give the int64 limits.
int64_t ToInt64Nanoseconds(Duration d);
int64_t ToInt64Microseconds(Duration d);
int64_t ToInt64Milliseconds(Duration d);
int64_t ToInt64Seconds(Duration d);
int64_t ToInt64Minutes(Duration d);
int64_t ToInt64Hours(Duration d);
double ToDoubleNanoseconds(Duration d);
double ToDoubleMicroseconds(Duration d);
double ToDoubleMilliseconds(Duration d);
double ToDoubleSeconds(Duration d);

std::chrono::nanoseconds ToChronoNanoseconds(Duration d);
Duration FromChrono(std::chrono::nanoseconds d);

// "72h3m0.5s" style text; "inf" and "-inf" for the infinities.
std::string FormatDuration(Duration d);
std::ostream& operator<<(std::ostream& os, Duration d);

// Instants.
class Time {
 public:
  constexpr Time() = default;
  constexpr Time(const Time&) = default;
  Time& operator=(const Time&) = default;

  Time& operator+=(Duration d) {
    rep_ += d;
    return *this;
  }
  Time& operator-=(Duration d) {
    rep_ -= d;
    return *this;
  }

 private:
  friend constexpr Time time_internal::FromUnixDuration(Duration d);
  friend constexpr Duration time_internal::ToUnixDuration(Time t);
  friend constexpr bool operator<(Time lhs, Time rhs);
  friend constexpr bool operator==(Time lhs, Time rhs);
  friend Duration operator-(Time lhs, Time rhs);
  constexpr explicit Time(Duration rep) : rep_(rep) {}
  Duration rep_;
};

constexpr bool operator<(Time lhs, Time rhs) { return lhs.rep_ < rhs.rep_; }
constexpr bool operator>(Time lhs, Time rhs) { return rhs < lhs; }
constexpr bool operator>=(Time lhs, Time rhs) { return !(lhs < rhs); }
constexpr bool operator<=(Time lhs, Time rhs) { return !(rhs < lhs); }
constexpr bool operator==(Time lhs, Time rhs) { return lhs.rep_ == rhs.rep_; }
constexpr bool operator!=(Time lhs, Time rhs) { return !(lhs == rhs); }
inline Time operator+(Time lhs, Duration rhs) { return lhs += rhs; }
inline Time operator+(Duration lhs, Time rhs) { return rhs += lhs; }
inline Time operator-(Time lhs, Duration rhs) { return lhs -= rhs; }
inline Duration operator-(Time lhs, Time rhs) { return lhs.rep_ - rhs.rep_; }

namespace time_internal {
constexpr Time FromUnixDuration(Duration d) { return Time(d); }
constexpr Duration ToUnixDuration(Time t) { return t.rep_; }
}  // namespace time_internal

constexpr Time UnixEpoch() { return Time(); }
constexpr Time InfiniteFuture() { return time_internal::FromUnixDuration(InfiniteDuration()); }
constexpr Time InfinitePast() {
  return time_internal::FromUnixDuration(
      time_internal::MakeDuration(std::numeric_limits<int64_t>::min(), ~0U));
}

constexpr Time FromUnixNanos(int64_t ns);
constexpr Time FromUnixMicros(int64_t us);
constexpr Time FromUnixMillis(int64_t ms);
constexpr Time FromUnixSeconds(int64_t s);
constexpr Time FromTimeT(time_t t);

// Time since the epoch in whole units, rounded toward negative infinity.
int64_t ToUnixNanos(Time t);
int64_t ToUnixMicros(Time t);
int64_t ToUnixMillis(Time t);
int64_t ToUnixSeconds(Time t);
time_t ToTimeT(Time t);
double ToUDate(Time t);  // milliseconds since the epoch

// A timeval of 32-bit fields, as the peer systems of this library use it:
// clamped to {INT32_MIN, 0} and {INT32_MAX, 999999} outside that range.
struct Timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
};
Timeval32 ToTimeval(Time t);
timespec ToTimespec(Time t);
Time TimeFromTimespec(timespec ts);

// ---- time zones and formatting ----

// A civil second (see keel/time/internal/civil_time.h): year, month 1-12,
// day, hour, minute, second, always normalised.
using CivilSecond = time_internal::cctz::CivilSecond;

namespace time_internal {
namespace cctz {
class TimeZoneImpl;  // a loaded zone; owned by the zone registry, never freed
}  // namespace cctz
}  // namespace time_internal

// A loaded time zone; a null implementation means UTC. Cheap to copy.
class TimeZone {
 public:
  TimeZone() = default;  // UTC
  explicit TimeZone(const time_internal::cctz::TimeZoneImpl* impl) : impl_(impl) {}

  std::string name() const;

  struct CivilInfo {
    CivilSecond cs;
    Duration subsecond;
    int offset;  // seconds east of UTC
    bool is_dst;
    const char* zone_abbr;
  };
  // The civil time of t in this zone.
  CivilInfo At(Time t) const;

  const time_internal::cctz::TimeZoneImpl* impl() const { return impl_; }
  friend bool operator==(TimeZone a, TimeZone b) { return a.name() == b.name(); }
  friend bool operator!=(TimeZone a, TimeZone b) { return !(a == b); }

 private:
  const time_internal::cctz::TimeZoneImpl* impl_ = nullptr;
};

TimeZone UTCTimeZone();
// A zone east of UTC by seconds (clamped to less than a day).
TimeZone FixedTimeZone(int seconds);
// Loads the zone name into *tz; on failure *tz is UTC and false returns.
bool LoadTimeZone(const std::string& name, TimeZone* tz);
// The name of the local zone: TZ, else the system's configured zone, else
// "localtime"; one leading ':' dropped, "localtime" replaced by LOCALTIME.
std::string LocalTimeZoneName();
// The local zone, looked up anew on every call.
TimeZone LocalTimeZone();

// RFC 3339 with as many fraction digits as needed.
inline constexpr char RFC3339_full[] = "%Y-%m-%d%ET%H:%M:%E*S%Ez";
inline constexpr char RFC3339_sec[] = "%Y-%m-%d%ET%H:%M:%S%Ez";

// Formats t in tz: "infinite-future" and "infinite-past" for the
// infinities. Directives of its own: %Y %m %d %e %H %M %S %U %W %u %w %z
// %:z %Ez %::z %E*z %:::z %Z %s %ET %E*S %E*f %E#S %E#f (# fraction digits,
// at most 18 written) %E4Y %%; all others go through the C library's
// strftime.
std::string FormatTime(const std::string& format, Time t, TimeZone tz);
// RFC3339_full in the local zone.
std::string FormatTime(Time t);
// RFC3339_full in tz.
std::string FormatTime(Time t, TimeZone tz);
// RFC3339_full in UTC (stable output for logs and test failures).
std::ostream& operator<<(std::ostream& os, Time t);

// ---- inline definitions ----

namespace time_internal {

constexpr Duration FromUnitsFloor(int64_t v, int64_t n) {
  // v units of 1/n seconds, n dividing kTicksPerSecond.
  return MakeDuration(v / n - (v % n < 0 ? 1 : 0),
                      static_cast<uint32_t>((v % n + (v % n < 0 ? n : 0)) * (kTicksPerSecond / n)));
}

}  // namespace time_internal

constexpr Duration Nanoseconds(int64_t n) {
  return time_internal::FromUnitsFloor(n, 1000 * 1000 * 1000);
}
constexpr Duration Microseconds(int64_t n) { return time_internal::FromUnitsFloor(n, 1000 * 1000); }
constexpr Duration Milliseconds(int64_t n) { return time_internal::FromUnitsFloor(n, 1000); }
constexpr Duration Seconds(int64_t n) { return time_internal::MakeDuration(n, uint32_t{0}); }
constexpr Duration Minutes(int64_t n) {
  return (n <= (std::numeric_limits<int64_t>::max)() / 60 &&
          n >= (std::numeric_limits<int64_t>::min)() / 60)
             ? time_internal::MakeDuration(n * 60, uint32_t{0})
         : n > 0 ? InfiniteDuration()
                 : -InfiniteDuration();
}
constexpr Duration Hours(int64_t n) {
  return (n <= (std::numeric_limits<int64_t>::max)() / 3600 &&
          n >= (std::numeric_limits<int64_t>::min)() / 3600)
             ? time_internal::MakeDuration(n * 3600, uint32_t{0})
         : n > 0 ? InfiniteDuration()
                 : -InfiniteDuration();
}

constexpr Time FromUnixNanos(int64_t ns) {
  return time_internal::FromUnixDuration(Nanoseconds(ns));
}
constexpr Time FromUnixMicros(int64_t us) {
  return time_internal::FromUnixDuration(Microseconds(us));
}
constexpr Time FromUnixMillis(int64_t ms) {
  return time_internal::FromUnixDuration(Milliseconds(ms));
}
constexpr Time FromUnixSeconds(int64_t s) { return time_internal::FromUnixDuration(Seconds(s)); }
constexpr Time FromTimeT(time_t t) { return FromUnixSeconds(static_cast<int64_t>(t)); }

}  // namespace keel

#endif  // KEEL_TIME_TIME_H_
