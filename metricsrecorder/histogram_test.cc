// Bucket bounds of the four configurations, exponential spacing, bucketing
// and refusals, and that counting allocates nothing.

#include "metricsrecorder/histogram.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/counting_allocator.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kTop = std::numeric_limits<int64_t>::max();

// Returns the shared template itself, so a test that counts must copy it first or it would disturb
// the other tests.
const Histogram& Config(int64_t metric) {
  const HistogramConfigs* configs = GetDefaultHistogramConfigs();
  auto it = configs->find(metric);
  EXPECT_NE(it, configs->end()) << metric;
  return it->second;
}

TEST(HistogramTest, CpuUsageBoundsAreEveryEvenNumberToOneHundred) {
  std::vector<int64_t> expected;
  for (int64_t b = 0; b <= 100; b += 2) expected.push_back(b);
  expected.push_back(kTop);
  const Histogram& h = Config(10001);
  // 51 even numbers from 0 to 100 plus the top. The minimum step of 2 wins throughout: 49 steps of
  // 2 lead exactly from 2 to 100, and geometric steps start out smaller than that average.
  EXPECT_EQ(h.bounds().size(), 52u);
  EXPECT_THAT(h.bounds(), ElementsAreArray(expected));
  EXPECT_EQ(h.buckets().size(), 51u);
  EXPECT_TRUE(h.empty());
}

TEST(HistogramTest, NetworkRateBounds) {
  for (int64_t metric : {10005, 10006}) {
    SCOPED_TRACE(metric);
    const std::vector<int64_t>& b = Config(metric).bounds();
    ASSERT_EQ(b.size(), 53u);
    // Up to 16000 the minimum step of 1000 wins: from 15000 the geometric candidate is about
    // 15991, below 16000. From 16000 it is 17057, above 17000, so spacing is geometric from there
    // on.
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(b[static_cast<size_t>(i)], i * 1000) << i;
    EXPECT_THAT(std::vector<int64_t>(b.begin() + 17, b.begin() + 21),
                ElementsAre(17057, 18183, 19384, 20664));
    EXPECT_THAT(std::vector<int64_t>(b.end() - 4, b.end()),
                ElementsAre(131994, 140709, 150000, kTop));
    // Buckets are found by lower <= value < upper, so bounds must rise strictly or some buckets
    // could never be hit.
    for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]) << i;
  }
}

TEST(HistogramTest, FrameTimeBoundsHaveNoTop) {
  const std::vector<int64_t>& b = Config(10008).bounds();
  ASSERT_EQ(b.size(), 86u);
  // The indexes checked are the last bound of each step size and the first of the next: steps of 1
  // end at 34, of 2 at 50, of 4 at 150 and of 50 at 1000.
  EXPECT_EQ(b[34], 34);
  EXPECT_EQ(b[35], 36);
  EXPECT_EQ(b[42], 50);
  EXPECT_EQ(b[43], 54);
  EXPECT_EQ(b[67], 150);
  EXPECT_EQ(b[68], 200);
  EXPECT_EQ(b[84], 1000);
  EXPECT_EQ(b[85], 2000);
  EXPECT_EQ(Config(10008).buckets().size(), 85u);
}

TEST(HistogramTest, OnlyTheFourMetricsAreConfigured) {
  EXPECT_EQ(GetDefaultHistogramConfigs()->size(), 4u);
  // Repeated calls must give the same table, not a fresh one.
  EXPECT_EQ(GetDefaultHistogramConfigs(), GetDefaultHistogramConfigs());
  EXPECT_FALSE(GetDefaultHistogramConfigs()->contains(10002));
}

// A value and the bounds of the one bucket expected to count it.
struct BucketCase {
  int64_t metric;
  int64_t value;
  int64_t lower;
  int64_t upper;
};

TEST(HistogramTest, ValuesLandInTheirBuckets) {
  // Besides plain hits, the cases cover a value on a bound (100), one between bounds (35 falls in
  // 34 to 36), one past the last bound (5000), and the largest int64, which lies below no upper
  // bound and so lands in the last bucket.
  const BucketCase cases[] = {
      {10001, 50, 50, 52},          {10001, 100, 100, kTop},
      {10001, 101, 100, kTop},      {10001, 0, 0, 2},
      {10008, 34, 34, 36},          {10008, 35, 34, 36},
      {10008, 5000, 1000, 2000},    {10008, 1999, 1000, 2000},
      {10005, 16999, 16000, 17057}, {10005, 150000, 150000, kTop},
      {10006, kTop, 150000, kTop},
  };
  for (const BucketCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metric << " " << c.value);
    Histogram h = Config(c.metric);
    EXPECT_TRUE(h.Add(c.value));
    EXPECT_FALSE(h.empty());
    // Counting the non-empty buckets shows that the value was counted once and in no second
    // bucket.
    int counted = 0;
    for (const Histogram::Bucket& bucket : h.buckets()) {
      if (bucket.count == 0) continue;
      ++counted;
      EXPECT_EQ(bucket.lower, c.lower);
      EXPECT_EQ(bucket.upper, c.upper);
      EXPECT_EQ(bucket.count, 1);
    }
    EXPECT_EQ(counted, 1);
  }
}

TEST(HistogramTest, RefusedValuesChangeNothing) {
  Histogram h = Config(10001);
  EXPECT_FALSE(h.Add(-1));
  EXPECT_FALSE(h.Add(std::numeric_limits<int64_t>::min()));
  EXPECT_TRUE(h.empty());
  for (const auto& bucket : h.buckets()) EXPECT_EQ(bucket.count, 0);

  // One bound makes no pair, hence no bucket, so even the value equal to that bound is refused.
  Histogram single({0});
  EXPECT_TRUE(single.buckets().empty());
  EXPECT_FALSE(single.Add(0));
  EXPECT_TRUE(single.empty());
  Histogram none;
  EXPECT_FALSE(none.Add(5));
}

TEST(HistogramTest, ExponentialBoundsFromZero) {
  const Histogram h = MakeExponentialBucketBounds(10, 5, 0, 1000);
  const std::vector<int64_t>& b = h.bounds();
  ASSERT_EQ(b.size(), 12u);  // n + 2
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 5);
  EXPECT_EQ(b[10], 1000);
  EXPECT_EQ(b[11], kTop);
  // Stops before index 10: max is appended without a check against the minimum step, so only the
  // bounds before it keep that distance.
  for (size_t i = 2; i < 10; ++i) EXPECT_GE(b[i] - b[i - 1], 5) << i;
}

TEST(HistogramTest, CopiesAreIndependentAndCountingAllocatesNothing) {
  Histogram h = Config(10008);
  // Created after the copy, since copying the two vectors allocates; only the Add calls are
  // measured.
  mv_testing::AllocationCounter counter;
  for (int64_t v = 0; v < 3000; ++v) ASSERT_TRUE(h.Add(v));
  EXPECT_EQ(counter.allocations(), 0);
  // Counting in the copy must leave the shared template untouched.
  EXPECT_TRUE(Config(10008).empty());
  int64_t total = 0;
  for (const auto& bucket : h.buckets()) total += bucket.count;
  EXPECT_EQ(total, 3000);
  EXPECT_EQ(h.buckets().back().count, 2000);  // 1000 to 2999 land in 1000..2000
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
