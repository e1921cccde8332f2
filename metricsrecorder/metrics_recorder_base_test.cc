// The recorder base: sequence numbers and their per-session renumbering,
// counters, durations (the histogram path for configured events), tokens,
// cookie and sessions, shutdown counts, the per-event limit with its
// rate-limit counter, and every record present exactly once when eight
// threads record while batches are cut.

#include "metricsrecorder/metrics_recorder_base.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/synchronization/mutex.h"
#include "logging/morvane_record_manager.h"
#include "logging/morvane_recorder_base.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/recording_transport_for_testing.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/fake_clock.h"
#include "testing/status_matchers.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using wireless_vistrel_drelm_morvane::Record;
using wireless_vistrel_drelm_morvane::SessionInvariants;
using Base = MetricsRecorderBase<MorvaneRecordBatch, RecordDetails>;

// What the batch builder handed to the record manager.
struct Offered {
  char kind;  // 'i'nstant, 'e'lapsed, 'c'ount, 'h'istogram, 's'ummary
  int64_t event;
  int64_t sequence;
  // Stays 0 for instants, histograms and summaries, which carry a single number. Both sequence
  // fields hold the values the batch builder passes in, already renumbered for the session, not
  // the recorder's own running numbers.
  int64_t end_sequence;
};

// Logs each record it is offered and then forwards it to a real MorvaneRecordManager, so the batch
// is still filled in. The order of the log is the order in which the builder offers records, which
// the renumbering test relies on. The log is held by shared_ptr because the recorder owns this
// manager while the test keeps reading the log.
class CapturingRecordManager : public RecordManager<MorvaneRecordBatch, RecordDetails> {
 public:
  explicit CapturingRecordManager(std::shared_ptr<std::vector<Offered>> seen)
      : seen_(std::move(seen)) {}
  void StartBatch(MorvaneRecordBatch* batch, const Session* session) override {
    inner_.StartBatch(batch, session);
  }
  void AddInstantRecord(const InstantRecord& r, MorvaneRecordBatch* batch) override {
    seen_->push_back({'i', r.event, r.sequence, 0});
    inner_.AddInstantRecord(r, batch);
  }
  void AddElapsedRecord(const ElapsedRecord& r, MorvaneRecordBatch* batch) override {
    seen_->push_back({'e', r.event, r.sequence, r.end_sequence});
    inner_.AddElapsedRecord(r, batch);
  }
  void AddHistogramRecord(const HistogramRecord& r, MorvaneRecordBatch* batch) override {
    seen_->push_back({'h', r.header.event, r.header.sequence, 0});
    inner_.AddHistogramRecord(r, batch);
  }
  void AddSummaryRecord(const SummaryRecord& r, MorvaneRecordBatch* batch) override {
    seen_->push_back({'s', r.header.event, r.header.sequence, 0});
    inner_.AddSummaryRecord(r, batch);
  }
  void AddCountRecord(const ElapsedRecord& r, MorvaneRecordBatch* batch) override {
    seen_->push_back({'c', r.event, r.sequence, r.end_sequence});
    inner_.AddCountRecord(r, batch);
  }

 private:
  std::shared_ptr<std::vector<Offered>> seen_;
  morvane::logging::MorvaneRecordManager inner_;
};

// Gives predictable ids: the first session of a recorder is "session-0" and the next "session-1".
// Each recorder gets its own generator, so two recorders built alike also agree on their session
// ids.
class FixedIdGenerator : public SessionIdGenerator {
 public:
  std::string Generate() override { return "session-" + std::to_string(next_++); }

 private:
  int next_ = 0;
};

// The limit of 30 and the event codes 3, 4 and 5 are what the tests below compare against. Code 3
// counts dropped records, 4 reports durations still open at shutdown and 5 reports how many
// records were pending then. Changing one here means changing the expected counts and codes in the
// tests.
RecorderOptions PlatformOptions() {
  RecorderOptions options;
  options.max_records_per_event_per_batch = 30;
  options.rate_limit_event = 3;
  options.record_rate_limit = true;
  options.unfinished_duration_event = 4;
  options.record_unfinished_durations = true;
  options.pending_at_shutdown_event = 5;
  options.record_pending_at_shutdown = true;
  return options;
}

class MetricsRecorderBaseTest : public ::testing::Test {
 protected:
  // SetUp calls this with the default options, and a test may call it again to get a recorder with
  // others. The second call replaces the first recorder, but seen_ and exports_ are shared by
  // both, so anything already captured stays there. The same fake clock is passed for both clock
  // parameters, so one Advance moves both.
  void Make(RecorderOptions options = PlatformOptions()) {
    auto invariants = std::make_unique<SessionInvariants>();
    invariants->mutable_os()->set_os_version("10");
    recorder_ = std::make_unique<Base>(
        std::make_unique<CapturingRecordManager>(seen_),
        std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()), std::move(invariants),
        std::make_unique<RecordingTransportForTesting>(exports_), options, &clock_, &clock_,
        std::make_unique<FixedIdGenerator>());
  }
  void SetUp() override { Make(); }

  // Cuts a batch that the test expects to exist. A function returning a value can't use ASSERT, so
  // a missing batch is reported as a failure and an empty one is returned, which lets the caller
  // go on without reading an empty optional.
  MorvaneRecordBatch Cut() {
    std::optional<MorvaneRecordBatch> batch = recorder_->CreateBatchForTesting();
    EXPECT_TRUE(batch.has_value());
    return batch.value_or(MorvaneRecordBatch());
  }
  // Parses the i-th export back into a batch, counting from 0. An index past the end throws from
  // at() instead of reading out of bounds.
  MorvaneRecordBatch Exported(int i) {
    MorvaneRecordBatch batch;
    EXPECT_TRUE(batch.ParseFromString(exports_->exports().at(static_cast<size_t>(i)).batch));
    return batch;
  }

  // Declared before recorder_ because the recorder keeps its address: members are destroyed in
  // reverse order, so the clock outlives the recorder. The fixed start time is what the absolute
  // timestamps in the tests are derived from.
  mv_testing::FakeClock clock_{keel::FromUnixMicros(1700000000000000)};
  std::shared_ptr<std::vector<Offered>> seen_ = std::make_shared<std::vector<Offered>>();
  std::shared_ptr<RecordedExports> exports_ = std::make_shared<RecordedExports>();
  std::unique_ptr<Base> recorder_;
};

