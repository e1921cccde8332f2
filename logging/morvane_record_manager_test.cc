// The platform's record manager: the batch header, each kind of record,
// microsecond conversions, details over descriptor and metric, and a
// negative duration kept with length 0.

#include "logging/morvane_record_manager.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "keel/time/time.h"
#include "metricsrecorder/histogram.h"

namespace morvane::logging {
namespace {

using drelm::orvik::metricsrecorder::ElapsedRecord;
using drelm::orvik::metricsrecorder::GetDefaultHistogramConfigs;
using drelm::orvik::metricsrecorder::HistogramRecord;
using drelm::orvik::metricsrecorder::InstantRecord;
using drelm::orvik::metricsrecorder::Session;
using drelm::orvik::metricsrecorder::SummaryRecord;
using wireless_vistrel_drelm_morvane::Record;
using wireless_vistrel_drelm_morvane::SessionInvariants;

// The last three digits are not zero, so a conversion that went through milliseconds would show.
constexpr int64_t kT = 1700000000123456;  // microseconds

keel::Time AtMicros(int64_t us) { return keel::FromUnixMicros(us); }

// Leaves the descriptor, metric and details unset; tests add the ones they need.
InstantRecord Instant(int64_t event, keel::Time time) {
  InstantRecord r;
  r.event = event;
  r.time = time;
  return r;
}

// The wall-clock start is fixed at kT and the steady readings are in nanoseconds, so a test
// chooses the length through their difference alone.
ElapsedRecord Elapsed(int64_t event, int64_t count, int64_t steady_start, int64_t steady_end) {
  ElapsedRecord r;
  r.event = event;
  r.count = count;
  r.time = AtMicros(kT);
  r.steady_start = steady_start;
  r.steady_end = steady_end;
  return r;
}

class MorvaneRecordManagerTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. The
  // reference points into batch_, so it must be fetched again after a Clear().
  const Record& Only() {
    EXPECT_EQ(batch_.records_size(), 1);
    return batch_.records(0);
  }

