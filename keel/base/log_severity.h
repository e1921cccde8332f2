// Log severities: the four levels of a log line and their names. Pure values,
// safe everywhere.
#ifndef KEEL_BASE_LOG_SEVERITY_H_
#define KEEL_BASE_LOG_SEVERITY_H_

#include <cstdint>

namespace keel {

enum class LogSeverity : std::int32_t {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for any other value (yarl/base has its own).
constexpr const char* LogSeverityName(LogSeverity s) {
  switch (s) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// A negative severity becomes INFO, one above FATAL becomes ERROR.
constexpr LogSeverity NormalizeLogSeverity(LogSeverity s) {
  const std::int32_t v = static_cast<std::int32_t>(s);
  if (v < 0) return LogSeverity::kInfo;
  if (v > 3) return LogSeverity::kError;
  return s;
}
constexpr LogSeverity NormalizeLogSeverity(int s) {
  return NormalizeLogSeverity(static_cast<LogSeverity>(s));
}

// FATAL in debug builds, ERROR in release builds.
#ifdef NDEBUG
inline constexpr LogSeverity kLogDebugFatal = LogSeverity::kError;
#else
inline constexpr LogSeverity kLogDebugFatal = LogSeverity::kFatal;
#endif

}  // namespace keel

#endif  // KEEL_BASE_LOG_SEVERITY_H_
