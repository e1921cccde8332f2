// Uploads of real crash reports to the loopback collector over HTTPS: a
// crash of a libsentrel.so host, the collector down and back, the rate
// limit with and without --no-rate-limit, and replies that must not
// complete a report.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/handler/upload.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "minibase/base/utf_conversions.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/crash_route.h"
#include "tools/collector/test_certificates.h"

namespace crashkit_handler {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;
using Database = crashkit::CrashReportDatabase;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A port on which nothing listens.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class CrashUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(temp_.Join("run").c_str(), 0700), 0);
    std::string error;
    ASSERT_TRUE(collector::MakeLoopbackCertificates(temp_.path(), "t", &certificates_, &error))
        << error;
  }
  void TearDown() override { StopHandler(); }

  void StartCollector() {
    collector::LogCollector::Options options;
    options.certificates = certificates_;
    std::string error;
    collector_ = collector::LogCollector::Start(options, &error);
    ASSERT_NE(collector_, nullptr) << error;
    collector_->SetCrashRoute(&route_);
  }
  std::string Url(uint16_t port) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/cr/report";
  }

  std::map<std::string, std::string> Environment(const std::string& url) const {
    std::map<std::string, std::string> environment = {
        {"XDG_DATA_HOME", temp_.path()},
        {"XDG_RUNTIME_DIR", temp_.Join("run")},
        {"SENTREL_CRASH_UPLOAD_URL", url},
        {"SENTREL_CA_FILE", ca_file_.empty() ? certificates_.ca_file : ca_file_},
        {"CRASHKIT_UPLOAD_DEADLINE_MS", deadline_ms_}};
    if (!attachment_.empty()) environment["CRASH_TEST_ATTACHMENT"] = attachment_;
    if (!retry_ms_.empty()) environment["CRASHKIT_UPLOAD_RETRY_MS"] = retry_ms_;
    return environment;
  }

  mv_testing::ProcessResult RunClient(const std::string& url, std::vector<std::string> args) {
    mv_testing::ProcessOptions options;
    options.set_environment = Environment(url);
    options.timeout = std::chrono::seconds(60);
    return mv_testing::RunProgram(CRASH_TEST_CLIENT, args, options);
  }

  std::string DatabasePath() const { return temp_.path() + "/Vandrel/CrashTest/Sentrel/Crashkit"; }
  std::unique_ptr<Database> OpenDatabase() const {
    return Database::OpenOrCreate(base::FilePath(base::Utf8ToUtf16Lossy(DatabasePath())));
  }
  std::vector<Database::Report> Reports(bool completed) const {
    std::vector<Database::Report> reports;
    auto database = OpenDatabase();
    if (database == nullptr) return reports;
    EXPECT_EQ(
        completed ? database->GetCompletedReports(&reports) : database->GetPendingReports(&reports),
        Database::kOk);
    return reports;
  }

  // A handler program serving a pipe of its own (named after name), its
  // log in a file; pipe_ and log_ name the last one started. Several may run
  // on the one database.
  void StartHandler(const std::string& url, bool rate_limit,
                    const std::string& name = "crash_upload_test") {
    pipe_ = temp_.Join("run") + "/crashkit/" + name;
    std::vector<std::string> args = {CRASHKIT_HANDLER, "--database=" + DatabasePath(),
                                     "--url=" + url, "--pipe-name=" + pipe_};
    if (!rate_limit) args.push_back("--no-rate-limit");
    log_ = temp_.Join(name + ".log");
    std::vector<std::string> environment;
    for (const auto& [key, value] : Environment(url)) environment.push_back(key + "=" + value);
    handler_ = fork();
    if (handler_ == 0) {
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(log, 2);
      std::vector<char*> argv, envp;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      for (std::string& entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    handlers_.push_back(handler_);
    // Ready once a connection goes through.
    for (int i = 0; i < 500; ++i) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof(address.sun_path), "%s", pipe_.c_str());
      const bool connected =
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(fd);
      if (connected) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the handler does not serve " << pipe_ << ":\n" << ReadAll(log_);
  }
  // Stops every handler as a user would, or kills the last one started as
  // a crash or a shutdown of the machine would.
  void StopHandler() {
    for (const pid_t handler : handlers_) {
      kill(handler, SIGTERM);
      waitpid(handler, nullptr, 0);
    }
    handlers_.clear();
    handler_ = 0;
  }
  void KillHandler() {
    ASSERT_GT(handler_, 0);
    kill(handler_, SIGKILL);
    waitpid(handler_, nullptr, 0);
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler_), handlers_.end());
    handler_ = 0;
  }
  bool WaitForLog(const std::string& text) { return WaitForLogIn(log_, text); }
  bool WaitForLogIn(const std::string& log, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (ReadAll(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void EnableUploads() {
    std::filesystem::create_directories(DatabasePath());
    auto database = OpenDatabase();
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->GetSettings()->SetUploadsEnabled(true));
  }

  mv_testing::ScopedTempDir temp_;
  collector::CertificateFiles certificates_;
  collector::CrashReportRoute route_{{}};
  std::unique_ptr<collector::LogCollector> collector_;
  std::string deadline_ms_ = "20000";
  std::string ca_file_;  // empty: the collector's CA
  std::string attachment_;
  std::string retry_ms_;
  pid_t handler_ = 0;
  std::vector<pid_t> handlers_;
  std::string pipe_;
  std::string log_;
};

TEST_F(CrashUploadTest, CrashIsUploadedOnceAndCompletedWithTheCollectorsId) {
  StartCollector();
  ASSERT_TRUE(mv_testing::WriteFile(temp_.Join("notes.txt"), "attached notes"));
  attachment_ = temp_.Join("notes.txt");
  const auto result = RunClient(Url(collector_->port()), {"null-write"});
  EXPECT_NE(result.signal, 0) << result.stderr_text;
  // The handler ended after the upload, so everything has arrived.
  ASSERT_TRUE(route_.WaitForReports(1, std::chrono::seconds(30))) << result.stderr_text;
  const auto received = route_.Reports();
  ASSERT_EQ(received.size(), 1u);
  size_t posts = 0;
  for (const auto& request : collector_->Requests()) {
    posts += request.http.target == "/cr/report";
    EXPECT_THAT(*request.http.Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  }
  EXPECT_EQ(posts, 1u);

  const auto completed = Reports(true);
  ASSERT_EQ(completed.size(), 1u) << result.stderr_text;
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].id, received[0].id);
  EXPECT_EQ(completed[0].upload_attempts, 1);
  EXPECT_TRUE(Reports(false).empty());
  EXPECT_EQ(received[0].report,
            ReadAll(DatabasePath() + "/reports/" + completed[0].uuid.ToText() + ".dmp"));
  const auto& fields = received[0].fields;
  EXPECT_THAT(fields, Contains(Pair("prod", "Morvane")));
  EXPECT_THAT(fields, Contains(Pair("ver", "1.0")));
  EXPECT_THAT(fields, Contains(Pair("start_key", "start value")));
  EXPECT_THAT(fields, Contains(Pair("test_key", "test value")));
  EXPECT_THAT(fields, Contains(Pair("gpu_desc", "test adapter")));
  EXPECT_THAT(fields, Contains(Pair("exception_info", "frame0 frame1")));
  EXPECT_THAT(result.stderr_text, HasSubstr(" uploaded as " + received[0].id));
  ASSERT_EQ(received[0].attachments.size(), 1u);
  EXPECT_EQ(received[0].attachments[0].filename, "notes.txt");
  EXPECT_EQ(received[0].attachments[0].data, "attached notes");
}

