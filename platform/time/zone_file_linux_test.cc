// The zone file the C library would read, in new programs (it reads the
// file once per process): a FIFO, a terminal or a folder is never handed
// to it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/time/clock.h"
#include "platform/time/zone_file.h"

namespace platform {
namespace {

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

}  // namespace
}  // namespace platform
