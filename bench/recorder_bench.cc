// The recorder's queue and batch cut, beside plain peers in the same run.
//
// Workloads:
//   BM_InstantWithDetails/threads:N      AddInstantEventWithDetails of a
//                                        package-details message (the
//                                        recorder's queue insertion)
//   BM_PeerInstantPush/threads:N         the peer: the same record (details
//                                        copied to the heap, the time read)
//                                        pushed onto a std::vector under a
//                                        std::mutex
//   BM_DescriptorCounterWithDetails/threads:N
//                                        IncrementHighFrequencyDescriptor with
//                                        details: a lookup keyed by the
//                                        details' serialization (hash and
//                                        compare) into an existing counter
//   BM_PeerCounterPush/threads:N         the peer: the same counter record
//                                        pushed onto a std::vector under a
//                                        std::mutex
//   BM_InstantPlain/threads:N            AddInstantEvent without details into
//                                        a recorder whose queue has room for
//                                        the records (a batch was cut before)
//   BM_PeerPlainStdMutex/threads:N       the peer: the same record pushed
//                                        under a std::mutex onto a vector with
//                                        room for them
//   BM_PeerPlainKeelMutex/threads:N      the same under keel::Mutex
//   BM_HashDetails                       HashMessageBySerialization of a
//                                        200-byte details message
//   BM_HashBytes                         the base library's hash of the same
//                                        200 serialized bytes
//   BM_EqualDetails                      MessageEqualsBySerialization of two
//                                        equal 200-byte messages
//   BM_CutAndSerialize/records:N/with_metric:M
//                                        the base's ExportBatch of N queued
//                                        instant records (20 per event, so
//                                        all reach the batch; with M a metric
//                                        value each) to a transport that
//                                        drops the bytes
//   BM_CutPlatform/N                     the same through the platform
//                                        recorder, which also keeps the
//                                        batch's bytes for its text
//   BM_LastBatchText/N                   the text of such a batch, made when
//                                        it is first asked for
// Fixed iteration counts keep the queues (which only a cut empties) small.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "keel/hash/hash.h"
#include "keel/time/clock.h"
#include "logging/morvane_record_manager.h"
#include "logging/morvane_recorder.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/message_hashing.h"
#include "metricsrecorder/metrics_recorder_base.h"
#include "util/time/clock.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using Base = MetricsRecorderBase<MorvaneRecordBatch, RecordDetails>;

class DroppingTransport : public TransportInterface {
 public:
  void Export(std::string_view batch, ExportOptions) override {
    benchmark::DoNotOptimize(batch.data());
  }
  void ExportNow(std::string_view batch, ExportOptions) override {
    benchmark::DoNotOptimize(batch.data());
  }
};

RecorderOptions Unlimited() {
  RecorderOptions options = morvane::logging::MorvaneRecorder::DefaultOptions();
  options.max_records_per_event_per_batch = 0;
  return options;
}

std::unique_ptr<Base> NewBase(RecorderOptions options = Unlimited()) {
  return std::make_unique<Base>(
      std::make_unique<morvane::logging::MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
      std::make_unique<wireless_vistrel_drelm_morvane::SessionInvariants>(),
      std::make_unique<DroppingTransport>(), options, util::Clock::RealClock(),
      GetRealTimeSteadyClock(), std::make_unique<BaseSessionIdGenerator>());
}

RecordDetails PackageDetails(size_t name_size) {
  RecordDetails details;
  auto* package = details.mutable_package_details();
  package->set_package_name(std::string(name_size, 'p'));
  package->set_version_string("10.4.2-release");
  package->set_version_code(10402);
  return details;
}

// Details of exactly 200 serialized bytes.
RecordDetails Details200() {
  for (size_t n = 150; n < 200; ++n) {
    RecordDetails d = PackageDetails(n);
    if (d.ByteSizeLong() == 200) return d;
  }
  return PackageDetails(170);
}

std::unique_ptr<Base> shared_base;

void SetUpShared(const benchmark::State& state) {
  if (state.thread_index() == 0) shared_base = NewBase();
}
void TearDownShared(const benchmark::State& state) {
  if (state.thread_index() == 0) shared_base.reset();
}

void BM_InstantWithDetails(benchmark::State& state) {
  const RecordDetails details = PackageDetails(40);
  for (auto _ : state) {
    shared_base->AddInstantEventWithDetails(30004, details);
  }
}

