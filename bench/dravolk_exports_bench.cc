// add_instant_event through libdravolk.so while batches are cut beside it,
// and its peer, a std::mutex-protected std::vector push of the same record,
// in the same run.
//
// Workloads:
//   BM_AddInstantEvent/threads:N   the export, from N threads; a cutter
//                                  thread exports a batch whenever about
//                                  100,000 calls were made since its last
//                                  cut began (start_new_session, so the
//                                  batch goes to the transport at once);
//                                  recording threads more than two batches
//                                  ahead wait for it between their timed
//                                  windows
//   BM_PeerPush/threads:N          a record of the recorder's size
//                                  (event, sequence number, time ...)
//                                  pushed under one std::mutex; its cutter
//                                  swaps the vector for the emptied one of
//                                  its last cut every 100,000 records
//   BM_PeerPushWithClock/threads:N the peer: the same, with the wall clock
//                                  (std::chrono::system_clock) read into
//                                  each record before the lock, as the
//                                  recorder reads its clock for each record
// Counters: mean_ns, p50_ns and p99_ns per call, over windows of 64 calls
// (each window is timed with the steady clock and divided by 64, so the
// clock's own cost stays out of the per-call figures); a benchmark
// iteration is one window. Event numbers vary (40,000 of them) so that every record of a batch
// stays under the per-event limit and the cut builds a full batch.
//
// The recorder is made with initialize_recorder, so batches go to the upload
// transport rather than to standard output, and its HTTP client is an
// in-memory one that answers every request at once with 200 and no wait
// before the next, and keeps nothing: no batch leaves the process and none
// piles up. So that the
// client can be installed, the exports are linked into this program rather
// than reached through libdravolk.so (a call through the library costs one
// more indirect jump).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "drelmlog/cplusplus/http_client.h"
#include "drelmlog/cplusplus/http_client_factory.h"
#include "include/dravolk/dravolk.h"
#include "keel/time/clock.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"

