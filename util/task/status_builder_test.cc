/*
 * Exercises StatusBuilder through its public calls and checks both results of a conversion: the
 * returned status and the log lines written on the way. Each test that looks at logging opens a
 * ScopedLogCapture before its first conversion, and the rate and verbosity tests number their
 * messages "#i" so that LoggedConversions can tell which conversions produced a line. ManualClock
 * replaces real time where a window has to open and close on cue. Rate-limit state is kept per
 * source location for the whole process, so each of those tests uses locations of its own; sharing
 * one would start a test in the middle of another's count or window.
 */
#include "util/task/status_builder.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/flags/catalogue/catalogue.h"
#include "keel/flags/flag.h"
#include "testing/counting_allocator.h"
#include "testing/log_matchers.h"
#include "util/task/error_space.h"
#include "util/task/status.h"

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  keel::Time Now() override { return now_; }
  void Sleep(keel::Duration d) override { now_ += d; }
  void SleepUntil(keel::Time t) override {
    // A wakeup time already in the past leaves the clock alone, so this call cannot move time
    // backwards.
    if (now_ < t) now_ = t;
  }
  // Returns without blocking: a false condition is evaluated again after the clock has jumped to
  // the deadline, which lets a condition that reads this clock come true. The mutex is not
  // touched, so any state the condition reads must already be protected by the caller.
  bool AwaitWithDeadline(keel::Mutex*, const keel::Condition& cond, keel::Time deadline) override {
    if (cond.Eval()) return true;
    SleepUntil(deadline);
    return cond.Eval();
  }
  void Advance(keel::Duration d) { now_ += d; }

 private:
  // A fixed start keeps runs independent of the wall clock; the tests depend on differences from
  // it, not on its value.
  keel::Time now_ = keel::UnixEpoch() + keel::Seconds(1700000000);
};

// An error that carries no source location of its own.
keel::Status Error(keel::StatusCode code, std::string_view message) {
  return keel::Status(code, message, keel::SourceLocation());
}

// Returns the number after the last '#' of each captured line, in capture order: "INTERNAL: #4"
// gives 4. Every captured line must carry such a number. Without a '#', npos + 1 wraps to 0 and
// std::stoi is handed the whole line, which throws if the line starts with a word.
std::vector<int> LoggedConversions(const mv_testing::ScopedLogCapture& capture) {
  std::vector<int> out;
  for (const mv_testing::CapturedLogLine& line : capture.sink().lines()) {
    out.push_back(std::stoi(line.text.substr(line.text.rfind('#') + 1)));
  }
  return out;
}

TEST(StatusBuilderTest, OkConvertsToOkWithoutLoggingOrAllocating) {
  mv_testing::ScopedLogCapture capture;
  keel::Status ok;
  {
    // Counting starts once the capture and the OK status exist, so their setup is not charged to
    // the builders.
    mv_testing::AllocationCounter counter;
    keel::Status result = StatusBuilder(ok).Log(keel::LogSeverity::kError).EmitStackTrace()
                          << "text " << 42;
    EXPECT_TRUE(result.ok());
    // With n of 1 each error conversion would log, so silence here can come only from the status
    // being OK.
    keel::Status every = StatusBuilder(keel::OkStatus()).LogEveryN(keel::LogSeverity::kError, 1);
    EXPECT_TRUE(every.ok());
    EXPECT_EQ(counter.allocations(), 0);
  }
  EXPECT_TRUE(capture.texts().empty());
  EXPECT_TRUE(StatusBuilder(ok).ok());
  EXPECT_EQ(StatusBuilder(ok).code(), keel::StatusCode::kOk);
}

TEST(StatusBuilderTest, JoinStyles) {
  struct Case {
    const char* style;
    const char* status_message;
    const char* text;
    const char* expected;
  };
  // The rows with an empty M or T check that annotate writes "; " only between two non-empty
  // parts: "M" with "" stays "M" and does not become "M; ".
  const Case kCases[] = {
      {"annotate", "M", "T", "M; T"}, {"annotate", "", "T", "T"}, {"annotate", "M", "", "M"},
      {"prepend", "M", "T", "TM"},    {"prepend", "", "T", "T"},  {"append", "M", "T", "MT"},
      {"append", "M", "", "M"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.style) + " " + c.status_message + " " + c.text);
    // A named builder takes the lvalue overloads of the setters, of operator<< and of the
    // conversion, where most other tests chain on a temporary.
    StatusBuilder builder(Error(keel::StatusCode::kAborted, c.status_message));
    if (std::string_view(c.style) == "prepend") builder.SetPrepend();
    if (std::string_view(c.style) == "append") builder.SetAppend();
    // Streaming an empty string still creates the stream, so the rows with an empty T cover text
    // that is present but empty, not a builder that was never streamed into.
    keel::Status result = builder << c.text;
    EXPECT_EQ(result.code(), keel::StatusCode::kAborted);
    EXPECT_EQ(result.message(), c.expected);
  }
}

