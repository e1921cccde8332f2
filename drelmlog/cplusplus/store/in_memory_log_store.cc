#include "drelmlog/cplusplus/store/in_memory_log_store.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "keel/base/call_once.h"
#include "keel/container/flat_hash_map.h"
#include "keel/log/check.h"
#include "keel/log/log.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

// Keyed on a context's serialized bytes themselves: two contexts that
// serialize differently never share a store (a 64-bit digest of the bytes
// could let one context's events go out under another's identity).
using StoreRegistry = keel::flat_hash_map<std::string, InMemoryLogStore*>;

struct Registry {
  keel::Mutex mutex;
  StoreRegistry stores KEEL_GUARDED_BY(mutex);
};

keel::once_flag registry_once;
Registry* registry = nullptr;

Registry& TheRegistry() {
  keel::call_once(registry_once, [] {
    if (registry == nullptr) registry = new Registry;
  });
  return *registry;
}

}  // namespace

InMemoryLogEventSet::InMemoryLogEventSet(std::vector<LogEvent> log_events,
                                         std::vector<uint64_t> ids, InMemoryLogStore* store)
    : store_(store) {
  CHECK(log_events.size() == ids.size()) << "The size of log_event does not march the size of ids";
  log_events_ = std::move(log_events);
  ids_ = std::move(ids);
}

InMemoryLogEventSet::~InMemoryLogEventSet() {
  if (store_ != nullptr) store_->Release(ids_, &log_events_);
}

std::unique_ptr<LogEventSet> InMemoryLogEventSet::SplitOffNewerHalf() {
  if (log_events_.size() < 2) return nullptr;
  const size_t keep = log_events_.size() / 2;
  std::vector<LogEvent> newer(std::make_move_iterator(log_events_.begin() + keep),
                              std::make_move_iterator(log_events_.end()));
  std::vector<uint64_t> newer_ids(ids_.begin() + keep, ids_.end());
  log_events_.resize(keep);
  ids_.resize(keep);
  return std::make_unique<InMemoryLogEventSet>(std::move(newer), std::move(newer_ids), store_);
}

keel::StatusOr<LogStore*> InMemoryLogStore::GetOrCreate(const InMemoryLogStoreConfig& config) {
  Registry& the_registry = TheRegistry();
  keel::MutexLock lock(&the_registry.mutex);
  StoreRegistry& stores = the_registry.stores;
  std::string key = config.log_context.SerializeAsString();
  auto it = stores.find(key);
  if (it != stores.end()) {
    it->second->UpdateConfig(config);
    return static_cast<LogStore*>(it->second);
  }
  auto* store = new InMemoryLogStore(config);
  stores[std::move(key)] = store;
  return static_cast<LogStore*>(store);
}

void InMemoryLogStore::ForgetRegistryInForkedChild() {
  // The old registry's lock may have been held by a thread the child does
  // not have: it is left alone with the rest.
  if (registry != nullptr) registry = new Registry;
}

InMemoryLogStore::InMemoryLogStore(const InMemoryLogStoreConfig& config)
    : log_context_(config.log_context), max_events_per_set_(config.max_events_per_set) {}

void InMemoryLogStore::UpdateConfig(const InMemoryLogStoreConfig& config) {
  keel::MutexLock lock(&mutex_);
  if (config.log_context.SerializeAsString() != log_context_.SerializeAsString()) {
    LOG(ERROR) << "Updating a log store config with different log context.";
    return;
  }
  log_context_ = config.log_context;
  max_events_per_set_ = config.max_events_per_set;
}

keel::Status InMemoryLogStore::AddLogEvent(std::unique_ptr<LogEvent> event) {
  if (event == nullptr) return keel::InvalidArgumentError("Log event is null");
  keel::MutexLock lock(&mutex_);
  // Ids are 64-bit and only grow, so the slot is always free; should it ever
  // not be, the event takes the next free id rather than being dropped.
  while (!events_.try_emplace(next_id_, std::move(event)).second) ++next_id_;
  ++next_id_;
  return keel::OkStatus();
}

keel::StatusOr<std::unique_ptr<LogEventSet>> InMemoryLogStore::GetNextLogEventSet() {
  keel::MutexLock lock(&mutex_);
  if (events_.size() <= out_.size()) return std::unique_ptr<LogEventSet>();
  // A set of 0 would never drain the store; take at least one event.
  const size_t n =
      std::max<size_t>(1, std::min<size_t>(max_events_per_set_, events_.size() - out_.size()));
  std::vector<LogEvent> log_events;
  std::vector<uint64_t> ids;
  log_events.reserve(n);
  ids.reserve(n);
  for (auto it = events_.begin(); it != events_.end() && ids.size() < n; ++it) {
    if (out_.contains(it->first)) continue;
    // Lent rather than copied (a batch is megabytes): nothing reads a
    // stored event while a set holds it, and the set hands it back.
    log_events.push_back(std::move(*it->second));
    ids.push_back(it->first);
  }
  out_.insert(ids.begin(), ids.end());
  return std::unique_ptr<LogEventSet>(
      std::make_unique<InMemoryLogEventSet>(std::move(log_events), std::move(ids), this));
}

void InMemoryLogStore::Release(const std::vector<uint64_t>& ids, std::vector<LogEvent>* events) {
  keel::MutexLock lock(&mutex_);
  for (size_t i = 0; i < ids.size(); ++i) {
    out_.erase(ids[i]);
    // An event removed meanwhile (through a set of another store with the
    // same ids) stays removed.
    auto it = events_.find(ids[i]);
    if (it != events_.end()) *it->second = std::move((*events)[i]);
  }
}

LogContext InMemoryLogStore::GetLogContext() {
  keel::ReaderMutexLock lock(&mutex_);
  return log_context_;
}

void InMemoryLogStore::RemoveLogEventSet(std::unique_ptr<LogEventSet> set) {
  if (set == nullptr) return;
  auto* in_memory = dynamic_cast<InMemoryLogEventSet*>(set.get());
  if (in_memory == nullptr) {
    LOG(ERROR) << "Ignoring a log event set that no in-memory log store handed out.";
    return;
  }
  {
    keel::MutexLock lock(&mutex_);
    for (uint64_t id : in_memory->ids()) {
      events_.erase(id);
      if (in_memory->store_ == this) out_.erase(id);
    }
  }
  if (in_memory->store_ == this) in_memory->store_ = nullptr;
  // The set's events are freed outside the lock.
  set.reset();
}

size_t InMemoryLogStore::EventCount() {
  keel::ReaderMutexLock lock(&mutex_);
  return events_.size();
}

void InMemoryLogStore::SetNextIdForTesting(uint64_t id) {
  keel::MutexLock lock(&mutex_);
  next_id_ = id;
}

}  // namespace wireless_vistrel_drelm_drelmlog