  MorvaneRecordManager manager_;
  // Add calls append, so a test that checks several entries through Only() clears this in between.
  MorvaneRecordBatch batch_;
};

TEST_F(MorvaneRecordManagerTest, StartsWithTheSessionHeader) {
  // 1500 ms after the epoch, which has to appear as 1500000 µs in the header.
  Session session("abcdefghijabcdefghijabcdefghijabcdef", keel::FromUnixMillis(1500), nullptr);
  manager_.StartBatch(&batch_, &session);
  EXPECT_EQ(batch_.session_info().session_id(), "abcdefghijabcdefghijabcdefghijabcdef");
  EXPECT_EQ(batch_.session_info().client_start_time_usec(), 1500000);
  EXPECT_FALSE(batch_.has_session_invariants());

  // Empty invariants stay absent; set ones are copied.
  auto invariants = std::make_unique<SessionInvariants>();
  // The session takes ownership in the next statement. This pointer lets the test change the
  // invariants afterwards and is valid only while the session lives.
  SessionInvariants* raw = invariants.get();
  Session with("s", keel::UnixEpoch(), std::move(invariants));
  manager_.StartBatch(&batch_, &with);
  EXPECT_FALSE(batch_.has_session_invariants());
  raw->mutable_os()->set_os_version("11");
  // The same session gives another result now, because StartBatch reads the invariants anew on
  // each call.
  manager_.StartBatch(&batch_, &with);
  ASSERT_TRUE(batch_.has_session_invariants());
  EXPECT_EQ(batch_.session_invariants().os().os_version(), "11");
  EXPECT_EQ(batch_.records_size(), 0);
}

TEST_F(MorvaneRecordManagerTest, NullSessionIsAProgrammingError) {
  // The statement runs in a child process, so the abort does not end the test run. The text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(manager_.StartBatch(&batch_, nullptr), "No session provided");
}

TEST_F(MorvaneRecordManagerTest, InstantRecords) {
  InstantRecord plain = Instant(42, AtMicros(kT));
  // The manager does not copy the sequence into the record.
  plain.sequence = 3;
  manager_.AddInstantRecord(plain, &batch_);
  EXPECT_EQ(Only().event_code(), 42);
  EXPECT_FALSE(Only().has_event_details());
  EXPECT_EQ(Only().client_timing_info().instant_timing().client_time_usec(), kT);
  EXPECT_FALSE(Only().client_timing_info().has_elapsed_timing());

  // The details' own descriptor wins over the entry's.
  batch_.Clear();
  RecordDetails details;
  // The entry below has descriptor 7 and metric 5. The merge overwrites only fields that are set
  // in the details, so the result is 9 for the descriptor, while the metric stays 5.
  details.set_event_descriptor(9);
  details.mutable_package_details()->set_package_name("p");
  InstantRecord with = Instant(1, AtMicros(kT));
  with.descriptor = 7;
  with.metric = 5;
  with.details = details;
  manager_.AddInstantRecord(with, &batch_);
  EXPECT_EQ(Only().event_details().event_descriptor(), 9);
  EXPECT_EQ(Only().event_details().metric_value(), 5);
  EXPECT_EQ(Only().event_details().package_details().package_name(), "p");

  // Present but empty details make empty event details.
  batch_.Clear();
  InstantRecord empty = Instant(1, AtMicros(kT));
  // Creates details with no field set. Merging them adds no bytes, but the record's details become
  // present.
  empty.details.emplace();
  manager_.AddInstantRecord(empty, &batch_);
  EXPECT_TRUE(Only().has_event_details());
  EXPECT_EQ(Only().event_details().ByteSizeLong(), 0u);
}

TEST_F(MorvaneRecordManagerTest, EncodedInstantsAreTheBytesOfTheBuiltRecords) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t event;
    keel::Time time;
    std::optional<int64_t> descriptor;
    std::optional<int64_t> metric;
  };
  // The rows sit on the edges of the encoding: 127 and 128 are the last one-byte and first
  // two-byte varint, negative numbers take ten bytes, and a descriptor or metric of 0 must be
  // written although it is zero. The times 1 ns before the epoch and 999 ns after kT must round
  // down to -1 and kT.
  const Case cases[] = {
      {42, AtMicros(kT), std::nullopt, std::nullopt},
      {0, keel::UnixEpoch(), std::nullopt, std::nullopt},
      {127, AtMicros(127), 0, std::nullopt},
      {128, AtMicros(128), std::nullopt, 0},
      {-1, AtMicros(-1), -1, -1},
      {kMax, AtMicros(kMax / 2), kMax, kMin},
      {kMin, keel::UnixEpoch() - keel::Nanoseconds(1), kMin, kMax},
      {100000, AtMicros(kT) + keel::Nanoseconds(999), 300, 1 << 20},
  };
  for (const Case& c : cases) {
    InstantRecord record = Instant(c.event, c.time);
    record.descriptor = c.descriptor;
    record.metric = c.metric;
    batch_.Clear();
    manager_.AddInstantRecord(record, &batch_);
    // Added twice to match the two encoded records below. The batch has no session header, so its
    // serialized form is just the two records one after the other.
    manager_.AddInstantRecord(record, &batch_);
    // Room for two records of the largest size, since the encoder itself checks no bounds.
    char out[2 * MorvaneRecordManager::kMaxEncodedInstantSize];
    char* end = manager_.EncodeInstantRecord(record, out);
    ASSERT_NE(end, nullptr);
    // Continues where the first record ended, which shows that the returned pointer is the exact
    // end.
    end = manager_.EncodeInstantRecord(record, end);
    ASSERT_NE(end, nullptr);
    // Compares bytes and not parsed messages, so a different field order or a wrong nested length
    // fails too.
    EXPECT_EQ(std::string(out, end), batch_.SerializeAsString()) << batch_.DebugString();
  }

  // Records with details, even empty ones, are left to be built.
  InstantRecord with = Instant(1, AtMicros(kT));
  with.details.emplace();
  char out[MorvaneRecordManager::kMaxEncodedInstantSize];
  EXPECT_EQ(manager_.EncodeInstantRecord(with, out), nullptr);
}

TEST_F(MorvaneRecordManagerTest, TimesRoundDownToMicroseconds) {
  // Rounding towards zero would give 0 here; rounding down gives -1.
  manager_.AddInstantRecord(Instant(1, keel::UnixEpoch() - keel::Nanoseconds(1)), &batch_);
  EXPECT_EQ(Only().client_timing_info().instant_timing().client_time_usec(), -1);
}

