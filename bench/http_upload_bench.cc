// Uploads to the loopback log collector over HTTPS (a throw-away CA), the
// upload client's HTTP bridge beside plain libcurl posting the same bytes to
// the same server in the same run.
//
// Workloads:
//   BM_UploadYarlHttpClient     one 100 KiB LogRequest through YarlHttpClient
//                               (Post, then wait for the callback), the
//                               connection kept between iterations
//   BM_UploadSideBySide         each iteration one plain libcurl upload and one
//                               through YarlHttpClient of a copy of the bytes
//                               made before its clock starts (the uploader
//                               hands over what it has just serialized), and
//                               one through the internet API on this thread;
//                               counters plain_us, layer_us, client_us and
//                               the ratios to plain, so that the machine's
//                               load hits all three alike
//   BM_UploadPlatformLayerDirect the internet API alone on this thread
//   BM_UploadPlatformLayerOnAnotherThread  the same, handed to one other
//                               thread and waited for (the hop alone)
//   BM_WorkerRoundTripFloor/N   a round trip to one of N pool threads and
//                               back through a promise, no I/O: the floor
//                               the worker design sets
//   BM_UploadPlainLibcurl       the same bytes through one reused libcurl easy
//                               handle (the peer)
//   BM_ThousandUploadsInARow    1000 uploads of a 1 KiB LogRequest, one after
//                               another, through one YarlHttpClient; counters:
//                               connections the collector accepted per 1000
//                               uploads (0 when the connection made by a
//                               first upload before the clock starts is reused)
//   BM_ThousandPlainLibcurlUploadsInARow  the same through one reused
//                               libcurl easy handle (the peer)
// Counter upload_sec: seconds per upload.

#include <curl/curl.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "drelmlog/cplusplus/yarl_http_client.h"
#include "platform/http/internet.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"
#include "yarl/base/worker_pool.h"

