/*
 * Runs the crash client against the real handler program and checks what both leave behind. Hooks,
 * events and records are process-wide and are not undone, so a test that starts or attaches a
 * client does so in a child process, while the parent judges the exit code or signal, the captured
 * output and the reports in the database. In those children a small non-zero return value names
 * the step that failed. Tests of the pipe protocol alone send messages themselves and install no
 * hooks. The fixture gives each test its own directory for pipes and database.
 */
#include "crashkit/client/crashkit_client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/crashkit_client_internal.h"
#include "crashkit/client/registration_protocol.h"
#include "crashkit/handler/handler_location.h"
#include "gtest/gtest.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/crash_signals.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"
#include "tools/crashview/report_text.h"

namespace crashkit {
namespace {

// The test binary is a host without crash handlers of its own (a sanitizer
// runtime's would be handed each crash after its report).
[[maybe_unused]] const bool g_default_crash_signal_actions =
    (mv_testing::UseDefaultCrashSignalActions(), true);

std::u16string W(const std::string& text) { return base::Utf8ToUtf16Lossy(text); }

// Called in a child so that its log lines, which the tests match word for word, reach the stderr
// text the parent captures.
void LogToStderr() {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::kLogToStderr;
  logging::SetLogDestination(settings);
}

// What a client publishes for the handler to put in its report.
SimpleAnnotationTable g_table;
TSimpleAddressRangeBag<64> g_ranges;
char g_range_bytes[] = "RANGEDATA";
char g_stack_text[] = "frame0 frame1";
Annotation g_stack_annotation(Annotation::kTypeString, "exception_info", g_stack_text);

// Publishes one item by each route a report can take it from: the simple table, the extra memory
// ranges and the annotation list. All of them have static storage because the handler reads them
// when a dump is taken, long after this function has returned.
void PublishAnnotations() {
  strcpy(g_table.entries[0].key, "runtime_key");
  strcpy(g_table.entries[0].value, "runtime value");
  CrashkitInfo::Get()->set_simple_annotations(&g_table);
  // Nine bytes leave out the terminating NUL, so a report shows exactly the letters of RANGEDATA
  // in hex, 52 41 4e 47 45 44 41 54 41.
  g_ranges.entries[0] = {reinterpret_cast<uint64_t>(g_range_bytes), 9};
  CrashkitInfo::Get()->set_extra_memory_ranges(&g_ranges);
  // The size is the text without its NUL, 13 for "frame0 frame1".
  g_stack_annotation.SetSize(static_cast<uint32_t>(strlen(g_stack_text)));
}

// Recurses until the stack is gone; the report is then written from the
// alternate signal stack.
std::atomic<int> g_depth_limit{1 << 30};
// Each call takes at least 4 KiB of stack, so a stack of 8 MiB is gone after roughly 2,000 calls.
// The volatile array and the pointer to the caller's array keep the frames from being optimised
// away.
int Overflow(volatile char* previous, int depth) {
  volatile char frame[4096];
  frame[0] = previous != nullptr ? previous[0] : 1;
  // The limit is loaded from an atomic so that the compiler cannot see the recursion as endless.
  // It is not reached in practice: 2^30 frames of 4 KiB would need 4 TiB of stack.
  if (depth > g_depth_limit.load()) return frame[0];
  // Reading frame[1] after the inner call returns keeps this from becoming a tail call, which
  // would reuse one frame and never exhaust the stack.
  return Overflow(frame, depth + 1) + frame[1];
}

// The values match the how column of the crash table: 0 writes to null, 1 traps, 3 overflows the
// stack, and 2, like any other value, aborts.
[[noreturn]] void Crash(int how) {
  switch (how) {
    case 3:
      Overflow(nullptr, 0);
      break;
    case 0:
      // A write to address 0, in assembly so that no sanitizer check sees it
      // first.
      asm volatile("movl $7, 0" ::: "memory");
      break;
    case 1:
      // Needs no break, since the builtin does not return; on x86 it executes an illegal
      // instruction, hence the SIGILL the table expects.
      __builtin_trap();
    default:
      abort();
  }
  // Reached only if a case that breaks did not end the process; it keeps the promise of
  // [[noreturn]].
  abort();
}

class ClientTest : public ::testing::Test {
 protected:
  // The pipe directory is derived from XDG_RUNTIME_DIR, which child processes and handlers
  // inherit, so pipes of different tests cannot meet. It has to be set before the first pipe name
  // is made.
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);
    platform::ipc::SetPipeDirectoryForTesting(u"");
    database_ = temp_.Join("db");
  }
  // Stops a serving handler the test left running. The wait comes before the close because it
  // needs the handle.
  void TearDown() override {
    if (server_ != platform::ipc::kInvalidHandle) {
      platform::process::TerminateProcess(server_);
      platform::process::WaitForProcess(server_, 5000, nullptr);
      platform::ipc::CloseHandle(server_);
    }
    unsetenv("XDG_RUNTIME_DIR");
  }

