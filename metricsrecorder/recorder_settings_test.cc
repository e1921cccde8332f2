/*
 * Sets both variables to the same text, reads both settings and compares the values and the number
 * of captured log lines with a table. The environment belongs to the whole process and is read on
 * each call, so every case sets or clears both variables before reading, and the test clears them
 * at its end.
 */
#include "metricsrecorder/recorder_settings.h"

#include <cstdlib>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_matchers.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each text of the variable: the value it gives, and whether it is refused
// with a WARNING line and the default.
TEST(RecorderSettingsTest, WholeMillisecondsInRangeOrTheDefaultWithAWarning) {
  struct Case {
    const char* text;  // null: unset
    int64_t deadline;
    int64_t wait;
    // Two flags, because the settings have different minimums: 0 is refused as a deadline but
    // accepted as a wait.
    bool refused_deadline;
    bool refused_wait;
  };
  const Case cases[] = {
      {nullptr, 300000, 10000, false, false},
      {"", 300000, 10000, false, false},
      {"1500", 1500, 1500, false, false},
      {"0", 300000, 0, true, false},  // a deadline of 0 could never be met
      {"2147483647", 2147483647, 2147483647, false, false},
      {"2147483648", 300000, 10000, true, true},
      {"99999999999999999999999", 300000, 10000, true, true},
      {"-5", 300000, 10000, true, true},
      {"12x", 300000, 10000, true, true},
      {" 12", 300000, 10000, true, true},
      {"1e3", 300000, 10000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    if (c.text == nullptr) {
      unsetenv("DRAVOLK_REQUEST_DEADLINE_MS");
      unsetenv("DRAVOLK_SHUTDOWN_WAIT_MS");
    } else {
      setenv("DRAVOLK_REQUEST_DEADLINE_MS", c.text, 1);
      setenv("DRAVOLK_SHUTDOWN_WAIT_MS", c.text, 1);
    }
    // A new capture for each case, so the counts below start from zero.
    mv_testing::ScopedLogCapture capture;
    EXPECT_EQ(RequestDeadline().count(), c.deadline);
    EXPECT_EQ(capture.texts().size(), c.refused_deadline ? 1u : 0u);
    EXPECT_EQ(ShutdownWait().count(), c.wait);
    // The capture still holds the deadline's line, so the expected count is the sum for both
    // reads.
    EXPECT_EQ(capture.texts().size(), (c.refused_deadline ? 1u : 0u) + (c.refused_wait ? 1u : 0u));
  }
  // The deadline variable still holds the table's last text, but only the wait is read under this
  // capture, so exactly one line is expected.
  setenv("DRAVOLK_SHUTDOWN_WAIT_MS", "soon", 1);
  mv_testing::ScopedLogCapture capture;
  ShutdownWait();
  EXPECT_THAT(capture.texts(),
              ElementsAre("Ignoring DRAVOLK_SHUTDOWN_WAIT_MS (not a whole number of milliseconds "
                          "from 0 to 2147483647): \"soon\"; using 10000"));
  EXPECT_EQ(capture.sink().lines()[0].severity, keel::LogSeverity::kWarning);
  unsetenv("DRAVOLK_REQUEST_DEADLINE_MS");
  unsetenv("DRAVOLK_SHUTDOWN_WAIT_MS");
  mv_testing::ScopedLogCapture quiet;
  RequestDeadline();
  EXPECT_THAT(quiet.texts(), IsEmpty());
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
