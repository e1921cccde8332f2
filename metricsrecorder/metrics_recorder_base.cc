#include "metricsrecorder/metrics_recorder_base.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

#include "keel/container/flat_hash_set.h"
#include "keel/time/clock.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/wire_format_lite.h"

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
// The memory of a batch's bytes kept for the next cut (the bytes of about
// 400,000 instant records).
constexpr size_t kMaxSpareBytes = size_t{16} << 20;

// One recorder sequence number of the old queue and where its session
// number goes.
struct Renumbering {
  int64_t sequence;
  int64_t* slot;
};

// Per event number, the records a cut admitted and those the limit dropped:
// an open-addressing table grown at half load. A cut looks up every record
// it offers, so this is on its hot path: entries are 16 bytes, so that the
// table of a few thousand events stays in the cache beside the records
// (a cut holds far fewer than 2^32 records, so the counts fit 32 bits).
class EventCounts {
 public:
  struct Entry {
    int64_t event = kFree;
    uint32_t admitted = 0;
    uint32_t dropped = 0;
  };

  Entry& operator[](int64_t event) {
    if (event == kFree) [[unlikely]] {
      if (!has_free_event_) {
        has_free_event_ = true;
        free_event_.event = kFree;
      }
      return free_event_;
    }
    if (2 * (size_ + 1) > slots_.size()) Grow();
    for (size_t i = Index(event);; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.event == event) return e;
      if (e.event == kFree) {
        e.event = event;
        ++size_;
        return e;
      }
    }
  }
  // Starts loading the slot where a lookup of `event` begins, so that the
  // lookup a few records later does not wait for memory.
  void Prefetch(int64_t event) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Index(event)]);
  }
  // The events that had records dropped, with their counts, by event.
  std::vector<std::pair<int64_t, int64_t>> Dropped() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (has_free_event_ && free_event_.dropped > 0) out.emplace_back(kFree, free_event_.dropped);
    for (const Entry& e : slots_) {
      if (e.event != kFree && e.dropped > 0) out.emplace_back(e.event, e.dropped);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Marks a free slot; that event itself is counted beside the table.
  static constexpr int64_t kFree = std::numeric_limits<int64_t>::min();

  size_t Index(int64_t event) const {
    return static_cast<size_t>((static_cast<uint64_t>(event) * 0x9E3779B97F4A7C15u) >> shift_);
  }
  void Grow() {
    std::vector<Entry> old = std::move(slots_);
    const size_t capacity = old.empty() ? 256 : 2 * old.size();
    slots_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    size_ = 0;
    for (const Entry& e : old) {
      if (e.event != kFree) (*this)[e.event] = e;
    }
  }

  std::vector<Entry> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
  bool has_free_event_ = false;
  Entry free_event_;
};

// The serialization of a batch, written record by record as the batch is
// built, each record while it is still in the cache; equal to the batch's
// SerializeAsString (the records, then session_info, then
// session_invariants; a batch has no other fields).
template <typename Batch>
class BatchWriter {
  using WireFormat = tessera::internal::WireFormatLite;
  // Written in number order, as the generated serializer writes them, each
  // with a one-byte tag.
  static_assert(Batch::kRecordsFieldNumber < Batch::kSessionInfoFieldNumber &&
                Batch::kSessionInfoFieldNumber < Batch::kSessionInvariantsFieldNumber &&
                Batch::kSessionInvariantsFieldNumber < 16);

 public:
  // Unless `keep_records`, each record leaves the batch once written: the
  // batch then reuses one record's memory for all (a record with details
  // takes hundreds of bytes of arena, which a large batch would otherwise
  // write out to memory and read back).
  // Writes in `buffer`'s memory (its content does not matter).
  BatchWriter(size_t expected_records, bool keep_records, std::string buffer)
      : keep_records_(keep_records), out_(std::move(buffer)) {
    out_.reserve(expected_records * 40 + 256);
  }

  // The record the batch received last.
  void AppendLastRecord(Batch* batch) {
    Append(Batch::kRecordsFieldNumber, batch->records(batch->records_size() - 1));
    ++written_;
    if (!keep_records_) batch->mutable_records()->RemoveLast();
  }
  // Whether records may be written without entering the batch.
  bool streaming() const { return !keep_records_; }
  // Room for `n` bytes after those written, for an encoder that writes a
  // record (as field 1) itself and then calls Wrote with its end.
  char* Room(size_t n) {
    if (out_.size() - used_ < n) Grow(n);
    return out_.data() + used_;
  }
  void Wrote(const char* end) {
    used_ = static_cast<size_t>(end - out_.data());
    ++written_;
  }
  int64_t written() const { return written_; }
  // The bytes of `batch`, all of whose records were appended.
  std::string Finish(const Batch& batch) && {
    if (batch.has_session_info()) Append(Batch::kSessionInfoFieldNumber, batch.session_info());
    if (batch.has_session_invariants()) {
      Append(Batch::kSessionInvariantsFieldNumber, batch.session_invariants());
    }
    out_.resize(used_);
    // As SerializeAsString, nothing for a batch of 2 GB or more.
    if (out_.size() > static_cast<size_t>(std::numeric_limits<int>::max())) out_.clear();
    return std::move(out_);
  }