namespace {

using wireless_vistrel_drelm_drelmlog::LogRequest;

// CPU time of the whole process (client, workers and the collector).
double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sets the per-upload counters: upload_sec (real time) and process_cpu_sec.
void SetUploadCounters(benchmark::State& state, double cpu_start, int64_t uploads) {
  state.counters["upload_sec"] = benchmark::Counter(
      static_cast<double>(uploads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["process_cpu_sec"] =
      benchmark::Counter((ProcessCpuSeconds() - cpu_start) / static_cast<double>(uploads));
}
using wireless_vistrel_drelm_drelmlog::YarlHttpClient;

// A LogRequest of about `bytes` bytes in events of 10 KiB (or one smaller).
std::string MakeLogRequest(size_t bytes) {
  LogRequest request;
  request.set_request_time_ms(1700000000000);
  request.set_log_source(wireless_vistrel_drelm_drelmlog::LogSourceEnum::MORVANE_RECORDER);
  request.mutable_client_info()->set_client_type(
      wireless_vistrel_drelm_drelmlog::ClientInfo::MORVANE);
  size_t left = bytes;
  int n = 0;
  while (left > 64) {
    const size_t size = std::min<size_t>(left - 32, 10 * 1024);
    auto* event = request.add_log_event();
    event->set_event_time_ms(1700000000000 + n++);
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 131 + n) & 0xFF);
    event->set_source_extension(payload);
    left = bytes > request.ByteSizeLong() ? bytes - request.ByteSizeLong() : 0;
  }
  return request.SerializeAsString();
}

// One collector with its certificates for the whole run.
struct Loopback {
  Loopback() {
    std::string error;
    if (!collector::MakeLoopbackCertificates(folder.path(), "bench", &files, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    setenv("DRAVOLK_CA_FILE", files.ca_file.c_str(), 1);
    collector::LogCollector::Options options;
    options.certificates = files;
    options.keep_requests = false;
    service = collector::LogCollector::Start(options, &error);
    if (service == nullptr) std::abort();
    service->SetNextRequestWaitMillis(0);
    url = "https://127.0.0.1:" + std::to_string(service->port()) + "/log?hasfast=true";
  }

  mv_testing::ScopedTempDir folder;
  collector::CertificateFiles files;
  std::unique_ptr<collector::LogCollector> service;
  std::string url;
};

Loopback& Server() {
  static Loopback* loopback = new Loopback();
  return *loopback;
}

const std::string& Body100KiB() {
  static const std::string* body = new std::string(MakeLogRequest(100 * 1024));
  return *body;
}

// Posts `body` and waits for the reply; false unless it was a 200.
bool UploadOnce(YarlHttpClient* client, const std::string& url, std::string body) {
  std::promise<bool> done;
  client->Post(url, std::move(body), {},
               [&done](keel::StatusOr<wireless_vistrel_drelm_drelmlog::HttpResponse> r) {
                 done.set_value(r.ok() && r->status_code == 200);
               });
  return done.get_future().get();
}

void BM_UploadYarlHttpClient(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string& body = Body100KiB();
  YarlHttpClient client;
  if (!UploadOnce(&client, loopback.url, body)) state.SkipWithError("upload failed");
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!UploadOnce(&client, loopback.url, body)) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UploadYarlHttpClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One upload through the internet API alone, on the calling thread: a
// session of its own, a connection and a request per upload.
class LayerUploader {
 public:
  explicit LayerUploader(uint16_t port)
      : port_(port),
        session_(platform::http::OpenSession("Yarl Network Agent",
                                             platform::http::kOpenTypePreconfig)) {}
  ~LayerUploader() { platform::http::CloseHandle(session_); }

  bool Post(const std::string& body) {
    namespace inet = platform::http;
    inet::InternetHandle connection =
        inet::Connect(session_, "127.0.0.1", port_, inet::kServiceHttp, 0);
    inet::InternetHandle request = inet::OpenRequest(connection, "POST", "/log?hasfast=true",
                                                     0x84400200 | inet::kFlagSecure, nullptr);
    bool ok = inet::SendRequest(request, body.data(), static_cast<uint32_t>(body.size()));
    uint32_t status = 0, size = 4;
    ok =
        ok &&
        inet::QueryInfo(request, inet::kQueryStatusCode | inet::kQueryFlagNumber, &status, &size) &&
        status == 200;
    char buffer[2048];
    uint32_t read = 0;
    while (ok && inet::ReadFile(request, buffer, sizeof(buffer), &read) && read > 0) {
    }
    inet::CloseHandle(request);
    inet::CloseHandle(connection);
    return ok;
  }

 private:
  uint16_t port_;
  platform::http::InternetHandle session_;
};

// The platform layer alone on this thread, without the manager's workers.
void BM_UploadPlatformLayerDirect(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string& body = Body100KiB();
  LayerUploader uploader(loopback.service->port());
  if (!uploader.Post(body)) state.SkipWithError("upload failed");
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!uploader.Post(body)) state.SkipWithError("upload failed");
  }
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UploadPlatformLayerDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same upload handed to one other thread and waited for: what running
// the transfer away from the waiting thread costs, without the manager.
void BM_UploadPlatformLayerOnAnotherThread(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string& body = Body100KiB();
  LayerUploader uploader(loopback.service->port());
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0, answered = 0;
  bool stop = false, all_ok = true;
  std::thread thread([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (int done = 0;; ++done) {
      changed.wait(lock, [&] { return stop || asked > done; });
      if (stop) return;
      lock.unlock();
      const bool ok = uploader.Post(body);
      lock.lock();
      all_ok &= ok;
      ++answered;
      changed.notify_all();
    }
  });
  auto upload = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    const int target = ++asked;
    changed.notify_all();
    changed.wait(lock, [&] { return answered >= target; });
  };
  upload();
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) upload();
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()));
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
  }
  thread.join();
  if (!all_ok) state.SkipWithError("upload failed");
}
BENCHMARK(BM_UploadPlatformLayerOnAnotherThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor the design sets: a round trip to one of 20 worker pool threads
// and back through a promise, as every upload makes, without any I/O.
class PromiseWorker : public yarl::base::WorkerPool::Worker {
 public:
  void DoWork() override {
    std::promise<void>* promise = next.exchange(nullptr);
    if (promise != nullptr) promise->set_value();
  }
  const std::string& GetWorkerName() override { return name; }
  std::atomic<std::promise<void>*> next{nullptr};
  std::string name = "bench";
};

void BM_WorkerRoundTripFloor(benchmark::State& state) {
  PromiseWorker worker;
  yarl::base::WorkerPool pool(&worker);
  pool.ResizeThreadPool(static_cast<unsigned>(state.range(0)));
  pool.Resume();
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    std::promise<void> done;
    worker.next.store(&done);
    pool.PostWork();
    done.get_future().wait();
  }
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()));
  pool.ResizeThreadPool(0);
}
BENCHMARK(BM_WorkerRoundTripFloor)->Arg(1)->Arg(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One reused libcurl easy handle posting `body` to the collector, with the
// same headers the client sends (no Expect, no Content-Type) and its agent.
class PlainUploader {
 public:
  PlainUploader(const Loopback& loopback, const std::string& body)
      : easy_(curl_easy_init()),
        headers_(curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Content-Type:")) {
    curl_easy_setopt(easy_, CURLOPT_URL, loopback.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, loopback.files.ca_file.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Yarl Network Agent");
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~PlainUploader() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  bool Post() {
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* easy_;
  curl_slist* headers_;
};

void BM_UploadPlainLibcurl(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string& body = Body100KiB();
  PlainUploader plain(loopback, body);
  if (!plain.Post()) state.SkipWithError("upload failed");
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!plain.Post()) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UploadPlainLibcurl)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both uploads in every iteration, timed apart.
void BM_UploadSideBySide(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string& body = Body100KiB();
  YarlHttpClient client;
  PlainUploader plain(loopback, body);
  LayerUploader layer(loopback.service->port());
  if (!plain.Post() || !UploadOnce(&client, loopback.url, body) || !layer.Post(body)) {
    state.SkipWithError("upload failed");
  }
  double plain_seconds = 0;
  double layer_seconds = 0;
  double client_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool plain_ok = plain.Post();
    const auto t1 = std::chrono::steady_clock::now();
    const bool layer_ok = layer.Post(body);
    const auto t2 = std::chrono::steady_clock::now();
    std::string fresh = body;
    const auto t3 = std::chrono::steady_clock::now();
    const bool client_ok = UploadOnce(&client, loopback.url, std::move(fresh));
    const auto t4 = std::chrono::steady_clock::now();
    if (!plain_ok || !layer_ok || !client_ok) state.SkipWithError("upload failed");
    plain_seconds += std::chrono::duration<double>(t1 - t0).count();
    layer_seconds += std::chrono::duration<double>(t2 - t1).count();
    client_seconds += std::chrono::duration<double>(t4 - t3).count();
    state.SetIterationTime(std::chrono::duration<double>(t4 - t3).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain_seconds / n * 1e6;
  state.counters["layer_us"] = layer_seconds / n * 1e6;
  state.counters["client_us"] = client_seconds / n * 1e6;
  state.counters["ratio"] = client_seconds / plain_seconds;
  state.counters["layer_ratio"] = layer_seconds / plain_seconds;
}
BENCHMARK(BM_UploadSideBySide)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ThousandUploadsInARow(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string body = MakeLogRequest(1024);
  YarlHttpClient client;
  // The connection (handshake, trust store) is made before the clock starts.
  if (!UploadOnce(&client, loopback.url, body)) state.SkipWithError("upload failed");
  double connections = 0;
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    const int before = loopback.service->server()->connections_accepted();
    for (int i = 0; i < 1000; ++i) {
      if (!UploadOnce(&client, loopback.url, body)) {
        state.SkipWithError("upload failed");
        break;
      }
    }
    connections += loopback.service->server()->connections_accepted() - before;
  }
  state.counters["connections_per_1000"] =
      benchmark::Counter(connections / static_cast<double>(state.iterations()));
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ThousandUploadsInARow)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 1000 uploads through the internet API alone on this thread: what
// the platform layer costs without the manager, the workers and the client.
void BM_ThousandLayerUploadsInARow(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string body = MakeLogRequest(1024);
  LayerUploader layer(loopback.service->port());
  if (!layer.Post(body)) state.SkipWithError("upload failed");
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (!layer.Post(body)) {
        state.SkipWithError("upload failed");
        break;
      }
    }
  }
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ThousandLayerUploadsInARow)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The peer: the same 1000 uploads through one reused libcurl easy handle.
void BM_ThousandPlainLibcurlUploadsInARow(benchmark::State& state) {
  Loopback& loopback = Server();
  const std::string body = MakeLogRequest(1024);
  PlainUploader plain(loopback, body);
  if (!plain.Post()) state.SkipWithError("upload failed");
  double connections = 0;
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    const int before = loopback.service->server()->connections_accepted();
    for (int i = 0; i < 1000; ++i) {
      if (!plain.Post()) {
        state.SkipWithError("upload failed");
        break;
      }
    }
    connections += loopback.service->server()->connections_accepted() - before;
  }
  state.counters["connections_per_1000"] =
      benchmark::Counter(connections / static_cast<double>(state.iterations()));
  SetUploadCounters(state, cpu_start, static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ThousandPlainLibcurlUploadsInARow)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
