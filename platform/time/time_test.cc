#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/time/clock.h"
#include "platform/time/tsc.h"
#include "platform/time/zone_file.h"
#include "platform/time/zone_name.h"

namespace platform {
namespace {

TEST(Clock, FactsAreSane) {
  const double hz = NominalProcessorFrequencyHz();
  EXPECT_GT(hz, 1e6);  // any real counter ticks faster than 1 MHz
  EXPECT_EQ(PerformanceFrequency(), 1000000000);
  const uint64_t first = ReadTsc();
  const uint64_t second = ReadTsc();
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
  std::ofstream(file) << "America/New_York\n";
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "America/New_York");
  unlink(file.c_str());
  unlink(link.c_str());
  rmdir(dir);
}

// Runs this test again in a new program (the C library reads its zone file
// once per process) with TZ and TZDIR set; its exit status, or -1 when it
// had to be killed after five seconds.
int RerunWithZone(const std::string& tz, const std::string& tzdir) {
  const std::string filter =
      std::string("--gtest_filter=") +
      ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const pid_t child = fork();
  if (child == 0) {
    setenv("TZ", tz.c_str(), 1);
    setenv("TZDIR", tzdir.c_str(), 1);
    setenv("PLATFORM_TIME_TEST_CHILD", "1", 1);
    execl("/proc/self/exe", "time_test", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

TEST(ZoneFile, AZoneFileThatIsNoRegularFileIsNeverHandedToTheCLibrary) {
  if (getenv("PLATFORM_TIME_TEST_CHILD") != nullptr) {
    // Both return at once, in UTC.
    const auto same_hour = [](const LocalTime& a, const LocalTime& b) {
      return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour;
    };
    const LocalTime before = CalendarTime(time(nullptr), 0, 0);
    const LocalTime now = GetLocalTime();
    const LocalTime after = CalendarTime(time(nullptr), 0, 0);
    const bool utc = same_hour(now, before) || same_hour(now, after);
    _exit(CLibraryZoneIsSafe() ? 2 : CurrentUtcOffsetSeconds() != 0 ? 3 : utc ? 0 : 4);
  }
  char dir[] = "/tmp/zone_file_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(mkfifo((d + "/Fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d + "/Folder").c_str(), 0700), 0);
  std::ofstream(d + "/Zone") << "TZif";
  for (const std::string& tz : {d + "/Fifo", ":" + d + "/Fifo", std::string("Fifo"),
                                std::string(":Fifo"), std::string("/dev/tty"), d + "/Folder"}) {
    EXPECT_EQ(RerunWithZone(tz, d), 0) << tz;
  }
  // Regular files, and names that open nothing, go to the C library.
  setenv("TZDIR", d.c_str(), 1);
  for (const char* tz :
       {"Zone", ":Zone", "UTC0", "EST5EDT,M3.2.0,M11.1.0", "NoSuchZone", ":", ""}) {
    setenv("TZ", tz, 1);
    EXPECT_TRUE(CLibraryZoneIsSafe()) << tz;
  }
  unsetenv("TZ");
  unsetenv("TZDIR");
  unlink((d + "/Fifo").c_str());
  unlink((d + "/Zone").c_str());
  rmdir((d + "/Folder").c_str());
  rmdir(dir);
}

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