TEST(StatusBuilderTest, JoinKeepsErrorSpacePayloadsAndLocations) {
  keel::Status status = internal::MakeErrorStatus(PosixErrorSpace::Get(), ENOENT, "M", std::nullopt,
                                                  keel::SourceLocation(1, "a.cc"));
  status.SetPayload("type.test/extra", keel::Cord("x"));
  // The numbers follow the builder's join styles: 0 is the default annotate, 1 append and 2
  // prepend.
  for (int style = 0; style < 3; ++style) {
    SCOPED_TRACE(style);
    // The status is passed as an lvalue and so copied; moving it would leave the second and third
    // passes with a moved-from status.
    StatusBuilder builder(status, keel::SourceLocation(2, "b.cc"));
    if (style == 1) builder.SetAppend();
    if (style == 2) builder.SetPrepend();
    keel::Status result = builder << "T";
    EXPECT_EQ(result.code(), keel::StatusCode::kNotFound);
    EXPECT_EQ(GetErrorSpacePayload(result).space(), PosixErrorSpace::Get());
    EXPECT_EQ(GetErrorSpacePayload(result).code(), ENOENT);
    EXPECT_EQ(std::string(*result.GetPayload("type.test/extra")), "x");
    // The original a.cc entry stays first and the builder's b.cc is added behind it. The assertion
    // stops the test before the indexing below could run out of bounds.
    ASSERT_EQ(result.GetSourceLocations().size(), 2u);
    EXPECT_STREQ(result.GetSourceLocations()[0].file_name(), "a.cc");
  }
}

TEST(StatusBuilderTest, NewestLocationIsTheBuilders) {
  keel::Status status(keel::StatusCode::kInternal, "m", keel::SourceLocation(5, "inner.cc"));
  // Must stay directly above the builder statement, with nothing in between. The default location
  // argument is evaluated where the constructor is called, so the expected line is the one right
  // after this.
  const int line = __LINE__ + 1;
  keel::Status result = StatusBuilder(std::move(status)) << "more";
  ASSERT_EQ(result.GetSourceLocations().size(), 2u);
  EXPECT_STREQ(result.GetSourceLocations()[1].file_name(), __FILE__);
  EXPECT_EQ(result.GetSourceLocations()[1].line(), static_cast<uint32_t>(line));
}

TEST(StatusBuilderTest, MovedFromStatusReadsAsMoved) {
  keel::Status status(keel::StatusCode::kInternal, "m");
  // Exists only to empty `status`. The moved-from value still reads as an internal error with a
  // fixed message, so a builder over it reports a failure and joins its text as usual.
  keel::Status taken = std::move(status);
  keel::Status result = StatusBuilder(status) << "x";  // NOLINT: reading the moved-from value
  EXPECT_EQ(result.code(), keel::StatusCode::kInternal);
  EXPECT_EQ(result.message(), "Status accessed after move.; x");
}

TEST(StatusBuilderTest, LogLineAtTheCallersLocation) {
  mv_testing::ScopedLogCapture capture;
  const keel::SourceLocation loc(77, "logging/caller.cc");
  // Joining comes before logging, so the line already holds the prepended text.
  keel::Status result = StatusBuilder(Error(keel::StatusCode::kUnavailable, "down"), loc)
                            .SetPrepend()
                            .Log(keel::LogSeverity::kError)
                        << "Export failed: ";
  EXPECT_EQ(result.message(), "Export failed: down");
  std::vector<mv_testing::CapturedLogLine> lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, keel::LogSeverity::kError);
  EXPECT_EQ(lines[0].basename, "caller.cc");
  EXPECT_EQ(lines[0].line, 77);
  // A line from Log reports -1, whereas lines from VLog report their level, as
  // VerboseLogFollowsTheVerboseLevel checks with 0 and 1.
  EXPECT_EQ(lines[0].verbosity, -1);
  // The builder's own location is added after the line was written.
  EXPECT_EQ(lines[0].text, "UNAVAILABLE: Export failed: down");
  EXPECT_THAT(result.ToString(keel::StatusToStringMode::kWithEverything),
              HasSubstr("logging/caller.cc:77"));
}

