// The variance aggregate: Welford's update, the pooled merge, the sample
// variance, its saved state and the states it refuses.

#include "dist_proc/aggregation/variance.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "protos/dist_proc/aggregation/proto/variance.pb.h"
#include "testing/status_matchers.h"

namespace dist_proc::aggregation {
namespace {

using namespace std::string_literals;

// Feeds small streams whose moments can be worked out by hand, compares split and whole streams,
// saves and restores a state, and tries states that must be refused. State builds a saved state
// directly, without an aggregate, so the tests can hold counts and moments that Add would not
// produce. It leaves encoding_version unset, which reads as the accepted version 1.
AggregatorStateProto State(int64_t count, double mean, double scaled_variance) {
  AggregatorStateProto state;
  state.set_type(VARIANCE);
  state.set_num_values(count);
  VarianceStateProto* saved = state.MutableExtension(variance_state);
  saved->set_mean(mean);
  saved->set_scaled_variance(scaled_variance);
  return state;
}

TEST(VarianceTest, WelfordUpdate) {
  Variance variance;
  // The sum is 40, so the mean is 5, and the squared deviations 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16
  // make 32.
  for (double x : {2, 4, 4, 4, 5, 5, 7, 9}) EXPECT_TRUE(variance.Add(x));
  EXPECT_EQ(variance.count(), 8);
  EXPECT_DOUBLE_EQ(variance.mean(), 5);
  EXPECT_DOUBLE_EQ(variance.scaled_variance(), 32);
  EXPECT_DOUBLE_EQ(variance.Result(), 32.0 / 7);

  Variance none;
  EXPECT_EQ(none.Result(), 0);
  none.Add(3.5);
  EXPECT_EQ(none.Result(), 0);
  const AggregatorStatsProto stats = none.GetStats();
  EXPECT_EQ(stats.num_values(), 1);
  EXPECT_EQ(stats.GetExtension(variance_stats).variance(), 0);
  EXPECT_EQ(stats.GetExtension(variance_stats).mean(), 3.5);

  variance.Reset();
  EXPECT_EQ(variance.count(), 0);
  EXPECT_EQ(variance.mean(), 0);
  EXPECT_EQ(variance.scaled_variance(), 0);
}

TEST(VarianceTest, PooledMergeIsExact) {
  Variance a;
  for (double x : {1, 1}) a.Add(x);
  Variance b;
  for (double x : {3, 3}) b.Add(x);
  // The means differ by 2 and neither side has spread of its own, so the scaled variance is 4 * 2
  // * 2 / 4 = 4. The mean is (3 * 2 + 1 * 2) / 4 = 2.
  ASSERT_TRUE(b.MergeFromAggregator(a));
  EXPECT_EQ(b.count(), 4);
  EXPECT_EQ(b.mean(), 2);
  EXPECT_EQ(b.scaled_variance(), 4);
  EXPECT_EQ(a.count(), 2);

  // Merging the parts of a stream gives what adding it whole gives.
  std::mt19937_64 gen(4);
  std::normal_distribution<double> normal(100, 15);
  Variance whole;
  Variance parts[3];
  for (int i = 0; i < 30000; ++i) {
    const double x = normal(gen);
    whole.Add(x);
    parts[i % 3].Add(x);
  }
  ASSERT_OK(parts[0].MergeFromAggregatorWithStatus(parts[1]));
  ASSERT_OK(parts[0].MergeFromAggregatorWithStatus(parts[2]));
  EXPECT_EQ(parts[0].count(), whole.count());
  // The parts take the values in another order, so rounding differs and a tolerance is needed. The
  // 225 below is the generator's deviation of 15, squared.
  EXPECT_NEAR(parts[0].mean(), whole.mean(), 1e-9);
  EXPECT_NEAR(parts[0].Result(), whole.Result(), 1e-6);
  EXPECT_NEAR(whole.Result(), 225, 10);

  // Into itself: the count doubles and the sample variance barely moves.
  Variance self = a;
  self.Add(2);
  // Works because PooledMerge takes the other side's numbers by value, before it changes this
  // object's fields.
  ASSERT_TRUE(self.MergeFromAggregator(self));
  EXPECT_EQ(self.count(), 6);
}

TEST(VarianceTest, SavedStateAndItsMergeBack) {
  Variance variance;
  for (double x : {0.1, 0.2, 0.7}) variance.Add(x);
  AggregatorStateProto state;
  // Left-over values that SerializeToProto must clear; a version of 3 that survived would make the
  // merge back fail.
  state.set_value_type(4);
  state.set_encoding_version(3);
  ASSERT_TRUE(variance.SerializeToProto(&state));
  EXPECT_EQ(state.type(), VARIANCE);
  EXPECT_EQ(state.num_values(), 3);
  EXPECT_FALSE(state.has_value_type());
  EXPECT_FALSE(state.has_encoding_version());
  EXPECT_EQ(state.GetExtension(variance_state).mean(), variance.mean());
  EXPECT_EQ(state.GetExtension(variance_state).scaled_variance(), variance.scaled_variance());

  // Into an empty aggregate the pooled term is multiplied by a count of 0, so the scaled variance
  // comes back exactly.
  Variance back;
  ASSERT_OK(back.MergeFromProtoWithStatus(state));
  EXPECT_EQ(back.count(), 3);
  EXPECT_EQ(back.scaled_variance(), variance.scaled_variance());
  // mean * 3 / 3 loses the last bit for these values.
  EXPECT_NEAR(back.mean(), variance.mean(), 1e-15);

  EXPECT_FALSE(variance.SerializeToProto(nullptr));
  EXPECT_EQ(variance.SerializeToProtoWithStatus(nullptr).message(),
            "SerializeToProto returned false; see ERROR log");
}

TEST(VarianceTest, RefusedStatesChangeNothing) {
  // Each refused state breaks one condition of CanMerge and meets the others. The largest count
  // fails because 2, the count already held, exceeds max - max = 0.
  AggregatorStateProto wrong_version = State(2, 1, 1);
  wrong_version.set_encoding_version(2);
  AggregatorStateProto wrong_type = State(2, 1, 1);
  wrong_type.set_type(KLL_QUANTILES);
  AggregatorStateProto no_extension = State(2, 1, 1);
  no_extension.ClearExtension(variance_state);
  for (const AggregatorStateProto& state :
       {State(-1, 1, 1), wrong_type, wrong_version, no_extension,
        State(std::numeric_limits<int64_t>::max(), 1, 1)}) {
    Variance variance;
    // 1 and 5 give mean 3 and scaled variance 8, so a merge that changed a field before refusing
    // would show.
    variance.Add(1);
    variance.Add(5);
    EXPECT_FALSE(variance.MergeFromProto(state));
    keel::Status status = variance.MergeFromProtoWithStatus(state);
    EXPECT_THAT(status, mv_testing::StatusIs(keel::StatusCode::kInternal));
    EXPECT_EQ(status.message(), "MergeFromProto returned false; see ERROR log");
    EXPECT_EQ(variance.count(), 2);
    EXPECT_EQ(variance.mean(), 3);
    EXPECT_EQ(variance.scaled_variance(), 8);
  }

  // A count of 0 into an empty aggregate succeeds and changes nothing;
  // absent moments read 0.
  Variance empty;
  // PooledMerge returns early when both counts are 0, so the 7s are not taken over.
  ASSERT_TRUE(empty.MergeFromProto(State(0, 7, 7)));
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.mean(), 0);
  AggregatorStateProto bare;
  bare.set_type(VARIANCE);
  bare.set_num_values(4);
  // Creating the extension without setting its fields still makes it present, which is what
  // CanMerge asks for.
  bare.MutableExtension(variance_state);
  ASSERT_TRUE(empty.MergeFromProto(bare));
  EXPECT_EQ(empty.count(), 4);
  EXPECT_EQ(empty.mean(), 0);
  EXPECT_EQ(empty.scaled_variance(), 0);
}

TEST(VarianceTest, BookkeepingOperations) {
  Variance variance;
  EXPECT_EQ(variance.MemoryUsage(), static_cast<int64_t>(sizeof(Variance)));
  auto it = variance.CreateResultIterator();
  EXPECT_TRUE(it->Done());
  EXPECT_EQ(it->value(), 0.0);
}

}  // namespace
}  // namespace dist_proc::aggregation