TEST_F(CrashUploadTest, CollectorDownKeepsTheReportForTheNextStart) {
  const std::string down = Url(ClosedPort());
  const auto result = RunClient(down, {"null-write"});
  EXPECT_NE(result.signal, 0) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("; it stays pending"));
  auto pending = Reports(false);
  ASSERT_EQ(pending.size(), 1u) << result.stderr_text;
  EXPECT_EQ(pending[0].upload_attempts, 1);
  EXPECT_TRUE(Reports(true).empty());

  // The next start tries it at once (within the hour: the library's
  // handler runs without the rate limit).
  StartCollector();
  StartHandler(Url(collector_->port()), /*rate_limit=*/false);
  ASSERT_TRUE(route_.WaitForReports(1, std::chrono::seconds(30))) << ReadAll(log_);
  ASSERT_TRUE(WaitForLog(" uploaded as report-000001")) << ReadAll(log_);
  StopHandler();
  EXPECT_EQ(route_.Reports().size(), 1u);
  const auto completed = Reports(true);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].id, "report-000001");
  EXPECT_EQ(completed[0].upload_attempts, 2);
  EXPECT_TRUE(Reports(false).empty());
}

TEST_F(CrashUploadTest, RateLimitAllowsOneUploadAnHourUnlessTurnedOff) {
  for (const bool rate_limit : {true, false}) {
    SCOPED_TRACE(rate_limit ? "rate limit" : "--no-rate-limit");
    route_.~CrashReportRoute();
    new (&route_) collector::CrashReportRoute({});
    StartCollector();
    EnableUploads();
    StartHandler(Url(collector_->port()), rate_limit);
    for (int crash = 0; crash < 2; ++crash) {
      const auto result = RunClient(Url(collector_->port()), {"null-write", pipe_});
      EXPECT_NE(result.signal, 0) << result.stderr_text;
      ASSERT_TRUE(route_.WaitForReports(1, std::chrono::seconds(30))) << ReadAll(log_);
    }
    if (rate_limit) {
      ASSERT_TRUE(WaitForLog("waits: one upload an hour")) << ReadAll(log_);
      EXPECT_EQ(route_.Reports().size(), 1u);
      EXPECT_EQ(Reports(false).size(), 1u);
    } else {
      ASSERT_TRUE(route_.WaitForReports(2, std::chrono::seconds(30))) << ReadAll(log_);
      EXPECT_TRUE(Reports(false).empty());
    }
    StopHandler();
    collector_.reset();
    // The next round starts from an empty database.
    for (const auto& report : Reports(false)) OpenDatabase()->DeleteReport(report.uuid);
    for (const auto& report : Reports(true)) OpenDatabase()->DeleteReport(report.uuid);
    OpenDatabase()->GetSettings()->SetLastUploadAttemptTime(0);
  }
}