  // Meant for a child process, as a start installs the process-wide hooks. The two annotations
  // given here are the ones the tests later look for in the reports.
  bool StartInChild(CrashkitClient* client, std::vector<std::string> arguments = {},
                    bool asynchronous = false) {
    return client->StartHandler(
        base::FilePath(W(crashkit_handler::HandlerProgramPath())), base::FilePath(W(database_)),
        base::FilePath(), "https://127.0.0.1/cr/report", {{"prod", "Morvane"}, {"ver", "1.2.3"}},
        arguments, true, asynchronous, {});
  }

  // Gives the text of each pending report. A database that cannot be opened counts as one without
  // reports, so tests expecting none need no database to exist. Callers should not rely on the
  // order.
  std::vector<std::string> PendingReports() {
    auto database = CrashReportDatabase::OpenExisting(base::FilePath(W(database_)));
    std::vector<std::string> texts;
    if (!database) return texts;
    std::vector<CrashReportDatabase::Report> reports;
    EXPECT_EQ(database->GetPendingReports(&reports), CrashReportDatabase::kOk);
    for (const auto& report : reports)
      texts.push_back(
          crashview::ReportTextOfFile(platform::files::NativePath(report.file_path.value())));
    return texts;
  }

  // Starts a handler program that serves a pipe of its own.
  std::u16string StartServingHandler() {
    const std::u16string name = platform::ipc::PipeDirectory() + u"crashkit_attach_test";
    platform::process::SpawnHandles handles;
    // The handler writes to the caller's stderr, so when a child process starts it, its messages
    // end up in that child's captured text.
    handles.std_error = platform::process::StandardError();
    handles.inherited = {handles.std_error};
    uint32_t id;
    std::u16string line = W(crashkit_handler::HandlerProgramPath()) + u" --database=" +
                          W(database_) + u" --pipe-name=" + name;
    EXPECT_TRUE(platform::process::SpawnProcess(W(crashkit_handler::HandlerProgramPath()), line,
                                                handles, &server_, &id));
    // The name appears when the handler binds it and takes connections only
    // once it listens: ready is when a connection goes through.
    for (int i = 0; i < 3000; ++i) {
      // Tries up to 3000 times, 10 ms apart, so about 30 s. If no try connects, the name is
      // returned all the same and the caller's first request fails instead.
      const platform::ipc::Handle probe = platform::ipc::ConnectPipe(name);
      if (probe != platform::ipc::kInvalidHandle) {
        platform::ipc::CloseHandle(probe);
        break;
      }
      usleep(10000);
    }
    return name;
  }

  mv_testing::ScopedTempDir temp_;
  std::string database_;
  // A process handle, owned by the fixture. A test that closes it itself must set it back to
  // kInvalidHandle, or TearDown would use a closed handle.
  platform::ipc::Handle server_ = platform::ipc::kInvalidHandle;
};

