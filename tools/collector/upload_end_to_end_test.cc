// The upload end to end: a host process records through libdravolk.so, its
// batches leave over HTTPS (the test's throw-away CA, trusted through
// DRAVOLK_CA_FILE) to the loopback collector running in this process, which
// decodes every LogRequest and the record batches in it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"

extern char** environ;

namespace collector {
namespace {

using ::testing::HasSubstr;

// Both constants must match the "8" and "25" in the hosts' command lines: one `record` command
// then yields 200 descriptors, counted from its third argument.
constexpr int kThreads = 8;
constexpr int kPerThread = 25;  // under the recorder's 30 records per event and batch

// The host program, started with `args` and `environment`; its output goes
// to files in `folder`.
class Host {
 public:
  Host(const std::string& folder, const std::vector<std::string>& args,
       const std::map<std::string, std::string>& environment)
      : stdout_file_(folder + "/host.out"), stderr_file_(folder + "/host.err") {
    std::vector<std::string> argv_text = {UPLOAD_TEST_HOST};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after `argv_text` has its final size, since a reallocation would
    // leave them dangling; the same goes for `env_text` below.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Inherited variables that the test sets itself are left out, so that no name appears twice.
      // Those with "proxy" in their name go too, because a proxy could divert the upload from the
      // loopback collector.
      if (environment.count(name) == 0 && name.find("proxy") == std::string::npos &&
          name.find("PROXY") == std::string::npos) {
        env_text.push_back(entry);
      }
    }
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file_.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT, 0600);
    // If the spawn fails, `started_` stays false: Wait then returns -1 at once and the destructor
    // has nothing to kill.
    started_ =
        posix_spawn(&pid_, UPLOAD_TEST_HOST, &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Host() {
    // A failed ASSERT leaves the test while the host may still be waiting for a file. Killing it
    // ends that wait, and Wait then reaps the process so that no zombie remains.
    if (started_ && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit code, or -1 when the host did not exit normally within 120 s.
  int Wait() {
    if (!started_) return -1;
    // 12000 polls of 10 ms make the 120 s. Once the host is reaped, `waited_` keeps later calls
    // from waiting on a pid that is no longer ours, and they return the stored code.
    for (int i = 0; i < 12000 && !waited_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        // A host ended by a signal counts as -1, like one that never finished.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
  }
  std::string Stderr() const { return mv_testing::ReadFile(stderr_file_); }

 private:
  std::string stdout_file_, stderr_file_;
  pid_t pid_ = 0;
  bool started_ = false;
  bool waited_ = false;
  int exit_code_ = -1;
};

// Polls for at most 6000 times 10 ms, about a minute. Only the file's existence counts, so an
// empty file works as a signal between the host and the test.
bool WaitForFile(const std::string& path) {
  struct stat info;
  for (int i = 0; i < 6000; ++i) {
    if (stat(path.c_str(), &info) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// How often each descriptor of the host's events 70000..70007 arrived, over
// every request the collector decoded.
std::map<int64_t, int> ArrivedDescriptors(const std::vector<LogCollector::Received>& requests) {
  std::map<int64_t, int> seen;
  for (const auto& received : requests) {
    // Requests without a decoded LogRequest add nothing here, so events lost that way show up as
    // missing descriptors in EachOnce.
    if (received.log_request == nullptr) continue;
    for (const auto& event : received.log_request->log_event()) {
      wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
      if (!batch.ParseFromString(event.source_extension())) continue;
      for (const auto& record : batch.records()) {
        // Records with other event codes are passed over, so they cannot disturb the count.
        if (record.event_code() >= 70000 && record.event_code() < 70000 + kThreads) {
          ++seen[record.event_details().event_descriptor()];
        }
      }
    }
  }
  return seen;
}

// Every descriptor of [0, count) exactly once.
testing::AssertionResult EachOnce(const std::map<int64_t, int>& seen, int64_t count) {
  // The size check is what rules out gaps: 200 distinct keys that all lie in 0 to 199 must cover
  // the whole range. The loop then has to check only range and repetition.
  if (static_cast<int64_t>(seen.size()) != count) {
    return testing::AssertionFailure() << seen.size() << " distinct descriptors, not " << count;
  }
  for (const auto& [descriptor, times] : seen) {
    if (descriptor < 0 || descriptor >= count || times != 1) {
      return testing::AssertionFailure()
             << "descriptor " << descriptor << " arrived " << times << " times";
    }
  }
  return testing::AssertionSuccess();
}

class UploadEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The certificates must exist before StartCollector, which hands their paths to the collector.
    // Port 0 lets the system choose a free port, which the tests read back with port().
    ASSERT_TRUE(MakeLoopbackCertificates(folder_.path(), "e2e", &files_, &error)) << error;
    mkdir(folder_.Join("registry").c_str(), 0700);
    StartCollector(0);
  }

  void StartCollector(uint16_t port) {
    LogCollector::Options options;
    options.certificates = files_;
    options.port = port;
    std::string error;
    // The new collector starts before the assignment destroys the old one, so a restart on the
    // same port needs the old one stopped first.
    collector_ = LogCollector::Start(options, &error);
    ASSERT_NE(collector_, nullptr) << error;
  }

  // Takes the port as an argument because a host may be started while no collector is listening.
  std::map<std::string, std::string> HostEnvironment(uint16_t port) {
    return {{"DRAVOLK_UPLOAD_HOST", "127.0.0.1:" + std::to_string(port)},
            {"DRAVOLK_CA_FILE", files_.ca_file},
            {"DRAVOLK_REGISTRY_ROOT", folder_.Join("registry")}};
  }

  // Members are destroyed in reverse order, so the collector goes before the folder that holds its
  // certificate files.
  mv_testing::ScopedTempDir folder_;
  CertificateFiles files_;
  std::unique_ptr<LogCollector> collector_;
};

TEST_F(UploadEndToEndTest, EveryEventArrivesOnceAndTheServersWaitHoldsTheNextExport) {
  // Set before the host starts, so that the reply to the very first upload already carries the
  // wait of five minutes.
  collector_->SetNextRequestWaitMillis(300000);
  const std::string held = folder_.Join("held"), go = folder_.Join("go");
  Host host(folder_.path(),
            {"init", "1518", "oauth", "token-e2e", "record", "8", "25", "0", "session", "record",
             "8", "25", "200", "session", "touch", held, "wait-file", go, "shutdown"},
            HostEnvironment(collector_->port()));
  // The host creates `held` after both sessions and then blocks until `go` exists, which gives the
  // test a still moment to count requests.
  ASSERT_TRUE(WaitForFile(held));
  // The second export came within the five minutes the server asked for.
  EXPECT_EQ(collector_->RequestCount(), 1u);
  mv_testing::WriteFile(go, "");
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();

  EXPECT_THAT(host.Stderr(), HasSubstr("Failed to send request to Mirrox: FAILED_PRECONDITION: "
                                       "Not valid for uploading until: "));
  const auto requests = collector_->Requests();
  // The size is asserted before the loop, as the checks on each request would pass unnoticed on an
  // empty list.
  ASSERT_EQ(requests.size(), 2u);  // the first session's, and shutdown's
  for (const auto& received : requests) {
    EXPECT_EQ(received.http.method, "POST");
    EXPECT_EQ(received.http.target, "/log?hasfast=true");
    ASSERT_NE(received.http.Header("Authorization"), nullptr);
    EXPECT_EQ(*received.http.Header("Authorization"), "Bearer token-e2e");
    EXPECT_EQ(*received.http.Header("User-Agent"), "Yarl Network Agent");
    ASSERT_NE(received.log_request, nullptr);
    EXPECT_EQ(received.log_request->log_source(),
              wireless_vistrel_drelm_drelmlog::LogSourceEnum::MORVANE_RECORDER);
  }
  // Two `record` commands of 8 times 25 start at 0 and 200, so the descriptors must be exactly 0
  // to 399.
  EXPECT_TRUE(EachOnce(ArrivedDescriptors(requests), 2 * kThreads * kPerThread));
}

TEST_F(UploadEndToEndTest, EventsSurviveACollectorThatIsDown) {
  // The port is read before Stop because the host is pointed at it now and the second collector
  // has to come back on the same one.
  const uint16_t port = collector_->port();
  collector_->Stop();
  const std::string failed = folder_.Join("failed"), back = folder_.Join("back");
  Host host(folder_.path(),
            {"init", "1518", "record", "8", "25", "0", "session", "touch", failed, "wait-file",
             back, "token", "experiment-1", "shutdown"},
            HostEnvironment(port));
  // Restarting only after this marker makes sure that the host's first session ran while nothing
  // was listening.
  ASSERT_TRUE(WaitForFile(failed));
  StartCollector(port);
  mv_testing::WriteFile(back, "");
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  EXPECT_THAT(host.Stderr(), HasSubstr("Status_ConnectFailed: 12029"));
  // These are the second collector's requests alone, so all 200 descriptors must have arrived
  // after the restart.
  EXPECT_TRUE(EachOnce(ArrivedDescriptors(collector_->Requests()), kThreads * kPerThread));
}

}  // namespace
}  // namespace collector
