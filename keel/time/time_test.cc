/*
 * Checks duration arithmetic, conversion, formatting, the clock and sleeping against fixed
 * expected values, mostly at the edges where results saturate, round or borrow from the seconds.
 * Tables of got and want pairs are built first and then compared in a loop, so a failure reports
 * its case index. Most tests use only local values. The time zone test changes the process
 * environment, which local formatting reads on each call, and the sleep test collects its calls in
 * a namespace-scope vector that is cleared before each case.
 */
#include "keel/time/time.h"

#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/time/clock.h"

namespace keel {
namespace {

// Infinities store these same limits as their seconds, so Seconds(kMax) and InfiniteDuration()
// differ only in the tick field, which is ~0U for an infinity.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Ticks count forward from the stored second even for negative values, so a negative fraction is
// held as a lower second plus a positive rest.
TEST(Duration, RepresentationAndNegation) {
  EXPECT_EQ(sizeof(Duration), 12u);
  EXPECT_EQ(alignof(Duration), 4u);
  // One nanosecond is 4 ticks, so the quotient is minus one tick: second -1 plus 4000000000 - 1
  // ticks.
  const Duration q = -Nanoseconds(1) / 4;  // -0.25 ns
  EXPECT_EQ(time_internal::GetRepHi(q), -1);
  EXPECT_EQ(time_internal::GetRepLo(q), 3999999999u);
  EXPECT_EQ(-InfiniteDuration() < ZeroDuration(), true);
  EXPECT_EQ(-(-InfiniteDuration()), InfiniteDuration());
  // 2^63 seconds has no int64 value, so the negation saturates instead of overflowing.
  EXPECT_EQ(-Seconds(kMin), InfiniteDuration());
  // The left side floors to second -2 plus 500 ms. Equality compares both fields, so the
  // subtraction must arrive at that same normalised pair.
  EXPECT_EQ(Milliseconds(-1500), -Seconds(1) - Milliseconds(500));
}

// An infinite left operand survives adding or subtracting any duration here, and finite overflow
// takes the sign of the true result. Seconds(kMin) has zero ticks and is therefore still finite,
// while one second less is -inf.
TEST(Duration, SaturatingArithmeticTable) {
  const Duration inf = InfiniteDuration();
  struct Case {
    Duration got;
    Duration want;
  } cases[] = {
      {inf + Seconds(5), inf},
      {inf - inf, inf},  // the left infinity wins
      {-inf + inf, -inf},
      {Seconds(5) - inf, -inf},
      {Seconds(5) + -inf, -inf},
      {Seconds(kMax) + Seconds(1), inf},
      {Seconds(kMin) - Seconds(1), -inf},
      {Seconds(kMin) + Seconds(-1), -inf},
      {Seconds(kMax) - Seconds(-1), inf},
      {Seconds(2) * kMax, inf},
      {Seconds(1) * kMax, Seconds(kMax)},
      {Seconds(-2) * kMax, -inf},
      {Seconds(1) * kMin, Seconds(kMin)},  // exactly -2^63 s stays finite
      {Seconds(-1) * kMin, inf},
      {inf * -2, -inf},
      {Milliseconds(1500) * 3, Milliseconds(4500)},
      {Nanoseconds(-7) * 3, Nanoseconds(-21)},
      {Seconds(10) / 4, Milliseconds(2500)},
      {Seconds(1) / 0, inf},
      {Hours(kMax), inf},
      {Minutes(kMin), -inf},
      {Seconds(1.5), Milliseconds(1500)},
      {Seconds(-0.25), Milliseconds(-250)},
      {Seconds(1e300), inf},
      {Seconds(7) % Seconds(3), Seconds(1)},
      {Seconds(-7) % Seconds(3), Seconds(-1)},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i << ": " << FormatDuration(cases[i].got);
  }
}

// The quotient truncates toward zero and the remainder keeps the numerator's sign, so for finite,
// unclamped results num equals quotient * den + rem.
TEST(Duration, IDivDuration) {
  Duration rem;
  EXPECT_EQ(IDivDuration(true, Seconds(7), Seconds(2), &rem), 3);
  EXPECT_EQ(rem, Seconds(1));
  // Truncation gives -1 with -500 ms left; flooring would give -2 with +500 ms.
  EXPECT_EQ(IDivDuration(true, -Milliseconds(1500), Seconds(1), &rem), -1);
  EXPECT_EQ(rem, -Milliseconds(500));
  EXPECT_EQ(IDivDuration(true, Seconds(3), ZeroDuration(), &rem), kMax);
  EXPECT_EQ(rem, InfiniteDuration());
  EXPECT_EQ(IDivDuration(true, -InfiniteDuration(), Seconds(1), &rem), kMin);
  EXPECT_EQ(rem, -InfiniteDuration());
  EXPECT_EQ(IDivDuration(true, Seconds(3), InfiniteDuration(), &rem), 0);
  EXPECT_EQ(rem, Seconds(3));
  // The true quotient is about 9.2e27, far beyond int64, so satq clamps it.
  EXPECT_EQ(IDivDuration(true, Seconds(kMax), Nanoseconds(1), &rem), kMax);  // clamped
  // 5000000003 ns divided by 100 ns is 50000000, with 3 ns left over.
  EXPECT_EQ(IDivDuration(true, Seconds(5) + Nanoseconds(3), Nanoseconds(100), &rem), 50000000);
  EXPECT_EQ(rem, Nanoseconds(3));
  EXPECT_EQ(IDivDuration(true, Seconds(-5) - Nanoseconds(1), Seconds(2), &rem), -2);
  EXPECT_EQ(rem, Seconds(-1) - Nanoseconds(1));
}

// Integer conversions drop the fraction toward zero: -1.5 us gives -1 and -119 s gives -1 minute.
// 2^40 s overflows as nanoseconds and clamps, whereas 2^43 s is about 8.8e18 us and must still
// come out exact.
TEST(Duration, Conversions) {
  struct Case {
    int64_t got;
    int64_t want;
  } cases[] = {
      {ToInt64Microseconds(-Microseconds(1) - Nanoseconds(500)), -1},
      {ToInt64Nanoseconds(Seconds(3) + Nanoseconds(7)), 3000000007},
      {ToInt64Nanoseconds(InfiniteDuration()), kMax},
      {ToInt64Nanoseconds(-InfiniteDuration()), kMin},
      {ToInt64Nanoseconds(Seconds(int64_t{1} << 40)), kMax},
      {ToInt64Nanoseconds(-Nanoseconds(1) / 4), 0},
      {ToInt64Microseconds(Seconds(int64_t{1} << 43) + Microseconds(3)),
       (int64_t{1} << 43) * 1000000 + 3},
      {ToInt64Milliseconds(Milliseconds(-2500)), -2500},
      {ToInt64Seconds(-Milliseconds(1500)), -1},
      {ToInt64Minutes(Seconds(-119)), -1},
      {ToInt64Hours(Hours(5) + Minutes(59)), 5},
      {ToChronoNanoseconds(InfiniteDuration()).count(), kMax},
      {ToChronoNanoseconds(-InfiniteDuration()).count(), kMin},
      {ToChronoNanoseconds(Microseconds(3)).count(), 3000},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
  // Hours are the largest unit, so three days stay 72h, and the milliseconds become a fraction of
  // the seconds.
  EXPECT_EQ(FormatDuration(Hours(72) + Minutes(3) + Milliseconds(500)), "72h3m0.5s");
  EXPECT_EQ(FormatDuration(Microseconds(-1500)), "-1.5ms");
  EXPECT_EQ(FormatDuration(-InfiniteDuration()), "-inf");
  EXPECT_DOUBLE_EQ(ToDoubleSeconds(Milliseconds(250)), 0.25);
  // Streaming a Time uses UTC, so this text does not depend on the local zone.
  std::ostringstream os;
  os << Milliseconds(1500) << " " << FromUnixSeconds(86400);
  EXPECT_EQ(os.str(), "1.5s 1970-01-02T00:00:00+00:00");
}

// Instants round toward negative infinity, unlike durations: -0.25 ns gives -1 here but 0 from
// ToInt64Nanoseconds. FromUnixMillis(kMin) is stored as second -9223372036854776 plus 192 ms;
// those seconds times 1000 alone would pass the int64 minimum, yet the sum must convert back
// exactly.
TEST(Time, UnixConversionsFloor) {
  const Time q = UnixEpoch() - Nanoseconds(1) / 4;  // -0.25 ns
  struct Case {
    int64_t got;
    int64_t want;
  } cases[] = {
      {ToUnixMillis(q), -1},
      {ToUnixMicros(q), -1},
      {ToUnixNanos(q), -1},
      {ToUnixSeconds(q), -1},
      {ToUnixNanos(FromUnixNanos(1234567890123456789)), 1234567890123456789},
      {ToUnixMicros(FromUnixMicros(-5)), -5},
      {ToUnixMillis(FromUnixMillis(kMin)), kMin},
      {ToUnixNanos(InfiniteFuture()), kMax},
      {ToUnixNanos(InfinitePast()), kMin},
      {ToUnixMillis(FromUnixSeconds(int64_t{1} << 53) + Milliseconds(2)),
       (int64_t{1} << 53) * 1000 + 2},
      {ToUnixNanos(FromUnixSeconds(int64_t{1} << 33) - Nanoseconds(1) / 2),
       (int64_t{1} << 33) * 1000000000 - 1},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Clamping picks the last microsecond at the upper end and the first at the lower end, so clamped
// values still order correctly against those in range.
TEST(Time, ToTimevalClampsTo32Bits) {
  Timeval32 tv = ToTimeval(FromUnixSeconds(2208988800));  // 2040
  EXPECT_EQ(tv.tv_sec, 2147483647);
  EXPECT_EQ(tv.tv_usec, 999999);
  tv = ToTimeval(FromUnixSeconds(-(int64_t{1} << 40)));
  EXPECT_EQ(tv.tv_sec, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(tv.tv_usec, 0);
  tv = ToTimeval(FromUnixMicros(1500000));
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  tv = ToTimeval(InfiniteFuture());
  EXPECT_EQ(tv.tv_sec, 2147483647);
}

TEST(FormatTime, Rfc3339AndInfinities) {
  EXPECT_EQ(FormatTime(InfiniteFuture()), "infinite-future");
  EXPECT_EQ(FormatTime(InfinitePast()), "infinite-past");
  const Time t = FromUnixSeconds(1709676429) + Milliseconds(250);  // 2024-03-05 22:07:09.25 UTC
  EXPECT_EQ(FormatTime(RFC3339_full, t, UTCTimeZone()), "2024-03-05T22:07:09.25+00:00");
  EXPECT_EQ(FormatTime(RFC3339_full, t, FixedTimeZone(-8 * 3600)), "2024-03-05T14:07:09.25-08:00");
  EXPECT_EQ(FormatTime(RFC3339_full, FromUnixSeconds(0), UTCTimeZone()),
            "1970-01-01T00:00:00+00:00");
  // One nanosecond before the epoch is second -1 plus 999999999 ns, so the date moves back and the
  // fraction stays positive.
  EXPECT_EQ(FormatTime(RFC3339_full, FromUnixNanos(-1), UTCTimeZone()),
            "1969-12-31T23:59:59.999999999+00:00");
  // At +05:30, 22:07 becomes 03:37 on 6 March, day 31 + 29 + 6 = 66 of a leap year. %E3S keeps the
  // trailing zero that %E*S would drop.
  EXPECT_EQ(FormatTime("%a %b %e %j %y %E3S %z %Z %%", t, FixedTimeZone(5 * 3600 + 1800)),
            "Wed Mar  6 066 24 09.250 +0530 +0530 %");
  // An infinite instant has no calendar date, so the year saturates and the abbreviation is a
  // placeholder.
  TimeZone::CivilInfo ci = UTCTimeZone().At(InfiniteFuture());
  EXPECT_EQ(ci.cs.year(), kMax);
  EXPECT_STREQ(ci.zone_abbr, "-00");
  ci = UTCTimeZone().At(FromUnixSeconds(951782400));  // 2000-02-29
  EXPECT_EQ(ci.cs, CivilSecond(2000, 2, 29, 0, 0, 0));
}

TEST(LocalTimeZone, NameFromEnvironment) {
  const char* old = std::getenv("TZ");
  // The text is copied because later setenv calls may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", ":UTC", 1);
  EXPECT_EQ(LocalTimeZoneName(), "UTC");
  // Zones compare by name, not by implementation pointer.
  EXPECT_EQ(LocalTimeZone(), UTCTimeZone());
  EXPECT_EQ(FormatTime(FromUnixSeconds(0)), "1970-01-01T00:00:00+00:00");
  setenv("TZ", "Fixed/UTC-03:30:00", 1);
  EXPECT_EQ(FormatTime(FromUnixSeconds(0)), "1969-12-31T20:30:00-03:30");
  setenv("TZ", "localtime", 1);
  setenv("LOCALTIME", "Fixed/UTC+01:00:00", 1);
  EXPECT_EQ(LocalTimeZoneName(), "Fixed/UTC+01:00:00");
  unsetenv("LOCALTIME");
  setenv("TZ", "No/Such_Zone", 1);
  TimeZone tz;
  EXPECT_FALSE(LoadTimeZone("No/Such_Zone", &tz));
  EXPECT_EQ(tz, UTCTimeZone());
  // The pointer serves only as a flag here: it tells an unset TZ from an empty one, which the
  // saved string cannot.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(Clock, NowTracksTheSystemClock) {
  // Across calibration (more than two samples 0.5 s apart) the interpolated
  // time stays close to the system time and never runs backwards here.
  int64_t last = GetCurrentTimeNanos();
  // Sixty sleeps of 25 ms last at least 1.5 s, enough to span several calibration samples.
  for (int i = 0; i < 60; ++i) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t sys = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    const int64_t now = GetCurrentTimeNanos();
    EXPECT_LT(std::llabs(now - sys), 50000000) << i;
    // A step back of up to 1 ms is tolerated, as in the concurrent test below.
    EXPECT_GE(now, last - 1000000);
    last = now;
    SleepFor(Milliseconds(25));
  }
  const Time t = Now();
  EXPECT_LT(AbsDuration(t - FromUnixNanos(GetCurrentTimeNanos())), Milliseconds(50));
}

// Each thread checks only its own successive readings; nothing is compared across threads.
TEST(Clock, ConcurrentReadersAgree) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([] {
      int64_t prev = GetCurrentTimeNanos();
      for (int i = 0; i < 20000; ++i) {
        const int64_t now = GetCurrentTimeNanos();
        EXPECT_GE(now, prev - 1000000);
        prev = now;
      }
    });
  }
  for (auto& t : threads) t.join();
}

// RecordSleep is a plain function without captured state, so its calls are recorded at namespace
// scope.
std::vector<uint32_t> sleeps;
void RecordSleep(uint32_t ms) { sleeps.push_back(ms); }

// Fractions of a millisecond are cut, so 900 us still makes one call with 0, while zero and
// negative spans make none. A span beyond the uint32_t maximum is split into a full chunk and the
// remaining 3 ms.
TEST(SleepFor, WholeMillisecondChunks) {
  struct Case {
    Duration d;
    std::vector<uint32_t> want;
  } cases[] = {
      {Microseconds(1900), {1}},
      {Microseconds(900), {0}},
      {ZeroDuration(), {}},
      {-Seconds(1), {}},
      {Milliseconds(int64_t{4294967295}) + Milliseconds(3), {4294967295u, 3}},
  };
  for (const Case& c : cases) {
    sleeps.clear();
    time_internal::SleepForWith(c.d, &RecordSleep);
    EXPECT_EQ(sleeps, c.want) << FormatDuration(c.d);
  }
}

}  // namespace
}  // namespace keel
