/*
 * Holds clock readings to loose bounds, calendar conversion to known dates, and the zone-name
 * lookup to a temporary folder filled step by step. The lookup test depends on its order: first
 * neither source exists, then only the link, then both, so each result shows which source was
 * used.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/time/clock.h"
#include "platform/time/tsc.h"
#include "platform/time/zone_name.h"

namespace platform {
namespace {

TEST(Clock, FactsAreSane) {
  const double hz = NominalProcessorFrequencyHz();
  EXPECT_GT(hz, 1e6);  // any real counter ticks faster than 1 MHz
  EXPECT_EQ(PerformanceFrequency(), 1000000000);
  const uint64_t first = ReadTsc();
  const uint64_t second = ReadTsc();
  // Two reads in a row may return the same value when the counter ticks slowly, so equality is
  // allowed.
  EXPECT_LE(first, second);
  EXPECT_GT(SystemTimeMicros(), int64_t{1600000000} * 1000000);
  LocalTime now = GetLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LT(now.millisecond, 1000);
}

TEST(ZoneName, ReadsFileThenLink) {
  char dir[] = "/tmp/zone_name_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string file = d + "/timezone";
  const std::string link = d + "/localtime";
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "");
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Berlin", link.c_str()), 0);
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "Europe/Berlin");
  // The unnamed stream is destroyed at the end of this statement, which writes the text out before
  // the next lookup. The link still exists, so the result shows that the file wins.
  std::ofstream(file) << "America/New_York\n";
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "America/New_York");
  unlink(file.c_str());
  unlink(link.c_str());
  rmdir(dir);
}

// 2000 has a 29 February because 400 divides it; 2100 has none. 1709647629 is 14:07:09 UTC, which
// the offset of 3600 turns into 15:07:09.
TEST(Clock, CalendarTimeFollowsTheGregorianCalendar) {
  struct Case {
    int64_t seconds;
    int64_t offset;
    LocalTime want;
  } cases[] = {
      {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
      {-1, 0, {1969, 12, 31, 23, 59, 59, 0}},
      {951782400, 0, {2000, 2, 29, 0, 0, 0, 0}},
      {4107542400, 0, {2100, 3, 1, 0, 0, 0, 0}},
      {1709647629, 3600, {2024, 3, 5, 15, 7, 9, 0}},
      {0, -1, {1969, 12, 31, 23, 59, 59, 0}},
  };
  for (const Case& c : cases) {
    const LocalTime got = CalendarTime(c.seconds, c.offset, 0);
    EXPECT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}),
              std::vector<int>({c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                                c.want.second}))
        << c.seconds;
  }
}

}  // namespace
}  // namespace platform
