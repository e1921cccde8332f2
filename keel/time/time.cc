/*
 * Does saturating arithmetic on durations and converts durations and times to and from integers,
 * doubles, text and C library structs. A duration is a count of whole seconds rounded down plus a
 * non-negative count of ticks below one second, so -0.25 s is held as -1 s and three quarters of a
 * second in ticks. Sums work on that pair directly, while integer scaling and general division go
 * through a 128-bit tick magnitude with the sign kept apart. Infinities are sorted out before that
 * magnitude is taken, since it has meaning only for finite values.
 */
#include "keel/time/time.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

namespace keel {
namespace {

using time_internal::GetRepHi;
using time_internal::GetRepLo;
using time_internal::IsInfiniteDuration;
using time_internal::kTicksPerNanosecond;
using time_internal::kTicksPerSecond;
using time_internal::MakeDuration;
using time_internal::NegateAndSubtractOne;

// 128-bit arithmetic of the tick counts.
using uint128 = unsigned __int128;

constexpr int64_t kint64max = std::numeric_limits<int64_t>::max();
constexpr int64_t kint64min = std::numeric_limits<int64_t>::min();

// Sums of seconds are done on unsigned values, where overflow wraps by definition; signed overflow
// would be undefined and could not be tested for afterwards.
inline uint64_t EncodeTwosComp(int64_t v) { return static_cast<uint64_t>(v); }
inline int64_t DecodeTwosComp(uint64_t v) { return static_cast<int64_t>(v); }

inline uint64_t Uint128Low64(uint128 v) { return static_cast<uint64_t>(v); }
inline uint64_t Uint128High64(uint128 v) { return static_cast<uint64_t>(v >> 64); }

// The magnitude of d in ticks.
inline uint128 MakeU128Ticks(Duration d) {
  // Negative values are stored rounded down, so the seconds are moved up by one and the ticks are
  // counted from the other side: -0.25 s is {-1, 3000000000} with 4000000000 ticks to the second
  // and becomes 0 s and 1000000000 ticks. Adding one before negating also keeps -2^63 from
  // overflowing.
  int64_t rep_hi = GetRepHi(d);
  uint32_t rep_lo = GetRepLo(d);
  if (rep_hi < 0) {
    ++rep_hi;
    rep_hi = -rep_hi;
    rep_lo = static_cast<uint32_t>(kTicksPerSecond - rep_lo);
  }
  uint128 u128 = static_cast<uint64_t>(rep_hi);
  u128 *= static_cast<uint64_t>(kTicksPerSecond);
  u128 += rep_lo;
  return u128;
}

// A tick count back to a duration; too large becomes an infinity, but
// exactly -2^63 seconds stays finite.
inline Duration MakeDurationFromU128(uint128 u128, bool is_neg) {
  int64_t rep_hi;
  uint32_t rep_lo;
  const uint64_t h64 = Uint128High64(u128);
  const uint64_t l64 = Uint128Low64(u128);
  // Counts that fit in 64 bits avoid the costlier 128-bit division.
  if (h64 == 0) {
    const uint64_t hi = l64 / kTicksPerSecond;
    rep_hi = static_cast<int64_t>(hi);
    rep_lo = static_cast<uint32_t>(l64 - hi * kTicksPerSecond);
  } else {
    // kMaxRepHi64 is the high 64 bits of (2^63 * kTicksPerSecond).
    const uint64_t kMaxRepHi64 = 0x77359400UL;
    // At 4000000000 ticks to the second, 2^63 seconds are 2000000000 * 2^64 ticks, so comparing
    // the high word alone decides whether the seconds still fit. Only the exact negative limit,
    // with a low word of zero, has a finite form.
    if (h64 >= kMaxRepHi64) {
      if (is_neg && h64 == kMaxRepHi64 && l64 == 0) {
        return MakeDuration(kint64min, int64_t{0});
      }
      return is_neg ? -InfiniteDuration() : InfiniteDuration();
    }
    const uint128 kTicksPerSecond128 = static_cast<uint64_t>(kTicksPerSecond);
    const uint128 hi = u128 / kTicksPerSecond128;
    rep_hi = static_cast<int64_t>(Uint128Low64(hi));
    rep_lo = static_cast<uint32_t>(Uint128Low64(u128 - hi * kTicksPerSecond128));
  }
  if (is_neg) {
    // Returns to the rounded-down form: 1.25 s negated first gives -2 s, and the ticks become
    // 4000000000 - 1000000000, that is -2 s plus 0.75 s. With no ticks left over the extra second
    // is given back.
    rep_hi = NegateAndSubtractOne(rep_hi);
    if (rep_lo == 0) {
      ++rep_hi;
    } else {
      rep_lo = static_cast<uint32_t>(kTicksPerSecond - rep_lo);
    }
  }
  return MakeDuration(rep_hi, rep_lo);
}

inline uint128 SafeMultiply(uint128 a, uint128 b) {
  // b always fits in 64 bits.
  if (Uint128High64(a) == 0) return a * b;
  // A wrapped product divides back to something smaller than a. It is replaced by the largest
  // 128-bit value, which MakeDurationFromU128 turns into an infinity.
  const uint128 product = a * b;
  return (b == 0 || product / b == a) ? product : ~uint128{0};
}

// Handles common divisors in 64-bit arithmetic: 1 ns, 100 ns, 1 us and 1 ms for non-negative
// numerators, and whole positive seconds for either sign. Returns false with q and rem untouched
// when the general division must do the work.
inline bool IDivFastPath(const Duration num, const Duration den, int64_t* q, Duration* rem) {
  if (IsInfiniteDuration(num) || IsInfiniteDuration(den)) return false;
  int64_t num_hi = GetRepHi(num);
  uint32_t num_lo = GetRepLo(num);
  const int64_t den_hi = GetRepHi(den);
  const uint32_t den_lo = GetRepLo(den);
  if (den_hi == 0) {
    if (den_lo == kTicksPerNanosecond) {
      // The bound leaves room for the sub-second part, so neither the product nor the sum can
      // overflow. For example, 2.5 s gives 2 * 1000000000 + 10000000000 / 20, no: the ticks
      // 2000000000 / 4 add 500000000, making 2500000000.
      if (num_hi >= 0 && num_hi < (kint64max - kTicksPerSecond) / 1000000000) {
        *q = num_hi * 1000000000 + num_lo / kTicksPerNanosecond;
        *rem = MakeDuration(0, num_lo % den_lo);
        return true;
      }
    } else if (den_lo == 100 * kTicksPerNanosecond) {
      if (num_hi >= 0 && num_hi < (kint64max - kTicksPerSecond) / 10000000) {
        *q = num_hi * 10000000 + num_lo / (100 * kTicksPerNanosecond);
        *rem = MakeDuration(0, num_lo % den_lo);
        return true;
      }
    } else if (den_lo == 1000 * kTicksPerNanosecond) {
      if (num_hi >= 0 && num_hi < (kint64max - kTicksPerSecond) / 1000000) {
        *q = num_hi * 1000000 + num_lo / (1000 * kTicksPerNanosecond);
        *rem = MakeDuration(0, num_lo % den_lo);
        return true;
      }
    } else if (den_lo == 1000000 * kTicksPerNanosecond) {
      if (num_hi >= 0 && num_hi < (kint64max - kTicksPerSecond) / 1000) {
        *q = num_hi * 1000 + num_lo / (1000000 * kTicksPerNanosecond);
        *rem = MakeDuration(0, num_lo % den_lo);
        return true;
      }
    }
  } else if (den_hi > 0 && den_lo == 0) {
    // Dividing by a whole number of seconds.
    if (num_hi >= 0) {
      if (den_hi == 1) {
        *q = num_hi;
        *rem = MakeDuration(0, num_lo);
        return true;
      }
      *q = num_hi / den_hi;
      *rem = MakeDuration(num_hi % den_hi, num_lo);
      return true;
    }
    // The quotient must truncate toward zero, but the stored seconds are rounded down, so they are
    // first moved to the truncated value. For -7.5 s by 2 s, stored as {-8, half a second}, -7 / 2
    // gives -3 with remainder -1; the second taken back below makes the remainder {-2, half a
    // second}, which is -1.5 s.
    if (num_lo != 0) num_hi += 1;
    int64_t quotient = num_hi / den_hi;
    int64_t rem_sec = num_hi % den_hi;
    if (rem_sec > 0) {
      rem_sec -= den_hi;
      quotient += 1;
    }
    if (num_lo != 0) rem_sec -= 1;
    *q = quotient;
    *rem = MakeDuration(rem_sec, num_lo);
    return true;
  }
  return false;
}

// Floors the quotient of d by unit (used by the Unix conversions).
inline int64_t FloorToUnit(Duration d, Duration unit) {
  // The division truncates, so a negative remainder means the quotient lies one above the floor:
  // -1.5 units give -1 with a remainder of -0.5, hence -2. A quotient at the int64 minimum is left
  // alone, as subtracting from it would overflow.
  Duration rem;
  int64_t q = IDivDuration(true, d, unit, &rem);
  return (q > 0 || rem >= ZeroDuration() || q == kint64min) ? q : q - 1;
}

// A non-negative finite double number of seconds; too large is infinite.
Duration MakePosDoubleDuration(double n) {
  // The cast needs n below 2^63, which FromDouble has checked. Rounding the fraction can reach a
  // full second: 0.9999999999 s is 3999999999.6 ticks and rounds to 4000000000, which is carried
  // into the seconds to keep the ticks below one second.
  const int64_t int_secs = static_cast<int64_t>(n);
  const uint32_t ticks =
      static_cast<uint32_t>(std::round((n - static_cast<double>(int_secs)) * kTicksPerSecond));
  return ticks < kTicksPerSecond ? MakeDuration(int_secs, ticks)
                                 : MakeDuration(int_secs + 1, ticks - kTicksPerSecond);
}

Duration FromDouble(double n, double unit_seconds) {
  // NaN has no place in a duration and becomes positive infinity whatever its sign bit.
  if (std::isnan(n)) return InfiniteDuration();
  const double secs = n * unit_seconds;
  // The constant is 2^63, the first value whose seconds no longer fit in int64_t. The magnitude is
  // converted and then negated, so rounding is symmetric about zero.
  if (std::isinf(secs) || std::fabs(secs) >= 9.2233720368547758e18) {
    return secs < 0 ? -InfiniteDuration() : InfiniteDuration();
  }
  return secs < 0 ? -MakePosDoubleDuration(-secs) : MakePosDoubleDuration(secs);
}

}  // namespace

Duration& Duration::operator+=(Duration rhs) {
  // An infinite left side wins, even against an infinity of the opposite sign.
  if (IsInfiniteDuration(*this)) return *this;
  if (IsInfiniteDuration(rhs)) return *this = rhs;
  const int64_t orig_rep_hi = rep_hi_.Get();
  rep_hi_ = DecodeTwosComp(EncodeTwosComp(rep_hi_.Get()) + EncodeTwosComp(rhs.rep_hi_.Get()));
  // The carry is tested before adding because two tick counts can exceed 32 bits together. For
  // 0.75 s + 0.5 s, the seconds gain one and the ticks go 3000000000 - 4000000000 + 2000000000 =
  // 1000000000; the unsigned step through a negative value wraps and comes back.
  if (rep_lo_ >= kTicksPerSecond - rhs.rep_lo_) {
    rep_hi_ = DecodeTwosComp(EncodeTwosComp(rep_hi_.Get()) + 1);
    rep_lo_ -= kTicksPerSecond;
  }
  rep_lo_ += rhs.rep_lo_;
  // Adding a non-negative value must not lower the seconds, and adding a negative one must not
  // raise them; if that happened the sum wrapped, and it saturates in the direction of rhs.
  if (rhs.rep_hi_.Get() < 0 ? rep_hi_.Get() > orig_rep_hi : rep_hi_.Get() < orig_rep_hi) {
    return *this = rhs.rep_hi_.Get() < 0 ? -InfiniteDuration() : InfiniteDuration();
  }
  return *this;
}

Duration& Duration::operator-=(Duration rhs) {
  if (IsInfiniteDuration(*this)) return *this;
  if (IsInfiniteDuration(rhs)) {
    return *this = rhs.rep_hi_.Get() >= 0 ? -InfiniteDuration() : InfiniteDuration();
  }
  const int64_t orig_rep_hi = rep_hi_.Get();
  rep_hi_ = DecodeTwosComp(EncodeTwosComp(rep_hi_.Get()) - EncodeTwosComp(rhs.rep_hi_.Get()));
  // Borrows a second before subtracting so the ticks stay non-negative: 1.25 s - 0.5 s becomes 0 s
  // with 5000000000 - 2000000000 ticks, the first figure wrapping in 32 bits and the difference
  // coming out right.
  if (rep_lo_ < rhs.rep_lo_) {
    rep_hi_ = DecodeTwosComp(EncodeTwosComp(rep_hi_.Get()) - 1);
    rep_lo_ += kTicksPerSecond;
  }
  rep_lo_ -= rhs.rep_lo_;
  if (rhs.rep_hi_.Get() < 0 ? rep_hi_.Get() < orig_rep_hi : rep_hi_.Get() > orig_rep_hi) {
    return *this = rhs.rep_hi_.Get() >= 0 ? -InfiniteDuration() : InfiniteDuration();
  }
  return *this;
}

Duration& Duration::operator*=(int64_t r) {
  // Infinity times zero stays infinite; only the signs matter here, with zero counted as positive.
  if (IsInfiniteDuration(*this)) {
    const bool is_neg = (r < 0) != (rep_hi_.Get() < 0);
    return *this = is_neg ? -InfiniteDuration() : InfiniteDuration();
  }
  const uint128 a = MakeU128Ticks(*this);
  // Negating in unsigned arithmetic gives the magnitude of the int64 minimum too, which has no
  // positive int64_t counterpart.
  const uint128 b =
      r < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
  const bool is_neg = (*this < ZeroDuration()) != (r < 0);
  return *this = MakeDurationFromU128(SafeMultiply(a, b), is_neg);
}

Duration& Duration::operator/=(int64_t r) {
  // Division by zero yields an infinity with the sign of the dividend, and zero by zero is
  // positive infinity.
  if (IsInfiniteDuration(*this) || r == 0) {
    const bool is_neg = (r < 0) != (rep_hi_.Get() < 0);
    return *this = is_neg ? -InfiniteDuration() : InfiniteDuration();
  }
  const uint128 a = MakeU128Ticks(*this);
  const uint128 b =
      r < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
  const bool is_neg = (*this < ZeroDuration()) != (r < 0);
  // Dividing magnitudes and applying the sign afterwards truncates toward zero to a whole tick.
  return *this = MakeDurationFromU128(a / b, is_neg);
}

Duration& Duration::operator*=(double r) {
  if (IsInfiniteDuration(*this) || !std::isfinite(r)) {
    const bool is_neg = std::signbit(r) != (rep_hi_.Get() < 0);
    return *this = is_neg ? -InfiniteDuration() : InfiniteDuration();
  }
  return *this = FromDouble(ToDoubleSeconds(*this) * r, 1.0);
}

Duration& Duration::operator/=(double r) {
  // An infinite r is let through and gives zero. The sign bit is used because r may be -0.0, which
  // turns a positive duration into negative infinity.
  if (IsInfiniteDuration(*this) || r == 0.0 || std::isnan(r)) {
    const bool is_neg = std::signbit(r) != (rep_hi_.Get() < 0);
    return *this = is_neg ? -InfiniteDuration() : InfiniteDuration();
  }
  return *this = FromDouble(ToDoubleSeconds(*this) / r, 1.0);
}

Duration& Duration::operator%=(Duration rhs) {
  // Num and den are passed by value, so writing the remainder into this object cannot disturb the
  // operands.
  IDivDuration(false, *this, rhs, this);
  return *this;
}

int64_t IDivDuration(bool satq, const Duration num, const Duration den, Duration* rem) {
  int64_t q = 0;
  // The fast path refuses infinities and a zero divisor, so those cases are settled below, ahead
  // of the 128-bit division.
  if (IDivFastPath(num, den, &q, rem)) return q;
  const bool num_neg = num < ZeroDuration();
  const bool den_neg = den < ZeroDuration();
  const bool quotient_neg = num_neg != den_neg;
  if (IsInfiniteDuration(num) || den == ZeroDuration()) {
    *rem = num_neg ? -InfiniteDuration() : InfiniteDuration();
    return quotient_neg ? kint64min : kint64max;
  }
  if (IsInfiniteDuration(den)) {
    *rem = num;
    return 0;
  }
  const uint128 a = MakeU128Ticks(num);
  const uint128 b = MakeU128Ticks(den);
  uint128 quotient128 = a / b;
  if (satq) {
    if (quotient128 > static_cast<uint128>(kint64max)) {
      return quotient_neg ? kint64min : kint64max;
    }
  }
  *rem = MakeDurationFromU128(a - quotient128 * b, num_neg);
  // The mask keeps the low 63 bits, so an unsaturated quotient that is too large wraps instead of
  // changing sign.
  if (!quotient_neg || quotient128 == 0) {
    return static_cast<int64_t>(Uint128Low64(quotient128) & static_cast<uint64_t>(kint64max));
  }
  // Subtracting one first and again after negating reaches -2^63 without overflow; a quotient of 5
  // becomes -(4) - 1 = -5.
  return -static_cast<int64_t>(Uint128Low64(quotient128 - 1) & static_cast<uint64_t>(kint64max)) -
         1;
}

double FDivDuration(Duration num, Duration den) {
  // Infinity over infinity also lands here and is infinite, not NaN.
  if (IsInfiniteDuration(num) || den == ZeroDuration()) {
    return (num < ZeroDuration()) == (den < ZeroDuration())
               ? std::numeric_limits<double>::infinity()
               : -std::numeric_limits<double>::infinity();
  }
  if (IsInfiniteDuration(den)) return 0.0;
  double a = static_cast<double>(MakeU128Ticks(num));
  double b = static_cast<double>(MakeU128Ticks(den));
  double q = a / b;
  return (num < ZeroDuration()) != (den < ZeroDuration()) ? -q : q;
}

Duration Trunc(Duration d, Duration unit) { return d - (d % unit); }

Duration Floor(Duration d, Duration unit) {
  const Duration td = Trunc(d, unit);
  // Truncation moves negative values up, so one unit is taken off when the result lies above d:
  // -1.5 s to whole seconds truncates to -1 s and floors to -2 s. Using the magnitude of unit
  // makes its sign irrelevant.
  return td <= d ? td : td - AbsDuration(unit);
}

Duration Ceil(Duration d, Duration unit) {
  const Duration td = Trunc(d, unit);
  return td >= d ? td : td + AbsDuration(unit);
}

Duration Nanoseconds(double n) { return FromDouble(n, 1e-9); }
Duration Microseconds(double n) { return FromDouble(n, 1e-6); }
Duration Milliseconds(double n) { return FromDouble(n, 1e-3); }
Duration Seconds(double n) { return FromDouble(n, 1.0); }
Duration Minutes(double n) { return FromDouble(n, 60.0); }
Duration Hours(double n) { return FromDouble(n, 3600.0); }

int64_t ToInt64Nanoseconds(Duration d) {
  // Below 2^33 seconds the product is at most about 8.59e18 and fits in int64_t. The same
  // reasoning gives 2^43 for microseconds and 2^53 for milliseconds.
  if (GetRepHi(d) >= 0 && GetRepHi(d) >> 33 == 0) {
    return (GetRepHi(d) * 1000 * 1000 * 1000) + (GetRepLo(d) / kTicksPerNanosecond);
  }
  return d / Nanoseconds(1);
}

int64_t ToInt64Microseconds(Duration d) {
  if (GetRepHi(d) >= 0 && GetRepHi(d) >> 43 == 0) {
    return (GetRepHi(d) * 1000 * 1000) + (GetRepLo(d) / (kTicksPerNanosecond * 1000));
  }
  return d / Microseconds(1);
}

int64_t ToInt64Milliseconds(Duration d) {
  if (GetRepHi(d) >= 0 && GetRepHi(d) >> 53 == 0) {
    return (GetRepHi(d) * 1000) + (GetRepLo(d) / (kTicksPerNanosecond * 1000 * 1000));
  }
  return d / Milliseconds(1);
}

int64_t ToInt64Seconds(Duration d) {
  int64_t hi = GetRepHi(d);
  if (IsInfiniteDuration(d)) return hi;
  // Undoes the rounding down so the result truncates toward zero: -1.5 s is stored with -2 seconds
  // and gives -1. ToUnixSeconds leaves this step out and so floors.
  if (hi < 0 && GetRepLo(d) != 0) ++hi;
  return hi;
}

int64_t ToInt64Minutes(Duration d) {
  int64_t hi = GetRepHi(d);
  if (IsInfiniteDuration(d)) return hi;
  if (hi < 0 && GetRepLo(d) != 0) ++hi;
  return hi / 60;
}

int64_t ToInt64Hours(Duration d) {
  int64_t hi = GetRepHi(d);
  if (IsInfiniteDuration(d)) return hi;
  if (hi < 0 && GetRepLo(d) != 0) ++hi;
  return hi / 3600;
}

double ToDoubleSeconds(Duration d) {
  if (IsInfiniteDuration(d)) {
    return GetRepHi(d) < 0 ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(GetRepHi(d)) +
         static_cast<double>(GetRepLo(d)) / static_cast<double>(kTicksPerSecond);
}
double ToDoubleNanoseconds(Duration d) { return FDivDuration(d, Nanoseconds(1)); }
double ToDoubleMicroseconds(Duration d) { return FDivDuration(d, Microseconds(1)); }
double ToDoubleMilliseconds(Duration d) { return FDivDuration(d, Milliseconds(1)); }

std::chrono::nanoseconds ToChronoNanoseconds(Duration d) {
  if (IsInfiniteDuration(d)) {
    return d < ZeroDuration() ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(ToInt64Nanoseconds(d));
}

Duration FromChrono(std::chrono::nanoseconds d) {
  // The two extreme counts stand for the infinities, mirroring ToChronoNanoseconds, so an infinite
  // duration survives the round trip.
  if (d == std::chrono::nanoseconds::max()) return InfiniteDuration();
  if (d == std::chrono::nanoseconds::min()) return -InfiniteDuration();
  return Nanoseconds(static_cast<int64_t>(d.count()));
}

std::string FormatDuration(Duration d) {
  if (d == InfiniteDuration()) return "inf";
  if (d == -InfiniteDuration()) return "-inf";
  if (d == ZeroDuration()) return "0";
  std::string s;
  if (d < ZeroDuration()) {
    s = "-";
    d = -d;
  }
  // -2^63 seconds cannot be negated; it stays negative here.
  if (d < ZeroDuration()) return "-2562047788015215h30m8s";
  char buf[64];
  const int64_t hours = ToInt64Hours(d);
  if (hours != 0) {
    std::snprintf(buf, sizeof(buf), "%lldh", static_cast<long long>(hours));
    s += buf;
    d -= Hours(hours);
  }
  const int64_t minutes = ToInt64Minutes(d);
  if (minutes != 0) {
    std::snprintf(buf, sizeof(buf), "%lldm", static_cast<long long>(minutes));
    s += buf;
    d -= Minutes(minutes);
  }
  if (d == ZeroDuration()) return s;
  // The rest in the largest unit that keeps it at or above 1.
  const int64_t secs = GetRepHi(d);
  const int64_t ticks = GetRepLo(d);
  const char* unit;
  int64_t whole;
  int64_t frac_ticks;
  int64_t unit_ticks;
  // Once hours or minutes are printed the rest stays in seconds, so a minute and a half second
  // reads 1m0.5s and not 1m500ms.
  if (secs > 0 || hours != 0 || minutes != 0) {
    unit = "s";
    whole = secs;
    frac_ticks = ticks;
    unit_ticks = kTicksPerSecond;
  } else if (ticks >= 1000000 * kTicksPerNanosecond) {
    unit = "ms";
    unit_ticks = 1000000 * kTicksPerNanosecond;
    whole = ticks / unit_ticks;
    frac_ticks = ticks % unit_ticks;
  } else if (ticks >= 1000 * kTicksPerNanosecond) {
    unit = "us";
    unit_ticks = 1000 * kTicksPerNanosecond;
    whole = ticks / unit_ticks;
    frac_ticks = ticks % unit_ticks;
  } else {
    unit = "ns";
    unit_ticks = kTicksPerNanosecond;
    whole = ticks / unit_ticks;
    frac_ticks = ticks % unit_ticks;
  }
  std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(whole));
  s += buf;
  if (frac_ticks != 0) {
    // Decimal digits of frac_ticks / unit_ticks, trailing zeros dropped.
    std::string digits = ".";
    int64_t num = frac_ticks;
    // Long division, one digit a round. A tick is 0.00000000025 s, so 11 digits are enough to
    // write any fraction of a second exactly. For 1.5 ms, 2000000 of 4000000 ticks remain, and
    // 20000000 / 4000000 gives the digit 5.
    for (int i = 0; i < 11 && num != 0; ++i) {
      num *= 10;
      digits += static_cast<char>('0' + num / unit_ticks);
      num %= unit_ticks;
    }
    s += digits;
  }
  s += unit;
  return s;
}

std::ostream& operator<<(std::ostream& os, Duration d) { return os << FormatDuration(d); }

int64_t ToUnixNanos(Time t) {
  const Duration d = time_internal::ToUnixDuration(t);
  if (GetRepHi(d) >= 0 && GetRepHi(d) >> 33 == 0) {
    return (GetRepHi(d) * 1000 * 1000 * 1000) + (GetRepLo(d) / kTicksPerNanosecond);
  }
  // Times before the epoch round down, not toward zero: half a nanosecond before it gives -1.
  return FloorToUnit(d, Nanoseconds(1));
}

int64_t ToUnixMicros(Time t) {
  const Duration d = time_internal::ToUnixDuration(t);
  if (GetRepHi(d) >= 0 && GetRepHi(d) >> 43 == 0) {
    return (GetRepHi(d) * 1000 * 1000) + (GetRepLo(d) / (kTicksPerNanosecond * 1000));
  }
  return FloorToUnit(d, Microseconds(1));
}

int64_t ToUnixMillis(Time t) {
  const Duration d = time_internal::ToUnixDuration(t);
  if (GetRepHi(d) >= 0 && GetRepHi(d) >> 53 == 0) {
    return (GetRepHi(d) * 1000) + (GetRepLo(d) / (kTicksPerNanosecond * 1000 * 1000));
  }
  return FloorToUnit(d, Milliseconds(1));
}

int64_t ToUnixSeconds(Time t) { return GetRepHi(time_internal::ToUnixDuration(t)); }

time_t ToTimeT(Time t) { return static_cast<time_t>(ToUnixSeconds(t)); }

double ToUDate(Time t) { return FDivDuration(time_internal::ToUnixDuration(t), Milliseconds(1)); }

Timeval32 ToTimeval(Time t) {
  const Duration d = time_internal::ToUnixDuration(t);
  const int64_t secs = GetRepHi(d);
  if (!IsInfiniteDuration(d) && secs >= std::numeric_limits<int32_t>::min() &&
      secs <= std::numeric_limits<int32_t>::max()) {
    // Seconds are rounded down and the fraction is non-negative, so 0.25 s before the epoch
    // becomes {-1, 750000}. Times outside the 32-bit range saturate to the earliest or latest
    // value below.
    return Timeval32{static_cast<int32_t>(secs),
                     static_cast<int32_t>(GetRepLo(d) / (kTicksPerNanosecond * 1000))};
  }
  if (secs < 0) return Timeval32{std::numeric_limits<int32_t>::min(), 0};
  return Timeval32{std::numeric_limits<int32_t>::max(), 999999};
}

timespec ToTimespec(Time t) {
  const Duration d = time_internal::ToUnixDuration(t);
  timespec ts;
  if (!IsInfiniteDuration(d)) {
    ts.tv_sec = static_cast<time_t>(GetRepHi(d));
    ts.tv_nsec = static_cast<long>(GetRepLo(d) / kTicksPerNanosecond);
    return ts;
  }
  // Infinities have no timespec form and become its extreme values.
  if (GetRepHi(d) < 0) {
    ts.tv_sec = std::numeric_limits<time_t>::min();
    ts.tv_nsec = 0;
  } else {
    ts.tv_sec = std::numeric_limits<time_t>::max();
    ts.tv_nsec = 999999999;
  }
  return ts;
}

Time TimeFromTimespec(timespec ts) {
  // Seconds and nanoseconds are added as durations, so a tv_nsec of a second or more carries over:
  // {1, 1500000000} is 2.5 s.
  return time_internal::FromUnixDuration(Seconds(static_cast<int64_t>(ts.tv_sec)) +
                                         Nanoseconds(static_cast<int64_t>(ts.tv_nsec)));
}

}  // namespace keel
