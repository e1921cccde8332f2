// Feeds arbitrary bytes to the sketch-state readers: as an
// AggregatorStateProto (options from it, then a merge into a new sketch made
// from those options and into a sketch that already holds values) and as a
// StatisticsProto merged into statistics that already hold values. The first
// byte picks the held sketch's k and level encoding.
//
// Findings: any crash or hang; a refused merge that changed the sketch or
// the statistics; an accepted merge that leaves the sketch inconsistent, or
// whose saved state does not merge back into a new sketch.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "dist_proc/aggregation/kll_quantile.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace {

using dist_proc::aggregation::AggregatorStateProto;
using dist_proc::aggregation::KLLQuantile;
using dist_proc::aggregation::KLLQuantileOptions;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Saved(KLLQuantile<int64_t>& sketch) {
  AggregatorStateProto state;
  Check(sketch.SerializeToProtoWithStatus(&state).ok());
  return state.SerializeAsString();
}

void CheckConsistent(const KLLQuantile<int64_t>& quantile) {
  const auto& sketch = quantile.sketch();
  int64_t items = 0;
  for (const auto& level : sketch.compactors()) items += static_cast<int64_t>(level.size());
  Check(items == sketch.num_items());
  Check(sketch.num_items() < sketch.total_capacity());
  if (const auto* sampler = sketch.sampler()) {
    Check(sampler->log_capacity() >= 1 && sampler->log_capacity() <= 62);
    Check(sampler->sampled_weight() >= 0 && sampler->sampled_weight() < sampler->capacity());
  }
  Check(quantile.num_values() >= 0);
}

// Merges `state` into `sketch`: all or nothing, and what is accepted saves
// and merges back.
void MergeInto(KLLQuantile<int64_t>& sketch, const AggregatorStateProto& state) {
  const std::string before = Saved(sketch);
  const int64_t count = sketch.num_values();
  if (!sketch.MergeFromProtoWithStatus(state).ok()) {
    Check(Saved(sketch) == before);
    return;
  }
  CheckConsistent(sketch);
  Check(sketch.num_values() == count + state.num_values());
  AggregatorStateProto saved;
  Check(saved.ParseFromString(Saved(sketch)));
  auto fresh = std::move(*KLLQuantile<int64_t>::Create(KLLQuantileOptions()));
  Check(fresh->MergeFromProtoWithStatus(saved).ok());
  Check(fresh->num_values() == sketch.num_values());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::mt19937_64 gen(data[0]);

  AggregatorStateProto state;
  if (state.ParsePartialFromString(bytes)) {
    keel::StatusOr<KLLQuantileOptions> options =
        dist_proc::aggregation::KLLQuantileOptionsFromProto(state);
    if (options.ok()) {
      options->random_source = keel::BitGenRef(gen);
      auto made = KLLQuantile<int64_t>::Create(*options);
      if (made.ok()) MergeInto(**made, state);
    }
    KLLQuantileOptions held;
    held.k = 3 + data[0] % 64;
    held.use_diff_encoding = (data[0] & 0x80) != 0;
    held.random_source = keel::BitGenRef(gen);
    auto sketch = std::move(*KLLQuantile<int64_t>::Create(held));
    for (int i = 0; i < 500; ++i) sketch->Add(static_cast<int64_t>(gen() % 1000) - 500);
    MergeInto(*sketch, state);
  }

  drelm::orvik::metricsrecorder::StatisticsProto statistics;
  if (statistics.ParsePartialFromString(bytes)) {
    drelm::orvik::metricsrecorder::StatisticsAggregator aggregator{KLLQuantileOptions()};
    for (int i = 0; i < 100; ++i) aggregator.Add(i);
    const std::string before = aggregator.ToProto()->SerializeAsString();
    if (aggregator.Merge(statistics).ok()) {
      Check(aggregator.ToProto().ok());
    } else {
      Check(aggregator.ToProto()->SerializeAsString() == before);
    }
  }
  return 0;
}
