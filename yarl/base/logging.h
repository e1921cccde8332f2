// The networking base's own log facility, separate from the base library's
// logging. A log statement collects one entry in a string stream, starting
// with "[" + source file + ":" + line + "] ", and when the statement ends
// hands the severity and the text to the process-wide log writer
// (port/log_entry_writer.h); the default writer prints
// "<SEVERITY> [<file>:<line>] <message>\n" to standard error. Source files
// are named by their path from the repository root
// ("yarl/base/setting.cc").
//
//   YARL_LOG(WARNING) << "Duplicate setting named '" << name << "'";
//
// A FATAL entry is followed by a stack dump (one more FATAL entry that
// starts "Dumping stack:") and a break into an attached debugger; without a
// debugger the process is aborted. When a debugger lets the program go on,
// the statement ends normally. YARL_CHECK(condition) is a FATAL statement
// when the condition is false. YARL_CHECK_NOTNULL always aborts after its
// entry and dump.
//
// Thread-safety: any thread may log. One process-wide mutex serialises the
// writes (and every stack dump), so entries of different threads never
// interleave; the text of an entry is built without a lock.
//
// Source paths are printed from the repository root: the build writes
// __FILE__ that way; a leading "../" or "./" is dropped.
#ifndef YARL_BASE_LOGGING_H_
#define YARL_BASE_LOGGING_H_

#include <sstream>
#include <string>
#include <utility>

#include "yarl/base/port/log_entry_writer.h"

namespace yarl::base {

// check_name + " failed: expression='" + expression + "' ".
std::string CheckMessage(const char* check_name, const char* expression);

// Writes the calling thread's stack as one entry of `severity`:
// "Dumping stack:\n", one frame line per frame (port/stack_trace.h) and a
// final "\n"; no file-and-line prefix.
void DumpStackTrace(port::LogSeverity severity);

// With a debugger attached, stops in it and returns when it lets the
// program go on; without one, aborts the process.
void BreakIntoDebugger();

namespace logging_internal {

// One log statement; the destructor emits the entry (see above).
class Logger {
 public:
  // `file` must outlive the statement (a __FILE__ literal).
  Logger(const char* file, int line, port::LogSeverity severity);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const port::LogSeverity severity_;
  std::ostringstream stream_;
};

// Writes the FATAL entry of a failed YARL_CHECK_NOTNULL at `file` and
// `line`, dumps the stack and aborts.
[[noreturn]] void FailCheckNotNull(const char* file, int line, const char* message);

// Lets a log statement stand in the false branch of a conditional.
struct Voidify {
  void operator&(std::ostream&) {}
};

// `file` without a leading "../" or "./".
const char* StripSourceRoot(const char* file);

}  // namespace logging_internal

// Returns `value` when it is not null; otherwise fails as a CHECK_NOTNULL
// whose entry names this helper's own file and line:
// "CHECK_NOTNULL failed: expression='<message>' ".
template <typename T>
T CheckNotNull(T&& value, const char* message) {
  if (value == nullptr) logging_internal::FailCheckNotNull(__FILE__, __LINE__, message);
  return std::forward<T>(value);
}

}  // namespace yarl::base

#define YARL_LOG_SEVERITY_INFO kInfo
#define YARL_LOG_SEVERITY_WARNING kWarning
#define YARL_LOG_SEVERITY_ERROR kError
#define YARL_LOG_SEVERITY_FATAL kFatal
#define YARL_LOG_SEVERITY_DFATAL kDFatal

// A statement at INFO, WARNING, ERROR, FATAL or DFATAL. The name is pasted,
// not expanded, so a platform macro of the same name does not interfere.
#define YARL_LOG(severity)                                                                        \
  ::yarl::base::logging_internal::Logger(__FILE__, __LINE__,                                      \
                                         ::yarl::port::LogSeverity::YARL_LOG_SEVERITY_##severity) \
      .stream()

// A statement at a severity computed at run time (a port::LogSeverity).
#define YARL_LOG_AT(severity_value) \
  ::yarl::base::logging_internal::Logger(__FILE__, __LINE__, (severity_value)).stream()

// When `condition` is false, a FATAL statement with
// "CHECK failed: expression='\"<condition>\"' " to which the caller may
// append.
#define YARL_CHECK(condition)                               \
  (condition) ? (void)0                                     \
              : ::yarl::base::logging_internal::Voidify() & \
                    YARL_LOG(FATAL) << ::yarl::base::CheckMessage("CHECK", "\"" #condition "\"")

// `value` when it is not null; otherwise a fatal check failure with
// `message`, which always aborts.
#define YARL_CHECK_NOTNULL(value, message) ::yarl::base::CheckNotNull((value), (message))

#endif  // YARL_BASE_LOGGING_H_
