// InMemoryLogStore: the log store of this system, which keeps every pending
// event in process memory, and the process-wide registry that gives each
// distinct log context exactly one store. Transports made one after another
// for the same context (the same serialized bytes) therefore share their
// pending events: what a replaced transport left behind, its successor
// uploads.
//
// The store has no capacity limit and never evicts: events leave only
// through RemoveLogEventSet. Events are numbered in the order they are added
// with 64-bit ids, which never wrap in practice, so no event is ever dropped
// for a clash of ids.
//
// A set that is out (taken and neither removed nor destroyed yet) holds its
// events: a set taken meanwhile gets the oldest events that no other set
// holds, so uploads that overlap never send one event twice. A set destroyed
// without being removed hands its events back for the next set.
//
// Thread-safety: every operation may run on any thread. A store's
// reader-writer lock is held exclusively to add, take, remove and update and
// shared to read the context or the size. Lock order: the registry's mutex
// before a store's.
#ifndef DRELMLOG_CPLUSPLUS_STORE_IN_MEMORY_LOG_STORE_H_
#define DRELMLOG_CPLUSPLUS_STORE_IN_MEMORY_LOG_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drelmlog/cplusplus/store/log_store.h"
#include "keel/base/thread_annotations.h"
#include "keel/container/btree_map.h"
#include "keel/container/btree_set.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"

namespace wireless_vistrel_drelm_drelmlog {

struct InMemoryLogStoreConfig {
  LogContext log_context;
  // Upper bound of a set's size; 1000 for the upload transport.
  uint32_t max_events_per_set = 0;
};

class InMemoryLogStore;

// Stored events, lent out with their store ids.
class InMemoryLogEventSet : public LogEventSet {
 public:
  // Takes both sequences over. They must have the same length (a fatal check
  // otherwise). A set of `store` (which must outlive it) hands its events
  // back to the store when it is destroyed without being removed.
  InMemoryLogEventSet(std::vector<LogEvent> log_events, std::vector<uint64_t> ids,
                      InMemoryLogStore* store = nullptr);
  ~InMemoryLogEventSet() override;

  const std::vector<LogEvent>& log_events() const override { return log_events_; }
  // Always empty: the in-memory store keeps events as messages.
  const std::vector<std::string>& serialized_log_events() const override {
    return serialized_log_events_;
  }
  // The store ids of log_events(), same order and length.
  const std::vector<uint64_t>& ids() const { return ids_; }
  std::unique_ptr<LogEventSet> SplitOffNewerHalf() override;

 private:
  friend class InMemoryLogStore;

  std::vector<LogEvent> log_events_;
  std::vector<uint64_t> ids_;
  InMemoryLogStore* store_;  // null once removed, or for a set of no store
  const std::vector<std::string> serialized_log_events_;
};

class InMemoryLogStore : public LogStore {
 public:
  // The registry's store for config.log_context, created on first use with
  // that context and config.max_events_per_set; a known context's store takes
  // the config's max_events_per_set. Always succeeds. The store lives until
  // the process ends; never delete it.
  static keel::StatusOr<LogStore*> GetOrCreate(const InMemoryLogStoreConfig& config);
  // In a child of fork, while it has one thread: the registry starts over
  // empty, so that the child stores and uploads none of the parent's
  // events (the parent's stores stay in memory untouched).
  static void ForgetRegistryInForkedChild();

  // A store outside the registry, owned by the caller.
  explicit InMemoryLogStore(const InMemoryLogStoreConfig& config);

  InMemoryLogStore(const InMemoryLogStore&) = delete;
  InMemoryLogStore& operator=(const InMemoryLogStore&) = delete;

  // Takes the config when its context serializes to the same bytes as the
  // store's; otherwise logs an ERROR line and changes nothing.
  void UpdateConfig(const InMemoryLogStoreConfig& config);

  // Always OK. A null event is refused with INVALID_ARGUMENT.
  keel::Status AddLogEvent(std::unique_ptr<LogEvent> event) override;
  // The oldest stored events that no set out holds (moved into the set,
  // and back when it is destroyed without being removed), at most
  // max_events_per_set (at least one when there are any). OK with no set
  // when every stored event is out.
  keel::StatusOr<std::unique_ptr<LogEventSet>> GetNextLogEventSet() override;
  LogContext GetLogContext() override;
  // Erases the stored events of `set`'s ids. A null set is ignored; a set
  // that is not an InMemoryLogEventSet is ignored with an ERROR line.
  void RemoveLogEventSet(std::unique_ptr<LogEventSet> set) override;
  size_t EventCount() override;

  // The number of events stored now.
  size_t SizeForTesting() { return EventCount(); }
  // Sets the id the next added event takes.
  void SetNextIdForTesting(uint64_t id);

 private:
  friend class InMemoryLogEventSet;

  // Takes the events of a set that was not removed back.
  void Release(const std::vector<uint64_t>& ids, std::vector<LogEvent>* events);

  keel::Mutex mutex_;
  LogContext log_context_ KEEL_GUARDED_BY(mutex_);
  uint32_t max_events_per_set_ KEEL_GUARDED_BY(mutex_);
  uint64_t next_id_ KEEL_GUARDED_BY(mutex_) = 0;
  // Ascending ids are the order of adding.
  keel::btree_map<uint64_t, std::unique_ptr<LogEvent>> events_ KEEL_GUARDED_BY(mutex_);
  // Ids held by sets that are out.
  keel::btree_set<uint64_t> out_ KEEL_GUARDED_BY(mutex_);
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_STORE_IN_MEMORY_LOG_STORE_H_
