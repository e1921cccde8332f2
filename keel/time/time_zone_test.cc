// Time zones: civil arithmetic, fixed zones, TZif loading (system data and
// crafted files in a temporary TZDIR), conversions checked against the C
// library in the same zone, and every formatting directive.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/time/clock.h"
#include "keel/time/internal/civil_time.h"
#include "keel/time/internal/time_zone_fixed.h"
#include "keel/time/internal/time_zone_if.h"
#include "keel/time/internal/time_zone_impl.h"
#include "keel/time/internal/time_zone_info.h"
#include "keel/time/internal/time_zone_posix.h"
#include "keel/time/internal/zone_info_source.h"
#include "keel/time/time.h"
#include "testing/counting_allocator.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// ---- civil arithmetic ----

TEST(CivilSecond, NormalisesWithCarriesAndBorrows) {
  // The constructor has already normalised got. Adding 86400 * 146097 seconds moves exactly 400
  // Gregorian years, from 1970 to 2370. Going back 365 days from 2000-01-01 lands on 1999-01-01,
  // as 1999 is not a leap year, and one day more gives 1998-12-31. February 29 survives in 2000
  // but rolls to March 1 in 1900. The last case shows that the year wraps from the largest 64-bit
  // value to the smallest.
  struct Case {
    CivilSecond got;
    CivilSecond want;
  } cases[] = {
      {CivilSecond(2024, 1, 31, 23, 59, 60), CivilSecond(2024, 2, 1, 0, 0, 0)},
      {CivilSecond(2024, 3, 0), CivilSecond(2024, 2, 29)},
      {CivilSecond(2023, 3, 0), CivilSecond(2023, 2, 28)},
      {CivilSecond(2024, 13, 1), CivilSecond(2025, 1, 1)},
      {CivilSecond(2024, 0, 1), CivilSecond(2023, 12, 1)},
      {CivilSecond(2024, 1, 1, -1), CivilSecond(2023, 12, 31, 23)},
      {CivilSecond(2024, 1, 1, 0, 0, -1), CivilSecond(2023, 12, 31, 23, 59, 59)},
      {CivilSecond(1970, 1, 1, 0, 0, 86400LL * 146097), CivilSecond(2370, 1, 1)},
      {CivilSecond(2000, 1, 1, 0, -60 * 24 * 365), CivilSecond(1999, 1, 1)},
      {CivilSecond(2000, 1, 1, 0, -60 * 24 * 366), CivilSecond(1998, 12, 31)},
      {CivilSecond(1900, 2, 29), CivilSecond(1900, 3, 1)},
      {CivilSecond(2000, 2, 29), CivilSecond(2000, 2, 29)},
      {CivilSecond(kInt64Max, 12, 31, 23, 59, 59) + 1, CivilSecond(kInt64Min, 1, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.got.year() << "-" << c.got.month() << "-" << c.got.day() << " "
                             << c.got.hour() << ":" << c.got.minute() << ":" << c.got.second();
  }
}

TEST(CivilSecond, ArithmeticMatchesSecondCounts) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(42);
  const CivilSecond epoch;
  for (int i = 0; i < 20000; ++i) {
    // Spreads t evenly over -2^39 to 2^39 - 1 seconds, about 17,400 years on either side of 1970.
    const int64_t t = static_cast<int64_t>(rng() % (int64_t{1} << 40)) - (int64_t{1} << 39);
    const CivilSecond cs = epoch + t;
    ASSERT_EQ(cs - epoch, t);
    // Steps reach about 58 days either way, enough to cross month and year ends in both
    // directions.
    const int64_t step = static_cast<int64_t>(rng() % 10000000) - 5000000;
    ASSERT_EQ((cs + step) - cs, step);
    // The general constructor agrees with stepping.
    ASSERT_EQ(
        CivilSecond(cs.year(), cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second() + step),
        cs + step);
  }
  // Extremes saturate the difference and keep 64-bit years.
  EXPECT_EQ(CivilSecond::Max() - CivilSecond::Min(), kInt64Max);
  EXPECT_EQ(CivilSecond::Min() - CivilSecond::Max(), kInt64Min);
  // 2^63 seconds are about 292 billion years, so these years need more than 32 bits.
  EXPECT_EQ((epoch + kInt64Max).year(), 292277026596);
  EXPECT_EQ((epoch + kInt64Min).year(), -292277022657);
  // Negating kInt64Min would overflow, so the expected value adds 2^63 in two parts, 2^63 - 1 and
  // then 1.
  EXPECT_EQ(epoch - kInt64Min, epoch + kInt64Max + 1);
}

TEST(CivilSecond, WeekdaysAndYearDays) {
  // Weekdays count from Monday as 0 to Sunday as 6.
  EXPECT_EQ(GetWeekday(CivilSecond(1970, 1, 1)), 3);  // Thursday
  EXPECT_EQ(GetWeekday(CivilSecond(2024, 3, 5)), 1);  // Tuesday
  EXPECT_EQ(GetWeekday(CivilSecond(2000, 1, 2)), 6);  // Sunday
  EXPECT_EQ(GetWeekday(CivilSecond(-1, 12, 31)), 4);
  // The added span is 146097 days, which is 400 years and also exactly 20871 weeks, so the weekday
  // stays Tuesday.
  EXPECT_EQ(GetWeekday(CivilSecond(2024, 3, 5) + 400LL * 146097 * 86400 / 400), 1);
  EXPECT_EQ(GetYearDay(CivilSecond(2024, 12, 31)), 366);
  EXPECT_EQ(GetYearDay(CivilSecond(2023, 12, 31)), 365);
  // Year days start at 1: 31 + 29 + 1 = 61 in a leap year, against 31 + 28 + 1 = 60 in 1900.
  EXPECT_EQ(GetYearDay(CivilSecond(2024, 3, 1)), 61);
  EXPECT_EQ(GetYearDay(CivilSecond(1900, 3, 1)), 60);
}

// ---- fixed offsets ----

TEST(FixedOffset, NamesAndAbbreviations) {
  // The offset is compared just for names that parse. The accepted form is strict: a sign, then
  // two digits each for hours, minutes and seconds, up to 24 hours exactly. One second more, a
  // missing sign, a single-digit hour or trailing text is refused.
  struct Case {
    const char* name;
    bool ok;
    int32_t offset;
  } cases[] = {
      {"UTC", true, 0},
      {"UTC0", true, 0},
      {"Fixed/UTC+00:00:00", true, 0},
      {"Fixed/UTC-05:00:00", true, -18000},
      {"Fixed/UTC+05:30:00", true, 19800},
      {"Fixed/UTC+24:00:00", true, 86400},
      {"Fixed/UTC+24:00:01", false, 0},
      {"Fixed/UTC+05:60:00", false, 0},
      {"Fixed/UTC05:00:00", false, 0},
      {"Fixed/UTC+5:00:00", false, 0},
      {"Fixed/UTC+05:00", false, 0},
      {"Fixed/UTC+05:00:00x", false, 0},
      {"GMT", false, 0},
      {"utc", false, 0},
  };
  for (const Case& c : cases) {
    // Starts from a value that no case expects, so a parser that returns true without writing the
    // offset is caught.
    int32_t offset = 12345;
    EXPECT_EQ(FixedOffsetFromName(c.name, &offset), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(offset, c.offset) << c.name;
    }
  }
  EXPECT_EQ(FixedOffsetToName(0), "UTC");
  EXPECT_EQ(FixedOffsetToName(-18000), "Fixed/UTC-05:00:00");
  // An offset beyond 24 hours has no fixed name and falls back to "UTC".
  EXPECT_EQ(FixedOffsetToName(86401), "UTC");
  EXPECT_EQ(FixedOffsetToName(3723), "Fixed/UTC+01:02:03");
  EXPECT_EQ(FixedOffsetToAbbr(0), "UTC");
  // Abbreviations drop trailing zero parts: -18000 is five hours and gives "-05", while 3603 below
  // keeps its zero minutes because seconds follow, giving "+010003".
  EXPECT_EQ(FixedOffsetToAbbr(-18000), "-05");
  EXPECT_EQ(FixedOffsetToAbbr(-12600), "-0330");
  EXPECT_EQ(FixedOffsetToAbbr(3723), "+010203");
  EXPECT_EQ(FixedOffsetToAbbr(3603), "+010003");
}

TEST(FixedOffset, ZonesLoadAsBuiltIns) {
  for (const char* name : {"UTC", "UTC0", "Fixed/UTC+00:00:00"}) {
    const TimeZoneImpl* impl = nullptr;
    EXPECT_TRUE(LoadTimeZone(name, &impl)) << name;
    // Compares pointers: all three spellings of a zero offset must give the one shared UTC object,
    // not an equal copy.
    EXPECT_EQ(impl, TimeZoneImpl::UTC()) << name;
  }
  const TimeZoneImpl* impl = nullptr;
  ASSERT_TRUE(LoadTimeZone("Fixed/UTC-05:00:00", &impl));
  ASSERT_NE(impl, TimeZoneImpl::UTC());
  const AbsoluteLookup al = impl->zone().BreakTime(0);
  EXPECT_EQ(al.offset, -18000);
  EXPECT_STREQ(al.abbr, "-05");
  EXPECT_FALSE(al.is_dst);
  EXPECT_EQ(al.cs, CivilSecond(1969, 12, 31, 19));
  // With a single type none of the 12 transitions changes anything, so the two searches below must
  // pass over them and return false.
  EXPECT_EQ(impl->zone().Description(), "#trans=12 #types=1 spec=''");
  CivilTransition tr;
  EXPECT_FALSE(impl->zone().NextTransition(0, &tr));
  EXPECT_FALSE(impl->zone().PrevTransition(kInt64Max, &tr));
  const CivilLookup cl = impl->zone().MakeTime(CivilSecond(2020, 6, 1));
  EXPECT_EQ(cl.kind, CivilLookup::UNIQUE);
  // 1590969600 is midnight UTC on that day; a zone five hours behind reaches its own midnight
  // 18000 seconds later.
  EXPECT_EQ(cl.pre, 1590969600 + 18000);
  // The extremes saturate.
  EXPECT_EQ(impl->zone().MakeTime(CivilSecond::Max()).pre, kInt64Max);
  EXPECT_EQ(impl->zone().MakeTime(CivilSecond::Min()).pre, kInt64Min);
}

// ---- POSIX rules ----

TEST(PosixSpec, Parsing) {
  PosixTimeZone tz;
  // POSIX offsets count hours west of UTC, so the 8 becomes -8 hours. The daylight offset is not
  // given and defaults to one hour ahead of standard time, and a rule without a time applies at
  // 02:00, hence 7200 below.
  ASSERT_TRUE(ParsePosixSpec("PST8PDT,M3.2.0,M11.1.0", &tz));
  EXPECT_EQ(tz.std_abbr, "PST");
  EXPECT_EQ(tz.std_offset, -8 * 3600);
  EXPECT_EQ(tz.dst_abbr, "PDT");
  EXPECT_EQ(tz.dst_offset, -7 * 3600);
  EXPECT_EQ(tz.dst_start.date.fmt, PosixTransition::M);
  EXPECT_EQ(tz.dst_start.date.m.month, 3);
  EXPECT_EQ(tz.dst_start.date.m.week, 2);
  EXPECT_EQ(tz.dst_start.date.m.weekday, 0);
  EXPECT_EQ(tz.dst_start.time.offset, 7200);

  PosixTimeZone q;
  // Angle brackets allow digits and signs in an abbreviation. The offset -12:45 means east of UTC,
  // so it turns positive, and the daylight offset is again one hour more.
  ASSERT_TRUE(ParsePosixSpec("<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", &q));
  EXPECT_EQ(q.std_abbr, "+1245");
  EXPECT_EQ(q.std_offset, 12 * 3600 + 45 * 60);
  EXPECT_EQ(q.dst_offset, 13 * 3600 + 45 * 60);
  EXPECT_EQ(q.dst_end.time.offset, 3 * 3600 + 45 * 60);

  PosixTimeZone j;
  // J60 counts days from 1 and never counts February 29, while a plain 300 counts from 0 and does.
  // Rule times may be negative or run past a day: /-1 is 23:00 on the day before, and /167 is
  // almost a week later.
  ASSERT_TRUE(ParsePosixSpec("AAA3BBB2,J60/-1,300/167", &j));
  EXPECT_EQ(j.dst_offset, -2 * 3600);
  EXPECT_EQ(j.dst_start.date.fmt, PosixTransition::J);
  EXPECT_EQ(j.dst_start.date.j.day, 60);
  EXPECT_EQ(j.dst_start.time.offset, -3600);
  EXPECT_EQ(j.dst_end.date.fmt, PosixTransition::N);
  EXPECT_EQ(j.dst_end.date.n.day, 300);
  EXPECT_EQ(j.dst_end.time.offset, 167 * 3600);

  // A daylight part is optional, and even a bare abbreviation without an offset is accepted.
  for (const char* good : {"UTC0", "EST5", "<-03>3", "JST-9", "ABC"}) {
    PosixTimeZone g;
    EXPECT_TRUE(ParsePosixSpec(good, &g)) << good;
  }
  // Nearly every string breaks one rule: an abbreviation under three letters, an hour above 24, a
  // minute of 60, daylight time without both rules, a month, week, weekday or day out of range, a
  // rule time above 167 hours, trailing text, an open bracket, or a number too large to hold.
  for (const char* bad :
       {":America/Los_Angeles", "", "AB5", "EST25", "EST5:60", "EST5EDT", "EST5EDT,M3.2.0",
        "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0",
        "EST5EDT,J0,J365", "EST5EDT,366,0", "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0,M11.1.0x",
        "<EST5", "EST99999999999"}) {
    PosixTimeZone b;
    EXPECT_FALSE(ParsePosixSpec(bad, &b)) << bad;
  }
}

// ---- crafted TZif data ----

struct TzType {
  // Seconds east of UTC.
  int32_t offset;
  bool dst;
  // Byte position in TzData::chars where this type's NUL-terminated abbreviation starts.
  uint8_t abbr_index;
};

// The description of one TZif file, from which BuildTZif makes the bytes. The defaults form a
// valid zone with a single UTC type and no transitions, so a test sets just what it needs. Nothing
// here checks consistency; that is what lets the tests describe broken files.
struct TzData {
  // A NUL stands for version 1, which has 32-bit data and no footer.
  char version = '2';
  std::vector<int64_t> times;
  // One entry for each entry of times: the type that takes effect at that moment.
  std::vector<uint8_t> indices;
  std::vector<TzType> types = {{0, false, 0}};
  // The explicit length keeps the NUL in the string; without it the constructor would stop there
  // and the abbreviation would lose its terminator.
  std::string chars = std::string("UTC\0", 4);
  // This count and the two below also set how many zero bytes Block writes for these sections, so
  // header and data agree unless something else is changed.
  uint32_t leapcnt = 0;
  uint32_t isstdcnt = 0;
  uint32_t isutcnt = 0;
  // A valid footer is a POSIX rule between two newlines; an empty rule, as here, is allowed.
  std::string footer = "\n\n";  // raw bytes after the 64-bit data
  // Counts written into the header that is read (the second for v2+).
  std::optional<uint32_t> timecnt, typecnt, charcnt;
  bool truncate_block = false;  // drop the last byte of the data block
};

// TZif numbers are big-endian, so the highest byte goes first: 3600 is written as 00 00 0E 10.
void Put32(std::string* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
}
void Put64(std::string* out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
}

// Writes the 44-byte header: magic, version, 15 reserved bytes and six counts in the order the
// format fixes. With overrides false, the counts are the real sizes even if the test asks for
// false ones.
std::string Header(const TzData& d, char version, bool overrides) {
  std::string h = "TZif";
  h.push_back(version);
  h.append(15, '\0');
  Put32(&h, d.isutcnt);
  Put32(&h, d.isstdcnt);
  Put32(&h, d.leapcnt);
  Put32(&h, overrides && d.timecnt ? *d.timecnt : static_cast<uint32_t>(d.times.size()));
  Put32(&h, overrides && d.typecnt ? *d.typecnt : static_cast<uint32_t>(d.types.size()));
  Put32(&h, overrides && d.charcnt ? *d.charcnt : static_cast<uint32_t>(d.chars.size()));
  return h;
}

// Writes the data that follows a header, with times of 4 or 8 bytes. The order of the sections is
// fixed by the format, as a reader finds each one from the counts alone.
std::string Block(const TzData& d, int time_len) {
  std::string b;
  for (int64_t t : d.times) {
    if (time_len == 4) {
      // Keeps the low 32 bits, so a time outside the 32-bit range comes out changed in this block.
      Put32(&b, static_cast<uint32_t>(t));
    } else {
      Put64(&b, static_cast<uint64_t>(t));
    }
  }
  for (uint8_t i : d.indices) b.push_back(static_cast<char>(i));
  for (const TzType& t : d.types) {
    Put32(&b, static_cast<uint32_t>(t.offset));
    b.push_back(t.dst ? 1 : 0);
    b.push_back(static_cast<char>(t.abbr_index));
  }
  b += d.chars;
  // A leap second record is a time and a 4-byte correction: 8 bytes with 32-bit times, 12 with
  // 64-bit ones.
  b.append(d.leapcnt * (time_len + 4), '\0');
  b.append(d.isstdcnt, '\0');
  b.append(d.isutcnt, '\0');
  return b;
}

// Version 1 is one header and one block. Later versions repeat both with 64-bit times and end in
// the footer. TwoTypeZone() as version 2 gives 44 + 30 + 44 + 38 + 24 = 180 bytes.
std::string BuildTZif(const TzData& d) {
  if (d.version == '\0') {
    std::string block = Block(d, 4);
    if (d.truncate_block) block.pop_back();
    return Header(d, '\0', true) + block;
  }
  std::string block = Block(d, 8);
  // Shortens the data while the header keeps its counts, so the last byte the header promises is
  // missing.
  if (d.truncate_block) block.pop_back();
  // The first header ignores the overrides because a reader uses its counts to skip the 32-bit
  // block. False counts there would hide the second header and the test would fail for another
  // reason.
  return Header(d, d.version, false) + Block(d, 4) + Header(d, d.version, true) + block + d.footer;
}

// A zone folder for crafted files: TZDIR points at it for the whole test
// program, and every test uses names of its own (loads are cached).
class CraftedZones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new mv_testing::ScopedTempDir;
    setenv("TZDIR", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Unset TZDIR before the folder is deleted, so that later suites look up their zones without
    // it.
    unsetenv("TZDIR");
    delete dir_;
    dir_ = nullptr;
  }
  static void Write(const std::string& name, const std::string& bytes) {
    // A failed ASSERT leaves just this function; the calling test carries on.
    ASSERT_TRUE(mv_testing::WriteFile(dir_->Join(name), bytes));
  }
  // Returns the zone even when loading fails, so a test can check both the result and the UTC
  // fallback.
  static const TimeZoneImpl* Load(const std::string& name, bool* ok) {
    const TimeZoneImpl* impl = nullptr;
    *ok = LoadTimeZone(name, &impl);
    return impl;
  }
  static mv_testing::ScopedTempDir* dir_;
};
mv_testing::ScopedTempDir* CraftedZones::dir_ = nullptr;

