// A host of libdravolk.so against collectors that misbehave, as a hostile
// or unlucky peer does: replies too large or too slow to take, a service
// that refuses large requests, one that echoes the credentials it was sent;
// and the recorder's own threads and last batch under those loads. Each
// host runs in a process of its own with short settings, so that a
// regression fails (or times out) here rather than hanging a host.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/fresh_process.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/misbehaving_replies.h"
#include "tools/collector/test_certificates.h"

namespace collector {
namespace {

using mv_testing::NumberAfter;
using ::testing::HasSubstr;
using ::testing::Not;
using wireless_vistrel_drelm_drelmlog::LogRequest;
using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using wireless_vistrel_drelm_morvane::Record;

constexpr int kRateLimitEvent = 3;

// Sanitizers keep freed memory (quarantine, shadow), so a sanitized host's
// resident size says nothing about what the library holds on to.
constexpr bool kSanitized = mv_testing::kAddressSanitizer || mv_testing::kThreadSanitizer;

// How often `part` occurs in `text`.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every record of every batch of `requests`.
std::vector<Record> RecordsOf(const std::vector<LogRequest>& requests) {
  std::vector<Record> records;
  for (const LogRequest& request : requests) {
    for (const auto& event : request.log_event()) {
      MorvaneRecordBatch batch;
      if (!batch.ParseFromString(event.source_extension())) continue;
      records.insert(records.end(), batch.records().begin(), batch.records().end());
    }
  }
  return records;
}

class UploadFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeLoopbackCertificates(folder_.path(), "faults", &files_, &error)) << error;
    registry_ = folder_.Join("registry");
    mkdir(registry_.c_str(), 0700);
    LogCollector::Options options;
    options.certificates = files_;
    collector_ = LogCollector::Start(options, &error);
    ASSERT_NE(collector_, nullptr) << error;
    // The script decides each reply; what it leaves to the collector's
    // default (200) counts as delivered.
    collector_->SetScript([this](const LogCollector::Received& received) {
      LogCollector::Script script;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        script = script_;
      }
      std::optional<HttpReply> reply;
      if (script) reply = script(received);
      if (!reply.has_value() && received.log_request != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(*received.log_request);
      }
      return reply;
    });
  }

  // The server's threads go before what their script writes to.
  void TearDown() override { collector_.reset(); }

  // The fallback recorder's log source, 1518, in the host's registry.
  void WriteLogSourceToRegistry() {
    std::string key = registry_;
    for (const char* part : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "Vandrel", "Drelm Orvik"}) {
      key += "/" + std::string(part);
      mkdir(key.c_str(), 0700);
    }
    mv_testing::WriteFile(key + "/values.reg", "\"LogSource\"=dword:000005ee\n");
  }

  mv_testing::ProcessResult RunHost(const std::vector<std::string>& args,
                                    std::map<std::string, std::string> environment = {}) {
    mv_testing::ProcessOptions options;
    options.set_environment = std::move(environment);
    // The caller's settings win.
    options.set_environment.emplace("DRAVOLK_UPLOAD_HOST",
                                    "127.0.0.1:" + std::to_string(collector_->port()));
    options.set_environment.emplace("DRAVOLK_CA_FILE", files_.ca_file);
    options.set_environment.emplace("DRAVOLK_REGISTRY_ROOT", registry_);
    options.unset_environment = {"http_proxy", "https_proxy", "all_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
    options.timeout = std::chrono::seconds(180);
    return mv_testing::RunProgram(UPLOAD_TEST_HOST, args, options);
  }

  // The replies of the hosts run from now on.
  void SetScript(LogCollector::Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }

  std::vector<LogRequest> Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

  mv_testing::ScopedTempDir folder_;
  CertificateFiles files_;
  std::string registry_;
  std::unique_ptr<LogCollector> collector_;
  std::mutex mutex_;
  LogCollector::Script script_;       // guarded by mutex_
  std::vector<LogRequest> accepted_;  // guarded by mutex_
};

