// MetricsRecorderBase: the recorder over a metrics queue, a record manager,
// the current session and a transport. Recording appends to the queue under
// the queue mutex and does nothing else on the caller's thread; cutting a
// batch swaps the queue for an empty one and turns the old one into records
// without holding that mutex; exporting serializes the batch and hands it to
// the transport with the current experiment token and device cookie.
//
// The hand-over has two steps (metricsrecorder/transport.h): the transport
// accepts the batch under the export mutex, in the order batches are cut,
// and delivers it (uploads) after the mutex is released, so that no export
// and no change of the transport, session, invariants, token or cookie ever
// waits for the network. A transport replaced while it delivers is
// destroyed when its last delivery ends, on that delivery's thread.
//
// Locks, in the order they may be taken:
//   export_mu_         held for a whole cut and the transport's Accept, and
//                      while the transport, session, invariants, token or
//                      cookie change; never taken while queue_mu_ is held,
//                      never held while a transport delivers;
//   open_durations_mu_ the open durations and the handle counter;
//   queue_mu_          the queue pointer and the queue.
// Sequence numbers come from one atomic counter: instant events draw theirs
// as they enter their thread's buffer (metricsrecorder/instant_buffers.h),
// which takes no lock; every other record under the queue mutex. A cut
// swaps the queue and reads the counter under the queue mutex, and takes
// the instants numbered below it.
//
// Thread-safe: every operation may run on any thread at any time.
//
// The members are defined in metrics_recorder_base_impl.h, which one file
// per batch type includes to instantiate the recorder for that type.
#ifndef METRICSRECORDER_METRICS_RECORDER_BASE_H_
#define METRICSRECORDER_METRICS_RECORDER_BASE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/base/thread_annotations.h"
#include "keel/container/flat_hash_map.h"
#include "keel/synchronization/mutex.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/instant_buffers.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder.h"
#include "metricsrecorder/record_manager.h"
#include "metricsrecorder/session.h"
#include "metricsrecorder/transport.h"
#include "tessera/arena/arena.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace drelm::orvik::metricsrecorder {

// What the steps of a cut hand each other (metrics_recorder_base_internal.h).
namespace internal {
struct SwappedQueue;
struct HeaderRecords;
class SessionNumbering;
class EventLimit;
template <typename Batch>
class BatchWriter;
}  // namespace internal

// Memory lent to the arena of a cut and kept for the next one, so that a
// steady flow of batches builds each in pages the process already touched.
struct ArenaBlock {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// A batch that was cut, with the arena its records live on (when it keeps
// them) and its serialization: a cut of many records allocates nothing per
// record from the heap. Move-only.
template <typename Batch>
class CutBatch {
 public:
  // The arena starts in `block` (when it has one) and takes more from the
  // heap when the batch outgrows it.
  explicit CutBatch(ArenaBlock block = {})
      : block_(std::move(block)),
        arena_(std::make_unique<tessera::Arena>(OptionsFor(block_))),
        batch_(tessera::Arena::Create<Batch>(arena_.get())) {}
  CutBatch(CutBatch&&) noexcept = default;
  CutBatch& operator=(CutBatch&&) noexcept = default;

  Batch& operator*() const { return *batch_; }
  Batch* operator->() const { return batch_; }
  Batch* get() const { return batch_; }

  // The batch's serialization, written as it was built.
  void set_bytes(std::string bytes) { bytes_ = std::move(bytes); }
  std::string TakeBytes() && { return std::move(bytes_); }
  // The records the bytes hold.
  void set_record_count(int64_t n) { record_count_ = n; }
  int64_t record_count() const { return record_count_; }

  // Bytes the batch's arena holds: the lent block and the heap's blocks.
  size_t SpaceUsed() const { return block_.size + arena_->SpaceAllocated(); }
  // Frees the batch and hands the lent block back.
  ArenaBlock ReleaseBlock() && {
    batch_ = nullptr;
    arena_.reset();
    return std::move(block_);
  }

 private:
  static tessera::ArenaOptions OptionsFor(const ArenaBlock& block) {
    tessera::ArenaOptions options;
    options.max_block_size = 256 << 10;
    options.initial_block = block.data.get();
    options.initial_block_size = block.size;
    return options;
  }