TEST(StatusBuilderTest, NoLoggingByDefaultOrWhenSwitchedOff) {
  mv_testing::ScopedLogCapture capture;
  keel::Status a = StatusBuilder(keel::StatusCode::kInternal);
  // The later call wins: SetNoLogging cancels the Log before it.
  keel::Status b =
      StatusBuilder(keel::StatusCode::kInternal).Log(keel::LogSeverity::kError).SetNoLogging();
  EXPECT_EQ(a.code(), keel::StatusCode::kInternal);
  EXPECT_EQ(b.code(), keel::StatusCode::kInternal);
  EXPECT_TRUE(capture.texts().empty());
}

// The return statement converts the builder, so one call is exactly one counted conversion.
keel::Status EveryThird(int i) {
  // One source location for every call.
  static constexpr keel::SourceLocation kLoc(10, "every_third.cc");
  return StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), kLoc)
      .LogEveryN(keel::LogSeverity::kWarning, 3);
}

TEST(StatusBuilderTest, EveryNthConversionPerLocation) {
  mv_testing::ScopedLogCapture capture;
  // Nine conversions are three full cycles of 3: numbers 1, 4 and 7 open a cycle and log, the two
  // after each stay silent, and the next line would come with the tenth.
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(EveryThird(i).ok());
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(1, 4, 7));
  EXPECT_EQ(capture.sink().lines()[0].severity, keel::LogSeverity::kWarning);
}

TEST(StatusBuilderTest, EveryNCountsConversionsFromAllThreads) {
  mv_testing::ScopedLogCapture capture;
  static constexpr keel::SourceLocation kLoc(11, "every_threads.cc");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Which thread's conversion logs depends on scheduling, so the messages share the number 0 and
    // only the total is checked: 4 * 30 = 120 conversions, one line in three, 40 lines.
    threads.emplace_back([] {
      for (int i = 0; i < 30; ++i) {
        keel::Status s = StatusBuilder(Error(keel::StatusCode::kInternal, "#0"), kLoc)
                             .LogEveryN(keel::LogSeverity::kInfo, 3);
      }
    });
  }
  // The capture is read after the joins, when every conversion has finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture.texts().size(), 40u);
}

TEST(StatusBuilderTest, EveryNLocationsAreFileNamePointersAndLines) {
  mv_testing::ScopedLogCapture capture;
  // Two arrays are distinct objects and have distinct addresses, whereas equal string literals may
  // be merged into one.
  static const char kFileA[] = "same.cc";
  static const char kFileB[] = "same.cc";  // equal text, another pointer
  for (int i = 1; i <= 2; ++i) {
    for (const keel::SourceLocation loc :
         {keel::SourceLocation(1, kFileA), keel::SourceLocation(2, kFileA),
          keel::SourceLocation(1, kFileB)}) {
      keel::Status s =
          StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), loc)
              .LogEveryN(keel::LogSeverity::kInfo, 2);
    }
  }
  // Three locations with two conversions each and n of 2 give one line apiece, all in the first
  // round. If names were compared by text, the first and third locations would share a count and
  // the result would be 1, 1, 2.
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(1, 1, 1));
}

TEST(StatusBuilderTest, EveryNWithZeroOrOneLogsEveryTime) {
  mv_testing::ScopedLogCapture capture;
  static constexpr keel::SourceLocation kZero(20, "every_zero.cc");
  static constexpr keel::SourceLocation kOne(21, "every_one.cc");
  for (int i = 1; i <= 3; ++i) {
    // An n of 0 has to act like 1; taken as a plain modulus it would divide by zero.
    keel::Status a =
        StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), kZero)
            .LogEveryN(keel::LogSeverity::kInfo, 0);
    keel::Status b =
        StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), kOne)
            .LogEveryN(keel::LogSeverity::kInfo, 1);
  }
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(1, 1, 2, 2, 3, 3));
}

TEST(StatusBuilderTest, OncePerPeriodPerLocation) {
  mv_testing::ScopedLogCapture capture;
  ManualClock clock;
  static constexpr keel::SourceLocation kLoc(30, "every_period.cc");
  // Offsets in seconds from the start: a line at 0, 10 and 21; none
  // inside a window.
  const int kOffsets[] = {0, 5, 9, 10, 15, 19, 21};
  int previous = 0;
  for (int offset : kOffsets) {
    // Advance takes a step, not a position, so each offset is turned into its distance from the
    // previous one.
    clock.Advance(keel::Seconds(offset - previous));
    previous = offset;
    keel::Status s =
        StatusBuilder(keel::Status(keel::StatusCode::kInternal, "#" + std::to_string(offset)), kLoc)
            .LogEvery(keel::LogSeverity::kInfo, keel::Seconds(10), &clock);
    EXPECT_FALSE(s.ok());
  }
  // The line at 0 silences 5 and 9. At 10 exactly one period has passed, which is enough for a
  // line, and shows that the silent conversion at 9 did not restart the window. The line at 10
  // then silences 15 and 19, and 21 is past its end.
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(0, 10, 21));
}

