/*
 * Exercises the client side of the crash handler's registration exchange: the byte layout of its
 * records, the process-wide annotation list, the pipe transaction and the time-out settings. Many
 * pipe tests pair a server thread started by Serve with a SendToCrashHandlerServer call on the
 * test thread, under a name in a temporary directory. What the server saw goes into fixture fields
 * that the test reads after joining the thread. The time-out test runs itself again as a child
 * process for each row of its table.
 */
#include "crashkit/client/registration_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/handler/client_records.h"
#include "gtest/gtest.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "testing/fresh_process.h"

namespace crashkit {
namespace {

using platform::ipc::Handle;

// The explicit length keeps zero bytes inside a record, so comparisons cover the whole of it.
std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to be switched before PipeDirectory() is read below, or the name would
    // point outside the temporary directory.
    platform::ipc::SetPipeDirectoryForTesting(base::Utf8ToUtf16Lossy(temp_.Native("pipes")));
    name_ = platform::ipc::PipeDirectory() + u"crashkit_1_TESTTESTTESTTEST";
    SetHandlerWaitTimeoutMsForTesting(10000);
  }
  void TearDown() override {
    // Joining comes first because the thread still uses name_ and other fields, and destroying a
    // joinable std::thread ends the process. A test that stops early at a failed ASSERT relies on
    // this join.
    if (server_.joinable()) server_.join();
    platform::ipc::SetPipeDirectoryForTesting(u"");
    platform::ipc::SetPeerCredentialsSourceForTesting(nullptr);
  }

  // A server that answers one request with reply_size bytes (or nothing
  // when negative) and the given number of new events.
  void Serve(int reply_size, int events) {
    // Created on the calling thread, so the pipe exists when Serve returns and a client can
    // connect before the new thread has run.
    const Handle server = CreatePipeInstance(name_, true);
    ASSERT_NE(server, platform::ipc::kInvalidHandle);
    server_ = std::thread([this, server, reply_size, events] {
      const Handle connection = platform::ipc::AcceptPipeClient(server, 5000);
      char buffer[64];
      uint32_t size = 0;
      // When the read fails, request_ keeps its earlier value, which is empty in a fresh fixture;
      // ServerOfAnotherUserGetsNothing depends on this.
      if (platform::ipc::ReadPipeMessage(connection, buffer, sizeof(buffer), 5000, &size, nullptr))
        request_ = Bytes(buffer, size);
      std::vector<Handle> handles;
      for (int i = 0; i < events; ++i) handles.push_back(platform::ipc::CreateEvent());
      if (reply_size >= 0) {
        // With 0x7f in each byte, a 32-bit event field that the client left as sent would read
        // 0x7f7f7f7f, which is no open descriptor.
        const std::string reply(static_cast<size_t>(reply_size), '\x7f');
        platform::ipc::WritePipeMessage(connection, reply.data(),
                                        static_cast<uint32_t>(reply.size()), handles.data(),
                                        handles.size());
      }
      // These handles are left open for the test to use and close after the join.
      served_events_ = handles;
      // Keep the connection until the client has read its reply.
      uint32_t ignored;
      // The limit of 5000 ms is far above the 300 ms the client waits in the silent-server case,
      // so there the client gives up first.
      platform::ipc::ReadPipeMessage(connection, buffer, sizeof(buffer), 5000, &ignored, nullptr);
      platform::ipc::CloseHandle(connection);
      platform::ipc::CloseHandle(server);
      // Frees the name for the next Serve in the same test; a later connect without a server then
      // fails because the file is gone.
      platform::ipc::RemovePipeName(name_);
    });
  }

  minibase_testing::ScopedTempDir temp_;
  minibase_testing::LogDestinationScope log_;
  std::u16string name_;
  std::thread server_;
  // The server thread writes this field and served_events_, so read them after server_.join().
  std::string request_;
  std::vector<Handle> served_events_;
};