  ArenaBlock block_;  // outlives arena_
  std::unique_ptr<tessera::Arena> arena_;
  Batch* batch_;  // on arena_
  std::string bytes_;
  int64_t record_count_ = 0;
};

// The per-batch limit and the recorder's own events about itself.
struct RecorderOptions {
  // Records of one event number per batch, across all kinds; 0: no limit.
  int64_t max_records_per_event_per_batch = 0;
  // Counts records dropped by the limit, with the dropped event as descriptor.
  int64_t rate_limit_event = 0;
  bool record_rate_limit = false;
  // Counts durations still open at shutdown, with their event as descriptor.
  int64_t unfinished_duration_event = 0;
  bool record_unfinished_durations = false;
  // Counts records still queued at shutdown.
  int64_t pending_at_shutdown_event = 0;
  bool record_pending_at_shutdown = false;
};

template <typename Batch, typename Details>
class MetricsRecorderBase : public MetricsRecorder<Details> {
  static_assert(std::is_same_v<Details, RecordDetails>, "the queue keeps RecordDetails");

 public:
  // Takes the owning arguments over; the clocks are borrowed and must
  // outlive the recorder. Reads the wall clock once and starts the first
  // session with a fresh id and `initial_invariants`.
  MetricsRecorderBase(std::unique_ptr<RecordManager<Batch, Details>> record_manager,
                      std::unique_ptr<MetricsQueue> queue,
                      std::unique_ptr<tessera::Message> initial_invariants,
                      std::unique_ptr<TransportInterface> transport, RecorderOptions options,
                      util::Clock* clock, trimbel::SteadyClock* steady_clock,
                      std::unique_ptr<SessionIdGenerator> session_id_generator);
  ~MetricsRecorderBase() override;
  MetricsRecorderBase(const MetricsRecorderBase&) = delete;
  MetricsRecorderBase& operator=(const MetricsRecorderBase&) = delete;

  void SetTransport(std::unique_ptr<TransportInterface> transport) override
      KEEL_LOCKS_EXCLUDED(export_mu_);
  void StartNewSession(std::unique_ptr<tessera::Message> invariants, bool flush) override
      KEEL_LOCKS_EXCLUDED(export_mu_);
  std::unique_ptr<tessera::Message> GetSessionInvariants() override KEEL_LOCKS_EXCLUDED(export_mu_);
  void MergeSessionInvariants(const tessera::Message& invariants) override
      KEEL_LOCKS_EXCLUDED(export_mu_);

  void AddInstantEvent(int64_t event) override;
  void AddInstantEventWithDetails(int64_t event, std::optional<Details> details) override;
  void AddInstantEventWithDescriptor(int64_t event, int64_t descriptor) override;
  void AddInstantEventWithDescriptorAndDetails(int64_t event, int64_t descriptor,
                                               std::optional<Details> details) override;
  void AddInstantEventWithMetric(int64_t event, int64_t metric_value) override;
  void AddInstantEventWithMetricAndDetails(int64_t event, int64_t metric_value,
                                           std::optional<Details> details) override;
  void IncrementHistogram(int64_t metric, int64_t value) override;
  void IncrementHistogramWithDetails(int64_t metric, int64_t value,
                                     std::optional<Details> details) override;
  void IncrementSummarized(int64_t metric, int64_t value) override;
  void IncrementSummarizedWithDetails(int64_t metric, int64_t value,
                                      std::optional<Details> details) override;
  keel::Status MergeSummarized(int64_t metric, StatisticsProto statistics) override;
  keel::Status MergeSummarizedWithDetails(int64_t metric, StatisticsProto statistics,
                                          std::optional<Details> details) override;
  void IncrementHighFrequency(int64_t event, int64_t step) override;
  void IncrementHighFrequencyDescriptor(int64_t event, int64_t descriptor,
                                        std::optional<Details> details, int64_t step) override;
  int64_t StartDuration(int64_t event) override;
  bool EndDuration(int64_t handle) override;
  bool CancelDuration(int64_t handle) override;
  void AddDurationWithExtra(int64_t event, keel::Duration duration,
                            std::optional<keel::Duration> extra) override;
  void AddDuration(int64_t event, keel::Duration duration) override;
  // Counts the records still queued and the durations still open.
  void Shutdown() override;
  void SetExperimentToken(std::string_view token) override KEEL_LOCKS_EXCLUDED(export_mu_);
  void SetCookie(std::string_view cookie) override KEEL_LOCKS_EXCLUDED(export_mu_);
  // Takes the queue mutex: not to be called with it held.
  int64_t NextSequenceNumber() override KEEL_LOCKS_EXCLUDED(queue_mu_);
  // Takes the open-durations mutex: not to be called with it held.
  int64_t NextDurationHandle() override KEEL_LOCKS_EXCLUDED(open_durations_mu_);