// Replies that never end, that announce or send a gibibyte, or that trickle
// in a byte every five seconds: the host stays alive with bounded memory,
// a request waits no longer than its deadline, and shutdown returns within
// its wait.
TEST_F(UploadFaultsTest, HostileRepliesCostABoundedTimeAndMemory) {
  struct Case {
    const char* name;
    std::function<HttpReply()> reply;
    std::vector<std::string> expected;  // on the host's standard error
    // The body cases must end at the body limit, not at a deadline that a
    // slow (sanitized, loaded) machine reaches first; the drip case only
    // ends at its deadline.
    int deadline_ms;
    int wait_ms;
  };
  HttpsServer* server = collector_->server();
  const std::vector<Case> cases = {
      {"endless body", [] { return EndlessBodyReply(); }, {"Status_BodyTooLarge"}, 60000, 30000},
      {"chunked endless body",
       [] { return EndlessBodyReply(true); },
       {"Status_BodyTooLarge"},
       60000,
       30000},
      {"1 GiB body",
       [] { return LargeBodyReply(uint64_t{1} << 30); },
       {"Status_BodyTooLarge"},
       60000,
       30000},
      {"a byte every 5 s",
       [server] { return DripReply(server, 5000, 1 << 20); },
       {" within the request deadline of 1500 ms",
        "Shutdown stopped waiting for the upload after 1000 ms (DRAVOLK_SHUTDOWN_WAIT_MS); 2 "
        "events not delivered"},
       1500,
       1000},
  };
  const std::vector<std::string> commands = {
      "init", "1518", "record", "8", "25", "0", "session", "timed-shutdown", "peak-memory"};
  const auto settings = [](int deadline_ms, int wait_ms) {
    return std::map<std::string, std::string>{
        {"DRAVOLK_REQUEST_DEADLINE_MS", std::to_string(deadline_ms)},
        {"DRAVOLK_SHUTDOWN_WAIT_MS", std::to_string(wait_ms)}};
  };
  // The same host against a collector that behaves: the memory to compare
  // with (sanitizers raise it a lot).
  const mv_testing::ProcessResult normal = RunHost(commands, settings(60000, 30000));
  ASSERT_EQ(normal.exit_code, 0) << normal.stderr_text;
  const long long normal_kib = NumberAfter(normal.stdout_text, "peak memory ");
  ASSERT_GT(normal_kib, 0) << normal.stdout_text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.clear();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script owns its copy: the server's threads may call it at any time.
    SetScript([reply = c.reply](const LogCollector::Received&) -> std::optional<HttpReply> {
      return reply();
    });
    const mv_testing::ProcessResult host = RunHost(commands, settings(c.deadline_ms, c.wait_ms));
    ASSERT_TRUE(host.exited) << host.stderr_text;
    EXPECT_EQ(host.exit_code, 0) << host.stderr_text;
    for (const std::string& text : c.expected) EXPECT_THAT(host.stderr_text, HasSubstr(text));
    const long long took = NumberAfter(host.stdout_text, "shutdown took ");
    EXPECT_GE(took, 0) << host.stdout_text;
    EXPECT_LT(took, c.wait_ms + 10000) << "the wait is " << c.wait_ms << " ms";
    const long long peak_kib = NumberAfter(host.stdout_text, "peak memory ");
    EXPECT_GT(peak_kib, 0) << host.stdout_text;
    EXPECT_LT(peak_kib, normal_kib + 64 * 1024)
        << "a reply costs at most about 1 MiB; with a well-behaved collector " << normal_kib;
  }
  EXPECT_TRUE(Accepted().empty());
}

