// Stack-trace text of the current thread.
#include "base/examine_stack.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/stderr_capture.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Not inlined, so the function has a frame of its own to look for. The empty asm after the call
// keeps that call from becoming a tail call, which would drop the frame before the trace is taken.
__attribute__((noinline)) std::string TraceFromHere() {
  std::string s = CurrentStackTraceString();
  __asm__ volatile("" ::: "memory");
  return s;
}

int CountLines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(CurrentStackTraceString, HeaderAndOneLinePerFrame) {
  const std::string s = TraceFromHere();
  ASSERT_THAT(s, StartsWith("Stack trace:\n    @ "));
  EXPECT_THAT(s, HasSubstr("TraceFromHere"));
  // The dump starts at the caller: no line for the dumping functions.
  EXPECT_THAT(s, ::testing::Not(HasSubstr("DumpStackTraceToWriter")));
  EXPECT_GT(CountLines(s), 3);
}

TEST(CurrentStackTraceString, FollowsTheStackSettings) {
  // Flags are process-wide, so both are set again before the checks, for tests that run later in
  // the same process.
  keel::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  keel::SetFlag(&FLAGS_symbolize_stacktrace, false);
  const std::string s = TraceFromHere();
  keel::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  keel::SetFlag(&FLAGS_symbolize_stacktrace, true);
  // The "Stack trace:" header plus two frames: 1 + 2 = 3 lines.
  EXPECT_EQ(CountLines(s), 3) << s;
  EXPECT_THAT(s, ::testing::Not(HasSubstr("TraceFromHere")));
}

TEST(DumpStackTraceToWriter, ToStandardError) {
  mv_testing::StderrCapture capture;
  DumpStackTraceToWriter(0, &WriteStackTraceToStderr, nullptr);
  const std::string err = capture.Stop();
  // The header line belongs to CurrentStackTraceString(); a direct dump starts with the first
  // frame.
  EXPECT_THAT(err, StartsWith("    @ "));
  EXPECT_THAT(err, HasSubstr("ToStandardError"));
}

}  // namespace
}  // namespace base
