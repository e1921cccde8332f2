// Interim log facility: LOG(severity) << ... writes one line to stderr.
// Replaced by the full log message implementation.
#ifndef KEEL_LOG_LOG_H_
#define KEEL_LOG_LOG_H_

#include <sstream>

namespace keel {
enum class LogSeverity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
namespace log_internal {
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  template <typename T>
  LogMessage& operator<<(const T& v) {
    stream_ << v;
    return *this;
  }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
};
}  // namespace log_internal
}  // namespace keel

#define KEEL_LOG_INTERNAL_INFO ::keel::LogSeverity::kInfo
#define KEEL_LOG_INTERNAL_WARNING ::keel::LogSeverity::kWarning
#define KEEL_LOG_INTERNAL_ERROR ::keel::LogSeverity::kError
#define KEEL_LOG_INTERNAL_FATAL ::keel::LogSeverity::kFatal
#define LOG(severity) \
  ::keel::log_internal::LogMessage(__FILE__, __LINE__, KEEL_LOG_INTERNAL_##severity)

#endif  // KEEL_LOG_LOG_H_