// Takes each kind of crash through the whole path, from the signal to the report. The start is
// synchronous, so the startup state must already be kSucceeded when it returns.
TEST_F(ClientTest, EachCrashGivesOnePendingReportNamingTheSignal) {
  struct Case {
    const char* name;
    int how;
    int signal_number;
    const char* signal;
    const char* code;
  } cases[] = {
      {"null write", 0, SIGSEGV, "signal: SIGSEGV (11)", "exception code: 0xc0000005"},
      {"trap", 1, SIGILL, "signal: SIGILL (4)", "exception code: 0xc000001d"},
      {"abort", 2, SIGABRT, "signal: SIGABRT (6)", "exception code: 0x40000015"},
      {"stack overflow", 3, SIGSEGV, "signal: SIGSEGV (11)", "exception code: 0xc0000005"},
  };
  for (const Case& c : cases) {
    // A database for each case, such as db_3 for the stack overflow, lets the test demand exactly
    // one report without counting those of earlier cases. The child sees the new path through the
    // captured fixture.
    database_ = temp_.Join(std::string("db_") + std::to_string(c.how));
    const auto result = mv_testing::RunInChildProcess([&] {
      LogToStderr();
      CrashkitClient client;
      if (!StartInChild(&client)) return 2;
      if (GetHandlerStartupStateForTesting() != kSucceeded) return 3;
      PublishAnnotations();
      Crash(c.how);
    });
    // Once its report is written the client ends by its own signal.
    EXPECT_EQ(result.signal, c.signal_number) << c.name << result.stderr_text;
    const std::vector<std::string> reports = PendingReports();
    ASSERT_EQ(reports.size(), 1u) << c.name << result.stderr_text;
    const std::string& report = reports[0];
    // The strings cover every source of report content: the signal, the annotations from the
    // handler's command, the simple table, the annotation list and the extra memory range.
    for (const char* expected :
         {c.signal, c.code, "kind: crash\n", "annotation prod=Morvane\n", "annotation ver=1.2.3\n",
          "simple annotation runtime_key=runtime value\n",
          "list annotation exception_info=frame0 frame1\n",
          "size 9 read 9: 52414e474544415441\n"}) {
      EXPECT_NE(report.find(expected), std::string::npos) << c.name << ": " << expected << "\n"
                                                          << report;
    }
  }
}

// The crash comes straight after StartHandler returns, when the start thread may still be at work.
// The crash path has to wait for its outcome, or the report would be missing.
TEST_F(ClientTest, CrashDuringAsynchronousStartWaitsForIt) {
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    CrashkitClient client;
    if (!StartInChild(&client, {}, true)) return 2;
    Crash(0);
  });
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
  EXPECT_EQ(PendingReports().size(), 1u);
}

// One registration must serve both a dump without a crash and a later crash, which gives two
// reports from the same child.
TEST_F(ClientTest, AttachDumpsWithoutCrashAndThenCrashes) {
  const std::u16string name = StartServingHandler();
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    CrashkitClient client;
    if (!client.AttachToHandler(name)) return 2;
    if (client.GetHandlerPipeName() != name || GetHandlerStartupStateForTesting() != kSucceeded)
      return 3;
    PublishAnnotations();
    CONTEXT context;
    CaptureCurrentContext(&context);
    CrashkitClient::DumpWithoutCrash(context);
    // The flag must be clear again once DumpWithoutCrash returns, before the real crash follows.
    if (GetWerRegistrationForTesting()->in_dump != 0) return 4;
    Crash(0);
  });
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
  std::vector<std::string> reports = PendingReports();
  ASSERT_EQ(reports.size(), 2u) << result.stderr_text;
  // The text "kind: crash" is absent from a dump without a crash, so find returns npos, the
  // largest size_t, and the crash report sorts first.
  std::sort(reports.begin(), reports.end(), [](const std::string& a, const std::string& b) {
    return a.find("kind: crash\n") < b.find("kind: crash\n");
  });
  int dumps = 0, crashes = 0;
  for (const std::string& report : reports) {
    if (report.find("kind: dump without crash\n") != std::string::npos) {
      ++dumps;
      EXPECT_NE(report.find("exception code: 0x517a7ed\n"), std::string::npos) << report;
    } else {
      ++crashes;
      EXPECT_NE(report.find("signal: SIGSEGV (11)"), std::string::npos) << report;
    }
    EXPECT_NE(report.find("simple annotation runtime_key=runtime value\n"), std::string::npos);
  }
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(crashes, 1);
}

