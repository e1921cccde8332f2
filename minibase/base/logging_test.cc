/*
 * Sends real log lines to captured standard error or to a debugger hook and compares the text.
 * Lines that end the process, and the check of the load-time destination, run in child processes
 * made by EXPECT_EXIT. Tests that capture in their own process select a destination first, log,
 * and stop the capture before they compare.
 */
#include "minibase/base/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minibase/base/file_path.h"
#include "minibase/base/test_helpers.h"
#include "platform/debugger_output.h"
#include "platform/thread/thread.h"

namespace logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using minibase_testing::StderrCapture;
using DestinationScope = minibase_testing::LogDestinationScope;

// The "end" shows that standard error works in the child, so the missing line was really dropped.
TEST(LoggingDeathTest, LinesAreDroppedUntilADestinationIsSet) {
  // A fresh process sees the load-time destination.
  EXPECT_EXIT(
      {
        MB_LOG(ERROR) << "dropped";
        std::fputs("end", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^end$");
}

TEST(LoggingDeathTest, FatalEndsTheProcessWithoutADestination) {
  // SIGTRAP comes from the break at the end of Flush; the empty pattern shows that nothing was
  // printed before it.
  EXPECT_EXIT({ MB_LOG(FATAL) << "gone"; }, ::testing::KilledBySignal(SIGTRAP), "^$");
}

TEST(LoggingDeathTest, FailedChecksEndTheProcessWithTheirCondition) {
  // The destination is set inside the child, so the parent's stays as it was.
  EXPECT_EXIT(
      {
        SetLogDestination(LoggingSettings{kLogToStderr});
        int one = 1;
        MB_CHECK(one == 2) << "more";
      },
      ::testing::KilledBySignal(SIGTRAP),
      "FATAL logging_test.cc:[0-9]+\\] Check failed: one == 2\\. more\n$");
  EXPECT_EXIT(
      {
        SetLogDestination(LoggingSettings{kLogToStderr});
        int one = 1;
        MB_CHECK_EQ(one, 2);
      },
      ::testing::KilledBySignal(SIGTRAP), "\\] Check failed: one == 2 \\(1 vs\\. 2\\)\\. \n$");
}

TEST(LoggingTest, PrefixCarriesIdsLocalTimeSeverityFileAndLine) {
  DestinationScope destination(kLogToStderr);
  StderrCapture capture;
  // Nothing may be inserted between this statement and the next, not even a comment: the expected
  // number is taken as the line just above the declaration.
  MB_LOG(WARNING) << "hello " << 42;
  const int line = __LINE__ - 1;
  std::string text = capture.Stop();
  EXPECT_THAT(text, MatchesRegex("\\[[0-9]+:[0-9]+:[0-9]{8},[0-9]{6}\\.[0-9]{3}:WARNING "
                                 "logging_test\\.cc:[0-9]+\\] hello 42\n"));
  EXPECT_THAT(text, HasSubstr("[" + std::to_string(getpid()) + ":" +
                              std::to_string(platform::CurrentThreadId()) + ":"));
  EXPECT_THAT(text, HasSubstr("logging_test.cc:" + std::to_string(line) + "] "));
}

TEST(LoggingTest, SeverityNamesAndFileNames) {
  struct Case {
    const char* file;
    LogSeverity severity;
    const char* expected;
  } cases[] = {
      {"dir/sub\\name.cc", LOG_INFO, ":INFO name.cc:7] "},
      {"dir\\sub/name.cc", LOG_ERROR, ":ERROR name.cc:7] "},
      {"plain.cc", LOG_ERROR_REPORT, ":ERROR_REPORT plain.cc:7] "},
      {"/abs/x.cc", -1, ":VERBOSE1 x.cc:7] "},
      {"x.cc", -12, ":VERBOSE12 x.cc:7] "},
  };
  DestinationScope destination(kLogToStderr);
  for (const Case& c : cases) {
    // The destructor of LogLine writes the text, so the inner block must close before Stop is
    // called.
    StderrCapture capture;
    { LogLine line("function", c.file, 7, c.severity); }
    std::string text = capture.Stop();
    EXPECT_THAT(text, HasSubstr(c.expected)) << c.file;
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(LoggingTest, ErrorCodeLineAppendsTheSystemErrorText) {
  DestinationScope destination(kLogToStderr);
  StderrCapture capture;
  // ENOENT is 2 on Linux, hence the "(2)" that ends the expected line.
  platform::SetLastError(ENOENT);
  MB_PLOG(ERROR) << "CreateFile " << base::FilePath(u"C:\\x\u00e9");
  std::string text = capture.Stop();
  EXPECT_THAT(text, HasSubstr("] CreateFile C:\\x\xc3\xa9: No such file or directory (2)\n"));
}

TEST(LoggingTest, SystemErrorText) {
  EXPECT_EQ(SystemErrorText(2), "No such file or directory (2)");
  EXPECT_EQ(SystemErrorText(13), "Permission denied (13)");
}

// The hook lambda captures nothing and reaches the test's string through this pointer.
std::string* g_debug_text = nullptr;

TEST(LoggingTest, DebugOutputGetsTheWellFormedLine) {
  std::string seen;
  g_debug_text = &seen;
  platform::SetDebuggerOutputHookForTesting([](const char* text) { *g_debug_text = text; });
  {
    DestinationScope destination(kLogToSystemDebugLog);
    StderrCapture capture;
    MB_LOG(INFO) << "caf\xc3\xa9\xff";
    EXPECT_EQ(capture.Stop(), "");  // standard error is not selected
  }
  // The hook is removed before the first ASSERT, which could return early and leave it pointing at
  // a string that is gone.
  platform::SetDebuggerOutputHookForTesting(nullptr);
  // Keeps the subtraction below from wrapping. The tail is 10 bytes: 4 for " caf", 2 for the
  // accented letter, 3 for the replacement of 0xff and 1 for the newline.
  ASSERT_GE(seen.size(), 10u);
  EXPECT_EQ(seen.substr(seen.size() - 10), " caf\xc3\xa9\xef\xbf\xbd\n");
  EXPECT_EQ(seen[0], u'[');
}

TEST(LoggingTest, NothingIsWrittenForTheNoneBit) {
  // kLogNone is 1 and matches neither bit 2 nor bit 4 in Flush, so both writers are skipped.
  DestinationScope destination(kLogNone);
  StderrCapture capture;
  MB_LOG(ERROR) << "dropped";
  EXPECT_EQ(capture.Stop(), "");
}

}  // namespace
}  // namespace logging
