// The whole record path: events recorded, the batch cut and serialized, and
// uploaded over HTTPS to the loopback log collector (a throw-away CA) by
// the upload transport, beside plain libcurl posting the same body on one
// kept-alive connection, in the same iteration.
//
// Workloads:
//   BM_PipeSideBySide/events:N   each iteration: N instant events with a
//                                metric value (20 per event number, so all
//                                reach the batch) recorded into a platform
//                                recorder whose transport uploads, then an
//                                immediate export, which waits for the
//                                collector's reply; then the same body (the
//                                log request the collector received) posted
//                                with one reused libcurl easy handle; then
//                                the same N events recorded, cut and
//                                serialized by a recorder whose transport
//                                drops the bytes (the pipe without HTTP)
// Counters (per iteration): pipe_ms, curl_ms, no_http_ms, ratio (pipe over
// curl), events_per_sec and curl_events_per_sec.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "benchmark/benchmark.h"
#include "logging/morvane_record_manager.h"
#include "logging/morvane_recorder.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/session.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"
#include "util/time/clock.h"

namespace {

using drelm::orvik::metricsrecorder::GetDefaultHistogramConfigs;
using drelm::orvik::metricsrecorder::GetRealTimeSteadyClock;
using drelm::orvik::metricsrecorder::MetricsQueue;
using drelm::orvik::metricsrecorder::TransportInterface;
using morvane::logging::MorvaneRecorder;

// One collector for the whole run; it keeps the body of the last request.
struct Loopback {
  Loopback() {
    std::string error;
    if (!collector::MakeLoopbackCertificates(folder.path(), "bench", &files, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    collector::LogCollector::Options options;
    options.certificates = files;
    options.keep_requests = false;
    service = collector::LogCollector::Start(options, &error);
    if (service == nullptr) std::abort();
    service->SetNextRequestWaitMillis(0);
    service->SetScript([this](const collector::LogCollector::Received& received) {
      std::lock_guard<std::mutex> lock(mu);
      last_body = received.http.body;
      return std::optional<collector::HttpReply>();
    });
    url = "https://127.0.0.1:" + std::to_string(service->port()) + "/log?hasfast=true";
    setenv("DRAVOLK_CA_FILE", files.ca_file.c_str(), 1);
    setenv("DRAVOLK_UPLOAD_HOST", ("127.0.0.1:" + std::to_string(service->port())).c_str(), 1);
  }

  std::string LastBody() {
    std::lock_guard<std::mutex> lock(mu);
    return last_body;
  }

  mv_testing::ScopedTempDir folder;
  collector::CertificateFiles files;
  std::unique_ptr<collector::LogCollector> service;
  std::string url;
  std::mutex mu;
  std::string last_body;
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One reused easy handle, with the headers the upload client sends.
class PlainUploader {
 public:
  explicit PlainUploader(const Loopback& loopback)
      : easy_(curl_easy_init()),
        headers_(curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Content-Type:")) {
    curl_easy_setopt(easy_, CURLOPT_URL, loopback.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, loopback.files.ca_file.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~PlainUploader() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  bool Post(const std::string& body) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* easy_;
  curl_slist* headers_;
};

class DroppingTransport : public TransportInterface {
 public:
  void Export(std::string_view batch, drelm::orvik::metricsrecorder::ExportOptions) override {
    benchmark::DoNotOptimize(batch.data());
  }
  void ExportNow(std::string_view batch, drelm::orvik::metricsrecorder::ExportOptions) override {
    benchmark::DoNotOptimize(batch.data());
  }
};

std::unique_ptr<MorvaneRecorder> NewRecorder(std::unique_ptr<TransportInterface> transport) {
  return std::make_unique<MorvaneRecorder>(
      std::make_unique<morvane::logging::MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()), std::move(transport),
      util::Clock::RealClock(), GetRealTimeSteadyClock());
}

void Record(MorvaneRecorder* recorder, int64_t n) {
  for (int64_t i = 0; i < n; ++i) recorder->AddInstantEventWithMetric(100000 + i % 5000, i);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_PipeSideBySide(benchmark::State& state) {
  static Loopback* loopback = new Loopback();
  const int64_t events = state.range(0);
  keel::StatusOr<std::unique_ptr<drelm::orvik::metricsrecorder::MirroxTransport>> transport =
      morvane::logging::CreateMirroxTransportWithClientInfo(
          1518, wireless_vistrel_drelm_drelmlog::MorvaneClientInfo());
  if (!transport.ok()) {
    state.SkipWithError("no upload transport");
    return;
  }
  auto uploading = NewRecorder(*std::move(transport));
  auto dropping = NewRecorder(std::make_unique<DroppingTransport>());
  PlainUploader plain(*loopback);
  // Connections are made, and the recorders' first batches (event 1) go,
  // before the clock starts.
  uploading->ExportBatch(true);
  dropping->ExportBatch(true);
  if (!plain.Post(loopback->LastBody())) state.SkipWithError("plain upload failed");
  double pipe = 0;
  double curl = 0;
  double no_http = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Record(uploading.get(), events);
    uploading->ExportBatch(true);
    const auto t1 = Clock::now();
    const std::string body = loopback->LastBody();
    const auto t2 = Clock::now();
    const bool ok = plain.Post(body);
    const auto t3 = Clock::now();
    Record(dropping.get(), events);
    dropping->ExportBatch(true);
    const auto t4 = Clock::now();
    if (!ok || body.size() < static_cast<size_t>(events)) state.SkipWithError("upload failed");
    pipe += Seconds(t1 - t0);
    curl += Seconds(t3 - t2);
    no_http += Seconds(t4 - t3);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pipe_ms"] = pipe / n * 1e3;
  state.counters["curl_ms"] = curl / n * 1e3;
  state.counters["no_http_ms"] = no_http / n * 1e3;
  state.counters["ratio"] = pipe / curl;
  state.counters["events_per_sec"] = static_cast<double>(events) * n / pipe;
  state.counters["curl_events_per_sec"] = static_cast<double>(events) * n / curl;
  uploading->Shutdown();
  dropping->Shutdown();
}
BENCHMARK(BM_PipeSideBySide)
    ->ArgName("events")
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
