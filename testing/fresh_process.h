// Runs code in a fresh child process and reports how it ended and what it
// wrote. Three forms:
//   - RunInChildProcess: forks and runs a function (the child inherits the
//     parent's memory; use it from single-threaded tests);
//   - RunProgram: starts a program with an explicit argument list and
//     environment;
//   - RerunThisTest: starts the current test binary again on the current test
//     only, with a private switch the test reads through ChildSwitch(), so
//     process-wide state starts fresh:
//
//   TEST(Recorder, StartsOnce) {
//     if (mv_testing::ChildSwitch() == "start") { ...; std::exit(3); }
//     auto r = mv_testing::RerunThisTest("start");
//     EXPECT_EQ(r.exit_code, 3);
//   }
//
// Every form waits at most `timeout` and then kills the child.
#ifndef TESTING_FRESH_PROCESS_H_
#define TESTING_FRESH_PROCESS_H_

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv_testing {

struct ProcessOptions {
  // Start from an empty environment instead of the parent's.
  bool clear_environment = false;
  // Variables to set (after clearing) and to remove.
  std::map<std::string, std::string> set_environment;
  std::vector<std::string> unset_environment;
  // Written to the child's standard input, which is then closed.
  std::string stdin_text;
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  // Set when the child called exit / returned; exit_code holds its status.
  bool exited = false;
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  // The child was killed after the time-out.
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  // Why the child could not be started; empty when it was.
  std::string error;
};

// The child ended through abort(): SIGABRT on Linux; on Windows the C
// runtime's abort ends the process with status 3.
inline bool Aborted(const ProcessResult& result) {
#if defined(_WIN32)
  return result.exited && result.exit_code == 3;
#else
  return result.signal == 6;  // SIGABRT
#endif
}

// The number after `label` in a child's output `text` ("shutdown took 12
// ms"), or -1.
inline long long NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + label.size());
}

// Forks; the child sets up the environment, runs `body` and exits with its
// result (an exception or a return from a crashed body ends it as usual).
ProcessResult RunInChildProcess(const std::function<int()>& body,
                                const ProcessOptions& options = {});

// Starts `path` with `args` (argv[1] onward).
ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Starts the current test binary on the running test only
// (--gtest_filter=Suite.Name), with MV_TESTING_CHILD=`child_switch` in its
// environment and `extra_args` after the filter.
ProcessResult RerunThisTest(std::string_view child_switch, const ProcessOptions& options = {},
                            const std::vector<std::string>& extra_args = {});

// The switch given to RerunThisTest, or empty in the parent.
std::string ChildSwitch();

// The path of the running program.
std::string SelfExecutable();

// Sets the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGABRT) back to their default action, so that the process is a host
// without a crash handler of its own: the sanitizer runtimes install
// theirs at start, and a crash reporter hands each crash on to the handler
// that was there before it. Nothing on Windows.
void UseDefaultCrashSignalActions();

}  // namespace mv_testing

#endif  // TESTING_FRESH_PROCESS_H_
