// StatisticsAggregator: what a summarized metric keeps instead of its values.
// Each value goes into a KLL quantile sketch over int64 and a variance
// aggregate over doubles, and is counted; at batch time the three become one
// StatisticsProto {num_values, mean, scaled_variance, kll_sketch}. Statistics
// from the host merge in.
//
// Invariant: after every successful operation the sketch and the variance
// aggregate each hold exactly num_values() values. A merge checks the
// incoming statistics completely before it changes anything, so a refused
// merge loses nothing recorded here.
//
// No locking of its own: the owner (a metrics queue entry) serializes use.
#ifndef METRICSRECORDER_STATISTICS_AGGREGATOR_H_
#define METRICSRECORDER_STATISTICS_AGGREGATOR_H_

#include <cstdint>
#include <memory>

#include "dist_proc/aggregation/kll_quantile.h"
#include "dist_proc/aggregation/kll_quantile_options.h"
#include "dist_proc/aggregation/variance.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "protos/drelm/orvik/metricsrecorder/statistics.pb.h"

namespace drelm::orvik::metricsrecorder {

class StatisticsAggregator {
 public:
  // A new empty aggregator, owned by the caller; fails with the sketch's
  // INVALID_ARGUMENT status for options KLLQuantile refuses (only options
  // read from a host's sketch can be refused).
  static keel::StatusOr<std::unique_ptr<StatisticsAggregator>> Create(
      const dist_proc::aggregation::KLLQuantileOptions& options);

  // The same for options known to be valid (the default options are): a
  // refusal ends the process.
  explicit StatisticsAggregator(const dist_proc::aggregation::KLLQuantileOptions& options);

  StatisticsAggregator(const StatisticsAggregator&) = delete;
  StatisticsAggregator& operator=(const StatisticsAggregator&) = delete;

  // One value, into the sketch, the variance aggregate (as a double) and the
  // count.
  void Add(int64_t value);

  // All four fields of the summary. INTERNAL when the parts disagree with
  // the count or cannot be saved. Saving sorts the sketch's levels; nothing
  // else changes.
  keel::StatusOr<StatisticsProto> ToProto();

  // Folds statistics in: the sketch state (the empty state when absent),
  // then count, mean and scaled variance. Refused before any change with
  // INVALID_ARGUMENT for a negative count, a count that would overflow this
  // one, a sketch state whose count differs from the statistics' count, and
  // whatever the sketch refuses of its state.
  keel::Status Merge(const StatisticsProto& statistics);

  int64_t num_values() const { return num_values_; }
  const dist_proc::aggregation::KLLQuantile<int64_t>& quantiles() const { return *quantiles_; }
  const dist_proc::aggregation::Variance& variance() const { return *variance_; }

 private:
  explicit StatisticsAggregator(
      std::unique_ptr<dist_proc::aggregation::KLLQuantile<int64_t>> quantiles);

  std::unique_ptr<dist_proc::aggregation::KLLQuantile<int64_t>> quantiles_;
  std::unique_ptr<dist_proc::aggregation::Variance> variance_;
  int64_t num_values_ = 0;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_STATISTICS_AGGREGATOR_H_
