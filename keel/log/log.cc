/*
 * Collects one log line in a stream and prints it to stderr on destruction.
 */
#include "keel/log/log.h"

#include <cstdio>
#include <cstdlib>

namespace keel::log_internal {

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  static const char kLetters[] = "IWEF";
  // The mask keeps the index within 0 to 3.
  std::fprintf(stderr, "%c %s:%d] %s\n", kLetters[static_cast<int>(severity_) & 3],
               file_, line_, stream_.str().c_str());
  if (severity_ == LogSeverity::kFatal) std::abort();
}

}  // namespace keel::log_internal
