/*
 * Feeds values to a quantile sketch and a variance aggregate side by side, and converts the pair
 * to and from a single statistics message. A separate count is kept next to them; saving compares
 * both parts with it and fails on a disagreement. Merging checks the incoming message first, then
 * changes the sketch, the variance aggregate and the count, in that order.
 */
#include "metricsrecorder/statistics_aggregator.h"

#include <limits>
#include <utility>

#include "keel/log/check.h"
#include "keel/strings/str_cat.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/dist_proc/aggregation/proto/variance.pb.h"

namespace drelm::orvik::metricsrecorder {

using dist_proc::aggregation::AggregatorStateProto;
using dist_proc::aggregation::KLLQuantile;
using dist_proc::aggregation::KLLQuantileOptions;
using dist_proc::aggregation::Variance;

keel::StatusOr<std::unique_ptr<StatisticsAggregator>> StatisticsAggregator::Create(
    const KLLQuantileOptions& options) {
  keel::StatusOr<std::unique_ptr<KLLQuantile<int64_t>>> quantiles =
      KLLQuantile<int64_t>::Create(options);
  if (!quantiles.ok()) return std::move(quantiles).status();
  // The constructor that takes a finished sketch is private, so std::make_unique could not call
  // it.
  return std::unique_ptr<StatisticsAggregator>(new StatisticsAggregator(std::move(*quantiles)));
}

StatisticsAggregator::StatisticsAggregator(const KLLQuantileOptions& options) {
  keel::StatusOr<std::unique_ptr<KLLQuantile<int64_t>>> quantiles =
      KLLQuantile<int64_t>::Create(options);
  CHECK_OK(quantiles);
  quantiles_ = std::move(*quantiles);
  variance_ = std::make_unique<Variance>();
}

StatisticsAggregator::StatisticsAggregator(std::unique_ptr<KLLQuantile<int64_t>> quantiles)
    : quantiles_(std::move(quantiles)), variance_(std::make_unique<Variance>()) {}

void StatisticsAggregator::Add(int64_t value) {
  quantiles_->Add(value);
  // A double holds integers exactly only up to 2^53 in magnitude, so larger values reach the mean
  // and variance rounded, while the sketch keeps them as int64.
  variance_->Add(static_cast<double>(value));
  ++num_values_;
}

keel::StatusOr<StatisticsProto> StatisticsAggregator::ToProto() {
  StatisticsProto statistics;
  statistics.set_num_values(num_values_);

  // A temporary state: only its mean and scaled variance are copied into the summary, whereas the
  // sketch's state is stored whole.
  AggregatorStateProto variance_state;
  if (!variance_->SerializeToProto(&variance_state)) {
    return keel::InternalError("Could not extract variance aggregator state");
  }
  if (variance_state.type() != dist_proc::aggregation::VARIANCE) {
    return keel::InternalError(keel::StrCat("Variance aggregator state was invalid, type: ",
                                            static_cast<int>(variance_state.type())));
  }
  if (variance_state.num_values() != num_values_) {
    return keel::InternalError(
        keel::StrCat("Variance aggregator state (num_values = ", variance_state.num_values(),
                     ") did not match tracked num_values = ", num_values_));
  }
  const auto& moments = variance_state.GetExtension(dist_proc::aggregation::variance_state);
  statistics.set_mean(moments.mean());
  statistics.set_scaled_variance(moments.scaled_variance());

  // Saved in place, directly into the summary. On an error below, the half-filled message is
  // dropped with this local variable and the caller gets only the status.
  AggregatorStateProto* sketch = statistics.mutable_kll_sketch();
  if (!quantiles_->SerializeToProto(sketch)) {
    return keel::InternalError("Could not extract quantile aggregator state");
  }
  if (sketch->type() != dist_proc::aggregation::KLL_QUANTILES) {
    return keel::InternalError(keel::StrCat("Quantile aggregator state was invalid, type: ",
                                            static_cast<int>(sketch->type())));
  }
  if (sketch->num_values() != num_values_) {
    return keel::InternalError(
        keel::StrCat("Quantile aggregator state (num_values = ", sketch->num_values(),
                     ") did not match tracked num_values = ", num_values_));
  }
  return statistics;
}

keel::Status StatisticsAggregator::Merge(const StatisticsProto& statistics) {
  const int64_t count = statistics.num_values();
  // An absent sketch reads as the default message with a count of 0, so it passes the count
  // comparison below only when the statistics also claim 0 values.
  const AggregatorStateProto& sketch = statistics.kll_sketch();
  // Everything is checked before the sketch changes: a refusal after it had
  // merged would force the caller to drop every value recorded here.
  if (count < 0) {
    return keel::InvalidArgumentError(
        keel::StrCat("Statistics num_values must not be negative, found ", count));
  }
  if (sketch.num_values() != count) {
    return keel::InvalidArgumentError(
        keel::StrCat("Quantile aggregator state (num_values = ", sketch.num_values(),
                     ") did not match the statistics' num_values = ", count));
  }
  // Compares by subtraction because the sum itself could overflow. The count is known not to be
  // negative here, so the subtraction cannot: with 3 values held and the int64 maximum arriving,
  // the test is 3 > 0 and the merge is refused.
  if (num_values_ > std::numeric_limits<int64_t>::max() - count) {
    return keel::InvalidArgumentError(keel::StrCat("Merging ", count, " values into statistics of ",
                                                   num_values_, " would overflow the count"));
  }
  // The message carries no variance state of its own, so one is rebuilt from its count, mean and
  // scaled variance in the form the variance aggregate merges from.
  AggregatorStateProto moments;
  moments.set_type(dist_proc::aggregation::VARIANCE);
  moments.set_num_values(count);
  auto* saved = moments.MutableExtension(dist_proc::aggregation::variance_state);
  saved->set_mean(statistics.mean());
  saved->set_scaled_variance(statistics.scaled_variance());
  // The variance aggregate holds num_values_ values, as the checks above
  // assume; its merge cannot refuse what they let through.
  if (!Variance::CanMerge(moments, variance_->count())) {
    return keel::InternalError("Variance aggregator refused the statistics");
  }

  // The sketch goes first because it can still refuse its state for reasons not checked above; the
  // variance aggregate and the count are then untouched.
  keel::Status status = quantiles_->MergeFromProtoWithStatus(sketch);
  if (!status.ok()) return keel::Status(std::move(status), keel::SourceLocation::current());
  status = variance_->MergeFromProtoWithStatus(moments);
  if (!status.ok()) return keel::Status(std::move(status), keel::SourceLocation::current());
  // Raised only after both merges have succeeded, so the count matches what the two parts hold.
  num_values_ += count;
  return keel::OkStatus();
}

}  // namespace drelm::orvik::metricsrecorder
