// Raw logging for the lowest layers (spin locks, the allocator, the mutex):
// one stack buffer, one write to standard error, no locks, no allocation.
// Lines read "[file.cc : line] RAW: text". KEEL_BASE_RAW_CHECK prints
// "Check <condition> failed: <message>" and ends the process.
//
// Forwards to the log facility's raw logger once that can sit below the
// synchronization library; until then this is the implementation.
#ifndef KEEL_BASE_INTERNAL_RAW_LOG_H_
#define KEEL_BASE_INTERNAL_RAW_LOG_H_

namespace keel::base_internal {

enum class RawSeverity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// printf-style; FATAL ends the process with abort().
void RawLogLine(RawSeverity severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace keel::base_internal

#define KEEL_BASE_RAW_SEVERITY_INFO ::keel::base_internal::RawSeverity::kInfo
#define KEEL_BASE_RAW_SEVERITY_WARNING ::keel::base_internal::RawSeverity::kWarning
#define KEEL_BASE_RAW_SEVERITY_ERROR ::keel::base_internal::RawSeverity::kError
#define KEEL_BASE_RAW_SEVERITY_FATAL ::keel::base_internal::RawSeverity::kFatal

#define KEEL_BASE_RAW_LOG(severity, ...)                                                   \
  ::keel::base_internal::RawLogLine(KEEL_BASE_RAW_SEVERITY_##severity, __FILE__, __LINE__, \
                                    __VA_ARGS__)

#define KEEL_BASE_RAW_CHECK(condition, message)                                       \
  do {                                                                                \
    if (__builtin_expect(!(condition), 0)) {                                          \
      KEEL_BASE_RAW_LOG(FATAL, "Check %s failed: %s", #condition, message);           \
    }                                                                                 \
  } while (0)

#endif  // KEEL_BASE_INTERNAL_RAW_LOG_H_
