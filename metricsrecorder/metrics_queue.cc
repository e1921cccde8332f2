/*
 * Folds keyed values into hash tables by a find-then-insert path: a borrowed EventKeyRef probes
 * the table, and only a miss copies the details into an owned EventKey. Both key forms pass
 * through one hash function and one equality function, so they agree on equal keys. Histograms and
 * summaries put 0 in the descriptor field, while descriptor counters put their own descriptor
 * there. Configured templates and options are looked up only when an entry is created. IsEmpty and
 * RecordCount share the rule that an uncounted histogram is no record, so they must change
 * together.
 */
#include "metricsrecorder/metrics_queue.h"

#include <utility>

#include "keel/hash/hash.h"
#include "keel/log/check.h"
#include "metricsrecorder/message_hashing.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "util/task/status_builder.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using dist_proc::aggregation::KLLQuantileOptions;
using keel::hash_internal::MixingHashState;

size_t HashKey(int64_t id, int64_t descriptor, const RecordDetails* details) {
  MixingHashState state = MixingHashState::combine(MixingHashState(), id, descriptor);
  // Absent details mix in nothing. Whatever is hashed here must also be compared in SameKey, or
  // keys that compare equal could hash apart and a lookup would miss its entry.
  if (details != nullptr) {
    state = MixingHashState::MixWord(std::move(state), HashMessageBySerialization(*details));
  }
  return static_cast<size_t>(state.state());
}

bool SameKey(int64_t id_a, int64_t descriptor_a, const RecordDetails* a, int64_t id_b,
             int64_t descriptor_b, const RecordDetails* b) {
  // The integers are compared first, so the costlier details comparison runs only for keys that
  // agree on both.
  if (id_a != id_b || descriptor_a != descriptor_b) return false;
  // With at least one null, the pointers are equal only when both are null, so absent details
  // differ from a present but empty message.
  if (a == nullptr || b == nullptr) return a == b;
  return MessageEqualsBySerialization(*a, *b);
}

const RecordDetails* DetailsOf(const EventKey& key) { return key.details.get(); }

EventKey OwnedKey(const EventKeyRef& ref) {
  EventKey key;
  key.id = ref.id;
  key.descriptor = ref.descriptor;
  if (ref.details != nullptr) key.details.emplace(*ref.details);
  return key;
}

// The object is never destroyed, so the returned reference stays valid through process exit.
const KLLQuantileOptions& DefaultOptions() {
  static const KLLQuantileOptions* const options = new KLLQuantileOptions;
  return *options;
}

}  // namespace

size_t EventKeyHash::operator()(const EventKey& key) const {
  return HashKey(key.id, key.descriptor, DetailsOf(key));
}

size_t EventKeyHash::operator()(const EventKeyRef& key) const {
  return HashKey(key.id, key.descriptor, key.details);
}

bool EventKeyEq::operator()(const EventKey& a, const EventKey& b) const {
  return SameKey(a.id, a.descriptor, DetailsOf(a), b.id, b.descriptor, DetailsOf(b));
}

bool EventKeyEq::operator()(const EventKey& a, const EventKeyRef& b) const {
  return SameKey(a.id, a.descriptor, DetailsOf(a), b.id, b.descriptor, b.details);
}

// With no summary configurations, OptionsFor returns its fallback for every metric.
MetricsQueue::MetricsQueue(const HistogramConfigs& histogram_configs)
    : MetricsQueue(histogram_configs, SummaryConfigs()) {}

MetricsQueue::MetricsQueue(const HistogramConfigs& histogram_configs,
                           const SummaryConfigs& summary_configs)
    : histogram_configs_(histogram_configs), summary_configs_(summary_configs) {}

// The configurations stay, so entries created after a clear get the same templates and options as
// before.
void MetricsQueue::Clear() {
  instants_.clear();
  elapsed_.clear();
  histograms_.clear();
  summaries_.clear();
  high_frequency_.clear();
  descriptor_counters_.clear();
}

bool MetricsQueue::IsEmpty() const {
  if (!instants_.empty() || !elapsed_.empty() || !summaries_.empty() || !high_frequency_.empty() ||
      !descriptor_counters_.empty()) {
    return false;
  }
  // An entry outlives a value it refused, so the table's size proves nothing and each histogram is
  // asked.
  for (const auto& [key, histogram] : histograms_) {
    if (!histogram.empty()) return false;
  }
  return true;
}