// Two types, a standard and a daylight one, with transitions in 2020.
TzData TwoTypeZone() {
  // The first transition switches to type 1 (EDT) and the second back to type 0 (EST). The second
  // abbreviation starts at byte 4, after "EST" and its NUL. The footer has to describe the state
  // after the last transition, here EST at five hours behind UTC, or the file is refused.
  TzData d;
  d.types = {{-18000, false, 0}, {-14400, true, 4}};
  d.chars = std::string("EST\0EDT\0", 8);
  d.times = {1583650800, 1604210400};  // 2020-03-08 07:00Z, 2020-11-01 06:00Z
  d.indices = {1, 0};
  d.footer = "\nEST5EDT,M3.2.0,M11.1.0\n";
  return d;
}

TEST_F(CraftedZones, ValidFilesOfEveryVersionLoad) {
  for (char version : {'\0', '2', '3', '4'}) {
    TzData d = TwoTypeZone();
    d.version = version;
    // A version 1 file ends with its data block, so it knows nothing after the last transition.
    if (version == '\0') d.footer.clear();
    const std::string name = std::string("Valid/v") + (version == '\0' ? '1' : version);
    std::filesystem::create_directories(dir_->Join("Valid"));
    Write(name, BuildTZif(d));
    bool ok = false;
    const TimeZoneImpl* impl = Load(name, &ok);
    ASSERT_TRUE(ok) << name;
    const TimeZoneIf& zone = impl->zone();
    EXPECT_EQ(zone.BreakTime(1590969600).offset, -14400) << name;  // June 2020
    EXPECT_STREQ(zone.BreakTime(1590969600).abbr, "EDT") << name;
    EXPECT_EQ(zone.BreakTime(1577836800).offset, -18000) << name;  // January 2020
    // 2021 exists only through the footer rule.
    EXPECT_EQ(zone.BreakTime(1625097600).offset, version == '\0' ? -18000 : -14400) << name;
  }
}