// Replies that do not accept the report leave it pending: refusals, a
// reply over the bound, a collector that never answers (the deadline), one
// that closes the connection.
TEST_F(CrashUploadTest, RefusedOrFailedUploadsKeepTheReportPending) {
  deadline_ms_ = "1500";  // the stalled reply ends at the deadline
  StartCollector();
  struct Case {
    const char* name;
    collector::HttpReply reply;
  };
  collector::HttpReply refused;
  refused.status = 503;
  collector::HttpReply huge;
  huge.body = std::string(kMaxReplyBytes + 1, 'x');
  collector::HttpReply stalled;
  stalled.stall_after_headers = true;
  stalled.body = "report-x";
  stalled.body_bytes_before_close = 2;
  collector::HttpReply closed;
  closed.close_without_reply = true;
  const Case cases[] = {{"503", refused}, {"huge", huge}, {"stall", stalled}, {"close", closed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy: the collector may run the script after this round has ended.
    collector_->SetScript(
        [reply = c.reply](const collector::LogCollector::Received&) { return reply; });
    EnableUploads();
    StartHandler(Url(collector_->port()), /*rate_limit=*/false);
    const size_t before = collector_->RequestCount();
    const auto result = RunClient(Url(collector_->port()), {"dump", pipe_});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    ASSERT_TRUE(WaitForLog("; it stays pending")) << ReadAll(log_);
    StopHandler();
    EXPECT_EQ(collector_->RequestCount(), before + 1);
    EXPECT_TRUE(Reports(true).empty());
    ASSERT_EQ(Reports(false).size(), 1u);
    for (const auto& report : Reports(false)) OpenDatabase()->DeleteReport(report.uuid);
  }
  EXPECT_TRUE(route_.Reports().empty());
}

// A report that is refused again and again waits twice as long after each
// try, also when the retry interval is under a second.
TEST_F(CrashUploadTest, ARefusedReportWaitsTwiceAsLongAfterEachTry) {
  retry_ms_ = "200";
  StartCollector();
  struct Arrivals {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> times;
  };
  auto arrivals = std::make_shared<Arrivals>();
  collector_->SetScript([arrivals](const collector::LogCollector::Received&) {
    std::lock_guard<std::mutex> lock(arrivals->mu);
    arrivals->times.push_back(std::chrono::steady_clock::now());
    collector::HttpReply refused;
    refused.status = 500;
    return std::optional<collector::HttpReply>(refused);
  });
  EnableUploads();
  StartHandler(Url(collector_->port()), /*rate_limit=*/false);
  const auto result = RunClient(Url(collector_->port()), {"dump", pipe_});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // Tries after 0.2, 0.4, 0.8 and 1.6 s.
  ASSERT_TRUE(collector_->WaitForRequests(5, std::chrono::seconds(30))) << ReadAll(log_);
  StopHandler();
  std::vector<double> gaps;
  {
    std::lock_guard<std::mutex> lock(arrivals->mu);
    for (size_t i = 1; i < arrivals->times.size(); ++i)
      gaps.push_back(
          std::chrono::duration<double>(arrivals->times[i] - arrivals->times[i - 1]).count());
  }
  ASSERT_GE(gaps.size(), 4u);
  // Each gap is at least its own doubled interval. A ratio of neighbouring
  // gaps would not do: a try that a loaded machine delays shortens the gap
  // after it, since the next try is due from the delayed one's end.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_GE(gaps[i], 0.95 * 0.2 * (1 << i))
        << "gap " << i << " of " << ::testing::PrintToString(gaps);
  ASSERT_EQ(Reports(false).size(), 1u);
  EXPECT_GE(Reports(false)[0].upload_attempts, 5);
}

// SENTREL_CA_FILE naming a FIFO: the handler serves its pipe at once (it
// never waits for the FIFO's writer), says so in one line, and its upload
// fails the TLS handshake, keeping the report pending.
TEST_F(CrashUploadTest, ACaFileThatIsAFifoDoesNotHoldTheHandler) {
  ca_file_ = temp_.Join("fifo.pem");
  ASSERT_EQ(mkfifo(ca_file_.c_str(), 0600), 0);
  StartCollector();
  EnableUploads();
  StartHandler(Url(collector_->port()), /*rate_limit=*/false);
  const auto result = RunClient(Url(collector_->port()), {"dump", pipe_});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  ASSERT_TRUE(WaitForLog("; it stays pending")) << ReadAll(log_);
  StopHandler();
  const std::string log = ReadAll(log_);
  const std::string line = "SENTREL_CA_FILE " + ca_file_ +
                           " cannot be read: it is a FIFO, not a regular file: every crash "
                           "upload will fail its TLS handshake";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(collector_->RequestCount(), 0u);
  EXPECT_EQ(Reports(false).size(), 1u);
}

// An upload held by the collector does not hold the pipe: a crash meanwhile
// is dumped and its client ends.
TEST_F(CrashUploadTest, ACrashDuringAnUploadIsDumpedAtOnce) {
  deadline_ms_ = "120000";
  StartCollector();
  collector_->SetScript([this](const collector::LogCollector::Received&) {
    collector_->server()->SleepUnlessStopped(-1);
    return std::optional<collector::HttpReply>();
  });
  EnableUploads();
  StartHandler(Url(collector_->port()), /*rate_limit=*/false);
  const auto dump = RunClient(Url(collector_->port()), {"dump", pipe_});
  EXPECT_EQ(dump.exit_code, 0) << dump.stderr_text;
  for (int i = 0; i < 1000 && collector_->server()->requests_in_handler() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(collector_->server()->requests_in_handler(), 1);
  const auto crash = RunClient(Url(collector_->port()), {"null-write", pipe_});
  EXPECT_NE(crash.signal, 0) << crash.stderr_text;
  EXPECT_EQ(collector_->server()->requests_in_handler(), 1);  // still held
  EXPECT_EQ(Reports(false).size(), 1u);  // the crash's; the other is being uploaded
  StopHandler();                         // ends the held upload; its report is pending again
  collector_->Stop();
  EXPECT_EQ(Reports(false).size(), 2u);
  EXPECT_TRUE(Reports(true).empty());
}

// A handler ended while it uploads (killed: a crash of its own, the
// machine shut down) leaves the report in upload; the next handler takes
// it up and sends it, once.
TEST_F(CrashUploadTest, AReportWhoseHandlerDiedWhileUploadingIsSentOnceByTheNext) {
  deadline_ms_ = "120000";
  StartCollector();
  // Shared with the collector's threads, which may outlive this body.
  struct Uploads {
    std::atomic<int> count{0};
    std::atomic<bool> released{false};
  };
  auto uploads = std::make_shared<Uploads>();
  collector::HttpsServer* const server = collector_->server();
  collector_->SetScript([uploads, server](const collector::LogCollector::Received& received) {
    if (received.http.target != "/cr/report" || uploads->count.fetch_add(1) > 0)
      return std::optional<collector::HttpReply>();
    // The first upload never gets an answer.
    while (!uploads->released.load() && server->SleepUnlessStopped(20)) {
    }
    collector::HttpReply refused;
    refused.status = 503;
    return std::optional<collector::HttpReply>(refused);
  });
  EnableUploads();
  StartHandler(Url(collector_->port()), /*rate_limit=*/false, "first");
  const auto dump = RunClient(Url(collector_->port()), {"dump", pipe_});
  EXPECT_EQ(dump.exit_code, 0) << dump.stderr_text;
  for (int i = 0; i < 1000 && collector_->server()->requests_in_handler() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(collector_->server()->requests_in_handler(), 1) << ReadAll(log_);
  KillHandler();
  EXPECT_TRUE(Reports(false).empty());  // still in upload, with no one uploading it

  StartHandler(Url(collector_->port()), /*rate_limit=*/false, "second");
  ASSERT_TRUE(route_.WaitForReports(1, std::chrono::seconds(30))) << ReadAll(log_);
  ASSERT_TRUE(WaitForLog(" uploaded as report-000001")) << ReadAll(log_);
  EXPECT_TRUE(WaitForLog(" was cut off; it is pending again")) << ReadAll(log_);
  uploads->released = true;
  StopHandler();
  EXPECT_EQ(uploads->count.load(), 2);
  EXPECT_EQ(route_.Reports().size(), 1u);
  const auto completed = Reports(true);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].id, "report-000001");
  EXPECT_EQ(completed[0].upload_attempts, 2);  // the one cut off counts as failed
  EXPECT_TRUE(Reports(false).empty());
}

// Two live handlers on one database, each trying its pending reports many
// times a second while the other's uploads are held by the collector:
// neither takes the other's running upload for one cut off, so each report
// is sent once.
TEST_F(CrashUploadTest, TwoLiveHandlersOnOneDatabaseSendEachReportOnce) {
  retry_ms_ = "50";
  StartCollector();
  collector_->SetScript([this](const collector::LogCollector::Received&) {
    collector_->server()->SleepUnlessStopped(300);
    return std::optional<collector::HttpReply>();
  });
  EnableUploads();
  StartHandler(Url(collector_->port()), /*rate_limit=*/false, "one");
  const std::string one = pipe_;
  const std::string one_log = log_;
  StartHandler(Url(collector_->port()), /*rate_limit=*/false, "two");
  const std::string two = pipe_;
  constexpr int kDumps = 6;
  for (int i = 0; i < kDumps; ++i) {
    const auto dump = RunClient(Url(collector_->port()), {"dump", i % 2 == 0 ? one : two});
    EXPECT_EQ(dump.exit_code, 0) << dump.stderr_text;
  }
  ASSERT_TRUE(route_.WaitForReports(kDumps, std::chrono::seconds(60)))
      << ReadAll(one_log) << ReadAll(log_);
  for (int i = 0; i < 1000 && Reports(true).size() < kDumps; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each goes on trying its pending reports for a while: none is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  StopHandler();
  const auto received = route_.Reports();
  std::set<std::string> distinct;
  for (const auto& report : received) distinct.insert(report.report);
  EXPECT_EQ(received.size(), static_cast<size_t>(kDumps));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kDumps));
  const auto completed = Reports(true);
  EXPECT_EQ(completed.size(), static_cast<size_t>(kDumps));
  for (const auto& report : completed) EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_TRUE(Reports(false).empty());
}

