#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "minibase/base/utf_conversions.h"
#include "platform/ipc/crash_signals.h"
#include "platform/ipc/pipes.h"
#include "platform/ipc/process.h"
#include "platform/minibase/system.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace platform::ipc {
namespace {

using platform::minibase::GetLastError;

std::u16string Wide(const std::string& text) { return base::Utf8ToUtf16Lossy(text); }

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPipeDirectoryForTesting(Wide(temp_.Join("pipes")));
    directory_ = PipeDirectory();
    ASSERT_FALSE(directory_.empty());
  }
  void TearDown() override { SetPipeDirectoryForTesting(u""); }

  std::u16string Name(const char* file) { return directory_ + Wide(file); }

  mv_testing::ScopedTempDir temp_;
  std::u16string directory_;
};

TEST_F(IpcTest, PipeDirectoryIsPrivateOrRefused) {
  struct stat info;
  const std::string native = temp_.Join("pipes");
  ASSERT_EQ(stat(native.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(directory_.back(), u'/');

  // Our own directory with loose bits is tightened.
  ASSERT_EQ(chmod(native.c_str(), 0755), 0);
  EXPECT_FALSE(PipeDirectory().empty());
  ASSERT_EQ(stat(native.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link is never followed into somebody's directory.
  const std::string link = temp_.Join("link");
  ASSERT_EQ(symlink(native.c_str(), link.c_str()), 0);
  SetPipeDirectoryForTesting(Wide(link));
  EXPECT_TRUE(PipeDirectory().empty());
  EXPECT_EQ(GetLastError(), kErrorNotPrivate);
  EXPECT_EQ(CreatePipeServer(Wide(link + "/p"), 2), kInvalidHandle);

  // A plain file in the way.
  const std::string file = temp_.Join("file");
  ASSERT_TRUE(mv_testing::WriteFile(file, "x"));
  SetPipeDirectoryForTesting(Wide(file));
  EXPECT_TRUE(PipeDirectory().empty());

  if (geteuid() == 0) {
    const std::string other = temp_.Join("other");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    SetPipeDirectoryForTesting(Wide(other));
    EXPECT_TRUE(PipeDirectory().empty());
    EXPECT_EQ(GetLastError(), kErrorNotPrivate);
  }
}

TEST_F(IpcTest, NamesOnlyInsideThePrivateDirectory) {
  EXPECT_TRUE(IsPipeNameInPrivateDirectory(Name("crashkit_1_ABC")));
  for (const std::u16string& bad :
       {std::u16string(u"/tmp/crashkit_1_ABC"), directory_, Name(".."), Name("."), Name("sub/name"),
        Name("a\\b"), std::u16string(u"relative"), directory_ + std::u16string(u"a\0b", 3)}) {
    EXPECT_FALSE(IsPipeNameInPrivateDirectory(bad)) << base::Utf16ToUtf8Lossy(bad);
  }
  EXPECT_EQ(CreatePipeServer(u"/tmp/crashkit_stray", 2), kInvalidHandle);
  EXPECT_EQ(GetLastError(), kErrorNotPrivate);
}

TEST_F(IpcTest, MessagesCarryHandlesAndCredentials) {
  const std::u16string name = Name("pipe");
  const Handle server = CreatePipeServer(name, 2);
  ASSERT_NE(server, kInvalidHandle);
  struct stat info;
  ASSERT_EQ(stat(base::Utf16ToUtf8Lossy(name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(CreatePipeServer(name, 2), kInvalidHandle);
  EXPECT_EQ(GetLastError(), platform::files::kErrorAlreadyExists);

  const Handle client = ConnectPipe(name);
  ASSERT_NE(client, kInvalidHandle);
  const Handle connection = AcceptPipeClient(server, 1000);
  ASSERT_NE(connection, kInvalidHandle);

  PeerCredentials peer;
  ASSERT_TRUE(GetPeerCredentials(connection, &peer));
  EXPECT_EQ(peer.process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(peer.user_id, CurrentUserId());

  ASSERT_TRUE(WritePipeMessage(client, "hello", 5, nullptr, 0));
  char buffer[16] = {};
  uint32_t size = 0;
  ASSERT_TRUE(ReadPipeMessage(connection, buffer, 3, 1000, &size, nullptr));
  EXPECT_EQ(size, 5u);  // the full size, though only 3 bytes fitted
  EXPECT_EQ(std::string(buffer, 3), "hel");

  const Handle event = CreateEvent();
  ASSERT_TRUE(WritePipeMessage(connection, "ev", 2, &event, 1));
  std::vector<Handle> received;
  PeerCredentials sender;
  ASSERT_TRUE(ReadPipeMessage(client, buffer, sizeof(buffer), 1000, &size, &received, &sender));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(sender.process_id, static_cast<uint32_t>(getpid()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0], event);
  ASSERT_TRUE(SetEvent(received[0]));
  EXPECT_EQ(WaitForEvent(event, 1000), WaitResult::kSignaled);

  // Nothing more is coming: a bounded wait, then the peer's close.
  EXPECT_FALSE(ReadPipeMessage(client, buffer, sizeof(buffer), 50, &size, nullptr));
  EXPECT_EQ(GetLastError(), kErrorTimeout);
  CloseHandle(connection);
  ASSERT_TRUE(ReadPipeMessage(client, buffer, sizeof(buffer), 1000, &size, nullptr));
  EXPECT_EQ(size, 0u);

  for (Handle handle : {client, event, received[0], server}) CloseHandle(handle);
  EXPECT_TRUE(RemovePipeName(name));
  EXPECT_EQ(ConnectPipe(name), kInvalidHandle);
  EXPECT_EQ(GetLastError(), platform::files::kErrorFileNotFound);
}

TEST_F(IpcTest, FullServerIsBusyAndWaitingIsBounded) {
  const std::u16string name = Name("busy");
  const Handle server = CreatePipeServer(name, 1);
  ASSERT_NE(server, kInvalidHandle);
  std::vector<Handle> clients;
  bool busy = false;
  for (int i = 0; i < 16 && !busy; ++i) {
    const Handle client = ConnectPipe(name);
    if (client == kInvalidHandle) {
      EXPECT_EQ(GetLastError(), kErrorPipeBusy);
      busy = true;
    } else {
      clients.push_back(client);
    }
  }
  EXPECT_TRUE(busy);
  EXPECT_TRUE(WaitPipe(name, 20));
  EXPECT_FALSE(WaitPipe(name, 0));
  EXPECT_EQ(GetLastError(), kErrorTimeout);
  EXPECT_FALSE(WaitPipe(Name("absent"), 20));
  for (Handle client : clients) CloseHandle(client);
  CloseHandle(server);
}

TEST_F(IpcTest, FakeCredentialSourceAnswersInsteadOfTheKernel) {
  SetPeerCredentialsSourceForTesting([](Handle, PeerCredentials* credentials) {
    credentials->process_id = 1;
    credentials->user_id = 4242;
    return true;
  });
  PeerCredentials peer;
  EXPECT_TRUE(GetPeerCredentials(kInvalidHandle, &peer));
  EXPECT_EQ(peer.user_id, 4242u);
  SetPeerCredentialsSourceForTesting(nullptr);
  EXPECT_FALSE(GetPeerCredentials(kInvalidHandle, &peer));
}

TEST(IpcEvents, AutoResetWithBoundedWaits) {
  const Handle event = CreateEvent();
  ASSERT_NE(event, kInvalidHandle);
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kTimeout);
  EXPECT_EQ(WaitForEvent(event, 30), WaitResult::kTimeout);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForEvent(event, kInfinite), WaitResult::kSignaled);
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kTimeout);
  std::thread setter([event] { SetEvent(event); });
  EXPECT_EQ(WaitForEvent(event, 5000), WaitResult::kSignaled);
  setter.join();
  CloseHandle(event);
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kFailed);
}

TEST(IpcProcess, SplitsQuotedCommandLines) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> arguments;
  } cases[] = {
      {u"a b\tc", {u"a", u"b", u"c"}},
      {u"\"a b\" \"\"", {u"a b", u""}},
      {u"\"say \\\"hi\\\"\"", {u"say \"hi\""}},
      {u"\"C:\\dir with blank\\\\\"", {u"C:\\dir with blank\\"}},
      {u"a\\\\b c", {u"a\\\\b", u"c"}},
      {u"  ", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << base::Utf16ToUtf8Lossy(c.line);
}

TEST(IpcProcess, SpawnInheritsExactlyTheListedHandles) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const Handle event = CreateEvent();
  const int stray = open("/dev/null", O_RDONLY);  // inheritable, not listed
  ASSERT_GE(stray, 0);
  SpawnHandles spawn;
  spawn.std_input = 0;
  spawn.std_output = output[1];
  spawn.std_error = 2;
  spawn.inherited = {event, output[1]};
  EXPECT_EQ(InheritedHandleValue(spawn, 0), 3);
  EXPECT_EQ(InheritedHandleValue(spawn, 1), 1);
  Handle process = kInvalidHandle;
  uint32_t process_id = 0;
  ASSERT_TRUE(SpawnProcess(u"/bin/sh",
                           u"sh -c \"for n in 0 2 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && "
                           u"echo $n $(readlink /proc/self/fd/$n); done; exit 4\"",
                           spawn, &process, &process_id));
  close(output[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  close(output[0]);
  int exit_code = 0;
  ASSERT_TRUE(WaitForProcess(process, 5000, &exit_code));
  EXPECT_EQ(exit_code, 4);
  EXPECT_EQ(ProcessIdOf(process), 0u);  // a reaped process has no id left
  // Standard input and error were not listed, so the program got /dev/null.
  EXPECT_EQ(text, "0 /dev/null\n2 /dev/null\n3 anon_inode:[eventfd]\n");
  CloseHandle(process);
  CloseHandle(event);
  close(stray);
}

TEST(IpcProcess, NeverSearchesTheProgramPath) {
  Handle process;
  uint32_t process_id;
  EXPECT_FALSE(SpawnProcess(u"sh", u"sh -c true", {}, &process, &process_id));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(SpawnProcess(u"/nonexistent/program", u"x", {}, &process, &process_id));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST(IpcProcess, HandlesIdsTerminationAndMemoryReads) {
  const Handle self = OpenOwnProcess();
  ASSERT_NE(self, kInvalidHandle);
  EXPECT_EQ(ProcessIdOf(self), static_cast<uint32_t>(getpid()));
  CloseHandle(self);

  Handle process;
  uint32_t process_id;
  ASSERT_TRUE(SpawnProcess(u"/bin/sleep", u"sleep 30", {}, &process, &process_id));
  EXPECT_EQ(ProcessIdOf(process), process_id);
  int exit_code = 0;
  EXPECT_FALSE(WaitForProcess(process, 10, &exit_code));
  EXPECT_EQ(GetLastError(), kErrorTimeout);
  ASSERT_TRUE(TerminateProcess(process));
  ASSERT_TRUE(WaitForProcess(process, 5000, &exit_code));
  EXPECT_EQ(exit_code, 128 + SIGKILL);
  CloseHandle(process);

  EXPECT_TRUE(AllowMemoryReadsBy(static_cast<uint32_t>(getpid())));
  const char secret[] = "memory to read";
  char copy[sizeof(secret)] = {};
  size_t read = 0;
  ASSERT_TRUE(ReadProcessMemory(static_cast<uint32_t>(getpid()), reinterpret_cast<uint64_t>(secret),
                                copy, sizeof(copy), &read));
  EXPECT_EQ(read, sizeof(secret));
  EXPECT_STREQ(copy, secret);
  EXPECT_FALSE(ReadProcessMemory(static_cast<uint32_t>(getpid()), 8, copy, sizeof(copy), &read));
}

// Each crash reaches the handler with its kind; the child reports through
// its exit code.
int g_expected_kind;
void ExitWithKind(const CrashReport& report) {
  const bool registers = report.kind == CrashKind::kAbort
                             ? report.registers == nullptr
                             : report.registers != nullptr && report.registers->rip != 0;
  _exit(report.kind == static_cast<CrashKind>(g_expected_kind) && registers ? 40 : 41);
}

TEST(IpcCrashSignals, EveryCrashKindReachesTheHandler) {
  struct Case {
    const char* name;
    CrashKind kind;
    void (*crash)();
  } cases[] = {
      // The faults are made in assembly, so that a sanitizer's checks do not
      // catch them first.
      {"null write", CrashKind::kAccessViolation,
       [] {
         asm volatile("movl $1, 0" ::: "memory");
       }},
      {"trap", CrashKind::kIllegalInstruction, [] { __builtin_trap(); }},
      {"divide", CrashKind::kIntegerDivideByZero,
       [] {
         asm volatile("xorl %%ecx, %%ecx; movl $7, %%eax; cltd; idivl %%ecx" ::
                          : "eax", "ecx", "edx");
       }},
      {"breakpoint", CrashKind::kBreakpoint, [] { asm volatile("int3"); }},
      {"abort", CrashKind::kAbort, [] { abort(); }},
  };
  for (const Case& c : cases) {
    const auto result = mv_testing::RunInChildProcess([&c] {
      g_expected_kind = static_cast<int>(c.kind);
      if (!InstallCrashHandler(ExitWithKind)) return 2;
      c.crash();
      return 3;
    });
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_EQ(result.exit_code, 40) << c.name;
  }
}

}  // namespace
}  // namespace platform::ipc
