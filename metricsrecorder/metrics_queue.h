// MetricsQueue: everything recorded since the last batch was cut. Instant
// and elapsed records in the order recorded; histogram, summary and
// descriptor-counter entries keyed by (metric or event, descriptor,
// optional details); high-frequency counters keyed by event. Counters keep
// one entry per key however often they grow, and histogram values are
// counted in place.
//
// Details in keys compare and hash by their deterministic serialization
// (metricsrecorder/message_hashing.h); a lookup builds no copy of them.
//
// The queue has no lock: the recorder calls every operation under its
// queue mutex, and hands a queue to the batch builder only after swapping
// it out.
#ifndef METRICSRECORDER_METRICS_QUEUE_H_
#define METRICSRECORDER_METRICS_QUEUE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dist_proc/aggregation/kll_quantile_options.h"
#include "keel/container/flat_hash_map.h"
#include "keel/status/status.h"
#include "keel/time/time.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/statistics_aggregator.h"
#include "protos/drelm/orvik/metricsrecorder/statistics.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace drelm::orvik::metricsrecorder {

using RecordDetails = wireless_vistrel_drelm_morvane::RecordDetails;

// Optional details held by pointer, so that records stay small and move
// cheaply however large the details message type is; copying copies the
// message.
class OptionalDetails {
 public:
  OptionalDetails() = default;
  OptionalDetails(std::nullopt_t) {}      // NOLINT: converts like std::optional
  OptionalDetails(RecordDetails details)  // NOLINT
      : details_(std::make_unique<RecordDetails>(std::move(details))) {}
  OptionalDetails(std::optional<RecordDetails> details) {  // NOLINT
    if (details.has_value()) details_ = std::make_unique<RecordDetails>(std::move(*details));
  }
  OptionalDetails(const OptionalDetails& other)
      : details_(other.details_ ? std::make_unique<RecordDetails>(*other.details_) : nullptr) {}
  OptionalDetails& operator=(const OptionalDetails& other) {
    if (this != &other) {
      details_ = other.details_ ? std::make_unique<RecordDetails>(*other.details_) : nullptr;
    }
    return *this;
  }
  OptionalDetails(OptionalDetails&&) noexcept = default;
  OptionalDetails& operator=(OptionalDetails&&) noexcept = default;

  bool has_value() const { return details_ != nullptr; }
  // Null when absent.
  const RecordDetails* get() const { return details_.get(); }
  const RecordDetails& operator*() const { return *details_; }
  RecordDetails& operator*() { return *details_; }
  const RecordDetails* operator->() const { return details_.get(); }
  RecordDetails* operator->() { return details_.get(); }
  template <typename... Args>
  RecordDetails& emplace(Args&&... args) {
    details_ = std::make_unique<RecordDetails>(std::forward<Args>(args)...);
    return *details_;
  }
  void reset() { details_.reset(); }

 private:
  std::unique_ptr<RecordDetails> details_;
};

// One instant event.
struct InstantRecord {
  int64_t event = 0;
  int64_t sequence = 0;
  keel::Time time;
  std::optional<int64_t> descriptor;
  std::optional<int64_t> metric;
  OptionalDetails details;
};

// One timed event, or a counter: a duration has count 1, a counter the sum
// of its steps; times and sequence numbers are those of the start (first
// increment) and the end (last increment).
struct ElapsedRecord {
  int64_t event = 0;
  int64_t sequence = 0;
  int64_t end_sequence = 0;  // 0 while a duration is open
  int64_t count = 0;
  keel::Time time;
  int64_t steady_start = 0;  // steady nanoseconds
  int64_t steady_end = 0;
  std::optional<int64_t> descriptor;             // descriptor counters only
  std::optional<keel::Duration> extra_duration;  // kept, never read
  OptionalDetails details;
};

// The key of the histogram, summary and descriptor-counter tables.
struct EventKey {
  int64_t id = 0;          // metric number, or event number of a descriptor counter
  int64_t descriptor = 0;  // 0 for histograms and summaries
  OptionalDetails details;
};

// A key to look up without copying its details.
struct EventKeyRef {
  int64_t id;
  int64_t descriptor;
  const RecordDetails* details;  // null: no details
};

struct EventKeyHash {
  using is_transparent = void;
  size_t operator()(const EventKey& key) const;
  size_t operator()(const EventKeyRef& key) const;
};

struct EventKeyEq {
  using is_transparent = void;
  bool operator()(const EventKey& a, const EventKey& b) const;
  bool operator()(const EventKey& a, const EventKeyRef& b) const;
  bool operator()(const EventKeyRef& a, const EventKey& b) const { return (*this)(b, a); }
};