TEST_F(MetricsRecorderBaseTest, InstantEventsTakeSequenceNumbers) {
  recorder_->AddInstantEvent(42);
  recorder_->AddInstantEvent(42);
  // The recorder's numbers start at 1 and an instant takes one, so after two instants the next is
  // 3.
  EXPECT_EQ(recorder_->NextSequenceNumber(), 3);
  const MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 2);
  EXPECT_EQ(batch.records(0).event_code(), 42);
  // A plain instant carries no details message at all, rather than an empty one.
  EXPECT_FALSE(batch.records(0).has_event_details());
  EXPECT_EQ(batch.records(0).client_timing_info().instant_timing().client_time_usec(),
            1700000000000000);
  EXPECT_EQ(batch.session_info().session_id(), "session-0");
  EXPECT_EQ(batch.session_invariants().os().os_version(), "10");
}

TEST_F(MetricsRecorderBaseTest, HighFrequencyCountersAddUp) {
  recorder_->IncrementHighFrequency(9, 5);
  clock_.Advance(keel::Milliseconds(3));
  recorder_->IncrementHighFrequency(9, 3);
  // Each increment takes two numbers, a start and an end: 1 and 2 for the first, 3 and 4 for the
  // second, so 5 is next.
  EXPECT_EQ(recorder_->NextSequenceNumber(), 5);
  const MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 1);
  // Both increments merge into one record with 5 + 3 = 8. It runs from the time of the first
  // increment to that of the last, hence the 3000 microseconds checked below.
  EXPECT_EQ(batch.records(0).event_details().high_frequency_count(), 8u);
  const auto& timing = batch.records(0).client_timing_info().elapsed_timing();
  EXPECT_EQ(timing.end_client_time_usec() - timing.start_client_time_usec(), 3000);
  ASSERT_EQ(seen_->size(), 1u);
  EXPECT_EQ((*seen_)[0].sequence, 0);
  // The merged counter keeps the first start and the last end, 1 and 4. Numbers 2 and 3 belong to
  // no record any more, and the renumbering closes the gap, giving 0 and 1.
  EXPECT_EQ((*seen_)[0].end_sequence, 1);  // numbers 1 and 4 of the recorder
}

// Event 9 and descriptor 1 are the same in all three calls, so just the details tell the counters
// apart. The two increments with package "a" merge to 1 + 2 = 3, while "b" stays at 1.
TEST_F(MetricsRecorderBaseTest, DescriptorCountersAreKeyedByDetails) {
  RecordDetails a;
  a.mutable_package_details()->set_package_name("a");
  RecordDetails b;
  b.mutable_package_details()->set_package_name("b");
  recorder_->IncrementHighFrequencyDescriptor(9, 1, a, 1);
  recorder_->IncrementHighFrequencyDescriptor(9, 1, b, 1);
  recorder_->IncrementHighFrequencyDescriptor(9, 1, a, 2);
  const MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 2);
  // A multiset, because the order in which counters come out of their table is not fixed.
  std::multiset<uint64_t> counts;
  for (const Record& r : batch.records()) {
    EXPECT_EQ(r.event_details().event_descriptor(), 1);
    counts.insert(r.event_details().high_frequency_count());
  }
  EXPECT_EQ(counts, (std::multiset<uint64_t>{1, 3}));
}

TEST_F(MetricsRecorderBaseTest, UnknownDurationHandles) {
  // No duration is open yet, so even 0 is refused, although it is the first handle handed out
  // below. A caller therefore can't treat handle 0 as meaning "none".
  EXPECT_FALSE(recorder_->EndDuration(0));
  EXPECT_FALSE(recorder_->CancelDuration(7));
  const int64_t h = recorder_->StartDuration(8);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(recorder_->CancelDuration(h));
  EXPECT_FALSE(recorder_->EndDuration(h));
  // The handle of a cancelled duration is not given out again. A stale handle 0 thus can't end or
  // cancel this newer duration.
  EXPECT_EQ(recorder_->StartDuration(8), 1);
  EXPECT_TRUE(recorder_->EndDuration(1));
  EXPECT_FALSE(recorder_->EndDuration(1));
  // 1 (cancelled), 2 and 3 (ended): nothing for the refused calls.
  EXPECT_EQ(recorder_->NextSequenceNumber(), 4);
}

TEST_F(MetricsRecorderBaseTest, DurationsOfConfiguredEventsBecomeHistogramCounts) {
  const int64_t h = recorder_->StartDuration(10001);
  // 51 microseconds falls in the bucket of event 10001 that starts at 50, which is the single
  // bucket expected in the batch.
  clock_.Advance(keel::Microseconds(51));
  EXPECT_TRUE(recorder_->EndDuration(h));
  // The start takes a number as well, so a duration uses two even when it ends up as a histogram
  // count instead of an elapsed record.
  EXPECT_EQ(recorder_->NextSequenceNumber(), 3);  // the end took number 2
  const int64_t plain = recorder_->StartDuration(77);
  clock_.Advance(keel::Milliseconds(2));
  EXPECT_TRUE(recorder_->EndDuration(plain));

  const MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 2);
  // Event 77 comes first although it was recorded second: the batch lists elapsed records before
  // histograms, whatever the order of recording.
  EXPECT_EQ(batch.records(0).event_code(), 77);
  const auto& timing = batch.records(0).client_timing_info().elapsed_timing();
  EXPECT_EQ(timing.end_client_time_usec() - timing.start_client_time_usec(), 2000);
  EXPECT_EQ(batch.records(1).event_code(), 10001);
  ASSERT_EQ(batch.records(1).event_details().histogram_buckets_size(), 1);
  EXPECT_EQ(batch.records(1).event_details().histogram_buckets(0).range_start(), 50);
  EXPECT_EQ(batch.records(1).event_details().histogram_buckets(0).count(), 1);
}

