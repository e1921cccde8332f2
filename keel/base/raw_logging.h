// Raw logging: a line formatted into a fixed buffer on the caller's stack and
// written to standard error with one write(2). It neither allocates nor
// locks, so code under the mutex, the low-level allocator and the allocation
// hooks can use it. Lines go only to standard error, never to the sinks.
//
//   RAW_LOG(ERROR, "bad size %d", n);
//   RAW_CHECK(p != nullptr, "no arena");
#ifndef KEEL_BASE_RAW_LOGGING_H_
#define KEEL_BASE_RAW_LOGGING_H_

#include <cstddef>
#include <string>

#include "keel/base/log_severity.h"

// Formats a printf-style line at INFO, WARNING, ERROR or FATAL; FATAL does not
// return.
#define RAW_LOG(severity, ...)                                                               \
  do {                                                                                       \
    constexpr const char* keel_raw_log_internal_basename =                                   \
        ::keel::raw_log_internal::Basename(__FILE__);                                        \
    ::keel::raw_log_internal::RawLog(KEEL_RAW_LOG_INTERNAL_##severity,                       \
                                     keel_raw_log_internal_basename, __LINE__, __VA_ARGS__); \
    KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_##severity;                                      \
  } while (0)

// A FATAL raw line "Check <condition> failed: <message>" when the condition
// is false.
#define RAW_CHECK(condition, message)                             \
  do {                                                            \
    if (__builtin_expect(!(condition), 0)) {                      \
      RAW_LOG(FATAL, "Check %s failed: %s", #condition, message); \
    }                                                             \
  } while (0)

// Reports a base-library error through the internal-log hook (a raw line by
// default; an ordinary log line once the bridge is installed). FATAL does not
// return.
#define KEEL_INTERNAL_LOG(severity, message)                                                  \
  do {                                                                                        \
    constexpr const char* keel_raw_log_internal_filename = __FILE__;                          \
    ::keel::raw_log_internal::InternalLog(KEEL_RAW_LOG_INTERNAL_##severity,                   \
                                          keel_raw_log_internal_filename, __LINE__, message); \
    KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_##severity;                                       \
  } while (0)

#define KEEL_RAW_LOG_INTERNAL_INFO ::keel::LogSeverity::kInfo
#define KEEL_RAW_LOG_INTERNAL_WARNING ::keel::LogSeverity::kWarning
#define KEEL_RAW_LOG_INTERNAL_ERROR ::keel::LogSeverity::kError
#define KEEL_RAW_LOG_INTERNAL_FATAL ::keel::LogSeverity::kFatal
#define KEEL_RAW_LOG_INTERNAL_LEVEL(severity) ::keel::NormalizeLogSeverity(severity)

#define KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_INFO
#define KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_WARNING
#define KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_ERROR
#define KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_FATAL __builtin_unreachable()
#define KEEL_RAW_LOG_INTERNAL_MAYBE_UNREACHABLE_LEVEL(severity)

namespace keel {
namespace raw_log_internal {

// The size of the stack buffer of one raw line.
inline constexpr int kLogBufSize = 3000;

// The text that ends a line cut to fit the buffer (a newline follows it).
inline constexpr char kTruncated[] = " ... (message truncated)";

// The part of a path after its last '/' or '\'.
constexpr const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// Writes one raw line: the prefix of the filter-and-prefix hook, the
// formatted text and a newline, with one write to standard error. FATAL then
// runs the abort hook and aborts, even when the hook dropped the line.
void RawLog(LogSeverity severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes `length` bytes of `text` to standard error in one write; keeps
// errno.
void SafeWriteToStderr(const char* text, std::size_t length);

// Appends printf-style text at *buf, moving *buf and *size past it when the
// text and its NUL fit into *size bytes. Does nothing when *size is negative.
// Returns whether it fit.
bool DoRawLog(char** buf, int* size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Hooks, each settable once (later registrations are ignored).
//
// Writes a prefix at *buf (advancing *buf and *size) and says whether the
// line is written at all.
using LogFilterAndPrefixHook = bool (*)(LogSeverity severity, const char* file, int line,
                                        char** buf, int* buf_size);
// Runs before a FATAL raw line aborts.
using AbortHook = void (*)(const char* file, int line, const char* buf_start,
                           const char* prefix_end, const char* buf_end);
// Receives messages of KEEL_INTERNAL_LOG.
using InternalLogFunction = void (*)(LogSeverity severity, const char* file, int line,
                                     const std::string& message);

void RegisterLogFilterAndPrefixHook(LogFilterAndPrefixHook func);
void RegisterAbortHook(AbortHook func);
void RegisterInternalLogFunction(InternalLogFunction func);

// "[<file> : <line>] RAW: ", and true.
bool DefaultLogFilterAndPrefix(LogSeverity severity, const char* file, int line, char** buf,
                               int* buf_size);
// RawLog of the message with "%.*s".
void DefaultInternalLog(LogSeverity severity, const char* file, int line,
                        const std::string& message);

// Calls the internal-log hook (or its default); traps after a FATAL message
// should the hook return.
void InternalLog(LogSeverity severity, const char* file, int line, const std::string& message);

}  // namespace raw_log_internal
}  // namespace keel

#endif  // KEEL_BASE_RAW_LOGGING_H_