TEST_F(ClientTest, ServingHandlerRemovesItsPipeWhenStopped) {
  const std::string name = base::Utf16ToUtf8Lossy(StartServingHandler());
  struct stat info;
  ASSERT_EQ(stat(name.c_str(), &info), 0);
  // SIGTERM lets the handler end in its own way, which must include removing the pipe name and
  // exiting with 0.
  ASSERT_EQ(kill(static_cast<pid_t>(platform::process::ProcessIdOf(server_)), SIGTERM), 0);
  int exit_code = -1;
  ASSERT_TRUE(platform::process::WaitForProcess(server_, 5000, &exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(stat(name.c_str(), &info), 0);
  // The handler has already been waited for; resetting the handle keeps TearDown from stopping and
  // closing it a second time.
  platform::ipc::CloseHandle(server_);
  server_ = platform::ipc::kInvalidHandle;
}

// Sends the registration by hand, because AttachToHandler always fills in the process's own id. No
// hooks are installed, so this can run in the test process.
TEST_F(ClientTest, HandlerRefusesARegistrationForAnotherProcess) {
  const std::u16string name = StartServingHandler();
  LogToStderr();
  SetHandlerWaitTimeoutMsForTesting(3000);
  ClientToServerMessage request;
  request.type = ClientToServerMessage::kRegisterClient;
  request.registration.version = kRegistrationRequestVersion;
  request.registration.client_process_id = static_cast<uint32_t>(getpid()) + 1;
  ServerToClientMessage reply;
  minibase_testing::StderrCapture capture;
  EXPECT_FALSE(SendToCrashHandlerServer(name, request, &reply));
  const std::string text = capture.Stop();
  // The refusal shows as a connection closed without a reply: 0 bytes arrive instead of the 12
  // that three 32-bit event handles take.
  EXPECT_NE(text.find("] TransactNamedPipe: expected 12, observed 0\n"), std::string::npos) << text;

  // The same request for this process is served.
  request.registration.client_process_id = static_cast<uint32_t>(getpid());
  ASSERT_TRUE(SendToCrashHandlerServer(name, request, &reply));
  // The handles in the reply belong to this process, which has to close them; a successful close
  // also shows that each one was valid.
  for (int32_t event : {reply.registration.request_crash_dump_event,
                        reply.registration.request_non_crash_dump_event,
                        reply.registration.non_crash_dump_completed_event})
    EXPECT_TRUE(platform::ipc::CloseHandle(event));
  // The log destination was changed in the test process itself, so it goes back to the default
  // settings for the tests that follow.
  logging::LoggingSettings none;
  logging::SetLogDestination(none);
}

// The crash event alone (a process forked from a client shares it) is no
// crash: a client that published none is neither dumped nor ended.
TEST_F(ClientTest, HandlerTakesACrashEventWithoutAPublishedCrashForNone) {
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    // The parent needs the id to recognise the handler's message. Flushing at once makes the line
    // independent of how the child ends.
    printf("%d\n", getpid());
    fflush(stdout);
    const std::u16string name = StartServingHandler();
    // Stays zeroed, which is what the handler finds for a client that has published no exception.
    static ExceptionInfoRecord published = {};
    ClientToServerMessage request;
    request.type = ClientToServerMessage::kRegisterClient;
    request.registration.version = kRegistrationRequestVersion;
    request.registration.client_process_id = static_cast<uint32_t>(getpid());
    request.registration.crash_exception_information = reinterpret_cast<uint64_t>(&published);
    request.registration.non_crash_exception_information = reinterpret_cast<uint64_t>(&published);
    ServerToClientMessage reply;
    uint32_t server_id = 0;
    if (!SendToCrashHandlerServer(name, request, &reply, &server_id)) return 2;
    // Lets the handler read the record, so that the missing report is due to its content and not
    // to memory it could not read.
    platform::process::AllowMemoryReadsBy(server_id);
    platform::ipc::SetEvent(reply.registration.request_crash_dump_event);
    // A report would be written within milliseconds.
    usleep(1000000);
    const bool reported = !PendingReports().empty();
    // The handle was stored in the child's copy of the fixture. The parent's TearDown knows
    // nothing of this handler, so the child has to stop it here.
    platform::process::TerminateProcess(server_);
    platform::process::WaitForProcess(server_, 5000, nullptr);
    return reported ? 3 : 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  const std::string pid = result.stdout_text.substr(0, result.stdout_text.find('\n'));
  EXPECT_NE(result.stderr_text.find("] process " + pid +
                                    " published no crash for its crash event; no report\n"),
            std::string::npos)
      << result.stderr_text;
}

TEST_F(ClientTest, ASilentConnectionDelaysNoOtherClient) {
  const std::u16string name = StartServingHandler();
  // Connected, but never saying anything.
  const platform::ipc::Handle silent = platform::ipc::ConnectPipe(name);
  ASSERT_NE(silent, platform::ipc::kInvalidHandle);
  SetHandlerWaitTimeoutMsForTesting(1000);
  ClientToServerMessage ping;
  ping.type = ClientToServerMessage::kPingServer;
  ServerToClientMessage reply;
  EXPECT_TRUE(SendToCrashHandlerServer(name, ping, &reply));
  // Closed only after the ping was answered, so the silent connection was open the whole time; a
  // handler serving one connection at a time would have let the ping run into its 1000 ms limit.
  platform::ipc::CloseHandle(silent);
}

// The first name is turned down by the directory check before any connection is tried. The second
// passes that check and fails on connecting, as nothing serves it; hence the two different
// messages.
TEST_F(ClientTest, AttachAcceptsOnlyPrivatePipes) {
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    CrashkitClient client;
    if (client.AttachToHandler(u"/tmp/crashkit_1_ABCDEFGHIJKLMNOP")) return 2;
    if (client.AttachToHandler(platform::ipc::PipeDirectory() + u"crashkit_absent")) return 3;
    // AttachToHandler sets the state only after a successful registration, so a failed attach
    // leaves kNotReady and not kFailed.
    return GetHandlerStartupStateForTesting() == kNotReady ? 0 : 4;
  });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find(
                "] CreateFile: /tmp/crashkit_1_ABCDEFGHIJKLMNOP is not a pipe of the private"),
            std::string::npos)
      << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("] CreateFile: No such file or directory (2)\n"),
            std::string::npos);
}

