// The internal-log bridge turns internal messages into ordinary log lines.
#include "base/logging.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/base/raw_logging.h"
#include "testing/log_matchers.h"
#include "testing/stderr_capture.h"

namespace base {
namespace {

// Uses two captures: the inner one gives the structured fields of each line, the outer one the
// text written to standard error.
TEST(InternalLogBridge, MessagesBecomeLogLinesAtTheCallersLocation) {
  mv_testing::StderrCapture capture;
  {
    mv_testing::ScopedLogCapture logs;
    KEEL_INTERNAL_LOG(WARNING, "bridged warning");
    // Goes straight to the bridge, since the macro takes only named severities. -3 must come out
    // as INFO.
    LogInternalMessageToBaseLogging(static_cast<keel::LogSeverity>(-3), "third_party/x/flag", 526,
                                    "below info");
    // A path with backslashes: the expected basename "caller.cc" shows that they separate
    // directories as "/" does. Severity 7 must come out as ERROR, and the test process must
    // survive it.
    LogInternalMessageToBaseLogging(static_cast<keel::LogSeverity>(7), "a\\b\\caller.cc", 9,
                                    "beyond fatal");
    const auto lines = logs.sink().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].severity, keel::LogSeverity::kWarning);
    EXPECT_EQ(lines[0].basename, "logging_test.cc");
    EXPECT_EQ(lines[0].text, "bridged warning");
    EXPECT_EQ(lines[1].severity, keel::LogSeverity::kInfo);
    EXPECT_EQ(lines[1].basename, "flag");
    EXPECT_EQ(lines[1].line, 526);
    EXPECT_EQ(lines[2].severity, keel::LogSeverity::kError);
    EXPECT_EQ(lines[2].basename, "caller.cc");
  }
  const std::string err = capture.Stop();
  // The date and the hours and minutes are zeros in the expected prefix; only the seconds field
  // varies.
  EXPECT_THAT(err,
              ::testing::ContainsRegex("W0000 00:00:[0-9.]+ +[0-9]+ logging_test\\.cc:[0-9]+\\] "
                                       "bridged warning\n"));
  // "RAW:" marks lines of the raw logger, so its absence shows that the bridge handled the
  // messages.
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("RAW:")));
}

TEST(InternalLogBridgeDeathTest, FatalMessagesEndTheProcess) {
  EXPECT_DEATH(KEEL_INTERNAL_LOG(FATAL, "internal failure"),
               "F0000 00:00:.* logging_test.cc:[0-9]+\\] internal failure");
}

}  // namespace
}  // namespace base