 private:
  // The string is sized ahead of the writes, a slice at a time within
  // what was reserved, so that each write is a plain store.
  void Grow(size_t n) {
    constexpr size_t kSlice = 64 << 10;
    size_t want = used_ + std::max(n, kSlice);
    if (want > out_.capacity()) want = std::max(want, 2 * out_.capacity());
    out_.resize(want);
  }

  void Append(int field, const tessera::MessageLite& message) {
    const size_t size = message.ByteSizeLong();
    uint8_t* target = reinterpret_cast<uint8_t*>(Room(11 + size));
    *target++ =
        static_cast<uint8_t>(WireFormat::MakeTag(field, WireFormat::WIRETYPE_LENGTH_DELIMITED));
    uint64_t v = size;
    for (; v >= 0x80; v >>= 7) *target++ = static_cast<uint8_t>(v | 0x80);
    *target++ = static_cast<uint8_t>(v);
    // The sizes were just cached: the message is written without being
    // sized again.
    tessera::io::EpsCopyOutputStream stream(
        target, static_cast<int>(size),
        tessera::io::CodedOutputStream::IsDefaultSerializationDeterministic());
    target = message.SerializeWithCachedSizes(target, &stream);
    used_ = static_cast<size_t>(reinterpret_cast<char*>(target) - out_.data());
  }

  const bool keep_records_;
  int64_t written_ = 0;
  std::string out_;  // sized ahead; the bytes written are the first used_
  size_t used_ = 0;
};

// The memory the next cut builds its batch in: the last cut's block while
// batches fit it and fill a good part of it (judged by their records, in
// proportion to those of the batch the block was sized for); otherwise a
// block sized after the last batch, within bounds, so that a burst does not
// keep its memory for long.
struct SpareBlock {
  ArenaBlock block;
  int64_t sized_for = 0;  // records of the batch the block was sized for
};

SpareBlock NextArenaBlock(SpareBlock spare, size_t used, int64_t records) {
  constexpr size_t kMinBlock = size_t{64} << 10;
  constexpr size_t kMaxBlock = size_t{64} << 20;
  const bool fits = used <= spare.block.size;
  if (fits && records >= spare.sized_for / 4) return spare;
  size_t want = used;
  if (fits && spare.sized_for > 0) {
    want = static_cast<size_t>(static_cast<double>(spare.block.size) *
                               static_cast<double>(records) / static_cast<double>(spare.sized_for));
  }
  want =
      std::clamp((want + want / 4 + kMinBlock - 1) / kMinBlock * kMinBlock, kMinBlock, kMaxBlock);
  spare.block.data.reset();
  spare.block.data.reset(new char[want]);
  spare.block.size = want;
  spare.sized_for = records;
  return spare;
}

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
  std::vector<Renumbering> numbers;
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
            [](const Renumbering& a, const Renumbering& b) { return a.sequence < b.sequence; });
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
  EventCounts counts;
  auto admit = [&](int64_t event, const std::optional<int64_t>& descriptor) {
    EventCounts::Entry& entry = counts[event];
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
  BatchWriter<Batch> writer(offered, keep_records, std::move(spare_bytes_));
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
    std::string bytes = std::move(*batch).TakeBytes();
    const size_t used = batch->SpaceUsed();
    const int64_t records = batch->record_count();
    SpareBlock spare =
        NextArenaBlock({std::move(*batch).ReleaseBlock(), spare_block_records_}, used, records);
    spare_block_ = std::move(spare.block);
    spare_block_records_ = spare.sized_for;
    batch.reset();
    transport_->Accept(bytes, std::move(options), now);
    spare_bytes_ = BatchExported(std::move(bytes));
    // Kept only while it is not much more than a steady flow needs.
    if (spare_bytes_.capacity() > kMaxSpareBytes) std::string().swap(spare_bytes_);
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

template class MetricsRecorderBase<wireless_vistrel_drelm_morvane::MorvaneRecordBatch,
                                   RecordDetails>;

}  // namespace drelm::orvik::metricsrecorder
