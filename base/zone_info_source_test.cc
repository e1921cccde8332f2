// The built-in zone data and the source factory the base layer installs.
#include "base/zone_info_source.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/critical_zone_data.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/time/internal/time_zone_info.h"
#include "keel/time/time.h"
#include "testing/fresh_process.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using keel::time_internal::cctz::ZoneInfoSource;
using ::testing::HasSubstr;

TEST(MemZoneInfoSource, ReadsAndSkipsWithinItsBytes) {
  const unsigned char bytes[] = "0123456789";
  // Size 10 leaves out the literal's terminating null byte.
  MemZoneInfoSource src(bytes, 10);
  unsigned char buf[16];
  // Asks for 16 bytes with 10 left and gets 10; the next read returns 0, which means the end.
  EXPECT_EQ(src.Read(buf, 16), 10u);
  EXPECT_EQ(src.Read(buf, 16), 0u);
  MemZoneInfoSource src2(bytes, 10);
  // Moves the cursor from '0' to '4', so the two bytes read next are "45".
  EXPECT_EQ(src2.Skip(4), 0);
  EXPECT_EQ(src2.Read(buf, 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "45");
  // Only 4 bytes are left. The skip stops at the end and still reports success, and the read after
  // it gets nothing.
  EXPECT_EQ(src2.Skip(100), 0);
  EXPECT_EQ(src2.Read(buf, 1), 0u);
  EXPECT_EQ(src2.Version(), "");
}

// Compares the built-in bytes with the machine's own zone file, so the test needs that file and
// fails when the system's zone data differs.
TEST(CriticalZoneData, IsTheSystemLosAngelesFile) {
  const std::string file = mv_testing::ReadFile("/usr/share/zoneinfo/America/Los_Angeles");
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(internal::kLosAngelesZoneInfoSize, file.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(internal::kLosAngelesZoneInfo),
                        internal::kLosAngelesZoneInfoSize),
            file);
  EXPECT_EQ(file.compare(0, 5, "TZif2"), 0);
}

std::unique_ptr<ZoneInfoSource> NoFallback(const std::string&) { return nullptr; }

TEST(MakeBaseZoneInfoSource, CriticalDataAfterTheFallback) {
  mv_testing::StderrCapture capture;
  // The prefix is removed only for the search of the built-in table; the fallback is asked for the
  // full "crit:" name first.
  auto src = MakeBaseZoneInfoSource("crit:America/Los_Angeles", NoFallback);
  const std::string err = capture.Stop();
  ASSERT_NE(src, nullptr);
  EXPECT_NE(dynamic_cast<CriticalZoneInfoSource*>(src.get()), nullptr);
  EXPECT_THAT(err, HasSubstr("zone_info_source.cc:122] RAW: Falling back to critical "
                             "America/Los_Angeles zoneinfo data\n"));
  keel::time_internal::cctz::TimeZoneInfo info;
  ASSERT_TRUE(info.Load(src.get()));
  // The instant is 2024-07-04 19:00:00 UTC, in summer time, so the offset is -7 hours.
  EXPECT_EQ(info.BreakTime(1720119600).offset, -7 * 3600);

  // Names the table does not hold.
  EXPECT_EQ(MakeBaseZoneInfoSource("Europe/Paris", NoFallback), nullptr);
  // Only the prefix, which leaves no zone name to find.
  EXPECT_EQ(MakeBaseZoneInfoSource("crit:", NoFallback), nullptr);
}

TEST(MakeBaseZoneInfoSource, FallbackFirstAndEtcUnknown) {
  std::vector<std::string> asked;
  // Not valid zone data, which does not matter: the factory hands on the fallback's source without
  // reading it.
  const unsigned char bytes[] = "x";
  auto fallback = [&](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
    asked.push_back(name);
    return std::make_unique<MemZoneInfoSource>(bytes, 1);
  };
  mv_testing::StderrCapture capture;
  auto src = MakeBaseZoneInfoSource("America/Los_Angeles", fallback);
  auto gmt = MakeBaseZoneInfoSource("Etc/Unknown", fallback);
  EXPECT_EQ(capture.Stop(), "");  // no fallback warning
  // The fallback returns the base class, so a failed cast shows that the built-in table was not
  // used although it holds this zone.
  EXPECT_EQ(dynamic_cast<CriticalZoneInfoSource*>(src.get()), nullptr);
  // Records what the fallback was asked for: "Etc/Unknown" has already been replaced by "Etc/GMT".
  EXPECT_EQ(asked, (std::vector<std::string>{"America/Los_Angeles", "Etc/GMT"}));
}

// Without zone files the local zone America/Los_Angeles still loads, from
// the built-in data; other names become UTC.
TEST(MakeBaseZoneInfoSource, InstalledForTheTimeLibrary) {
  // The test body runs in two processes. The child started below takes this branch, prints its
  // result and exits before reaching the parent's part.
  if (mv_testing::ChildSwitch() == "la") {
    const keel::Time t = keel::FromUnixSeconds(1709676429);
    const std::string la = keel::FormatTime(t);
    // Changed between two calls for the same instant, so the second result also shows that the
    // local zone follows TZ at the time of the call.
    setenv("TZ", "Europe/Paris", 1);
    const std::string paris = keel::FormatTime(t);
    std::printf("%s %s\n", la.c_str(), paris.c_str());
    return std::exit(0);
  }
  // An empty zone directory makes the search for zone files fail in the child, which leaves the
  // built-in table as the last resort.
  mv_testing::ScopedTempDir empty;
  mv_testing::ProcessOptions options;
  options.set_environment["TZDIR"] = empty.path();
  options.set_environment["TZ"] = "America/Los_Angeles";
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("la", options);
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0);
  // 1709676429 is 22:07:09 UTC, hence 14:07:09 at -08:00. Paris would be at +01:00 on that day;
  // +00:00 shows that the zone failed to load and UTC took its place.
  EXPECT_THAT(r.stdout_text, HasSubstr("2024-03-05T14:07:09-08:00 2024-03-05T22:07:09+00:00\n"));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Falling back to critical America/Los_Angeles zoneinfo data"));
}

}  // namespace
}  // namespace base