TEST_F(ClientTest, NotConnectedBeforeStartOrAttach) {
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    CrashkitClient client;
    CONTEXT context = {};
    CrashkitClient::DumpWithoutCrash(context);
    return client.RegisterWerModule(u"/lib/x.so") ? 1 : 0;
  });
  EXPECT_EQ(result.exit_code, 0);
  size_t count = 0;
  // Stepping one past each match keeps the search from finding it again. Two are expected, one
  // from DumpWithoutCrash and one from RegisterWerModule.
  for (size_t at = 0; (at = result.stderr_text.find("] not connected\n", at)) != std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, 2u) << result.stderr_text;
}

TEST_F(ClientTest, CrashWithoutAHandlerEndsTheProcessItself) {
  // The handler never started.
  auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    CrashkitClient client;
    // The program does not exist, so the synchronous start returns false. The process is still
    // expected to handle the crash below by itself, ending with an exit code instead of the
    // signal.
    if (client.StartHandler(base::FilePath(W(temp_.Join("absent"))), base::FilePath(),
                            base::FilePath(), "", {}, {}, true, false, {}))
      return 2;
    CONTEXT context = {};
    CrashkitClient::DumpWithoutCrash(context);
    Crash(0);
  });
  EXPECT_TRUE(result.exited);
  // A parent sees only the low 8 bits of an exit code: 0xFFFF7001 & 0xFF is 1.
  EXPECT_EQ(result.exit_code, static_cast<int>(kTerminationCodeCrashNoDump & 0xFF));
  EXPECT_NE(result.stderr_text.find("] crash server failed to launch, no dump captured\n"),
            std::string::npos);
  EXPECT_NE(result.stderr_text.find(":ERROR crash_hooks.cc:"), std::string::npos);
  EXPECT_NE(result.stderr_text.find("] crash server failed to launch, self-terminating\n"),
            std::string::npos)
      << result.stderr_text;

  // A handler that takes no notice: the crashed process waits the
  // (shortened) crash wait, once, whichever thread crashed second.
  result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    SetCrashWaitTimeoutMsForTesting(300);
    CrashkitClient client;
    if (!StartInChild(&client)) return 2;
    // Take the crashes away from the handler: the hook signals an event no
    // one reads.
    internal::g_signal_crash_event.store(platform::ipc::CreateEvent());
    std::atomic<int> ready{0};
    std::thread second([&ready] {
      // An alternate signal stack belongs to one thread, so this thread sets up its own. It does
      // so before it reports ready, to keep the two crashes close together.
      platform::crash::EnsureAlternateSignalStack();
      ++ready;
      while (ready.load() < 2) {
      }
      Crash(0);
    });
    // Both threads spin until the count is 2 and then crash at nearly the same moment. The thread
    // is never joined, because Crash does not return.
    ++ready;
    while (ready.load() < 2) {
    }
    Crash(0);
  });
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 1);
  const std::string line = "] crash server did not respond, self-terminating\n";
  const size_t first = result.stderr_text.find(line);
  EXPECT_NE(first, std::string::npos) << result.stderr_text;
  // A second copy of the line would mean that both crashing threads had waited and tried to end
  // the process.
  EXPECT_EQ(result.stderr_text.find(line, first + 1), std::string::npos);
  EXPECT_TRUE(PendingReports().empty());
}

