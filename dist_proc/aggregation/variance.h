// Variance: the count, running mean and scaled variance (the sum of squared
// deviations from the mean) of a stream of doubles, by Welford's update;
// merges pool two aggregates exactly. Saved as an AggregatorStateProto of
// type VARIANCE with the variance_state extension {mean, scaled_variance};
// value_type and encoding_version are not written.
//
// No internal locking: one thread at a time.
#ifndef DIST_PROC_AGGREGATION_VARIANCE_H_
#define DIST_PROC_AGGREGATION_VARIANCE_H_

#include <cstdint>
#include <memory>

#include "dist_proc/aggregation/aggregator.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"

namespace dist_proc::aggregation {

class Variance final : public Aggregator<double, double, Variance> {
 public:
  Variance() = default;
  Variance(const Variance&) = default;
  Variance& operator=(const Variance&) = default;

  void Reset() override;
  // Refuses (false, nothing changed, nothing logged) a state whose
  // encoding_version is not 1, whose type is not VARIANCE, whose count is
  // negative or would overflow this aggregate's, or that has no
  // variance_state. Absent mean and scaled variance read 0.
  bool MergeFromProto(const AggregatorStateProto& state) override;
  // False only for a null target.
  bool SerializeToProto(AggregatorStateProto* aggregator_state) override;
  int64_t MemoryUsage() const override { return static_cast<int64_t>(sizeof(*this)); }
  bool Add(const double& x) override;
  bool MergeFromAggregator(const Variance& other) override;
  // num_values and the variance_stats extension {mean, variance = Result()}.
  AggregatorStatsProto GetStats() override;
  std::unique_ptr<AggregatorResultIterator<double>> CreateResultIterator() override;
  // The sample variance: scaled variance / (count - 1), 0 below two values.
  const double& Result() override;

  int64_t count() const { return count_; }
  double mean() const { return mean_; }
  double scaled_variance() const { return scaled_variance_; }

  // True when MergeFromProto would accept `state`.
  static bool CanMerge(const AggregatorStateProto& state, int64_t count);

 private:
  void PooledMerge(int64_t nb, double mean_b, double scaled_variance_b);

  int64_t count_ = 0;
  double mean_ = 0;
  double scaled_variance_ = 0;
  double result_ = 0;
};

}  // namespace dist_proc::aggregation

#endif  // DIST_PROC_AGGREGATION_VARIANCE_H_