// A service that refuses requests over a size with 413: the set is split
// until its parts fit, a batch too large even alone is dropped with an
// ERROR line giving its size, and every other record arrives exactly once.
TEST_F(UploadFaultsTest, RequestsRefusedAsTooLargeAreSplitAndEveryRecordArrivesOnce) {
  constexpr size_t kLimit = 20000;
  std::mutex first_mutex;
  bool first = true;
  SetScript([&](const LogCollector::Received& received) -> std::optional<HttpReply> {
    {
      // The first request fails, so that batches pile up into one set.
      std::lock_guard<std::mutex> lock(first_mutex);
      if (std::exchange(first, false)) {
        HttpReply reply;
        reply.status = 503;
        return reply;
      }
    }
    return RefuseBodiesAbove(kLimit)(received);
  });
  const mv_testing::ProcessResult host = RunHost(
      {"init", "1518",    "record",  "8",   "25",     "0",       "session", "record", "8",
       "25",   "200",     "session", "big", "4000",   "session", "record",  "8",      "25",
       "400",  "session", "token",   "t1",  "record", "8",       "25",      "600",    "shutdown"});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  ASSERT_EQ(host.exit_code, 0) << host.stderr_text;
  EXPECT_THAT(host.stderr_text, HasSubstr("Dropping a log event of "));
  EXPECT_THAT(host.stderr_text,
              HasSubstr(" bytes: the service refuses it as too large (413) even alone"));

  std::map<int64_t, int> seen;
  int big = 0;
  for (const Record& record : RecordsOf(Accepted())) {
    if (record.event_code() >= 70000 && record.event_code() < 70008) {
      ++seen[record.event_details().event_descriptor()];
    }
    big += record.event_code() >= 80000 && record.event_code() < 84000;
  }
  EXPECT_EQ(big, 0);
  ASSERT_EQ(seen.size(), 800u);
  for (const auto& [descriptor, times] : seen) {
    EXPECT_EQ(times, 1) << "descriptor " << descriptor;
  }
  EXPECT_GE(collector_->RequestCount(), 6u);  // refusals and their halves
}

// A server that answers 201 with the request's headers echoed, the bearer
// token among them: the host's log shows the reply's status and reason, and
// never the token.
TEST_F(UploadFaultsTest, EchoedCredentialsNeverReachTheHostsLog) {
  const std::string token = "ya29.never-in-a-log";
  SetScript([](const LogCollector::Received& received) -> std::optional<HttpReply> {
    HttpReply reply = EchoHeadersReply(received.http, 201);
    reply.headers.emplace_back("Set-Cookie", "session=never-in-a-log-either");
    return reply;
  });
  const mv_testing::ProcessResult host =
      RunHost({"init", "1518", "oauth", token, "record", "2", "5", "0", "session", "shutdown"});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  EXPECT_EQ(host.exit_code, 0) << host.stderr_text;
  const auto requests = collector_->Requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_NE(requests[0].http.Header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].http.Header("Authorization"), "Bearer " + token);
  EXPECT_THAT(host.stderr_text,
              HasSubstr("Failed sending LogRequest to mirrox backend: HttpResponse[201] Created"));
  EXPECT_THAT(host.stderr_text, Not(HasSubstr("never-in-a-log")));
  EXPECT_THAT(host.stderr_text, Not(HasSubstr("Bearer")));
}

// 1,000 events of one code and then shutdown: one batch, 30 of them, and the
// count of the 970 that the limit dropped in that same batch.
TEST_F(UploadFaultsTest, TheLastBatchCarriesTheDropCountOfItsOwnCut) {
  const mv_testing::ProcessResult host =
      RunHost({"init", "1518", "flood", "1000", "70100", "shutdown"});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  ASSERT_EQ(host.exit_code, 0) << host.stderr_text;
  const std::vector<LogRequest> accepted = Accepted();
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(accepted[0].log_event_size(), 1);
  int kept = 0;
  std::vector<uint64_t> dropped;
  for (const Record& record : RecordsOf(accepted)) {
    kept += record.event_code() == 70100;
    if (record.event_code() == kRateLimitEvent &&
        record.event_details().event_descriptor() == 70100) {
      dropped.push_back(record.event_details().high_frequency_count());
    }
  }
  EXPECT_EQ(kept, 30);
  EXPECT_THAT(dropped, ::testing::ElementsAre(970u));
}

