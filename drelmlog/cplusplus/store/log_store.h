// LogStore: where log events wait between the logger that makes them and the
// uploader that delivers them. A store hands out its oldest events as a
// LogEventSet, a snapshot, and forgets a set's events only when the set is
// handed back through RemoveLogEventSet after a delivery.
//
// Thread-safety: implementations are safe to call from any thread. A set
// belongs to the one upload that took it and has no lock.
#ifndef DRELMLOG_CPLUSPLUS_STORE_LOG_STORE_H_
#define DRELMLOG_CPLUSPLUS_STORE_LOG_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"

namespace wireless_vistrel_drelm_drelmlog {

using LogContext = cplusplus::proto::LogContext;

// Events taken from a store for one upload, oldest first.
class LogEventSet {
 public:
  virtual ~LogEventSet() = default;

  // The events, oldest first.
  virtual const std::vector<LogEvent>& log_events() const = 0;
  // Events already in wire form, sent as they are.
  virtual const std::vector<std::string>& serialized_log_events() const = 0;
  // Moves the newer half of the events into a new set of the same store and
  // returns it (this set keeps the older half), or null when the set cannot
  // be split (one event or none).
  virtual std::unique_ptr<LogEventSet> SplitOffNewerHalf() { return nullptr; }
};

class LogStore {
 public:
  virtual ~LogStore() = default;

  // Takes `event` over and keeps it until a set holding it is removed.
  virtual keel::Status AddLogEvent(std::unique_ptr<LogEvent> event) = 0;
  // The oldest stored events, in a set of their own; the events stay
  // stored (a set that is not removed leaves them as they were). OK with a
  // null set when the store is empty.
  virtual keel::StatusOr<std::unique_ptr<LogEventSet>> GetNextLogEventSet() = 0;
  // A copy of the context the store was made for.
  virtual LogContext GetLogContext() = 0;
  // Forgets the events of `set`, which must come from this store's
  // GetNextLogEventSet; events already forgotten are skipped. Destroys the
  // set.
  virtual void RemoveLogEventSet(std::unique_ptr<LogEventSet> set) = 0;
  // The number of events stored now.
  virtual size_t EventCount() = 0;
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_STORE_LOG_STORE_H_
