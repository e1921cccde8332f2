/*
 * Exercises the Linux pipe and event layer with real sockets, events and a child process. All but
 * the plain event test use a fixture that points the process-wide pipe directory at a fresh
 * temporary one and resets it afterwards. Client and server ends live in the same process, mostly
 * on one thread, which works because a connection can wait in the server's queue until it is
 * accepted. Last errors are checked straight after the call that failed, before another can
 * replace them. Handles are plain numbers, so each test closes its own.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/ipc/pipes.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"
#include "testing/temp_dir.h"

namespace platform::ipc {
namespace {

using platform::GetLastError;

std::u16string Wide(const std::string& text) { return text::Utf8ToUtf16Lossy(text); }

class IpcTest : public ::testing::Test {
 protected:
  // The override must come first: PipeDirectory then creates the directory that the tests inspect
  // and build their names on.
  void SetUp() override {
    SetPipeDirectoryForTesting(Wide(temp_.Join("pipes")));
    directory_ = PipeDirectory();
    ASSERT_FALSE(directory_.empty());
  }
  // The override outlives the fixture, so without this a later test would be pointed at a
  // directory that is gone.
  void TearDown() override { SetPipeDirectoryForTesting(u""); }

  // Plain joining is enough, as directory_ ends in a slash.
  std::u16string Name(const char* file) { return directory_ + Wide(file); }

  mv_testing::ScopedTempDir temp_;
  std::u16string directory_;
};

// Changes one property at a time, so that each refusal has a single possible cause.
TEST_F(IpcTest, PipeDirectoryIsPrivateOrRefused) {
  struct stat info;
  const std::string native = temp_.Join("pipes");
  ASSERT_EQ(stat(native.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(directory_.back(), u'/');

  // Our own directory with loose bits is tightened.
  ASSERT_EQ(chmod(native.c_str(), 0755), 0);
  // The call itself does the repair; the stat after it sees 0755 turned back into 0700.
  EXPECT_FALSE(PipeDirectory().empty());
  ASSERT_EQ(stat(native.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link is never followed into somebody's directory.
  const std::string link = temp_.Join("link");
  // The target is the directory accepted just above, so being a link is the sole reason for the
  // refusal.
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

  // Giving a directory to another user takes root, so this part is skipped otherwise. The mode is
  // right and the owner alone is wrong.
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
  // In turn: another directory, no file name at all, the two dot names, a subdirectory, a
  // backslash, a relative path and an embedded NUL. The length 3 keeps the NUL and the "b" after
  // it in the string.
  for (const std::u16string& bad :
       {std::u16string(u"/tmp/crashkit_1_ABC"), directory_, Name(".."), Name("."), Name("sub/name"),
        Name("a\\b"), std::u16string(u"relative"), directory_ + std::u16string(u"a\0b", 3)}) {
    EXPECT_FALSE(IsPipeNameInPrivateDirectory(bad)) << text::Utf16ToUtf8Lossy(bad);
  }
  EXPECT_EQ(CreatePipeServer(u"/tmp/crashkit_stray", 2), kInvalidHandle);
  EXPECT_EQ(GetLastError(), kErrorNotPrivate);
}

// Follows one connection through its life: create, connect, accept, identify the peer, exchange
// messages, close, and remove the name.
TEST_F(IpcTest, MessagesCarryHandlesAndCredentials) {
  const std::u16string name = Name("pipe");
  const Handle server = CreatePipeServer(name, 2);
  ASSERT_NE(server, kInvalidHandle);
  struct stat info;
  ASSERT_EQ(stat(text::Utf16ToUtf8Lossy(name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(CreatePipeServer(name, 2), kInvalidHandle);
  EXPECT_EQ(GetLastError(), platform::files::kErrorAlreadyExists);

  // Returns before anything has accepted it; the connection waits in the server's queue, so no
  // second thread is needed.
  const Handle client = ConnectPipe(name);
  ASSERT_NE(client, kInvalidHandle);
  const Handle connection = AcceptPipeClient(server, 1000);
  ASSERT_NE(connection, kInvalidHandle);

  PeerCredentials peer;
  ASSERT_TRUE(GetPeerCredentials(connection, &peer));
  // Both ends belong to this process, so the peer is the test itself.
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
  // The receiver gets a handle of its own to the same event: setting the copy wakes a wait on the
  // original.
  EXPECT_NE(received[0], event);
  ASSERT_TRUE(SetEvent(received[0]));
  EXPECT_EQ(WaitForEvent(event, 1000), WaitResult::kSignaled);

  // Nothing more is coming: a bounded wait, then the peer's close.
  EXPECT_FALSE(ReadPipeMessage(client, buffer, sizeof(buffer), 50, &size, nullptr));
  EXPECT_EQ(GetLastError(), kErrorTimeout);
  CloseHandle(connection);
  // A closed peer counts as success with size 0, unlike the time-out above, which is a failure.
  ASSERT_TRUE(ReadPipeMessage(client, buffer, sizeof(buffer), 1000, &size, nullptr));
  EXPECT_EQ(size, 0u);

  for (Handle handle : {client, event, received[0], server}) CloseHandle(handle);
  // Closing the server leaves its name in the directory. Once the name is removed, connecting
  // reports a missing file.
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
  // Nothing accepts these clients, so the queue must fill up. How many fit beyond the 1 asked for
  // is left open; 16 attempts just bound the loop.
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

// The fake ignores its handle, so even an invalid one gets an answer. The same call failing after
// the reset shows that the kernel is asked again; the reset also matters to later tests, as the
// source is process-wide.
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

// A new event starts unsignalled, and one successful wait uses up its signal, so the wait after it
// times out.
TEST(IpcEvents, AutoResetWithBoundedWaits) {
  const Handle event = CreateEvent();
  ASSERT_NE(event, kInvalidHandle);
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kTimeout);
  EXPECT_EQ(WaitForEvent(event, 30), WaitResult::kTimeout);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForEvent(event, kInfinite), WaitResult::kSignaled);
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kTimeout);
  // The order of the two threads does not matter: a signal set before the wait begins is kept for
  // it.
  std::thread setter([event] { SetEvent(event); });
  EXPECT_EQ(WaitForEvent(event, 5000), WaitResult::kSignaled);
  setter.join();
  CloseHandle(event);
  // Nothing is opened after the close, so this test has not given the number to a new handle.
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kFailed);
}

// One wait over an event, a child process and a pipe server: each wakes it
// on its own, only the ready ones are marked, and an event keeps its signal.
TEST_F(IpcTest, WaitForAnyMarksWhatIsReady) {
  const Handle event = CreateEvent();
  // Stays unsignalled throughout, to show that an item which is not ready is not marked.
  const Handle other_event = CreateEvent();
  const Handle server = CreatePipeServer(Name("any"), 2);
  ASSERT_NE(server, kInvalidHandle);
  const pid_t child = fork();
  // The child sleeps until it is killed. _exit keeps it from running the exit handlers it
  // inherited from the test program.
  if (child == 0) {
    pause();
    _exit(0);
  }
  const Handle process = static_cast<Handle>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(process, 0);
  WaitItem items[] = {{event, WaitKind::kEvent},
                      {other_event, WaitKind::kEvent},
                      {process, WaitKind::kProcess},
                      {server, WaitKind::kPipeServer}};
  // One digit per item, in the order of the array: "0010" means that only the process is ready.
  auto ready = [&] {
    std::string marks;
    for (const WaitItem& item : items) marks += item.ready ? '1' : '0';
    return marks;
  };

  EXPECT_EQ(WaitForAny(items, 4, 20), WaitResult::kTimeout);
  EXPECT_EQ(GetLastError(), kErrorTimeout);

  std::thread setter([event] { SetEvent(event); });
  EXPECT_EQ(WaitForAny(items, 4, 5000), WaitResult::kSignaled);
  setter.join();
  EXPECT_EQ(ready(), "1000");
  EXPECT_EQ(WaitForAny(items, 4, 0), WaitResult::kSignaled);  // still signalled
  // WaitForAny leaves the signal in place, so it is taken here; otherwise the next wait would not
  // time out.
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kSignaled);
  EXPECT_EQ(WaitForAny(items, 4, 0), WaitResult::kTimeout);

  const Handle client = ConnectPipe(Name("any"));
  ASSERT_NE(client, kInvalidHandle);
  EXPECT_EQ(WaitForAny(items, 4, 5000), WaitResult::kSignaled);
  EXPECT_EQ(ready(), "0001");
  // Accepting empties the server's queue. Without it the check after the kill would see "0011".
  const Handle connection = AcceptPipeClient(server, 0);
  EXPECT_NE(connection, kInvalidHandle);

  kill(child, SIGKILL);
  EXPECT_EQ(WaitForAny(items, 4, 5000), WaitResult::kSignaled);
  EXPECT_EQ(ready(), "0010");
  // The process handle became ready before the child was reaped; this call clears the remains
  // away.
  waitpid(child, nullptr, 0);

  EXPECT_EQ(WaitForAny(items, 0, 0), WaitResult::kFailed);
  for (Handle handle : {event, other_event, process, server, client, connection})
    CloseHandle(handle);
  EXPECT_EQ(WaitForAny(items, 1, 0), WaitResult::kFailed);  // a closed handle
}

}  // namespace
}  // namespace platform::ipc