// 100 times a new fallback recorder replaces the published one: each
// replaced recorder delivers what it held and ends its threads, so the
// host's threads stay few (at most 25 with the host's own); shutdown waits
// for the last exports of replaced recorders too, and after it none of the
// library's threads is left.
TEST_F(UploadFaultsTest, ReplacedRecordersEndTheirThreadsAndDeliverWhatTheyHeld) {
  WriteLogSourceToRegistry();
  const mv_testing::ProcessResult host = RunHost({"cycles", "100", "threads-at-most", "24", "60000",
                                                  "shutdown", "threads-at-most", "0", "5000"},
                                                 {{"DRAVOLK_SHUTDOWN_WAIT_MS", "60000"}});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  EXPECT_EQ(host.exit_code, 0) << host.stdout_text << host.stderr_text;
  std::map<int64_t, int> seen;
  for (const Record& record : RecordsOf(Accepted())) {
    if (record.event_code() >= 90000 && record.event_code() < 90100) ++seen[record.event_code()];
  }
  EXPECT_EQ(seen.size(), 100u);
  for (const auto& [event, times] : seen) EXPECT_EQ(times, 1) << "event " << event;
}

// 40 times the recorder is replaced by a new one that uploads an event and
// shuts down: each replaced recorder goes with its connections and memory,
// so the host's descriptors stay as they were after the fifth cycle and its
// memory within 2 MB of it, and every event arrives once.
TEST_F(UploadFaultsTest, ReplaceAndShutdownCyclesLeaveNoDescriptorsOrMemoryBehind) {
  const mv_testing::ProcessResult host = RunHost({"replace-cycles", "40", "1518"});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  ASSERT_EQ(host.exit_code, 0) << host.stderr_text;
  const long long fifth = NumberAfter(host.stdout_text, "cycle 5: descriptors ");
  const long long last = NumberAfter(host.stdout_text, "cycle 40: descriptors ");
  ASSERT_GT(fifth, 0) << host.stdout_text;
  EXPECT_EQ(last, fifth) << host.stdout_text;
  const size_t at = host.stdout_text.find("cycle 40");
  ASSERT_NE(at, std::string::npos);
  const long long fifth_kib = NumberAfter(host.stdout_text, ", resident ");
  const long long last_kib = NumberAfter(host.stdout_text.substr(at), ", resident ");
  ASSERT_GT(fifth_kib, 0) << host.stdout_text;
  if (!kSanitized) {
    EXPECT_LE(last_kib, fifth_kib + 2048) << host.stdout_text;
  }
  std::map<int64_t, int> seen;
  for (const Record& record : RecordsOf(Accepted())) {
    if (record.event_code() == 95000) ++seen[record.event_details().event_descriptor()];
  }
  EXPECT_EQ(seen.size(), 40u);
  for (const auto& [descriptor, times] : seen) EXPECT_EQ(times, 1) << "cycle " << descriptor;
}