TEST(StatusBuilderTest, InfinitePeriodLogsOnce) {
  mv_testing::ScopedLogCapture capture;
  ManualClock clock;
  static constexpr keel::SourceLocation kLoc(31, "every_forever.cc");
  for (int i = 1; i <= 3; ++i) {
    // Each step is about 114 years, yet an infinite window does not close.
    clock.Advance(keel::Hours(1000000));
    keel::Status s =
        StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), kLoc)
            .LogEvery(keel::LogSeverity::kInfo, keel::InfiniteDuration(), &clock);
  }
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(1));
}

TEST(StatusBuilderTest, OncePerPeriodWithTheRealClock) {
  mv_testing::ScopedLogCapture capture;
  static constexpr keel::SourceLocation kLoc(32, "every_real.cc");
  for (int i = 1; i <= 3; ++i) {
    // Without a clock argument the real clock is used; an hour is far longer than this loop takes,
    // so just the first conversion logs.
    keel::Status s =
        StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), kLoc)
            .LogEvery(keel::LogSeverity::kInfo, keel::Hours(1));
  }
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(1));
}

TEST(StatusBuilderTest, VerboseLogFollowsTheVerboseLevel) {
  mv_testing::ScopedLogCapture capture;
  static constexpr keel::SourceLocation kLoc(40, "verbose.cc");
  // VLog replaces the mode set by Log, including its severity: the captured lines below are INFO,
  // not ERROR.
  auto convert = [](int level, int i) {
    keel::Status s =
        StatusBuilder(Error(keel::StatusCode::kInternal, "#" + std::to_string(i)), kLoc)
            .Log(keel::LogSeverity::kError)
            .VLog(level);
  };
  // Relies on the verbose flag starting at 0, so level 0 logs and level 1 does not. With the flag
  // at 2, level 1 logs and level 3 does not.
  convert(0, 1);
  convert(1, 2);
  keel::SetFlag(&FLAGS_v, 2);
  convert(1, 3);
  convert(3, 4);
  // Back to 0, so that only the vmodule pattern can let level 3 through.
  keel::SetFlag(&FLAGS_v, 0);
  // The caller's file, not the builder's, picks the vmodule pattern.
  keel::SetFlag(&FLAGS_vmodule, std::string("status_builder=5,verbose=3"));
  // The pattern for verbose.cc allows 3 but not 4. Had the builder's own file been looked up, its
  // 5 would have let both conversions log.
  convert(3, 5);
  convert(4, 6);
  // Flags are process-wide, so the pattern is cleared for the tests that follow.
  keel::SetFlag(&FLAGS_vmodule, std::string());
  EXPECT_THAT(LoggedConversions(capture), ElementsAre(1, 3, 5));
  std::vector<mv_testing::CapturedLogLine> lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, keel::LogSeverity::kInfo);
  EXPECT_EQ(lines[0].verbosity, 0);
  EXPECT_EQ(lines[1].verbosity, 1);
}

TEST(StatusBuilderTest, SinksAndStackTrace) {
  mv_testing::ScopedLogCapture capture;
  mv_testing::CapturingLogSink only;
  mv_testing::CapturingLogSink also;
  // This line must bypass the global capture, which is why the capture holds a single line at the
  // end, the one from `b`.
  keel::Status a = StatusBuilder(Error(keel::StatusCode::kInternal, "only"))
                       .Log(keel::LogSeverity::kWarning)
                       .OnlyOutputToSink(&only);
  keel::Status b = StatusBuilder(Error(keel::StatusCode::kInternal, "also"))
                       .Log(keel::LogSeverity::kWarning)
                       .AlsoOutputToSink(&also)
                       .EmitStackTrace();
  EXPECT_THAT(only.texts(), ElementsAre("INTERNAL: only"));
  ASSERT_EQ(also.texts().size(), 1u);
  // Only the start is compared, because the stack frames differ between builds and machines.
  EXPECT_THAT(also.texts()[0], ::testing::StartsWith("INTERNAL: also\nStack trace:\n    @ "));
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(capture.texts()[0], also.texts()[0]);
}

}  // namespace
}  // namespace util