TEST_F(CraftedZones, InvalidFilesResolveToUtc) {
  struct Case {
    const char* name;
    TzData data;
  };
  // Each case starts from the valid two-type zone and breaks it in one respect, so a refusal can
  // be traced to that change.
  std::vector<Case> cases;
  auto add = [&](const char* name, auto mutate) {
    TzData d = TwoTypeZone();
    mutate(d);
    cases.push_back({name, d});
  };
  // Block writes the matching record, so the file is consistent and is refused for having leap
  // seconds at all.
  add("leap_seconds", [](TzData& d) { d.leapcnt = 1; });
  add("equal_times", [](TzData& d) { d.times = {1583650800, 1583650800}; });
  add("decreasing_times", [](TzData& d) { d.times = {1604210400, 1583650800}; });
  // With two types the valid indices are 0 and 1.
  add("type_index_out_of_range", [](TzData& d) { d.indices = {1, 2}; });
  add("no_types", [](TzData& d) {
    d.types.clear();
    d.indices.clear();
    d.times.clear();
  });
  add("offset_a_day_east", [](TzData& d) { d.types[0].offset = 86400; });
  add("offset_a_day_west", [](TzData& d) { d.types[1].offset = -86400; });
  // The abbreviations take 8 bytes, so 7 is the last valid position.
  add("abbr_index_out_of_range", [](TzData& d) { d.types[1].abbr_index = 8; });
  // This count must be zero or equal the number of types, which is 2. The same holds for the 3 in
  // the next case.
  add("isstdcnt_mismatch", [](TzData& d) { d.isstdcnt = 1; });
  add("isutcnt_mismatch", [](TzData& d) { d.isutcnt = 3; });
  // The header claims one transition more than the block holds, so the later sections would all be
  // read from the wrong place.
  add("count_beyond_data", [](TzData& d) { d.timecnt = 3; });
  add("truncated_block", [](TzData& d) { d.truncate_block = true; });
  // 2^31 does not fit in a signed 32-bit number and would turn negative there.
  add("count_of_2_31", [](TzData& d) { d.charcnt = 0x80000000u; });
  // 2^31 - 1 transition times would take about 17 GB at 8 bytes each, which the allocation limit
  // below would reveal.
  add("huge_counts", [](TzData& d) {
    d.timecnt = 0x7fffffffu;
    d.typecnt = 0x7fffffffu;
  });
  add("unterminated_footer", [](TzData& d) { d.footer = "\nEST5EDT,M3.2.0,M11.1.0"; });
  add("footer_without_newline", [](TzData& d) { d.footer = "EST5EDT,M3.2.0,M11.1.0\n"; });
  add("no_footer", [](TzData& d) { d.footer.clear(); });
  add("footer_with_colon", [](TzData& d) { d.footer = "\n:EST5EDT\n"; });
  add("footer_unparsable", [](TzData& d) { d.footer = "\nEST5EDT,M3.2.0\n"; });
  // The rule parses, but it gives CST at -6 hours where the last transition leaves EST at -5.
  add("footer_contradicts_last_type", [](TzData& d) { d.footer = "\nCST6\n"; });
  // The transition times increase and the offsets stay under a day, but local time runs backwards:
  // the first transition leads to 1000000 + 80000 = 1080000 local seconds, the second to 1003600 -
  // 80000 = 923600.
  add("civil_times_not_increasing", [](TzData& d) {
    d.types = {{0, false, 0}, {80000, false, 0}, {-80000, false, 0}};
    d.chars = std::string("UTC\0", 4);
    d.times = {1000000, 1003600};
    d.indices = {1, 2};
    d.footer = "\n\n";
  });
  for (const Case& c : cases) {
    const std::string name = std::string("Bad_") + c.name;
    Write(name, BuildTZif(c.data));
    bool ok = true;
    // Created after the file is written, so the count covers the load and not the building of the
    // test data.
    mv_testing::AllocationCounter counter;
    const TimeZoneImpl* impl = Load(name, &ok);
    // Bounded by the real file size, not by the header's claims.
    EXPECT_LT(counter.bytes(), 1 << 20) << c.name;
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(impl, TimeZoneImpl::UTC()) << c.name;
  }
  // A wrong magic in the second header, and a second header claiming v1.
  std::string bytes = BuildTZif(TwoTypeZone());
  // Searching from byte 4 passes over the first header's own magic.
  const std::size_t second = bytes.find("TZif", 4);
  ASSERT_NE(second, std::string::npos);
  std::string bad_magic = bytes;
  bad_magic[second] = 'X';
  Write("Bad_second_magic", bad_magic);
  std::string v1_second = bytes;
  // The version is the byte right after the four magic bytes.
  v1_second[second + 4] = '\0';
  Write("Bad_second_version", v1_second);
  Write("Bad_empty", "");
  Write("Bad_text", "not a zone file at all, but long enough to fill a TZif header...");
  for (const char* name : {"Bad_second_magic", "Bad_second_version", "Bad_empty", "Bad_text"}) {
    bool ok = true;
    EXPECT_EQ(Load(name, &ok), TimeZoneImpl::UTC()) << name;
    EXPECT_FALSE(ok) << name;
  }
}