  // Swaps the queue for an empty one and converts the old one into a batch;
  // none when nothing was queued. Runs under the export mutex. The batch
  // keeps its records only for CreateBatchForTesting: otherwise it holds
  // the header alone, and its records are in its bytes.
  virtual std::optional<CutBatch<Batch>> CreateBatch() KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);

  // Cuts a batch and hands it to the transport (Accept, then Deliver, with
  // `now` for the exports that clear the back-off). Nothing happens when
  // nothing was queued. False when the delivery stopped at the transport's
  // delivery deadline.
  bool ExportBatch(bool now) KEEL_LOCKS_EXCLUDED(export_mu_) { return ExportBatch(now, false); }

  // When a token is set: exports at once, then removes the token.
  void ClearExperimentToken() KEEL_LOCKS_EXCLUDED(export_mu_);

  // Runs `f` with the installed transport while no export is in flight.
  void WithTransport(const std::function<void(TransportInterface*)>& f)
      KEEL_LOCKS_EXCLUDED(export_mu_);

  std::optional<std::string> experiment_token() const KEEL_LOCKS_EXCLUDED(export_mu_);
  std::optional<std::string> dorrick_cookie() const KEEL_LOCKS_EXCLUDED(export_mu_);
  // The current session's id.
  std::string session_id() const KEEL_LOCKS_EXCLUDED(export_mu_);
  // Records queued now.
  int64_t QueuedRecordCountForTesting() const KEEL_LOCKS_EXCLUDED(queue_mu_);
  // A copy of what CreateBatch cuts, records included; with `last`, cut as
  // the last batch.
  std::optional<Batch> CreateBatchForTesting(bool last = false) KEEL_LOCKS_EXCLUDED(export_mu_);

  // Whether `recorder` is a live recorder of this kind (any base of this
  // library). Reads no memory of `recorder`, so any pointer may be tested.
  static bool IsLiveRecorder(const void* recorder);

 protected:
  const RecorderOptions& options() const { return options_; }
  util::Clock* clock() const { return clock_; }

