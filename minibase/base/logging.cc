/*
 * Builds each log line in a string stream and sends it out when the line object is destroyed. The
 * LogLine constructor writes the prefix, the caller streams the message, and Flush picks the
 * writers from one process-wide atomic word. Derived lines add their own text: the error text in a
 * destructor, the failed condition in a constructor. A fatal line stops the process only after the
 * writers have had it.
 */
#include "minibase/base/logging.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "minibase/base/format_string.h"
#include "minibase/base/utf_conversions.h"
#include "platform/debugger_output.h"
#include "platform/process/process.h"
#include "platform/thread/thread.h"
#include "platform/time/clock.h"

namespace logging {
namespace {

// Relaxed order is enough, since no other data is published through this word.
std::atomic<uint32_t> g_log_destination{kLogNone};

const char* const kSeverityNames[] = {"INFO", "WARNING", "ERROR", "ERROR_REPORT", "FATAL"};

const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    // Both separators count on every platform, so "dir/sub\name.cc" gives "name.cc".
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

}  // namespace

bool SetLogDestination(const LoggingSettings& settings) {
  g_log_destination.store(settings.logging_dest, std::memory_order_relaxed);
  return true;
}

uint32_t GetLogDestination() { return g_log_destination.load(std::memory_order_relaxed); }

std::string SystemErrorText(uint32_t error) {
  std::u16string text = platform::SystemMessage(error);
  if (text.empty()) {
    // GetLastError is evaluated before FormatString is entered, and so before the LastErrorSaver
    // there sets the code to 0.
    return base::FormatString("Error %u while retrieving error %u", platform::GetLastError(),
                              error);
  }
  if (text.back() == u' ') text.pop_back();
  return base::FormatString("%s (%u)", base::Utf16ToUtf8Lossy(text).c_str(), error);
}

LogLine::LogLine(const char* function, const char* file_path, int line, LogSeverity severity)
    : file_path_(file_path), line_(line), severity_(severity) {
  static_cast<void>(function);
  platform::LocalTime now = platform::GetLocalTime();
  // A 10-digit process id, a 20-character thread id and a four-digit year make 53 characters and
  // the terminator.
  char prefix[64];
  std::snprintf(prefix, sizeof(prefix),
                "[%u:%lld:%04d%02d%02d,%02d%02d%02d.%03d:", platform::process::CurrentProcessId(),
                static_cast<long long>(platform::CurrentThreadId()), now.year, now.month, now.day,
                now.hour, now.minute, now.second, now.millisecond);
  stream_ << prefix;
  if (severity_ >= 0 && severity_ <= LOG_FATAL) {
    stream_ << kSeverityNames[severity_];
  } else if (severity_ < 0) {
    // Widening first lets even the lowest int be negated without overflow; -12 prints as
    // VERBOSE12.
    stream_ << "VERBOSE" << -static_cast<int64_t>(severity_);
  } else {
    stream_ << "UNKNOWN";
  }
  stream_ << ' ' << FileNameOf(file_path_) << ':' << line_ << "] ";
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogLine::~LogLine() { Flush(); }

void LogLine::Flush() {
  // A derived destructor may have flushed already; the call from ~LogLine must not write the line
  // twice.
  if (flushed_) return;
  flushed_ = true;
  stream_ << '\n';
  const std::string text = stream_.str();
  const uint32_t destination = GetLogDestination();
  if (destination & kLogToStderr) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  if (destination & kLogToSystemDebugLog) {
    // The debugger channel takes UTF-8 here; the round trip gives it the
    // well-formed text that the wide conversion makes.
    platform::OutputDebugString(base::Utf16ToUtf8Lossy(base::Utf8ToWideLossy(text)).c_str());
  }
  if (severity_ == LOG_FATAL) platform::process::DebugBreak();
}

ErrorCodeLogLine::ErrorCodeLogLine(const char* function, const char* file_path, int line,
                                   LogSeverity severity, uint32_t error)
    : LogLine(function, file_path, line, severity), error_(error) {}

ErrorCodeLogLine::~ErrorCodeLogLine() {
  // The base part and its stream are still alive here, and the caller's text is already in it.
  stream() << ": " << SystemErrorText(error_);
  Flush();
}

CheckFailedLine::CheckFailedLine(const char* function, const char* file_path, int line,
                                 std::string* condition)
    : LogLine(function, file_path, line, LOG_FATAL) {
  stream() << "Check failed: " << *condition << ". ";
  // condition must come from new. Its text is in the stream by now; the caller's text follows, and
  // ~LogLine writes the line.
  delete condition;
}

}  // namespace logging
