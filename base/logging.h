// The internal-log bridge: messages that the flag and base libraries report
// through the internal-log hook become ordinary log lines at the reporting
// code's file and line. Installed once while the library loads; lines logged
// before that are raw lines.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <string>

#include "keel/base/log_severity.h"

namespace base {

// Logs message at file:line; severities below INFO become INFO, above FATAL
// ERROR. A FATAL message ends the process.
void LogInternalMessageToBaseLogging(keel::LogSeverity severity, const char* file, int line,
                                     const std::string& message);

}  // namespace base

#endif  // BASE_LOGGING_H_