TEST_F(ClientTest, DumpWithoutCrashWaitIsBounded) {
  // A dump request the handler never sees: the client waits at most the
  // handler wait.
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    // The same limit covers the ping of the start below, so it has to leave the handler time to
    // come up as well as keep the test short.
    SetHandlerWaitTimeoutMsForTesting(300);
    CrashkitClient client;
    if (!StartInChild(&client)) return 2;
    // Take the requests away from the handler: a second reader of the
    // request event would race, so point the record at a fresh event.
    GetWerRegistrationForTesting()->dump_request_event = platform::ipc::CreateEvent();
    CONTEXT context;
    CaptureCurrentContext(&context);
    CrashkitClient::DumpWithoutCrash(context);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("] WaitForSingleObject: Connection timed out (110)\n"),
            std::string::npos)
      << result.stderr_text;
}

TEST_F(ClientTest, PipeFailuresFailTheStartWithoutEndingTheHost) {
  // A Unix socket address holds 108 bytes of path on Linux, which the 120-letter directory name
  // exceeds by itself. In the other case the directory belongs to another user.
  struct Case {
    const char* name;
    std::string runtime_dir;
    const char* message;
  } cases[] = {
      // Every one of the five names is too long for a socket address.
      {"long names", temp_.Join(std::string(120, 'd')),
       "] CreateNamedPipe: File name too long (36)\n"},
      // A directory others may use is never used.
      {"shared directory", "/tmp/crashkit_shared_" + std::to_string(getpid()),
       "] CreateNamedPipe: Operation not permitted (1)\n"},
  };
  for (const Case& c : cases) {
    // Only root can give a directory to another user, so without it this case is skipped.
    const bool shared = std::string(c.name) == "shared directory";
    if (shared && geteuid() != 0) continue;  // needs a directory of another user
    mkdir(c.runtime_dir.c_str(), 0700);
    const std::string pipes = c.runtime_dir + "/crashkit";
    mkdir(pipes.c_str(), 0777);
    if (shared) {
      ASSERT_EQ(chown(pipes.c_str(), 65534, 65534), 0);
    }
    const auto result = mv_testing::RunInChildProcess([&] {
      // Set in the child alone; the parent keeps the fixture's directory.
      setenv("XDG_RUNTIME_DIR", c.runtime_dir.c_str(), 1);
      LogToStderr();
      CrashkitClient client;
      if (StartInChild(&client)) return 2;
      return GetHandlerStartupStateForTesting() == kFailed ? 0 : 3;
    });
    EXPECT_EQ(result.exit_code, 0) << c.name << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(c.message), std::string::npos)
        << c.name << result.stderr_text;
    // The inner directory goes first, since rmdir removes only empty ones.
    rmdir(pipes.c_str());
    rmdir(c.runtime_dir.c_str());
  }
}