struct Peer {
  std::mutex mu;
  std::vector<InstantRecord> instants;
  std::vector<ElapsedRecord> counters;
  int64_t sequence = 1;
};
std::unique_ptr<Peer> peer;

void SetUpPeer(const benchmark::State& state) {
  if (state.thread_index() == 0) peer = std::make_unique<Peer>();
}
void TearDownPeer(const benchmark::State& state) {
  if (state.thread_index() == 0) peer.reset();
}

void BM_PeerInstantPush(benchmark::State& state) {
  const RecordDetails details = PackageDetails(40);
  for (auto _ : state) {
    InstantRecord record;
    record.event = 30004;
    record.time = keel::Now();
    record.details = details;
    std::lock_guard<std::mutex> lock(peer->mu);
    record.sequence = peer->sequence++;
    peer->instants.push_back(std::move(record));
  }
}

void BM_DescriptorCounterWithDetails(benchmark::State& state) {
  const RecordDetails details = PackageDetails(40);
  for (auto _ : state) {
    shared_base->IncrementHighFrequencyDescriptor(30004, 7, details, 1);
  }
}

void BM_PeerCounterPush(benchmark::State& state) {
  const RecordDetails details = PackageDetails(40);
  for (auto _ : state) {
    ElapsedRecord record;
    record.event = 30004;
    record.count = 1;
    record.descriptor = 7;
    record.time = keel::Now();
    record.details = details;
    std::lock_guard<std::mutex> lock(peer->mu);
    record.sequence = peer->sequence++;
    peer->counters.push_back(std::move(record));
  }
}

constexpr int kThreadIterations = 40000;
BENCHMARK(BM_InstantWithDetails)
    ->Setup(SetUpShared)
    ->Teardown(TearDownShared)
    ->Iterations(8 * kThreadIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_InstantWithDetails)
    ->Setup(SetUpShared)
    ->Teardown(TearDownShared)
    ->Iterations(kThreadIterations)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_PeerInstantPush)
    ->Setup(SetUpPeer)
    ->Teardown(TearDownPeer)
    ->Iterations(8 * kThreadIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_PeerInstantPush)
    ->Setup(SetUpPeer)
    ->Teardown(TearDownPeer)
    ->Iterations(kThreadIterations)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_DescriptorCounterWithDetails)
    ->Setup(SetUpShared)
    ->Teardown(TearDownShared)
    ->Iterations(8 * kThreadIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_DescriptorCounterWithDetails)
    ->Setup(SetUpShared)
    ->Teardown(TearDownShared)
    ->Iterations(kThreadIterations)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_PeerCounterPush)
    ->Setup(SetUpPeer)
    ->Teardown(TearDownPeer)
    ->Iterations(8 * kThreadIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_PeerCounterPush)
    ->Setup(SetUpPeer)
    ->Teardown(TearDownPeer)
    ->Iterations(kThreadIterations)
    ->Threads(8)
    ->UseRealTime();

// Plain instant events, and peers under std::mutex and keel::Mutex.
void BM_InstantPlain(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) shared_base->AddInstantEvent(100000 + (i++ % 40000));
}

// A recorder whose spare queue has room for 100,000 records (a batch of
// them was cut), as in a recorder that has been running a while.
void SetUpWarmShared(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  shared_base = NewBase();
  // Two cuts: the queue of the first is the replacement the second installs.
  for (int cut = 0; cut < 2; ++cut) {
    for (int i = 0; i < 100000; ++i) shared_base->AddInstantEvent(100000 + i % 40000);
    shared_base->ExportBatch(false);
  }
}

// 100,000 plain instant events per iteration, a batch cut between
// iterations (outside the timing): the steady state of a recorder.
void BM_InstantRounds(benchmark::State& state) {
  auto recorder = NewBase();
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) recorder->AddInstantEvent(100000 + i % 40000);
    state.PauseTiming();
    recorder->ExportBatch(false);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 100000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InstantRounds)->Unit(benchmark::kMillisecond);

struct PlainPeer {
  std::mutex mu;
  keel::Mutex keel_mu;
  std::vector<InstantRecord> instants;
  int64_t sequence = 1;
};
std::unique_ptr<PlainPeer> plain_peer;
void SetUpPlainPeer(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  plain_peer = std::make_unique<PlainPeer>();
  plain_peer->instants.reserve(100000);
  // Touched once, as the recorder's reused list is.
  plain_peer->instants.resize(100000);
  plain_peer->instants.clear();
}
void TearDownPlainPeer(const benchmark::State& state) {
  if (state.thread_index() == 0) plain_peer.reset();
}

