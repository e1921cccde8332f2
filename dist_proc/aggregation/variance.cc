/*
 * Keeps a running count, mean and sum of squared deviations, and derives the sample variance from
 * them on request. Single values go in through Add, while another aggregate or a saved state goes
 * through PooledMerge. A saved state must pass CanMerge first, so a refused one changes nothing.
 */
#include "dist_proc/aggregation/variance.h"

#include <limits>

#include "protos/dist_proc/aggregation/proto/variance.pb.h"

namespace dist_proc::aggregation {

void Variance::Reset() {
  count_ = 0;
  mean_ = 0;
  scaled_variance_ = 0;
}

bool Variance::Add(const double& x) {
  count_ += 1;
  const double n = static_cast<double>(count_);
  // delta uses the mean before x and the product below uses the mean after it, so the order of
  // these steps matters. Adding 5 to {1}: delta 4, mean 3, scaled variance 0 + 2 * 4 = 8.
  const double delta = x - mean_;
  mean_ = delta / n + mean_;
  scaled_variance_ = scaled_variance_ + (x - mean_) * delta;
  return true;
}

void Variance::PooledMerge(int64_t nb, double mean_b, double scaled_variance_b) {
  const int64_t n = count_ + nb;
  // Two empty sides would otherwise divide 0 by 0 and leave NaN in the mean.
  if (n == 0) return;
  const double na_d = static_cast<double>(count_);
  const double nb_d = static_cast<double>(nb);
  const double n_d = static_cast<double>(n);
  const double mean_a = mean_;
  const double d = mean_b - mean_a;
  mean_ = (mean_a * na_d + mean_b * nb_d) / n_d;
  scaled_variance_ = (((d * d * na_d) * nb_d) / n_d + scaled_variance_b) + scaled_variance_;
  count_ = n;
}

bool Variance::MergeFromAggregator(const Variance& other) {
  PooledMerge(other.count_, other.mean_, other.scaled_variance_);
  return true;
}

bool Variance::CanMerge(const AggregatorStateProto& state, int64_t count) {
  if (state.encoding_version() != 1 || state.type() != VARIANCE) return false;
  // Must come before the count check, whose subtraction would itself overflow for a negative
  // num_values.
  if (state.num_values() < 0) return false;
  // The pooled count must fit: a hostile count would wrap it.
  if (count > std::numeric_limits<int64_t>::max() - state.num_values()) return false;
  return state.HasExtension(variance_state);
}

bool Variance::MergeFromProto(const AggregatorStateProto& state) {
  if (!CanMerge(state, count_)) return false;
  const VarianceStateProto& saved = state.GetExtension(variance_state);
  PooledMerge(state.num_values(), saved.mean(), saved.scaled_variance());
  return true;
}

bool Variance::SerializeToProto(AggregatorStateProto* aggregator_state) {
  if (aggregator_state == nullptr) return false;
  aggregator_state->Clear();
  aggregator_state->set_type(VARIANCE);
  aggregator_state->set_num_values(count_);
  VarianceStateProto* saved = aggregator_state->MutableExtension(variance_state);
  saved->set_mean(mean_);
  saved->set_scaled_variance(scaled_variance_);
  return true;
}

// The reference points at result_, which the next call overwrites, so copy the value to keep it.
const double& Variance::Result() {
  result_ = count_ >= 2 ? scaled_variance_ / static_cast<double>(count_ - 1) : 0;
  return result_;
}

AggregatorStatsProto Variance::GetStats() {
  AggregatorStatsProto stats;
  stats.set_num_values(count_);
  VarianceStatsProto* saved = stats.MutableExtension(variance_stats);
  saved->set_mean(mean_);
  saved->set_variance(Result());
  return stats;
}

std::unique_ptr<AggregatorResultIterator<double>> Variance::CreateResultIterator() {
  return std::make_unique<internal::EmptyResultIterator<double, int>>();
}

}  // namespace dist_proc::aggregation