// 16 threads record while the recorder is replaced 200 times: a call that
// still reached a replaced recorder gets its records into that recorder's
// last batch, so every event arrives (none vanishes without a line).
TEST_F(UploadFaultsTest, EventsRecordedWhileTheRecorderIsReplacedAllArrive) {
  WriteLogSourceToRegistry();
  constexpr int kThreads = 16;
  constexpr int kPerThread = 5000;
  const mv_testing::ProcessResult host =
      RunHost({"record-while-replacing", std::to_string(kThreads), std::to_string(kPerThread),
               "200", "shutdown", "threads-at-most", "0", "10000"},
              {{"DRAVOLK_SHUTDOWN_WAIT_MS", "60000"}});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  ASSERT_EQ(host.exit_code, 0) << host.stdout_text << host.stderr_text;
  // Each event has a code of its own, so the per-event limit drops none.
  std::map<int64_t, int> seen;
  for (const Record& record : RecordsOf(Accepted())) {
    if (record.event_code() >= 1000000) ++seen[record.event_code()];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads) * kPerThread);
  int more_than_once = 0;
  for (const auto& [event, times] : seen) more_than_once += times > 1;
  EXPECT_EQ(more_than_once, 0);
  EXPECT_THAT(host.stderr_text, Not(HasSubstr("not delivered")));
}

// The collector refuses the first request (503, and with it a back-off of a
// minute) while 1,200 batches are cut, then takes everything: the
// shutdown's upload goes on, set after set, until every stored event is
// delivered.
TEST_F(UploadFaultsTest, ShutdownDeliversAWholeBacklog) {
  constexpr int kBatches = 1200;
  std::mutex first_mutex;
  bool first = true;
  SetScript([&](const LogCollector::Received&) -> std::optional<HttpReply> {
    std::lock_guard<std::mutex> lock(first_mutex);
    if (!std::exchange(first, false)) return std::nullopt;
    HttpReply reply;
    reply.status = 503;
    return reply;
  });
  const mv_testing::ProcessResult host =
      RunHost({"init", "1518", "sessions", std::to_string(kBatches), "shutdown"},
              {{"DRAVOLK_SHUTDOWN_WAIT_MS", "60000"}});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  ASSERT_EQ(host.exit_code, 0) << host.stderr_text;
  std::map<int64_t, int> seen;
  for (const Record& record : RecordsOf(Accepted())) {
    if (record.event_code() == 98000) ++seen[record.event_details().event_descriptor()];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kBatches));
  for (const auto& [descriptor, times] : seen) EXPECT_EQ(times, 1) << "batch " << descriptor;
  EXPECT_THAT(host.stderr_text, Not(HasSubstr("not delivered")));
  EXPECT_EQ(collector_->RequestCount(), 3u);  // the refusal and two sets
}

// A token change on another thread waits on an upload that never ends (a
// reply whose body comes a byte every 5 s) while the recorder shuts down,
// whose own upload is answered at once: the change returns by the
// shutdown's wait (not after its request's deadline of a minute), and once
// shutdown_recorder has returned, no thread of the library is left.
TEST_F(UploadFaultsTest, AnUploadOfAnotherThreadEndsWithTheShutdown) {
  HttpsServer* server = collector_->server();
  auto first = std::make_shared<std::atomic<bool>>(true);
  SetScript([server, first](const LogCollector::Received&) -> std::optional<HttpReply> {
    if (!first->exchange(false)) return std::nullopt;
    return DripReply(server, 5000, 1 << 20);
  });
  const mv_testing::ProcessResult host =
      RunHost({"init", "1518", "record", "1", "3", "0", "token-in-thread", "t1", "sleep", "500",
               "timed-shutdown", "threads-at-most", "1", "1000", "join-token-thread",
               "threads-at-most", "0", "1000"},
              {{"DRAVOLK_SHUTDOWN_WAIT_MS", "2000"}, {"DRAVOLK_REQUEST_DEADLINE_MS", "60000"}});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  EXPECT_EQ(host.exit_code, 0) << host.stdout_text << host.stderr_text;
  const long long took = NumberAfter(host.stdout_text, "token change ended ");
  EXPECT_GE(took, 0) << host.stdout_text;
  // The wait and a second, with room for a loaded machine; the request's
  // own deadline is a minute.
  EXPECT_LT(took, 2000 + 1000 + 5000) << host.stdout_text;
}

