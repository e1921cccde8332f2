#include "yarl/base/logging.h"

#include <cstdlib>
#include <cstring>

#include "platform/debugger.h"
#include "yarl/base/logging_internal.h"
#include "yarl/base/mutex.h"
#include "yarl/base/port/stack_trace.h"

namespace yarl::base {
namespace logging_internal {

Mutex& LogMutex() {
  // Never destroyed: threads the host left running may log during exit.
  static Mutex* const mutex = new Mutex;
  return *mutex;
}

void EmitEntry(port::LogSeverity severity, const std::string& text) {
  MutexLock lock(&LogMutex());
  port::GetLogEntryWriter()->Write(severity, text);
}

const char* StripSourceRoot(const char* file) {
  // A build without the build's path mapping names sources relative to
  // the build tree. (No absolute root is kept here: it would put the build
  // machine's path into the library.)
  while (std::strncmp(file, "../", 3) == 0 || std::strncmp(file, "./", 2) == 0) {
    file += file[1] == '/' ? 2 : 3;
  }
  return file;
}

Logger::Logger(const char* file, int line, port::LogSeverity severity) : severity_(severity) {
  stream_ << '[' << StripSourceRoot(file) << ':' << line << "] ";
}

Logger::~Logger() {
  EmitEntry(severity_, stream_.str());
  if (severity_ == port::LogSeverity::kFatal) {
    DumpStackTrace(port::LogSeverity::kFatal);
    BreakIntoDebugger();
  }
}

void FailCheckNotNull(const char* file, int line, const char* message) {
  std::ostringstream stream;
  stream << '[' << StripSourceRoot(file) << ':' << line << "] "
         << CheckMessage("CHECK_NOTNULL", message);
  EmitEntry(port::LogSeverity::kFatal, stream.str());
  DumpStackTrace(port::LogSeverity::kFatal);
  std::abort();
}

}  // namespace logging_internal

std::string CheckMessage(const char* check_name, const char* expression) {
  std::string message = check_name;
  message += " failed: expression='";
  message += expression;
  message += "' ";
  return message;
}

__attribute__((noinline)) void DumpStackTrace(port::LogSeverity severity) {
  MutexLock lock(&logging_internal::LogMutex());
  port::StackTrace trace;
  trace.Capture();
  std::string text = "Dumping stack:\n";
  text += trace.FrameText();
  text += '\n';
  port::GetLogEntryWriter()->Write(severity, text);
}

void BreakIntoDebugger() {
  if (platform::IsDebuggerPresent()) {
    platform::DebugBreak();
    return;
  }
  std::abort();
}

}  // namespace yarl::base