// AddDuration takes a length that is already measured and skips the histogram path. Event 10001
// has buckets configured, yet it comes out here as an elapsed record of 1500 ms, that is 1500000
// microseconds.
TEST_F(MetricsRecorderBaseTest, FinishedDurationsAreElapsedRecordsEvenWithBuckets) {
  recorder_->AddDuration(10001, keel::Milliseconds(1500));
  recorder_->AddDuration(12, keel::Milliseconds(-20));
  const MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 2);
  const auto& first = batch.records(0).client_timing_info().elapsed_timing();
  EXPECT_EQ(first.end_client_time_usec() - first.start_client_time_usec(), 1500000);
  // A negative duration is kept with length 0.
  const auto& second = batch.records(1).client_timing_info().elapsed_timing();
  EXPECT_EQ(second.end_client_time_usec(), second.start_client_time_usec());
}

// The builder offers records by kind, here instants, then elapsed records, histograms and
// summaries, while their numbers follow the order of recording. The recorder's numbers 1 to 5,
// plus the two drawn at the cut, become 0 to 6 in the session.
TEST_F(MetricsRecorderBaseTest, RecordsAreRenumberedPerSessionInRecordingOrder) {
  recorder_->AddInstantEvent(7);                     // 1
  recorder_->AddInstantEvent(7);                     // 2
  recorder_->AddDuration(8, keel::Milliseconds(1));  // 3, 4
  recorder_->AddInstantEvent(7);                     // 5
  recorder_->IncrementHistogram(10001, 5);           // number taken at the cut
  recorder_->IncrementSummarized(30001, 9);          // likewise
  Cut();
  ASSERT_EQ(seen_->size(), 6u);
  EXPECT_EQ((*seen_)[0].sequence, 0);
  EXPECT_EQ((*seen_)[1].sequence, 1);
  // The third instant was the recorder's number 5. It is offered ahead of the duration, yet its
  // session number 4 still places it after the duration's 2 and 3.
  EXPECT_EQ((*seen_)[2].sequence, 4);
  EXPECT_EQ((*seen_)[3].kind, 'e');
  EXPECT_EQ((*seen_)[3].sequence, 2);
  EXPECT_EQ((*seen_)[3].end_sequence, 3);
  EXPECT_EQ((*seen_)[4].kind, 'h');
  EXPECT_EQ((*seen_)[4].sequence, 5);
  // The summary is offered last; its number was drawn after the histogram's.
  EXPECT_EQ((*seen_)[5].kind, 's');
  EXPECT_EQ((*seen_)[5].sequence, 6);

  // The same session continues its numbering; a new session starts at 0.
  seen_->clear();
  recorder_->AddInstantEvent(7);
  Cut();
  ASSERT_EQ(seen_->size(), 1u);
  // The first batch used the session numbers 0 to 6, so the next record of the same session gets
  // 7.
  EXPECT_EQ((*seen_)[0].sequence, 7);
  // No new invariants and no flush: nothing is queued at this point, so the change just switches
  // to the next session id and restarts the numbering.
  recorder_->StartNewSession(nullptr, false);
  seen_->clear();
  recorder_->AddInstantEvent(7);
  const MorvaneRecordBatch batch = Cut();
  EXPECT_EQ((*seen_)[0].sequence, 0);
  EXPECT_EQ(batch.session_info().session_id(), "session-1");
}

// An empty queue yields no batch, and exporting it, with either value of the flag, never reaches
// the transport.
TEST_F(MetricsRecorderBaseTest, IdleRecorderCutsNothing) {
  EXPECT_FALSE(recorder_->CreateBatchForTesting().has_value());
  recorder_->ExportBatch(false);
  recorder_->ExportBatch(true);
  EXPECT_EQ(exports_->size(), 0);
  // Histogram entries that counted nothing do not count either.
  recorder_->IncrementHistogram(10001, -1);
  recorder_->IncrementHistogram(10002, 4);
  EXPECT_FALSE(recorder_->CreateBatchForTesting().has_value());
  // And the session counter did not move.
  recorder_->AddInstantEvent(1);
  Cut();
  EXPECT_EQ(seen_->at(0).sequence, 0);
}

TEST_F(MetricsRecorderBaseTest, PerEventLimitCountsDropsInTheNextBatch) {
  // One more than the limit: 30 instants are kept and one is dropped.
  for (int i = 0; i < 31; ++i) recorder_->AddInstantEvent(7);
  MorvaneRecordBatch first = Cut();
  EXPECT_EQ(first.records_size(), 30);
  // The drop is found while the first batch is being built, so its counter is queued for the
  // following one. That counter is a record of event 3, the configured rate-limit event, with the
  // code of the limited event, 7, as its descriptor.
  MorvaneRecordBatch next = Cut();
  ASSERT_EQ(next.records_size(), 1);
  EXPECT_EQ(next.records(0).event_code(), 3);
  EXPECT_EQ(next.records(0).event_details().event_descriptor(), 7);
  EXPECT_EQ(next.records(0).event_details().high_frequency_count(), 1u);

  // The limit spans kinds: 30 instants leave no room for a counter.
  for (int i = 0; i < 30; ++i) recorder_->AddInstantEvent(8);
  recorder_->IncrementHighFrequency(8, 4);
  recorder_->IncrementHistogram(10001, 4);
  // These are recorded after the histogram, yet they are the ones that get in. Instants are
  // offered first and use up the 30 places of event 10001, so the histogram is dropped.
  for (int i = 0; i < 30; ++i) recorder_->AddInstantEvent(10001);
  // 30 instants of event 8 and 30 of event 10001. The counter of 8 and the histogram of 10001
  // found no room, and each adds one drop to be reported in the next batch.
  EXPECT_EQ(Cut().records_size(), 60);
  const MorvaneRecordBatch counted = Cut();
  EXPECT_EQ(counted.records_size(), 2);  // event 3 under descriptors 8 and 10001
}