// DRAVOLK_CA_FILE naming a FIFO, a device that never ends or a folder:
// initialize_recorder, and with a registry log source the first recording
// call, return at once with bounded memory and one ERROR line naming the
// path; the uploads then fail their TLS handshakes.
TEST_F(UploadFaultsTest, ACaFileThatIsNoRegularFileCostsNeitherTimeNorMemory) {
  WriteLogSourceToRegistry();
  const std::string fifo = folder_.Join("fifo.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* kind;
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {"/dev/zero", "a character device"},
      {folder_.path(), "a folder"},
  };
  const std::vector<std::vector<std::string>> starts = {
      {"init", "1518", "elapsed", "record", "1", "1", "0"},  // initialize_recorder
      {"record", "1", "1", "0", "elapsed"},                  // the registry's fallback
  };
  const mv_testing::ProcessResult normal =
      RunHost({"init", "1518", "record", "1", "1", "0", "shutdown", "peak-memory"});
  ASSERT_EQ(normal.exit_code, 0) << normal.stderr_text;
  const long long normal_kib = NumberAfter(normal.stdout_text, "peak memory ");
  const size_t normal_requests = collector_->RequestCount();
  for (const Case& c : cases) {
    for (const std::vector<std::string>& start : starts) {
      SCOPED_TRACE(c.path + " " + start[0]);
      std::vector<std::string> commands = start;
      commands.insert(commands.end(), {"shutdown", "peak-memory"});
      const mv_testing::ProcessResult host =
          RunHost(commands, {{"DRAVOLK_CA_FILE", c.path}, {"DRAVOLK_SHUTDOWN_WAIT_MS", "5000"}});
      ASSERT_TRUE(host.exited) << host.stderr_text;
      EXPECT_EQ(host.exit_code, 0) << host.stderr_text;
      const long long elapsed = NumberAfter(host.stdout_text, "elapsed ");
      EXPECT_GE(elapsed, 0) << host.stdout_text;
      EXPECT_LT(elapsed, 2000 * 5) << "2 s, with room for a loaded machine";
      EXPECT_LT(NumberAfter(host.stdout_text, "peak memory "), normal_kib + 64 * 1024);
      const std::string line = "DRAVOLK_CA_FILE " + c.path + " cannot be read: it is " + c.kind +
                               ", not a regular file: every HTTPS request will fail its TLS "
                               "handshake.";
      EXPECT_EQ(Count(host.stderr_text, line), 1) << host.stderr_text;
    }
  }
  EXPECT_EQ(collector_->RequestCount(), normal_requests);  // every handshake failed
}

