// The statistics of a summarized metric: the summary of added values, merges
// of host statistics, and the merges it refuses without losing what was
// recorded.

#include "metricsrecorder/statistics_aggregator.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "protos/dist_proc/aggregation/proto/variance.pb.h"
#include "testing/status_matchers.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using dist_proc::aggregation::AggregatorStateProto;
using dist_proc::aggregation::KLLQuantileOptions;

// Takes the aggregator by non-const reference because ToProto is not const. A failure is recorded
// without ending the test, so an empty message is returned instead of reading a value that is not
// there.
StatisticsProto Summary(StatisticsAggregator& aggregator) {
  keel::StatusOr<StatisticsProto> statistics = aggregator.ToProto();
  EXPECT_OK(statistics);
  return statistics.ok() ? *statistics : StatisticsProto();
}

// The statistics of `values` as another process would report them.
StatisticsProto Reported(std::initializer_list<int64_t> values) {
  StatisticsAggregator other{KLLQuantileOptions()};
  for (int64_t v : values) other.Add(v);
  return Summary(other);
}

TEST(StatisticsAggregatorTest, SummarizesAddedValues) {
  StatisticsAggregator aggregator{KLLQuantileOptions()};
  EXPECT_EQ(aggregator.quantiles().sketch().k(), 4096);
  for (int64_t v : {1, 2, 3}) aggregator.Add(v);
  const StatisticsProto statistics = Summary(aggregator);
  EXPECT_EQ(statistics.num_values(), 3);
  EXPECT_EQ(statistics.mean(), 2);
  // The scaled variance is the sum of squared distances from the mean, not divided by the count:
  // for 1, 2, 3 around 2 it is 1 + 0 + 1 = 2.
  EXPECT_EQ(statistics.scaled_variance(), 2);
  ASSERT_TRUE(statistics.has_kll_sketch());
  EXPECT_EQ(statistics.kll_sketch().type(), dist_proc::aggregation::KLL_QUANTILES);
  EXPECT_EQ(statistics.kll_sketch().num_values(), 3);
  EXPECT_TRUE(statistics.kll_sketch().HasExtension(dist_proc::aggregation::kll_quantiles_state));
  EXPECT_TRUE(statistics.IsInitialized());

  // Nothing changes: the same summary again.
  EXPECT_EQ(Summary(aggregator).SerializeAsString(), statistics.SerializeAsString());

  // An empty aggregator summarizes too.
  StatisticsAggregator empty{KLLQuantileOptions()};
  const StatisticsProto none = Summary(empty);
  EXPECT_EQ(none.num_values(), 0);
  // Checks presence and not values: the fields must be set even when nothing was added.
  EXPECT_TRUE(none.has_mean() && none.has_scaled_variance() && none.has_kll_sketch());
}

TEST(StatisticsAggregatorTest, MergesReportedStatistics) {
  StatisticsAggregator aggregator{KLLQuantileOptions()};
  for (int64_t v : {1, 2, 3}) aggregator.Add(v);
  ASSERT_OK(aggregator.Merge(Reported({10, 20, 30, 40, 50})));
  EXPECT_EQ(aggregator.num_values(), 8);
  const StatisticsProto statistics = Summary(aggregator);
  EXPECT_EQ(statistics.num_values(), 8);
  // The sums are 6 recorded here and 150 reported, so the mean is 156 / 8 = 19.5.
  EXPECT_DOUBLE_EQ(statistics.mean(), 156.0 / 8);
  EXPECT_EQ(aggregator.quantiles().min(), 1);
  EXPECT_EQ(aggregator.quantiles().max(), 50);
  EXPECT_EQ(aggregator.variance().count(), 8);

  // The same as adding every value here.
  StatisticsAggregator direct{KLLQuantileOptions()};
  for (int64_t v : {1, 2, 3, 10, 20, 30, 40, 50}) direct.Add(v);
  // Compared with a tolerance, since merging two aggregates and adding the values one by one may
  // round differently.
  EXPECT_NEAR(Summary(direct).scaled_variance(), statistics.scaled_variance(), 1e-9);
}

