/*
 * Tests the start path from its text helpers up to whole starts. The helpers are called directly,
 * while full starts run in a child process, because they install hooks and change process-wide
 * state. There a small shell script stands in for the handler and writes down the arguments and
 * descriptors it received; since it never answers the ping, those starts are expected to fail even
 * though the program ran.
 */
#include "crashkit/client/start_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/registration_protocol.h"
#include "gtest/gtest.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "testing/fresh_process.h"

namespace crashkit {
namespace {

std::u16string W(const std::string& text) { return base::Utf8ToUtf16Lossy(text); }

TEST(StartHandler, QuotesArgumentsAndSplitsThemBack) {
  struct Case {
    std::u16string argument;
    std::u16string quoted;
  } cases[] = {
      {u"plain", u"plain"},
      {u"C:\\path\\x", u"C:\\path\\x"},
      {u"", u"\"\""},
      {u"with blank", u"\"with blank\""},
      {u"tab\there", u"\"tab\there\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"C:\\dir with blank\\", u"\"C:\\dir with blank\\\\\""},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {u"new\nline", u"\"new\nline\""},
      {u"v\vt", u"\"v\vt\""},
  };
  // Every case is checked alone and as a second argument. The second form covers the separating
  // blank and, by splitting the line again, shows that the quoting restores the exact argument,
  // the empty one included.
  for (const Case& c : cases) {
    std::u16string line;
    AppendQuotedArgument(c.argument, &line);
    EXPECT_EQ(line, c.quoted) << base::Utf16ToUtf8Lossy(c.argument);
    std::u16string two = u"first";
    AppendQuotedArgument(c.argument, &two);
    EXPECT_EQ(two, u"first " + c.quoted);
    EXPECT_EQ(platform::process::SplitCommandLine(two),
              (std::vector<std::u16string>{u"first", c.argument}));
  }
  EXPECT_EQ(FormatArgument("url", u"https://x/cr/report"), u"--url=https://x/cr/report");
}

TEST(StartHandler, InitialClientDataText) {
  InitialClientData data;
  data.request_crash_dump_event = 3;
  data.request_non_crash_dump_event = 4;
  data.non_crash_dump_completed_event = 0x1f;
  data.first_pipe_instance = 6;
  // A negative handle has to survive the trip through unsigned hex text and back.
  data.client_process = -1;
  data.crash_exception_information = 0x7ffc12345678;
  data.non_crash_exception_information = 0;
  data.debug_critical_section_address = 0xABCDEF;
  EXPECT_EQ(data.ToString(), "0x3,0x4,0x1f,0x6,0xffffffff,0x7ffc12345678,0x0,0xabcdef");
  const auto back = InitialClientData::FromString(data.ToString());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ToString(), data.ToString());
  EXPECT_EQ(back->client_process, -1);
  // In order: no text, too few fields, fields without "0x", nine fields, a handle field that needs
  // 33 bits, and a character that is no hex digit.
  for (const char* bad :
       {"", "0x3,0x4", "3,4,5,6,7,8,9,10", "0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8,0x9",
        "0x1,0x2,0x3,0x4,0x100000000,0x6,0x7,0x8", "0x1,0x2,0x3,0x4,0x5,0x6,0x7,0xG"})
    EXPECT_FALSE(InitialClientData::FromString(bad).has_value()) << bad;
}

TEST(StartHandler, InheritsOnlyFilesAndPipesOnce) {
  minibase_testing::ScopedTempDir temp;
  const int file = open(temp.Native("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int console = open("/dev/null", O_RDWR | O_CLOEXEC);  // a character device
  std::vector<platform::files::Handle> handles;
  // Two negative values and the character device are dropped, and the second mention of the file
  // is ignored, which leaves the file and the read end in the order they were offered.
  for (platform::files::Handle handle :
       {platform::files::Handle{-1}, platform::files::Handle{-5}, platform::files::Handle{console},
        platform::files::Handle{file}, platform::files::Handle{pipe_ends[0]},
        platform::files::Handle{file}})
    AddInheritableHandle(handle, &handles);
  EXPECT_EQ(handles, (std::vector<platform::files::Handle>{file, pipe_ends[0]}));
  for (int fd : {file, pipe_ends[0], pipe_ends[1], console}) close(fd);
}

// A program that records its arguments and descriptors and leaves without
// serving the pipe.
std::string WriteRecorder(const minibase_testing::ScopedTempDir& temp) {
  // The script's first loop writes one "arg" line for each argument and truncates the output file;
  // the second appends one "fd" line for each open descriptor from 0 to 9. readlink runs inside a
  // command substitution, so what it reports for descriptor 1 is that substitution's pipe.
  const std::string script = temp.Native("recorder.sh");
  const std::string out = temp.Native("recorded");
  EXPECT_TRUE(mv_testing::WriteFile(
      script, "#!/bin/sh\nfor a in \"$@\"; do echo \"arg $a\"; done > " + out +
                  "\nfor n in 0 1 2 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] "
                  "&& echo \"fd $n $(readlink /proc/self/fd/$n)\"; done >> " +
                  out + "\n"));
  chmod(script.c_str(), 0700);
  return script;
}

TEST(StartHandler, CommandLineOrderAndInheritedHandles) {
  minibase_testing::ScopedTempDir temp;
  const std::string recorder = WriteRecorder(temp);
  const auto result = mv_testing::RunInChildProcess([&] {
    int input[2];
    // Standard input becomes a pipe so that it qualifies for inheritance whatever the test was
    // started with. Both ends from pipe() lack close-on-exec, so their absence from the recording
    // shows that only listed handles reach the program. Exit code 2 marks a failed setup, as
    // distinct from 1 for a wrong result.
    if (pipe(input) != 0 || dup2(input[0], 0) != 0) return 2;
    platform::ipc::SetPipeDirectoryForTesting(W(temp.Native("pipes")));
    // Bounds the wait for the ping, which the recorder leaves unanswered.
    SetHandlerWaitTimeoutMsForTesting(2000);
    CrashkitClient client;
    const bool started =
        client.StartHandler(base::FilePath(W(recorder)), base::FilePath(W(temp.Native("db dir"))),
                            base::FilePath(W("/m")), "https://127.0.0.1/cr/report",
                            {{"zeta", "last"}, {"alpha", "with \"quote\""}, {"ver", "1.0"}},
                            {"--no-rate-limit", "--extra two"}, true, false,
                            {base::FilePath(W("/a/one")), base::FilePath(W("/a/t wo"))});
    // The recorder never answers the ping.
    return !started && GetHandlerStartupStateForTesting() == kFailed ? 0 : 1;
  });
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // The annotations were given as zeta, alpha, ver and are expected in key order. Values with
  // blanks or quotes appear bare, because the recorder sees arguments after the command line was
  // split. The prefix stops at the first address, which differs from run to run.
  const std::string recorded = mv_testing::ReadFile(temp.Native("recorded"));
  const std::string prefix =
      "arg --no-rate-limit\narg --extra two\narg --database=" + temp.Native("db dir") +
      "\narg --metrics-dir=/m\narg --url=https://127.0.0.1/cr/report\n"
      "arg --annotation=alpha=with \"quote\"\n"
      "arg --annotation=ver=1.0\narg --annotation=zeta=last\n"
      "arg --attachment=/a/one\narg --attachment=/a/t wo\n"
      "arg --initial-client-data=0x3,0x4,0x5,0x6,0x7,0x";
  EXPECT_EQ(recorded.substr(0, prefix.size()), prefix) << recorded;
  // Exactly the standard handles (pipes here), three events, the pipe's
  // server end and the process handle.
  const size_t fds = recorded.find("fd 0 ");
  ASSERT_NE(fds, std::string::npos);
  std::string kinds;
  // Reduces each line to its descriptor number and a kind, as in "fd 3 event;", since the inode
  // numbers in the link targets vary. An unknown kind keeps its whole line, so a mismatch shows
  // what was open.
  for (size_t at = fds; at < recorded.size();) {
    const size_t end = recorded.find('\n', at);
    const std::string line = recorded.substr(at, end - at);
    kinds += line.substr(0, 5) +
             (line.find("pipe:") != std::string::npos     ? "pipe"
              : line.find("eventfd") != std::string::npos ? "event"
              : line.find("socket:") != std::string::npos ? "socket"
              : line.find("pidfd") != std::string::npos   ? "process"
                                                          : line) +
             ";";
    at = end + 1;
  }
  EXPECT_EQ(kinds,
            "fd 0 pipe;fd 1 pipe;fd 2 pipe;fd 3 event;fd 4 event;fd 5 event;"
            "fd 6 socket;fd 7 process;");
}

TEST(StartHandler, EmptySwitchesAreLeftOut) {
  minibase_testing::ScopedTempDir temp;
  const std::string recorder = WriteRecorder(temp);
  const auto result = mv_testing::RunInChildProcess([&] {
    platform::ipc::SetPipeDirectoryForTesting(W(temp.Native("pipes")));
    SetHandlerWaitTimeoutMsForTesting(2000);
    CrashkitClient client;
    // The result is ignored: the recorder cannot answer the ping, and this test looks only at the
    // arguments.
    client.StartHandler(base::FilePath(W(recorder)), base::FilePath(), base::FilePath(), "", {}, {},
                        true, false, {});
    return 0;
  });
  ASSERT_TRUE(result.exited);
  const std::string recorded = mv_testing::ReadFile(temp.Native("recorded"));
  EXPECT_EQ(recorded.rfind("arg --initial-client-data=0x3,0x4,0x5,0x6,0x7,0x", 0), 0u) << recorded;
  // Searching from position 1 skips the line just matched, so finding nothing proves that the
  // client data was the sole argument.
  EXPECT_EQ(recorded.find("arg ", 1), std::string::npos) << recorded;
}

TEST(StartHandler, MissingOrRelativeProgramFailsTheStart) {
  minibase_testing::ScopedTempDir temp;
  // One absolute path that does not exist and one bare name. Both must fail in the spawn itself,
  // before any ping, so no wait time-out is set here.
  for (const std::string& program : {temp.Native("absent"), std::string("crashkit_handler")}) {
    const auto result = mv_testing::RunInChildProcess([&] {
      logging::LoggingSettings settings;
      settings.logging_dest = logging::kLogToStderr;
      logging::SetLogDestination(settings);
      platform::ipc::SetPipeDirectoryForTesting(W(temp.Native("pipes")));
      CrashkitClient client;
      const bool started = client.StartHandler(base::FilePath(W(program)), base::FilePath(),
                                               base::FilePath(), "", {}, {}, true, false, {});
      // The spawn fails while the record still holds the pipe handle, so Fail removes the name and
      // the directory must be empty. Exit code 1 means a wrong result, 2 a leftover entry.
      if (started || GetHandlerStartupStateForTesting() != kFailed) return 1;
      // No name is left behind in the pipe directory.
      return system(("[ -z \"$(ls -A " + temp.Native("pipes") + ")\" ]").c_str()) == 0 ? 0 : 2;
    });
    EXPECT_EQ(result.exit_code, 0) << program;
    // Logging was sent to standard error in the child so that the failing step can be recognised
    // here.
    EXPECT_NE(result.stderr_text.find("] CreateProcess: "), std::string::npos)
        << result.stderr_text;
  }
}

}  // namespace
}  // namespace crashkit