  // The current invariants (null only for a recorder started without any).
  tessera::Message* current_invariants() KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_) {
    return session_->invariants();
  }
  // Merges `invariants` into the current ones (a copy of them when there
  // are none).
  void MergeInvariantsLocked(const tessera::Message& invariants)
      KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);

  // ExportBatch; with `last`, the records the per-event limit drops from
  // this cut are counted in the batch itself (there is no later batch to
  // carry them), outside the limit.
  bool ExportBatch(bool now, bool last) KEEL_LOCKS_EXCLUDED(export_mu_);
  // Applies `deadline` to the installed transport and to every transport
  // still delivering.
  void SetDeliveryDeadline(TransportInterface::Deadline deadline) KEEL_LOCKS_EXCLUDED(export_mu_);
  // The installed transport's undelivered events.
  int64_t UndeliveredEventCount() KEEL_LOCKS_EXCLUDED(export_mu_);
  // Delivers once more what the installed transport holds (its Deliver with
  // `now`), as the second step of ExportBatch does. False when it stopped at
  // the delivery deadline.
  bool DeliverAgain(bool now) KEEL_LOCKS_EXCLUDED(export_mu_);
  // Waits until no transport of this recorder delivers, at most until
  // `deadline`; false when deliveries were still in flight then.
  bool AwaitDeliveries(TransportInterface::Deadline deadline) KEEL_LOCKS_EXCLUDED(export_mu_);
  // Records queued now.
  int64_t QueuedRecordCount() const KEEL_LOCKS_EXCLUDED(queue_mu_);
  // Ends the idle threads of the installed transport.
  void ReleaseIdleTransportThreads() KEEL_LOCKS_EXCLUDED(export_mu_);

  // Around fork, in the thread that forks: the recorder's locks (and its
  // transport's) taken in their order before it and released after it. In
  // the child the parent's queued records, open durations and deliveries
  // in flight are dropped: they are the parent's to deliver, and the
  // threads delivering them do not exist there.
  void LockForFork() KEEL_NO_THREAD_SAFETY_ANALYSIS;
  void UnlockAfterFork(bool child) KEEL_NO_THREAD_SAFETY_ANALYSIS;
  // The process-wide lock of the live recorders, the same way.
  static void LockLiveRecordersForFork() KEEL_NO_THREAD_SAFETY_ANALYSIS;
  static void UnlockLiveRecordersAfterFork(bool child) KEEL_NO_THREAD_SAFETY_ANALYSIS;
  // In a child of fork, before its first export: a transport like the
  // installed one that holds nothing of the parent's (the parent's stays
  // in memory untouched; its threads are not in this process).
  void RenewTransportInForkedChild() KEEL_LOCKS_EXCLUDED(export_mu_);
  trimbel::SteadyClock* steady_clock() const { return steady_clock_; }

  // Called by ExportBatch, under the export mutex, with the bytes it has
  // just handed to the transport; they are the callee's to keep. Returns a
  // string (its content does not matter) whose memory the next cut may
  // write its bytes in: memory already touched, which a large batch then
  // does not have to fault in again.
  virtual std::string BatchExported(std::string bytes) KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_) {
    return bytes;
  }

  // Serializes exports with changes of what an export reads.
  mutable keel::Mutex export_mu_;

 private:
  // Inlined into each instant operation, whose absent fields are then
  // constants.
  [[gnu::always_inline]] void QueueInstant(int64_t event, std::optional<int64_t> descriptor,
                                           std::optional<int64_t> metric, OptionalDetails details);
  [[gnu::noinline]] void QueueInstantLocked(InstantRecord record) KEEL_LOCKS_EXCLUDED(queue_mu_);
  void IncrementCounter(int64_t event, std::optional<int64_t> descriptor, OptionalDetails details,
                        int64_t step);
  int64_t SteadyNow() const { return SteadyNowNanos(steady_clock_); }

  // The steps of CreateBatch, in the order it takes them.
  // Swaps the queue for the spare one (or a new one) and takes the
  // instants recorded before the swap; a null queue when nothing was
  // queued.
  internal::SwappedQueue SwapQueue() KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_)
      KEEL_LOCKS_EXCLUDED(queue_mu_);
  // The histograms and summaries of `old` as records (its histograms moved
  // out), numbered in one block drawn from the sequence counter.
  internal::HeaderRecords NumberHeaders(MetricsQueue& old) KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_)
      KEEL_LOCKS_EXCLUDED(queue_mu_);
  // Draws the session numbers of every record of the cut and gives them to
  // all but the instants in order, which take theirs as they are written.
  internal::SessionNumbering Renumber(const std::vector<InstantRecord*>& instants,
                                      MetricsQueue* old, internal::HeaderRecords* headers)
      KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);
  // Numbers the instants, admits them under the limit and writes the
  // admitted ones, each read once.
  void WriteInstants(const std::vector<InstantRecord*>& instants,
                     internal::SessionNumbering* numbering, internal::EventLimit* limit,
                     internal::BatchWriter<Batch>* writer, Batch* batch)
      KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);
  // Whether the limit admits each of the other records, in the order
  // WriteOthers offers them; empty without a limit.
  std::vector<char> DecideOthers(const MetricsQueue& old, const internal::HeaderRecords& headers,
                                 internal::EventLimit* limit)
      KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);
  // Writes the admitted elapsed, counter, histogram and summary records.
  void WriteOthers(const MetricsQueue& old, const internal::HeaderRecords& headers,
                   const std::vector<char>& admitted, internal::BatchWriter<Batch>* writer,
                   Batch* batch) KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);
  // Counts the records the limit dropped: in the next batch, or in this
  // one when it is the last.
  void CarryDrops(const internal::EventLimit& limit, internal::BatchWriter<Batch>* writer,
                  Batch* batch) KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_)
      KEEL_LOCKS_EXCLUDED(queue_mu_);
  // Keeps the emptied `old` for the next swap, unless a burst made it large.
  void KeepSpareQueue(std::unique_ptr<MetricsQueue> old) KEEL_EXCLUSIVE_LOCKS_REQUIRED(export_mu_);
  // The second step of a hand-over to `transport`, which the caller entered
  // in delivering_.
  bool DeliverEntered(const std::shared_ptr<TransportInterface>& transport, bool now)
      KEEL_LOCKS_EXCLUDED(export_mu_);
  bool NothingDelivering() const KEEL_NO_THREAD_SAFETY_ANALYSIS { return delivering_.empty(); }

  // Constant after construction.
  const std::unique_ptr<RecordManager<Batch, Details>> record_manager_;
  const RecorderOptions options_;
  util::Clock* const clock_;
  const bool real_clock_;  // clock_ is util::Clock::RealClock()
  trimbel::SteadyClock* const steady_clock_;
  const std::unique_ptr<SessionIdGenerator> session_id_generator_;
  // The configurations every replacement queue is made from.
  const HistogramConfigs histogram_configs_;
  const SummaryConfigs summary_configs_;

  mutable keel::Mutex queue_mu_ KEEL_ACQUIRED_AFTER(export_mu_, open_durations_mu_);
  std::unique_ptr<MetricsQueue> queue_ KEEL_GUARDED_BY(queue_mu_);
  // The recorder's sequence counter: every queued record draws from it,
  // instants without a lock, the others under the queue mutex. Alone on
  // its cache line, which recording threads write on every record.
  alignas(64) std::atomic<int64_t> sequence_{1};
  // The instants, queued per thread.
  alignas(64) InstantBuffers instants_;

  std::shared_ptr<TransportInterface> transport_ KEEL_GUARDED_BY(export_mu_);
  // Transports with a delivery in flight (one entry per delivery).
  std::vector<std::shared_ptr<TransportInterface>> delivering_ KEEL_GUARDED_BY(export_mu_);
  // Set while the last batch is cut.
  bool last_cut_ KEEL_GUARDED_BY(export_mu_) = false;
  // Whether the next cut's batch keeps its records (for a copy of it);
  // otherwise it holds the header alone, the records being in its bytes.
  bool keep_cut_records_ KEEL_GUARDED_BY(export_mu_) = false;
  // The queue of the last cut, emptied: the next cut's replacement, whose
  // lists already have room (and memory the process touched before).
  std::unique_ptr<MetricsQueue> spare_queue_ KEEL_GUARDED_BY(export_mu_);
  // The memory the next cut builds its batch in.
  ArenaBlock spare_block_ KEEL_GUARDED_BY(export_mu_);
  // The memory the next cut writes its bytes in.
  std::string spare_bytes_ KEEL_GUARDED_BY(export_mu_);
  // Records of the batch spare_block_ was sized for.
  int64_t spare_block_records_ KEEL_GUARDED_BY(export_mu_) = 0;
  std::unique_ptr<Session> session_ KEEL_GUARDED_BY(export_mu_);
  std::optional<std::string> experiment_token_ KEEL_GUARDED_BY(export_mu_);
  std::optional<std::string> dorrick_cookie_ KEEL_GUARDED_BY(export_mu_);

  keel::Mutex open_durations_mu_ KEEL_ACQUIRED_AFTER(export_mu_);
  int64_t next_duration_handle_ KEEL_GUARDED_BY(open_durations_mu_) = 0;
  keel::flat_hash_map<int64_t, ElapsedRecord> open_durations_ KEEL_GUARDED_BY(open_durations_mu_);
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_METRICS_RECORDER_BASE_H_
