// The platform recorder: its first record, the flush thread's 60 seconds
// measured after each export, a shutdown that does not wait for the
// deadline and exports once, the last-batch text, the static-flags rule of
// merges, the thread that cannot start, and the transport factories with
// their upload URL.

#include "logging/morvane_recorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "keel/time/clock.h"
#include "logging/morvane_record_manager.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/recording_transport_for_testing.h"
#include "protos/drelm/orvik/morvane/logging/event_codes.pb.h"
#include "testing/fake_clock.h"
#include "testing/log_matchers.h"
#include "testing/status_matchers.h"

namespace morvane::logging {
namespace {

using drelm::orvik::metricsrecorder::ExportOptions;
using drelm::orvik::metricsrecorder::GetDefaultHistogramConfigs;
using drelm::orvik::metricsrecorder::MetricsQueue;
using drelm::orvik::metricsrecorder::MirroxTransport;
using drelm::orvik::metricsrecorder::RecordedExports;
using drelm::orvik::metricsrecorder::RecordingTransportForTesting;
using drelm::orvik::metricsrecorder::TransportInterface;
using Deadline = TransportInterface::Deadline;
using wireless_vistrel_drelm_drelmlog::ClientInfo;
using wireless_vistrel_drelm_drelmlog::MorvaneClientInfo;
using wireless_vistrel_drelm_morvane::Record;
using wireless_vistrel_drelm_morvane::SessionInvariants;

// Records what it is given; each timed export takes `export_time` of the
// fake clock, as an upload that waits for its reply would.
class SlowTransport : public TransportInterface {
 public:
  // The log is shared, so a test can still read it after the recorder has taken ownership of the
  // transport.
  SlowTransport(std::shared_ptr<RecordedExports> log, mv_testing::FakeClock* clock,
                keel::Duration export_time)
      : log_(std::move(log)), clock_(clock), export_time_(export_time) {}
  // The clock moves before the batch is logged. A test woken by WaitForExports therefore already
  // sees the time at which the export ended.
  void Export(std::string_view batch, ExportOptions options) override {
    clock_->Advance(export_time_);
    log_->Add(batch, std::move(options), false);
  }
  // Takes no fake time. The true flag is what tests read back as `now`, to tell an immediate
  // export from a timed one.
  void ExportNow(std::string_view batch, ExportOptions options) override {
    log_->Add(batch, std::move(options), true);
  }

 private:
  std::shared_ptr<RecordedExports> log_;
  // Borrowed from the fixture, which outlives the recorders that the tests hold as locals.
  mv_testing::FakeClock* clock_;
  keel::Duration export_time_;
};

// Holds the fake clock and the export log that the tests share with the recorders they make. Time
// moves only when a test or a SlowTransport advances the clock, so a cut can be placed to the
// second.
class MorvaneRecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<MorvaneRecorder> Make(keel::Duration export_time = keel::ZeroDuration()) {
    // The one fake clock serves as both clock arguments. Recorders made by the same test get their
    // own manager and queue but write to the same exports_, so sizes add up across them.
    return std::make_unique<MorvaneRecorder>(
        std::make_unique<MorvaneRecordManager>(),
        std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
        std::make_unique<SlowTransport>(exports_, &clock_, export_time), &clock_, &clock_);
  }

  // Parses the i-th export, counted from 0. A parse failure is reported with EXPECT, so the test
  // goes on with whatever was read.
  MorvaneRecordBatch Exported(int i) {
    MorvaneRecordBatch batch;
    EXPECT_TRUE(batch.ParseFromString(exports_->exports().at(static_cast<size_t>(i)).batch));
    return batch;
  }

