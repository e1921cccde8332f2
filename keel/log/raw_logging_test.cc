/*
 * Captures stderr around raw logging calls and compares the text that comes out, from the severity
 * letter of the prefix to the closing newline. DefaultLogFilterAndPrefix and DoRawLog are also
 * called directly on small stack buffers, where the advancing pointer and the shrinking size can
 * be checked. The fatal cases run as gtest death tests, so the abort hits a child process and the
 * parent matches its stderr.
 */
#include "keel/base/raw_logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>

#include "keel/log/globals.h"
#include "testing/counting_allocator.h"
#include "testing/stderr_capture.h"

namespace keel::raw_log_internal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RawLogTest, LineCarriesTheLogPrefixAndRaw) {
  mv_testing::StderrCapture capture;
  // The RAW_LOG statement must stay on the very next line, or the number expected in the prefix is
  // off.
  const int line = __LINE__ + 1;
  RAW_LOG(WARNING, "value %d of %s", 7, "seven");
  const std::string out = capture.Stop();
  EXPECT_TRUE(
      std::regex_match(out, std::regex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ "
                                       "raw_logging_test\\.cc:" +
                                       std::to_string(line) + "\\] RAW: value 7 of seven\n")))
      << out;
}

TEST(RawLogTest, LongMessagesAreCutWithANote) {
  mv_testing::StderrCapture probe;
  RAW_LOG(INFO, "x");
  // The probe line is prefix, "x" and newline, so taking off 2 leaves the prefix length. The loop
  // below relies on its own RAW_LOG producing a prefix of the same width, which needs a line
  // number with as many digits as the probe's.
  const int prefix = static_cast<int>(probe.Stop().size()) - 2;
  // Text fits when it leaves room for its newline and the NUL.
  const int longest = kLogBufSize - prefix - 2;
  // The lengths sit on both sides of the limit: one below, exact, one above, then far beyond it.
  for (int length : {100, longest - 1, longest, longest + 1, kLogBufSize, 5000}) {
    mv_testing::StderrCapture capture;
    const std::string text(static_cast<std::size_t>(length), 'x');
    RAW_LOG(INFO, "%s", text.c_str());
    const std::string out = capture.Stop();
    if (length <= longest) {
      EXPECT_EQ(out.size(), static_cast<std::size_t>(prefix + length + 1));
      EXPECT_THAT(out, EndsWith("] RAW: " + text + "\n"));
    } else {
      // A text of exactly `longest` characters also gives kLogBufSize - 1 bytes, so the size alone
      // cannot tell the two cases apart; the ending does.
      EXPECT_EQ(out.size(), static_cast<std::size_t>(kLogBufSize - 1));
      EXPECT_THAT(out, EndsWith("xxx ... (message truncated)\n")) << length;
    }
  }
}

TEST(RawLogTest, AFormatErrorCountsAsTruncation) {
  mv_testing::StderrCapture capture;
  // A lone surrogate cannot be converted to a multibyte character: vsnprintf
  // fails.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  RAW_LOG(INFO, "%ls", bad);
  // One of the two spaces ends the prefix and the other starts the note, so no text of the failed
  // conversion is left between them.
  EXPECT_THAT(capture.Stop(), EndsWith("] RAW:  ... (message truncated)\n"));
}

TEST(RawLogTest, MinimumLevelDropsLinesAndErrnoIsKept) {
  mv_testing::StderrCapture capture;
  SetMinLogLevel(LogSeverity::kWarning);
  // Set before both a dropped and a printed line, so the check below covers both paths.
  errno = ENOSPC;
  RAW_LOG(INFO, "dropped");
  RAW_LOG(ERROR, "kept");
  EXPECT_EQ(errno, ENOSPC);
  // Puts the level back, so that tests run later in this process can still log at INFO.
  SetMinLogLevel(LogSeverity::kInfo);
  const std::string out = capture.Stop();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("dropped")));
  EXPECT_THAT(out, HasSubstr("] RAW: kept\n"));
}

TEST(RawLogTest, AllocatesNothing) {
  mv_testing::StderrCapture capture;
  // Logs once before counting starts, so that any one-time cost of a first line stays out of the
  // count.
  RAW_LOG(INFO, "warm up");
  mv_testing::AllocationCounter counter;
  // The offset 3990 into 4000 characters leaves ten to print, while the string itself is long
  // enough to need the heap.
  RAW_LOG(INFO, "%s %d %s", "no", 0, std::string(4000, 'a').c_str() + 3990);
  RAW_LOG(ERROR, "%s", std::string(10, 'b').c_str() + 9);
  // Read before Stop, whose returned string could add allocations of its own.
  EXPECT_LE(counter.allocations(), 2);  // the two std::string arguments
  capture.Stop();
}

TEST(RawLogTest, DefaultPrefixAndDoRawLog) {
  char buffer[64];
  char* buf = buffer;
  int size = sizeof(buffer);
  EXPECT_TRUE(DefaultLogFilterAndPrefix(LogSeverity::kInfo, "dir/file.cc", 12, &buf, &size));
  EXPECT_EQ(std::string(buffer, buf), "[dir/file.cc : 12] RAW: ");
  // The prefix "[dir/file.cc : 12] RAW: " is 24 characters, so 40 of the 64 bytes remain.
  EXPECT_EQ(size, 64 - 24);

  // Text that does not fit with its NUL moves nothing.
  char small[4];
  buf = small;
  size = 4;
  // "abc" and its NUL fill the four bytes exactly. The pointer moves by 3 and the size drops to 1,
  // the room of the NUL, so even one more character is refused.
  EXPECT_TRUE(DoRawLog(&buf, &size, "%s", "abc"));
  EXPECT_EQ(size, 1);
  EXPECT_FALSE(DoRawLog(&buf, &size, "%s", "d"));
  EXPECT_EQ(size, 1);
  EXPECT_EQ(buf, small + 3);
  // A negative size must be refused as well, not taken for a large unsigned one.
  size = -1;
  EXPECT_FALSE(DoRawLog(&buf, &size, "x"));
}

TEST(RawLogTest, InternalLogDefaultsToARawLine) {
  mv_testing::StderrCapture capture;
  KEEL_INTERNAL_LOG(ERROR, std::string("internal ") + "problem");
  EXPECT_THAT(capture.Stop(), ::testing::MatchesRegex("E0000 .*raw_logging_test\\.cc:[0-9]+\\] "
                                                      "RAW: internal problem\n"));
}

TEST(RawLogDeathTest, FatalDumpsTheStackAndAborts) {
  EXPECT_EXIT(RAW_LOG(FATAL, "fatal %d", 3), ::testing::KilledBySignal(SIGABRT),
              "F0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ raw_logging_test\\.cc:[0-9]+"
              "\\] RAW: fatal 3\n    @ +0x[0-9a-f]+  ");
  // The message quotes the source text of the failed condition, followed by the caller's own
  // words.
  EXPECT_EXIT(RAW_CHECK(1 + 1 == 3, "arithmetic"), ::testing::KilledBySignal(SIGABRT),
              "RAW: Check 1 \\+ 1 == 3 failed: arithmetic\n");
}

TEST(RawLogDeathTest, FatalAbortsEvenWhenDropped) {
  EXPECT_EXIT(
      {
        SetMinLogLevel(static_cast<LogSeverity>(4));
        RAW_LOG(FATAL, "hidden");
      },
      ::testing::KilledBySignal(SIGABRT), ::testing::Not(HasSubstr("hidden")));
}

}  // namespace
}  // namespace keel::raw_log_internal
