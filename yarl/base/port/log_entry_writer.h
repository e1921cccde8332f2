// The sink of the networking base's log facility (yarl/base/logging.h):
// severities, their names, and the writer that every finished log entry is
// handed to. The process-wide default writer prints each entry to the
// standard error stream as the severity name, a blank, the entry text and a
// newline.
//
// Thread-safety: the log facility calls Write under its own process-wide
// mutex, one entry at a time, so a writer needs no lock of its own.
#ifndef YARL_BASE_PORT_LOG_ENTRY_WRITER_H_
#define YARL_BASE_PORT_LOG_ENTRY_WRITER_H_

#include <cstdint>
#include <string>

namespace yarl::port {

// A 32-bit value; values other than these five are valid and print as
// "<Unknown severity>". Only kFatal changes what follows an entry.
enum class LogSeverity : int32_t {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
  kDFatal = 4,
};

// "INFO", "WARNING", "ERROR", "FATAL", "DFATAL", else "<Unknown severity>".
// The result is a literal. Not keel::LogSeverityName: the networking base
// has a severity more (DFATAL), and its entries have always named an
// unknown one so, where the base library's prefixes take the "U" of
// "UNKNOWN".
const char* LogSeverityName(LogSeverity severity);

class LogEntryWriter {
 public:
  virtual ~LogEntryWriter();
  // Writes one entry. `text` is the whole entry without a line end; it is
  // only borrowed for the call. Errors are not reported. Runs under the log
  // mutex, so it must not log.
  virtual void Write(LogSeverity severity, const std::string& text) = 0;
};

// The writer that entries go to: the test writer when one is set, else the
// default writer, created on first use and registered first with the static
// deleter list (yarl/base/static_deleter.h) so that it is destroyed last at
// process exit. Entries written after that go to a plain standard-error
// writer that is never destroyed. Never null; the result is not owned.
LogEntryWriter* GetLogEntryWriter();

// Makes `writer` (not owned; null goes back to the default) receive every
// later entry, and returns the writer set before (null for the default).
// The writer must stay alive while set. For tests.
LogEntryWriter* SetLogEntryWriterForTesting(LogEntryWriter* writer);

}  // namespace yarl::port

#endif  // YARL_BASE_PORT_LOG_ENTRY_WRITER_H_