// Serves a zone file from memory. pos_ never exceeds the size of bytes_, so the subtractions in
// Read and Skip cannot wrap around.
class StringSource : public ZoneInfoSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(void* ptr, std::size_t len) override {
    // Returns fewer bytes than asked for near the end and 0 at the end, which is how a caller
    // notices a truncated file.
    const std::size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(ptr, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int Skip(std::size_t offset) override {
    // Skipping past the end stops at the end and still reports success; the next Read then returns
    // nothing.
    pos_ += std::min(offset, bytes_.size() - pos_);
    return 0;
  }

 private:
  const std::string bytes_;
  std::size_t pos_ = 0;
};

TEST(TZifReader, DamagedDataNeverCrashes) {
  const std::string good = mv_testing::ReadFile("/usr/share/zoneinfo/America/Los_Angeles");
  ASSERT_FALSE(good.empty());
  {
    // The undamaged file must load first, or the refusals below would prove nothing.
    StringSource src(good);
    TimeZoneInfo info;
    ASSERT_TRUE(info.Load(&src));
  }
  std::mt19937_64 rng(99);
  int loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    // One to four random bytes are overwritten, and about a quarter of the copies are also cut
    // short, possibly to nothing. Cutting comes last, as the edits need a non-empty string.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    StringSource src(bytes);
    TimeZoneInfo info;
    // Refusing damaged data is a valid outcome; what matters is that Load returns.
    if (!info.Load(&src)) continue;
    ++loaded;
    // A zone that loads answers every question.
    for (int64_t t : {kInt64Min, int64_t{-5000000000}, int64_t{0}, int64_t{1700000000},
                      int64_t{9000000000}, kInt64Max}) {
      // The answers are not compared with anything, since damaged data has no right ones. The
      // calls just have to return, the extremes of the time range included.
      const AbsoluteLookup al = info.BreakTime(t);
      info.MakeTime(al.cs);
      CivilTransition tr;
      info.NextTransition(t, &tr);
      info.PrevTransition(t, &tr);
    }
  }
  // If every damaged copy were refused, the queries above would never run and the test would pass
  // without testing them.
  EXPECT_GT(loaded, 0);
}

TEST_F(CraftedZones, FailedNamesAreNotRetried) {
  bool ok = true;
  // The file does not exist yet, so this lookup fails and the failure is remembered under the
  // name. The file written afterwards is valid, and still the second lookup gives UTC.
  EXPECT_EQ(Load("Late/Zone", &ok), TimeZoneImpl::UTC());
  EXPECT_FALSE(ok);
  std::filesystem::create_directories(dir_->Join("Late"));
  Write("Late/Zone", BuildTZif(TwoTypeZone()));
  EXPECT_EQ(Load("Late/Zone", &ok), TimeZoneImpl::UTC());
  EXPECT_FALSE(ok);
  // A name never seen before loads the same bytes.
  Write("Late/Zone2", BuildTZif(TwoTypeZone()));
  EXPECT_NE(Load("Late/Zone2", &ok), TimeZoneImpl::UTC());
  EXPECT_TRUE(ok);
}

TEST_F(CraftedZones, ConcurrentLoadsShareOneZone) {
  Write("Race", BuildTZif(TwoTypeZone()));
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<const TimeZoneImpl*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      const TimeZoneImpl* impl = nullptr;
      // The lookup is called directly in the thread, so that the first use of the name is
      // contested by all eight.
      EXPECT_TRUE(LoadTimeZone("Race", &impl));
      seen[i] = impl;
      EXPECT_EQ(impl->zone().BreakTime(1590969600 + static_cast<int64_t>(i)).offset, -14400);
    });
  }
  for (auto& t : threads) t.join();
  // Equal pointers show that the threads ended up with one zone and not with copies of it.
  for (const TimeZoneImpl* impl : seen) EXPECT_EQ(impl, seen[0]);
}

