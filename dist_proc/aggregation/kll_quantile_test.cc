// KLLQuantile as its users see it: creation and its refusals, exact min, max
// and count, weights, live merges, memory use and the bookkeeping operations,
// and the logged failures of the boolean forms.

#include "dist_proc/aggregation/kll_quantile.h"

#include <cstdint>
#include <random>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_matchers.h"
#include "testing/status_matchers.h"

namespace dist_proc::aggregation {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The generator is borrowed and must outlive the returned sketch. Without one the sketch seeds its
// own, so tests that omit it should not depend on which items a compaction keeps.
std::unique_ptr<KLLQuantile<int64_t>> Make(KLLQuantileOptions options,
                                           std::mt19937_64* gen = nullptr) {
  if (gen != nullptr) options.random_source = keel::BitGenRef(*gen);
  keel::StatusOr<std::unique_ptr<KLLQuantile<int64_t>>> quantile =
      KLLQuantile<int64_t>::Create(options);
  EXPECT_OK(quantile);
  return std::move(*quantile);
}

KLLQuantileOptions WithK(int32_t k) {
  KLLQuantileOptions options;
  options.k = k;
  return options;
}

// The default options leave k at 0, so 4096 is the size derived from inv_eps 1000 and inv_delta
// 100000. A new sketch starts with one level and no sampler.
TEST(KLLQuantileTest, CreatesTheRecordersSketch) {
  auto quantile = Make(KLLQuantileOptions());
  EXPECT_EQ(quantile->sketch().k(), 4096);
  EXPECT_EQ(quantile->sketch().inv_eps(), 1000);
  EXPECT_EQ(quantile->num_values(), 0);
  EXPECT_EQ(quantile->value_type(), 4);
  EXPECT_EQ(quantile->sketch().compactors().size(), 1u);
  EXPECT_EQ(quantile->sketch().sampler(), nullptr);
}

// The negative k is refused by KLLQuantile::Create itself and the others by the core it creates.
// The last two cases leave k at 0, because inv_eps and inv_delta are checked when a size must be
// derived.
TEST(KLLQuantileTest, CreateRefusals) {
  struct Case {
    KLLQuantileOptions options;
    std::string text;
  };
  KLLQuantileOptions small_eps;
  small_eps.inv_eps = 0;
  KLLQuantileOptions small_delta;
  small_delta.inv_delta = 1;
  for (const Case& c :
       {Case{WithK(-1), "k must be >= 0"}, Case{WithK(1), "Provided k:1 but k needs to be >= 3."},
        Case{WithK(2), "Provided k:2 but k needs to be >= 3."},
        Case{small_eps, "Provided inv_eps:0 but inv_eps needs to be >= 1."},
        Case{small_delta, "Provided inv_delta:1 but inv_delta needs to be >= 2."}}) {
    keel::StatusOr<std::unique_ptr<KLLQuantile<int64_t>>> quantile =
        KLLQuantile<int64_t>::Create(c.options);
    EXPECT_THAT(quantile, mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
    EXPECT_EQ(quantile.status().message(), c.text);
  }
  // 3 is the smallest explicit size accepted, the boundary to the refused 2.
  ASSERT_OK(KLLQuantile<int64_t>::Create(WithK(3)));
}

TEST(KLLQuantileTest, MinMaxAndCountAreExact) {
  std::mt19937_64 gen(1);
  auto quantile = Make(WithK(8), &gen);
  for (int64_t v : {7, -3, 7}) EXPECT_TRUE(quantile->Add(v));
  EXPECT_EQ(quantile->min(), -3);
  EXPECT_EQ(quantile->max(), 7);
  EXPECT_EQ(quantile->num_values(), 3);

  // Through many compactions too.
  for (int i = 0; i < 100000; ++i) quantile->Add(static_cast<int64_t>(gen() % 1000) - 500);
  quantile->Add(-100000);
  quantile->Add(100000);
  // Pushes more values through after the extremes, which shows that min and max do not depend on
  // those two items surviving in the levels.
  for (int i = 0; i < 1000; ++i) quantile->Add(0);
  EXPECT_EQ(quantile->min(), -100000);
  EXPECT_EQ(quantile->max(), 100000);
  // 3 first values, 100000 random ones, 2 extremes and 1000 zeros.
  EXPECT_EQ(quantile->num_values(), 101005);
}

TEST(KLLQuantileTest, WeightsCountAndPlace) {
  auto quantile = Make(KLLQuantileOptions());
  // 5 is 4 + 1, so the value is stored twice: at level 0 for weight 1 and at level 2 for weight 4.
  // The count rises by 5 although only two items are held.
  EXPECT_TRUE(quantile->AddWeighted(4, 5));
  EXPECT_EQ(quantile->num_values(), 5);
  EXPECT_EQ(quantile->sketch().num_items(), 2);
  EXPECT_THAT(quantile->sketch().compactors()[0], ElementsAre(4));
  EXPECT_THAT(quantile->sketch().compactors()[2], ElementsAre(4));
  // -9 is below the current minimum of 4, so a range update for an ignored weight would show up in
  // the checks that follow.
  EXPECT_TRUE(quantile->AddWeighted(-9, 0));
  EXPECT_TRUE(quantile->AddWeighted(-9, -4));
  EXPECT_EQ(quantile->num_values(), 5);
  EXPECT_EQ(quantile->min(), 4);
  EXPECT_TRUE(quantile->AddWeighted(-9, 1));
  EXPECT_EQ(quantile->min(), -9);
  EXPECT_EQ(quantile->max(), 4);
}

TEST(KLLQuantileTest, LiveMerges) {
  std::mt19937_64 gen(2);
  auto into = Make(KLLQuantileOptions(), &gen);
  into->Add(10);

  // An empty sketch changes nothing, not even k.
  auto empty = Make(WithK(16), &gen);
  ASSERT_OK(into->MergeFromAggregatorWithStatus(*empty));
  EXPECT_EQ(into->num_values(), 1);
  EXPECT_EQ(into->sketch().k(), 4096);

  // One level: k stays.
  auto one_level = Make(WithK(16), &gen);
  for (int64_t v : {3, 40}) one_level->Add(v);
  EXPECT_TRUE(into->MergeFromAggregator(*one_level));
  EXPECT_EQ(into->num_values(), 3);
  EXPECT_EQ(into->min(), 3);
  EXPECT_EQ(into->max(), 40);
  EXPECT_EQ(into->sketch().k(), 4096);

  // Two levels or more: the smaller k and inv_eps.
  KLLQuantileOptions coarse = WithK(16);
  coarse.inv_eps = 50;
  auto deep = Make(coarse, &gen);
  // 100 values are more than a sketch of k 16 keeps in one level, which gives this one the depth
  // the case needs.
  for (int i = 0; i < 100; ++i) deep->Add(i);
  ASSERT_OK(into->MergeFromAggregatorWithStatus(*deep));
  EXPECT_EQ(into->sketch().k(), 16);
  EXPECT_EQ(into->sketch().inv_eps(), 50);
  // 3 values from before and 100 from the deep sketch, whose 0 becomes the new minimum.
  EXPECT_EQ(into->num_values(), 103);
  EXPECT_EQ(into->min(), 0);
  EXPECT_EQ(deep->num_values(), 100);  // the other sketch is unchanged

  // Into itself: every count doubles.
  ASSERT_OK(into->MergeFromAggregatorWithStatus(*into));
  EXPECT_EQ(into->num_values(), 206);
  // 99 came from the deep sketch, and doubling the counts must not move it.
  EXPECT_EQ(into->max(), 99);

  // Reset keeps the lowered k.
  into->Reset();
  EXPECT_EQ(into->num_values(), 0);
  EXPECT_EQ(into->sketch().k(), 16);
  EXPECT_EQ(into->value_type(), 4);
}

TEST(KLLQuantileTest, MemoryStaysBoundedOverLongStreams) {
  std::mt19937_64 gen(3);
  auto quantile = Make(KLLQuantileOptions(), &gen);
  const int64_t fresh = quantile->MemoryUsage();
  EXPECT_GE(fresh, static_cast<int64_t>(sizeof(KLLQuantile<int64_t>)));
  int32_t most_items = 0;
  for (int i = 0; i < 2000000; ++i) {
    quantile->Add(static_cast<int64_t>(gen()));
    // Sampled after each addition, so a peak between two compactions is caught as well as the
    // final size.
    most_items = std::max(most_items, quantile->sketch().num_items());
  }
  EXPECT_LT(most_items, 12293);
  const int64_t used = quantile->MemoryUsage();
  // An int64_t item takes 8 bytes, so reserved storage must have grown by at least that much per
  // item held.
  EXPECT_GE(used, fresh + 8 * quantile->sketch().num_items());
  // Levels are released when compacted: well below a copy of the stream.
  EXPECT_LT(used, 600 * 1024);
}

TEST(KLLQuantileTest, BookkeepingOperations) {
  auto quantile = Make(KLLQuantileOptions());
  quantile->Add(1);
  // A serialized size of 0 shows that no field is set, even though a value has been added.
  EXPECT_EQ(quantile->GetStats().ByteSizeLong(), 0u);
  auto it = quantile->CreateResultIterator();
  EXPECT_TRUE(it->Done());
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->value(), 0);
  auto other = Make(KLLQuantileOptions());
  // Two separate sketches return the same address, so the result is shared and not held by each
  // object.
  EXPECT_EQ(&quantile->Result(), &other->Result());
}

TEST(KLLQuantileTest, BooleanFormsLogTheirStatus) {
  auto quantile = Make(KLLQuantileOptions());
  // Installed before the failing calls, so it sees exactly the lines they log.
  mv_testing::ScopedLogCapture capture;
  EXPECT_FALSE(quantile->SerializeToProto(nullptr));
  // The state has no value type, which reads as 0 against the sketch's 4. That check comes before
  // the aggregator type is looked at, so the logged text speaks of ValueOps and not of VARIANCE.
  AggregatorStateProto variance_state;
  variance_state.set_type(VARIANCE);
  variance_state.set_num_values(1);
  EXPECT_FALSE(quantile->MergeFromProto(variance_state));
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, keel::LogSeverity::kError);
  EXPECT_THAT(
      lines[0].text,
      StartsWith("Error serializing to proto: INVALID_ARGUMENT: aggregator_state is nullptr"));
  EXPECT_THAT(lines[1].text,
              StartsWith("Error merging from proto: INVALID_ARGUMENT: ValueOps in this and the "
                         "serialized aggregator must be compatible."));
}

}  // namespace
}  // namespace dist_proc::aggregation
