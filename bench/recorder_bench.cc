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
//   BM_HandCutAndEncode/records:N/with_metric:M
//                                        the peer: a hand-written cut of the
//                                        same records (plain structs of
//                                        event, time and metric: sorted by
//                                        event, at most 30 per event kept,
//                                        the rest counted per event) and a
//                                        hand encoder writing the same
//                                        batch's bytes (checked against the
//                                        recorder's bytes before the run)
//   BM_CutPlatform/N                     the same through the platform
//                                        recorder, which also keeps the
//                                        batch's bytes for its text
//   BM_LastBatchText/N                   the text of such a batch, made when
//                                        it is first asked for
// Fixed iteration counts keep the queues (which only a cut empties) small.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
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
#include "testing/fake_clock.h"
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

// ---- The peer: a hand-written cut and encoder ----

struct PlainInstant {
  int64_t event;
  int64_t time_usec;
  int64_t metric;
  bool has_metric;
};

void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The batch of `records` as the recorder cuts it with a limit of 30 per
// event: the kept records in the order recorded, then the session info.
// Counts what the limit dropped per event into `dropped` (for the next
// batch).
std::string HandCutAndEncode(const std::vector<PlainInstant>& records,
                             const std::string& session_id, int64_t start_usec,
                             std::vector<std::pair<int64_t, int64_t>>* dropped) {
  constexpr int64_t kLimit = 30;
  std::vector<uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&records](uint32_t a, uint32_t b) {
    return records[a].event < records[b].event;
  });
  std::vector<char> keep(records.size(), 0);
  dropped->clear();
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    const int64_t event = records[order[i]].event;
    while (j < order.size() && records[order[j]].event == event) {
      keep[order[j]] = (j - i) < kLimit;
      ++j;
    }
    if (static_cast<int64_t>(j - i) > kLimit) {
      dropped->emplace_back(event, static_cast<int64_t>(j - i) - kLimit);
    }
    i = j;
  }
  std::string out;
  out.reserve(records.size() * 40 + 64);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!keep[i]) continue;
    const PlainInstant& r = records[i];
    const uint64_t time = static_cast<uint64_t>(r.time_usec);
    const size_t instant = 1 + VarintSize(time);              // client_time_usec
    const size_t timing = 1 + VarintSize(instant) + instant;  // instant_timing
    const size_t details = r.has_metric ? 1 + VarintSize(static_cast<uint64_t>(r.metric)) : 0;
    const size_t record = 1 + VarintSize(static_cast<uint64_t>(r.event)) + 1 + VarintSize(timing) +
                          timing + (r.has_metric ? 1 + VarintSize(details) + details : 0);
    out.push_back(0x0A);
    PutVarint(&out, record);
    out.push_back(0x08);
    PutVarint(&out, static_cast<uint64_t>(r.event));
    out.push_back(0x12);
    PutVarint(&out, timing);
    out.push_back(0x0A);
    PutVarint(&out, instant);
    out.push_back(0x08);
    PutVarint(&out, time);
    if (r.has_metric) {
      out.push_back(0x1A);
      PutVarint(&out, details);
      out.push_back(0x10);
      PutVarint(&out, static_cast<uint64_t>(r.metric));
    }
  }
  const size_t info = 1 + VarintSize(session_id.size()) + session_id.size() + 1 +
                      VarintSize(static_cast<uint64_t>(start_usec));
  out.push_back(0x12);
  PutVarint(&out, info);
  out.push_back(0x0A);
  PutVarint(&out, session_id.size());
  out.append(session_id);
  out.push_back(0x10);
  PutVarint(&out, static_cast<uint64_t>(start_usec));
  return out;
}

// The records Fill queues (`events` event numbers in turn), with times a
// microsecond apart.
std::vector<PlainInstant> PlainRecords(int64_t n, bool with_metric, int64_t start_usec,
                                       int64_t events = 5000) {
  std::vector<PlainInstant> records(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    records[static_cast<size_t>(i)] = {100000 + i % events, start_usec + i, i, with_metric};
  }
  return records;
}

class KeepingTransport : public TransportInterface {
 public:
  void Export(std::string_view batch, ExportOptions) override { bytes.assign(batch); }
  void ExportNow(std::string_view batch, ExportOptions) override { bytes.assign(batch); }
  std::string bytes;
};

// Whether the peer writes the recorder's bytes for the same records (60
// of each of 50 events, so that the limit drops half), all recorded at one
// fixed time.
bool PeerMatchesRecorder(bool with_metric) {
  mv_testing::FakeClock clock(keel::FromUnixMicros(1700000000123456));
  auto transport = std::make_unique<KeepingTransport>();
  KeepingTransport* kept = transport.get();
  Base recorder(std::make_unique<morvane::logging::MorvaneRecordManager>(),
                std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
                std::make_unique<wireless_vistrel_drelm_morvane::SessionInvariants>(),
                std::move(transport), morvane::logging::MorvaneRecorder::DefaultOptions(), &clock,
                &clock, std::make_unique<BaseSessionIdGenerator>());
  std::vector<PlainInstant> records = PlainRecords(3000, with_metric, 1700000000123456, 50);
  for (PlainInstant& r : records) {
    r.time_usec = 1700000000123456;
    if (with_metric) {
      recorder.AddInstantEventWithMetric(r.event, r.metric);
    } else {
      recorder.AddInstantEvent(r.event);
    }
  }
  recorder.ExportBatch(false);
  std::vector<std::pair<int64_t, int64_t>> dropped;
  const std::string peer =
      HandCutAndEncode(records, recorder.session_id(), 1700000000123456, &dropped);
  return peer == kept->bytes && dropped.size() == 50 && dropped[0].second == 30;
}

void BM_HandCutAndEncode(benchmark::State& state) {
  const bool with_metric = state.range(1) != 0;
  if (!PeerMatchesRecorder(with_metric)) {
    state.SkipWithError("the peer's bytes differ from the recorder's");
    return;
  }
  const std::vector<PlainInstant> records =
      PlainRecords(state.range(0), with_metric, keel::ToUnixMicros(keel::Now()));
  const std::string session_id(36, 's');
  std::vector<std::pair<int64_t, int64_t>> dropped;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HandCutAndEncode(records, session_id, 1700000000000000, &dropped));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandCutAndEncode)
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