  mv_testing::FakeClock clock_;
  std::shared_ptr<RecordedExports> exports_ = std::make_shared<RecordedExports>();
};

TEST_F(MorvaneRecorderTest, FirstBatchHoldsTheCreationEventAfterSixtySeconds) {
  auto recorder = Make();
  // The flush thread must be waiting on the clock before time moves. Otherwise it could take its
  // 60 seconds from the advanced time and the export would come late.
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(59));
  EXPECT_EQ(exports_->size(), 0);
  clock_.Advance(keel::Seconds(1));
  exports_->WaitForExports(1);
  const MorvaneRecordBatch batch = Exported(0);
  // The test queued nothing itself, so the one record comes from constructing the recorder.
  ASSERT_EQ(batch.records_size(), 1);
  EXPECT_EQ(batch.records(0).event_code(), RECORDER_INSTANCE_CREATED);
  EXPECT_FALSE(exports_->exports()[0].now);
}

// Traces two cuts: the first wait ends at +60 s, its export ends at +65 s, so the next cut is due
// at +125 s and not at +120 s.
TEST_F(MorvaneRecorderTest, ExportsEverySixtySecondsAfterTheLastExportEnded) {
  auto recorder = Make(keel::Seconds(5));
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(60));  // the export takes the clock to +65 s
  exports_->WaitForExports(1);
  // Queued after the first cut, so the second cut has something to export.
  recorder->AddInstantEvent(100);
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(55));  // +120 s: 55 s after the export ended
  // Give the thread time to look at the clock; no export may follow.
  for (int i = 0; i < 20; ++i) keel::SleepFor(keel::Milliseconds(2));
  EXPECT_EQ(exports_->size(), 1);
  // Reaches +125 s, 60 s after the first export ended.
  clock_.Advance(keel::Seconds(5));
  exports_->WaitForExports(2);
  const MorvaneRecordBatch batch = Exported(1);
  ASSERT_EQ(batch.records_size(), 1);
  EXPECT_EQ(batch.records(0).event_code(), 100);
  // With nothing queued, a deadline passes without an export.
  clock_.WaitForWaiters(1);
  // Read before the advance, so the loop below can tell that the thread's wait has ended even
  // though no export shows it.
  const int64_t reached = clock_.deadlines_reached();
  // The second export moved the clock on to +130 s, which puts the next deadline at +190 s. This
  // advance goes past it, to +195 s.
  clock_.Advance(keel::Seconds(65));
  while (clock_.deadlines_reached() == reached) keel::SleepFor(keel::Milliseconds(1));
  EXPECT_EQ(exports_->size(), 2);
}

// The cut runs on the steady clock; records keep the wall clock's time.
TEST_F(MorvaneRecorderTest, WallClockStepBackDoesNotHoldTheCutBack) {
  // Exports take no fake time here, so the deadlines fall at +60 s and +120 s.
  auto recorder = Make();
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(60));
  exports_->WaitForExports(1);
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(2));  // +62 s: the wall clock goes an hour back
  const keel::Time stepped = clock_.Now() - keel::Seconds(3600);
  // Changes the wall time alone. If the cut followed it, the second export would be about an hour
  // late.
  clock_.SetNow(stepped);
  // Recorded before the clock moves again, so its timestamp must equal `stepped` exactly.
  recorder->AddInstantEvent(100);
  // 59 s after the first export, one second short of the deadline.
  clock_.Advance(keel::Seconds(57));  // +119 s
  for (int i = 0; i < 20; ++i) keel::SleepFor(keel::Milliseconds(2));
  EXPECT_EQ(exports_->size(), 1);
  clock_.Advance(keel::Seconds(1));  // +120 s
  exports_->WaitForExports(2);
  const MorvaneRecordBatch batch = Exported(1);
  ASSERT_EQ(batch.records_size(), 1);
  EXPECT_EQ(batch.records(0).event_code(), 100);
  EXPECT_EQ(batch.records(0).client_timing_info().instant_timing().client_time_usec(),
            keel::ToUnixMicros(stepped));
}

