// Process-wide log settings. Each is an atomic read with a relaxed load, so
// any thread may read or write them at any time; the flag layer writes them
// while the library loads.
#ifndef KEEL_LOG_GLOBALS_H_
#define KEEL_LOG_GLOBALS_H_

#include <string_view>

#include "keel/log/log_severity.h"

namespace keel {

// Lines below this severity are dropped (FATAL still ends the process).
// Starts at INFO.
LogSeverity MinLogLevel();
void SetMinLogLevel(LogSeverity severity);

// The stderr threshold. Starts at ERROR. Sinks skip lines below it only once
// logging is initialised, which never happens in this system.
LogSeverity StderrThreshold();
void SetStderrThreshold(LogSeverity severity);

// Whether lines carry the prefix. Starts true.
bool ShouldPrependLogPrefix();
void EnableLogPrefix(bool on_off);

namespace log_internal {

// Whether logging was initialised; always false here.
bool IsInitialized();

// Whether the fatal stack trace is symbolized. Starts true.
bool ShouldSymbolizeLogStackTrace();
void EnableSymbolizeLogStackTrace(bool on_off);

// The frame limit of the fatal stack trace. Starts at 64.
int MaxFramesInLogStackTrace();
void SetMaxFramesInLogStackTrace(int max_num_frames);

// Whether FATAL ends the process; always true.
bool ExitOnFatal();

// Stored for the flag layer; no log path acts on them.
int LogBufferLevel();
void SetLogBufferLevel(int level);
void SetLogBacktraceLocation(std::string_view file, int line);
void ClearLogBacktraceLocation();
bool ShouldLogBacktraceAt(std::string_view file, int line);

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_GLOBALS_H_
