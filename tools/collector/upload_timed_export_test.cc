// The recorder's timed exports through the production upload transport: a
// recorder on a fake clock (so that its 60 s flush comes at once) uploads
// over HTTPS to the loopback collector; the collector's wait holds the next
// timed export back, and the events it kept go out with the shutdown's.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/morvane_record_manager.h"
#include "logging/morvane_recorder.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/fake_clock.h"
#include "testing/log_matchers.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"

namespace collector {
namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 25;  // under the recorder's 30 records per event and batch
constexpr int64_t kFirstEvent = 71000;

// How often each descriptor of the events recorded here arrived.
std::map<int64_t, int> ArrivedDescriptors(const std::vector<LogCollector::Received>& requests) {
  std::map<int64_t, int> seen;
  for (const auto& received : requests) {
    if (received.log_request == nullptr) continue;
    for (const auto& event : received.log_request->log_event()) {
      wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
      if (!batch.ParseFromString(event.source_extension())) continue;
      for (const auto& record : batch.records()) {
        if (record.event_code() >= kFirstEvent && record.event_code() < kFirstEvent + kThreads) {
          ++seen[record.event_details().event_descriptor()];
        }
      }
    }
  }
  return seen;
}

void RecordFromThreads(morvane::logging::MorvaneRecorder* recorder, int64_t base) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([recorder, base, t] {
      for (int n = 0; n < kPerThread; ++n) {
        recorder->AddInstantEventWithDescriptor(kFirstEvent + t, base + t * kPerThread + n);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(UploadTimedExportTest, TheServersWaitHoldsTheNextTimedExportAndShutdownSendsTheRest) {
  mv_testing::ScopedTempDir folder;
  CertificateFiles files;
  std::string error;
  ASSERT_TRUE(MakeLoopbackCertificates(folder.path(), "timed", &files, &error)) << error;
  LogCollector::Options options;
  options.certificates = files;
  std::unique_ptr<LogCollector> collector = LogCollector::Start(options, &error);
  ASSERT_NE(collector, nullptr) << error;
  collector->SetNextRequestWaitMillis(300000);
  // Read when the transport is made and when its session opens.
  setenv("DRAVOLK_UPLOAD_HOST", ("127.0.0.1:" + std::to_string(collector->port())).c_str(), 1);
  setenv("DRAVOLK_CA_FILE", files.ca_file.c_str(), 1);
  for (const char* proxy :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(proxy);
  }

  mv_testing::ScopedLogCapture log;
  mv_testing::FakeClock clock;
  auto transport = morvane::logging::CreateMirroxTransportForLogSource(1518);
  ASSERT_NE(transport, nullptr);
  auto recorder = std::make_unique<morvane::logging::MorvaneRecorder>(
      std::make_unique<morvane::logging::MorvaneRecordManager>(),
      std::make_unique<drelm::orvik::metricsrecorder::MetricsQueue>(
          *drelm::orvik::metricsrecorder::GetDefaultHistogramConfigs()),
      std::move(transport), &clock, &clock);

  // The first timed export goes out and brings back the five-minute wait.
  RecordFromThreads(recorder.get(), 0);
  clock.WaitForWaiters(1);
  clock.Advance(keel::Seconds(60));
  ASSERT_TRUE(collector->WaitForRequests(1, std::chrono::seconds(60)));
  EXPECT_EQ(collector->Requests()[0].http.target, "/log?hasfast=true");

  // The next one, well within the wait, is refused by the uploader: one
  // back-off line, nothing on the wire.
  RecordFromThreads(recorder.get(), kThreads * kPerThread);
  auto backoff_lines = [&log] {
    int count = 0;
    for (const std::string& text : log.texts()) {
      if (text.find("Failed to send request to Mirrox: FAILED_PRECONDITION: "
                    "Not valid for uploading until: ") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_TRUE(Eventually([&clock] { return clock.waiters() >= 1; }));
  clock.Advance(keel::Seconds(60));
  ASSERT_TRUE(Eventually([&] { return backoff_lines() == 1; }));
  EXPECT_EQ(collector->RequestCount(), 1u);

  // Shutdown's export goes out at once, with the events the refused export
  // kept in the store.
  recorder->Shutdown();
  ASSERT_TRUE(collector->WaitForRequests(2, std::chrono::seconds(60)));
  recorder.reset();
  const auto requests = collector->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::map<int64_t, int> seen = ArrivedDescriptors(requests);
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kThreads * kPerThread));
  for (const auto& [descriptor, times] : seen) {
    EXPECT_EQ(times, 1) << "descriptor " << descriptor;
  }
  EXPECT_EQ(backoff_lines(), 1);
}

}  // namespace
}  // namespace collector
