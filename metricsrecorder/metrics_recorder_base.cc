#include "metricsrecorder/metrics_recorder_base.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "keel/container/flat_hash_set.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace drelm::orvik::metricsrecorder {
namespace {

// Addresses of the live recorders, so that a pointer from outside can be
// tested without reading through it.
keel::Mutex& LiveRecordersMutex() {
  static keel::Mutex* const mu = new keel::Mutex;
  return *mu;
}
keel::flat_hash_set<const void*>& LiveRecorders() {
  static auto* const set = new keel::flat_hash_set<const void*>;
  return *set;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// A spare queue keeps at most this much room (about 19 MB of records).
constexpr size_t kMaxSpareInstants = 262144;

// One recorder sequence number of the old queue and where its session
// number goes.
struct Renumbering {
  int64_t sequence;
  int64_t* slot;
};

}  // namespace

template <typename Batch, typename Details>
MetricsRecorderBase<Batch, Details>::MetricsRecorderBase(
    std::unique_ptr<RecordManager<Batch, Details>> record_manager,
    std::unique_ptr<MetricsQueue> queue, std::unique_ptr<tessera::Message> initial_invariants,
    std::unique_ptr<TransportInterface> transport, RecorderOptions options, util::Clock* clock,
    trimbel::SteadyClock* steady_clock, std::unique_ptr<SessionIdGenerator> session_id_generator)
    : record_manager_(std::move(record_manager)),
      options_(options),
      clock_(clock),
      steady_clock_(steady_clock),
      session_id_generator_(std::move(session_id_generator)),
      histogram_configs_(queue->histogram_configs()),
      summary_configs_(queue->summary_configs()),
      queue_(std::move(queue)),
      transport_(std::move(transport)) {
  const keel::Time start = clock_->Now();
  session_ = std::make_unique<Session>(session_id_generator_->Generate(), start,
                                       std::move(initial_invariants));
  keel::MutexLock lock(&LiveRecordersMutex());
  LiveRecorders().insert(static_cast<const MetricsRecorder<Details>*>(this));
}

template <typename Batch, typename Details>
MetricsRecorderBase<Batch, Details>::~MetricsRecorderBase() {
  keel::MutexLock lock(&LiveRecordersMutex());
  LiveRecorders().erase(static_cast<const MetricsRecorder<Details>*>(this));
}

template <typename Batch, typename Details>
bool MetricsRecorderBase<Batch, Details>::IsLiveRecorder(const void* recorder) {
  keel::MutexLock lock(&LiveRecordersMutex());
  return LiveRecorders().contains(recorder);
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
void MetricsRecorderBase<Batch, Details>::QueueInstant(int64_t event,
                                                       std::optional<int64_t> descriptor,
                                                       std::optional<int64_t> metric,
                                                       OptionalDetails details) {
  InstantRecord record;
  record.event = event;
  record.time = clock_->Now();
  record.descriptor = descriptor;
  record.metric = metric;
  record.details = std::move(details);
  keel::MutexLock lock(&queue_mu_);
  record.sequence = sequence_++;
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
  record.sequence = sequence_++;
  const int64_t end_sequence = sequence_++;
  record.end_sequence = end_sequence;
  ElapsedRecord* existing = descriptor.has_value() ? queue_->AddDescriptorCounter(std::move(record))
                                                   : queue_->AddHighFrequency(std::move(record));
  if (existing != nullptr) {
    existing->count = SaturatingAdd(existing->count, step);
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
  record.end_sequence = sequence_++;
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
  record.sequence = sequence_++;
  record.end_sequence = sequence_++;
  queue_->AddElapsed(std::move(record));
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::AddDuration(int64_t event, keel::Duration duration) {
  AddDurationWithExtra(event, duration, std::nullopt);
}

template <typename Batch, typename Details>
void MetricsRecorderBase<Batch, Details>::Shutdown() {
  if (options_.record_pending_at_shutdown) {
    int64_t pending;
    {
      keel::MutexLock lock(&queue_mu_);
      pending = queue_->RecordCount();
    }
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
  return sequence_++;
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
  {
    keel::MutexLock lock(&queue_mu_);
    if (queue_->IsEmpty()) {
      spare_queue_ = std::move(fresh);
      return std::nullopt;
    }
    old = std::exchange(queue_, std::move(fresh));
  }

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
    next_header = sequence_;
    sequence_ += headers;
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
  // ascending order.
  std::vector<Renumbering> numbers;
  numbers.reserve(old->instants().size() + 2 * old->elapsed().size() +
                  2 * old->high_frequency().size() + 2 * old->descriptor_counters().size() +
                  histograms.size() + summaries.size() + unused_numbers.size());
  for (InstantRecord& r : old->instants()) numbers.push_back({r.sequence, &r.sequence});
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
            [](const Renumbering& a, const Renumbering& b) { return a.sequence < b.sequence; });
  int64_t next = session_->NextCounterValues(static_cast<int64_t>(numbers.size()));
  for (const Renumbering& n : numbers) *n.slot = next++;

  CutBatch<Batch> cut;
  Batch* batch = cut.get();
  record_manager_->StartBatch(batch, session_.get());

  // The per-event limit counts one event's records over every kind, in the
  // order they are offered.
  keel::flat_hash_map<int64_t, int64_t> offered;
  // Dropped records per event, counted into the next batch after the cut:
  // one increment per event rather than one per record, so that a flood of
  // one event does not hold the queue mutex once per record.
  keel::flat_hash_map<int64_t, int64_t> dropped;
  auto admit = [&](int64_t event, const std::optional<int64_t>& descriptor) {
    if (options_.max_records_per_event_per_batch == 0) return true;
    if (++offered[event] <= options_.max_records_per_event_per_batch) return true;
    if (options_.record_rate_limit &&
        !(event == options_.rate_limit_event && descriptor == options_.rate_limit_event)) {
      ++dropped[event];
    }
    return false;
  };
  for (const InstantRecord& r : old->instants()) {
    if (admit(r.event, r.descriptor)) record_manager_->AddInstantRecord(r, batch);
  }
  for (const ElapsedRecord& r : old->elapsed()) {
    if (admit(r.event, r.descriptor)) record_manager_->AddElapsedRecord(r, batch);
  }
  for (const auto& [event, r] : old->high_frequency()) {
    if (admit(r.event, r.descriptor)) record_manager_->AddCountRecord(r, batch);
  }
  for (const auto& [key, r] : old->descriptor_counters()) {
    if (admit(r.event, r.descriptor)) record_manager_->AddCountRecord(r, batch);
  }
  for (const HistogramRecord& r : histograms) {
    if (admit(r.header.event, r.header.descriptor)) {
      record_manager_->AddHistogramRecord(r, batch);
    }
  }
  for (const SummaryRecord& r : summaries) {
    if (admit(r.header.event, r.header.descriptor)) record_manager_->AddSummaryRecord(r, batch);
  }
  if (last_cut_ && !dropped.empty()) {
    // No later batch would carry them: the drops go into this one, numbered
    // after its other records, in event order.
    std::vector<std::pair<int64_t, int64_t>> drops(dropped.begin(), dropped.end());
    std::sort(drops.begin(), drops.end());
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
    }
  } else {
    // Into the new queue, so into the next batch.
    for (const auto& [event, count] : dropped) {
      IncrementHighFrequencyDescriptor(options_.rate_limit_event, event, std::nullopt, count);
    }
  }
  // The old queue becomes the next replacement, unless a burst made it
  // larger than a batch should keep in reserve.
  if (old->instant_capacity() <= kMaxSpareInstants) {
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
    std::string bytes = (*batch)->SerializeAsString();
    batch.reset();
    transport_->Accept(bytes, std::move(options), now);
    BatchExported(std::move(bytes));
    transport = transport_;
    delivering_.push_back(transport);
  }
  const bool in_time = transport->Deliver(now);
  {
    keel::MutexLock lock(&export_mu_);
    delivering_.erase(std::find(delivering_.begin(), delivering_.end(), transport));
  }
  // A transport replaced meanwhile goes here, outside the lock.
  return in_time;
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
  keel::MutexLock lock(&queue_mu_);
  return queue_->RecordCount();
}

template <typename Batch, typename Details>
std::optional<Batch> MetricsRecorderBase<Batch, Details>::CreateBatchForTesting() {
  keel::MutexLock lock(&export_mu_);
  std::optional<CutBatch<Batch>> cut = CreateBatch();
  if (!cut.has_value()) return std::nullopt;
  Batch copy;
  copy.CopyFrom(**cut);
  return copy;
}

template class MetricsRecorderBase<wireless_vistrel_drelm_morvane::MorvaneRecordBatch,
                                   RecordDetails>;

}  // namespace drelm::orvik::metricsrecorder
