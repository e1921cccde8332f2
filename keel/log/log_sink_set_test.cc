/*
 * Tests how lines travel from a LOG statement to the registered sinks, the extra sinks, standard
 * error and the debugger output. Output is observed from outside: a capture collects standard
 * error, a hook collects the debugger text, and sinks record what they are sent. The sink set, the
 * levels and the hook belong to the whole process, so each test undoes its changes before it ends.
 * Failures that must end the process run in a death test's child.
 */
#include "keel/log/log_sink_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keel/base/raw_logging.h"
#include "keel/log/globals.h"
#include "keel/log/log.h"
#include "platform/debugger_output.h"
#include "testing/log_matchers.h"
#include "testing/stderr_capture.h"

namespace keel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Guards g_debugger_text, since the hook runs on whichever thread logs.
std::mutex g_debugger_mu;
std::string g_debugger_text;

// Appends, so the text of several lines can be compared with captured standard error as a whole.
void RecordDebuggerText(const char* text) {
  std::lock_guard<std::mutex> lock(g_debugger_mu);
  g_debugger_text += text;
}

// Installs the recording hook for a scope. The text is one global string, so two of these must not
// be alive together.
class DebuggerHook {
 public:
  DebuggerHook() {
    // Cleared before the hook goes in, so that nothing recorded by an earlier test shows up.
    g_debugger_text.clear();
    platform::SetDebuggerOutputHookForTesting(&RecordDebuggerText);
  }
  ~DebuggerHook() { platform::SetDebuggerOutputHookForTesting(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> lock(g_debugger_mu);
    return g_debugger_text;
  }
};

TEST(LogSinkSetTest, LinesReachStderrAndTheDebugger) {
  DebuggerHook debugger;
  mv_testing::StderrCapture capture;
  LOG(INFO) << "to both";
  const std::string out = capture.Stop();
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       mv_testing::LogLinePattern('I', "log_sink_set_test.cc", "to both")));
  // Both outputs must agree byte for byte, prefix and newline included.
  EXPECT_EQ(debugger.text(), out);
}

// The threshold keeps lines below it off standard error, never off the
// debugger output; raw lines follow it for INFO and WARNING only.
TEST(LogSinkSetTest, StderrThresholdQuietsStandardErrorOnly) {
  struct Case {
    LogSeverity threshold;
    const char* on_stderr;  // the letters of the lines that reach it
  };
  const Case cases[] = {{LogSeverity::kInfo, "IWE"},
                        {LogSeverity::kWarning, "WE"},
                        {LogSeverity::kError, "E"},
                        {LogSeverity::kFatal, ""},
                        {static_cast<LogSeverity>(7), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.threshold));
    DebuggerHook debugger;
    mv_testing::StderrCapture capture;
    SetStderrThreshold(c.threshold);
    LOG(INFO) << "line I";
    LOG(WARNING) << "line W";
    LOG(ERROR) << "line E";
    RAW_LOG(INFO, "raw I");
    RAW_LOG(WARNING, "raw W");
    RAW_LOG(ERROR, "raw E");
    // Put back before the checks, so that a failure cannot leave later tests with a quiet standard
    // error.
    SetStderrThreshold(LogSeverity::kInfo);
    const std::string out = capture.Stop();
    for (char letter : std::string("IWE")) {
      const bool shown = std::string(c.on_stderr).find(letter) != std::string::npos;
      // The "] line " part matches only the LOG lines, because the raw ones carry the word "raw".
      EXPECT_EQ(out.find(std::string("] line ") + letter) != std::string::npos, shown) << out;
      EXPECT_THAT(debugger.text(), HasSubstr(std::string("] line ") + letter));
    }
    EXPECT_EQ(out.find("raw I") != std::string::npos, c.threshold <= LogSeverity::kInfo) << out;
    EXPECT_EQ(out.find("raw W") != std::string::npos, c.threshold <= LogSeverity::kWarning) << out;
    // Raw errors ignore the threshold, so this holds for every case, even 7.
    EXPECT_THAT(out, HasSubstr("raw E"));
  }
}

// Unlike the threshold, the minimum level stops a line before dispatch, so the debugger and the
// registered sinks miss it too.
TEST(LogSinkSetTest, MinimumLevelSilencesEverything) {
  DebuggerHook debugger;
  mv_testing::ScopedLogCapture logs;
  mv_testing::StderrCapture capture;
  SetMinLogLevel(LogSeverity::kWarning);
  LOG(INFO) << "quiet";
  LOG(ERROR) << "loud";
  SetMinLogLevel(LogSeverity::kInfo);
  const std::string out = capture.Stop();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("quiet")));
  EXPECT_THAT(out, HasSubstr("] loud\n"));
  EXPECT_THAT(debugger.text(), ::testing::Not(HasSubstr("quiet")));
  EXPECT_THAT(logs.texts(), ElementsAre("loud"));
}

