/*
 * Tests the test helpers themselves: temporary folders, child processes, stderr capture, latches
 * and allocation counting. The process tests run code or a program in a child and compare its
 * exit, signal and output with what the child was told to do. The others work inside this process,
 * some with threads of their own. It uses POSIX calls and signals directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/fresh_process.h"
#include "testing/latch.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace mv_testing {
namespace {

using ::testing::HasSubstr;

TEST(ScopedTempDirTest, CreatesAndRemovesADirectory) {
  // Declared outside the inner scope so that the path can still be checked after the folder's
  // object is gone.
  std::string path;
  {
    ScopedTempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The length is passed because the text holds a null byte; without it the string would end at
    // "abc" and the test would not show that files keep binary content.
    ASSERT_TRUE(WriteFile(dir.Join("a.txt"), std::string("abc\0def", 7)));
    EXPECT_EQ(ReadFile(dir.Join("a.txt")), std::string("abc\0def", 7));
    // A folder with a file in it makes the removal recursive: deleting only an empty directory or
    // its direct files would leave the path behind.
    ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(dir.Join("sub/b"), "b"));
  }
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(ReadFile("/nonexistent/file"), "");
}

// The child reports what it sees through its output, so one comparison covers the set variable,
// the unset one and the text on standard input.
TEST(RunInChildProcessTest, ReportsExitOutputAndSignals) {
  ProcessOptions options;
  options.set_environment["MV_TESTING_PROBE"] = "42";
  options.unset_environment.push_back("HOME");
  options.stdin_text = "from parent";
  ProcessResult result = RunInChildProcess(
      [] {
        // Reads until end of file, so the child finishes only if the parent closes its end of the
        // input.
        std::string in;
        char buf[64];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof(buf))) > 0) in.append(buf, n);
        std::printf("out:%s:%s\n", std::getenv("MV_TESTING_PROBE"), in.c_str());
        std::fprintf(stderr, "err:%s\n", std::getenv("HOME") ? "home" : "none");
        return 7;
      },
      options);
  EXPECT_TRUE(result.error.empty()) << result.error;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.stdout_text, "out:42:from parent\n");
  EXPECT_EQ(result.stderr_text, "err:none\n");

  ProcessResult crashed = RunInChildProcess([] {
    std::abort();
    // Never reached; it gives the lambda the return type int.
    return 0;
  });
  EXPECT_FALSE(crashed.exited);
  EXPECT_EQ(crashed.signal, SIGABRT);
}

TEST(RunInChildProcessTest, KillsAChildThatHangs) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  ProcessResult result = RunInChildProcess(
      [] {
        // pause returns after a handled signal, so the loop keeps the child hanging until it is
        // killed.
        for (;;) ::pause();
        return 0;
      },
      options);
  EXPECT_TRUE(result.timed_out);
  // SIGKILL cannot be caught or ignored, so the child ends whatever it is doing.
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(RunProgramTest, RunsWithAnExplicitEnvironment) {
  ProcessOptions options;
  options.clear_environment = true;
  options.set_environment["ONLY"] = "this";
  // env prints its whole environment, so the exact match below shows that no inherited variable
  // came through.
  ProcessResult result = RunProgram("/usr/bin/env", {}, options);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "ONLY=this\n");
  // A program that cannot be started is told apart from one that fails: `error` is filled and
  // `exited` stays false.
  ProcessResult missing = RunProgram("/nonexistent/program", {});
  EXPECT_FALSE(missing.exited);
  EXPECT_FALSE(missing.error.empty());
}

// The body runs in two processes. The parent sees an empty switch and starts the binary again; the
// child sees "child" and leaves through exit before it reaches RerunThisTest, which would
// otherwise start yet another child.
TEST(RerunThisTestTest, RunsOnlyThisTestWithTheSwitch) {
  if (ChildSwitch() == "child") {
    std::fprintf(stderr, "in the child\n");
    std::exit(3);
  }
  EXPECT_EQ(ChildSwitch(), "");
  ProcessResult result = RerunThisTest("child");
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.stderr_text, "in the child\n");
  // gtest prints the name of the test it runs, which shows that the child ran this one.
  EXPECT_THAT(result.stdout_text, HasSubstr("RerunThisTestTest.RunsOnlyThisTestWithTheSwitch"));
}

TEST(StderrCaptureTest, CapturesLargeOutputThroughAPipe) {
  // More than the 65536 bytes a Linux pipe holds by default, so the write would block if nobody
  // drained the pipe meanwhile.
  const std::string big(200000, 'q');
  StderrCapture capture;
  std::fputs("start\n", stderr);
  ::write(2, big.data(), big.size());
  const std::string& out = capture.Stop();
  EXPECT_EQ(out, "start\n" + big);
  // The same object, so a second Stop neither captures again nor makes a copy.
  EXPECT_EQ(&capture.Stop(), &out);
}

TEST(LatchTest, OpensForEveryWaiterOnTheLastCountDown) {
  // Many short hand-offs: a lost wake-up leaves a round blocked (ctest's
  // time-out then fails the test).
  for (int round = 0; round < 1000; ++round) {
    // `ready` tells this thread that both waiters have started; `go` then holds them until the
    // single count down below.
    Latch ready(2);
    Latch go(1);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        ready.count_down();
        go.wait();
      });
    }
    ready.wait();
    EXPECT_TRUE(ready.try_wait());
    EXPECT_FALSE(go.try_wait());
    go.count_down();
    for (std::thread& t : waiters) t.join();
    EXPECT_TRUE(go.try_wait());
  }
  Latch open(0);
  open.wait();  // an open latch does not block
  Latch both(2);
  std::thread other([&] { both.arrive_and_wait(); });
  // Each side counts down and waits for the other, so neither passes alone.
  both.arrive_and_wait();
  other.join();
}

TEST(AllocationCounterTest, CountsThisThreadsAllocations) {
  // Direct calls: compilers may elide the pair of a new-expression.
  AllocationCounter counter;
  EXPECT_EQ(counter.allocations(), 0);
  void* small = ::operator new(16);
  void* array = ::operator new[](100);
  void* wide = ::operator new(64, std::align_val_t(64));
  // Both counters are read before the next assertion, which might allocate on this thread itself.
  const std::int64_t allocations = counter.allocations();
  const std::int64_t bytes = counter.bytes();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
  ::operator delete(wide, std::align_val_t(64));
  ::operator delete[](array);
  ::operator delete(small);
  EXPECT_EQ(allocations, 3);
  // The sizes as requested, 180 in all, without any rounding by the allocator.
  EXPECT_EQ(bytes, 16 + 100 + 64);
  // Other threads do not count here.
  AllocationCounter quiet;
  std::int64_t other = 0;
  std::thread thread([&other] {
    AllocationCounter mine;
    ::operator delete(::operator new(8));
    other = mine.allocations();
  });
  // Taken after the thread was created, because creating it may allocate on this thread.
  const std::int64_t before_join = quiet.allocations();
  thread.join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(quiet.allocations(), before_join);
}

}  // namespace
}  // namespace mv_testing