void BM_PeerPlainStdMutex(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    InstantRecord record;
    record.event = 100000 + (i++ % 40000);
    std::lock_guard<std::mutex> lock(plain_peer->mu);
    record.sequence = plain_peer->sequence++;
    plain_peer->instants.push_back(std::move(record));
  }
}

void BM_PeerPlainKeelMutex(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    InstantRecord record;
    record.event = 100000 + (i++ % 40000);
    keel::MutexLock lock(&plain_peer->keel_mu);
    record.sequence = plain_peer->sequence++;
    plain_peer->instants.push_back(std::move(record));
  }
}

constexpr int kPlainIterations = 12500;  // 100,000 records over 8 threads
BENCHMARK(BM_InstantPlain)
    ->Setup(SetUpWarmShared)
    ->Teardown(TearDownShared)
    ->Iterations(8 * kPlainIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_InstantPlain)
    ->Setup(SetUpWarmShared)
    ->Teardown(TearDownShared)
    ->Iterations(kPlainIterations)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_PeerPlainStdMutex)
    ->Setup(SetUpPlainPeer)
    ->Teardown(TearDownPlainPeer)
    ->Iterations(8 * kPlainIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_PeerPlainStdMutex)
    ->Setup(SetUpPlainPeer)
    ->Teardown(TearDownPlainPeer)
    ->Iterations(kPlainIterations)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_PeerPlainKeelMutex)
    ->Setup(SetUpPlainPeer)
    ->Teardown(TearDownPlainPeer)
    ->Iterations(8 * kPlainIterations)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_PeerPlainKeelMutex)
    ->Setup(SetUpPlainPeer)
    ->Teardown(TearDownPlainPeer)
    ->Iterations(kPlainIterations)
    ->Threads(8)
    ->UseRealTime();

void BM_HashDetails(benchmark::State& state) {
  const RecordDetails details = Details200();
  for (auto _ : state) benchmark::DoNotOptimize(HashMessageBySerialization(details));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(details.ByteSizeLong()));
}
BENCHMARK(BM_HashDetails);

void BM_HashBytes(benchmark::State& state) {
  const std::string bytes = Details200().SerializeAsString();
  for (auto _ : state) {
    benchmark::DoNotOptimize(keel::Hash<std::string_view>{}(std::string_view(bytes)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_HashBytes);

void BM_EqualDetails(benchmark::State& state) {
  const RecordDetails a = Details200();
  const RecordDetails b = Details200();
  for (auto _ : state) benchmark::DoNotOptimize(MessageEqualsBySerialization(a, b));
}
BENCHMARK(BM_EqualDetails);

// n instant records, 20 per event; with_metric 1 gives each a metric value
// (and so event details).
template <typename Recorder>
void Fill(Recorder* recorder, int64_t n, bool with_metric) {
  for (int64_t i = 0; i < n; ++i) {
    if (with_metric) {
      recorder->AddInstantEventWithMetric(100000 + i % 5000, i);
    } else {
      recorder->AddInstantEvent(100000 + i % 5000);
    }
  }
}

void BM_CutAndSerialize(benchmark::State& state) {
  auto recorder = NewBase(morvane::logging::MorvaneRecorder::DefaultOptions());
  for (auto _ : state) {
    state.PauseTiming();
    Fill(recorder.get(), state.range(0), state.range(1) != 0);
    state.ResumeTiming();
    recorder->ExportBatch(false);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CutAndSerialize)
    ->ArgNames({"records", "with_metric"})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_CutPlatform(benchmark::State& state) {
  morvane::logging::MorvaneRecorder recorder(
      std::make_unique<morvane::logging::MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
      std::make_unique<DroppingTransport>(), util::Clock::RealClock(), GetRealTimeSteadyClock());
  for (auto _ : state) {
    state.PauseTiming();
    Fill(&recorder, state.range(0), false);
    state.ResumeTiming();
    recorder.ExportBatch(false);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CutPlatform)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LastBatchText(benchmark::State& state) {
  morvane::logging::MorvaneRecorder recorder(
      std::make_unique<morvane::logging::MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
      std::make_unique<DroppingTransport>(), util::Clock::RealClock(), GetRealTimeSteadyClock());
  for (auto _ : state) {
    state.PauseTiming();
    Fill(&recorder, state.range(0), false);
    recorder.ExportBatch(false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(recorder.last_batch_debug_string());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LastBatchText)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm::orvik::metricsrecorder

BENCHMARK_MAIN();