// Extra sinks are served first. ToSinkOnly then ends the dispatch, so "only" reaches neither the
// registered capture nor standard error.
TEST(LogSinkSetTest, ExtraSinksComeFirstOrAlone) {
  mv_testing::ScopedLogCapture global;
  mv_testing::CapturingLogSink extra;
  mv_testing::StderrCapture capture;
  LOG(INFO).ToSinkOnly(&extra) << "only";
  LOG(INFO).ToSinkAlso(&extra) << "also";
  const std::string out = capture.Stop();
  EXPECT_THAT(extra.texts(), ElementsAre("only", "also"));
  EXPECT_THAT(global.texts(), ElementsAre("also"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("only")));
  EXPECT_THAT(out, HasSubstr("] also\n"));
}

// Logs from inside Send; its line must bypass the sinks instead of
// deadlocking on the sink set's lock.
class ReentrantSink : public LogSink {
 public:
  // While the set dispatches "outer", a flag marks the thread, and the nested LOG sees it and
  // writes directly to standard error.
  void Send(const LogEntry& entry) override {
    if (entry.text_message() == "outer") LOG(WARNING) << "inner";
    ++sends;
  }
  std::atomic<int> sends{0};
};

TEST(LogSinkSetTest, ASinkThatLogsWritesStraightToStderr) {
  ReentrantSink sink;
  AddLogSink(&sink);
  mv_testing::StderrCapture capture;
  LOG(INFO) << "outer";
  const std::string out = capture.Stop();
  // The set only borrows the pointer, so the sink must be taken out before it leaves the stack.
  RemoveLogSink(&sink);
  // One call only: "inner" did not come back to this sink.
  EXPECT_EQ(sink.sends.load(), 1);
  EXPECT_THAT(out, HasSubstr("] inner\n"));
  EXPECT_THAT(out, HasSubstr("] outer\n"));
  // The standard-error sink comes before the one that logged.
  EXPECT_LT(out.find("] outer\n"), out.find("] inner\n"));
}

// Two flushes run while the sink is registered and one after its removal, so the count must stop
// at 2.
TEST(LogSinkSetTest, FlushReachesEverySink) {
  class FlushCounter : public LogSink {
   public:
    void Send(const LogEntry&) override {}
    void Flush() override { ++flushes; }
    int flushes = 0;
  } sink;
  AddLogSink(&sink);
  FlushLogSinks();
  FlushLogSinks();
  RemoveLogSink(&sink);
  FlushLogSinks();
  EXPECT_EQ(sink.flushes, 2);
}

// The exact comparison also shows that neither a prefix nor a newline is added to the text.
TEST(LogSinkSetTest, WriteToStderrSkipsEmptyText) {
  mv_testing::StderrCapture capture;
  log_internal::WriteToStderr("", LogSeverity::kError);
  log_internal::WriteToStderr("text\n", LogSeverity::kInfo);
  EXPECT_EQ(capture.Stop(), "text\n");
}

// Dispatch takes the set's lock as reader, so Send can run on several threads at once and the sink
// has to lock its own data.
TEST(LogSinkSetTest, ManyThreadsLogConcurrently) {
  mv_testing::CapturingLogSink sink;
  AddLogSink(&sink);
  mv_testing::StderrCapture capture;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG(INFO) << "thread " << t << " line " << i;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Stopped only after every thread has been joined, so all 8 * 200 = 1,600 lines are in the
  // capture.
  const std::string out = capture.Stop();
  RemoveLogSink(&sink);
  EXPECT_EQ(sink.lines().size(), static_cast<std::size_t>(kThreads * kLines));
  // Each line reaches stderr whole.
  std::size_t newlines = 0;
  for (char c : out) newlines += c == '\n';
  EXPECT_EQ(newlines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogSinkSetDeathTest, ADuplicateSinkIsFatal) {
  // The name and the number 225 are constants that AddLogSink passes to the raw logger, not a real
  // position, so edits to that source do not shift them. A change to either constant must be made
  // here too.
  EXPECT_DEATH(
      {
        static mv_testing::CapturingLogSink sink;
        AddLogSink(&sink);
        AddLogSink(&sink);
      },
      "log_sink_set:225\\] RAW: Duplicate log sinks are not supported");
}

TEST(LogSinkSetDeathTest, FatalFlushesTheSinks) {
  class FlushNotice : public LogSink {
   public:
    void Send(const LogEntry&) override {}
    // Writes to the descriptor directly, so the notice appears without any stdio flush.
    void Flush() override { ::write(2, "FLUSHED\n", 8); }
  };
  EXPECT_DEATH(
      {
        static FlushNotice sink;
        AddLogSink(&sink);
        LOG(FATAL) << "bye";
      },
      "\\] bye\n(.|\n)*FLUSHED\n");
}

}  // namespace
}  // namespace keel
