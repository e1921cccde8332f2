/*
 * Passes internal-log messages on to the ordinary logger, first forcing the severity into the
 * range from INFO to FATAL. Registration is a side effect of initialising a file-scope constant.
 */
#include "base/logging.h"

#include "keel/base/raw_logging.h"
#include "keel/log/log_message.h"

namespace base {

void LogInternalMessageToBaseLogging(keel::LogSeverity severity, const char* file, int line,
                                     const std::string& message) {
  int level = static_cast<int>(severity);
  if (level < 0) {
    level = static_cast<int>(keel::LogSeverity::kInfo);
  } else if (level > static_cast<int>(keel::LogSeverity::kFatal)) {
    // Lowered to ERROR, not clamped to FATAL, so an out-of-range value such as 7 does not end the
    // process.
    level = static_cast<int>(keel::LogSeverity::kError);
  }
  // A fixed location of this layer's own, which AtLocation replaces by the caller's.
  keel::log_internal::LogMessage("base/logging.cc", 211, static_cast<keel::LogSeverity>(level))
          .AtLocation(file, line)
      << message;
}

namespace {

[[maybe_unused]] const bool kBridgeInstalled =
    (keel::raw_log_internal::RegisterInternalLogFunction(&LogInternalMessageToBaseLogging), true);

}  // namespace
}  // namespace base
