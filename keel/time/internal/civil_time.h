// Proleptic-Gregorian civil time with 64-bit years. A CivilSecond is always
// normalised (month 1-12, day valid for its month, hour 0-23, minute and
// second 0-59); construction carries out-of-range fields into the next
// larger one with floor division, so negative fields borrow. Years beyond
// the int64 range wrap. Values are plain data, safe to share.
#ifndef KEEL_TIME_INTERNAL_CIVIL_TIME_H_
#define KEEL_TIME_INTERNAL_CIVIL_TIME_H_

#include <compare>
#include <cstdint>
#include <limits>

namespace keel {
namespace time_internal {
namespace cctz {

using int128 = __int128;

namespace civil_internal {

// Beyond this magnitude of years the arithmetic switches to 128 bits.
inline constexpr int64_t kFastYearLimit = int64_t{1} << 31;

// Rounds towards negative infinity for b > 0, where C++ division truncates: -1 / 60 gives -1, and
// FloorMod gives the matching 59.
template <typename T>
constexpr T FloorDiv(T a, T b) {
  const T q = a / b;
  return (a % b < 0) ? q - 1 : q;
}
template <typename T>
constexpr T FloorMod(T a, T b) {
  const T r = a % b;
  return r < 0 ? r + b : r;
}

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly.
constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d (m 1-12, d 1-31), counted in 400-year
// cycles of 146,097 days.
template <typename T>
constexpr T DaysFromCivil(T y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month formula.
  y -= (m <= 2) ? 1 : 0;
  // Subtracting 399 makes the truncating division round down: y = -1 gives era -1 and yoe 399.
  const T era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = static_cast<int64_t>(y - era * 400);    // [0, 399]
  const int64_t mp = m > 2 ? m - 3 : m + 9;                   // March first
  // Five months from March span 153 days, and the formula spreads them correctly: April (mp 1)
  // starts at day 31, May (mp 2) at day 61.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;             // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  // 719468 moves day 0 from 0000-03-01 to 1970-01-01. That date has era 4, yoe 369 and doy 306, so
  // doe is 135080 and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<T>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same years that start in March.
template <typename T>
constexpr void CivilFromDays(T z, T* y, int* m, int* d) {
  z += 719468;
  const T era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = static_cast<int64_t>(z - era * 146097);  // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // the cycle: 146096 would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<T>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace civil_internal

// Fields are kept normalised, so a date and time has one representation; the comparisons and the
// carries in Add depend on that.
class CivilSecond {
 public:
  // 1970-01-01 00:00:00.
  constexpr CivilSecond() = default;
  // Normalises the fields with carries.
  constexpr CivilSecond(int64_t year, int64_t month = 1, int64_t day = 1, int64_t hour = 0,
                        int64_t minute = 0, int64_t second = 0) {
    Normalize(year, month, day, hour, minute, second);
  }

  constexpr int64_t year() const { return y_; }
  constexpr int month() const { return m_; }
  constexpr int day() const { return d_; }
  constexpr int hour() const { return hh_; }
  constexpr int minute() const { return mm_; }
  constexpr int second() const { return ss_; }

  static constexpr CivilSecond Max() {
    return CivilSecond(std::numeric_limits<int64_t>::max(), 12, 31, 23, 59, 59);
  }
  static constexpr CivilSecond Min() {
    return CivilSecond(std::numeric_limits<int64_t>::min(), 1, 1, 0, 0, 0);
  }

  friend constexpr bool operator==(const CivilSecond&, const CivilSecond&) = default;
  friend constexpr std::strong_ordering operator<=>(const CivilSecond& a, const CivilSecond& b) {
    if (auto c = a.y_ <=> b.y_; c != 0) return c;
    if (auto c = a.m_ <=> b.m_; c != 0) return c;
    if (auto c = a.d_ <=> b.d_; c != 0) return c;
    if (auto c = a.hh_ <=> b.hh_; c != 0) return c;
    if (auto c = a.mm_ <=> b.mm_; c != 0) return c;
    return a.ss_ <=> b.ss_;
  }

  // n seconds later (earlier for negative n); any int64 n.
  friend constexpr CivilSecond operator+(CivilSecond c, int64_t n) { return c.Add(n); }
  friend constexpr CivilSecond operator-(CivilSecond c, int64_t n) {
    // Negating the smallest int64 would overflow, so that case is added in two steps.
    return n == std::numeric_limits<int64_t>::min()
               ? c.Add(std::numeric_limits<int64_t>::max()).Add(1)
               : c.Add(-n);
  }
  CivilSecond& operator+=(int64_t n) { return *this = *this + n; }
  CivilSecond& operator-=(int64_t n) { return *this = *this - n; }
  // a - b in seconds, saturated to the int64 range.
  friend constexpr int64_t operator-(const CivilSecond& a, const CivilSecond& b) {
    // 128 bits are needed because the years span the whole int64 range, and their distance in
    // seconds far exceeds it.
    const int128 d = a.Seconds128() - b.Seconds128();
    if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }

  // Exact seconds since 1970-01-01 00:00:00.
  constexpr int128 Seconds128() const {
    const int64_t sod = hh_ * 3600 + mm_ * 60 + ss_;
    // Within 2^31 years the day count stays below 10^12 and the seconds below 10^17, so 64-bit
    // arithmetic cannot overflow.
    if (y_ < civil_internal::kFastYearLimit && y_ > -civil_internal::kFastYearLimit) {
      return civil_internal::DaysFromCivil<int64_t>(y_, m_, d_) * 86400 + sod;
    }
    return civil_internal::DaysFromCivil<int128>(y_, m_, d_) * 86400 + sod;
  }

 private:
  constexpr void Normalize(int64_t y, int64_t mo, int64_t d, int64_t hh, int64_t mi, int64_t ss) {
    using civil_internal::FloorDiv;
    using civil_internal::FloorMod;
    // Carries run from the smallest field up, in 128 bits because a field may already be near the
    // int64 limits. For 23:59:60 the second becomes 0, mi2 60, hh2 24 and carry_days 1.
    const int128 mi2 = int128{mi} + FloorDiv<int64_t>(ss, 60);
    ss_ = static_cast<int8_t>(FloorMod<int64_t>(ss, 60));
    const int128 hh2 = int128{hh} + FloorDiv<int128>(mi2, 60);
    mm_ = static_cast<int8_t>(FloorMod<int128>(mi2, 60));
    const int128 carry_days = FloorDiv<int128>(hh2, 24);
    hh_ = static_cast<int8_t>(FloorMod<int128>(hh2, 24));
    // The month is taken from 0 for the division: month 0 becomes December of the year before,
    // month 13 January of the next.
    const int128 y2 = int128{y} + FloorDiv<int64_t>(mo - 1, 12);
    const int m2 = static_cast<int>(FloorMod<int64_t>(mo - 1, 12)) + 1;
    // Counting on from the first of the month lets any day number work: February 29 of 2023 comes
    // out as March 1, and day 0 as the last day of the month before.
    const int128 days =
        civil_internal::DaysFromCivil<int128>(y2, m2, 1) + (int128{d} - 1) + carry_days;
    SetDays(days);
  }

  constexpr void SetDays(int128 days) {
    int m = 1, d = 1;
    int128 y = 0;
    civil_internal::CivilFromDays<int128>(days, &y, &m, &d);
    y_ = static_cast<int64_t>(static_cast<uint64_t>(y));  // wraps beyond int64
    m_ = static_cast<int8_t>(m);
    d_ = static_cast<int8_t>(d);
  }

  constexpr CivilSecond Add(int64_t n) const {
    using civil_internal::FloorDiv;
    using civil_internal::FloorMod;
    CivilSecond r = *this;
    // Floor division leaves a non-negative second of day: -1 from midnight gives dd = -1 and sod =
    // 86399, which is 23:59:59 the day before.
    int64_t dd = FloorDiv<int64_t>(n, 86400);
    int64_t sod = hh_ * 3600 + mm_ * 60 + ss_ + FloorMod<int64_t>(n, 86400);
    // Both summands are below 86400, so one extra day is the most that can carry.
    if (sod >= 86400) {
      sod -= 86400;
      ++dd;
    }
    r.hh_ = static_cast<int8_t>(sod / 3600);
    r.mm_ = static_cast<int8_t>(sod / 60 % 60);
    r.ss_ = static_cast<int8_t>(sod % 60);
    if (dd == 0) return r;
    // Most steps stay inside the month.
    if (dd > 0 && dd <= 27 && d_ + dd <= 28) {
      // Day 28 exists in every month, so no month length has to be checked.
      r.d_ = static_cast<int8_t>(d_ + dd);
      return r;
    }
    if (y_ < civil_internal::kFastYearLimit && y_ > -civil_internal::kFastYearLimit &&
        dd < (int64_t{1} << 50) && dd > -(int64_t{1} << 50)) {
      int64_t y = 0;
      int m = 1, d = 1;
      civil_internal::CivilFromDays<int64_t>(
          civil_internal::DaysFromCivil<int64_t>(y_, m_, d_) + dd, &y, &m, &d);
      r.y_ = y;
      r.m_ = static_cast<int8_t>(m);
      r.d_ = static_cast<int8_t>(d);
      return r;
    }
    // For distant years the day count is done in 128 bits, and SetDays wraps a year that leaves
    // the int64 range.
    r.SetDays(civil_internal::DaysFromCivil<int128>(y_, m_, d_) + dd);
    return r;
  }

  int64_t y_ = 1970;
  int8_t m_ = 1;
  int8_t d_ = 1;
  int8_t hh_ = 0;
  int8_t mm_ = 0;
  int8_t ss_ = 0;
};

// Monday 0 to Sunday 6.
constexpr int GetWeekday(const CivilSecond& cs) {
  int128 days = 0;
  if (cs.year() < civil_internal::kFastYearLimit && cs.year() > -civil_internal::kFastYearLimit) {
    days = civil_internal::DaysFromCivil<int64_t>(cs.year(), cs.month(), cs.day());
  } else {
    days = civil_internal::DaysFromCivil<int128>(cs.year(), cs.month(), cs.day());
  }
  // Day 0 is a Thursday, 3 when Monday is 0. FloorMod keeps earlier days in range: day -1 gives 2,
  // Wednesday.
  return static_cast<int>(civil_internal::FloorMod<int128>(days + 3, 7));  // 1970-01-01: Thursday
}

// 1 to 366.
constexpr int GetYearDay(const CivilSecond& cs) {
  // Days before each month in a common year; the leap day is added from March on, so 2024-03-01 is
  // 59 + 1 + 1 = 61.
  constexpr int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kCum[cs.month() - 1] + cs.day() +
         (cs.month() > 2 && civil_internal::IsLeapYear(cs.year()) ? 1 : 0);
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_CIVIL_TIME_H_