TEST_F(MorvaneRecorderTest, ShutdownWakesTheThreadAndExportsOnce) {
  auto recorder = Make();
  // Makes sure the thread is inside its 60 s wait, so that the shutdown really has to wake it.
  clock_.WaitForWaiters(1);
  recorder->Shutdown();  // returns without the 60 s passing
  ASSERT_EQ(exports_->size(), 1);
  EXPECT_TRUE(exports_->exports()[0].now);
  const MorvaneRecordBatch batch = Exported(0);
  ASSERT_EQ(batch.records_size(), 3);
  EXPECT_EQ(batch.records(0).event_code(), RECORDER_INSTANCE_CREATED);
  EXPECT_EQ(batch.records(1).event_code(), RECORDER_SHUTDOWN);
  EXPECT_EQ(batch.records(2).event_code(), RECORDER_EVENTS_REMAINING_ON_SHUTDOWN);
  // The creation event was the one record still queued when the shutdown began; the two shutdown
  // records are not counted.
  EXPECT_EQ(batch.records(2).event_details().high_frequency_count(), 1u);
  // No thread is left waiting on the clock, so the flush thread has left its wait.
  EXPECT_EQ(clock_.waiters(), 0);

  // A second shutdown only counts; nothing is exported, also not later.
  recorder->Shutdown();
  recorder->AddInstantEvent(9);
  recorder->Shutdown();
  // Ten deadlines' worth of time. An export here would mean that something still cuts batches
  // after the shutdown.
  clock_.Advance(keel::Seconds(600));
  EXPECT_EQ(exports_->size(), 1);
  // What it queued leaves with the next immediate export.
  recorder->SetExperimentToken("t");
  ASSERT_EQ(exports_->size(), 2);
  const MorvaneRecordBatch late = Exported(1);
  int shutdowns = 0;
  int pending = 0;
  // Counts the shutdown records, and keeps the count of the last remaining-events record, which is
  // the one the third shutdown queued.
  for (const Record& r : late.records()) {
    shutdowns += r.event_code() == RECORDER_SHUTDOWN;
    if (r.event_code() == RECORDER_EVENTS_REMAINING_ON_SHUTDOWN) {
      pending = static_cast<int>(r.event_details().high_frequency_count());
    }
  }
  EXPECT_EQ(shutdowns, 2);
  EXPECT_EQ(pending, 2);  // the event 2 and event 9 queued before the third shutdown
}

TEST_F(MorvaneRecorderTest, ShutdownWaitsForATimedExportInFlight) {
  // A transport that blocks its first timed export until released.
  struct Gate {
    keel::Mutex mu;
    bool open = false;
    bool entered = false;
  };
  // Shared between the test and the transport, since the recorder owns the transport and the test
  // has to open the gate from outside.
  auto gate = std::make_shared<Gate>();
  class GatedTransport : public TransportInterface {
   public:
    GatedTransport(std::shared_ptr<Gate> gate, std::shared_ptr<RecordedExports> log)
        : gate_(std::move(gate)), log_(std::move(log)) {}
    void Export(std::string_view batch, ExportOptions options) override {
      keel::MutexLock lock(&gate_->mu);
      gate_->entered = true;
      // Await gives up the mutex while it blocks, which lets the test see `entered` and set
      // `open`. The batch is logged after that, so the log stays empty while the gate is shut.
      gate_->mu.Await(keel::Condition(&gate_->open));
      log_->Add(batch, std::move(options), false);
    }
    // Not gated: a shutdown that failed to wait would log its batch at once and break the check
    // for size 0 below.
    void ExportNow(std::string_view batch, ExportOptions options) override {
      log_->Add(batch, std::move(options), true);
    }

   private:
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<RecordedExports> log_;
  };
  auto recorder = std::make_unique<MorvaneRecorder>(
      std::make_unique<MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
      std::make_unique<GatedTransport>(gate, exports_), &clock_, &clock_);
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(60));
  {
    keel::MutexLock lock(&gate->mu);
    // From here the flush thread is known to be inside Export with the first batch already cut.
    gate->mu.Await(keel::Condition(&gate->entered));
  }
  // Too late for the batch in flight, so it must leave with the shutdown's own batch.
  recorder->AddInstantEvent(77);
  // Runs on its own thread because it blocks until the gate opens, and this thread is the one that
  // opens it.
  std::thread shutdown([&] { recorder->Shutdown(); });
  // About 40 ms of real time, in which a shutdown that does not wait would show itself.
  for (int i = 0; i < 20; ++i) keel::SleepFor(keel::Milliseconds(2));
  EXPECT_EQ(exports_->size(), 0);  // the shutdown waits behind the export
  {
    keel::MutexLock lock(&gate->mu);
    gate->open = true;
  }
  shutdown.join();
  ASSERT_EQ(exports_->size(), 2);
  // The order matters as well as the number: the timed batch is logged first, the shutdown's
  // immediate one second.
  EXPECT_FALSE(exports_->exports()[0].now);
  EXPECT_TRUE(exports_->exports()[1].now);
  // Event 77 comes first because the creation event already left with the timed batch.
  EXPECT_EQ(Exported(1).records(0).event_code(), 77);
}