// The export writes plain instants without building them: its bytes must
// be those of the records built one by one, limit and drops included.
TEST_F(MetricsRecorderBaseTest, EncodedInstantsExportTheBytesOfBuiltRecords) {
  // The extreme values are used both as event codes and as metrics or descriptors, so the encoder
  // meets the widest varints. A negative int64 takes ten bytes.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Builds recorders that differ only in their record manager and their export log. Both share
  // clock_ and have their own id generator starting at "session-0", which is needed for the bytes
  // to match.
  auto make = [this](std::unique_ptr<RecordManager<MorvaneRecordBatch, RecordDetails>> manager,
                     std::shared_ptr<RecordedExports> exports) {
    return std::make_unique<Base>(
        std::move(manager), std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()), nullptr,
        std::make_unique<RecordingTransportForTesting>(exports), PlatformOptions(), &clock_,
        &clock_, std::make_unique<FixedIdGenerator>());
  };
  auto encoded_exports = std::make_shared<RecordedExports>();
  auto built_exports = std::make_shared<RecordedExports>();
  std::unique_ptr<Base> encoding =
      make(std::make_unique<morvane::logging::MorvaneRecordManager>(), encoded_exports);
  std::unique_ptr<Base> building =
      make(std::make_unique<CapturingRecordManager>(std::make_shared<std::vector<Offered>>()),
           built_exports);
  RecordDetails details;
  details.set_event_descriptor(9);
  details.mutable_package_details()->set_package_name("p");
  // Each recorder goes through the whole script before the other starts. The script must therefore
  // leave the clock where it found it.
  for (Base* recorder : {encoding.get(), building.get()}) {
    // 35 instants for each of two events, against a limit of 30, so each event loses 5.
    for (int i = 0; i < 35; ++i) {
      recorder->AddInstantEvent(kMin);
      recorder->AddInstantEventWithMetric(kMax, -i);
      clock_.Advance(keel::Microseconds(1));
    }
    recorder->AddInstantEventWithDescriptor(0, kMin);
    recorder->AddInstantEventWithDescriptorAndDetails(1, 2, details);
    recorder->AddInstantEventWithMetricAndDetails(1, 3, RecordDetails());
    recorder->AddInstantEventWithMetric(-1, kMax);
    // Event kMin has already used its 30 places on instants, so this counter is dropped too and
    // brings its drops to 6.
    recorder->IncrementHighFrequency(kMin, 2);
    recorder->IncrementHistogram(10001, 4);
    recorder->AddDuration(6, keel::Milliseconds(5));
    recorder->ExportBatch(false);
    recorder->ExportBatch(false);  // the drops of the first
    // A small batch written in the memory the first one's bytes used.
    recorder->AddInstantEvent(5);
    recorder->ExportBatch(false);
    // The loop moved the clock forward 35 times by one microsecond. Moving it back gives the
    // second recorder the same timestamps, without which the exported bytes would differ.
    clock_.Advance(-keel::Microseconds(35));
  }
  const std::vector<RecordedExports::Export> encoded = encoded_exports->exports();
  const std::vector<RecordedExports::Export> built = built_exports->exports();
  ASSERT_EQ(encoded.size(), 3u);
  ASSERT_EQ(built.size(), 3u);
  // The first and third exports are compared byte for byte. The second holds several counters
  // whose order may differ between recorders, so it is parsed and compared as a map further down.
  EXPECT_EQ(encoded[0].batch, built[0].batch);
  EXPECT_EQ(encoded[2].batch, built[2].batch);
  // The third batch is also written out by hand, so the two recorders can't pass by being wrong in
  // the same way. Its record is stamped 35 microseconds after the start, and the session keeps its
  // original start time.
  MorvaneRecordBatch small;
  small.add_records()->set_event_code(5);
  small.mutable_records(0)
      ->mutable_client_timing_info()
      ->mutable_instant_timing()
      ->set_client_time_usec(1700000000000035);
  small.mutable_session_info()->set_session_id("session-0");
  small.mutable_session_info()->set_client_start_time_usec(1700000000000000);
  EXPECT_EQ(encoded[2].batch, small.SerializeAsString());
  MorvaneRecordBatch first;
  ASSERT_TRUE(first.ParseFromString(encoded[0].batch));
  // 30 of kMin, 30 of kMax, the four single instants after the loop, then the duration and the
  // histogram.
  EXPECT_EQ(first.records_size(), 30 + 30 + 4 + 2);  // no counter: kMin is full
  // Event kMin lost 5 instants and its counter, kMax 5 instants. (The
  // counters' order is the table's.)
  for (const auto& exports : {encoded, built}) {
    MorvaneRecordBatch drops;
    ASSERT_TRUE(drops.ParseFromString(exports[1].batch));
    std::map<int64_t, uint64_t> counts;
    for (const Record& r : drops.records()) {
      EXPECT_EQ(r.event_code(), 3);
      counts[r.event_details().event_descriptor()] = r.event_details().high_frequency_count();
    }
    EXPECT_EQ(counts, (std::map<int64_t, uint64_t>{{kMin, 6}, {kMax, 5}}));
  }
}

// The records are of the rate-limit event itself. 30 go out and the 10 dropped ones leave no
// counter, so the second cut finds nothing. Counting them would make an overflow of event 3
// produce yet more records of event 3.
TEST_F(MetricsRecorderBaseTest, DroppedRateLimitRecordsAreNotCountedAgain) {
  for (int i = 0; i < 40; ++i) recorder_->AddInstantEventWithDescriptor(3, 3);
  EXPECT_EQ(Cut().records_size(), 30);
  EXPECT_FALSE(recorder_->CreateBatchForTesting().has_value());
}

// Zero switches the limit off instead of dropping every record.
TEST_F(MetricsRecorderBaseTest, NoLimitWithZero) {
  RecorderOptions options = PlatformOptions();
  options.max_records_per_event_per_batch = 0;
  Make(options);
  for (int i = 0; i < 100; ++i) recorder_->AddInstantEvent(7);
  EXPECT_EQ(Cut().records_size(), 100);
}

