// The metrics queue: what makes it non-empty and how records are counted,
// histogram entries with and without buckets, summaries and counters keyed
// by (id, descriptor, details) compared by serialization, statistics merges
// and their refusals, and that keyed updates of existing entries allocate
// nothing.

#include "metricsrecorder/metrics_queue.h"

#include <string>

#include "gtest/gtest.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "testing/counting_allocator.h"
#include "testing/status_matchers.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using dist_proc::aggregation::KLLQuantileOptions;

RecordDetails Package(const std::string& name, int32_t version = 0) {
  // A version of 0 leaves the field unset, so the message serializes like one where only the name
  // was set.
  RecordDetails details;
  details.mutable_package_details()->set_package_name(name);
  if (version != 0) details.mutable_package_details()->set_version_code(version);
  return details;
}

ElapsedRecord Counter(int64_t event, std::optional<int64_t> descriptor = std::nullopt,
                      std::optional<RecordDetails> details = std::nullopt) {
  ElapsedRecord r;
  r.event = event;
  // Starts at 1, as a counter does after a first step of one.
  r.count = 1;
  r.descriptor = descriptor;
  r.details = std::move(details);
  return r;
}

StatisticsProto Reported(std::initializer_list<int64_t> values) {
  // A second aggregator with default options produces the statistics, so they carry a real sketch
  // that the tests can merge or spoil.
  StatisticsAggregator other{KLLQuantileOptions()};
  for (int64_t v : values) other.Add(v);
  keel::StatusOr<StatisticsProto> statistics = other.ToProto();
  EXPECT_OK(statistics);
  return *statistics;
}

class MetricsQueueTest : public ::testing::Test {
 protected:
  // The tests rely on these defaults having buckets for metrics 10001 and 10008 and none for
  // 10002. No summary options are configured.
  MetricsQueue queue_{*GetDefaultHistogramConfigs()};
};

TEST_F(MetricsQueueTest, CountsEveryKindOfRecord) {
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.RecordCount(), 0);
  for (int64_t e : {1, 2}) {
    InstantRecord instant;
    instant.event = e;
    queue_.AddInstant(instant);
  }
  queue_.AddElapsed(Counter(3));
  for (int64_t e : {10, 11, 12}) EXPECT_EQ(queue_.AddHighFrequency(Counter(e)), nullptr);
  for (int64_t d : {1, 2, 3}) EXPECT_EQ(queue_.AddDescriptorCounter(Counter(20, d)), nullptr);
  EXPECT_TRUE(queue_.AddHistogramValue(10001, 50, nullptr));
  queue_.AddSummarizedValue(30001, 7, nullptr);
  EXPECT_FALSE(queue_.IsEmpty());
  // Two instants, one elapsed record, three high-frequency counters, three descriptor counters,
  // one histogram and one summary make 11. Event 20 counts three times because its descriptors
  // differ.
  EXPECT_EQ(queue_.RecordCount(), 2 + 1 + 3 + 3 + 1 + 1);
}

TEST_F(MetricsQueueTest, HistogramEntriesThatCountedNothingMakeNoRecord) {
  // An unconfigured metric: an entry without buckets.
  EXPECT_FALSE(queue_.AddHistogramValue(10002, 5, nullptr));
  // A configured metric with a negative value: the entry stays empty.
  EXPECT_FALSE(queue_.AddHistogramValue(10001, -1, nullptr));
  EXPECT_EQ(queue_.histograms().size(), 2u);
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.RecordCount(), 0);

  EXPECT_TRUE(queue_.AddHistogramValue(10001, 3, nullptr));
  EXPECT_FALSE(queue_.IsEmpty());
  // The value 3 lands in the entry left by the refused -1, and the entry of 10002 still counts
  // nothing, so there is one record and not two.
  EXPECT_EQ(queue_.RecordCount(), 1);
}

