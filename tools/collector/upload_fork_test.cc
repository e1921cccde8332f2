// A host of libdravolk.so that forks: the children record, shut down and
// end within the shutdown wait, also when another thread of the parent
// records at the fork; every event arrives once: the child's from the
// child, what the parent had queued or stored before the fork from the
// parent alone.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/fresh_process.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"

namespace collector {
namespace {

using mv_testing::NumberAfter;
using ::testing::HasSubstr;
using ::testing::Not;
using wireless_vistrel_drelm_drelmlog::LogRequest;
using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;

constexpr int kShutdownWaitMs = 5000;

class UploadForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeLoopbackCertificates(folder_.path(), "fork", &files_, &error)) << error;
    LogCollector::Options options;
    options.certificates = files_;
    collector_ = LogCollector::Start(options, &error);
    ASSERT_NE(collector_, nullptr) << error;
    collector_->SetScript([this](const LogCollector::Received& received) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::optional<HttpReply> reply;
      if (refusals_left_ > 0) {
        --refusals_left_;
        reply = HttpReply();
        reply->status = 503;
      } else if (received.log_request != nullptr) {
        accepted_.push_back(*received.log_request);
      }
      return reply;
    });
  }

  void TearDown() override { collector_.reset(); }

  mv_testing::ProcessResult RunHost(const std::vector<std::string>& args) {
    mv_testing::ProcessOptions options;
    options.set_environment = {
        {"DRAVOLK_UPLOAD_HOST", "127.0.0.1:" + std::to_string(collector_->port())},
        {"DRAVOLK_CA_FILE", files_.ca_file},
        {"DRAVOLK_SHUTDOWN_WAIT_MS", std::to_string(kShutdownWaitMs)},
        {"DRAVOLK_REGISTRY_ROOT", folder_.Join("no-registry")},
    };
    options.unset_environment = {"http_proxy", "https_proxy", "all_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
    options.timeout = std::chrono::seconds(300);
    return mv_testing::RunProgram(UPLOAD_TEST_HOST, args, options);
  }

  // How often each (event, descriptor) of the host's own events arrived.
  std::map<std::pair<int64_t, int64_t>, int> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::pair<int64_t, int64_t>, int> arrivals;
    for (const LogRequest& request : accepted_) {
      for (const auto& event : request.log_event()) {
        MorvaneRecordBatch batch;
        if (!batch.ParseFromString(event.source_extension())) continue;
        for (const auto& record : batch.records()) {
          if (record.event_code() < 70000) continue;  // the recorder's own
          ++arrivals[{record.event_code(), record.event_details().event_descriptor()}];
        }
      }
    }
    return arrivals;
  }

  mv_testing::ScopedTempDir folder_;
  CertificateFiles files_;
  std::unique_ptr<LogCollector> collector_;
  std::mutex mutex_;
  int refusals_left_ = 0;             // guarded by mutex_
  std::vector<LogRequest> accepted_;  // guarded by mutex_
};

TEST_F(UploadForkTest, ChildrenEndInTimeAndEveryEventArrivesOnce) {
  if (mv_testing::kThreadSanitizer) {
    // Its runtime keeps the parent's threads registered in the child and
    // ends the child when a new thread gets the id of one of them ("dup
    // thread with used id"); it does not support threads after a fork.
    GTEST_SKIP() << "ThreadSanitizer cannot run threads in a child of a forked threaded process";
  }
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    int children;
    // Requests refused before the fork: what they carried stays stored in
    // the parent across the fork.
    int refusals = 0;
  };
  const std::vector<Case> cases = {
      {"a child forked while the host is idle",
       {"init", "1518", "record", "1", "3", "0", "fork-children", "1", "shutdown"},
       1},
      {"children forked while another thread records",
       {"init", "1518", "record", "1", "3", "0", "background-record", "sleep", "20",
        "fork-children", "6", "background-stop", "shutdown"},
       6},
      {"a child forked with the parent's events stored, not yet delivered",
       {"init", "1518", "record", "1", "3", "0", "session", "fork-children", "2", "shutdown"},
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.clear();
      refusals_left_ = c.refusals;
    }
    const mv_testing::ProcessResult result = RunHost(c.commands);
    ASSERT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    EXPECT_THAT(result.stdout_text, Not(HasSubstr("hung")));
    for (int k = 0; k < c.children; ++k) {
      const long long took =
          NumberAfter(result.stdout_text, "child " + std::to_string(k) + " shutdown took ");
      EXPECT_GE(took, 0) << "child " << k << ":\n" << result.stdout_text;
      EXPECT_LE(took, kShutdownWaitMs) << "child " << k;
    }
    const std::map<std::pair<int64_t, int64_t>, int> arrivals = Arrivals();
    std::set<std::pair<int64_t, int64_t>> expected;
    for (int64_t d = 0; d < 3; ++d) expected.insert({70000, d});
    for (int64_t k = 0; k < c.children; ++k) expected.insert({99000, k});
    for (const auto& key : expected) {
      const auto it = arrivals.find(key);
      EXPECT_EQ(it == arrivals.end() ? 0 : it->second, 1)
          << "event " << key.first << " descriptor " << key.second;
    }
    for (const auto& [key, n] : arrivals) {
      EXPECT_EQ(n, 1) << "event " << key.first << " descriptor " << key.second;
    }
  }
}

}  // namespace
}  // namespace collector
