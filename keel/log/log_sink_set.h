// The process-wide set of log sinks and the dispatch of lines to them. The
// set starts with the standard-error sink and the debugger sink. Dispatch
// holds the set's lock as reader; a thread that logs from inside a sink
// writes its line straight to standard error instead of taking it again.
#ifndef KEEL_LOG_LOG_SINK_SET_H_
#define KEEL_LOG_LOG_SINK_SET_H_

#include <span>
#include <string_view>

#include "keel/base/log_severity.h"
#include "keel/log/log_entry.h"
#include "keel/log/log_sink.h"

namespace keel {

// Registers `sink` (borrowed; it must outlive its registration). A sink that
// is already registered is a FATAL error "Duplicate log sinks are not
// supported".
void AddLogSink(LogSink* sink);

// Unregisters `sink`; does nothing when it is not registered. Only tests
// remove sinks.
void RemoveLogSink(LogSink* sink);

// Calls Flush on every registered sink.
void FlushLogSinks();

namespace log_internal {

// Sends `entry` to each of `extra_sinks`, then, unless `extra_sinks_only`, to
// every registered sink in registration order.
void LogToSinks(const LogEntry& entry, std::span<LogSink*> extra_sinks, bool extra_sinks_only);

// Writes `text` to stderr as one item; flushes for WARNING and above. An
// empty text writes nothing.
void WriteToStderr(std::string_view text, LogSeverity severity);

// Whether the calling thread is inside a dispatch to the registered sinks.
bool ThreadIsLoggingToLogSink();

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_LOG_SINK_SET_H_
