// Alternate stacks for every thread, in fresh processes: threads running
// when the crash handler is installed, threads started later, threads that
// block the signal, threads that cannot run at the time, and a real-time
// signal the host uses already.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/crash/crash_signals.h"
#include "testing/fresh_process.h"

namespace platform::crash {
namespace {

void IgnoreCrash(const CrashReport&) {}

bool HasAlternateStack() {
  stack_t current;
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// The threads of the runtime besides the calling one: a sanitizer's, which
// blocks every signal (started with the first thread, so one is started
// and joined first). Installations count them as threads without a stack.
int RuntimeThreads() {
  pid_t started = 0;
  std::thread([&started] { started = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  // Listed until the kernel has let go of it.
  const std::string gone = "/proc/self/task/" + std::to_string(started);
  while (access(gone.c_str(), F_OK) == 0) usleep(1000);
  int threads = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) abort();
  while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
  closedir(tasks);
  return threads - 1;
}

// A thread that waits in a read until it is told to look at its stack.
struct Waiter {
  int go[2] = {-1, -1};
  std::atomic<int> verdict{0};  // 1 with a stack, 2 without, 3 read failed
  std::atomic<bool> started{false};
  std::thread thread;

  explicit Waiter(bool block_signals) {
    if (pipe(go) != 0) abort();
    thread = std::thread([this, block_signals] {
      if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      started = true;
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
    const int runtime = RuntimeThreads();
    Waiter running(false);
    Waiter blocking(true);
    // The blocking one has blocked the signal (either may still be on its
    // way to its read).
    while (!running.started || !blocking.started) usleep(1000);
    int without = -1;
    EXPECT_TRUE(InstallCrashHandler(&IgnoreCrash, &without));
    EXPECT_EQ(without, runtime + 1);
    EXPECT_TRUE(HasAlternateStack());
    // A second installation finds the threads as the first left them.
    EXPECT_TRUE(InstallCrashHandler(&IgnoreCrash, &without));
    EXPECT_EQ(without, runtime + 1);
    EXPECT_EQ(running.Verdict(), 1);
    EXPECT_EQ(blocking.Verdict(), 2);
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
      EXPECT_EQ(without, runtime);
    }
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  mv_testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  const auto result = mv_testing::RerunThisTest("child", options);
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
}

// The child of a vfork-like clone: it shares the memory of the thread that
// waits for it, so it makes system calls only.
struct HoldPipes {
  int ready[2];
  int go[2];
};
__attribute__((no_sanitize("address", "thread", "undefined"))) int HoldTheParent(void* raw) {
  const HoldPipes* pipes = static_cast<const HoldPipes*>(raw);
  char byte = 'r';
  syscall(SYS_write, pipes->ready[1], &byte, 1);
  syscall(SYS_read, pipes->go[0], &byte, 1);
  syscall(SYS_exit, 0);
  return 0;
}

// Holds the calling thread until go is written: in a vfork-like clone,
// where it cannot run at all, or with every signal blocked, the C
// library's own included, as while the C library starts a thread. False
// when the hold could not be made.
bool HoldThisThread(const std::string& how, HoldPipes* pipes) {
  if (how == "vfork") {
    constexpr size_t kChildStack = 64 * 1024;
    void* child_stack =
        mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (child_stack == MAP_FAILED) return false;
    const pid_t child = clone(&HoldTheParent, static_cast<char*>(child_stack) + kChildStack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, pipes);
    if (child < 0) return false;
    waitpid(child, nullptr, 0);
    munmap(child_stack, kChildStack);
    return true;
  }
  // The system call itself: the C library's own wrapper keeps its signals.
  uint64_t all = ~uint64_t{0};
  uint64_t before = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &before, sizeof(all)) != 0) return false;
  char byte = 'r';
  if (write(pipes->ready[1], &byte, 1) != 1 || read(pipes->go[0], &byte, 1) != 1) return false;
  return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof(before)) == 0;
}

// A thread that cannot take the signal while the handler is installed (for
// as long as the test likes) takes its stack as soon as it runs on: the
// sweep neither gives up on it after a while nor takes it for one that
// blocks the signal itself.
TEST(AlternateStacks, AThreadHeldAtInstallationTakesItsStackWhenItRunsOn) {
  const std::string how = mv_testing::ChildSwitch();
  if (!how.empty()) {
    const int runtime = RuntimeThreads();
    HoldPipes pipes;
    if (pipe(pipes.ready) != 0 || pipe(pipes.go) != 0) abort();
    std::atomic<int> verdict{0};  // 1 with a stack, 2 without, 3 not held
    std::thread held([&] {
      if (!HoldThisThread(how, &pipes)) {
        verdict = 3;
        return;
      }
      // The thread sanitizer runs a handler it put off at the thread's next
      // call into the C library.
      usleep(1000);
      verdict = HasAlternateStack() ? 1 : 2;
    });
    char byte = 0;
    if (read(pipes.ready[0], &byte, 1) != 1) abort();
    int without = -1;
    EXPECT_TRUE(InstallCrashHandler(&IgnoreCrash, &without));
    EXPECT_EQ(without, runtime);
    if (write(pipes.go[1], "g", 1) != 1) abort();
    held.join();
    EXPECT_EQ(verdict, 1);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  for (const char* hold : {"vfork", "starting"}) {
    SCOPED_TRACE(hold);
    mv_testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const auto result = mv_testing::RerunThisTest(hold, options);
    EXPECT_TRUE(result.exited) << result.stderr_text;
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  }
}

}  // namespace
}  // namespace platform::crash