TEST_F(CraftedZones, FifosDevicesAndFoldersAreRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does here.
  ASSERT_EQ(mkfifo(dir_->Join("Fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_->Join("Folder"));
  // In a child, so that a blocking open fails the test instead of hanging it.
  mv_testing::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(5000);
  const auto result = mv_testing::RunInChildProcess(
      [] {
        // /dev/zero would never end if it were read, and a folder can be opened on some systems
        // without being readable. The child stops with 1 at the first name that is not refused.
        for (const char* name : {"Fifo", "Folder", "/dev/zero", "/dev/tty"}) {
          bool ok = true;
          if (Load(name, &ok) != TimeZoneImpl::UTC() || ok) return 1;
        }
        return 0;
      },
      options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
}

// The C library reads TZ's file on its first conversion, even a UTC one:
// with a FIFO there, the zones over the C library are UTC and never call
// it. Fresh processes, as the C library reads the file only once.
TEST(CLibraryZones, AFifoAsTheZoneFileIsNeverOpened) {
  // The test runs itself again as a child with this switch. The child does the checks in this
  // branch and exits, so it never reaches the part below that starts children.
  if (mv_testing::ChildSwitch() == "fifo") {
    for (const char* name : {"libc:localtime", "libc:UTC"}) {
      const TimeZoneImpl* impl = nullptr;
      LoadTimeZone(name, &impl);
      // One day plus 3661 seconds is 01:01:01 on January 2, so the day, hour, minute and second
      // fields are all checked.
      const AbsoluteLookup al = impl->zone().BreakTime(86400 + 3661);
      EXPECT_EQ(al.cs, CivilSecond(1970, 1, 2, 1, 1, 1)) << name;
      EXPECT_EQ(al.offset, 0) << name;
      EXPECT_STREQ(al.abbr, "UTC") << name;
      // What the formatter leaves to strftime names the zone's own name.
      EXPECT_EQ(FormatTimePoint("%c|%Z|%z", 0, 0, impl->zone()),
                "Thu Jan  1 00:00:00 1970|UTC|+0000")
          << name;
    }
    EXPECT_EQ(keel::FormatTime("%Z", keel::Now(), keel::LocalTimeZone()), "UTC");
    // The parent sees the child's exit code, so failed expectations have to be turned into one
    // here.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  mv_testing::ScopedTempDir dir;
  ASSERT_EQ(mkfifo(dir.Join("Fifo").c_str(), 0600), 0);
  // Covers the absolute and the relative name, each with and without the leading colon. The
  // relative ones are found through the TZDIR set below.
  for (const std::string& tz :
       {dir.Join("Fifo"), ":" + dir.Join("Fifo"), std::string("Fifo"), std::string(":Fifo")}) {
    SCOPED_TRACE(tz);
    mv_testing::ProcessOptions options;
    options.set_environment = {{"TZ", tz}, {"TZDIR", dir.path()}};
    options.timeout = std::chrono::milliseconds(10000);
    const auto result = mv_testing::RerunThisTest("fifo", options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited) << result.stderr_text;
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  }
}

TEST_F(CraftedZones, RelativeNamesStayInTheZoneFolder) {
  // A zone file outside TZDIR, reachable only by climbing out of it.
  mv_testing::ScopedTempDir outside;
  // The file is valid, so a refusal below comes from its name and not from its contents.
  ASSERT_TRUE(mv_testing::WriteFile(outside.Join("Escaped"), BuildTZif(TwoTypeZone())));
  // The folder has to exist, or "sub/../" would fail to resolve on its own and the check would
  // prove nothing.
  std::filesystem::create_directories(dir_->Join("sub"));
  std::string up = "../";
  // Adds one step up for each slash in the folder's path, on top of the first. That is more than
  // enough to reach the root, and further steps up stay at the root.
  for (std::size_t i = 0; i < dir_->path().size(); ++i) {
    if (dir_->path()[i] == '/') up += "../";
  }
  // Removes the leading slash of the outside path so that it can follow the steps up.
  const std::string relative = up + outside.path().substr(1) + "/Escaped";
  for (const std::string& name :
       std::vector<std::string>{relative, "sub/" + relative, "file:" + relative, "sub/..\\x"}) {
    bool ok = true;
    EXPECT_EQ(Load(name, &ok), TimeZoneImpl::UTC()) << name;
    EXPECT_FALSE(ok) << name;
  }
  // Two dots count when they are a whole path component, so "..b" and "c.." are harmless. An
  // absolute name is not relative to the folder and therefore never escapes it.
  EXPECT_TRUE(ZoneNameEscapesFolder(".."));
  EXPECT_TRUE(ZoneNameEscapesFolder("a/../b"));
  EXPECT_FALSE(ZoneNameEscapesFolder("a/..b/c.."));
  EXPECT_FALSE(ZoneNameEscapesFolder("/abs/../path"));
  // Absolute names keep their meaning.
  bool ok = false;
  EXPECT_NE(Load(outside.Join("Escaped"), &ok), TimeZoneImpl::UTC());
  EXPECT_TRUE(ok);
  Write("sub/Inside", BuildTZif(TwoTypeZone()));
  EXPECT_NE(Load("file:sub/Inside", &ok), TimeZoneImpl::UTC());
  EXPECT_TRUE(ok);
}

TEST_F(CraftedZones, DefaultTypeAndTrailingTransitions) {
  // Type 0 is daylight time: the default type is the first standard one.
  TzData d;
  d.types = {{3600, true, 0}, {0, false, 4}, {7200, true, 8}};
  d.chars = std::string("AAA\0BBB\0CCC\0", 12);
  d.times = {0, 1000000, 2000000, 3000000};
  d.indices = {0, 1, 2, 2};
  d.footer = "\nCCC-2\n";  // wrong: the last type is daylight time
  std::filesystem::create_directories(dir_->Join("Default"));
  Write("Default/Bad", BuildTZif(d));
  d.footer = "\n\n";
  Write("Default/Good", BuildTZif(d));
  bool ok = false;
  Load("Default/Bad", &ok);
  EXPECT_FALSE(ok);
  const TimeZoneImpl* impl = Load("Default/Good", &ok);
  ASSERT_TRUE(ok);
  const AbsoluteLookup before = impl->zone().BreakTime(-100);
  // Before the first transition the zone uses BBB, type 1, although type 0 comes first and is the
  // one the first transition switches to.
  EXPECT_EQ(before.offset, 0);
  EXPECT_STREQ(before.abbr, "BBB");
  // The trailing repeat of type 2 is dropped; the sentinel was inserted.
  EXPECT_EQ(impl->zone().Description(), "#trans=4 #types=3 spec=''");
  CivilTransition tr;
  ASSERT_TRUE(impl->zone().NextTransition(-100, &tr));
  // The transition at 0 goes from offset 0 to 3600, so the clock jumps to 01:00.
  EXPECT_EQ(tr.to, CivilSecond(1970, 1, 1, 1));
  ASSERT_TRUE(impl->zone().PrevTransition(kInt64Max, &tr));
  // The last reported transition is the one at 2000000, read with the new offset of 7200. The one
  // at 3000000 switches from type 2 to type 2 and is not reported.
  EXPECT_EQ(tr.to, CivilSecond() + (2000000 + 7200));
}

// ---- system zone data ----

const TimeZoneIf& SystemZone(const char* name) {
  const TimeZoneImpl* impl = nullptr;
  // ASSERT cannot be used in a function that returns a value. If the load fails, the caller goes
  // on with UTC and its own checks fail too.
  EXPECT_TRUE(LoadTimeZone(name, &impl)) << name << " (is tzdata installed?)";
  return impl->zone();
}

TEST(SystemZones, LosAngeles) {
  const TimeZoneIf& la = SystemZone("America/Los_Angeles");
  EXPECT_NE(la.Description().find(" spec='PST8PDT,M3.2.0,M11.1.0'"), std::string::npos)
      << la.Description();
  EXPECT_EQ(la.Description().rfind("#trans=", 0), 0u);

  // Spring forward: 02:30 on 2024-03-10 does not exist.
  const CivilLookup gap = la.MakeTime(CivilSecond(2024, 3, 10, 2, 30));
  EXPECT_EQ(gap.kind, CivilLookup::SKIPPED);
  EXPECT_EQ(gap.pre, 1710066600);    // 10:30Z, read with -08
  EXPECT_EQ(gap.trans, 1710064800);  // 10:00Z
  EXPECT_EQ(gap.post, 1710063000);   // 09:30Z, read with -07
  // In a gap pre is later than post, because the earlier offset is the smaller one; in an overlap
  // the order is reversed.
  EXPECT_GT(gap.pre, gap.post);
  // Fall back: 01:30 on 2024-11-03 happens twice.
  const CivilLookup overlap = la.MakeTime(CivilSecond(2024, 11, 3, 1, 30));
  EXPECT_EQ(overlap.kind, CivilLookup::REPEATED);
  // 01:30 read with -07 is 08:30Z. The clocks go back at 09:00Z, and 01:30 read with -08 is
  // 09:30Z.
  EXPECT_EQ(overlap.pre, 1730622600);
  EXPECT_EQ(overlap.trans, 1730624400);
  EXPECT_EQ(overlap.post, 1730626200);
  const CivilLookup unique = la.MakeTime(CivilSecond(2024, 7, 4, 12));
  EXPECT_EQ(unique.kind, CivilLookup::UNIQUE);
  EXPECT_EQ(unique.pre, 1720119600);

  CivilTransition tr;
  ASSERT_TRUE(la.NextTransition(1704067200, &tr));  // from 2024-01-01
  // from is what the clock shows at the transition with the old offset, to with the new one: 02:00
  // becomes 03:00 in spring, and 02:00 becomes 01:00 in autumn.
  EXPECT_EQ(tr.from, CivilSecond(2024, 3, 10, 2));
  EXPECT_EQ(tr.to, CivilSecond(2024, 3, 10, 3));
  ASSERT_TRUE(la.PrevTransition(1704067200, &tr));
  EXPECT_EQ(tr.from, CivilSecond(2023, 11, 5, 2));
  EXPECT_EQ(tr.to, CivilSecond(2023, 11, 5, 1));
  // The first transition of the data (local mean time to PST in 1883).
  ASSERT_TRUE(la.NextTransition(kInt64Min, &tr));
  EXPECT_EQ(tr.to.year(), 1883);
  // This time is in 1811, before the first transition.
  EXPECT_FALSE(la.PrevTransition(-5000000000, &tr));

  // Four centuries on, the rule gives the same offsets on the same dates.
  for (int64_t t :
       {int64_t{4102488000} /* 2100-01-01 12:00 */, int64_t{4118126400} /* 2100-07-01 12:00 */,
        int64_t{4128926400} /* 2100-11-03 12:00 */}) {
    // 146097 days are 400 Gregorian years and whole weeks too, so dates and weekdays both repeat.
    const int64_t later = t + int64_t{146097} * 86400;
    const AbsoluteLookup a = la.BreakTime(t);
    const AbsoluteLookup b = la.BreakTime(later);
    EXPECT_EQ(a.offset, b.offset) << t;
    EXPECT_EQ(a.is_dst, b.is_dst) << t;
    EXPECT_EQ(b.cs.year(), a.cs.year() + 400);
    EXPECT_EQ(CivilSecond(b.cs.year() - 400, b.cs.month(), b.cs.day(), b.cs.hour(), b.cs.minute(),
                          b.cs.second()),
              a.cs);
    EXPECT_EQ(la.MakeTime(b.cs).pre, later);
  }
  const CivilLookup far_gap = la.MakeTime(CivilSecond(2524, 3, 12, 2, 30));
  EXPECT_EQ(far_gap.kind, CivilLookup::SKIPPED);
  // The difference between the two readings is the size of the jump, one hour.
  EXPECT_EQ(far_gap.pre - far_gap.post, 3600);
  // The extremes.
  EXPECT_EQ(la.BreakTime(kInt64Max).offset, -28800);
  EXPECT_EQ(la.MakeTime(CivilSecond::Max()).pre, kInt64Max);
  EXPECT_EQ(la.MakeTime(CivilSecond::Min()).pre, kInt64Min);
  EXPECT_LT(la.BreakTime(kInt64Min).cs.year(), -292000000000);
}

// ---- the C library as an oracle ----

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may overwrite the text that getenv points to.
    // Keeping it optional separates an unset TZ from an empty one.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now, since localtime_r is not required to look at it
    // again.
    tzset();
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Returns false when the C library cannot express the time, for example when the year does not fit
// in tm_year.
bool LibcBreak(int64_t t, std::tm* tm) {
  const std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, tm) != nullptr;
}

CivilSecond CivilOf(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0. The year is widened before the addition so that it
  // cannot overflow an int.
  return CivilSecond(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

int32_t LibcOffset(int64_t t) {
  std::tm tm;
  EXPECT_TRUE(LibcBreak(t, &tm));
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Checks one civil time of zone against the C library (TZ set to it).
void CheckMakeTime(const TimeZoneIf& zone, const CivilSecond& cs, const std::string& label) {
  const CivilLookup cl = zone.MakeTime(cs);
  // The civil time counted in seconds as if it were UTC, so local minus a time_t is the offset
  // that was applied. For 01:30 on 2024-11-03 in Los Angeles, 1730597400 - 1730622600 = -25200,
  // which is -07.
  const int64_t local = static_cast<int64_t>(cs.Seconds128());
  std::tm tm;
  switch (cl.kind) {
    case CivilLookup::UNIQUE: {
      ASSERT_TRUE(LibcBreak(cl.pre, &tm));
      ASSERT_EQ(CivilOf(tm), cs) << label;
      // mktime changes its argument, so it gets a copy. With -1 it works out for itself whether
      // daylight time applies.
      std::tm in = tm;
      in.tm_isdst = -1;
      ASSERT_EQ(static_cast<int64_t>(std::mktime(&in)), cl.pre) << label;
      break;
    }
    case CivilLookup::SKIPPED:
      ASSERT_GT(cl.pre, cl.post) << label;
      ASSERT_TRUE(LibcBreak(cl.pre, &tm));
      // A skipped time is never shown by the clock, so neither answer may read back as cs; for a
      // repeated time below, both must.
      ASSERT_NE(CivilOf(tm), cs) << label;
      ASSERT_TRUE(LibcBreak(cl.post, &tm));
      ASSERT_NE(CivilOf(tm), cs) << label;
      // pre has to use the offset in force just before the transition, and post the one that
      // starts with it.
      ASSERT_EQ(LibcOffset(cl.trans - 1), local - cl.pre) << label;
      ASSERT_EQ(LibcOffset(cl.trans), local - cl.post) << label;
      break;
    case CivilLookup::REPEATED:
      ASSERT_LT(cl.pre, cl.post) << label;
      ASSERT_TRUE(LibcBreak(cl.pre, &tm));
      ASSERT_EQ(CivilOf(tm), cs) << label;
      ASSERT_TRUE(LibcBreak(cl.post, &tm));
      ASSERT_EQ(CivilOf(tm), cs) << label;
      ASSERT_EQ(LibcOffset(cl.trans - 1), local - cl.pre) << label;
      ASSERT_EQ(LibcOffset(cl.trans), local - cl.post) << label;
      break;
  }
}

void CompareWithLibc(const char* name, const TimeZoneIf& zone, const char* tz_value, int64_t lo,
                     int64_t hi) {
  // Held for the whole comparison, as the helpers called below read the C library's current zone.
  ScopedTZ scoped(tz_value);
  // Seeding from the name gives each zone its own times and the same ones on the next run.
  std::mt19937_64 rng(std::hash<std::string>()(name));
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  for (int i = 0; i < 20000; ++i) {
    const int64_t t = dist(rng);
    std::tm tm;
    ASSERT_TRUE(LibcBreak(t, &tm));
    const AbsoluteLookup al = zone.BreakTime(t);
    const std::string label = std::string(name) + " t=" + std::to_string(t);
    ASSERT_EQ(al.cs, CivilOf(tm)) << label;
    ASSERT_EQ(al.offset, tm.tm_gmtoff) << label;
    ASSERT_EQ(al.is_dst, tm.tm_isdst > 0) << label;
    ASSERT_STREQ(al.abbr, tm.tm_zone) << label;
    // Tries a civil time up to an hour away, where gaps and overlaps are reached from times near a
    // transition.
    CheckMakeTime(zone, al.cs + static_cast<int64_t>(rng() % 7200) - 3600, label);
  }
  // Every transition in the range, and civil times around each one.
  CivilTransition tr;
  int64_t t = lo;
  int transitions = 0;
  while (zone.NextTransition(t, &tr)) {
    // The transition comes as civil times, and looking up to gives the moment itself in trans. In
    // an overlap to is a repeated time, so pre and post would differ from it.
    const CivilLookup cl = zone.MakeTime(tr.to);
    // Ends the walk at the range limit; a zone with a yearly rule has transitions far beyond it.
    if (cl.trans > hi) break;
    ++transitions;
    std::tm before, after;
    ASSERT_TRUE(LibcBreak(cl.trans - 1, &before));
    ASSERT_TRUE(LibcBreak(cl.trans, &after));
    // Something visible must change at a reported transition: the offset, the daylight flag or the
    // abbreviation.
    ASSERT_TRUE(before.tm_gmtoff != after.tm_gmtoff || before.tm_isdst != after.tm_isdst ||
                std::string(before.tm_zone) != after.tm_zone)
        << name << " " << cl.trans;
    // The distances land just outside, on the edges of and inside a one-hour gap or overlap, and
    // are applied to both sides of the jump.
    for (int64_t d : {-3601, -1800, -1, 0, 1, 1799, 3600}) {
      CheckMakeTime(zone, tr.from + d, std::string(name) + " around " + std::to_string(cl.trans));
      CheckMakeTime(zone, tr.to + d, std::string(name) + " around " + std::to_string(cl.trans));
    }
    // Each step must move forward, or the loop would find the same transition forever.
    ASSERT_GT(cl.trans, t);
    t = cl.trans;
  }
  // Without a transition, the loop above would have checked nothing.
  EXPECT_GT(transitions, 0) << name;
}

TEST(SystemZones, AgreeWithTheCLibrary) {
  const int64_t lo = -2208988800;  // 1900
  const int64_t hi = 13569465600;  // 2400
  for (const char* name :
       {"America/Los_Angeles", "Europe/London", "Australia/Sydney", "America/St_Johns",
        "Pacific/Chatham", "Europe/Dublin", "Africa/Casablanca", "Asia/Kolkata",
        "America/Sao_Paulo", "Antarctica/Troll", "Pacific/Apia", "Europe/Moscow"}) {
    // The name serves as the TZ value too, so the C library reads its own data for the same zone.
    CompareWithLibc(name, SystemZone(name), name, lo, hi);
  }
}

TEST_F(CraftedZones, RulesAloneAgreeWithTheCLibrary) {
  // Data with no transitions at all: the footer rule decides every year.
  for (const char* rule : {"EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                           // (Not J1/0 in a zone east of UTC: the C library applies each
                           // year's rule by the UTC year, so it misses that transition.)
                           "AAA3BBB2,J60/-1,300/25", "CCC-1DDD,J2/0,J59/23",
                           "EEE2FFF,M3.5.6/23:30,M10.5.0/1", "GGG-13HHH-14,40,200/-2:30"}) {
    TzData d;
    // The one type matches none of the rules and the file still loads: with no transitions there
    // is no last type for the footer to contradict.
    d.types = {{0, false, 0}};
    d.chars = std::string("ZZZ\0", 4);
    d.footer = std::string("\n") + rule + "\n";
    // The rules contain slashes and brackets, so a hash stands in for the rule in the file name.
    const std::string name = std::string("Rule_") + std::to_string(std::hash<std::string>()(rule));
    Write(name, BuildTZif(d));
    bool ok = false;
    const TimeZoneImpl* impl = Load(name, &ok);
    ASSERT_TRUE(ok) << rule;
    // The rule is also a valid TZ value, so the C library applies the same rule without any zone
    // file.
    CompareWithLibc(rule, impl->zone(), rule, 0 /* 1970 */, 13569465600);
  }
}

TEST(LibcZones, LocalTimeFollowsTheCLibrary) {
  // TZ is set before the zone is loaded and stays set, as this zone gets its answers from the C
  // library.
  ScopedTZ scoped("America/New_York");
  const TimeZoneImpl* impl = nullptr;
  ASSERT_TRUE(LoadTimeZone("libc:localtime", &impl));
  const TimeZoneIf& zone = impl->zone();
  EXPECT_EQ(zone.Description(), "localtime");
  EXPECT_EQ(zone.Version(), "");
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> dist(0, 4102444800);
  for (int i = 0; i < 5000; ++i) {
    const int64_t t = dist(rng);
    std::tm tm;
    ASSERT_TRUE(LibcBreak(t, &tm));
    const AbsoluteLookup al = zone.BreakTime(t);
    ASSERT_EQ(al.cs, CivilOf(tm));
    ASSERT_EQ(al.offset, tm.tm_gmtoff);
    ASSERT_STREQ(al.abbr, tm.tm_zone);
    CheckMakeTime(zone, al.cs + static_cast<int64_t>(rng() % 7200) - 3600, std::to_string(t));
  }
  const CivilLookup gap = zone.MakeTime(CivilSecond(2024, 3, 10, 2, 30));
  EXPECT_EQ(gap.kind, CivilLookup::SKIPPED);
  // 07:00Z, when New York's clocks reach 02:00 at -05. The overlap below starts at 06:00Z, which
  // is 02:00 at -04.
  EXPECT_EQ(gap.trans, 1710054000);
  const CivilLookup overlap = zone.MakeTime(CivilSecond(2024, 11, 3, 1, 30));
  EXPECT_EQ(overlap.kind, CivilLookup::REPEATED);
  EXPECT_EQ(overlap.trans, 1730613600);
  // A year around 292 billion does not fit in the int tm_year, so the zone answers with the civil
  // extreme and the abbreviation "-00".
  EXPECT_EQ(zone.BreakTime(kInt64Max).cs, CivilSecond::Max());
  EXPECT_STREQ(zone.BreakTime(kInt64Min).abbr, "-00");

  ASSERT_TRUE(LoadTimeZone("libc:UTC", &impl));
  EXPECT_EQ(impl->zone().Description(), "UTC");
  EXPECT_STREQ(impl->zone().BreakTime(0).abbr, "UTC");
  EXPECT_EQ(impl->zone().MakeTime(CivilSecond(2000, 1, 1)).pre, 946684800);
  EXPECT_EQ(impl->zone().MakeTime(CivilSecond::Max()).pre, kInt64Max);
}

// ---- sources ----

TEST(ZoneInfoSources, FileSourceHonoursItsLimit) {
  mv_testing::ScopedTempDir dir;
  ASSERT_TRUE(mv_testing::WriteFile(dir.Join("f"), "0123456789"));
  // The limit of 6 ends the source before the file's 10 bytes do. Skipped bytes count towards it:
  // 2 read and 2 skipped leave "45", and after that nothing.
  FileZoneInfoSource src(std::fopen(dir.Join("f").c_str(), "rb"), 6);
  char buf[16];
  EXPECT_EQ(src.Read(buf, 2), 2u);
  EXPECT_EQ(src.Skip(2), 0);
  EXPECT_EQ(src.Read(buf, 16), 2u);
  EXPECT_EQ(std::string(buf, 2), "45");
  EXPECT_EQ(src.Read(buf, 16), 0u);
  EXPECT_EQ(src.Version(), "");
}

TEST(ZoneInfoSources, BundleEntries) {
  mv_testing::ScopedTempDir dir;
  const std::string zone_a = BuildTZif(TwoTypeZone());
  TzData fixed;
  fixed.types = {{3600, false, 0}};
  fixed.chars = std::string("ONE\0", 4);
  fixed.footer = "\nONE-1\n";
  const std::string zone_b = BuildTZif(fixed);
  // The bundle starts with a 12-byte version text including its NUL, then three 4-byte numbers, so
  // the index begins at byte 24.
  std::string bundle = "tzdata2024a";
  bundle.push_back('\0');
  const uint32_t index_offset = 24;
  // An index entry takes 52 bytes, a name padded to 40 and three 4-byte numbers. Two of them put
  // the data at 24 + 104 = 128.
  const uint32_t data_offset = index_offset + 2 * 52;
  Put32(&bundle, index_offset);
  Put32(&bundle, data_offset);
  Put32(&bundle, 0);
  // The offset counts from the start of the data and not of the file, which is why Test/A has 0.
  auto entry = [&](const std::string& name, uint32_t offset, uint32_t length) {
    std::string e = name;
    e.resize(40, '\0');
    Put32(&e, offset);
    Put32(&e, length);
    Put32(&e, 0);
    bundle += e;
  };
  entry("Test/A", 0, static_cast<uint32_t>(zone_a.size()));
  entry("Test/B", static_cast<uint32_t>(zone_a.size()), static_cast<uint32_t>(zone_b.size()));
  bundle += zone_a + zone_b;
  ASSERT_TRUE(mv_testing::WriteFile(dir.Join("tzdata"), bundle));

  auto src = VistrelZoneInfoSource::OpenBundle(dir.Join("tzdata"), "Test/B");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Version(), "2024a");
  TimeZoneInfo info;
  ASSERT_TRUE(info.Load(src.get()));
  EXPECT_EQ(info.BreakTime(0).offset, 3600);
  EXPECT_EQ(info.Version(), "2024a");
  // Reading stops at the entry's end even though zone B is last here and
  // zone A's bytes come first.
  src = VistrelZoneInfoSource::OpenBundle(dir.Join("tzdata"), "Test/A");
  ASSERT_NE(src, nullptr);
  // Much larger than the entry, so it is the entry's length that stops the read and not the
  // buffer.
  char buf[8192];
  EXPECT_EQ(src->Read(buf, sizeof(buf)), zone_a.size());
  EXPECT_EQ(VistrelZoneInfoSource::OpenBundle(dir.Join("tzdata"), "Test/C"), nullptr);
  // Inconsistent offsets skip the bundle.
  std::string broken = bundle;
  // Bytes 16 to 19 hold the data offset with the lowest byte last, so this turns 128 into 129. The
  // index would then span 105 bytes, which is not a multiple of 52.
  broken[19] = static_cast<char>(data_offset + 1);
  ASSERT_TRUE(mv_testing::WriteFile(dir.Join("broken"), broken));
  EXPECT_EQ(VistrelZoneInfoSource::OpenBundle(dir.Join("broken"), "Test/A"), nullptr);
}

// ---- formatting ----

std::string Format(const std::string& format, int64_t t, int64_t fs, const char* zone) {
  const TimeZoneImpl* impl = nullptr;
  // The result is not checked; a zone that fails to load formats as UTC.
  LoadTimeZone(zone, &impl);
  return FormatTimePoint(format, t, fs, impl->zone());
}

TEST(FormatTimePoint, Directives) {
  const int64_t t = 1709647629;        // 2024-03-05 14:07:09 UTC, a Tuesday
  // fs counts units of 10^-15 second, so it stays below 10^15.
  const int64_t fs = 250000000000000;  // .25
  struct Case {
    // A lone percent sign at the end is copied as it is.
    const char* format;
    // Week numbers depend on the first weekday: 2024 starts on a Monday, so %W is 01 at once while
    // %U stays 00 until Sunday, January 7. %E4Y pads to four characters with the sign included, so
    // year -1 gives "-001".
    int64_t t;
    // A star prints the digits needed and drops the point when there are none. A width cuts
    // without rounding, so 123456789012345 with three digits gives 123. Widths stop at 18 digits,
    // three more than fs has, so %E20S ends in three zeros.
    int64_t fs;
    // %z and %:z leave out the seconds, and what is left of -00:00:30 is printed as +0000, not
    // -0000. %:::z prints the shortest exact form, from "+01" to "+01:02:03".
    const char* zone;
    const char* want;
  } cases[] = {
      {"%Y-%m-%d%ET%H:%M:%E*S%Ez", t, fs, "UTC", "2024-03-05T14:07:09.25+00:00"},
      {"%Y-%m-%d%ET%H:%M:%E*S%Ez", t, 0, "UTC", "2024-03-05T14:07:09+00:00"},
      {"%%|100%", t, 0, "UTC", "%|100%"},
      {"100%", t, 0, "UTC", "100%"},
      {"%e|%d", t, 0, "UTC", " 5|05"},
      {"%U %W %u %w", t, 0, "UTC", "09 10 2 2"},
      {"%U %W %u %w", 1704585600 /* Sun 2024-01-07 */, 0, "UTC", "01 01 7 0"},
      {"%U %W", 1704067200 /* Mon 2024-01-01 */, 0, "UTC", "00 01"},
      {"%s", -1, 0, "UTC", "-1"},
      {"%z %:z %Ez %::z %E*z %:::z", t, 0, "Fixed/UTC-05:30:00",
       "-0530 -05:30 -05:30 -05:30:00 -05:30:00 -05:30"},
      {"%z %:z %::z %:::z", t, 0, "Fixed/UTC+01:00:00", "+0100 +01:00 +01:00:00 +01"},
      {"%z %:::z", t, 0, "Fixed/UTC+01:02:03", "+0102 +01:02:03"},
      {"%z %:z %::z %:::z", t, 0, "Fixed/UTC-00:00:30", "+0000 +00:00 -00:00:30 -00:00:30"},
      {"%Z", t, 0, "Fixed/UTC-03:30:00", "-0330"},
      {"%Z %z", t, 0, "America/Los_Angeles", "PST -0800"},
      {"%Z %z", 1720119600, 0, "America/Los_Angeles", "PDT -0700"},
      {"%E*f|%E3f|%E0f|%E*S", t, 0, "UTC", "0|000||09"},
      {"%E*f|%E3f|%E6S|%E0S", t, 123456789012345, "UTC", "123456789012345|123|09.123456|09"},
      {"%E20S", t, 999999999999999, "UTC", "09.999999999999999000"},
      {"%E18f", t, 5, "UTC", "000000000000005000"},
      {"%E1024f", t, 0, "UTC", "000000000000000000"},
      {"%E4Y|%Y", -62135596800 /* 0001-01-01 */, 0, "UTC", "0001|1"},
      {"%E4Y|%Y", -62198755200 /* -0001-01-01 */, 0, "UTC", "-001|-1"},
      {"%E4Y", 253402300800 /* 10000-01-01 */, 0, "UTC", "10000"},
      {"%a %A %b %B %j %y", t, 0, "UTC", "Tue Tuesday Mar March 065 24"},
      {"at %H%n%tx", t, 0, "UTC", "at 14\n\tx"},
      {"%c", t, 0, "UTC", "Tue Mar  5 14:07:09 2024"},
      {"[%Ey|%Od]", t, 0, "UTC", "[24|05]"},
      {"%ET|%Z", t, 0, "UTC", "T|UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.format, c.t, c.fs, c.zone), c.want) << c.format << " in " << c.zone;
  }
}

}  // namespace
}  // namespace cctz
}  // namespace time_internal

namespace {

TEST(FormatTime, HonoursTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied before TZ changes, as setenv may invalidate the text behind old. From here on old just
  // tells whether TZ was set, which an empty saved could not.
  const std::string saved = old ? old : "";
  setenv("TZ", "America/Los_Angeles", 1);
  const Time t = FromUnixSeconds(1709676429) + Milliseconds(250);  // 2024-03-05 22:07:09.25Z
  EXPECT_EQ(FormatTime(t), "2024-03-05T14:07:09.25-08:00");
  EXPECT_EQ(FormatTime(FromUnixSeconds(1720119600)), "2024-07-04T12:00:00-07:00");
  // No tzset is needed between the changes: LocalTimeZoneName reads TZ on each call and drops the
  // colon.
  setenv("TZ", ":UTC", 1);
  EXPECT_EQ(FormatTime(t), "2024-03-05T22:07:09.25+00:00");
  setenv("TZ", "Europe/Berlin", 1);
  const TimeZone::CivilInfo ci = LocalTimeZone().At(t);
  EXPECT_EQ(ci.offset, 3600);
  EXPECT_STREQ(ci.zone_abbr, "CET");
  // 22:07:09.25Z plus 3600 seconds; the quarter second is reported apart in subsecond.
  EXPECT_EQ(ci.cs, CivilSecond(2024, 3, 5, 23, 7, 9));
  EXPECT_EQ(ci.subsecond, Milliseconds(250));
  EXPECT_EQ(LocalTimeZone().name(), "Europe/Berlin");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

}  // namespace
}  // namespace keel
