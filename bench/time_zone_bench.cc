// Civil-time conversion in a named zone beside the C library, in one run:
//   BreakTime (instant -> civil) in America/Los_Angeles vs localtime_r with
//     TZ=America/Los_Angeles, over random instants 1970-2100 and over
//     instants one minute apart (the search hint hits);
//   MakeTime (civil -> instant) vs mktime in the same zone;
//   FormatTime of RFC 3339 text in that zone.
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "keel/time/internal/time_zone_impl.h"
#include "keel/time/time.h"

namespace {

using keel::time_internal::cctz::CivilSecond;
using keel::time_internal::cctz::TimeZoneIf;
using keel::time_internal::cctz::TimeZoneImpl;

// Times conversions between instants and civil times in one zone, pairing the library's calls with
// localtime_r and mktime on the same inputs. Zone() and the two random tables are built on first
// use and then shared; the civil times are derived from the random instants through BreakTime. The
// C library benchmarks must call SetTZ before their loops, since those functions take the zone
// from process-wide state.
constexpr char kZone[] = "America/Los_Angeles";

const TimeZoneIf& Zone() {
  static const TimeZoneImpl* impl = [] {
    const TimeZoneImpl* z = nullptr;
    keel::time_internal::cctz::LoadTimeZone(kZone, &z);
    return z;
  }();
  return impl->zone();
}

void SetTZ() {
  // The last argument replaces a TZ that is already set. tzset then applies it, because
  // localtime_r is not required to look at TZ itself.
  setenv("TZ", kZone, 1);
  tzset();
}

const std::vector<int64_t>& RandomInstants() {
  static const std::vector<int64_t> v = [] {
    std::mt19937_64 rng(1);
    // The upper bound is 2100-01-01 00:00:00 UTC, and both ends can be drawn.
    std::uniform_int_distribution<int64_t> dist(0, 4102444800);
    std::vector<int64_t> out(4096);
    for (auto& t : out) t = dist(rng);
    return out;
  }();
  return v;
}

void BM_BreakTime_Random(benchmark::State& state) {
  const TimeZoneIf& zone = Zone();
  const auto& ts = RandomInstants();
  std::size_t i = 0;
  for (auto _ : state) {
    // The table has 4096 entries, a power of two, so the mask wraps the index without a division:
    // 4096 & 4095 is 0.
    benchmark::DoNotOptimize(zone.BreakTime(ts[i++ & 4095]));
  }
}
BENCHMARK(BM_BreakTime_Random);

void BM_LocaltimeR_Random(benchmark::State& state) {
  SetTZ();
  const auto& ts = RandomInstants();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::time_t t = static_cast<std::time_t>(ts[i++ & 4095]);
    std::tm tm;
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
  }
}
BENCHMARK(BM_LocaltimeR_Random);

void BM_BreakTime_Sequential(benchmark::State& state) {
  const TimeZoneIf& zone = Zone();
  // 2023-11-14 22:13:20 UTC. At 60 seconds per iteration, a million iterations cover about 694
  // days.
  int64_t t = 1700000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zone.BreakTime(t));
    t += 60;
  }
}
BENCHMARK(BM_BreakTime_Sequential);

void BM_LocaltimeR_Sequential(benchmark::State& state) {
  SetTZ();
  std::time_t t = 1700000000;
  for (auto _ : state) {
    std::tm tm;
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
    t += 60;
  }
}
BENCHMARK(BM_LocaltimeR_Sequential);

const std::vector<CivilSecond>& RandomCivils() {
  static const std::vector<CivilSecond> v = [] {
    std::vector<CivilSecond> out;
    // Since each civil time comes from a real instant, none falls in the hour skipped in spring,
    // though some may fall in the hour repeated in autumn.
    for (int64_t t : RandomInstants()) out.push_back(Zone().BreakTime(t).cs);
    return out;
  }();
  return v;
}

void BM_MakeTime_Random(benchmark::State& state) {
  const TimeZoneIf& zone = Zone();
  const auto& cs = RandomCivils();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zone.MakeTime(cs[i++ & 4095]));
  }
}
BENCHMARK(BM_MakeTime_Random);

void BM_Mktime_Random(benchmark::State& state) {
  SetTZ();
  std::vector<std::tm> tms;
  for (const CivilSecond& c : RandomCivils()) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = static_cast<int>(c.year() - 1900);
    tm.tm_mon = c.month() - 1;
    tm.tm_mday = c.day();
    tm.tm_hour = c.hour();
    tm.tm_min = c.minute();
    tm.tm_sec = c.second();
    // A negative value makes mktime work out for itself whether daylight saving time applies.
    tm.tm_isdst = -1;
    tms.push_back(tm);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // mktime normalises its argument and fills in tm_isdst, so each call gets a fresh copy and the
    // table keeps its -1.
    std::tm tm = tms[i++ & 4095];
    benchmark::DoNotOptimize(std::mktime(&tm));
  }
}
BENCHMARK(BM_Mktime_Random);

void BM_FormatTime_Rfc3339(benchmark::State& state) {
  keel::TimeZone tz;
  keel::LoadTimeZone(kZone, &tz);
  // 2024-03-05 22:07:09.25 UTC, which is 14:07:09.25 at -08:00 in this zone; the quarter second
  // gives the formatter a fraction to print.
  const keel::Time t = keel::FromUnixSeconds(1709676429) + keel::Milliseconds(250);
  for (auto _ : state) {
    benchmark::DoNotOptimize(keel::FormatTime(keel::RFC3339_full, t, tz));
  }
}
BENCHMARK(BM_FormatTime_Rfc3339);

}  // namespace

BENCHMARK_MAIN();
