/*
 * Checks the log facility mostly by the text that reaches standard error, and the C escaping by a
 * table. A test whose statement may end the process plays two roles: the parent calls
 * RerunThisTest with a switch name, the rerun finds that name in ChildSwitch and runs the
 * statement, and the parent judges its signal or exit code and its error text. Lines splits that
 * text, and ExpectStackDump checks the dump in it. The SIGTRAP handler and the debugger override
 * are process-wide, so they are set in the child alone.
 */
#include "yarl/base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debugger.h"
#include "testing/fresh_process.h"
#include "testing/stderr_capture.h"
#include "yarl/base/cescape.h"

namespace yarl::base {
namespace {

using port::LogSeverity;

// A newline at the very end adds no empty line: "a\n" gives "a", while "a\n\n" gives "a" and "".
// ExpectStackDump counts on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(YarlLog, EntryIsSeverityFileLineAndMessage) {
  mv_testing::StderrCapture capture;
  // Must stay directly above the statement, since the entry carries the line on which YARL_LOG
  // stands.
  const int line = __LINE__ + 1;
  YARL_LOG(WARNING) << "Duplicate setting named '"
                    << "/a/b"
                    << "' " << 42;
  EXPECT_EQ(capture.Stop(), "WARNING [yarl/base/logging_test.cc:" + std::to_string(line) +
                                "] Duplicate setting named '/a/b' 42\n");
}

TEST(YarlLog, SeverityNames) {
  // FATAL (3) is missing because logging it would end the process; its name is checked without an
  // entry after the loop.
  struct Case {
    int32_t value;
    const char* name;
  } cases[] = {{0, "INFO"},
               {1, "WARNING"},
               {2, "ERROR"},
               {4, "DFATAL"},
               {7, "<Unknown severity>"},
               {-1, "<Unknown severity>"}};
  for (const Case& c : cases) {
    mv_testing::StderrCapture capture;
    YARL_LOG_AT(static_cast<LogSeverity>(c.value)) << "text";
    const std::string err = capture.Stop();
    // Cuts at " [" and not at the first blank, because "<Unknown severity>" contains a blank
    // itself.
    EXPECT_EQ(err.substr(0, err.find(" [")), c.name);
    EXPECT_THAT(err, testing::EndsWith("] text\n"));  // nothing follows, also not for DFATAL
    EXPECT_STREQ(port::LogSeverityName(static_cast<LogSeverity>(c.value)), c.name);
  }
  EXPECT_STREQ(port::LogSeverityName(LogSeverity::kFatal), "FATAL");
}

TEST(YarlLog, EntriesOfTwoThreadsNeverInterleave) {
  mv_testing::StderrCapture capture;
  auto log = [](const char* who) {
    for (int i = 0; i < 500; ++i) YARL_LOG(INFO) << who << " entry " << i << " of a longer line";
  };
  std::thread a(log, "first");
  std::thread b(log, "second");
  a.join();
  b.join();
  // Both threads are joined before the capture stops, so all 2 x 500 entries are in it.
  const std::vector<std::string> lines = Lines(capture.Stop());
  ASSERT_EQ(lines.size(), 1000u);
  const std::regex whole(
      "INFO \\[yarl/base/logging_test\\.cc:[0-9]+\\] (first|second) entry [0-9]+ of a longer "
      "line");
  // regex_match has to cover the whole line, so a piece of another entry inside it fails the test.
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(YarlLog, TestWriterReceivesEntries) {
  class Recorder : public port::LogEntryWriter {
   public:
    void Write(LogSeverity severity, const std::string& text) override {
      entries.emplace_back(port::LogSeverityName(severity) + std::string(" ") + text);
    }
    std::vector<std::string> entries;
  } recorder;
  EXPECT_EQ(port::SetLogEntryWriterForTesting(&recorder), nullptr);
  YARL_LOG(ERROR) << "to the recorder";
  // The recorder lives on this stack frame and is not owned, so it is taken out before the first
  // ASSERT, whose early return would otherwise leave a dangling writer set.
  EXPECT_EQ(port::SetLogEntryWriterForTesting(nullptr), &recorder);
  ASSERT_EQ(recorder.entries.size(), 1u);
  EXPECT_THAT(recorder.entries[0], testing::EndsWith("] to the recorder"));
}

// The text of a stack dump entry: "FATAL Dumping stack:", the frame lines,
// and two empty lines.
void ExpectStackDump(const std::vector<std::string>& lines, std::size_t first) {
  // Keeps the indexing below in range. A failed ASSERT leaves this helper but not the calling
  // test, so callers make it their last step.
  ASSERT_GT(lines.size(), first + 3);
  EXPECT_EQ(lines[first], "FATAL Dumping stack:");
  // The symbol part is optional, but the two blanks before it are not.
  const std::regex frame("#([0-9]{2}) pc [0-9a-f]{16}  (\\(.+\\+[0-9]+\\))?");
  std::size_t i = first + 1;
  int number = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i, ++number) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, frame)) << lines[i];
    EXPECT_EQ(std::stoi(match[1].str()), number);
  }
  EXPECT_GT(number, 2);
  // The capturing function is not printed: the dump starts at its caller.
  EXPECT_THAT(lines[first + 1], testing::HasSubstr("DumpStackTrace"));
  EXPECT_THAT(lines[first + 1], testing::Not(testing::HasSubstr("Capture")));
  // Two empty lines end the entry.
  ASSERT_EQ(lines.size(), i + 2) << "after the frames";
  // One empty line comes from the newline that DumpStackTrace appends after the frames, the other
  // from the newline that the writer puts after each entry.
  EXPECT_EQ(lines[i], "");
  EXPECT_EQ(lines[i + 1], "");
}

