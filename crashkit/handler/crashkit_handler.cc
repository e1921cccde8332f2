// The crash handler program. It serves the registration pipe (a ping gets
// 12 bytes, a registration three events), and when a client signals a
// crash or asks for a dump it captures the client into a crash report (a
// minidump with the client's threads, stacks, modules, annotations and
// memory ranges, and the symbolized stack of every thread; dump.h), stores
// it in the database as a pending report and, after a crash, ends the
// client. Each connection (at most kMaxConnectionThreads at once; more
// wait to be accepted) and each report is served on a thread of its own,
// so a silent client or a slow report delays no other, and crashes are
// taken whatever the pipe's load; it serves any number of clients (one
// wait covers them all). It runs until its clients are gone (or, serving a
// pipe of its own, until SIGTERM or SIGINT); the client that started it is
// gone once it has ended or has removed the pipe name it made (it
// registered elsewhere).
//
//   crashkit_handler [--no-rate-limit] --database=DIR [--url=URL]
//       [--annotation=K=V]... [--attachment=PATH]...
//       (--initial-client-data=... | --pipe-name=PATH)
//   crashkit_handler --help | --version
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/process_records.h"
#include "crashkit/client/registration_protocol.h"
#include "crashkit/client/start_handler.h"
#include "crashkit/handler/client_records.h"
#include "crashkit/handler/dump.h"
#include "crashkit/handler/handle_limit.h"
#include "crashkit/handler/upload.h"
#include "crashkit/util/file_reader.h"
#include "crashkit/util/system_helpers.h"
#include "minibase/base/file_path.h"
#include "minibase/base/format_string.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"

namespace crashkit_handler {
namespace {

using platform::ipc::Handle;
using platform::ipc::kInvalidHandle;

constexpr uint32_t kRequestWaitMs = 2000;
// Connections served at once; a flood of idle ones holds no more threads.
// Crashes and dump requests come through events, never through the pipe.
constexpr int kMaxConnectionThreads = 64;
constexpr uint32_t kReportWaitAtExitMs = 60000;
constexpr uint32_t kUploadWaitAtExitMs = kDefaultUploadDeadlineMs + 10000;

struct Options {
  std::string database;
  std::string url;
  std::vector<std::pair<std::string, std::string>> annotations;
  std::vector<std::string> attachments;
  std::string initial_client_data;
  std::string pipe_name;
  bool no_rate_limit = false;
};

struct Client {
  uint32_t process_id = 0;
  Handle process = kInvalidHandle;
  Handle crash_event = kInvalidHandle;
  Handle dump_request_event = kInvalidHandle;
  Handle dump_done_event = kInvalidHandle;
  uint64_t crash_exception_information = 0;
  uint64_t non_crash_exception_information = 0;
  // While a report of it is written its handles stay open and its events
  // and process are not waited for.
  bool reporting = false;
  // After a crash report: when the handler ends the client itself.
  int64_t end_by_ms = 0;
};

// A report thread's outcome, handed back to the serving loop.
struct ReportDone {
  uint32_t process_id = 0;
  bool ending = false;  // a crashed client was told to end (or ended)
};

constexpr int64_t kCrashedClientGraceMs = 5000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A crashing client publishes its exception before it signals; the event
// alone (a process forked from the client shares it) is no crash, and a
// process that did not crash is never dumped or ended as crashed. A record
// that cannot be read is taken as a crash: the report says what it lacks.
bool CrashPublished(const Client& client) {
  crashkit::ExceptionInfoRecord info = {};
  const ClientMemory memory(client.process_id, client.process);
  if (!memory.Read(client.crash_exception_information, &info)) return true;
  const uint64_t pointers = info.exception_pointers;
  return pointers != 0;
}

void TerminateClient(const Client& client) {
  if (!platform::process::TerminateProcess(client.process)) MB_PLOG(ERROR) << "TerminateProcess";
}

// Set by the stop signals, which any thread may take, and read by the
// serving loop: lock-free, so that a signal handler may set it.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
bool Stopped() { return g_stop.load(std::memory_order_acquire); }
// The serving loop's wake event: a stop that comes while the loop is not
// waiting (it checks g_stop before each wait) is seen at once, not at the
// loop's next event.
std::atomic<Handle> g_stop_wake{kInvalidHandle};
static_assert(std::atomic<Handle>::is_always_lock_free);
void OnStop(int) {
  // The interrupted code may be about to read errno.
  const int saved_errno = errno;
  g_stop.store(true, std::memory_order_release);
  if (const Handle wake = g_stop_wake.load(std::memory_order_acquire); wake != kInvalidHandle)
    platform::ipc::SetEvent(wake);
  errno = saved_errno;
}

constexpr char kUsage[] =
    "usage: crashkit_handler [--no-rate-limit] --database=DIR [--url=URL]\n"
    "           [--metrics-dir=DIR] [--annotation=KEY=VALUE]... [--attachment=PATH]...\n"
    "           (--initial-client-data=DATA | --pipe-name=PATH)\n"
    "       crashkit_handler --help | --version\n"
    "Started by the crash reporter library, which finds it beside itself.\n";

bool TakeValue(const char* argument, const char* name, std::string* value) {
  const size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  *value = argument + length;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    std::string value;
    if (strcmp(argument, "--no-rate-limit") == 0) {
      options->no_rate_limit = true;
      continue;
    }
    if (TakeValue(argument, "--database=", &options->database) ||
        TakeValue(argument, "--url=", &options->url) ||
        TakeValue(argument, "--metrics-dir=", &value) ||
        TakeValue(argument, "--initial-client-data=", &options->initial_client_data) ||
        TakeValue(argument, "--pipe-name=", &options->pipe_name)) {
    } else if (TakeValue(argument, "--annotation=", &value)) {
      const size_t equals = value.find('=');
      if (equals == std::string::npos) {
        MB_LOG(ERROR) << "annotation without a value: " << value;
        return false;
      }
      options->annotations.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (TakeValue(argument, "--attachment=", &value)) {
      options->attachments.push_back(value);
    } else {
      MB_LOG(ERROR) << "unknown argument " << argument;
      fputs(kUsage, stderr);
      return false;
    }
  }
  if (options->initial_client_data.empty() == options->pipe_name.empty()) {
    MB_LOG(ERROR) << "exactly one of --initial-client-data and --pipe-name "
                     "is needed";
    return false;
  }
  return true;
}

class Handler {
 public:
  explicit Handler(Options options) : options_(std::move(options)) {}

