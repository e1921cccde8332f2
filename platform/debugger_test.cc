#include "platform/debugger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(Debugger, OverrideAnswersAndClears) {
  EXPECT_FALSE(IsDebuggerPresent());
  SetDebuggerPresentOverrideForTesting(1);
  EXPECT_TRUE(IsDebuggerPresent());
  SetDebuggerPresentOverrideForTesting(0);
  EXPECT_FALSE(IsDebuggerPresent());
  SetDebuggerPresentOverrideForTesting(-1);
  EXPECT_FALSE(IsDebuggerPresent());
}

// A parent that traces its child plays the debugger: the child sees it
// attached, breaks, and goes on when the parent continues it.
TEST(Debugger, TracedChildSeesTheTracerAndBreaksIntoIt) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(10);
    raise(SIGSTOP);
    if (!IsDebuggerPresent()) _exit(11);
    DebugBreak();
    _exit(0);
  }
  int status = 0;
  int traps = 0;
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) == SIGTRAP) ++traps;
    // Like a debugger that continues, the stop signal is not passed on.
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(traps, 1);
}

TEST(DebuggerDeathTest, BreakWithoutDebuggerEndsTheProcess) {
  EXPECT_EXIT(DebugBreak(), testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace platform
