/*
 * Formats one log line in a stack buffer and sends it to standard error with a single write,
 * adding a newline or, if the text does not fit, a truncation mark. A fatal line aborts after it
 * is written.
 */
#include "keel/base/internal/raw_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keel::base_internal {

void RawLogLine(RawSeverity severity, const char* file, int line, const char* format, ...) {
  // Logging must not disturb a caller that still has to inspect errno, so it is restored after the
  // write.
  const int saved_errno = errno;
  char buf[3000];
  const char* base = std::strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;
  int n = std::snprintf(buf, sizeof(buf), "[%s : %d] RAW: ", base, line);
  if (n < 0) n = 0;
  size_t used = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(buf + used, sizeof(buf) - used, format, ap);
  va_end(ap);
  static const char kTruncated[] = " ... (message truncated)\n";
  // vsnprintf returns the length it wanted, not what it stored, so this detects overflow and keeps
  // room for the newline.
  if (m < 0 || used + static_cast<size_t>(m) + 1 >= sizeof(buf)) {
    used = sizeof(buf) - sizeof(kTruncated);
    std::memcpy(buf + used, kTruncated, sizeof(kTruncated) - 1);
    used += sizeof(kTruncated) - 1;
  } else {
    used += static_cast<size_t>(m);
    buf[used++] = '\n';
  }
  ssize_t ignored = write(2, buf, used);
  (void)ignored;
  errno = saved_errno;
  if (severity == RawSeverity::kFatal) std::abort();
}

}  // namespace keel::base_internal
