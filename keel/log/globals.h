// Process-wide log settings. Each is an atomic read with a relaxed load, so
// any thread may read or write them at any time; the flag layer writes them
// while the library loads.
#ifndef KEEL_LOG_GLOBALS_H_
#define KEEL_LOG_GLOBALS_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "keel/base/log_severity.h"

namespace keel {
namespace log_internal {
// The minimum level; the log macros read it inline.
extern std::atomic<std::int32_t> min_log_level;
}  // namespace log_internal

// Lines below this severity are dropped (FATAL still ends the process).
// Starts at INFO.
inline LogSeverity MinLogLevel() {
  return static_cast<LogSeverity>(log_internal::min_log_level.load(std::memory_order_relaxed));
}
void SetMinLogLevel(LogSeverity severity);

// The stderr threshold: lines below it (FATAL excepted) do not reach standard
// error; the debugger output still gets them. Starts at INFO; the logging
// flags set it from the environment while the library loads.
LogSeverity StderrThreshold();
void SetStderrThreshold(LogSeverity severity);

// Whether lines carry the prefix. Starts true.
bool ShouldPrependLogPrefix();
void EnableLogPrefix(bool on_off);

namespace log_internal {

// Whether a line of `severity` (already normalised) would pass the minimum
// level: the log macros build no message for a line that would not. FATAL
// always passes, since it ends the process either way.
inline bool LevelEnabled(LogSeverity severity) {
  return severity >= LogSeverity::kFatal || severity >= MinLogLevel();
}

// Whether logging was initialised; always false here (no log files are
// opened).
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