  bool Initialize();
  // Serves until no client is left (or for ever with a pipe of its own).
  int Run();

 private:
  void AcceptConnection(Handle server);
  void ServeConnection(Handle connection);
  void HandleRegistration(Handle connection, const platform::ipc::PeerCredentials& peer,
                          const crashkit::RegistrationRequest& request);
  // The report's request; false when no report could be stored.
  bool WriteReport(const Client& client, bool crash, DumpRequest* request,
                   uint32_t* exception_code);
  // Writes the client's report on a thread of its own.
  void StartReport(const Client& client, bool crash);
  void FinishReports();
  void RemoveClient(size_t index);
  // True while the pipe name the starting client made still names this
  // handler's first pipe.
  bool StarterPipeNameIsThere() const;
  bool Serving();

  Options options_;
  std::unique_ptr<crashkit::CrashReportDatabase> database_;
  std::unique_ptr<Uploader> uploader_;
  std::vector<Handle> servers_;
  std::vector<std::string> server_names_;
  std::vector<Client> clients_;
  bool serve_forever_ = false;
  // The client that started this handler (from --initial-client-data) and
  // the file of the pipe name it made.
  uint32_t starter_process_id_ = 0;
  platform::ipc::PipeNameIdentity starter_pipe_;

  // Connection threads hand registrations to the serving loop.
  std::mutex mu_;
  std::vector<Client> registered_;    // guarded by mu_
  int connections_ = 0;               // guarded by mu_
  int reports_ = 0;                   // guarded by mu_
  std::vector<ReportDone> reported_;  // guarded by mu_
  std::condition_variable connection_ended_;
  Handle wake_ = kInvalidHandle;
};

bool Handler::Initialize() {
  wake_ = platform::ipc::CreateEvent();
  if (wake_ == kInvalidHandle) {
    MB_PLOG(ERROR) << "CreateEvent";
    return false;
  }
  g_stop_wake.store(wake_, std::memory_order_release);
  if (!options_.database.empty()) {
    database_ = crashkit::CrashReportDatabase::OpenOrCreate(
        base::FilePath(base::Utf8ToUtf16Lossy(options_.database)));
    if (!database_) MB_LOG(ERROR) << "cannot open the database " << options_.database;
  }
  if (database_) {
    UseCrashUploadTrustAnchors();
    uploader_ = std::make_unique<Uploader>(
        database_.get(), Uploader::OptionsFromEnvironment(options_.url, !options_.no_rate_limit));
    uploader_->Start();
  }
  if (!options_.pipe_name.empty()) {
    const Handle server =
        platform::ipc::CreatePipeServer(base::Utf8ToUtf16Lossy(options_.pipe_name), 2);
    if (server == kInvalidHandle) {
      MB_PLOG(ERROR) << "CreateNamedPipe";
      return false;
    }
    servers_.push_back(server);
    server_names_.push_back(options_.pipe_name);
    serve_forever_ = true;
    return true;
  }
  const auto initial = crashkit::InitialClientData::FromString(options_.initial_client_data);
  if (!initial) {
    MB_LOG(ERROR) << "bad --initial-client-data " << options_.initial_client_data;
    return false;
  }
  const Handle server = crashkit::Int32ToHandle(initial->first_pipe_instance);
  servers_.push_back(server);
  starter_pipe_ = platform::ipc::GetPipeNameIdentity(server);
  Client client;
  client.process = crashkit::Int32ToHandle(initial->client_process);
  client.process_id = platform::process::ProcessIdOf(client.process);
  client.crash_event = crashkit::Int32ToHandle(initial->request_crash_dump_event);
  client.dump_request_event = crashkit::Int32ToHandle(initial->request_non_crash_dump_event);
  client.dump_done_event = crashkit::Int32ToHandle(initial->non_crash_dump_completed_event);
  client.crash_exception_information = initial->crash_exception_information;
  client.non_crash_exception_information = initial->non_crash_exception_information;
  if (client.process_id == 0) {
    MB_PLOG(ERROR) << "the client process handle is not usable";
    return false;
  }
  starter_process_id_ = client.process_id;
  clients_.push_back(client);
  return true;
}

bool Handler::StarterPipeNameIsThere() const {
  return platform::ipc::PipeNameStillRefersTo(starter_pipe_);
}

void Handler::AcceptConnection(Handle server) {
  const Handle connection = platform::ipc::AcceptPipeClient(server, 0);
  if (connection == kInvalidHandle) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
  }
  std::thread([this, connection] {
    ServeConnection(connection);
    std::lock_guard<std::mutex> lock(mu_);
    --connections_;
    platform::ipc::SetEvent(wake_);
    connection_ended_.notify_all();
  }).detach();
}

void Handler::ServeConnection(Handle connection) {
  platform::ipc::PeerCredentials peer;
  crashkit::ClientToServerMessage request;
  uint32_t size = 0;
  if (!platform::ipc::GetPeerCredentials(connection, &peer)) {
    MB_PLOG(ERROR) << "GetNamedPipeClientProcessId";
  } else if (peer.user_id != platform::ipc::CurrentUserId()) {
    MB_LOG(ERROR) << "refused a pipe client of another user (uid " << peer.user_id << ")";
  } else if (!platform::ipc::ReadPipeMessage(connection, &request, sizeof(request), kRequestWaitMs,
                                             &size, nullptr)) {
    MB_PLOG(ERROR) << "ReadFile";
  } else if (size != sizeof(request)) {
    if (size != 0) MB_LOG(ERROR) << "request of " << size << " bytes, expected " << sizeof(request);
  } else if (request.type == crashkit::ClientToServerMessage::kPingServer) {
    const crashkit::ServerToClientMessage reply = {};
    if (!platform::ipc::WritePipeMessage(connection, &reply, sizeof(reply), nullptr, 0))
      MB_PLOG(ERROR) << "WriteFile";
  } else if (request.type == crashkit::ClientToServerMessage::kRegisterClient) {
    HandleRegistration(connection, peer, request.registration);
  } else {
    MB_LOG(ERROR) << "unknown request type " << request.type;
  }
  platform::ipc::CloseHandle(connection);
}

void Handler::HandleRegistration(Handle connection, const platform::ipc::PeerCredentials& peer,
                                 const crashkit::RegistrationRequest& request) {
  // Only the process at the other end may register itself: a registration
  // names the process whose memory is read and which is ended at a crash.
  if (request.version != crashkit::kRegistrationRequestVersion) {
    MB_LOG(ERROR) << "registration of version " << request.version << " refused";
    return;
  }
  if (request.client_process_id != peer.process_id) {
    MB_LOG(ERROR) << "registration for process " << request.client_process_id << " from process "
                  << peer.process_id << " refused";
    return;
  }
  Client client;
  client.process_id = request.client_process_id;
  client.process = platform::process::OpenProcessById(client.process_id);
  client.crash_event = platform::ipc::CreateEvent();
  client.dump_request_event = platform::ipc::CreateEvent();
  client.dump_done_event = platform::ipc::CreateEvent();
  client.crash_exception_information = request.crash_exception_information;
  client.non_crash_exception_information = request.non_crash_exception_information;
  const Handle events[3] = {client.crash_event, client.dump_request_event, client.dump_done_event};
  crashkit::ServerToClientMessage reply;
  reply.registration = {-1, -1, -1};
  if (client.process == kInvalidHandle || events[0] == kInvalidHandle ||
      events[1] == kInvalidHandle || events[2] == kInvalidHandle ||
      !platform::ipc::WritePipeMessage(connection, &reply, sizeof(reply), events, 3)) {
    MB_PLOG(ERROR) << "registration of process " << client.process_id << " failed";
    for (Handle handle : {client.process, events[0], events[1], events[2]})
      if (handle != kInvalidHandle) platform::ipc::CloseHandle(handle);
    return;
  }
  MB_LOG(INFO) << "registered process " << client.process_id;
  std::lock_guard<std::mutex> lock(mu_);
  registered_.push_back(client);
}

bool Handler::WriteReport(const Client& client, bool crash, DumpRequest* request,
                          uint32_t* exception_code) {
  request->process_id = client.process_id;
  request->process = client.process;
  request->exception_info_address =
      crash ? client.crash_exception_information : client.non_crash_exception_information;
  request->crash = crash;
  request->annotations = options_.annotations;
  const CapturedDump dump = CaptureDump(*request);
  *exception_code = dump.info.exception_code;
  if (!database_) {
    MB_LOG(ERROR) << "no database; report dropped";
    return false;
  }
  std::unique_ptr<crashkit::CrashReportDatabase::NewReport> report;
  if (database_->PrepareNewReport(&report) != crashkit::CrashReportDatabase::kOk) {
    MB_LOG(ERROR) << "cannot prepare a report";
    return false;
  }
  if (!report->Writer()->Write(dump.bytes.data(), dump.bytes.size())) {
    MB_LOG(ERROR) << "cannot write the report";
    return false;
  }
  for (const std::string& attachment : options_.attachments) {
    crashkit::FileReader reader;
    const base::FilePath path(base::Utf8ToUtf16Lossy(attachment));
    if (!reader.Open(path)) continue;
    crashkit::FileWriter* writer =
        report->AddAttachment(base::Utf16ToUtf8Lossy(path.FinalComponent().value()));
    char buffer[4096];
    for (;;) {
      const auto got = reader.Read(buffer, sizeof(buffer));
      if (got <= 0 || writer == nullptr || !writer->Write(buffer, static_cast<size_t>(got))) break;
    }
  }
  crashkit::UUID uuid;
  if (database_->FinishNewReport(std::move(report), &uuid) != crashkit::CrashReportDatabase::kOk) {
    MB_LOG(ERROR) << "cannot finish the report";
    return false;
  }
  MB_LOG(INFO) << "report " << uuid.ToText() << " written for process " << client.process_id;
  if (uploader_) uploader_->Wake();
  return true;
}

void Handler::StartReport(const Client& client, bool crash) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++reports_;
  }
  std::thread([this, client, crash] {
    ReportDone done;
    done.process_id = client.process_id;
    DumpRequest request;
    uint32_t exception_code = 0;
    WriteReport(client, crash, &request, &exception_code);
    if (crash) {
      // A client that cannot be told is ended here; one that does not end
      // in time is ended by the serving loop.
      done.ending = EndCrashedClient(request, exception_code);
      if (!done.ending) TerminateClient(client);
    } else if (!platform::ipc::SetEvent(client.dump_done_event)) {
      MB_PLOG(ERROR) << "SetEvent";
    }
    std::lock_guard<std::mutex> lock(mu_);
    reported_.push_back(done);
    --reports_;
    platform::ipc::SetEvent(wake_);
    connection_ended_.notify_all();
  }).detach();
}

