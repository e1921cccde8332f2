// Shared by the log facility and its default writer.
#ifndef YARL_BASE_LOGGING_INTERNAL_H_
#define YARL_BASE_LOGGING_INTERNAL_H_

#include <string>

#include "yarl/base/mutex.h"
#include "yarl/base/port/log_entry_writer.h"

namespace yarl::base::logging_internal {

// The process-wide log mutex; never destroyed.
Mutex& LogMutex();

// Hands one finished entry to the writer under the log mutex.
void EmitEntry(port::LogSeverity severity, const std::string& text);

}  // namespace yarl::base::logging_internal

#endif  // YARL_BASE_LOGGING_INTERNAL_H_
