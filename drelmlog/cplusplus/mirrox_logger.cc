/*
 * Stamps, fills and stores log events; LogSourceExtension goes through the virtual NewLogEvent and
 * Log, so a subclass that overrides either one changes it too.
 */
#include "drelmlog/cplusplus/mirrox_logger.h"

#include <utility>

#include "keel/time/time.h"

namespace wireless_vistrel_drelm_drelmlog {

MirroxLogger::MirroxLogger(LogStore* store) : MirroxLogger(store, util::Clock::RealClock()) {}

MirroxLogger::MirroxLogger(LogStore* store, util::Clock* clock) : store_(store), clock_(clock) {}

std::unique_ptr<LogEventBuilder> MirroxLogger::NewLogEvent() {
  return std::make_unique<LogEventBuilder>(keel::ToUnixMillis(clock_->Now()));
}

keel::Status MirroxLogger::Log(std::unique_ptr<LogEventBuilder> builder) {
  if (builder == nullptr) return keel::InvalidArgumentError("Log event is null");
  // The rvalue call picks the overload that moves the batch, and the emptied builder is gone
  // before the store runs.
  std::unique_ptr<LogEvent> event = std::move(*builder).ToLogEvent();
  builder.reset();
  return store_->AddLogEvent(std::move(event));
}

keel::Status MirroxLogger::LogSourceExtension(const std::string& bytes) {
  std::unique_ptr<LogEventBuilder> builder = NewLogEvent();
  builder->SetSourceExtension(bytes);
  return Log(std::move(builder));
}

}  // namespace wireless_vistrel_drelm_drelmlog
