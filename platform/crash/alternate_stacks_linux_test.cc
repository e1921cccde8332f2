// Alternate stacks for every thread, in fresh processes: threads running
// when the crash handler is installed, threads started later, threads that
// block the signal, and a real-time signal the host uses already.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/crash/crash_signals.h"
#include "testing/fresh_process.h"

namespace platform::crash {
namespace {

// The thread sanitizer runs the handler of an asynchronous signal later, on
// a copy of its context: a stack given there does not outlast the handler.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalHandlersDeferred = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSignalHandlersDeferred = true;
#else
constexpr bool kSignalHandlersDeferred = false;
#endif
#else
constexpr bool kSignalHandlersDeferred = false;
#endif

void IgnoreCrash(const CrashReport&) {}

bool HasAlternateStack() {
  stack_t current;
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// A thread that waits in a read until it is told to look at its stack.
struct Waiter {
  int go[2] = {-1, -1};
  std::atomic<int> verdict{0};  // 1 with a stack, 2 without, 3 read failed
  std::thread thread;

  explicit Waiter(bool block_signals) {
    if (pipe(go) != 0) abort();
    thread = std::thread([this, block_signals] {
      if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      char byte = 0;
      // The sweep's signal interrupts this read, which goes on.
      if (read(go[0], &byte, 1) != 1 || byte != 'x') {
        verdict = 3;
        return;
      }
      verdict = HasAlternateStack() ? 1 : 2;
    });
  }
  int Verdict() {
    if (write(go[1], "x", 1) != 1) abort();
    thread.join();
    close(go[0]);
    close(go[1]);
    return verdict;
  }
};

int g_host_signal_calls = 0;
void CountHostSignal(int) { ++g_host_signal_calls; }

TEST(AlternateStacks, EveryThreadGetsOneExceptThoseThatBlockTheSignal) {
  if (mv_testing::ChildSwitch() == "child") {
    // The host's own real-time signal is left to it.
    signal(SIGRTMAX, &CountHostSignal);
    Waiter running(false);
    Waiter blocking(true);
    // Let both threads reach their read.
    usleep(20000);
    int without = -1;
    EXPECT_TRUE(InstallCrashHandler(&IgnoreCrash, &without));
    if (!kSignalHandlersDeferred) {
      EXPECT_EQ(without, 1);
    }
    EXPECT_TRUE(HasAlternateStack());
    // A second installation finds the threads as the first left them.
    EXPECT_TRUE(InstallCrashHandler(&IgnoreCrash, &without));
    if (!kSignalHandlersDeferred) {
      EXPECT_EQ(without, 1);
    }
    const int running_verdict = running.Verdict();
    EXPECT_NE(running_verdict, 3);
    if (!kSignalHandlersDeferred) {
      EXPECT_EQ(running_verdict, 1);
    }
    EXPECT_NE(blocking.Verdict(), 3);
    // Threads started later, and those started from them.
    std::atomic<bool> later{false};
    std::atomic<bool> nested{false};
    std::thread([&] {
      later = HasAlternateStack();
      std::thread([&] { nested = HasAlternateStack(); }).join();
    }).join();
    EXPECT_TRUE(later);
    EXPECT_TRUE(nested);
    EXPECT_EQ(g_host_signal_calls, 0);
    struct sigaction host;
    EXPECT_EQ(sigaction(SIGRTMAX, nullptr, &host), 0);
    EXPECT_EQ(host.sa_handler, &CountHostSignal);
    // Many short threads between installations give back their stacks.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 50; ++i) threads.emplace_back([] {});
      for (auto& t : threads) t.join();
      EXPECT_TRUE(InstallCrashHandler(&IgnoreCrash, &without));
      if (!kSignalHandlersDeferred) {
        EXPECT_EQ(without, 0);
      }
    }
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  mv_testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  const auto result = mv_testing::RerunThisTest("child", options);
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
}

}  // namespace
}  // namespace platform::crash