TEST_F(MorvaneRecorderTest, LastBatchTextFollowsTheCuts) {
  auto recorder = Make();
  EXPECT_EQ(recorder->last_batch_debug_string(), "");
  // Cuts a batch directly on the test's thread, with no need to move the clock.
  recorder->ExportBatch(false);
  const std::string text = recorder->last_batch_debug_string();
  // The newline in the search text keeps codes that merely start with 1, such as 10 or 100, from
  // matching.
  EXPECT_NE(text.find("event_code: 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("records {"), 0u);
  // An empty queue cuts no batch and keeps the text.
  recorder->ExportBatch(false);
  EXPECT_EQ(recorder->last_batch_debug_string(), text);
}

SessionInvariants Flags(std::initializer_list<const char*> names) {
  SessionInvariants invariants;
  // Called even when there are no names, so Flags({}) has the flags message present but empty.
  // That differs from invariants without one, and the merge treats the two differently.
  auto* flags = invariants.mutable_static_flags();
  for (const char* name : names) flags->add_enabled_static_flag_names(name);
  return invariants;
}

// Copies the names out while the returned message is still alive. The callers merge invariants
// first, and the reference cast throws std::bad_cast if the current message is of another type.
std::vector<std::string> CurrentFlags(MorvaneRecorder& recorder) {
  std::unique_ptr<tessera::Message> current = recorder.GetSessionInvariants();
  const auto& typed = dynamic_cast<const SessionInvariants&>(*current);
  return {typed.static_flags().enabled_static_flag_names().begin(),
          typed.static_flags().enabled_static_flag_names().end()};
}

TEST_F(MorvaneRecorderTest, IncomingStaticFlagsReplaceTheCurrentList) {
  auto recorder = Make();
  recorder->MergeSessionInvariants(Flags({"A"}));  // none current: taken as they are
  EXPECT_EQ(CurrentFlags(*recorder), std::vector<std::string>{"A"});
  // Sets an unrelated field, so the merge has something to do while the flags message stays
  // absent.
  SessionInvariants other;
  other.mutable_os()->set_os_build("b");
  recorder->MergeSessionInvariants(other);  // no incoming flags: A stays
  EXPECT_EQ(CurrentFlags(*recorder), std::vector<std::string>{"A"});
  // An ordinary message merge appends repeated fields and would leave A and B; the recorder must
  // end with B alone.
  recorder->MergeSessionInvariants(Flags({"B"}));
  EXPECT_EQ(CurrentFlags(*recorder), std::vector<std::string>{"B"});
  recorder->MergeSessionInvariants(Flags({}));  // an empty incoming list empties it
  EXPECT_TRUE(CurrentFlags(*recorder).empty());
}

TEST_F(MorvaneRecorderTest, InvariantsOfAnotherTypeAreRefusedWithAnErrorLine) {
  auto recorder = Make();
  recorder->MergeSessionInvariants(Flags({"A"}));
  // Started after the first merge, so the captured text can come only from what follows.
  mv_testing::ScopedLogCapture capture;
  // A valid message that is not a SessionInvariants, which is what the merge has to detect at run
  // time.
  MorvaneRecordBatch other;
  other.mutable_session_info()->set_session_id("x");
  recorder->MergeSessionInvariants(other);
  EXPECT_THAT(capture.texts(),
              ::testing::ElementsAre("Session invariants to merge not of expected type"));
  // The refused merge must leave the current invariants as they were.
  EXPECT_EQ(CurrentFlags(*recorder), std::vector<std::string>{"A"});
}

TEST_F(MorvaneRecorderTest, TwoRecordersExportTheirOwnQueues) {
  auto first = Make();
  // A log of its own, so a batch that reached the wrong transport would show up.
  auto second_log = std::make_shared<RecordedExports>();
  auto second = std::make_unique<MorvaneRecorder>(
      std::make_unique<MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()),
      std::make_unique<RecordingTransportForTesting>(second_log), &clock_, &clock_);
  first->AddInstantEvent(11);
  second->AddInstantEvent(22);
  // Both flush threads wait on the same clock, and both must be waiting before one advance can
  // release them together.
  clock_.WaitForWaiters(2);
  clock_.Advance(keel::Seconds(60));
  exports_->WaitForExports(1);
  second_log->WaitForExports(1);
  // Index 1, because the recorder's creation event sits at index 0.
  EXPECT_EQ(Exported(0).records(1).event_code(), 11);
  MorvaneRecordBatch batch;
  ASSERT_TRUE(batch.ParseFromString(second_log->exports()[0].batch));
  ASSERT_EQ(batch.records_size(), 2);
  EXPECT_EQ(batch.records(1).event_code(), 22);
}

// The last batch has no later batch to carry what its own cut dropped: it
// carries the count itself.
TEST_F(MorvaneRecorderTest, TheLastBatchCarriesTheDropsOfItsOwnCut) {
  auto recorder = Make();
  // The second argument differs on each call, yet the limit counts the events together under code
  // 70100. Of the 1000, 30 are kept and 970 dropped.
  for (int i = 0; i < 1000; ++i) recorder->AddInstantEventWithDescriptor(70100, i);
  recorder->Shutdown();
  ASSERT_EQ(exports_->size(), 1);
  const MorvaneRecordBatch batch = Exported(0);
  int kept = 0;
  int drop_records = 0;
  for (const Record& r : batch.records()) {
    kept += r.event_code() == 70100;
    if (r.event_code() == RECORDER_RATE_LIMIT_EXCEEDED) {
      // Counted apart from the kept events, to check that the drops are summed in a single record
      // instead of one per dropped event.
      ++drop_records;
      EXPECT_EQ(r.event_details().event_descriptor(), 70100);
      EXPECT_EQ(r.event_details().high_frequency_count(), 970u);
    }
  }
  EXPECT_EQ(kept, 30);
  EXPECT_EQ(drop_records, 1);
}

// A transport whose deliveries never get a reply but keep to the delivery
// deadline, as the upload transport does.
class UnansweredTransport : public TransportInterface {
 public:
  void Export(std::string_view, ExportOptions) override {}
  void ExportNow(std::string_view, ExportOptions) override {}
  void Accept(std::string_view, ExportOptions, bool) override {
    keel::MutexLock lock(&mu_);
    // Adds one per batch whatever the batch holds, and nothing lowers it. The final log line
    // therefore counts batches here.
    ++undelivered_;
  }
  // Blocks until the delivery deadline has passed on the real steady clock, then reports failure.
  // The fake clock has no influence on it.
  bool Deliver(bool) override {
    keel::MutexLock lock(&mu_);
    ++delivering_;
    // Looks at the time and the deadline again after each wake-up, since the deadline may have
    // been moved meanwhile.
    for (;;) {
      const Deadline now = std::chrono::steady_clock::now();
      if (now >= deadline_) break;
      // Taken under the mutex, which is held until the wait gives it up, so a change made after
      // the deadline was checked still wakes the wait.
      const uint64_t seen = changes_;
      auto changed = [&] { return changes_ != seen; };
      // Waits at most an hour at a time, so the initial Deadline::max() is never turned into a
      // timeout; the loop simply goes round again.
      mu_.AwaitWithTimeout(
          keel::Condition(&changed),
          keel::FromChrono(std::min<Deadline>(deadline_, now + std::chrono::hours(1)) - now));
    }
    --delivering_;
    return false;
  }
  void SetDeliveryDeadline(Deadline deadline) override {
    keel::MutexLock lock(&mu_);
    deadline_ = deadline;
    // Wakes a Deliver that is already waiting. Without it, a shortened deadline would go unnoticed
    // until the old wait ran out.
    ++changes_;
  }
  int64_t UndeliveredEventCount() override {
    keel::MutexLock lock(&mu_);
    return undelivered_;
  }
  // Tells the test whether a thread is inside Deliver right now.
  int delivering() {
    keel::MutexLock lock(&mu_);
    return delivering_;
  }

 private:
  keel::Mutex mu_;
  // No deadline until one is set, so a delivery would block for as long as nobody calls
  // SetDeliveryDeadline.
  Deadline deadline_ = Deadline::max();
  uint64_t changes_ = 0;
  int64_t undelivered_ = 0;
  int delivering_ = 0;
};

// A timed export that gets no reply holds neither the flush thread's lock
// nor the shutdown for longer than the shutdown's wait: shutdown cuts it
// short, gives its own last upload the rest of the wait, and says what it
// did not deliver.
TEST_F(MorvaneRecorderTest, ShutdownWaitsNoLongerThanItsWait) {
  // Real milliseconds, kept short for the test's sake; the last argument replaces a value already
  // in the environment.
  setenv("DRAVOLK_SHUTDOWN_WAIT_MS", "200", 1);
  auto transport = std::make_unique<UnansweredTransport>();
  // Kept because the recorder takes ownership below. It may be used for as long as the recorder
  // lives.
  UnansweredTransport* unanswered = transport.get();
  auto recorder = std::make_unique<MorvaneRecorder>(
      std::make_unique<MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*GetDefaultHistogramConfigs()), std::move(transport), &clock_,
      &clock_);
  clock_.WaitForWaiters(1);
  clock_.Advance(keel::Seconds(60));
  while (unanswered->delivering() == 0) keel::SleepFor(keel::Milliseconds(1));
  // Queued while the first batch is being delivered, so the shutdown has a second batch to send.
  // Those two batches are the 2 in the expected line.
  recorder->AddInstantEvent(77);
  mv_testing::ScopedLogCapture capture;
  recorder->Shutdown();  // would never return without the wait
  unsetenv("DRAVOLK_SHUTDOWN_WAIT_MS");
  // The timed delivery was cut short too, not just abandoned in its thread.
  EXPECT_EQ(unanswered->delivering(), 0);
  EXPECT_EQ(clock_.waiters(), 0);  // the flush thread ended
  // Contains, not an exact list, so other lines logged during the shutdown do not matter.
  EXPECT_THAT(capture.texts(),
              testing::Contains("Shutdown stopped waiting for the upload after 200 ms "
                                "(DRAVOLK_SHUTDOWN_WAIT_MS); 2 events not delivered (one per "
                                "batch), lost if the process exits now"));
}

// A released recorder waits for the calls still using it, then exports
// everything at once (what those calls queued meanwhile included), shuts
// down and is destroyed; one shut down before goes at once, and what came
// after its shutdown is counted in a WARNING line.
TEST_F(MorvaneRecorderTest, ReleasedRecorderWaitsForItsCallersThenExportsEverythingAndGoes) {
  auto recorder = Make();
  clock_.WaitForWaiters(1);
  // Release takes the owner, so the test plays the remaining caller through this pointer. It may
  // be dereferenced while in_use is true.
  MorvaneRecorder* raw = recorder.get();
  raw->AddInstantEvent(5);
  // Atomic because the condition is polled away from this thread: Release returns while it is
  // still false.
  std::atomic<bool> in_use{true};
  MorvaneRecorder::Release(std::move(recorder), [&] { return !in_use.load(); });
  // Real time in which a release that ignored its callers would already have exported.
  keel::SleepFor(keel::Milliseconds(30));
  EXPECT_EQ(exports_->size(), 0);
  raw->AddInstantEvent(6);  // the call still inside
  // From here the recorder may be destroyed at any moment, so raw is no longer dereferenced, only
  // handed to IsLiveRecorder.
  in_use = false;
  exports_->WaitForExports(1);
  while (MorvaneRecorderBase::IsLiveRecorder(raw)) keel::SleepFor(keel::Milliseconds(1));
  EXPECT_TRUE(exports_->exports()[0].now);
  const MorvaneRecordBatch batch = Exported(0);
  std::vector<int64_t> events;
  // Events are compared in order: 6 was queued after Release and must still come before the
  // shutdown's own records.
  for (const Record& record : batch.records()) events.push_back(record.event_code());
  EXPECT_EQ(events, (std::vector<int64_t>{RECORDER_INSTANCE_CREATED, 5, 6, RECORDER_SHUTDOWN,
                                          RECORDER_EVENTS_REMAINING_ON_SHUTDOWN}));
  EXPECT_EQ(clock_.waiters(), 0);

  auto stopped = Make();
  stopped->Shutdown();
  // One export from the released recorder above and one from this shutdown, since both write to
  // exports_.
  ASSERT_EQ(exports_->size(), 2);
  stopped->AddInstantEvent(7);
  mv_testing::ScopedLogCapture capture;
  // The condition holds at once, and the results are checked as soon as Release returns, without
  // waiting.
  MorvaneRecorder::Release(std::move(stopped), [] { return true; });
  EXPECT_EQ(exports_->size(), 2);
  EXPECT_EQ(capture.texts(),
            (std::vector<std::string>{
                "Recorder released with 1 records made after its shutdown; they are not "
                "delivered"}));
}

TEST_F(MorvaneRecorderTest, AThreadThatCannotStartThrowsFromTheConstructor) {
  // A static switch that affects recorders made later in the process too, so it has to be turned
  // off again at the end.
  MorvaneRecorder::SetThreadStartFailureForTesting(true);
  try {
    Make();
    ADD_FAILURE() << "constructed";
  } catch (const std::system_error& e) {
    // The what() text of a system_error includes the text of its error code, here the one for
    // EAGAIN.
    EXPECT_STREQ(e.what(), "thread constructor failed: Resource temporarily unavailable");
  }
  MorvaneRecorder::SetThreadStartFailureForTesting(false);
}

TEST(TransportFactoriesTest, LogSourcesAndContexts) {
  for (int32_t source : {1518, 1649, 2003}) {
    EXPECT_TRUE(IsAcceptedLogSource(source));
    std::unique_ptr<TransportInterface> transport = CreateMirroxTransportForLogSource(source);
    // The pointer form of the cast gives null on a mismatch, so the ASSERT can stop the test
    // before the pointer is used.
    auto* mirrox = dynamic_cast<MirroxTransport*>(transport.get());
    ASSERT_NE(mirrox, nullptr) << source;
    EXPECT_EQ(mirrox->log_context().log_source(), source);
    // The account name is present but empty, which differs from absent. The factory with client
    // info leaves it absent.
    EXPECT_TRUE(mirrox->log_context().has_account_name());
    EXPECT_EQ(mirrox->log_context().account_name(), "");
    EXPECT_EQ(mirrox->log_context().client_info().client_type(), ClientInfo::MORVANE);
    EXPECT_FALSE(mirrox->log_context().client_info().has_morvane_client_info());
  }
  // 1519 and 2004 lie directly beside accepted values, which shows that single values are accepted
  // and not a range.
  for (int32_t source : {0, 1519, -1, 2004}) {
    EXPECT_FALSE(IsAcceptedLogSource(source));
    EXPECT_EQ(CreateMirroxTransportForLogSource(source), nullptr) << source;
  }

  MorvaneClientInfo info;
  // Known or not, the host's fields travel on unchanged.
  ASSERT_TRUE(info.ParseFromString(std::string("\xF8\x3F\x05", 3)));
  // Had parsing dropped the unknown field, the later comparison would match two empty strings and
  // prove nothing.
  ASSERT_FALSE(info.SerializeAsString().empty());
  const std::string info_bytes = info.SerializeAsString();
  auto with_info = CreateMirroxTransportWithClientInfo(1649, info);
  ASSERT_OK(with_info.status());
  const auto& context = (*with_info)->log_context();
  EXPECT_EQ(context.log_source(), 1649);
  EXPECT_FALSE(context.has_account_name());
  EXPECT_EQ(context.client_info().client_type(), ClientInfo::MORVANE);
  EXPECT_TRUE(context.client_info().has_morvane_client_info());
  EXPECT_EQ(context.client_info().morvane_client_info().SerializeAsString(), info_bytes);

  // This factory reports a refused source as an error status, where the one above returns null.
  auto refused = CreateMirroxTransportWithClientInfo(0, MorvaneClientInfo());
  EXPECT_THAT(refused.status(), mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  EXPECT_EQ(refused.status().message(), "Invalid log source value: 0");
}

TEST(TransportFactoriesTest, UploadUrlTakesTheHostSetting) {
  constexpr char kDefault[] = "https://log.morvane.example/log?hasfast=true";
  struct Case {
    const char* setting;  // null: unset
    std::string url;
    // The value as the one ERROR line shows it; null when it is taken.
    const char* shown;
  };
  // Ports 1 and 65535 are the ends of the accepted range, 0 and 65536 the first values refused
  // beyond them. Refused settings fall back to the default host as a whole; no part of them is
  // used.
  const Case cases[] = {
      {nullptr, kDefault, nullptr},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/log?hasfast=true", nullptr},
      {"[::1]:9", "https://[::1]:9/log?hasfast=true", nullptr},
      {"collector.example:1", "https://collector.example:1/log?hasfast=true", nullptr},
      {"collector.example:65535", "https://collector.example:65535/log?hasfast=true", nullptr},
      {"evil.example/path?", kDefault, "evil.example/path?"},
      {"a b", kDefault, "a b"},
      {"host:", kDefault, "host:"},
      {"host:123456", kDefault, "host:123456"},
      {":80", kDefault, ":80"},
      {"[]", kDefault, "[]"},
      {"@x", kDefault, "<credentials left out>@x"},
      // Ports no connection can use.
      {"127.0.0.1:0", kDefault, "127.0.0.1:0"},
      {"127.0.0.1:00000", kDefault, "127.0.0.1:00000"},
      {"127.0.0.1:65536", kDefault, "127.0.0.1:65536"},
      {"127.0.0.1:99999", kDefault, "127.0.0.1:99999"},
      // Credentials never reach the log.
      {"user:PaSsWoRd789@127.0.0.1:1", kDefault, "<credentials left out>@127.0.0.1:1"},
      {"a@b:PaSsWoRd789@[::1]", kDefault, "<credentials left out>@[::1]"},
      {"line\nbreak", kDefault, "line\\nbreak"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; the unset case has no text of its own to show.
    SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
    if (c.setting == nullptr) {
      // Also clears a value inherited from the environment the test was started in.
      unsetenv("DRAVOLK_UPLOAD_HOST");
    } else {
      setenv("DRAVOLK_UPLOAD_HOST", c.setting, 1);
    }
    // A new capture for each case, so lines logged for an earlier one are not counted.
    mv_testing::ScopedLogCapture capture;
    // The setting is read anew on each call, which is why changing the environment between cases
    // takes effect.
    EXPECT_EQ(MirroxUploadUrl(), c.url);
    if (c.shown == nullptr) {
      EXPECT_TRUE(capture.texts().empty());
      continue;
    }
    // Must hold before texts()[0] is read below.
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], std::string("Ignoring DRAVOLK_UPLOAD_HOST (not a host or "
                                              "host:port): \"") +
                                      c.shown + "\"; uploading to log.morvane.example");
    EXPECT_EQ(capture.texts()[0].find("PaSsWoRd789"), std::string::npos);
  }
  // Set before the transport is made, to check that the factory uses the same setting as
  // MirroxUploadUrl.
  setenv("DRAVOLK_UPLOAD_HOST", "[::1]:9", 1);
  auto transport = CreateMirroxTransportForLogSource(1518);
  EXPECT_EQ(dynamic_cast<MirroxTransport&>(*transport).upload_url(),
            "https://[::1]:9/log?hasfast=true");
  unsetenv("DRAVOLK_UPLOAD_HOST");
}

}  // namespace
}  // namespace morvane::logging
