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
  const keel::Time start = clock_->Now();
  session_ = std::make_unique<Session>(session_id_generator_->Generate(), start,
                                       std::move(initial_invariants));
  internal::AddLiveRecorder(static_cast<const MetricsRecorder<Details>*>(this));
}

template <typename Batch, typename Details>
MetricsRecorderBase<Batch, Details>::~MetricsRecorderBase() {
  internal::RemoveLiveRecorder(static_cast<const MetricsRecorder<Details>*>(this));
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::IsLiveRecorder(const void* recorder) {
  return internal::IsLiveRecorderAddress(recorder);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetTransport(
    std::unique_ptr<TransportInterface> transport) {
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
  if (flush) ExportBatch(false);
  std::unique_ptr<Session> old;
  {
    keel::MutexLock lock(&export_mu_);
    if (invariants == nullptr) invariants = session_->ReleaseInvariants();
    const keel::Time start = clock_->Now();
    old = std::exchange(session_, std::make_unique<Session>(session_id_generator_->Generate(),
                                                            start, std::move(invariants)));
  }
}

template <typename Batch, typename Details>
std::unique_ptr<tessera::Message> MetricsRecorderBase<Batch, Details>::GetSessionInvariants() {
  keel::MutexLock lock(&export_mu_);
  const tessera::Message* current = session_->invariants();
  if (current == nullptr) return nullptr;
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
    fresh->MergeFrom(invariants);
    session_->AdoptInvariants(std::move(fresh));
    return;
  }
  current->MergeFrom(invariants);
}

template <typename Batch, typename Details>
inline void MetricsRecorderBase<Batch, Details>::QueueInstant(int64_t event,
                                                              std::optional<int64_t> descriptor,
                                                              std::optional<int64_t> metric,
                                                              OptionalDetails details) {
  // The real clock is read without the virtual hop: the same function.
  const keel::Time time = real_clock_ ? keel::Now() : clock_->Now();
  if (instants_.Append(event, time, descriptor, metric, details, sequence_)) [[likely]] {
    return;
  }
  QueueInstantLocked(InstantRecord{event, 0, time, descriptor, metric, std::move(details)});
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::QueueInstantLocked(InstantRecord record) {
  // A thread that is ending has no buffer left: its last records take the
  // queue.
  keel::MutexLock lock(&queue_mu_);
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

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementHistogramWithDetails(
    int64_t metric, int64_t value, std::optional<Details> details) {
  keel::MutexLock lock(&queue_mu_);
  queue_->AddHistogramValue(metric, value, details.has_value() ? &*details : nullptr);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementSummarized(int64_t metric, int64_t value) {
  IncrementSummarizedWithDetails(metric, value, std::nullopt);
}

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
  return queue_->MergeStatistics(metric, statistics, details.has_value() ? &*details : nullptr);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::IncrementCounter(int64_t event,
                                                           std::optional<int64_t> descriptor,
                                                           OptionalDetails details, int64_t step) {
  ElapsedRecord record;
  record.event = event;
  record.count = step;
  record.time = clock_->Now();
  const int64_t steady = SteadyNow();
  record.steady_start = steady;
  record.steady_end = steady;
  record.descriptor = descriptor;
  record.details = std::move(details);
  keel::MutexLock lock(&queue_mu_);
  record.sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  const int64_t end_sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  record.end_sequence = end_sequence;
  ElapsedRecord* existing = descriptor.has_value() ? queue_->AddDescriptorCounter(std::move(record))
                                                   : queue_->AddHighFrequency(std::move(record));
  if (existing != nullptr) {
    existing->count = internal::SaturatingAdd(existing->count, step);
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

template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::StartDuration(int64_t event) {
  ElapsedRecord record;
  record.event = event;
  record.count = 1;
  record.time = clock_->Now();
  record.steady_start = SteadyNow();
  record.steady_end = record.steady_start;
  keel::MutexLock lock(&open_durations_mu_);
  const int64_t handle = next_duration_handle_++;
  record.sequence = NextSequenceNumber();  // open-durations before queue mutex
  open_durations_.emplace(handle, std::move(record));
  return handle;
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::EndDuration(int64_t handle) {
  ElapsedRecord record;
  {
    keel::MutexLock lock(&open_durations_mu_);
    auto it = open_durations_.find(handle);
    if (it == open_durations_.end()) return false;
    record = std::move(it->second);
    open_durations_.erase(it);
  }
  record.steady_end = SteadyNow();
  const int64_t micros =
      keel::ToInt64Microseconds(SteadyTimeDifference(record.steady_end, record.steady_start));
  keel::MutexLock lock(&queue_mu_);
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
  return open_durations_.erase(handle) == 1;
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddDurationWithExtra(
    int64_t event, keel::Duration duration, std::optional<keel::Duration> extra) {
  ElapsedRecord record;
  record.event = event;
  record.count = 1;
  record.time = clock_->Now();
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

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::Shutdown() {
  if (options_.record_pending_at_shutdown) {
    const int64_t pending = QueuedRecordCount();
    if (pending > 0) IncrementHighFrequency(options_.pending_at_shutdown_event, pending);
  }
  if (options_.record_unfinished_durations) {
    keel::MutexLock lock(&open_durations_mu_);
    for (const auto& [handle, duration] : open_durations_) {
      IncrementHighFrequencyDescriptor(options_.unfinished_duration_event, duration.event,
                                       std::nullopt, 1);
    }
  }
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetExperimentToken(std::string_view token) {
  {
    keel::MutexLock lock(&export_mu_);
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
    if (!experiment_token_.has_value()) return;
  }
  ExportBatch(true);
  keel::MutexLock lock(&export_mu_);
  experiment_token_.reset();
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::SetCookie(std::string_view cookie) {
  keel::MutexLock lock(&export_mu_);
  dorrick_cookie_ = std::string(cookie);
}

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

template <typename Batch, typename Details>
std::optional<CutBatch<Batch>> MetricsRecorderBase<Batch, Details>::CreateBatch() {
  // The replacement is built before the lock, so the swap is all that
  // recording threads ever wait for.
  std::unique_ptr<MetricsQueue> fresh = std::move(spare_queue_);
  if (fresh == nullptr) {
    fresh = std::make_unique<MetricsQueue>(histogram_configs_, summary_configs_);
  }
  std::unique_ptr<MetricsQueue> old;
  int64_t limit;
  {
    keel::MutexLock lock(&queue_mu_);
    if (queue_->IsEmpty() && !instants_.HasPending()) {
      spare_queue_ = std::move(fresh);
      return std::nullopt;
    }
    old = std::exchange(queue_, std::move(fresh));
    // Read after the test: a record seen published above is numbered below.
    limit = sequence_.load(std::memory_order_acquire);
  }
  // The instants recorded before the swap, in the order recorded (those the
  // recorder queued itself included); freed when the cut is done.
  InstantBuffers::Taken taken = instants_.Take(limit, &old->instants());
  std::vector<InstantRecord*>& instants = taken.records();

  // First pass: histograms and summaries take their sequence numbers now,
  // as one block drawn at once.
  int64_t headers = 0;
  for (const auto& [key, histogram] : old->histograms()) headers += histogram.empty() ? 0 : 1;
  for (const auto& [key, aggregator] : old->summaries()) {
    headers += aggregator->num_values() >= 1 ? 1 : 0;
  }
  int64_t next_header;
  {
    keel::MutexLock lock(&queue_mu_);
    next_header = sequence_.fetch_add(headers, std::memory_order_acq_rel);
  }
  std::vector<HistogramRecord> histograms;
  for (auto& [key, histogram] : old->histograms()) {
    if (histogram.empty()) continue;
    HistogramRecord& record = histograms.emplace_back();
    record.header.event = key.id;
    record.header.sequence = next_header++;
    record.header.time = clock_->Now();
    record.header.details = key.details;
    record.histogram = std::move(histogram);
  }
  std::vector<SummaryRecord> summaries;
  // Numbers of summaries that could not be produced still count.
  std::vector<int64_t> unused_numbers;
  for (auto& [key, aggregator] : old->summaries()) {
    if (aggregator->num_values() < 1) continue;
    const int64_t sequence = next_header++;
    keel::StatusOr<StatisticsProto> statistics = aggregator->ToProto();
    if (!statistics.ok()) {
      unused_numbers.push_back(sequence);
      continue;
    }
    SummaryRecord& record = summaries.emplace_back();
    record.header.event = key.id;
    record.header.sequence = sequence;
    record.header.time = clock_->Now();
    record.header.details = key.details;
    record.statistics = *std::move(statistics);
  }

  // Every recorder number of the batch, renumbered per session in
  // ascending order. The instants were numbered as they were queued, so
  // they are in order already: only the other numbers need sorting, and
  // the two runs are merged.
  std::vector<internal::Renumbering> numbers;
  numbers.reserve(2 * old->elapsed().size() + 2 * old->high_frequency().size() +
                  2 * old->descriptor_counters().size() + histograms.size() + summaries.size() +
                  unused_numbers.size());
  const bool instants_sorted = std::is_sorted(
      instants.begin(), instants.end(),
      [](const InstantRecord* a, const InstantRecord* b) { return a->sequence < b->sequence; });
  if (!instants_sorted) {
    for (InstantRecord* r : instants) numbers.push_back({r->sequence, &r->sequence});
  }
  auto add_pair = [&numbers](ElapsedRecord& r) {
    numbers.push_back({r.sequence, &r.sequence});
    numbers.push_back({r.end_sequence, &r.end_sequence});
  };
  for (ElapsedRecord& r : old->elapsed()) add_pair(r);
  for (auto& [event, r] : old->high_frequency()) add_pair(r);
  for (auto& [key, r] : old->descriptor_counters()) add_pair(r);
  for (HistogramRecord& r : histograms) numbers.push_back({r.header.sequence, &r.header.sequence});
  for (SummaryRecord& r : summaries) numbers.push_back({r.header.sequence, &r.header.sequence});
  for (int64_t& n : unused_numbers) numbers.push_back({n, &n});
  std::sort(numbers.begin(), numbers.end(),
            [](const internal::Renumbering& a, const internal::Renumbering& b) {
              return a.sequence < b.sequence;
            });
  const int64_t total = static_cast<int64_t>(numbers.size()) +
                        (instants_sorted ? static_cast<int64_t>(instants.size()) : 0);
  int64_t next = session_->NextCounterValues(total);
  size_t j = 0;
  // Sorted instants take their numbers in the pass that writes them (below);
  // every other number is set before any record of its kind is made.
  auto renumber_until = [&](int64_t sequence) {
    while (j < numbers.size() && numbers[j].sequence < sequence) *numbers[j++].slot = next++;
  };

  CutBatch<Batch> cut(std::move(spare_block_));
  Batch* batch = cut.get();
  record_manager_->StartBatch(batch, session_.get());
  const bool keep_records = keep_cut_records_;
  if (keep_records) {
    record_manager_->ReserveRecords(
        static_cast<int64_t>(instants.size() + old->elapsed().size() +
                             old->high_frequency().size() + old->descriptor_counters().size() +
                             histograms.size() + summaries.size()),
        batch);
  }

  // The per-event limit counts one event's records over every kind, in the
  // order they are offered. Records dropped are counted per event and go
  // into the next batch after the cut: one increment per event rather than
  // one per record, so that a flood of one event does not hold the queue
  // mutex once per record.
  //
  // The instants, offered first and the bulk of a batch, are numbered,
  // admitted and written in one pass, each read once. The decisions for
  // the other kinds are made in a pass of their own before any of their
  // records is built: the counts then stay in the cache rather than being
  // evicted by the batch's memory between two lookups.
  const size_t offered = instants.size() + old->elapsed().size() + old->high_frequency().size() +
                         old->descriptor_counters().size() + histograms.size() + summaries.size();
  const int64_t limit_per_event = options_.max_records_per_event_per_batch;
  internal::EventCounts counts;
  auto admit = [&](int64_t event, const std::optional<int64_t>& descriptor) {
    internal::EventCounts::Entry& entry = counts[event];
    if (static_cast<int64_t>(entry.admitted) < limit_per_event) {
      ++entry.admitted;
      return true;
    }
    if (options_.record_rate_limit &&
        !(event == options_.rate_limit_event && descriptor == options_.rate_limit_event)) {
      ++entry.dropped;
    }
    return false;
  };
  internal::BatchWriter<Batch> writer(offered, keep_records, std::move(spare_bytes_));
  spare_bytes_.clear();
  const bool streaming = writer.streaming();
  if (!instants_sorted) renumber_until(std::numeric_limits<int64_t>::max());
  constexpr size_t kPrefetchAhead = 8;  // records
  for (size_t k = 0; k < instants.size(); ++k) {
    InstantRecord* r = instants[k];
    if (limit_per_event != 0 && k + kPrefetchAhead < instants.size()) {
      counts.Prefetch(instants[k + kPrefetchAhead]->event);
    }
    if (instants_sorted) {
      renumber_until(r->sequence);
      r->sequence = next++;
    }
    if (limit_per_event != 0 && !admit(r->event, r->descriptor)) continue;
    if (streaming) {
      char* room = writer.Room(RecordManager<Batch, Details>::kMaxEncodedInstantSize);
      if (const char* end = record_manager_->EncodeInstantRecord(*r, room); end != nullptr) {
        writer.Wrote(end);
        continue;
      }
    }
    record_manager_->AddInstantRecord(*r, batch);
    writer.AppendLastRecord(batch);
  }
  renumber_until(std::numeric_limits<int64_t>::max());
  for (; j < numbers.size(); ++j) *numbers[j].slot = next++;

  std::vector<char> admitted;
  if (limit_per_event != 0) {
    admitted.reserve(offered - instants.size());
    auto decide = [&](int64_t event, const std::optional<int64_t>& descriptor) {
      admitted.push_back(admit(event, descriptor) ? 1 : 0);
    };
    for (const ElapsedRecord& r : old->elapsed()) decide(r.event, r.descriptor);
    for (const auto& [event, r] : old->high_frequency()) decide(r.event, r.descriptor);
    for (const auto& [key, r] : old->descriptor_counters()) decide(r.event, r.descriptor);
    for (const HistogramRecord& r : histograms) decide(r.header.event, r.header.descriptor);
    for (const SummaryRecord& r : summaries) decide(r.header.event, r.header.descriptor);
  }
  size_t next_offered = 0;
  auto keep = [&]() { return admitted.empty() || admitted[next_offered++] != 0; };
  for (const ElapsedRecord& r : old->elapsed()) {
    if (!keep()) continue;
    record_manager_->AddElapsedRecord(r, batch);
    writer.AppendLastRecord(batch);
  }
  for (const auto& [event, r] : old->high_frequency()) {
    if (!keep()) continue;
    record_manager_->AddCountRecord(r, batch);
    writer.AppendLastRecord(batch);
  }
  for (const auto& [key, r] : old->descriptor_counters()) {
    if (!keep()) continue;
    record_manager_->AddCountRecord(r, batch);
    writer.AppendLastRecord(batch);
  }
  for (const HistogramRecord& r : histograms) {
    if (!keep()) continue;
    record_manager_->AddHistogramRecord(r, batch);
    writer.AppendLastRecord(batch);
  }
  for (const SummaryRecord& r : summaries) {
    if (!keep()) continue;
    record_manager_->AddSummaryRecord(r, batch);
    writer.AppendLastRecord(batch);
  }
  const std::vector<std::pair<int64_t, int64_t>> drops = counts.Dropped();
  if (last_cut_ && !drops.empty()) {
    // No later batch would carry them: the drops go into this one, numbered
    // after its other records, in event order.
    const keel::Time now = clock_->Now();
    const int64_t steady = SteadyNow();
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
      record_manager_->AddCountRecord(record, batch);
      writer.AppendLastRecord(batch);
    }
  } else {
    // Into the new queue, so into the next batch.
    for (const auto& [event, count] : drops) {
      IncrementHighFrequencyDescriptor(options_.rate_limit_event, event, std::nullopt, count);
    }
  }
  cut.set_record_count(writer.written());
  cut.set_bytes(std::move(writer).Finish(*batch));
  // The old queue becomes the next replacement, unless a burst made it
  // larger than a batch should keep in reserve.
  if (old->instant_capacity() <= internal::kMaxSpareInstants) {
    old->Clear();
    spare_queue_ = std::move(old);
  }
  return cut;
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::ExportBatch(bool now, bool last) {
  std::shared_ptr<TransportInterface> transport;
  {
    keel::MutexLock lock(&export_mu_);
    last_cut_ = last;
    std::optional<CutBatch<Batch>> batch = CreateBatch();
    last_cut_ = false;
    if (!batch.has_value()) return true;
    ExportOptions options;
    options.experiment_token = experiment_token_;
    options.dorrick_cookie = dorrick_cookie_;
    std::string bytes = std::move(*batch).TakeBytes();
    const size_t used = batch->SpaceUsed();
    const int64_t records = batch->record_count();
    internal::SpareBlock spare = internal::NextArenaBlock(
        {std::move(*batch).ReleaseBlock(), spare_block_records_}, used, records);
    spare_block_ = std::move(spare.block);
    spare_block_records_ = spare.sized_for;
    batch.reset();
    transport_->Accept(bytes, std::move(options), now);
    spare_bytes_ = BatchExported(std::move(bytes));
    // Kept only while it is not much more than a steady flow needs.
    if (spare_bytes_.capacity() > internal::kMaxSpareBytes) std::string().swap(spare_bytes_);
    transport = transport_;
    delivering_.push_back(transport);
  }
  return DeliverEntered(transport, now);
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::DeliverEntered(
    const std::shared_ptr<TransportInterface>& transport, bool now) {
  const bool in_time = transport->Deliver(now);
  keel::MutexLock lock(&export_mu_);
  delivering_.erase(std::find(delivering_.begin(), delivering_.end(), transport));
  // A transport replaced meanwhile goes with the caller's reference, outside
  // the lock.
  return in_time;
}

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
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) {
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
  for (const auto& transport : transports) transport->SetDeliveryDeadline(deadline);
}

template <typename Batch, typename Details>
int64_t MetricsRecorderBase<Batch, Details>::UndeliveredEventCount() {
  std::shared_ptr<TransportInterface> transport;
  {
    keel::MutexLock lock(&export_mu_);
    transport = transport_;
  }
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
  return queue_->RecordCount() + instants_.Pending();
}

template <typename Batch, typename Details>
std::optional<Batch> MetricsRecorderBase<Batch, Details>::CreateBatchForTesting(bool last) {
  keel::MutexLock lock(&export_mu_);
  keep_cut_records_ = true;
  last_cut_ = last;
  std::optional<CutBatch<Batch>> cut = CreateBatch();
  keep_cut_records_ = false;
  last_cut_ = false;
  if (!cut.has_value()) return std::nullopt;
  Batch copy;
  copy.CopyFrom(**cut);
  return copy;
}

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_METRICS_RECORDER_BASE_IMPL_H_
