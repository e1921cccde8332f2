// MirroxLogger: turns the payload of one export into a log event of the
// log-collection service and adds it to a log store. Events are made in two
// steps: NewLogEvent hands out a builder stamped with the clock's time, its
// owner fills it, and Log converts it and stores the event.
//
// Thread-safety: the logger never changes after construction and may be
// used from any thread; each builder belongs to the export that asked for it.
// The store guards itself.
#ifndef DRELMLOG_CPLUSPLUS_MIRROX_LOGGER_H_
#define DRELMLOG_CPLUSPLUS_MIRROX_LOGGER_H_

#include <memory>
#include <string>

#include "drelmlog/cplusplus/log_event_builder.h"
#include "drelmlog/cplusplus/store/log_store.h"
#include "keel/status/status.h"
#include "util/time/clock.h"

namespace wireless_vistrel_drelm_drelmlog {

class MirroxLogger {
 public:
  // A logger adding to `store` with the process's real clock. `store` is
  // borrowed and must outlive the logger.
  explicit MirroxLogger(LogStore* store);
  // The same with another clock, which must outlive the logger.
  MirroxLogger(LogStore* store, util::Clock* clock);
  virtual ~MirroxLogger() = default;

  MirroxLogger(const MirroxLogger&) = delete;
  MirroxLogger& operator=(const MirroxLogger&) = delete;

  // A new builder whose event time is the clock's now, in milliseconds since
  // the Unix epoch.
  virtual std::unique_ptr<LogEventBuilder> NewLogEvent();
  // Consumes `builder` (destroyed before the return in every case) and
  // answers what the store answers for its event. A null builder is
  // INVALID_ARGUMENT "Log event is null", nothing stored.
  virtual keel::Status Log(std::unique_ptr<LogEventBuilder> builder);
  // A new builder with `bytes` as its source extension, stored as by Log.
  virtual keel::Status LogSourceExtension(const std::string& bytes);

 private:
  LogStore* const store_;
  util::Clock* const clock_;
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_MIRROX_LOGGER_H_