// Each message below is built to get past the checks that come before the one it is meant for, and
// the exact error text shows which check refused it.
TEST(StatisticsAggregatorTest, RefusedStatisticsLoseNothingRecordedHere) {
  StatisticsProto mismatched = Reported({4, 5, 6, 7, 8});
  mismatched.set_num_values(4);  // the sketch still says 5
  StatisticsProto variance_sketch = Reported({4});
  // The counts still agree at 1, so this passes the aggregator's own checks and is refused by the
  // sketch's merge.
  variance_sketch.mutable_kll_sketch()->set_type(dist_proc::aggregation::VARIANCE);
  StatisticsProto negative = Reported({4});
  negative.set_num_values(-2);
  // Changed along with the count above, so that the two agree and only the test for a negative
  // count can refuse the message.
  negative.mutable_kll_sketch()->set_num_values(-2);
  StatisticsProto no_sketch = Reported({4, 5});
  // A missing sketch counts as 0 values, which contradicts the 2 that the statistics claim.
  no_sketch.clear_kll_sketch();
  StatisticsProto huge = Reported({4});
  huge.set_num_values(std::numeric_limits<int64_t>::max());
  // Both counts are at the maximum, so they match and the merge gets as far as the overflow test,
  // which fails because 3 values are already held.
  huge.mutable_kll_sketch()->set_num_values(std::numeric_limits<int64_t>::max());
  StatisticsProto bad_level = Reported({4, 5});
  // Only the stored values are damaged; type and counts stay as reported, so the refusal comes
  // from inside the sketch's merge, the last point where one is expected.
  bad_level.mutable_kll_sketch()
      ->MutableExtension(dist_proc::aggregation::kll_quantiles_state)
      ->mutable_compactors(0)
      ->set_packed_values("\x85");

  struct Case {
    StatisticsProto statistics;
    std::string text;
  };
  for (const Case& c : {
           Case{mismatched,
                "Quantile aggregator state (num_values = 5) did not match the statistics' "
                "num_values = 4"},
           Case{variance_sketch, "No kll quantiles state in proto."},
           Case{negative, "Statistics num_values must not be negative, found -2"},
           Case{no_sketch,
                "Quantile aggregator state (num_values = 0) did not match the statistics' "
                "num_values = 2"},
           Case{huge,
                "Merging 9223372036854775807 values into statistics of 3 would overflow "
                "the count"},
           Case{bad_level, "Error while parsing packed_values in compactors."},
       }) {
    // A new aggregator for each case, so that one refused merge cannot influence the next.
    StatisticsAggregator aggregator{KLLQuantileOptions()};
    for (int64_t v : {1, 2, 3}) aggregator.Add(v);
    // The serialized summary covers the sketch, mean and variance, so comparing it afterwards also
    // reveals a partial merge that the count of 3 alone would not show.
    const std::string before = Summary(aggregator).SerializeAsString();
    const keel::Status status = aggregator.Merge(c.statistics);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.text);
    EXPECT_EQ(aggregator.num_values(), 3);
    EXPECT_EQ(Summary(aggregator).SerializeAsString(), before) << c.text;
  }
}

TEST(StatisticsAggregatorTest, CreationRefusesWhatTheSketchRefuses) {
  KLLQuantileOptions options;
  // One below the smallest accepted k, so Create must pass the sketch's own error on to its
  // caller.
  options.k = 2;
  keel::StatusOr<std::unique_ptr<StatisticsAggregator>> aggregator =
      StatisticsAggregator::Create(options);
  EXPECT_THAT(aggregator, mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  EXPECT_EQ(aggregator.status().message(), "Provided k:2 but k needs to be >= 3.");

  // Options derived from a reported sketch.
  const StatisticsProto reported = Reported({1, 2});
  // The route for statistics that come from elsewhere: read the options out of the reported
  // sketch, create an aggregator with them, then merge the same statistics into it.
  keel::StatusOr<KLLQuantileOptions> derived =
      dist_proc::aggregation::KLLQuantileOptionsFromProto(reported.kll_sketch());
  ASSERT_OK(derived);
  // Reuses the variable that held the error, replacing it with the new aggregator.
  aggregator = StatisticsAggregator::Create(*derived);
  ASSERT_OK(aggregator);
  ASSERT_OK((*aggregator)->Merge(reported));
  EXPECT_EQ((*aggregator)->num_values(), 2);
}

TEST(StatisticsAggregatorDeathTest, TheConstructorEndsTheProcessOnRefusedOptions) {
  KLLQuantileOptions options;
  options.k = 1;
  // The statement runs in a child process, so the test itself survives; the text must appear in
  // what the child writes to stderr.
  EXPECT_DEATH(StatisticsAggregator{options}, "Provided k:1 but k needs to be >= 3.");
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