TEST(ProtocolRecords, LayoutsAndExactRequestBytes) {
  ClientToServerMessage ping;
  ping.type = ClientToServerMessage::kPingServer;
  // The length 4 is passed because a plain literal would end at its first zero byte. The type
  // takes 4 bytes and the unused registration part 32, so a ping is 36 bytes long too.
  EXPECT_EQ(Bytes(&ping, sizeof(ping)), std::string("\x02\0\0\0", 4) + std::string(32, '\0'));

  ClientToServerMessage registration;
  registration.type = ClientToServerMessage::kRegisterClient;
  registration.registration.version = 1;
  // The bytes of the process id and the three addresses are all different, so a shifted field or
  // swapped byte order shows up: 0x01020304 must appear as 4, 3, 2, 1.
  registration.registration.client_process_id = 0x01020304;
  registration.registration.crash_exception_information = 0x1112131415161718;
  registration.registration.non_crash_exception_information = 0x2122232425262728;
  registration.registration.critical_section_address = 0x3132333435363738;
  const unsigned char expected[36] = {
      0,    0,    0,    0,                              // type
      1,    0,    0,    0,                              // version
      4,    3,    2,    1,                              // process id
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,   // crash record
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,   // non-crash record
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31};  // critical section
  EXPECT_EQ(Bytes(&registration, sizeof(registration)), Bytes(expected, 36));

  // These checks stop the build when a field moves. In AnnotationList, head at 8 and tail at 40
  // leave 32 bytes for one Annotation.
  static_assert(offsetof(ExceptionInfoRecord, thread_id) == 8);
  static_assert(offsetof(Annotation, size) == 24 && offsetof(Annotation, type) == 28);
  static_assert(offsetof(AnnotationList, head) == 8 && offsetof(AnnotationList, tail) == 40);
  static_assert(offsetof(EXCEPTION_RECORD, ExceptionInformation) == 32);
}

TEST(ProtocolRecords, CrashkitInfoSitsInItsSection) {
  const CrashkitInfo* info = CrashkitInfo::Get();
  EXPECT_EQ(info->signature, 0x43506164u);
  // Little-endian storage turns 0x43506164 into the bytes 64 61 50 43, which read as "daPC".
  EXPECT_EQ(Bytes(&info->signature, 4), "daPC");
  EXPECT_EQ(info->size, 56u);
  EXPECT_EQ(info->version, 1u);
  // The handler program finds it the way it does in a client.
  uint64_t address = 0;
  const platform::Handle self = platform::process::OpenOwnProcess();
  // The test process plays the client: the lookup gets its process id and handle, and must arrive
  // at the address that CrashkitInfo::Get() returned.
  const auto found = crashkit_handler::ClientMemory(static_cast<uint32_t>(getpid()), self)
                         .FindCrashkitInfo(&address);
  platform::ipc::CloseHandle(self);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(address, reinterpret_cast<uint64_t>(info));
}