// Every failed upload says, in one ERROR line, which server (host:port) it
// went to and what went wrong, in words: whether no connection came, the
// TLS handshake failed, the reply broke the protocol, or a deadline ended
// the wait.
TEST_F(UploadFaultsTest, EveryFailedUploadNamesItsServerAndReason) {
  HttpsServer* server = collector_->server();
  const std::string here = "127.0.0.1:" + std::to_string(collector_->port());
  // A reply whose body comes a byte every 5 s.
  const LogCollector::Script drip =
      [server](const LogCollector::Received&) -> std::optional<HttpReply> {
    return DripReply(server, 5000, 1 << 20);
  };
  const auto raw = [](std::string bytes) {
    return [bytes](const LogCollector::Received&) -> std::optional<HttpReply> {
      HttpReply reply;
      reply.raw = bytes;
      return reply;
    };
  };
  struct Case {
    const char* name;
    LogCollector::Script script;
    std::map<std::string, std::string> settings;
    std::string server;  // host:port the line must name
    std::string reason;  // and the words it must hold
  };
  const std::string closed_port = "127.0.0.1:1";
  const std::string not_a_library_folder = folder_.Join("lib");
  ASSERT_EQ(mkdir(not_a_library_folder.c_str(), 0700), 0);
  ASSERT_TRUE(mv_testing::WriteFile(not_a_library_folder + "/libcurl.so.4", "not a library"));
  const std::vector<Case> cases = {
      {"no server",
       nullptr,
       {{"DRAVOLK_UPLOAD_HOST", closed_port}},
       closed_port,
       "Couldn't connect to server"},
      {"untrusted certificate",
       nullptr,
       {{"DRAVOLK_CA_FILE", "/etc/ssl/certs/ca-certificates.crt"}},
       here,
       "SSL certificate problem: self-signed certificate in certificate chain"},
      {"headers too large",
       raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 << 10, 'h') + "\r\n\r\n"),
       {},
       here,
       "the reply is malformed: its headers are too large"},
      {"a 2 MB header",
       raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n"),
       {},
       here,
       "the reply is malformed: its headers are too large"},
      {"NUL in a header",
       raw(std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29)),
       {},
       here,
       "the reply is malformed: Nul byte in header"},
      {"bad Content-Length",
       raw("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"),
       {},
       here,
       "the reply is malformed: Invalid Content-Length"},
      // A library directory whose libcurl.so.4 is no library.
      {"no transfer library",
       nullptr,
       {{"LD_LIBRARY_PATH", not_a_library_folder}},
       here,
       "the transfer library cannot be loaded: " + not_a_library_folder +
           "/libcurl.so.4: file too short"},
      {"request deadline",
       drip,
       {{"DRAVOLK_REQUEST_DEADLINE_MS", "1000"}},
       here,
       "No reply from " + here + " within the request deadline of 1000 ms"},
      {"shutdown wait",
       drip,
       {{"DRAVOLK_SHUTDOWN_WAIT_MS", "1000"}},
       here,
       "No reply from " + here + " before the shutdown's wait ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetScript(c.script);
    std::map<std::string, std::string> settings = c.settings;
    settings.emplace("DRAVOLK_SHUTDOWN_WAIT_MS", "10000");
    const mv_testing::ProcessResult host =
        RunHost({"init", "1518", "record", "1", "1", "0", "shutdown"}, settings);
    ASSERT_TRUE(host.exited) << host.stderr_text;
    EXPECT_EQ(host.exit_code, 0) << host.stderr_text;
    bool named = false;
    std::string lines;
    for (size_t start = 0; start < host.stderr_text.size();) {
      size_t end = host.stderr_text.find('\n', start);
      if (end == std::string::npos) end = host.stderr_text.size();
      const std::string line = host.stderr_text.substr(start, end - start);
      start = end + 1;
      if (line.find(c.server) == std::string::npos || line[0] == 'I') continue;
      lines += line.substr(0, 400) + "\n";
      named |= line.find(c.reason) != std::string::npos;
    }
    EXPECT_TRUE(named) << lines;
  }
  EXPECT_TRUE(Accepted().empty());
}

// While the library keeps a connection for the next upload, and after it
// shut down, a program the host starts (as system() does) inherits no
// descriptor of the library; once shutdown_recorder has returned, no socket
// of the library is open.
TEST_F(UploadFaultsTest, SpawnedProgramsInheritNothingAndShutdownClosesEverySocket) {
  const mv_testing::ProcessResult host =
      RunHost({"init", "1518", "record", "1", "2", "0", "session", "spawned-inherits", "sockets",
               "shutdown", "spawned-inherits", "sockets"});
  ASSERT_TRUE(host.exited) << host.stderr_text;
  ASSERT_EQ(host.exit_code, 0) << host.stderr_text;
  EXPECT_EQ(Count(host.stdout_text, "a spawned program inherits 0 descriptors:\n"), 2)
      << host.stdout_text;
  const size_t after = host.stdout_text.rfind("sockets ");
  ASSERT_NE(after, std::string::npos) << host.stdout_text;
  EXPECT_EQ(host.stdout_text.substr(after), "sockets 0\n") << host.stdout_text;
  EXPECT_FALSE(Accepted().empty());
}

}  // namespace
}  // namespace collector