TEST(YarlLog, FatalWritesTheEntryAndAStackDumpAndAborts) {
  if (mv_testing::ChildSwitch() == "fatal") {
    YARL_LOG(FATAL) << "cannot go on";
    std::_Exit(3);  // not reached
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("fatal");
  EXPECT_EQ(result.signal, SIGABRT) << result.stderr_text;
  const std::vector<std::string> lines = Lines(result.stderr_text);
  // rfind from position 0 tests for a prefix. The bracket matters: the dump's own first line also
  // starts with "FATAL ", but goes on with "Dumping".
  const auto entry = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("FATAL [", 0) == 0;
  });
  ASSERT_NE(entry, lines.end()) << result.stderr_text;
  EXPECT_THAT(*entry,
              testing::MatchesRegex("FATAL \\[yarl/base/logging_test\\.cc:[0-9]+\\] cannot go on"));
  // The dump must start on the line right after the entry, and the helper also fails when anything
  // follows the dump.
  ExpectStackDump(lines, static_cast<std::size_t>(entry - lines.begin()) + 1);
}

TEST(YarlLog, FatalGoesOnWhenTheDebuggerLetsItGo) {
  if (mv_testing::ChildSwitch() == "debugger") {
    // The trap handler stands in for a debugger that continues.
    signal(SIGTRAP, [](int) {});
    platform::SetDebuggerPresentOverrideForTesting(1);
    YARL_LOG(FATAL) << "stop here";
    // Reached because BreakIntoDebugger returns after DebugBreak instead of aborting; code 7 tells
    // the parent that the statement ended normally.
    std::exit(7);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("debugger");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_THAT(result.stderr_text, testing::HasSubstr("] stop here\nFATAL Dumping stack:\n#00 pc "));
}

TEST(YarlLog, FailedCheckIsAFatalEntryWithTheQuotedCondition) {
  if (mv_testing::ChildSwitch() == "check") {
    const int value = 2;
    // The entry shows the source text of the condition, not the value 2, and the streamed message
    // follows the blank that ends CheckMessage's text.
    YARL_CHECK(value == 3) << "Couldn't open a session.";
    std::_Exit(3);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("check");
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_THAT(result.stderr_text,
              testing::ContainsRegex("FATAL \\[yarl/base/logging_test\\.cc:[0-9]+\\] CHECK failed: "
                                     "expression='\"value == 3\"' Couldn't open a session\\.\n"
                                     "FATAL Dumping stack:\n"));
}

TEST(YarlLog, PassedCheckWritesNothing) {
  mv_testing::StderrCapture capture;
  int evaluated = 0;
  // The increment shows that the macro evaluates its condition once; on success the conditional
  // takes its void branch, so no Logger is made.
  YARL_CHECK(++evaluated == 1) << "never";
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.Stop(), "");
}

TEST(YarlLog, CheckNotNullReturnsItsValueOrAbortsEvenUnderADebugger) {
  int target = 5;
  int* pointer = &target;
  EXPECT_EQ(YARL_CHECK_NOTNULL(pointer, "'pointer' Must be non NULL"), &target);

  if (mv_testing::ChildSwitch() == "notnull") {
    signal(SIGTRAP, [](int) {});
    // The same setup lets a YARL_LOG(FATAL) go on, but FailCheckNotNull calls std::abort itself
    // and never asks for a debugger.
    platform::SetDebuggerPresentOverrideForTesting(1);
    int* null = nullptr;
    YARL_CHECK_NOTNULL(null, "'worker' Must be non NULL");
    std::_Exit(3);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("notnull");
  EXPECT_EQ(result.signal, SIGABRT) << result.stderr_text;
  const std::vector<std::string> lines = Lines(result.stderr_text);
  const auto entry = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("FATAL [", 0) == 0;
  });
  ASSERT_NE(entry, lines.end()) << result.stderr_text;
  // The entry names the helper's own file, not the caller's.
  EXPECT_THAT(*entry,
              testing::MatchesRegex("FATAL \\[yarl/base/logging\\.h:[0-9]+\\] CHECK_NOTNULL "
                                    "failed: expression=''worker' Must be non NULL' "));
  ExpectStackDump(lines, static_cast<std::size_t>(entry - lines.begin()) + 1);
}

TEST(YarlLog, CheckMessageText) {
  EXPECT_EQ(CheckMessage("CHECK", "\"a < b\""), "CHECK failed: expression='\"a < b\"' ");
}

TEST(CEscapeText, EscapesTheCEscapesAndQuotesOnly) {
  // The last row holds bytes that must pass unchanged: 6 and 14 lie just outside the escaped range
  // 7 to 13, and 0x80 and 0xff are negative where char is signed. Its explicit length keeps the
  // leading zero byte from ending the string.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\t\"\x1b", "\\t\\\"\x1b"},
      {std::string("\a\b\t\n\v\f\r", 7), "\\a\\b\\t\\n\\v\\f\\r"},
      {"it's a \\ path", "it\\'s a \\\\ path"},
      {std::string("\0\x06\x0e\x7f\x80\xff", 6), std::string("\0\x06\x0e\x7f\x80\xff", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(CEscapeText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yarl::base