TEST(ProtocolRecords, AnnotationListPushesNewestFirstAndOnce) {
  AnnotationList* list = AnnotationList::Get();
  EXPECT_EQ(list, AnnotationList::Get());
  EXPECT_EQ(CrashkitInfo::Get()->annotations_list, reinterpret_cast<uint64_t>(list));
  EXPECT_EQ(list->tail_pointer, reinterpret_cast<uint64_t>(&list->tail));
  // The list belongs to the whole process, so this holds as long as nothing was added earlier in
  // the same run.
  EXPECT_EQ(list->head.link, reinterpret_cast<uint64_t>(&list->tail));

  static char first_value[] = "1";
  static char second_value[] = "2";
  // Annotations and values are static because the list still links to them after the test returns.
  static Annotation first(Annotation::kTypeString, "first", first_value);
  static Annotation second(Annotation::kTypeString, "second", second_value);
  // The first SetSize call puts an annotation into the list. As first goes in before second, the
  // walk from the head meets second before first.
  first.SetSize(1);
  second.SetSize(1);
  first.SetSize(1);  // already listed: stays where it is
  std::vector<std::string> names;
  // Links are addresses stored as integers, and the walk ends at the address of tail, not at zero.
  for (uint64_t at = list->head.link; at != list->tail_pointer;
       at = reinterpret_cast<Annotation*>(at)->link)
    names.push_back(reinterpret_cast<const char*>(reinterpret_cast<Annotation*>(at)->name));
  EXPECT_EQ(names, (std::vector<std::string>{"second", "first"}));

  // Concurrent adds keep every annotation exactly once.
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // Must not be resized after this: a reallocation would move annotations whose addresses the list
  // holds.
  static std::vector<Annotation> many(kThreads * kEach,
                                      Annotation(Annotation::kTypeString, "many", nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t takes indexes t * 50 to t * 50 + 49, thread 2 for example 100 to 149, so the
        // threads compete for the list and not for one annotation.
        Annotation* annotation = &many[static_cast<size_t>(t * kEach + i)];
        AnnotationList::Get()->Add(annotation);
        // Adds again for i = 0, 7, ..., 49, eight times per thread; these 64 extra calls must not
        // lengthen the list.
        if (i % 7 == 0) AnnotationList::Get()->Add(annotation);
      }
    });
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> seen;
  size_t count = 0;
  for (uint64_t at = list->head.link; at != list->tail_pointer;
       at = reinterpret_cast<Annotation*>(at)->link, ++count)
    seen.insert(at);
  EXPECT_EQ(count, seen.size());
  // 8 * 50 annotations plus first and second give 402; an add lost between threads would make the
  // count smaller.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach + 2));
}

TEST_F(ProtocolTest, PingExchangesExactBytes) {
  Serve(12, 0);
  ClientToServerMessage ping;
  ServerToClientMessage reply = {};
  uint32_t server_process = 0;
  EXPECT_TRUE(SendToCrashHandlerServer(name_, ping, &reply, &server_process));
  server_.join();
  EXPECT_EQ(request_, Bytes(&ping, sizeof(ping)));
  // The server is a thread of this process, so the peer's process id is the test's own.
  EXPECT_EQ(server_process, static_cast<uint32_t>(getpid()));
}

TEST_F(ProtocolTest, RegistrationTakesThreeEventsAsOwnHandles) {
  Serve(12, 3);
  ClientToServerMessage request;
  request.type = ClientToServerMessage::kRegisterClient;
  ServerToClientMessage reply = {};
  ASSERT_TRUE(SendToCrashHandlerServer(name_, request, &reply));
  server_.join();
  const int32_t events[3] = {reply.registration.request_crash_dump_event,
                             reply.registration.request_non_crash_dump_event,
                             reply.registration.non_crash_dump_completed_event};
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(fcntl(events[i], F_GETFD), 0);
    // Signalling the client's handle i and seeing it on the server's handle i proves that both
    // refer to one event and that the three arrive in the order sent.
    ASSERT_TRUE(platform::ipc::SetEvent(events[i]));
    EXPECT_EQ(platform::ipc::WaitForEvent(served_events_[i], 1000),
              platform::ipc::WaitResult::kSignaled);
    platform::ipc::CloseHandle(events[i]);
    platform::ipc::CloseHandle(served_events_[i]);
  }
}