int64_t MetricsQueue::RecordCount() const {
  int64_t count = static_cast<int64_t>(summaries_.size() + descriptor_counters_.size() +
                                       elapsed_.size() + high_frequency_.size() + instants_.size());
  for (const auto& [key, histogram] : histograms_) {
    if (!histogram.empty()) ++count;
  }
  return count;
}

bool MetricsQueue::AddHistogramValue(int64_t metric, int64_t value, const RecordDetails* details) {
  const EventKeyRef ref{metric, 0, details};
  auto it = histograms_.find(ref);
  if (it == histograms_.end()) {
    auto config = histogram_configs_.find(metric);
    it = histograms_
             .emplace(OwnedKey(ref),
                      config != histogram_configs_.end() ? config->second : Histogram())
             .first;
  }
  return it->second.Add(value);
}

// The result refers to a stored configuration or to the caller's own fallback, so the fallback
// must outlive its use.
const KLLQuantileOptions& MetricsQueue::OptionsFor(int64_t metric,
                                                   const KLLQuantileOptions& fallback) const {
  auto it = summary_configs_.find(metric);
  return it != summary_configs_.end() ? it->second : fallback;
}

void MetricsQueue::AddSummarizedValue(int64_t metric, int64_t value, const RecordDetails* details) {
  const EventKeyRef ref{metric, 0, details};
  auto it = summaries_.find(ref);
  if (it == summaries_.end()) {
    it = summaries_
             .emplace(OwnedKey(ref),
                      std::make_unique<StatisticsAggregator>(OptionsFor(metric, DefaultOptions())))
             .first;
  }
  it->second->Add(value);
}

keel::Status MetricsQueue::MergeStatistics(int64_t metric, const StatisticsProto& statistics,
                                           const RecordDetails* details) {
  const EventKeyRef ref{metric, 0, details};
  // The options are read before the table is touched, so an unreadable sketch is reported even if
  // the entry exists and would not need them.
  keel::StatusOr<KLLQuantileOptions> incoming = dist_proc::aggregation::KLLQuantileOptionsFromProto(
      statistics.has_kll_sketch()
          ? statistics.kll_sketch()
          : dist_proc::aggregation::AggregatorStateProto::default_instance());
  if (!incoming.ok()) return util::StatusBuilder(incoming.status());
  auto it = summaries_.find(ref);
  bool created = false;
  if (it == summaries_.end()) {
    // Options configured for the metric win over the incoming ones, which serve only as the
    // fallback. A failed creation returns before anything is inserted.
    keel::StatusOr<std::unique_ptr<StatisticsAggregator>> aggregator =
        StatisticsAggregator::Create(OptionsFor(metric, *incoming));
    if (!aggregator.ok()) return aggregator.status();
    it = summaries_.emplace(OwnedKey(ref), *std::move(aggregator)).first;
    created = true;
  }
  keel::Status merged = it->second->Merge(statistics);
  // A refused merge changes nothing in the aggregator, so values recorded
  // before stay; only an entry made for this merge goes again.
  if (!merged.ok() && created) summaries_.erase(it);
  return merged;
}

ElapsedRecord* MetricsQueue::AddHighFrequency(ElapsedRecord record) {
  // On a hit the passed record is dropped and its count is not added; that is left to the caller.
  // The returned pointer leads into the table, so use it before the table next changes.
  auto [it, inserted] = high_frequency_.try_emplace(record.event, std::move(record));
  return inserted ? nullptr : &it->second;
}

ElapsedRecord* MetricsQueue::AddDescriptorCounter(ElapsedRecord high_frequency_descriptor_event) {
  // The failed check's text quotes this expression and the death test matches it, so renaming the
  // parameter breaks that test.
  CHECK(high_frequency_descriptor_event.descriptor.has_value());
  ElapsedRecord& record = high_frequency_descriptor_event;
  const EventKeyRef ref{record.event, *record.descriptor, record.details.get()};
  auto it = descriptor_counters_.find(ref);
  if (it != descriptor_counters_.end()) return &it->second;
  // The ref borrows details still owned by the record, so the key takes its copy before the record
  // is moved into the table.
  EventKey key = OwnedKey(ref);
  descriptor_counters_.emplace(std::move(key), std::move(record));
  return nullptr;
}

}  // namespace drelm::orvik::metricsrecorder
