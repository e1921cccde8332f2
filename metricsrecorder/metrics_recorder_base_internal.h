// The pieces of a batch cut that MetricsRecorderBase's members use
// (metricsrecorder/metrics_recorder_base_impl.h): what the steps of a cut
// hand each other, the per-event limit, the session numbering, the writer
// of a batch's bytes and the sizing of the memory a cut builds in, and the
// set of live recorders. Not for other users; only the live-recorder set
// locks.
#ifndef METRICSRECORDER_METRICS_RECORDER_BASE_INTERNAL_H_
#define METRICSRECORDER_METRICS_RECORDER_BASE_INTERNAL_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metricsrecorder/instant_buffers.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder_base.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/wire_format_lite.h"

namespace drelm::orvik::metricsrecorder::internal {

// The addresses of the live recorders, so that a pointer from outside can
// be tested without reading through it. Thread-safe.
void AddLiveRecorder(const void* recorder);
void RemoveLiveRecorder(const void* recorder);
bool IsLiveRecorderAddress(const void* recorder);
// The set's lock, held across fork by the thread that forks.
void LockLiveRecordersForFork() KEEL_NO_THREAD_SAFETY_ANALYSIS;
void UnlockLiveRecordersAfterFork(bool child) KEEL_NO_THREAD_SAFETY_ANALYSIS;

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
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

// What a cut swapped out: the old queue and the instants recorded before
// the swap, in the order recorded (those the recorder queued itself
// included); the instants are freed with this.
struct SwappedQueue {
  std::unique_ptr<MetricsQueue> queue;
  InstantBuffers::Taken instants;
};

// The histograms and summaries of a swapped queue as records, numbered.
struct HeaderRecords {
  std::vector<HistogramRecord> histograms;
  std::vector<SummaryRecord> summaries;
  // Numbers of summaries that could not be produced: they still count.
  std::vector<int64_t> unused_numbers;
};

// The records a cut offers besides the instants.
inline size_t OtherRecordCount(const MetricsQueue& old, const HeaderRecords& headers) {
  return old.elapsed().size() + old.high_frequency().size() + old.descriptor_counters().size() +
         headers.histograms.size() + headers.summaries.size();
}

// The session numbers of a cut: every recorder number of the batch,
// renumbered per session in ascending order. The instants were numbered
// as they were queued, so they are usually in order already: then only the
// other numbers are sorted, and the instants take theirs in passing, in
// the pass that writes them, merged with the sorted run.
class SessionNumbering {
 public:
  explicit SessionNumbering(bool instants_in_order) : instants_in_order_(instants_in_order) {}

  bool instants_in_order() const { return instants_in_order_; }
  void Reserve(size_t n) { numbers_.reserve(n); }
  // A slot holding a recorder number, to be given its session number.
  void Add(int64_t* slot) { numbers_.push_back({*slot, slot}); }
  void AddPair(ElapsedRecord& r) {
    Add(&r.sequence);
    Add(&r.end_sequence);
  }
  // The numbers drawn: the slots, and the instants in passing.
  size_t Count(size_t instants) const {
    return numbers_.size() + (instants_in_order_ ? instants : 0);
  }
  // Sorts the slots; `first` is the first of the Count numbers drawn.
  void Start(int64_t first) {
    std::sort(numbers_.begin(), numbers_.end(),
              [](const Slot& a, const Slot& b) { return a.sequence < b.sequence; });
    next_ = first;
  }
  // The session number of the instant numbered `sequence`, after those of
  // the slots numbered below it.
  int64_t TakeInPassing(int64_t sequence) {
    while (j_ < numbers_.size() && numbers_[j_].sequence < sequence) *numbers_[j_++].slot = next_++;
    return next_++;
  }
  // Numbers every slot left.
  void Finish() {
    for (; j_ < numbers_.size(); ++j_) *numbers_[j_].slot = next_++;
  }

 private:
  // One recorder number of the old queue and where its session number goes.
  struct Slot {
    int64_t sequence;
    int64_t* slot;
  };

  const bool instants_in_order_;
  std::vector<Slot> numbers_;
  size_t j_ = 0;
  int64_t next_ = 0;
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

// The per-event limit of one cut: it counts one event's records over every
// kind, in the order they are offered. Records dropped are counted per
// event, except the limit's own counts of its own event.
class EventLimit {
 public:
  explicit EventLimit(const RecorderOptions& options)
      : options_(options), limit_(options.max_records_per_event_per_batch) {}

  // Whether there is a limit; without one, nothing is offered.
  bool on() const { return limit_ != 0; }
  // Whether the record of `event` (with `descriptor`) offered next fits.
  bool Admit(int64_t event, const std::optional<int64_t>& descriptor) {
    EventCounts::Entry& entry = counts_[event];
    if (static_cast<int64_t>(entry.admitted) < limit_) {
      ++entry.admitted;
      return true;
    }
    if (options_.record_rate_limit &&
        !(event == options_.rate_limit_event && descriptor == options_.rate_limit_event)) {
      ++entry.dropped;
    }
    return false;
  }
  // Starts loading the count of `event`, offered a few records later.
  void Prefetch(int64_t event) const { counts_.Prefetch(event); }
  // The events that had records dropped, with their counts, by event.
  std::vector<std::pair<int64_t, int64_t>> Dropped() const { return counts_.Dropped(); }

 private:
  const RecorderOptions& options_;
  const int64_t limit_;
  EventCounts counts_;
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

SpareBlock NextArenaBlock(SpareBlock spare, size_t used, int64_t records);

}  // namespace drelm::orvik::metricsrecorder::internal

#endif  // METRICSRECORDER_METRICS_RECORDER_BASE_INTERNAL_H_