TEST_F(ProtocolTest, FailuresLogTheirStepAndReturnFalse) {
  struct Case {
    const char* name;
    int reply_size;  // -1: no reply at all
    int events;
    ClientToServerMessage::Type type;
    const char* message;
  } cases[] = {
      {"short reply", 8, 0, ClientToServerMessage::kPingServer,
       "] TransactNamedPipe: expected 12, observed 8\n"},
      {"long reply", 16, 0, ClientToServerMessage::kPingServer,
       "] TransactNamedPipe: expected 12, observed 16\n"},
      {"registration without events", 12, 0, ClientToServerMessage::kRegisterClient,
       "] TransactNamedPipe: expected 3 events, observed 0\n"},
      {"silent server", -1, 0, ClientToServerMessage::kPingServer,
       "] TransactNamedPipe: Connection timed out (110)\n"},
  };
  // Bounds the wait in the silent-server row; the other rows get their answer without using it up.
  SetHandlerWaitTimeoutMsForTesting(300);
  for (const Case& c : cases) {
    Serve(c.reply_size, c.events);
    ClientToServerMessage request;
    request.type = c.type;
    ServerToClientMessage reply = {};
    minibase_testing::StderrCapture capture;
    EXPECT_FALSE(SendToCrashHandlerServer(name_, request, &reply)) << c.name;
    const std::string text = capture.Stop();
    // Serve assigns a new std::thread to server_, and assigning over a joinable one ends the
    // process, so the join belongs inside the loop.
    server_.join();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    for (Handle event : served_events_) platform::ipc::CloseHandle(event);
  }

  // The last server removed the pipe name before its thread ended, so this connect finds no file.
  minibase_testing::StderrCapture capture;
  ServerToClientMessage reply;
  EXPECT_FALSE(SendToCrashHandlerServer(name_, ClientToServerMessage(), &reply));
  EXPECT_NE(capture.Stop().find("] CreateFile: No such file or directory (2)\n"),
            std::string::npos);
}

TEST_F(ProtocolTest, BusyPipeIsWaitedForOnlyAsLongAsTheSetting) {
  const Handle server = platform::ipc::CreatePipeServer(name_, 1);
  ASSERT_NE(server, platform::ipc::kInvalidHandle);
  std::vector<Handle> queued;
  // Nobody accepts on this server, so connections stay pending until one is refused. Keeping them
  // open holds their places during the call under test; 16 is just an upper bound for the loop.
  for (int i = 0; i < 16; ++i) {
    const Handle client = platform::ipc::ConnectPipe(name_);
    if (client == platform::ipc::kInvalidHandle) break;
    queued.push_back(client);
  }
  SetHandlerWaitTimeoutMsForTesting(200);
  minibase_testing::StderrCapture capture;
  ServerToClientMessage reply;
  EXPECT_FALSE(SendToCrashHandlerServer(name_, ClientToServerMessage(), &reply));
  EXPECT_NE(capture.Stop().find("] WaitNamedPipe: Connection timed out (110)\n"),
            std::string::npos);
  for (Handle client : queued) platform::ipc::CloseHandle(client);
  platform::ipc::CloseHandle(server);
}

TEST_F(ProtocolTest, ServerOfAnotherUserGetsNothing) {
  // With a fake credential source, as where no second user exists.
  Serve(12, 0);
  platform::ipc::SetPeerCredentialsSourceForTesting(
      [](Handle, platform::ipc::PeerCredentials* credentials) {
        credentials->process_id = 1;
        // Adding 1 gives an id that differs from the current user's whoever runs the test.
        credentials->user_id = platform::ipc::CurrentUserId() + 1;
        return true;
      });
  {
    minibase_testing::StderrCapture capture;
    ServerToClientMessage reply;
    EXPECT_FALSE(SendToCrashHandlerServer(name_, ClientToServerMessage(), &reply));
    EXPECT_NE(capture.Stop().find("the pipe server runs as another user"), std::string::npos);
  }
  platform::ipc::SetPeerCredentialsSourceForTesting(nullptr);
  // The server saw a connection but no request.
  server_.join();
  EXPECT_EQ(request_, "");

  // The half with the fake source has already run here, so a skip gives up just the part with a
  // real process.
  if (geteuid() != 0) GTEST_SKIP() << "a real second user needs root";
  // A real server process of another user: it listens after giving up root.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string path = base::Utf16ToUtf8Lossy(name_);
  const pid_t child = fork();
  if (child == 0) {
    // The child keeps to plain system calls and _exit, so it does not run the test program's exit
    // handlers or report results of its own.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Binding comes first, while the process is still root and can create the socket in the test's
    // directory. Listening follows the change of user because on Linux a client sees the
    // credentials the server had when it called listen.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        setresuid(65534, 65534, 65534) != 0 || listen(fd, 2) != 0)
      _exit(1);
    // Tells the parent that the socket is listening; without it the connect could come too early.
    if (write(ready[1], "r", 1) != 1) _exit(1);
    const int connection = accept(fd, nullptr, nullptr);
    char buffer[64];
    const ssize_t got = read(connection, buffer, sizeof(buffer));
    // Exit code 3 means that the client sent data and 4 that the read ended without any; 1 is kept
    // for a failed setup.
    _exit(got > 0 ? 3 : 4);
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  minibase_testing::StderrCapture capture;
  ServerToClientMessage reply;
  EXPECT_FALSE(SendToCrashHandlerServer(name_, ClientToServerMessage(), &reply));
  EXPECT_NE(capture.Stop().find("the pipe server runs as another user (uid 65534)"),
            std::string::npos);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 4);  // it read nothing
  unlink(path.c_str());
}