template <typename V>
using EventKeyMap = keel::flat_hash_map<EventKey, V, EventKeyHash, EventKeyEq>;

using SummaryConfigs = keel::flat_hash_map<int64_t, dist_proc::aggregation::KLLQuantileOptions>;

class MetricsQueue {
 public:
  // Empty lists and tables; the configurations are copied.
  explicit MetricsQueue(const HistogramConfigs& histogram_configs);
  MetricsQueue(const HistogramConfigs& histogram_configs, const SummaryConfigs& summary_configs);
  MetricsQueue(const MetricsQueue&) = delete;
  MetricsQueue& operator=(const MetricsQueue&) = delete;

  // Empties every list and table, keeping the lists' memory (and that of
  // tables of fewer than 128 slots), so that refilling a cleared queue
  // with as many records allocates nothing for them.
  void Clear();
  // Room in the instant list (records it takes before it grows).
  size_t instant_capacity() const { return instants_.capacity(); }

  // True when nothing would make a record: no instant or elapsed records,
  // no summary entry (even one without values), no counter, and no
  // histogram entry that counted a value.
  bool IsEmpty() const;
  // Records a batch of this queue would offer: the entries above, with
  // histogram entries only when they counted a value.
  int64_t RecordCount() const;

  void AddInstant(InstantRecord record) { instants_.push_back(std::move(record)); }
  void AddElapsed(ElapsedRecord record) { elapsed_.push_back(std::move(record)); }

  // Counts `value` in the histogram of (metric, details), creating the
  // entry from the metric's template (or without buckets for a metric that
  // has none). False when it was not counted (negative value, no buckets);
  // the entry stays and makes no record.
  bool AddHistogramValue(int64_t metric, int64_t value, const RecordDetails* details);

  // Adds `value` to the summary of (metric, details), created with the
  // metric's options or the defaults.
  void AddSummarizedValue(int64_t metric, int64_t value, const RecordDetails* details);

  // Merges host statistics into the summary of (metric, details), created
  // with the options of the incoming sketch when absent. On an error (the
  // sketch's options cannot be read, the aggregator cannot be created, the
  // merge is refused) the table is as before: an entry that held values
  // keeps them.
  keel::Status MergeStatistics(int64_t metric, const StatisticsProto& statistics,
                               const RecordDetails* details);

  // Stores `record` as the counter of its event when there is none and
  // returns null; otherwise returns the existing counter for the caller to
  // update.
  ElapsedRecord* AddHighFrequency(ElapsedRecord record);
  // The same for the counter of (event, descriptor, details). The record
  // must carry a descriptor (a failed check otherwise).
  ElapsedRecord* AddDescriptorCounter(ElapsedRecord record);

  const HistogramConfigs& histogram_configs() const { return histogram_configs_; }
  const SummaryConfigs& summary_configs() const { return summary_configs_; }
  const std::vector<InstantRecord>& instants() const { return instants_; }
  std::vector<InstantRecord>& instants() { return instants_; }
  const std::vector<ElapsedRecord>& elapsed() const { return elapsed_; }
  std::vector<ElapsedRecord>& elapsed() { return elapsed_; }
  const EventKeyMap<Histogram>& histograms() const { return histograms_; }
  EventKeyMap<Histogram>& histograms() { return histograms_; }
  EventKeyMap<std::unique_ptr<StatisticsAggregator>>& summaries() { return summaries_; }
  const EventKeyMap<std::unique_ptr<StatisticsAggregator>>& summaries() const { return summaries_; }
  keel::flat_hash_map<int64_t, ElapsedRecord>& high_frequency() { return high_frequency_; }
  const keel::flat_hash_map<int64_t, ElapsedRecord>& high_frequency() const {
    return high_frequency_;
  }
  EventKeyMap<ElapsedRecord>& descriptor_counters() { return descriptor_counters_; }
  const EventKeyMap<ElapsedRecord>& descriptor_counters() const { return descriptor_counters_; }

 private:
  const dist_proc::aggregation::KLLQuantileOptions& OptionsFor(
      int64_t metric, const dist_proc::aggregation::KLLQuantileOptions& fallback) const;

  const HistogramConfigs histogram_configs_;
  const SummaryConfigs summary_configs_;
  std::vector<InstantRecord> instants_;
  std::vector<ElapsedRecord> elapsed_;
  EventKeyMap<Histogram> histograms_;
  EventKeyMap<std::unique_ptr<StatisticsAggregator>> summaries_;
  keel::flat_hash_map<int64_t, ElapsedRecord> high_frequency_;
  EventKeyMap<ElapsedRecord> descriptor_counters_;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_METRICS_QUEUE_H_