void Handler::FinishReports() {
  std::vector<ReportDone> reported;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reported.swap(reported_);
  }
  for (const ReportDone& done : reported) {
    for (Client& client : clients_) {
      if (client.process_id != done.process_id || !client.reporting) continue;
      client.reporting = false;
      if (done.ending) client.end_by_ms = NowMs() + kCrashedClientGraceMs;
      break;
    }
  }
}

void Handler::RemoveClient(size_t index) {
  const Client& client = clients_[index];
  if (client.process_id == starter_process_id_) starter_process_id_ = 0;
  for (Handle handle :
       {client.process, client.crash_event, client.dump_request_event, client.dump_done_event})
    if (handle != kInvalidHandle) platform::ipc::CloseHandle(handle);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool Handler::Serving() {
  if (Stopped()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return serve_forever_ || !clients_.empty() || !registered_.empty() || connections_ > 0 ||
         reports_ > 0;
}

int Handler::Run() {
  while (Serving()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Client& client : registered_) clients_.push_back(client);
      registered_.clear();
    }
    FinishReports();
    // The starting client that removed its pipe name is registered
    // elsewhere now.
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (starter_process_id_ != 0 && !clients_[i].reporting &&
          clients_[i].process_id == starter_process_id_ && !StarterPipeNameIsThere()) {
        MB_LOG(INFO) << "process " << starter_process_id_ << " released its registration";
        starter_process_id_ = 0;
        RemoveClient(i);
        break;
      }
    }
    if (!Serving()) break;
    // The wake event, each server, and per client not being reported its
    // process and two events: as many as there are clients (the wait takes
    // any number).
    std::vector<platform::ipc::WaitItem> entries;
    entries.push_back({wake_, platform::ipc::WaitKind::kEvent});
    // At the cap, connections wait to be accepted until a thread is free
    // (its end sets the wake event).
    bool accepting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      accepting = connections_ < kMaxConnectionThreads;
    }
    if (accepting) {
      for (Handle server : servers_)
        entries.push_back({server, platform::ipc::WaitKind::kPipeServer});
    }
    std::vector<size_t> polled;
    for (size_t i = 0; i < clients_.size(); ++i) {
      const Client& client = clients_[i];
      if (client.reporting) continue;
      polled.push_back(i);
      entries.push_back({client.process, platform::ipc::WaitKind::kProcess});
      entries.push_back({client.crash_event, platform::ipc::WaitKind::kEvent});
      entries.push_back({client.dump_request_event, platform::ipc::WaitKind::kEvent});
    }
    // While the starting client is registered, its pipe name is looked at
    // a few times a second.
    uint32_t timeout_ms = starter_process_id_ != 0 ? 200 : platform::ipc::kInfinite;
    for (const Client& client : clients_) {
      if (client.end_by_ms == 0 || client.reporting) continue;
      const int64_t left = client.end_by_ms - NowMs();
      timeout_ms = std::min<uint32_t>(timeout_ms, left <= 0 ? 0 : static_cast<uint32_t>(left));
    }
    if (platform::ipc::WaitForAny(entries.data(), entries.size(), timeout_ms) ==
        platform::ipc::WaitResult::kFailed) {
      MB_PLOG(ERROR) << "WaitForMultipleObjects";
      return 1;
    }
    size_t at = 0;
    if (entries[at++].ready) platform::ipc::WaitForEvent(wake_, 0);
    if (accepting) {
      for (Handle server : servers_)
        if (entries[at++].ready) AcceptConnection(server);
    }
    // Registrations made above are polled from the next round on.
    std::vector<size_t> gone;
    for (size_t i : polled) {
      Client& client = clients_[i];
      const size_t at_client = at;
      at += 3;
      if (entries[at_client + 1].ready && platform::ipc::WaitForEvent(client.crash_event, 0) ==
                                              platform::ipc::WaitResult::kSignaled) {
        if (CrashPublished(client)) {
          client.reporting = true;
          StartReport(client, true);
          continue;
        }
        MB_LOG(ERROR) << "process " << client.process_id
                      << " published no crash for its crash event; no report";
      }
      if (entries[at_client + 2].ready &&
          platform::ipc::WaitForEvent(client.dump_request_event, 0) ==
              platform::ipc::WaitResult::kSignaled) {
        client.reporting = true;
        StartReport(client, false);
        continue;
      }
      if (entries[at_client].ready) {
        gone.push_back(i);
      } else if (client.end_by_ms != 0 && NowMs() >= client.end_by_ms) {
        MB_LOG(ERROR) << "process " << client.process_id << " did not end after its report";
        TerminateClient(client);
        client.end_by_ms = 0;
      }
    }
    for (size_t i = gone.size(); i-- > 0;) RemoveClient(gone[i]);
  }
  for (const std::string& name : server_names_)
    platform::ipc::RemovePipeName(base::Utf8ToUtf16Lossy(name));
  // A stopped handler still finishes the reports it is writing: each has
  // its client's state already held.
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!connection_ended_.wait_for(lock, std::chrono::milliseconds(kReportWaitAtExitMs),
                                    [this] { return reports_ == 0; })) {
      MB_LOG(ERROR) << reports_ << " reports still written at exit";
      lock.unlock();
      fflush(nullptr);
      std::_Exit(1);
    }
  }
  // The last client's report goes out before the handler ends, within the
  // upload deadline; one stopped by a signal ends its upload at once.
  if (uploader_) {
    if (!Stopped()) uploader_->WaitIdle(kUploadWaitAtExitMs);
    uploader_->Stop();
  }
  // The starter's name goes too, unless it names another server now.
  if (!starter_pipe_.name.empty() && platform::ipc::PipeNameStillRefersTo(starter_pipe_))
    platform::ipc::RemovePipeName(starter_pipe_.name);
  // A connection thread still serving would run into the exit's static
  // destruction; each ends within its read's wait.
  std::unique_lock<std::mutex> lock(mu_);
  if (!connection_ended_.wait_for(lock, std::chrono::milliseconds(2 * kRequestWaitMs),
                                  [this] { return connections_ == 0; })) {
    MB_LOG(ERROR) << connections_ << " connections still served at exit";
    lock.unlock();
    fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace
}  // namespace crashkit_handler

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(crashkit_handler::kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("crashkit_handler %s\n", MV_VERSION);
      return 0;
    }
  }
  logging::LoggingSettings settings;
  settings.logging_dest = logging::kLogToStderr;
  logging::SetLogDestination(settings);
  platform::process::IgnoreBrokenPipes();
  crashkit_handler::RaiseHandleLimit();
  // A stopped handler removes its pipe name.
  signal(SIGTERM, crashkit_handler::OnStop);
  signal(SIGINT, crashkit_handler::OnStop);
  crashkit_handler::Options options;
  if (!crashkit_handler::ParseOptions(argc, argv, &options)) return 2;
  crashkit_handler::Handler handler(std::move(options));
  if (!handler.Initialize()) return 1;
  return handler.Run();
}
