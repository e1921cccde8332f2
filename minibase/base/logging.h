// The crash library's own log lines. Each line starts with
// "[pid:tid:YYYYMMDD,hhmmss.mmm:SEVERITY file:line] " and goes, in one write,
// to the destinations set by SetLogDestination. At load no writer is
// selected, so lines are formatted and dropped; a FATAL line ends the
// process in any case. Lines may be built on any thread (each LogLine is a
// local object); the destination set is a lock-free 32-bit word.
//
//   MB_LOG(ERROR) << "CreateFile " << path;
//   MB_PLOG(ERROR) << "LockFileEx";   // appends ": " + the system error text
//   MB_CHECK(handle != kInvalidFileHandle);
#ifndef MINIBASE_BASE_LOGGING_H_
#define MINIBASE_BASE_LOGGING_H_

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/last_error.h"

namespace logging {

using LogSeverity = int;
inline constexpr LogSeverity LOG_VERBOSE = -1;
inline constexpr LogSeverity LOG_INFO = 0;
inline constexpr LogSeverity LOG_WARNING = 1;
inline constexpr LogSeverity LOG_ERROR = 2;
inline constexpr LogSeverity LOG_ERROR_REPORT = 3;
inline constexpr LogSeverity LOG_FATAL = 4;

// Destination bits. kLogNone is the value at load: a bit that selects no
// writer.
inline constexpr uint32_t kLogNone = 1;
inline constexpr uint32_t kLogToSystemDebugLog = 2;
inline constexpr uint32_t kLogToStderr = 4;

struct LoggingSettings {
  uint32_t logging_dest = kLogNone;
};

// Replaces the whole destination set; always true.
bool SetLogDestination(const LoggingSettings& settings);
uint32_t GetLogDestination();

// "Error %u while retrieving error %u" when the system has no text for the
// code, otherwise the system's text and " (code)".
std::string SystemErrorText(uint32_t error);

// One line being built; the constructor writes the prefix, the destructor
// appends a newline and writes the line. function is not printed.
class LogLine {
 public:
  LogLine(const char* function, const char* file_path, int line, LogSeverity severity);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }
  size_t prefix_length() const { return message_start_; }

 protected:
  // Finishes and writes the line; ends the process for FATAL. Idempotent.
  void Flush();

 private:
  const char* file_path_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_;
  bool flushed_ = false;
};

// A line that ends with ": " and the text of a system error code, captured
// by the caller when the line starts.
class ErrorCodeLogLine : public LogLine {
 public:
  ErrorCodeLogLine(const char* function, const char* file_path, int line, LogSeverity severity,
                   uint32_t error);
  ~ErrorCodeLogLine();

 private:
  uint32_t error_;
};

// A FATAL line "Check failed: " + condition + ". " + whatever is streamed.
// Takes ownership of condition.
class CheckFailedLine : public LogLine {
 public:
  CheckFailedLine(const char* function, const char* file_path, int line, std::string* condition);
};

// Lets a conditional stream expression have type void.
struct LogLineVoidify {
  void operator&(std::ostream&) {}
};

namespace internal {
template <typename A, typename B>
std::string* MakeCheckOpText(const A& a, const B& b, const char* text) {
  std::ostringstream s;
  s << text << " (" << a << " vs. " << b << ")";
  return new std::string(s.str());
}
}  // namespace internal

}  // namespace logging

#define MB_LOG_SEVERITY_INFO ::logging::LOG_INFO
#define MB_LOG_SEVERITY_WARNING ::logging::LOG_WARNING
#define MB_LOG_SEVERITY_ERROR ::logging::LOG_ERROR
#define MB_LOG_SEVERITY_ERROR_REPORT ::logging::LOG_ERROR_REPORT
#define MB_LOG_SEVERITY_FATAL ::logging::LOG_FATAL

#define MB_LOG(severity) \
  ::logging::LogLine(__func__, __FILE__, __LINE__, MB_LOG_SEVERITY_##severity).stream()
#define MB_VLOG(level) ::logging::LogLine(__func__, __FILE__, __LINE__, -(level)).stream()
// Takes the thread's last system error before anything is streamed.
#define MB_PLOG(severity)                                                               \
  ::logging::ErrorCodeLogLine(__func__, __FILE__, __LINE__, MB_LOG_SEVERITY_##severity, \
                              ::platform::GetLastError())                               \
      .stream()
#define MB_PLOG_CODE(severity, code)                                                            \
  ::logging::ErrorCodeLogLine(__func__, __FILE__, __LINE__, MB_LOG_SEVERITY_##severity, (code)) \
      .stream()

#define MB_CHECK(condition)                                                                       \
  (condition)                                                                                     \
      ? static_cast<void>(0)                                                                      \
      : ::logging::LogLineVoidify() &                                                             \
            ::logging::CheckFailedLine(__func__, __FILE__, __LINE__, new std::string(#condition)) \
                .stream()

// A failed check that also shows the thread's last system error:
//   MB_PCHECK(CloseHandle(handle)) << "CloseHandle";
// writes "Check failed: CloseHandle(handle). CloseHandle: <error text>".
#define MB_PCHECK(condition)                                                                      \
  (condition) ? static_cast<void>(0)                                                              \
              : ::logging::LogLineVoidify() &                                                     \
                    ::logging::ErrorCodeLogLine(__func__, __FILE__, __LINE__,                     \
                                                ::logging::LOG_FATAL, ::platform::GetLastError()) \
                            .stream()                                                             \
                        << "Check failed: " #condition ". "

#define MB_CHECK_OP(a, op, b)                                                             \
  ((a)op(b)) ? static_cast<void>(0)                                                       \
             : ::logging::LogLineVoidify() &                                              \
                   ::logging::CheckFailedLine(                                            \
                       __func__, __FILE__, __LINE__,                                      \
                       ::logging::internal::MakeCheckOpText((a), (b), #a " " #op " " #b)) \
                       .stream()
#define MB_CHECK_EQ(a, b) MB_CHECK_OP(a, ==, b)
#define MB_CHECK_NE(a, b) MB_CHECK_OP(a, !=, b)
#define MB_CHECK_LE(a, b) MB_CHECK_OP(a, <=, b)
#define MB_CHECK_LT(a, b) MB_CHECK_OP(a, <, b)
#define MB_CHECK_GE(a, b) MB_CHECK_OP(a, >=, b)
#define MB_CHECK_GT(a, b) MB_CHECK_OP(a, >, b)

#endif  // MINIBASE_BASE_LOGGING_H_