TEST_F(ProtocolTest, OnlyOneServerEndPerName) {
  const Handle first = CreatePipeInstance(name_, true);
  ASSERT_NE(first, platform::ipc::kInvalidHandle);
  // While the first end is open, a second is refused for both values of the flag.
  EXPECT_EQ(CreatePipeInstance(name_, true), platform::ipc::kInvalidHandle);
  EXPECT_EQ(CreatePipeInstance(name_, false), platform::ipc::kInvalidHandle);
  platform::ipc::CloseHandle(first);
}

}  // namespace
}  // namespace crashkit

namespace crashkit {
namespace {

// The time-out settings come from the environment once per process; each
// case runs in a fresh copy of this test.
TEST(TimeoutSettings, OutOfRangeValuesAreRefusedWithAWarning) {
  const std::string child = mv_testing::ChildSwitch();
  // In the child run the switch is not empty: it prints what it read and exits before the table,
  // so it starts no children of its own.
  if (!child.empty()) {
    minibase_testing::LogDestinationScope log_to_stderr;
    printf("handler=%u crash=%u\n", HandlerWaitTimeoutMs(), CrashWaitTimeoutMs());
    // std::exit flushes the line printed above, which _exit would leave in the buffer.
    std::exit(0);
  }
  // The rows probe the edges of the range: 1 is accepted and 0 refused, 3600001 is refused as one
  // too many, and a leading space is refused as well. A refused value falls back to its own
  // default, 10000 for the handler wait and 60000 for the crash wait.
  struct Case {
    const char* handler;
    const char* crash;
    const char* expected;
    const char* warning;
  } cases[] = {
      {"250", "70000", "handler=250 crash=70000\n", nullptr},
      {"0", "1", "handler=10000 crash=1\n",
       "] CRASHKIT_HANDLER_WAIT_MS=0 is not a time-out of 1 to 3600000 ms; using 10000\n"},
      {"-5", "3600001", "handler=10000 crash=60000\n",
       "] CRASHKIT_CRASH_WAIT_MS=3600001 is not a time-out of 1 to 3600000 ms; using 60000\n"},
      {" 7", "", "handler=10000 crash=60000\n", "] CRASHKIT_HANDLER_WAIT_MS= 7 is not a time-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    mv_testing::ProcessOptions options;
    options.set_environment = {{"CRASHKIT_HANDLER_WAIT_MS", c.handler},
                               {"CRASHKIT_CRASH_WAIT_MS", c.crash}};
    const auto result = mv_testing::RerunThisTest("child", options);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(c.expected), std::string::npos) << result.stdout_text;
    // A null warning demands a log without warnings. Otherwise one text is looked for, so the row
    // with -5 checks the message for the crash setting and sees the handler's refusal in the
    // printed default.
    if (c.warning == nullptr) {
      EXPECT_EQ(result.stderr_text.find("WARNING"), std::string::npos) << result.stderr_text;
    } else {
      EXPECT_NE(result.stderr_text.find(c.warning), std::string::npos) << result.stderr_text;
    }
  }
}

}  // namespace
}  // namespace crashkit
