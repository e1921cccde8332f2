// The definitions of MetricsRecorderBase's members. Only the file that
// instantiates the recorder for its batch type includes this header (for
// the platform's batch: logging/morvane_recorder_base.cc); every other user
// includes metricsrecorder/metrics_recorder_base.h.
#ifndef METRICSRECORDER_METRICS_RECORDER_BASE_IMPL_H_
#define METRICSRECORDER_METRICS_RECORDER_BASE_IMPL_H_

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "keel/time/clock.h"
#include "metricsrecorder/metrics_recorder_base.h"
#include "metricsrecorder/metrics_recorder_base_internal.h"

namespace drelm::orvik::metricsrecorder {

// Collects metric records from many threads and turns them, one cut at a time, into serialized
// batches for a transport. Instants go to per-thread buffers through QueueInstant; counters,
// durations, histograms and summaries go into the queue under its mutex. ExportBatch calls
// CreateBatch, which swaps the queue out, numbers the records for the session, applies the
// per-event limit and writes the bytes; the transport then accepts them under the export mutex,
// and DeliverEntered uploads them after its release. Token, cookie and session are read at the
// cut, not at recording, so a change of them affects what is still queued.
template <typename Batch, typename Details>
MetricsRecorderBase<Batch, Details>::MetricsRecorderBase(
    std::unique_ptr<RecordManager<Batch, Details>> record_manager,
    std::unique_ptr<MetricsQueue> queue, std::unique_ptr<tessera::Message> initial_invariants,
    std::unique_ptr<TransportInterface> transport, RecorderOptions options, util::Clock* clock,
    trimbel::SteadyClock* steady_clock, std::unique_ptr<SessionIdGenerator> session_id_generator)
    : record_manager_(std::move(record_manager)),
      options_(options),
      clock_(clock),
      real_clock_(clock == util::Clock::RealClock()),
      steady_clock_(steady_clock),
      session_id_generator_(std::move(session_id_generator)),
      histogram_configs_(queue->histogram_configs()),
      summary_configs_(queue->summary_configs()),
      queue_(std::move(queue)),
      transport_(std::move(transport)) {
  // The configurations were copied from the queue before the queue was moved into its member,
  // because members are initialized in the order the class declares them. The queue must not be
  // null, since those copies read through it.
  const keel::Time start = clock_->Now();
  session_ = std::make_unique<Session>(session_id_generator_->Generate(), start,
                                       std::move(initial_invariants));
  // Entered last, when the session exists. The cast fixes which base subobject's address is
  // listed; the destructor uses the same cast, and IsLiveRecorder compares against exactly that
  // address, so a pointer to a different subobject may not match.
  internal::AddLiveRecorder(static_cast<const MetricsRecorder<Details>*>(this));
}

template <typename Batch, typename Details>
MetricsRecorderBase<Batch, Details>::~MetricsRecorderBase() {
  // The body runs before the members are destroyed, so the address is withdrawn while the session,
  // queue and transport still exist.
  internal::RemoveLiveRecorder(static_cast<const MetricsRecorder<Details>*>(this));
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::IsLiveRecorder(const void* recorder) {
  return internal::IsLiveRecorderAddress(recorder);
}

// Waits for a cut and its Accept to finish, but not for a delivery. The new transport must not be
// null: ExportBatch, SetDeliveryDeadline and LockForFork call it without a test.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetTransport(
    std::unique_ptr<TransportInterface> transport) {
  // Declared outside the locked block so that, after the swap, the old transport is released once
  // the mutex is free. Destroying it under the mutex could hold up exports and session changes.
  std::shared_ptr<TransportInterface> previous(std::move(transport));
  {
    keel::MutexLock lock(&export_mu_);
    transport_.swap(previous);
  }
  // The previous transport goes after the swap, outside the lock (or later,
  // with the last delivery still using it).
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::StartNewSession(
    std::unique_ptr<tessera::Message> invariants, bool flush) {
  // Has to come before the lock, which ExportBatch takes itself. With flush, queued records leave
  // under the old session; without it they stay queued and are numbered and sent under the new
  // one.
  if (flush) ExportBatch(false);
  // Holds the old session past the end of the locked block, so it is destroyed without the mutex.
  std::unique_ptr<Session> old;
  {
    keel::MutexLock lock(&export_mu_);
    // Null means the invariants carry on: they are moved out of the old session, which is about to
    // be replaced, rather than copied.
    if (invariants == nullptr) invariants = session_->ReleaseInvariants();
    const keel::Time start = clock_->Now();
    // The new session takes over with its own id and its own record counter; both the id generator
    // and the clock run under the export mutex here.
    old = std::exchange(session_, std::make_unique<Session>(session_id_generator_->Generate(),
                                                            start, std::move(invariants)));
  }
}

template <typename Batch, typename Details>
std::unique_ptr<tessera::Message> MetricsRecorderBase<Batch, Details>::GetSessionInvariants() {
  keel::MutexLock lock(&export_mu_);
  const tessera::Message* current = session_->invariants();
  if (current == nullptr) return nullptr;
  // New makes an empty message of the same concrete type as the current invariants, so the copy
  // works without this code knowing the type. The caller owns it, and later merges do not change
  // it.
  std::unique_ptr<tessera::Message> copy(static_cast<tessera::Message*>(current->New()));
  copy->CopyFrom(*current);
  return copy;
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::MergeSessionInvariants(
    const tessera::Message& invariants) {
  keel::MutexLock lock(&export_mu_);
  MergeInvariantsLocked(invariants);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::MergeInvariantsLocked(
    const tessera::Message& invariants) {
  tessera::Message* current = session_->invariants();
  if (current == nullptr) {
    // Only a session that lost its invariants gets here: start from empty.
    auto fresh =
        std::unique_ptr<tessera::Message>(static_cast<tessera::Message*>(invariants.New()));
    // The fresh message takes the concrete type of the argument, which thereby becomes the type of
    // this session's invariants.
    fresh->MergeFrom(invariants);
    session_->AdoptInvariants(std::move(fresh));
    return;
  }
  current->MergeFrom(invariants);
}

// Fast path for instants: the record goes to the calling thread's buffer, which draws its sequence
// number itself, and the queue mutex is not touched. The callers below set at most one of
// descriptor and metric.
template <typename Batch, typename Details>
inline void MetricsRecorderBase<Batch, Details>::QueueInstant(int64_t event,
                                                              std::optional<int64_t> descriptor,
                                                              std::optional<int64_t> metric,
                                                              OptionalDetails details) {
  // The real clock is read without the virtual hop: the same function.
  const keel::Time time = real_clock_ ? keel::Now() : clock_->Now();
  // The details are passed without a move because the fallback still needs them: Append has to
  // leave them intact when it returns false.
  if (instants_.Append(event, time, descriptor, metric, details, sequence_)) [[likely]] {
    return;
  }
  // The 0 is a placeholder. The real sequence number is drawn in QueueInstantLocked, under the
  // queue mutex.
  QueueInstantLocked(InstantRecord{event, 0, time, descriptor, metric, std::move(details)});
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::QueueInstantLocked(InstantRecord record) {
  // A thread that is ending has no buffer left: its last records take the
  // queue.
  keel::MutexLock lock(&queue_mu_);
  // Drawn in the same critical section as the insertion. SwapQueue reads the counter under this
  // mutex too, so a record in the swapped-out queue is numbered below the cut's limit and one in
  // the new queue at or above it.
  record.sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  queue_->AddInstant(std::move(record));
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddInstantEvent(int64_t event) {
  QueueInstant(event, std::nullopt, std::nullopt, std::nullopt);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddInstantEventWithDetails(
    int64_t event, std::optional<Details> details) {
  QueueInstant(event, std::nullopt, std::nullopt, std::move(details));
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddInstantEventWithDescriptor(int64_t event,
                                                                        int64_t descriptor) {
  QueueInstant(event, descriptor, std::nullopt, std::nullopt);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddInstantEventWithDescriptorAndDetails(
    int64_t event, int64_t descriptor, std::optional<Details> details) {
  QueueInstant(event, descriptor, std::nullopt, std::move(details));
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddInstantEventWithMetric(int64_t event,
                                                                    int64_t metric_value) {
  QueueInstant(event, std::nullopt, metric_value, std::nullopt);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddInstantEventWithMetricAndDetails(
    int64_t event, int64_t metric_value, std::optional<Details> details) {
  QueueInstant(event, std::nullopt, metric_value, std::move(details));
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementHistogram(int64_t metric, int64_t value) {
  IncrementHistogramWithDetails(metric, value, std::nullopt);
}

// Draws no sequence number: values of one metric with the same details gather in one histogram,
// which gets a single number in NumberHeaders when the batch is cut.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementHistogramWithDetails(
    int64_t metric, int64_t value, std::optional<Details> details) {
  keel::MutexLock lock(&queue_mu_);
  // Null stands for no details. The pointer refers to this call's own parameter, so it is valid
  // only until the call returns.
  queue_->AddHistogramValue(metric, value, details.has_value() ? &*details : nullptr);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementSummarized(int64_t metric, int64_t value) {
  IncrementSummarizedWithDetails(metric, value, std::nullopt);
}

// Works like the histogram path: the value joins an aggregator kept per metric and details, and
// the number is drawn at the cut.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementSummarizedWithDetails(
    int64_t metric, int64_t value, std::optional<Details> details) {
  keel::MutexLock lock(&queue_mu_);
  queue_->AddSummarizedValue(metric, value, details.has_value() ? &*details : nullptr);
}

template <typename Batch, typename Details>
keel::Status MetricsRecorderBase<Batch, Details>::MergeSummarized(int64_t metric,
                                                                  StatisticsProto statistics) {
  return MergeSummarizedWithDetails(metric, std::move(statistics), std::nullopt);
}

template <typename Batch, typename Details>
keel::Status MetricsRecorderBase<Batch, Details>::MergeSummarizedWithDetails(
    int64_t metric, StatisticsProto statistics, std::optional<Details> details) {
  keel::MutexLock lock(&queue_mu_);
  // The queue's status goes back to the caller, the only place where a refused merge shows; the
  // single-value operations return nothing.
  return queue_->MergeStatistics(metric, statistics, details.has_value() ? &*details : nullptr);
}

// Adds to a counter, or starts one when the queue has none for it. Example: a first step of 2
// draws numbers 5 and 6; a later step of 3 draws 9 and 10. The queue then holds one record with
// count 5, start number 5 and end number 10, and number 9 goes unused.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementCounter(int64_t event,
                                                           std::optional<int64_t> descriptor,
                                                           OptionalDetails details, int64_t step) {
  ElapsedRecord record;
  record.event = event;
  record.count = step;
  // The clocks are read before the mutex is taken, which keeps the critical section short at the
  // price of slightly unordered times.
  record.time = clock_->Now();
  const int64_t steady = SteadyNow();
  record.steady_start = steady;
  record.steady_end = steady;
  record.descriptor = descriptor;
  record.details = std::move(details);
  keel::MutexLock lock(&queue_mu_);
  record.sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  // Kept in a local as well, because the record is moved into the queue below and can no longer be
  // read when an existing counter has to be updated.
  const int64_t end_sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  record.end_sequence = end_sequence;
  // A descriptor selects the table of descriptor counters, otherwise the one keyed by event. Null
  // means the record went in as a new counter; otherwise the result is the counter already there,
  // to be updated in place while the mutex is held.
  ElapsedRecord* existing = descriptor.has_value() ? queue_->AddDescriptorCounter(std::move(record))
                                                   : queue_->AddHighFrequency(std::move(record));
  if (existing != nullptr) {
    // A plain signed sum would be undefined on overflow; a long-running counter with large steps
    // could reach that.
    existing->count = internal::SaturatingAdd(existing->count, step);
    // Needs no maximum, unlike the time below: the number was drawn under this mutex, so it is
    // higher than the one stored before.
    existing->end_sequence = end_sequence;
    // Clocks are read before the lock, so a racing increment may bring an
    // earlier time: the end never moves back.
    existing->steady_end = std::max(existing->steady_end, steady);
  }
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementHighFrequency(int64_t event, int64_t step) {
  IncrementCounter(event, std::nullopt, std::nullopt, step);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementHighFrequencyDescriptor(
    int64_t event, int64_t descriptor, std::optional<Details> details, int64_t step) {
  IncrementCounter(event, descriptor, std::move(details), step);
}

// The record waits in open_durations_, out of sight of cuts, until EndDuration moves it to the
// queue. A duration may therefore begin before one cut and be sent with a later one.
template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::StartDuration(int64_t event) {
  ElapsedRecord record;
  record.event = event;
  record.count = 1;
  // The wall-clock time marks the start of the duration; its length comes from the steady clock
  // alone, so a wall-clock adjustment does not distort it.
  record.time = clock_->Now();
  record.steady_start = SteadyNow();
  record.steady_end = record.steady_start;
  keel::MutexLock lock(&open_durations_mu_);
  // Handles count up from 0 and share the counter with NextDurationHandle, so no two calls to
  // either get the same one.
  const int64_t handle = next_duration_handle_++;
  record.sequence = NextSequenceNumber();  // open-durations before queue mutex
  open_durations_.emplace(handle, std::move(record));
  return handle;
}

// False for a handle that is unknown, already ended or cancelled. Lookup and erase share one
// critical section, so of two racing calls for a handle only one gets the record.
template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::EndDuration(int64_t handle) {
  // Lives outside the block so that the record can be moved out and the open-durations mutex
  // released before the queue mutex is taken.
  ElapsedRecord record;
  {
    keel::MutexLock lock(&open_durations_mu_);
    auto it = open_durations_.find(handle);
    if (it == open_durations_.end()) return false;
    record = std::move(it->second);
    open_durations_.erase(it);
  }
  // Read before the queue mutex is requested, so waiting for that mutex does not lengthen the
  // duration.
  record.steady_end = SteadyNow();
  // Computed up front, outside the lock, because the event may turn out to have buckets. A
  // difference of 1,500,000 ns becomes the histogram value 1500.
  const int64_t micros =
      keel::ToInt64Microseconds(SteadyTimeDifference(record.steady_end, record.steady_start));
  keel::MutexLock lock(&queue_mu_);
  // Drawn even when the value ends up in a histogram. Both numbers of the duration then go unused,
  // which leaves a gap in the recorder's sequence.
  record.end_sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  // An event with buckets counts its durations in microseconds instead.
  if (!queue_->AddHistogramValue(record.event, micros, nullptr)) {
    queue_->AddElapsed(std::move(record));
  }
  return true;
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::CancelDuration(int64_t handle) {
  keel::MutexLock lock(&open_durations_mu_);
  // True only when this call removed the entry; a duration already ended gives false. Nothing is
  // queued, and the start number stays unused.
  return open_durations_.erase(handle) == 1;
}

// Records a duration the caller measured. It goes straight to the elapsed records, without the
// histogram attempt that EndDuration makes.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddDurationWithExtra(
    int64_t event, keel::Duration duration, std::optional<keel::Duration> extra) {
  ElapsedRecord record;
  record.event = event;
  record.count = 1;
  record.time = clock_->Now();
  // There is no real start reading, so the steady interval is laid from 0: a duration of 2 s gives
  // start 0 and end 2,000,000,000 ns. Only the difference of the two has a meaning.
  record.steady_start = 0;
  record.steady_end = AddDurationToSteadyTime(0, duration);
  record.extra_duration = extra;
  keel::MutexLock lock(&queue_mu_);
  record.sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  record.end_sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  queue_->AddElapsed(std::move(record));
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddDuration(int64_t event, keel::Duration duration) {
  AddDurationWithExtra(event, duration, std::nullopt);
}

// Only queues counters and exports nothing itself, so an export has to follow for them to leave
// the process.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::Shutdown() {
  if (options_.record_pending_at_shutdown) {
    // Taken before either shutdown counter is queued, so those are not part of the number. The
    // queue mutex is free again before the increment takes it.
    const int64_t pending = QueuedRecordCount();
    if (pending > 0) IncrementHighFrequency(options_.pending_at_shutdown_event, pending);
  }
  if (options_.record_unfinished_durations) {
    // Held across the increments, each of which takes the queue mutex; that is the allowed order.
    // The durations stay open and in the map. Three open ones of event 7 add 3 under descriptor 7.
    keel::MutexLock lock(&open_durations_mu_);
    for (const auto& [handle, duration] : open_durations_) {
      IncrementHighFrequencyDescriptor(options_.unfinished_duration_event, duration.event,
                                       std::nullopt, 1);
    }
  }
}

// The token is attached to a whole batch at export, not to records as they are made. Hence the
// export between the two locked parts, which must be separate because ExportBatch takes the same
// mutex.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetExperimentToken(std::string_view token) {
  {
    keel::MutexLock lock(&export_mu_);
    // Setting the current token again is a no-op, which spares an immediate export.
    if (experiment_token_.has_value() && *experiment_token_ == token) return;
  }
  // What was queued goes out at once under the old token (or none).
  ExportBatch(true);
  keel::MutexLock lock(&export_mu_);
  experiment_token_ = std::string(token);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::ClearExperimentToken() {
  {
    keel::MutexLock lock(&export_mu_);
    // With no token set there is nothing to separate, so no export is forced.
    if (!experiment_token_.has_value()) return;
  }
  ExportBatch(true);
  keel::MutexLock lock(&export_mu_);
  experiment_token_.reset();
}

// Unlike a token change, this exports nothing first: records already queued leave with the new
// cookie.
template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetCookie(std::string_view cookie) {
  keel::MutexLock lock(&export_mu_);
  dorrick_cookie_ = std::string(cookie);
}

// The counter is atomic, yet the mutex is taken so that the draw cannot fall inside a swap, where
// SwapQueue reads the counter as the cut's limit.
template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::NextSequenceNumber() {
  keel::MutexLock lock(&queue_mu_);
  return sequence_.fetch_add(1, std::memory_order_acq_rel);
}

template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::NextDurationHandle() {
  keel::MutexLock lock(&open_durations_mu_);
  return next_duration_handle_++;
}

// Runs the cut in a fixed order: swap, number the headers, draw session numbers, write the
// instants, decide on and write the rest, then account for drops. Numbers must be final before a
// record is encoded, since the bytes are not revisited.
template <typename Batch, typename Details>
std::optional<CutBatch<Batch>> MetricsRecorderBase<Batch, Details>::CreateBatch() {
  internal::SwappedQueue swapped = SwapQueue();
  if (swapped.queue == nullptr) return std::nullopt;
  // A borrowed pointer: swapped owns the queue and the instants until KeepSpareQueue takes the
  // queue at the end, so both must stay in place while records are written.
  MetricsQueue* const old = swapped.queue.get();
  const std::vector<InstantRecord*>& instants = swapped.instants.records();
  internal::HeaderRecords headers = NumberHeaders(*old);
  internal::SessionNumbering numbering = Renumber(instants, old, &headers);

  // Lends the spare block to the batch's arena; ExportBatch gets it back through ReleaseBlock once
  // the bytes are taken.
  CutBatch<Batch> cut(std::move(spare_block_));
  Batch* const batch = cut.get();
  record_manager_->StartBatch(batch, session_.get());
  // Counts records before the limit, so it is an upper bound on what gets written and serves only
  // to size buffers.
  const size_t offered = instants.size() + internal::OtherRecordCount(*old, headers);
  if (keep_cut_records_) record_manager_->ReserveRecords(static_cast<int64_t>(offered), batch);
  // The exchange leaves spare_bytes_ as a definite empty string, where a bare move would leave its
  // content unspecified.
  internal::BatchWriter<Batch> writer(offered, keep_cut_records_, std::exchange(spare_bytes_, {}));

  // The instants, offered first and the bulk of a batch, are numbered,
  // admitted and written in one pass, each read once. The decisions for
  // the other kinds are made in a pass of their own before any of their
  // records is built: the counts then stay in the cache rather than being
  // evicted by the batch's memory between two lookups.
  internal::EventLimit limit(options_);
  WriteInstants(instants, &numbering, &limit, &writer, batch);
  // Gives the remaining records their session numbers when the instants took theirs in passing. It
  // writes through the addresses collected in Renumber, so old and headers must not move or grow
  // before this, and WriteOthers must come after it.
  numbering.Finish();
  const std::vector<char> admitted = DecideOthers(*old, headers, &limit);
  WriteOthers(*old, headers, admitted, &writer, batch);
  CarryDrops(limit, &writer, batch);

  // Read after CarryDrops, which may still add records on the last cut, and before Finish consumes
  // the writer.
  cut.set_record_count(writer.written());
  cut.set_bytes(std::move(writer).Finish(*batch));
  // Only now, since the records written above were read from this queue and clearing it ends them.
  KeepSpareQueue(std::move(swapped.queue));
  return cut;
}

template <typename Batch, typename Details>
internal::SwappedQueue MetricsRecorderBase<Batch, Details>::SwapQueue() {
  // The replacement is built before the lock, so the swap is all that
  // recording threads ever wait for.
  std::unique_ptr<MetricsQueue> fresh = std::move(spare_queue_);
  // There is no spare on the first cut, nor after a cut whose queue was too large to keep.
  if (fresh == nullptr) {
    fresh = std::make_unique<MetricsQueue>(histogram_configs_, summary_configs_);
  }
  // Its queue starts out null, which is the answer CreateBatch reads as nothing to cut.
  internal::SwappedQueue swapped;
  int64_t limit;
  {
    keel::MutexLock lock(&queue_mu_);
    // Both places must be tested: the queue may be empty while threads still hold buffered
    // instants. When both are, the unused replacement goes back to being the spare.
    if (queue_->IsEmpty() && !instants_.HasPending()) {
      spare_queue_ = std::move(fresh);
      return swapped;
    }
    swapped.queue = std::exchange(queue_, std::move(fresh));
    // Read after the test: a record seen published above is numbered below.
    limit = sequence_.load(std::memory_order_acquire);
  }
  // Done after the mutex is released, so recording goes on meanwhile. With a limit of 100, instant
  // 99 joins this cut and instant 100 waits for the next. They join any instants that ending
  // threads put in the queue itself.
  swapped.instants = instants_.Take(limit, &swapped.queue->instants());
  return swapped;
}

template <typename Batch, typename Details>
internal::HeaderRecords MetricsRecorderBase<Batch, Details>::NumberHeaders(MetricsQueue& old) {
  // One block of sequence numbers, drawn at once.
  int64_t count = 0;
  // This counting pass must apply the same tests as the loops below, or the block drawn would not
  // match the numbers handed out.
  for (const auto& [key, histogram] : old.histograms()) count += histogram.empty() ? 0 : 1;
  for (const auto& [key, aggregator] : old.summaries()) {
    count += aggregator->num_values() >= 1 ? 1 : 0;
  }
  int64_t next_header;
  {
    keel::MutexLock lock(&queue_mu_);
    // Two filled histograms and one summary with the counter at 40 get 40, 41 and 42, and the
    // counter moves to 43. Drawn after the swap, these numbers are higher than those of the other
    // records in the cut.
    next_header = sequence_.fetch_add(count, std::memory_order_acq_rel);
  }
  internal::HeaderRecords headers;
  for (auto& [key, histogram] : old.histograms()) {
    if (histogram.empty()) continue;
    HistogramRecord& record = headers.histograms.emplace_back();
    record.header.event = key.id;
    record.header.sequence = next_header++;
    record.header.time = clock_->Now();
    // Copied rather than moved, because the details are part of a map key; the histogram itself is
    // a value and can be moved.
    record.header.details = key.details;
    record.histogram = std::move(histogram);
  }
  for (auto& [key, aggregator] : old.summaries()) {
    if (aggregator->num_values() < 1) continue;
    // Taken before the conversion, which may fail: the position in the block is used up either
    // way.
    const int64_t sequence = next_header++;
    keel::StatusOr<StatisticsProto> statistics = aggregator->ToProto();
    if (!statistics.ok()) {
      // The failed summary is left out of the batch, but its number is kept so that Renumber still
      // counts it.
      headers.unused_numbers.push_back(sequence);
      continue;
    }
    SummaryRecord& record = headers.summaries.emplace_back();
    record.header.event = key.id;
    record.header.sequence = sequence;
    record.header.time = clock_->Now();
    record.header.details = key.details;
    record.statistics = *std::move(statistics);
  }
  return headers;
}

// Replaces the recorder's numbers, which have gaps, by session numbers, keeping pointers to the
// sequence fields to write them later. The sort test picks the path: instants already in order
// need not be collected and are numbered while being written.
template <typename Batch, typename Details>
internal::SessionNumbering MetricsRecorderBase<Batch, Details>::Renumber(
    const std::vector<InstantRecord*>& instants, MetricsQueue* old,
    internal::HeaderRecords* headers) {
  internal::SessionNumbering numbering(std::is_sorted(
      instants.begin(), instants.end(),
      [](const InstantRecord* a, const InstantRecord* b) { return a->sequence < b->sequence; }));
  // Elapsed and counter records take two entries each, for their start and end numbers;
  // histograms, summaries and unused numbers take one.
  numbering.Reserve(2 * old->elapsed().size() + 2 * old->high_frequency().size() +
                    2 * old->descriptor_counters().size() + headers->histograms.size() +
                    headers->summaries.size() + headers->unused_numbers.size());
  if (!numbering.instants_in_order()) {
    for (InstantRecord* r : instants) numbering.Add(&r->sequence);
  }
  for (ElapsedRecord& r : old->elapsed()) numbering.AddPair(r);
  for (auto& [event, r] : old->high_frequency()) numbering.AddPair(r);
  for (auto& [key, r] : old->descriptor_counters()) numbering.AddPair(r);
  for (HistogramRecord& r : headers->histograms) numbering.Add(&r.header.sequence);
  for (SummaryRecord& r : headers->summaries) numbering.Add(&r.header.sequence);
  for (int64_t& n : headers->unused_numbers) numbering.Add(&n);
  // One block for the whole cut: three instants, one elapsed record and one histogram need 3 + 2 +
  // 1 = 6 session numbers. Instants are passed by count because in order they were not added
  // above.
  numbering.Start(
      session_->NextCounterValues(static_cast<int64_t>(numbering.Count(instants.size()))));
  // Instants out of order are numbered with the rest, before any record is
  // made; in order, they take their numbers as they are written.
  if (!numbering.instants_in_order()) numbering.Finish();
  return numbering;
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::WriteInstants(const std::vector<InstantRecord*>& instants,
                                                        internal::SessionNumbering* numbering,
                                                        internal::EventLimit* limit,
                                                        internal::BatchWriter<Batch>* writer,
                                                        Batch* batch) {
  const bool limited = limit->on();
  const bool in_order = numbering->instants_in_order();
  const bool streaming = writer->streaming();
  constexpr size_t kPrefetchAhead = 8;  // records
  for (size_t k = 0; k < instants.size(); ++k) {
    InstantRecord* r = instants[k];
    // Loads the limit's entry for an event a few records early. With 10 instants only the first
    // two passes prefetch, for records 8 and 9, and the bound keeps the index inside the vector.
    if (limited && k + kPrefetchAhead < instants.size()) {
      limit->Prefetch(instants[k + kPrefetchAhead]->event);
    }
    // Comes before the limit is asked, so a dropped instant still uses up its session number and
    // leaves a gap.
    if (in_order) r->sequence = numbering->TakeInPassing(r->sequence);
    if (limited && !limit->Admit(r->event, r->descriptor)) continue;
    if (streaming) {
      // Reserves the largest size an encoded instant can have, so the encoder can write without
      // checking bounds piece by piece.
      char* room = writer->Room(RecordManager<Batch, Details>::kMaxEncodedInstantSize);
      // Encodes straight into the output, with no record object in between. Null means this
      // instant cannot be written that way, and it falls through to the general path below.
      if (const char* end = record_manager_->EncodeInstantRecord(*r, room); end != nullptr) {
        writer->Wrote(end);
        continue;
      }
    }
    record_manager_->AddInstantRecord(*r, batch);
    writer->AppendLastRecord(batch);
  }
}

// Uses the same limit object as the instants, so those have first claim. With a limit of 3 and two
// instants of event 7 written, one elapsed record of event 7 still fits and a following counter of
// event 7 is dropped.
template <typename Batch, typename Details>
std::vector<char> MetricsRecorderBase<Batch, Details>::DecideOthers(
    const MetricsQueue& old, const internal::HeaderRecords& headers, internal::EventLimit* limit) {
  std::vector<char> admitted;
  // The empty result tells WriteOthers to keep everything. It is also empty when there were no
  // other records, where no loop runs and the reading does not matter.
  if (!limit->on()) return admitted;
  admitted.reserve(internal::OtherRecordCount(old, headers));
  const auto decide = [&](int64_t event, const std::optional<int64_t>& descriptor) {
    admitted.push_back(limit->Admit(event, descriptor) ? 1 : 0);
  };
  // The order of these five loops is a contract with WriteOthers, which matches decisions to
  // records by position alone.
  for (const ElapsedRecord& r : old.elapsed()) decide(r.event, r.descriptor);
  for (const auto& [event, r] : old.high_frequency()) decide(r.event, r.descriptor);
  for (const auto& [key, r] : old.descriptor_counters()) decide(r.event, r.descriptor);
  for (const HistogramRecord& r : headers.histograms) decide(r.header.event, r.header.descriptor);
  for (const SummaryRecord& r : headers.summaries) decide(r.header.event, r.header.descriptor);
  return admitted;
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::WriteOthers(const MetricsQueue& old,
                                                      const internal::HeaderRecords& headers,
                                                      const std::vector<char>& admitted,
                                                      internal::BatchWriter<Batch>* writer,
                                                      Batch* batch) {
  // In the order DecideOthers offered them.
  size_t next_offered = 0;
  // Must be called exactly once per record, also for those skipped, or later decisions shift to
  // the wrong records. Without a limit the index is not used.
  const auto keep = [&]() { return admitted.empty() || admitted[next_offered++] != 0; };
  for (const ElapsedRecord& r : old.elapsed()) {
    if (!keep()) continue;
    record_manager_->AddElapsedRecord(r, batch);
    // Works on the record just added to the batch, so it has to follow each Add call directly.
    writer->AppendLastRecord(batch);
  }
  for (const auto& [event, r] : old.high_frequency()) {
    if (!keep()) continue;
    // Counters with and without a descriptor share one record form; the descriptor travels inside
    // the record.
    record_manager_->AddCountRecord(r, batch);
    writer->AppendLastRecord(batch);
  }
  for (const auto& [key, r] : old.descriptor_counters()) {
    if (!keep()) continue;
    record_manager_->AddCountRecord(r, batch);
    writer->AppendLastRecord(batch);
  }
  for (const HistogramRecord& r : headers.histograms) {
    if (!keep()) continue;
    record_manager_->AddHistogramRecord(r, batch);
    writer->AppendLastRecord(batch);
  }
  for (const SummaryRecord& r : headers.summaries) {
    if (!keep()) continue;
    record_manager_->AddSummaryRecord(r, batch);
    writer->AppendLastRecord(batch);
  }
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::CarryDrops(const internal::EventLimit& limit,
                                                     internal::BatchWriter<Batch>* writer,
                                                     Batch* batch) {
  // One increment per event rather than one per record, so that a flood of
  // one event does not hold the queue mutex once per record.
  const std::vector<std::pair<int64_t, int64_t>> drops = limit.Dropped();
  if (drops.empty()) return;
  if (!last_cut_) {
    // Into the new queue, so into the next batch.
    for (const auto& [event, count] : drops) {
      // Takes the queue mutex under the export mutex, the allowed order. Each dropped event
      // becomes a descriptor counter, so four dropped records of event 7 add 4 under descriptor 7.
      IncrementHighFrequencyDescriptor(options_.rate_limit_event, event, std::nullopt, count);
    }
    return;
  }
  // No later batch would carry them: the drops go into this one, numbered
  // after its other records, in event order.
  const keel::Time now = clock_->Now();
  const int64_t steady = SteadyNow();
  // Two numbers per dropped event, start and end. If the session's next value is 21, two dropped
  // events get 21 and 22, then 23 and 24.
  int64_t number = session_->NextCounterValues(2 * static_cast<int64_t>(drops.size()));
  for (const auto& [event, count] : drops) {
    ElapsedRecord record;
    record.event = options_.rate_limit_event;
    record.descriptor = event;
    record.count = count;
    record.time = now;
    record.steady_start = steady;
    record.steady_end = steady;
    record.sequence = number++;
    record.end_sequence = number++;
    // Added without asking the limit, which could otherwise drop the very counts of its own drops.
    record_manager_->AddCountRecord(record, batch);
    writer->AppendLastRecord(batch);
  }
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::KeepSpareQueue(std::unique_ptr<MetricsQueue> old) {
  // The old queue becomes the next replacement, unless a burst made it
  // larger than a batch should keep in reserve.
  if (old->instant_capacity() <= internal::kMaxSpareInstants) {
    // Emptied before it is stored, since SwapQueue installs the spare as it is. A queue not kept
    // is freed here, and the next swap builds a new one.
    old->Clear();
    spare_queue_ = std::move(old);
  }
}

// Everything from the cut to Accept happens in one hold of the export mutex, which is what keeps
// batches accepted in the order they were cut. The upload follows outside it.
template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::ExportBatch(bool now, bool last) {
  std::shared_ptr<TransportInterface> transport;
  {
    keel::MutexLock lock(&export_mu_);
    last_cut_ = last;
    std::optional<CutBatch<Batch>> batch = CreateBatch();
    last_cut_ = false;
    // True because an empty queue is not a missed deadline.
    if (!batch.has_value()) return true;
    ExportOptions options;
    // Copied, since token and cookie stay in force for later batches.
    options.experiment_token = experiment_token_;
    options.dorrick_cookie = dorrick_cookie_;
    std::string bytes = std::move(*batch).TakeBytes();
    // Has to be read before ReleaseBlock, which destroys the arena it asks. The bytes were moved
    // out already and do not depend on the arena.
    const size_t used = batch->SpaceUsed();
    const int64_t records = batch->record_count();
    // Chooses the block for the next cut from the returned one, the space this batch used and its
    // record count, along with the count the old block was sized for.
    internal::SpareBlock spare = internal::NextArenaBlock(
        {std::move(*batch).ReleaseBlock(), spare_block_records_}, used, records);
    spare_block_ = std::move(spare.block);
    spare_block_records_ = spare.sized_for;
    batch.reset();
    // The bytes are still needed afterwards, for BatchExported, so they are not moved into the
    // transport.
    transport_->Accept(bytes, std::move(options), now);
    spare_bytes_ = BatchExported(std::move(bytes));
    // Kept only while it is not much more than a steady flow needs.
    if (spare_bytes_.capacity() > internal::kMaxSpareBytes) std::string().swap(spare_bytes_);
    // The local reference keeps the transport alive through the upload even if SetTransport
    // replaces it. The entry in delivering_ is made before the mutex is released, so
    // AwaitDeliveries cannot miss this delivery.
    transport = transport_;
    delivering_.push_back(transport);
  }
  return DeliverEntered(transport, now);
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::DeliverEntered(
    const std::shared_ptr<TransportInterface>& transport, bool now) {
  // Runs without the export mutex, so recording, cuts and setters go on during the upload.
  const bool in_time = transport->Deliver(now);
  keel::MutexLock lock(&export_mu_);
  // Removes one entry, not all equal ones: a transport delivering on two threads is listed twice
  // and must stay listed until both are done. The caller must have entered it, or the search would
  // find nothing to erase.
  delivering_.erase(std::find(delivering_.begin(), delivering_.end(), transport));
  // A transport replaced meanwhile goes with the caller's reference, outside
  // the lock.
  return in_time;
}

// Cuts nothing and accepts nothing new; it only enters the installed transport as delivering and
// runs the second step of a hand-over again.
template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::DeliverAgain(bool now) {
  std::shared_ptr<TransportInterface> transport;
  {
    keel::MutexLock lock(&export_mu_);
    transport = transport_;
    delivering_.push_back(transport);
  }
  return DeliverEntered(transport, now);
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::AwaitDeliveries(TransportInterface::Deadline deadline) {
  keel::MutexLock lock(&export_mu_);
  // Computed after the mutex is held, so the time spent getting it counts against the deadline.
  // When the deadline has passed, the wait is skipped and only the present state is reported.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    // The wait gives up the mutex while it sleeps; finishing deliveries need it to remove their
    // entries.
    export_mu_.AwaitWithTimeout(keel::Condition(this, &MetricsRecorderBase::NothingDelivering),
                                keel::FromChrono(left));
  }
  return delivering_.empty();
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetDeliveryDeadline(
    TransportInterface::Deadline deadline) {
  std::vector<std::shared_ptr<TransportInterface>> transports;
  {
    keel::MutexLock lock(&export_mu_);
    transports = delivering_;
    transports.push_back(transport_);
  }
  // Called on copies, outside the mutex, which the references make possible even if a transport is
  // replaced meanwhile. One that is installed and also delivering appears more than once and is
  // given the same deadline again.
  for (const auto& transport : transports) transport->SetDeliveryDeadline(deadline);
}

template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::UndeliveredEventCount() {
  std::shared_ptr<TransportInterface> transport;
  {
    keel::MutexLock lock(&export_mu_);
    transport = transport_;
  }
  // The copied reference keeps the transport valid without the mutex, so a slow answer does not
  // hold up exports.
  return transport->UndeliveredEventCount();
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::ReleaseIdleTransportThreads() {
  std::shared_ptr<TransportInterface> transport;
  {
    keel::MutexLock lock(&export_mu_);
    transport = transport_;
  }
  transport->ReleaseIdleThreads();
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::WithTransport(
    const std::function<void(TransportInterface*)>& f) {
  keel::MutexLock lock(&export_mu_);
  // The callback must not call operations that take the export mutex, such as SetTransport or
  // SetCookie, as it is held here. The pointer should not be kept: the transport may be replaced
  // as soon as the mutex is released.
  f(transport_.get());
}

template <typename Batch, typename Details>
std::optional<std::string> MetricsRecorderBase<Batch, Details>::experiment_token() const {
  keel::MutexLock lock(&export_mu_);
  return experiment_token_;
}

template <typename Batch, typename Details>
std::optional<std::string> MetricsRecorderBase<Batch, Details>::dorrick_cookie() const {
  keel::MutexLock lock(&export_mu_);
  return dorrick_cookie_;
}

template <typename Batch, typename Details>
std::string MetricsRecorderBase<Batch, Details>::session_id() const {
  keel::MutexLock lock(&export_mu_);
  return session_->id();
}

template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::QueuedRecordCountForTesting() const {
  return QueuedRecordCount();
}

template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::QueuedRecordCount() const {
  keel::MutexLock lock(&queue_mu_);
  // A snapshot: instants enter their threads' buffers without this mutex, so the sum may be out of
  // date as soon as it is read.
  return queue_->RecordCount() + instants_.Pending();
}

// This is a real cut: it empties the queue and uses up session numbers, but hands nothing to the
// transport.
template <typename Batch, typename Details>
std::optional<Batch> MetricsRecorderBase<Batch, Details>::CreateBatchForTesting(bool last) {
  keel::MutexLock lock(&export_mu_);
  keep_cut_records_ = true;
  last_cut_ = last;
  std::optional<CutBatch<Batch>> cut = CreateBatch();
  // Both flags apply to this one cut; left set, they would change how the next export writes its
  // batch.
  keep_cut_records_ = false;
  last_cut_ = false;
  if (!cut.has_value()) return std::nullopt;
  Batch copy;
  // The original lives on the cut's arena, which goes away on return, so the records must be
  // copied out.
  copy.CopyFrom(**cut);
  return copy;
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::LockForFork() {
  // Follows the class's lock order, with the transport's own locks right after the export mutex
  // and the instant buffers last. Holding them all means fork cannot copy a half-changed state
  // into the child.
  export_mu_.Lock();
  transport_->LockForFork();
  open_durations_mu_.Lock();
  queue_mu_.Lock();
  instants_.LockForFork();
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::UnlockAfterFork(bool child) {
  if (!child) {
    // The parent releases in the reverse order of LockForFork and keeps all its data.
    instants_.UnlockAfterFork(false);
    queue_mu_.Unlock();
    open_durations_mu_.Unlock();
    transport_->UnlockAfterFork(false);
    export_mu_.Unlock();
    return;
  }
  instants_.UnlockAfterFork(true);
  queue_mu_.UnlockInForkedChild();
  open_durations_mu_.UnlockInForkedChild();
  transport_->UnlockAfterFork(true);
  export_mu_.UnlockInForkedChild();
  // One thread now: no other lock is needed.
  {
    keel::MutexLock lock(&queue_mu_);
    // The parent will send what was queued, so the child starts with an empty queue of the same
    // configurations. Session, token and cookie are kept.
    queue_ = std::make_unique<MetricsQueue>(histogram_configs_, summary_configs_);
  }
  {
    keel::MutexLock lock(&open_durations_mu_);
    // The handles the parent gave out are unknown to the child from here on, so EndDuration
    // returns false for them.
    open_durations_.clear();
  }
  keel::MutexLock lock(&export_mu_);
  // Never destroyed here: destroying one would wait for threads that are
  // not in this process.
  if (!delivering_.empty()) {
    // Moved to a heap object that is deliberately not freed, which keeps the references alive for
    // good. Emptying the list also matters to AwaitDeliveries, which would otherwise wait for
    // deliveries that cannot end here.
    new std::vector<std::shared_ptr<TransportInterface>>(std::move(delivering_));
    delivering_.clear();
  }
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::LockLiveRecordersForFork() {
  internal::LockLiveRecordersForFork();
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::UnlockLiveRecordersAfterFork(bool child) {
  internal::UnlockLiveRecordersAfterFork(child);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::RenewTransportInForkedChild() {
  keel::MutexLock lock(&export_mu_);
  std::unique_ptr<TransportInterface> fresh = transport_->ForForkedChild();
  // Null means the transport offers no replacement, and the installed one stays in use.
  if (fresh == nullptr) return;
  // The parent's transport is left as it is, never destroyed (see above).
  new std::shared_ptr<TransportInterface>(std::move(transport_));
  transport_ = std::move(fresh);
}

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_METRICS_RECORDER_BASE_IMPL_H_