TEST(UploadParts, UrlsBodiesAndIds) {
  std::string error;
  auto target = ParseUploadUrl("https://127.0.0.1:8443/cr/report?x=1#f", &error);
  ASSERT_TRUE(target.has_value()) << error;
  EXPECT_EQ(target->host, "127.0.0.1");
  EXPECT_EQ(target->port, 8443);
  EXPECT_EQ(target->path, "/cr/report?x=1");
  target = ParseUploadUrl("https://[::1]/cr/report", &error);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->host, "[::1]");
  EXPECT_EQ(target->port, 443);
  for (const char* bad :
       {"http://h/cr/report", "https:///cr/report", "https://h:0/x", "https://h:99999/x",
        "https://h:8x/x", "https://u@h/x", "https://h/a b", "https://[::1/x"}) {
    EXPECT_FALSE(ParseUploadUrl(bad, &error).has_value()) << bad;
  }

  std::string boundary;
  const std::string body =
      MultipartBody({{"a\"b", "", "value\r\n"}, {"report", "r.dmp", "MDMP bytes"}}, &boundary);
  const auto parts =
      collector::ParseMultipartForm("multipart/form-data; boundary=" + boundary, body, &error);
  ASSERT_TRUE(parts.has_value()) << error;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "a\"b");
  EXPECT_EQ((*parts)[0].data, "value\r\n");
  EXPECT_EQ((*parts)[1].filename, "r.dmp");
  EXPECT_EQ((*parts)[1].data, "MDMP bytes");

  // What a collector must refuse rather than misread.
  const std::string type = "multipart/form-data; boundary=b";
  for (const auto& [content_type, bad] : std::vector<std::pair<std::string, std::string>>{
           {"text/plain", "--b\r\n\r\n--b--"},
           {"multipart/form-data", "--b\r\n\r\n--b--"},
           {type, ""},
           {type, "--b"},
           {type, "--bX"},
           {type, "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed"},
           {type, "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
           {type, "--b\r\nno end of headers"}}) {
    EXPECT_FALSE(collector::ParseMultipartForm(content_type, bad, &error).has_value()) << bad;
  }

  EXPECT_EQ(ReportIdOf("  report-1\r\n"), "report-1");
  EXPECT_EQ(ReportIdOf("a\x01"
                       "b"),
            "ab");
  EXPECT_EQ(ReportIdOf(std::string(1000, 'i')).size(), kMaxReportIdBytes);
  EXPECT_EQ(ReportIdOf(" \n"), "");
}

}  // namespace
}  // namespace crashkit_handler