// Records belong to the token that was set when they were made. A real change of token therefore
// first exports what is queued, with the old token and through ExportNow, and only then switches.
// Setting the token already in force, or clearing one when none is set, leaves the queue alone.
TEST_F(MetricsRecorderBaseTest, TokenChangesExportFirst) {
  recorder_->AddInstantEvent(1);
  recorder_->SetExperimentToken("a");  // exports under no token
  ASSERT_EQ(exports_->size(), 1);
  EXPECT_TRUE(exports_->exports()[0].now);
  EXPECT_FALSE(exports_->exports()[0].options.experiment_token.has_value());
  recorder_->AddInstantEvent(2);
  recorder_->SetExperimentToken("a");  // the same token: nothing
  EXPECT_EQ(exports_->size(), 1);
  recorder_->SetCookie("");
  recorder_->SetExperimentToken("b");
  ASSERT_EQ(exports_->size(), 2);
  EXPECT_EQ(exports_->exports()[1].options.experiment_token, "a");
  EXPECT_EQ(exports_->exports()[1].options.dorrick_cookie, "");
  EXPECT_EQ(recorder_->experiment_token(), "b");

  recorder_->AddInstantEvent(3);
  // Clearing is a change like any other: event 3 goes out under "b" before the token is removed.
  recorder_->ClearExperimentToken();
  ASSERT_EQ(exports_->size(), 3);
  EXPECT_EQ(exports_->exports()[2].options.experiment_token, "b");
  EXPECT_FALSE(recorder_->experiment_token().has_value());
  recorder_->AddInstantEvent(4);
  recorder_->ClearExperimentToken();  // none set: nothing
  EXPECT_EQ(exports_->size(), 3);
  // An empty token is a token.
  recorder_->SetExperimentToken("");
  // The record exported here is event 4, which the clear above left in the queue.
  EXPECT_EQ(exports_->size(), 4);
  EXPECT_EQ(recorder_->experiment_token(), "");
}

TEST_F(MetricsRecorderBaseTest, NewSessions) {
  const std::string first_id = recorder_->session_id();
  recorder_->AddInstantEvent(1);
  SessionInvariants more;
  more.mutable_cpu()->set_num_cores(8);
  recorder_->MergeSessionInvariants(more);
  clock_.Advance(keel::Seconds(5));
  // Without the flush, event 1 stays queued across the change and is exported under the session
  // that is current at the cut.
  recorder_->StartNewSession(nullptr, false);
  EXPECT_NE(recorder_->session_id(), first_id);
  EXPECT_EQ(exports_->size(), 0);
  // The invariants (with what was merged) carried over; the records queued
  // before go out under the new session.
  const MorvaneRecordBatch batch = Cut();
  EXPECT_EQ(batch.session_info().session_id(), recorder_->session_id());
  // The session start is the clock's time when the session was started, five seconds after the
  // fixture's start, not the time of the first record.
  EXPECT_EQ(batch.session_info().client_start_time_usec(), 1700000005000000);
  EXPECT_EQ(batch.session_invariants().os().os_version(), "10");
  EXPECT_EQ(batch.session_invariants().cpu().num_cores(), 8);

  // A flushing new session with new invariants exports under the old one.
  recorder_->AddInstantEvent(2);
  auto fresh = std::make_unique<SessionInvariants>();
  fresh->mutable_locale()->set_country_code("NZ");
  const std::string before = recorder_->session_id();
  // With the flush, event 2 is exported before the switch, so it keeps the old session id. The
  // export is an ordinary one rather than an immediate one.
  recorder_->StartNewSession(std::move(fresh), true);
  ASSERT_EQ(exports_->size(), 1);
  EXPECT_FALSE(exports_->exports()[0].now);
  EXPECT_EQ(Exported(0).session_info().session_id(), before);
  std::unique_ptr<tessera::Message> now = recorder_->GetSessionInvariants();
  auto* typed = dynamic_cast<SessionInvariants*>(now.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->locale().country_code(), "NZ");
  // Invariants passed to a new session replace the old ones instead of being merged into them, so
  // the OS version is gone.
  EXPECT_FALSE(typed->has_os());
}

TEST_F(MetricsRecorderBaseTest, ShutdownCountsPendingRecordsAndOpenDurations) {
  // Codes 100 to 111 stay clear of the shutdown events 4 and 5, so the loop below can tell the
  // counters from these records by the code alone.
  for (int i = 0; i < 12; ++i) recorder_->AddInstantEvent(100 + i);
  recorder_->StartDuration(50);
  recorder_->StartDuration(51);
  recorder_->Shutdown();
  // Shutdown adds its counters to the queue and leaves the queue to be cut, so one batch holds the
  // 12 instants, one pending count and two unfinished durations, 15 records.
  MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 15);
  std::multiset<std::pair<int64_t, int64_t>> counters;
  for (const Record& r : batch.records()) {
    if (r.event_code() < 100) {
      counters.insert(
          {r.event_code(), static_cast<int64_t>(r.event_details().high_frequency_count())});
      if (r.event_code() == 4) {
        EXPECT_TRUE(r.event_details().event_descriptor() == 50 ||
                    r.event_details().event_descriptor() == 51);
      }
    }
  }
  // Event 5 counts the 12 queued records and leaves out the open durations. Those are reported
  // apart, as one event 4 each, with the event code of the duration as descriptor.
  EXPECT_EQ(counters, (std::multiset<std::pair<int64_t, int64_t>>{{5, 12}, {4, 1}, {4, 1}}));

  RecorderOptions options = PlatformOptions();
  options.record_pending_at_shutdown = false;
  options.record_unfinished_durations = false;
  Make(options);
  for (int i = 0; i < 12; ++i) recorder_->AddInstantEvent(100 + i);
  recorder_->StartDuration(50);
  recorder_->Shutdown();
  // With both options off, shutdown adds nothing, and the open duration vanishes without a record.
  EXPECT_EQ(Cut().records_size(), 12);
}

