// The KLL quantile sketch with the recorder's options (k 4096) over 10^7
// random int64 values, against sorting the same values with std::sort.
//
// Workloads:
//   BM_StdSort                 copy the values and std::sort them (the peer)
//   BM_KllAdd                  Add every value to a new sketch
//   BM_StatisticsAdd           the same through the statistics aggregator
//                              (sketch, variance aggregate and count)
//   BM_KllSave                 SerializeToProto of the full sketch, then the
//                              state's bytes
//   BM_KllMergeState           parse those bytes and merge them into a new
//                              sketch
//   BM_KllMergeStateIntoFull   merge them into a second full sketch
//   BM_KllMergeLive            merge one full sketch into another
// Counters: ns_per_value for the adds; items (items held at the end),
// max_items (the most items held after any Add, below 12,293), memory
// (MemoryUsage in bytes) and state_bytes (size of the saved state).

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "dist_proc/aggregation/kll_quantile.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace dist_proc::aggregation {
namespace {

constexpr int kValues = 10'000'000;

const std::vector<int64_t>& Values() {
  static const std::vector<int64_t>* const values = [] {
    auto* v = new std::vector<int64_t>(kValues);
    std::mt19937_64 gen(2024);
    for (int64_t& x : *v) x = static_cast<int64_t>(gen());
    return v;
  }();
  return *values;
}

std::unique_ptr<KLLQuantile<int64_t>> NewSketch() {
  return std::move(*KLLQuantile<int64_t>::Create(KLLQuantileOptions()));
}

std::unique_ptr<KLLQuantile<int64_t>> FullSketch(int offset) {
  auto sketch = NewSketch();
  for (int64_t v : Values()) sketch->Add(v + offset);
  return sketch;
}

void BM_StdSort(benchmark::State& state) {
  const std::vector<int64_t>& values = Values();
  for (auto _ : state) {
    std::vector<int64_t> copy = values;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(kValues),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KllAdd(benchmark::State& state) {
  const std::vector<int64_t>& values = Values();
  // One untimed pass for the most items held at any moment.
  int32_t max_items = 0;
  {
    auto sketch = NewSketch();
    for (int64_t v : values) {
      sketch->Add(v);
      max_items = std::max(max_items, sketch->sketch().num_items());
    }
  }
  int64_t items = 0;
  int64_t memory = 0;
  for (auto _ : state) {
    auto sketch = NewSketch();
    for (int64_t v : values) sketch->Add(v);
    benchmark::DoNotOptimize(sketch->num_values());
    items = sketch->sketch().num_items();
    memory = sketch->MemoryUsage();
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(kValues),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["items"] = static_cast<double>(items);
  state.counters["max_items"] = static_cast<double>(max_items);
  state.counters["memory"] = static_cast<double>(memory);
}
BENCHMARK(BM_KllAdd)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StatisticsAdd(benchmark::State& state) {
  const std::vector<int64_t>& values = Values();
  for (auto _ : state) {
    drelm::orvik::metricsrecorder::StatisticsAggregator aggregator{KLLQuantileOptions()};
    for (int64_t v : values) aggregator.Add(v);
    benchmark::DoNotOptimize(aggregator.num_values());
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(kValues),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StatisticsAdd)->Unit(benchmark::kMillisecond)->Iterations(5);

const std::string& SavedState() {
  static const std::string* const saved = [] {
    auto sketch = FullSketch(0);
    AggregatorStateProto state;
    sketch->SerializeToProto(&state);
    return new std::string(state.SerializeAsString());
  }();
  return *saved;
}

void BM_KllSave(benchmark::State& state) {
  auto sketch = FullSketch(0);
  size_t bytes = 0;
  for (auto _ : state) {
    AggregatorStateProto saved;
    sketch->SerializeToProto(&saved);
    std::string out = saved.SerializeAsString();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["state_bytes"] = static_cast<double>(bytes);
  state.counters["items"] = static_cast<double>(sketch->sketch().num_items());
}
BENCHMARK(BM_KllSave)->Unit(benchmark::kMicrosecond);

void BM_KllMergeState(benchmark::State& state) {
  const std::string& bytes = SavedState();
  for (auto _ : state) {
    AggregatorStateProto saved;
    saved.ParseFromString(bytes);
    auto sketch = NewSketch();
    if (!sketch->MergeFromProtoWithStatus(saved).ok()) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(sketch->num_values());
  }
  state.counters["state_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_KllMergeState)->Unit(benchmark::kMicrosecond);

void BM_KllMergeStateIntoFull(benchmark::State& state) {
  const std::string& bytes = SavedState();
  AggregatorStateProto saved;
  saved.ParseFromString(bytes);
  auto sketch = FullSketch(1);
  for (auto _ : state) {
    if (!sketch->MergeFromProtoWithStatus(saved).ok()) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(sketch->num_values());
  }
  state.counters["items"] = static_cast<double>(sketch->sketch().num_items());
}
BENCHMARK(BM_KllMergeStateIntoFull)->Unit(benchmark::kMicrosecond);

void BM_KllMergeLive(benchmark::State& state) {
  auto from = FullSketch(0);
  auto into = FullSketch(1);
  for (auto _ : state) {
    if (!into->MergeFromAggregatorWithStatus(*from).ok()) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(into->num_values());
  }
}
BENCHMARK(BM_KllMergeLive)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dist_proc::aggregation

BENCHMARK_MAIN();