TEST_F(MorvaneRecordManagerTest, ElapsedAndCountRecordsTakeTheirLengthFromTheSteadyClock) {
  // From 1000000 to 4000000 ns is 3 ms, so the end must lie 3000 µs after kT.
  ElapsedRecord counter = Elapsed(8, 12, 1000000, 4000000);
  counter.sequence = 1;
  counter.end_sequence = 4;
  counter.descriptor = 77;
  manager_.AddCountRecord(counter, &batch_);
  const auto& timing = Only().client_timing_info().elapsed_timing();
  EXPECT_EQ(timing.start_client_time_usec(), kT);
  EXPECT_EQ(timing.end_client_time_usec(), kT + 3000);
  EXPECT_EQ(Only().event_details().event_descriptor(), 77);
  EXPECT_EQ(Only().event_details().high_frequency_count(), 12u);

  // A duration: no descriptor, no details written (the entry's are ignored).
  batch_.Clear();
  // 1500000000 ns is 1.5 s, which puts the end 1500000 µs after the start.
  ElapsedRecord duration = Elapsed(8, 1, 0, 1500000000);
  duration.details.emplace();
  manager_.AddElapsedRecord(duration, &batch_);
  EXPECT_FALSE(Only().has_event_details());
  EXPECT_EQ(Only().client_timing_info().elapsed_timing().end_client_time_usec(), kT + 1500000);
}

TEST_F(MorvaneRecordManagerTest, NegativeDurationsHaveLengthZero) {
  // Even the smallest step would show without the clamp: kT less 1 ns rounds down to kT - 1.
  for (int64_t end : {int64_t{-1}, int64_t{-1500000000}, std::numeric_limits<int64_t>::min()}) {
    batch_.Clear();
    ElapsedRecord duration = Elapsed(8, 1, 0, end);
    manager_.AddElapsedRecord(duration, &batch_);
    const auto& timing = Only().client_timing_info().elapsed_timing();
    EXPECT_EQ(timing.start_client_time_usec(), kT) << end;
    EXPECT_EQ(timing.end_client_time_usec(), kT) << end;
  }
}

TEST_F(MorvaneRecordManagerTest, HistogramRecordsListTheBucketsThatCounted) {
  HistogramRecord record;
  record.header = Instant(10001, AtMicros(kT));
  // Taken from the defaults before a value has been added, so no bucket has a count and the first
  // record lists none.
  record.histogram = GetDefaultHistogramConfigs()->at(10001);
  manager_.AddHistogramRecord(record, &batch_);
  EXPECT_TRUE(Only().has_event_details());
  EXPECT_EQ(Only().event_details().histogram_buckets_size(), 0);

  batch_.Clear();
  // 0 and 1 fall into the range from 0 to 2, 50 into the one starting at 50, and 200 and 300 into
  // the open-ended one from 100. That makes three buckets; nothing between 2 and 50 is listed.
  for (int64_t v : {0, 1, 50, 200, 300}) record.histogram.Add(v);
  manager_.AddHistogramRecord(record, &batch_);
  const RecordDetails& details = Only().event_details();
  // Fatal, because the lines below index the buckets up to 2.
  ASSERT_EQ(details.histogram_buckets_size(), 3);
  EXPECT_EQ(details.histogram_buckets(0).range_start(), 0);
  EXPECT_EQ(details.histogram_buckets(0).range_end(), 2);
  EXPECT_EQ(details.histogram_buckets(0).count(), 2);
  EXPECT_EQ(details.histogram_buckets(1).range_start(), 50);
  EXPECT_EQ(details.histogram_buckets(2).range_start(), 100);
  EXPECT_EQ(details.histogram_buckets(2).range_end(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(details.histogram_buckets(2).count(), 2);
  // The time comes from the entry's header, as for an instant record.
  EXPECT_EQ(Only().client_timing_info().instant_timing().client_time_usec(), kT);
}

TEST_F(MorvaneRecordManagerTest, SummaryRecordsSetAllFourStatistics) {
  SummaryRecord record;
  record.header = Instant(30001, AtMicros(kT));
  // Only the number of values is set. The mean, the variance and the sketch keep their defaults
  // and must still be present in the record.
  record.statistics.set_num_values(3);
  manager_.AddSummaryRecord(record, &batch_);
  const auto& statistics = Only().event_details().statistics();
  EXPECT_EQ(statistics.num_values(), 3);
  EXPECT_TRUE(statistics.has_mean());
  EXPECT_TRUE(statistics.has_scaled_variance());
  ASSERT_TRUE(statistics.has_kll_sketch());
  // Comparing serialized bytes shows that the sketch is present but holds nothing beyond a default
  // message.
  EXPECT_EQ(statistics.kll_sketch().SerializeAsString(),
            dist_proc::aggregation::AggregatorStateProto().SerializeAsString());
}

}  // namespace
}  // namespace morvane::logging
