// MorvaneRecorder: the one recorder class of the platform. On top of the
// generic base it queues its own event 1 (recorder created) when it is
// constructed, runs a flush thread that cuts and exports a batch 60 seconds
// after the previous export finished, shuts down by ending that thread and
// exporting the rest on the caller's thread, keeps the last batch it
// exported for its text, and replaces (rather than appends to) the list of
// static flags when invariants are merged.
//
// Shutdown waits at most DRAVOLK_SHUTDOWN_WAIT_MS (10 s unless set,
// metricsrecorder/recorder_settings.h) for the network in all: for an
// export the flush thread has in flight, for its own last upload (which
// goes on, set after set, until every stored event is delivered), and for
// the uploads of other threads' exports in flight. When that time runs out
// it cancels what is in flight, logs one WARNING line with the number of
// events not delivered (they stay stored, and are lost when the process
// exits), and returns. Its last batch carries the records its own cut
// dropped under the per-event limit. Afterwards no thread of the recorder
// is left: the flush thread is joined and the transport's network threads
// and connections end.
//
// A recorder that is no longer the published one is released (Release):
// once no call is using it any more, it shuts down as above (its last batch
// takes everything queued, also by calls that were still inside it) and is
// destroyed, with its threads, connections and memory, on a thread of its
// own. A shutdown waits, within its wait, for the recorders being released
// at that time.
//
// Also here: the factory of a recorder with its default parts, and the two
// factories of the upload transport for a log source (1518, 1649 or 2003),
// which upload to https://<host>/log?hasfast=true; the host is the setting
// DRAVOLK_UPLOAD_HOST (a host name or address, optionally with ":port"),
// log.morvane.example by default.
//
// Locks: the flush thread's control mutex is never held while the base's
// locks are taken or while an export runs. Thread-safe.
#ifndef LOGGING_MORVANE_RECORDER_H_
#define LOGGING_MORVANE_RECORDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keel/base/call_once.h"
#include "keel/base/thread_annotations.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"
#include "logging/morvane_recorder_base.h"
#include "metricsrecorder/metrics_recorder_base.h"
#include "metricsrecorder/mirrox_transport.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"

namespace morvane::logging {

class MorvaneRecorder : public MorvaneRecorderBase {
 public:
  // At most 30 records of one event per batch, and the recorder's own
  // events 3, 4 and 5 all counted.
  static drelm::orvik::metricsrecorder::RecorderOptions DefaultOptions();

  // Starts the first session (empty invariants, a fresh id), queues event
  // 1 and starts the flush thread. The clocks are borrowed. A thread that
  // cannot be started throws std::system_error, as std::thread does.
  MorvaneRecorder(std::unique_ptr<drelm::orvik::metricsrecorder::RecordManager<MorvaneRecordBatch,
                                                                               RecordDetails>>
                      record_manager,
                  std::unique_ptr<drelm::orvik::metricsrecorder::MetricsQueue> queue,
                  std::unique_ptr<drelm::orvik::metricsrecorder::TransportInterface> transport,
                  util::Clock* clock, trimbel::SteadyClock* steady_clock);
  // Shuts down as Shutdown does (once), then frees everything; records
  // queued after a shutdown are counted in one WARNING line.
  ~MorvaneRecorder() override;

  // The base's merge, except that incoming static flags replace the current
  // list. A current or incoming message that is not SessionInvariants is
  // logged and merged plainly.
  void MergeSessionInvariants(const tessera::Message& invariants) override;
  // The base's counts, then event 2 (recorder shut down); the first call
  // also stops the flush thread and exports everything at once on this
  // thread. Later calls only count.
  void Shutdown() override;
  // The text of the last batch exported (empty before the first). The text
  // is made from the batch's bytes when it is first asked for, so that a
  // cut does not spend its time on text nobody reads.
  std::string last_batch_debug_string() const KEEL_LOCKS_EXCLUDED(export_mu_);

  // Releases `recorder`, which nothing publishes any more: once `unused()`
  // holds (polled on the releasing thread; at once when it already does),
  // the recorder shuts down (unless it was) and is destroyed, on its flush
  // thread or, when that has ended, on a thread of its own or the caller's.
  static void Release(std::unique_ptr<MorvaneRecorder> recorder, std::function<bool()> unused);

