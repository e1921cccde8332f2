#include "keel/base/raw_logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keel {
namespace raw_log_internal {
namespace {

std::atomic<LogFilterAndPrefixHook> g_filter_and_prefix_hook{nullptr};
std::atomic<AbortHook> g_abort_hook{nullptr};
std::atomic<InternalLogFunction> g_internal_log_function{nullptr};

template <typename Hook>
void RegisterOnce(std::atomic<Hook>& slot, Hook func) {
  Hook expected = nullptr;
  slot.compare_exchange_strong(expected, func, std::memory_order_acq_rel);
}

// vsnprintf's rules, but a result that leaves no room for the NUL counts as
// not fitting: such a text would lose its last character silently.
bool VADoRawLog(char** buf, int* size, const char* format, va_list ap) {
  if (*size < 0) return false;
  const int n = std::vsnprintf(*buf, static_cast<std::size_t>(*size), format, ap);
  if (n < 0 || n >= *size) return false;
  *size -= n;
  *buf += n;
  return true;
}

void WriteAll(const char* text, std::size_t length) {
  const int saved_errno = errno;
  // One write; a short write is not retried, as a retry could interleave
  // with another thread's line.
  ssize_t ignored = ::write(STDERR_FILENO, text, length);
  (void)ignored;
  errno = saved_errno;
}

}  // namespace

bool DoRawLog(char** buf, int* size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool fit = VADoRawLog(buf, size, format, ap);
  va_end(ap);
  return fit;
}

void SafeWriteToStderr(const char* text, std::size_t length) {
  if (length == 0) return;
  WriteAll(text, length);
}

bool DefaultLogFilterAndPrefix(LogSeverity, const char* file, int line, char** buf, int* buf_size) {
  DoRawLog(buf, buf_size, "[%s : %d] RAW: ", file, line);
  return true;
}

void DefaultInternalLog(LogSeverity severity, const char* file, int line,
                        const std::string& message) {
  RawLog(severity, file, line, "%.*s", static_cast<int>(message.size()), message.data());
}

void RawLog(LogSeverity severity, const char* file, int line, const char* format, ...) {
  const int saved_errno = errno;
  char buffer[kLogBufSize];
  char* buf = buffer;
  int size = sizeof(buffer);
  buffer[0] = '\0';

  LogFilterAndPrefixHook filter = g_filter_and_prefix_hook.load(std::memory_order_acquire);
  if (filter == nullptr) filter = &DefaultLogFilterAndPrefix;
  const bool enabled = filter(severity, file, line, &buf, &size);
  const char* const prefix_end = buf;

  if (enabled) {
    bool fit = false;
    if (size >= 0) {
      va_list ap;
      va_start(ap, format);
      const int n = std::vsnprintf(buf, static_cast<std::size_t>(size), format, ap);
      va_end(ap);
      // The text fits when it leaves room for the newline and the NUL.
      fit = n >= 0 && n + 2 <= size;
      if (fit) {
        size -= n;
        buf += n;
      } else {
        // Cut the text so the truncation note, its newline and the NUL fit.
        // After a format error the buffer holds no text to keep.
        constexpr int kNoteSize = sizeof(kTruncated) + 1;
        const int keep = n >= 0 && size > kNoteSize ? size - kNoteSize : 0;
        size -= keep;
        buf += keep;
      }
    }
    if (fit) {
      DoRawLog(&buf, &size, "\n");
    } else {
      DoRawLog(&buf, &size, "%s\n", kTruncated);
    }
    const std::size_t length = std::strlen(buffer);
    SafeWriteToStderr(buffer, length);
  }

  if (severity == LogSeverity::kFatal) {
    AbortHook abort_hook = g_abort_hook.load(std::memory_order_acquire);
    if (abort_hook != nullptr) {
      abort_hook(file, line, buffer, prefix_end, buffer + sizeof(buffer));
    }
    std::abort();
  }
  errno = saved_errno;
}

void RegisterLogFilterAndPrefixHook(LogFilterAndPrefixHook func) {
  RegisterOnce(g_filter_and_prefix_hook, func);
}
void RegisterAbortHook(AbortHook func) { RegisterOnce(g_abort_hook, func); }
void RegisterInternalLogFunction(InternalLogFunction func) {
  RegisterOnce(g_internal_log_function, func);
}

void InternalLog(LogSeverity severity, const char* file, int line, const std::string& message) {
  InternalLogFunction func = g_internal_log_function.load(std::memory_order_acquire);
  if (func == nullptr) func = &DefaultInternalLog;
  func(severity, file, line, message);
  if (severity == LogSeverity::kFatal) __builtin_trap();
}

}  // namespace raw_log_internal
}  // namespace keel