TEST_F(MetricsRecorderBaseTest, SummariesAndMergesReachTheBatch) {
  for (int64_t v : {1, 2, 3}) recorder_->IncrementSummarized(30001, v);
  StatisticsProto bad;
  bad.set_num_values(1);
  // The refused merge must leave the summary as it was: the batch still shows three values with a
  // mean of (1 + 2 + 3) / 3 = 2.
  EXPECT_THAT(recorder_->MergeSummarized(30001, bad),
              mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  const MorvaneRecordBatch batch = Cut();
  ASSERT_EQ(batch.records_size(), 1);
  EXPECT_EQ(batch.records(0).event_details().statistics().num_values(), 3);
  EXPECT_EQ(batch.records(0).event_details().statistics().mean(), 2);
}

// A recorder that can cut the last batch.
class LastBatchRecorder : public Base {
 public:
  using Base::Base;
  // The second argument marks the batch as the last one. It matches the argument the twin gets
  // through CreateBatchForTesting.
  void ExportLastBatch() { ExportBatch(true, true); }
};

// The bytes handed to the transport are written as the batch is built,
// without keeping its records; they must encode the batch a twin recorder
// cuts with its records, whatever the batch holds.
TEST(ExportedBytesTest, AreTheSerializationOfTheBatchCut) {
  // A 300-byte name makes its own length, and that of each message around it, larger than 127, so
  // those length prefixes need two varint bytes. An encoder that reserved one byte for them would
  // fail here.
  RecordDetails package;
  package.mutable_package_details()->set_package_name(std::string(300, 'p'));  // long lengths
  package.mutable_package_details()->set_version_code(7);
  // One script that is run on both recorders. It must act the same way each time, since the twins
  // are compared record by record. The flag invariants says whether the session has any to send,
  // and last whether the batch is cut as the final one.
  struct Case {
    const char* name;
    bool invariants;
    bool last;
    std::function<void(Base*, mv_testing::FakeClock*)> record;
  };
  const Case cases[] = {
      {"every kind, with details", true, false,
       [&](Base* r, mv_testing::FakeClock* clock) {
         r->AddInstantEvent(1);
         r->AddInstantEventWithDescriptor(2, 20);
         r->AddInstantEventWithMetric(3, -5);  // ten-byte varints
         r->AddInstantEventWithDetails(-4, package);
         r->AddInstantEventWithMetricAndDetails(5, 1LL << 60, package);
         r->AddDuration(6, keel::Milliseconds(1500));
         const int64_t h = r->StartDuration(7);
         clock->Advance(keel::Microseconds(70));
         r->EndDuration(h);
         const int64_t histogram = r->StartDuration(10001);  // configured: a histogram
         clock->Advance(keel::Microseconds(51));
         r->EndDuration(histogram);
         r->IncrementHighFrequency(8, 3);
         r->IncrementHighFrequencyDescriptor(9, 90, package, 2);
         r->IncrementHighFrequencyDescriptor(9, 91, std::nullopt, 1);
         for (int64_t v : {1, 2, 30}) r->IncrementSummarized(30001, v);
         r->IncrementSummarizedWithDetails(30002, 4, package);
       }},
      {"a summary with details after a record with none", true, false,
       [&](Base* r, mv_testing::FakeClock*) {
         r->AddInstantEvent(1);
         r->IncrementSummarizedWithDetails(30002, 4, package);
       }},
      {"no invariants", false, false,
       [](Base* r, mv_testing::FakeClock*) { r->AddInstantEvent(1); }},
      {"drops counted in the last batch", true, true,
       [](Base* r, mv_testing::FakeClock*) {
         // Events 100 and 101 get 35 instants each and lose 5 each to the limit of 30.
         for (int i = 0; i < 70; ++i) r->AddInstantEventWithMetric(100 + i % 2, i);
         // Event 100 is already full by then, so all 40 of these counters are dropped, bringing
         // its drops to 45.
         for (int i = 0; i < 40; ++i) r->IncrementHighFrequencyDescriptor(100, i, std::nullopt, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // [0] exports, [1] is its twin.
    mv_testing::FakeClock clocks[2] = {
        mv_testing::FakeClock(keel::FromUnixMicros(1700000000000000)),
        mv_testing::FakeClock(keel::FromUnixMicros(1700000000000000))};
    std::shared_ptr<RecordedExports> exports[2] = {std::make_shared<RecordedExports>(),
                                                   std::make_shared<RecordedExports>()};
    std::unique_ptr<LastBatchRecorder> recorders[2];
    for (int i = 0; i < 2; ++i) {
      auto invariants = std::make_unique<SessionInvariants>();
      // Without the flag the recorder still receives a message, but an empty one. The last check
      // of the loop expects such a batch to have no session_invariants field.
      if (c.invariants) invariants->mutable_os()->set_os_version("10");
      recorders[i] = std::make_unique<LastBatchRecorder>(
          std::make_unique<morvane::logging::MorvaneRecordManager>(),
          std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()), std::move(invariants),
          std::make_unique<RecordingTransportForTesting>(exports[i]), PlatformOptions(), &clocks[i],
          &clocks[i], std::make_unique<FixedIdGenerator>());
      c.record(recorders[i].get(), &clocks[i]);
    }
    if (c.last) {
      recorders[0]->ExportLastBatch();
    } else {
      recorders[0]->ExportBatch(false);
    }
    const std::optional<MorvaneRecordBatch> twin = recorders[1]->CreateBatchForTesting(c.last);
    ASSERT_EQ(exports[0]->size(), 1);
    ASSERT_TRUE(twin.has_value());
    EXPECT_GT(twin->records_size(), 0);
    // The twins may list the counters, histograms and summaries of a kind
    // in different orders (their tables are seeded apart): the records are
    // compared as sets, the bytes as the batch's own encoding.
    const std::string bytes = exports[0]->exports()[0].batch;
    MorvaneRecordBatch exported;
    ASSERT_TRUE(exported.ParseFromString(bytes));
    // Parsing alone would accept fields in another order or lengths padded with extra bytes.
    // Encoding the parsed batch again and comparing shows that the exported bytes are exactly what
    // the library writes.
    EXPECT_EQ(exported.SerializeAsString(), bytes);
    // Takes the batch by value because it strips the records from it. The header is appended after
    // the sort, so it stays last and is compared with the other header rather than with a record.
    auto records = [](MorvaneRecordBatch batch) {
      std::vector<std::string> out;
      for (const Record& r : batch.records()) out.push_back(r.SerializeAsString());
      std::sort(out.begin(), out.end());
      batch.clear_records();
      out.push_back(batch.SerializeAsString());  // the header
      return out;
    };
    EXPECT_EQ(records(exported), records(*twin));
    EXPECT_EQ(twin->has_session_invariants(), c.invariants);
  }
}

TEST_F(MetricsRecorderBaseTest, TransportReplacementDestroysTheOldOne) {
  // The count is static and shared by all transports of this kind, including those of earlier
  // tests, so only the difference is meaningful.
  const int destroyed = RecordingTransportForTesting::destroyed();
  auto other = std::make_shared<RecordedExports>();
  recorder_->SetTransport(std::make_unique<RecordingTransportForTesting>(other));
  // With no delivery running, the replaced transport is destroyed before SetTransport returns.
  EXPECT_EQ(RecordingTransportForTesting::destroyed(), destroyed + 1);
  recorder_->AddInstantEvent(1);
  recorder_->ExportBatch(false);
  EXPECT_EQ(other->size(), 1);
  EXPECT_EQ(exports_->size(), 0);
}

// A transport whose deliveries wait at a gate, as uploads wait for replies.
class GatedDeliveryTransport : public TransportInterface {
 public:
  // The state shared by the test and the transport, with every field guarded by mu. It is held by
  // shared_ptr so that it outlives the transport and the test can still read destroyed afterwards.
  struct Gate {
    keel::Mutex mu;
    bool open = false;
    // Tells the test that a thread has really arrived in Deliver, so it needn't guess with a
    // sleep.
    int waiting = 0;
    int delivered = 0;
    bool destroyed = false;
  };
  GatedDeliveryTransport(std::shared_ptr<Gate> gate, std::shared_ptr<RecordedExports> log)
      : gate_(std::move(gate)), log_(std::move(log)) {}
  ~GatedDeliveryTransport() override {
    keel::MutexLock lock(&gate_->mu);
    gate_->destroyed = true;
  }
  // Logs the batch without touching the gate, so an export is visible to the test even while its
  // delivery is blocked.
  void Export(std::string_view batch, ExportOptions options) override {
    log_->Add(batch, std::move(options), false);
  }
  void ExportNow(std::string_view batch, ExportOptions options) override {
    log_->Add(batch, std::move(options), true);
  }
  bool Deliver(bool) override {
    keel::MutexLock lock(&gate_->mu);
    ++gate_->waiting;
    // Await gives up mu while it waits and holds it again on return. That is what lets the test
    // lock mu, look at the counters and open the gate while this thread is blocked.
    gate_->mu.Await(keel::Condition(&gate_->open));
    --gate_->waiting;
    ++gate_->delivered;
    return true;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<RecordedExports> log_;
};

// While a delivery waits (for the network), no other export and no change of
// what exports read waits for it: the recorder holds none of its locks
// across a delivery. A transport replaced meanwhile goes when its delivery
// ends.
TEST_F(MetricsRecorderBaseTest, NothingWaitsForADeliveryInFlight) {
  auto gate = std::make_shared<GatedDeliveryTransport::Gate>();
  recorder_->SetTransport(std::make_unique<GatedDeliveryTransport>(gate, exports_));
  recorder_->AddInstantEvent(1);
  // ExportBatch runs on its own thread because it won't return until the gate opens.
  std::thread timed([&] { recorder_->ExportBatch(false); });
  {
    keel::MutexLock lock(&gate->mu);
    auto waiting = [&] { return gate->waiting == 1; };
    gate->mu.Await(keel::Condition(&waiting));
  }
  ASSERT_EQ(exports_->size(), 1);  // accepted before it waits

  // From here until the gate opens, each call must return although the other thread is still
  // inside its delivery. If the recorder held a lock across the delivery, the test would hang
  // here, since the gate is opened further down.
  recorder_->SetCookie("c");
  SessionInvariants more;
  more.mutable_os()->set_os_build("b");
  recorder_->MergeSessionInvariants(more);
  EXPECT_NE(recorder_->GetSessionInvariants(), nullptr);
  recorder_->StartNewSession(nullptr, false);
  auto after = std::make_shared<RecordedExports>();
  // The recorder switches at once, but the old transport is still in use by the blocked export and
  // has to live until that finishes.
  recorder_->SetTransport(std::make_unique<RecordingTransportForTesting>(after));
  recorder_->AddInstantEvent(2);
  // Event 2 is queued, so the change of token exports it, and it goes to the new transport while
  // the old one is still waiting.
  recorder_->SetExperimentToken("t");  // an export of its own meanwhile
  EXPECT_EQ(after->size(), 1);
  {
    keel::MutexLock lock(&gate->mu);
    EXPECT_EQ(gate->delivered, 0);
    EXPECT_FALSE(gate->destroyed);  // still delivering
    // Opened inside its own block, so that mu is released before the join. The delivering thread
    // needs mu to wake up, and joining while holding it would deadlock.
    gate->open = true;
  }
  timed.join();
  keel::MutexLock lock(&gate->mu);
  EXPECT_EQ(gate->delivered, 1);
  // The export on the other thread was the last user of the old transport, so by the time that
  // thread is joined the transport is destroyed.
  EXPECT_TRUE(gate->destroyed);
}

TEST_F(MetricsRecorderBaseTest, LiveRecordersAreKnownByAddress) {
  EXPECT_TRUE(Base::IsLiveRecorder(recorder_.get()));
  int not_a_recorder = 0;
  EXPECT_FALSE(Base::IsLiveRecorder(&not_a_recorder));
  // An address that can't be dereferenced: the check must compare the pointer with the known
  // recorders and never read through it.
  EXPECT_FALSE(Base::IsLiveRecorder(reinterpret_cast<void*>(0x10)));
  // The address is saved before the reset. A destroyed recorder must no longer be recognised, even
  // though its address once was.
  const void* gone = recorder_.get();
  recorder_.reset();
  EXPECT_FALSE(Base::IsLiveRecorder(gone));
}

// Eight threads record while a ninth cuts batches: every record arrives in
// exactly one batch.
TEST_F(MetricsRecorderBaseTest, ConcurrentRecordingAndCuttingLoseNothing) {
  RecorderOptions options = PlatformOptions();
  // Event 1 alone gets 24000 records. With the usual limit some would be dropped on purpose, which
  // would look the same as a loss.
  options.max_records_per_event_per_batch = 0;
  Make(options);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  std::vector<MorvaneRecordBatch> batches;
  std::thread cutter([&] {
    while (!done.load()) {
      recorder_->ExportBatch(false);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The metric is a unique id from 0 to 23999; thread 2 at i = 5, for example, writes 6005.
        // It serves as the index into the tally below.
        recorder_->AddInstantEventWithMetric(1, t * kPerThread + i);
        if (i % 100 == 0) recorder_->IncrementHighFrequency(2, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set after all recording threads are joined, so cutting goes on for as long as they record.
  // What the cutter's last pass misses is picked up by the final ExportBatch.
  done = true;
  cutter.join();
  recorder_->ExportBatch(false);

  std::vector<int> seen(kThreads * kPerThread, 0);
  uint64_t counted = 0;
  for (const auto& e : exports_->exports()) {
    MorvaneRecordBatch batch;
    ASSERT_TRUE(batch.ParseFromString(e.batch));
    for (const Record& r : batch.records()) {
      if (r.event_code() == 1) ++seen.at(static_cast<size_t>(r.event_details().metric_value()));
      // The counter may be split over many batches, so its parts are added up.
      if (r.event_code() == 2) counted += r.event_details().high_frequency_count();
    }
  }
  // Counts the ids seen exactly once. A lost record leaves a 0 and a duplicated one a 2, and
  // either makes the count fall short.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kPerThread);
  // Each thread increments at i = 0, 100, up to 2900, which is 30 times, so eight threads give 240
  // = 24000 / 100.
  EXPECT_EQ(counted, static_cast<uint64_t>(kThreads * kPerThread / 100));
}

// Two threads record in turn, each only after seeing the other's record
// return, while batches are cut: every record is in the first batch cut
// after it, so the batches hold them, in order, exactly once and in the
// order they were recorded.
TEST_F(MetricsRecorderBaseTest, RecordsThatFollowOthersAreNeverCutBeforeThem) {
  RecorderOptions options = PlatformOptions();
  options.max_records_per_event_per_batch = 0;
  Make(options);
  constexpr int kRecords = 20000;
  // The value whose turn it is, and the hand-off between the two threads. Each thread waits until
  // it sees its own number here.
  std::atomic<int> next{0};
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done.load()) recorder_->ExportBatch(false);
  });
  // Plays the even or the odd values. It must record before storing i + 1, since the store tells
  // the other thread that this record has returned and that the next one has to come after it.
  auto player = [&](int parity) {
    for (int i = parity; i < kRecords; i += 2) {
      while (next.load() != i) std::this_thread::yield();
      recorder_->AddInstantEventWithMetric(1, i);
      next.store(i + 1);
    }
  };
  std::thread even(player, 0);
  std::thread odd(player, 1);
  even.join();
  odd.join();
  done = true;
  cutter.join();
  recorder_->ExportBatch(false);

  std::vector<int64_t> values;
  for (const auto& e : exports_->exports()) {
    MorvaneRecordBatch batch;
    ASSERT_TRUE(batch.ParseFromString(e.batch));
    for (const Record& r : batch.records()) values.push_back(r.event_details().metric_value());
  }
  ASSERT_EQ(values.size(), static_cast<size_t>(kRecords));
  // The values are read in export order and not sorted, so a record cut ahead of the one it
  // followed shows up as a mismatch at its position.
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], i);
}

// Records made while a thread ends, after its own buffers are gone (from a
// thread-local object's destructor), still reach the batch, after the
// thread's earlier records.
struct RecordsAtThreadExit {
  ~RecordsAtThreadExit() {
    // The pointer stays null if the object was created but never given a recorder, in which case
    // there is nothing to record to.
    if (recorder == nullptr) return;
    for (int64_t v = 100; v < 103; ++v) recorder->AddInstantEventWithMetric(1, v);
  }
  // Not owned. The recorder must outlive the thread, because the destructor calls it; the test
  // ensures this by joining before it lets go of the recorder.
  Base* recorder = nullptr;
};

TEST_F(MetricsRecorderBaseTest, RecordsMadeAsAThreadEndsAreKept) {
  std::thread thread([&] {
    // Made before the thread's first record, so destroyed after its buffers.
    thread_local RecordsAtThreadExit at_exit;
    // Thread-local objects are destroyed in the reverse order of their construction. Touching
    // at_exit before the first record is thus what makes its destructor run last; the other way
    // round, the thread's buffers would still be there.
    at_exit.recorder = recorder_.get();
    for (int64_t v = 0; v < 3; ++v) recorder_->AddInstantEventWithMetric(1, v);
  });
  thread.join();
  // Three records from the thread's body and three from the destructor, all still queued after the
  // thread has gone.
  EXPECT_EQ(recorder_->QueuedRecordCountForTesting(), 6);
  const MorvaneRecordBatch batch = Cut();
  std::vector<int64_t> values;
  for (const Record& r : batch.records()) values.push_back(r.event_details().metric_value());
  // The late records take another way into the queue, yet they must follow the thread's earlier
  // ones, so the order is checked along with the values.
  EXPECT_EQ(values, (std::vector<int64_t>{0, 1, 2, 100, 101, 102}));
  EXPECT_EQ(recorder_->QueuedRecordCountForTesting(), 0);
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