namespace {

constexpr int kWindow = 64;
constexpr int64_t kCutEvery = 100000;

using Clock = std::chrono::steady_clock;

struct Record {  // the queue's instant record, without details
  int64_t event;
  int64_t sequence;
  int64_t time_seconds;
  int64_t time_quarter_nanos;
  int64_t descriptor[2];
  int64_t metric[2];
  void* details;
};

// The transport's HTTP client: every post answered at once, in memory.
class InMemoryHttpClient : public wireless_vistrel_drelm_drelmlog::HttpClient {
 public:
  CancelHandle Post(std::string, std::string, std::map<std::string, std::string>,
                    ResponseCallback callback) override {
    wireless_vistrel_drelm_drelmlog::HttpResponse response;
    response.status_code = 200;
    wireless_vistrel_drelm_drelmlog::LogResponse no_wait;
    no_wait.set_next_request_wait_millis(0);
    response.body = no_wait.SerializeAsString();
    callback(std::move(response));
    return [] {};
  }
};

std::atomic<int64_t> calls{0};
// The call count at which the cut in progress (or the last one) started.
std::atomic<int64_t> cut_started_at{0};
std::atomic<bool> stop_cutter{false};

// Cuts whenever kCutEvery calls were made since the last cut began.
template <typename Cut>
void CutterMain(Cut cut) {
  while (!stop_cutter.load(std::memory_order_relaxed)) {
    const int64_t now = calls.load(std::memory_order_relaxed);
    if (now - cut_started_at.load(std::memory_order_relaxed) >= kCutEvery) {
      cut_started_at.store(now, std::memory_order_relaxed);
      cut();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

// Recording outruns cutting; a thread that gets two batches ahead waits
// (outside its timed windows) so that batches stay near kCutEvery records.
void Pace() {
  while (calls.load(std::memory_order_relaxed) - cut_started_at.load(std::memory_order_relaxed) >=
         2 * kCutEvery) {
    if (stop_cutter.load(std::memory_order_relaxed)) return;
    std::this_thread::yield();
  }
}

std::mutex samples_mu;
std::vector<double> samples;  // ns per call, one per window
std::atomic<int> reported{0};

// Every thread hands in its windows; thread 0 then sets the counters.
void Report(benchmark::State& state, const std::vector<double>& mine) {
  {
    std::lock_guard<std::mutex> lock(samples_mu);
    samples.insert(samples.end(), mine.begin(), mine.end());
  }
  ++reported;
  if (state.thread_index() != 0) return;
  while (reported.load() < state.threads()) std::this_thread::yield();
  reported = 0;
  std::lock_guard<std::mutex> lock(samples_mu);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double v : samples) sum += v;
  state.counters["mean_ns"] = sum / static_cast<double>(samples.size());
  state.counters["p50_ns"] = samples[samples.size() / 2];
  state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
  samples.clear();
}

template <typename Body>
void Windows(benchmark::State& state, Body body) {
  std::vector<double> mine;
  mine.reserve(1 << 16);
  int64_t i = state.thread_index() * 1000;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < kWindow; ++k) body(i++);
    const Clock::time_point end = Clock::now();
    if (mine.size() < mine.capacity()) {
      mine.push_back(std::chrono::duration<double, std::nano>(end - start).count() / kWindow);
    }
    calls.fetch_add(kWindow, std::memory_order_relaxed);
    state.PauseTiming();
    Pace();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  Report(state, mine);
}

std::thread cutter;

void StartRecorderCutter(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  stop_cutter = false;
  cutter = std::thread([] { CutterMain([] { start_new_session(); }); });
}

void StopCutter(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  stop_cutter = true;
  cutter.join();
}

void BM_AddInstantEvent(benchmark::State& state) {
  Windows(state, [](int64_t i) { add_instant_event(100000 + i % 40000); });
}

std::mutex peer_mu;
std::vector<Record> peer_records;
int64_t peer_sequence = 1;

void StartPeerCutter(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  stop_cutter = false;
  cutter = std::thread([] {
    // As the recorder does, the list of the last cut is emptied and becomes
    // the next replacement, so that its room is reused.
    std::vector<Record> spare;
    CutterMain([&spare] {
      spare.clear();
      {
        std::lock_guard<std::mutex> lock(peer_mu);
        spare.swap(peer_records);
      }
      benchmark::DoNotOptimize(spare.data());
    });
  });
}

void BM_PeerPush(benchmark::State& state) {
  Windows(state, [](int64_t i) {
    Record r{};
    r.event = 100000 + i % 40000;
    std::lock_guard<std::mutex> lock(peer_mu);
    r.sequence = peer_sequence++;
    peer_records.push_back(r);
  });
}

void BM_PeerPushWithClock(benchmark::State& state) {
  Windows(state, [](int64_t i) {
    Record r{};
    r.event = 100000 + i % 40000;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    r.time_seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    r.time_quarter_nanos = (since_epoch.count() % 1000000000) * 4;
    std::lock_guard<std::mutex> lock(peer_mu);
    r.sequence = peer_sequence++;
    peer_records.push_back(r);
  });
}

BENCHMARK(BM_AddInstantEvent)
    ->Setup(StartRecorderCutter)
    ->Teardown(StopCutter)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_PeerPush)
    ->Setup(StartPeerCutter)
    ->Teardown(StopCutter)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_PeerPushWithClock)
    ->Setup(StartPeerCutter)
    ->Teardown(StopCutter)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  wireless_vistrel_drelm_drelmlog::SetHttpClientFactoryForTesting(
      [] { return std::make_unique<InMemoryHttpClient>(); });
  // The upload transport takes the batches; nothing is printed or sent.
  initialize_recorder(1518, nullptr, 0);
  // The wall clock interpolates only once it has two samples half a second
  // apart: until then every read is a system call under its lock. A host
  // that records all along sees the calibrated clock, and so do the runs.
  const auto calibrated = Clock::now() + std::chrono::milliseconds(600);
  while (Clock::now() < calibrated) keel::Now();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