TEST_F(MetricsQueueTest, DetailsKeyEntriesByTheirSerialization) {
  const RecordDetails a = Package("app.one");
  RecordDetails a_again;
  a_again.mutable_package_details()->set_package_name("app.one");
  const RecordDetails b = Package("app.one", 2);

  queue_.AddSummarizedValue(30001, 1, nullptr);
  queue_.AddSummarizedValue(30001, 2, &a);
  queue_.AddSummarizedValue(30001, 3, &a_again);
  queue_.AddSummarizedValue(30001, 4, &b);
  queue_.AddSummarizedValue(30002, 5, &a);
  // Five values give four keys: 30001 without details, 30001 with a (values 2 and 3), 30001 with
  // b, and 30002 with a. The version alone sets b apart from a.
  ASSERT_EQ(queue_.summaries().size(), 4u);
  auto it = queue_.summaries().find(EventKeyRef{30001, 0, &a});
  ASSERT_NE(it, queue_.summaries().end());
  EXPECT_EQ(it->second->num_values(), 2);
  // Present but empty details are not "no details".
  RecordDetails empty;
  // This must miss both the entry without details, since null never equals a message, and the
  // entry for a, whose bytes differ.
  EXPECT_EQ(queue_.summaries().find(EventKeyRef{30001, 0, &empty}), queue_.summaries().end());

  EXPECT_TRUE(queue_.AddHistogramValue(10008, 5, &a));
  EXPECT_TRUE(queue_.AddHistogramValue(10008, 6, &a_again));
  EXPECT_TRUE(queue_.AddHistogramValue(10008, 7, nullptr));
  // Values 5 and 6 share the entry for equal details, and 7 goes to the one without.
  EXPECT_EQ(queue_.histograms().size(), 2u);
}

TEST_F(MetricsQueueTest, CountersKeepOneEntryPerKey) {
  ElapsedRecord* existing = queue_.AddHighFrequency(Counter(5));
  EXPECT_EQ(existing, nullptr);
  existing = queue_.AddHighFrequency(Counter(5));
  ASSERT_NE(existing, nullptr);
  existing->count += 4;
  // The first call stored count 1 and the pointer added 4. The second call's own count of 1 was
  // discarded, hence 5 and not 6.
  EXPECT_EQ(queue_.high_frequency().at(5).count, 5);

  EXPECT_EQ(queue_.AddDescriptorCounter(Counter(6, 1, Package("x"))), nullptr);
  EXPECT_EQ(queue_.AddDescriptorCounter(Counter(6, 1, Package("y"))), nullptr);
  EXPECT_EQ(queue_.AddDescriptorCounter(Counter(6, 1)), nullptr);
  EXPECT_EQ(queue_.AddDescriptorCounter(Counter(6, 2, Package("x"))), nullptr);
  // Repeats the key (6, 1, x), so the existing counter comes back. The four calls before it each
  // changed the details or the descriptor and made a new entry.
  EXPECT_NE(queue_.AddDescriptorCounter(Counter(6, 1, Package("x"))), nullptr);
  EXPECT_EQ(queue_.descriptor_counters().size(), 4u);
}

TEST_F(MetricsQueueTest, DescriptorCounterWithoutDescriptorIsAProgrammingError) {
  EXPECT_DEATH(queue_.AddDescriptorCounter(Counter(6)),
               "high_frequency_descriptor_event.descriptor.has_value\\(\\)");
}

TEST_F(MetricsQueueTest, MergesStatistics) {
  for (int64_t v : {1, 2, 3}) queue_.AddSummarizedValue(30001, v, nullptr);
  EXPECT_OK(queue_.MergeStatistics(30001, Reported({10, 20, 30, 40, 50}), nullptr));
  // Three values recorded here and five merged make 8; begin() is unambiguous while the table has
  // one entry.
  EXPECT_EQ(queue_.summaries().begin()->second->num_values(), 8);
  // A merge into a new key creates the entry.
  const RecordDetails a = Package("a");
  EXPECT_OK(queue_.MergeStatistics(30001, Reported({4}), &a));
  EXPECT_EQ(queue_.summaries().size(), 2u);
  // With two entries begin() may give either one, so this asks only that it can still be
  // serialized.
  EXPECT_OK(queue_.summaries().begin()->second->ToProto().status());
}