TEST_F(ClientTest, StartedHandlerDumpsAndLeavesWithItsClient) {
  std::string pipe;
  const auto result = mv_testing::RunInChildProcess([&] {
    CrashkitClient client;
    if (!StartInChild(&client)) return 2;
    const std::string name = base::Utf16ToUtf8Lossy(client.GetHandlerPipeName());
    const std::string prefix = base::Utf16ToUtf8Lossy(platform::ipc::PipeDirectory()) +
                               "crashkit_" + std::to_string(getpid()) + "_";
    // The name is the prefix, the client's process id and 16 capital letters, in the form
    // crashkit_1234_ABCDEFGHIJKLMNOP. The size is checked first, so the loop below looks at
    // exactly those 16.
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return 3;
    for (char c : name.substr(prefix.size()))
      if (c < 'A' || c > 'Z') return 4;
    struct stat info;
    // The socket must be open to its owner only.
    if (stat(name.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600) return 5;
    CONTEXT context;
    CaptureCurrentContext(&context);
    CrashkitClient::DumpWithoutCrash(context);
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  // The handler removes the pipe once its client is gone.
  const std::string directory = base::Utf16ToUtf8Lossy(platform::ipc::PipeDirectory());
  bool empty = false;
  for (int i = 0; i < 500 && !empty; ++i) {
    // The shell test succeeds once ls prints nothing. With 500 tries 10 ms apart the handler has
    // about 5 s to notice that its client is gone.
    empty = system(("[ -z \"$(ls -A " + directory + ")\" ]").c_str()) == 0;
    if (!empty) usleep(10000);
  }
  EXPECT_TRUE(empty);
  const std::vector<std::string> reports = PendingReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("kind: dump without crash\n"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("annotation ver=1.2.3\n"), std::string::npos) << reports[0];
}

// Runs the program directly, without a client. Exit code 2 stands for a command line it cannot
// accept as written, 1 for values that fail once it tries to use them. The annotation case also
// passes a pipe name, so that the missing value is its only error.
TEST_F(ClientTest, HandlerProgramRefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {{}, 2, "exactly one of --initial-client-data and --pipe-name is needed"},
      {{"--bogus"}, 2, "unknown argument --bogus"},
      {{"--annotation=novalue", "--pipe-name=/x"}, 2, "annotation without a value: novalue"},
      {{"--initial-client-data=0x1,0x2"}, 1, "bad --initial-client-data 0x1,0x2"},
      {{"--pipe-name=/tmp/outside"}, 1, "] CreateNamedPipe: Operation not permitted (1)"},
  };
  for (const Case& c : cases) {
    const auto result = mv_testing::RunProgram(crashkit_handler::HandlerProgramPath(), c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.message << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(c.message), std::string::npos) << result.stderr_text;
  }
}

TEST_F(ClientTest, RegisterWerModuleRecordsTheRegistration) {
  const auto result = mv_testing::RunInChildProcess([&] {
    LogToStderr();
    CrashkitClient client;
    if (!StartInChild(&client)) return 2;
    if (!client.RegisterWerModule(u"/opt/morvane/libsentrel.so")) return 3;
    const WerRegistrationRecord* record = GetWerRegistrationForTesting();
    // The record is packed, so the alignment of context to 16 rests on the alignment of the record
    // and the offset of the field; a field added before it can break this.
    if (record->version != 1 ||
        record->exception_info_address !=
            reinterpret_cast<uint64_t>(GetNonCrashExceptionInfoForTesting()) ||
        record->context_pointer != reinterpret_cast<uint64_t>(record->context) ||
        reinterpret_cast<uint64_t>(record->context) % 16 != 0)
      return 4;
    // The registration is a file named after the process id in the pipe directory. It holds the
    // record's address in hex, a space, the module path and a newline, and is compared as a whole.
    const std::string registered = mv_testing::ReadFile(
        base::Utf16ToUtf8Lossy(platform::ipc::PipeDirectory()) + "wer_" + std::to_string(getpid()));
    char expected[64];
    snprintf(expected, sizeof(expected), "0x%llx ",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)));
    return registered == std::string(expected) + "/opt/morvane/libsentrel.so\n" ? 0 : 5;
  });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

}  // namespace
}  // namespace crashkit