  // Around fork, in the thread that forks, with `recorder` the published
  // recorder (null when there is none): the locks of the recorders being
  // released, of the recorder's flush thread and of the recorder itself,
  // taken before the fork and released after it. In the child the parent's
  // threads do not exist: the recorders being released are left alone
  // (what they hold is the parent's to deliver), and `recorder` has no
  // flush thread and none of the parent's records; ResumeInForkedChild,
  // before the child's first use of it, gives it a transport of its own
  // and starts its flush thread (unless it was shut down).
  static void PrepareFork(MorvaneRecorder* recorder);
  static void AfterForkInParent(MorvaneRecorder* recorder);
  static void AfterForkInChild(MorvaneRecorder* recorder);
  void ResumeInForkedChild();

  // Makes the next constructions fail as a refused thread start does.
  static void SetThreadStartFailureForTesting(bool fail);

 private:
  // The flush thread's state, shared with the thread itself: a thread that
  // releases its recorder detaches itself (nobody joins it) and destroys the
  // recorder, after which it touches only this.
  struct FlushControl {
    keel::Mutex mu;
    bool stop KEEL_GUARDED_BY(mu) = false;
    // Set by Release, with the test of when the recorder may go.
    bool release KEEL_GUARDED_BY(mu) = false;
    std::function<bool()> unused KEEL_GUARDED_BY(mu);
    // While the thread is in its loop (it may use the recorder).
    bool running KEEL_GUARDED_BY(mu) = false;
    std::thread thread KEEL_GUARDED_BY(mu);

    // The thread's wake-up condition; with mu held.
    bool StopOrRelease() const KEEL_NO_THREAD_SAFETY_ANALYSIS { return stop || release; }
    bool NotRunning() const KEEL_NO_THREAD_SAFETY_ANALYSIS { return !running; }
  };

  void FlushThreadMain(FlushControl* control);
  // Starts the flush thread; the caller holds control_->mu.
  void StartFlushThread() KEEL_EXCLUSIVE_LOCKS_REQUIRED(control_->mu);
  // Waits until `unused()` holds, then destroys `recorder`.
  static void FinishRelease(MorvaneRecorder* recorder, const std::function<bool()>& unused);
  // The first shutdown's work; with `wait_for_released`, also waits for
  // the recorders being released (a releasing recorder's own shutdown does
  // not).
  void StopAndExport(bool wait_for_released);
  // Keeps the batch's bytes as the last batch; the previous last batch's
  // memory goes to the next cut.
  std::string BatchExported(std::string bytes) override KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);

  std::string last_batch_bytes_ KEEL_GUARDED_BY(export_mu_);
  // The text of last_batch_bytes_ once it was asked for.
  mutable std::optional<std::string> last_batch_text_ KEEL_GUARDED_BY(export_mu_);
  keel::once_flag shutdown_once_;
  std::atomic<bool> shut_down_{false};
  const std::shared_ptr<FlushControl> control_ = std::make_shared<FlushControl>();
};

// Merges host statistics carried in `details` (field statistics, with its
// num_values, mean, scaled_variance and kll_sketch all present) into the
// summary of `metric` with the rest of the details as the key. False, with
// one ERROR line, when a field is missing or the recorder refuses the
// statistics.
bool MergeSummarizedRecordDetails(
    drelm::orvik::metricsrecorder::MetricsRecorder<RecordDetails>* recorder, int64_t metric,
    RecordDetails details);

// A recorder with a new record manager, a queue made from the process-wide
// histogram configurations, the debug transport, the real clocks and an id
// generator; owned by the caller.
std::unique_ptr<MorvaneRecorder> CreateDefaultMorvaneRecorder();

// Whether the recorder accepts `log_source` (1518, 1649 and 2003).
bool IsAcceptedLogSource(int32_t log_source);

// https://<upload host>/log?hasfast=true.
std::string MirroxUploadUrl();

// An upload transport under a context with an empty account name, the log
// source and a client type MORVANE; null for a log source that is not
// accepted or a transport that cannot be built.
std::unique_ptr<drelm::orvik::metricsrecorder::TransportInterface>
CreateMirroxTransportForLogSource(int32_t log_source);

// An upload transport under a context with the log source and a client type
// MORVANE carrying `client_info`; INVALID_ARGUMENT "Invalid log source
// value: <n>" for a log source that is not accepted, or the transport's own
// error.
keel::StatusOr<std::unique_ptr<drelm::orvik::metricsrecorder::MirroxTransport>>
CreateMirroxTransportWithClientInfo(int32_t log_source,
                                    wireless_vistrel_drelm_drelmlog::MorvaneClientInfo client_info);

}  // namespace morvane::logging

#endif  // LOGGING_MORVANE_RECORDER_H_