TEST_F(MetricsQueueTest, RefusedMergesLeaveTheTableAsItWas) {
  for (int i = 0; i < 10; ++i) queue_.AddSummarizedValue(30001, i, nullptr);

  // Three ways to be refused: a sketch of another type, a count of 4 beside a sketch of five
  // values, and a count with no sketch at all.
  StatisticsProto variance_sketch = Reported({1});
  variance_sketch.mutable_kll_sketch()->set_type(dist_proc::aggregation::VARIANCE);
  StatisticsProto mismatched = Reported({4, 5, 6, 7, 8});
  mismatched.set_num_values(4);
  StatisticsProto no_sketch;
  no_sketch.set_num_values(1);

  for (const StatisticsProto* bad : {&variance_sketch, &mismatched, &no_sketch}) {
    SCOPED_TRACE(bad->num_values());
    EXPECT_THAT(queue_.MergeStatistics(30001, *bad, nullptr),
                mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
    // 30001 already has an entry, which must keep its values; 30002 has none, so a refused merge
    // must not leave a new one behind.
    EXPECT_THAT(queue_.MergeStatistics(30002, *bad, nullptr),
                mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
    ASSERT_EQ(queue_.summaries().size(), 1u);
    // The values recorded here survive a refused merge.
    EXPECT_EQ(queue_.summaries().begin()->second->num_values(), 10);
  }
  // The surviving aggregator must also still accept values after the refusals: 10 + 1 = 11.
  queue_.AddSummarizedValue(30001, 11, nullptr);
  EXPECT_EQ(queue_.summaries().begin()->second->num_values(), 11);
}

TEST_F(MetricsQueueTest, UpdatesOfExistingKeysAllocateNothing) {
  // A name this long needs heap memory, so an accidental copy of the details would show up in the
  // allocation count.
  RecordDetails details = Package(std::string(400, 'p'), 7);
  ASSERT_LE(details.ByteSizeLong(), 512u);
  // Both entries are created before counting starts, because creation copies the details into the
  // key.
  EXPECT_TRUE(queue_.AddHistogramValue(10001, 1, &details));
  queue_.AddDescriptorCounter(Counter(6, 1, details));

  mv_testing::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(queue_.AddHistogramValue(10001, i % 120, &details));
    // Uses find because building a Counter with these details would itself allocate and spoil the
    // count.
    ASSERT_NE(queue_.descriptor_counters().find(EventKeyRef{6, 1, &details}),
              queue_.descriptor_counters().end());
  }
  EXPECT_EQ(counter.allocations(), 0);
}

TEST_F(MetricsQueueTest, AClearedQueueRefillsWithoutAllocating) {
  auto fill = [this] {
    for (int i = 0; i < 5000; ++i) {
      InstantRecord instant;
      instant.event = i % 40;
      queue_.AddInstant(std::move(instant));
      queue_.AddElapsed(Counter(i % 40));
      // Each of the 20 events is inserted once with count 1 and then incremented in place,
      // reaching 250 after 5000 rounds.
      if (ElapsedRecord* existing = queue_.AddHighFrequency(Counter(i % 20))) ++existing->count;
    }
  };
  fill();
  queue_.Clear();
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.RecordCount(), 0);
  EXPECT_GE(queue_.instant_capacity(), 5000u);
  // Counting starts only after the first fill has grown the lists and the table, so the second
  // fill measures reuse alone.
  mv_testing::AllocationCounter counter;
  fill();
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_EQ(queue_.RecordCount(), 5000 + 5000 + 20);
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
