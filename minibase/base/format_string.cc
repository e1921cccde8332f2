/*
 * Formats into a 1,024-byte stack buffer first and moves to a heap buffer of the measured size
 * when that is too small. A LastErrorSaver spans the whole of FormatString, so error codes changed
 * on the way do not reach the caller. Each attempt there gets its own copy of the argument list,
 * since vsnprintf uses up the one it is given.
 */
#include "minibase/base/format_string.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "minibase/base/last_error_saver.h"
#include "platform/last_error.h"

namespace base {

LastErrorSaver::LastErrorSaver() : errno_(errno), last_error_(platform::GetLastError()) {
  errno = 0;
  platform::SetLastError(0);
}

LastErrorSaver::~LastErrorSaver() {
  platform::SetLastError(last_error_);
  // errno goes last, so restoring the system error cannot disturb it.
  errno = errno_;
}

int FormatToBuffer(char* out, size_t size, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(out, size, format, args);
  if (n < 0) {
    if (size != 0) out[0] = '\0';
    // The first call used up args, so measuring the length needs the copy.
    n = std::vsnprintf(nullptr, 0, format, measure);
    if (n < 0) n = -1;
  }
  va_end(measure);
  return n;
}

namespace {

int FormatWithCopy(char* out, size_t size, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = FormatToBuffer(out, size, format, copy);
  va_end(copy);
  return n;
}

}  // namespace

std::string FormatString(const char* format, ...) {
  constexpr int kLimit = 0x1FFFFFF;
  LastErrorSaver saver;
  va_list args;
  va_start(args, format);
  char stack_buffer[1024];
  int n = FormatWithCopy(stack_buffer, sizeof(stack_buffer), format, args);
  std::string result;
  // A text of 1,024 bytes fails this test, as its terminator needs one more.
  if (n >= 0 && n < static_cast<int>(sizeof(stack_buffer))) {
    result.assign(stack_buffer, static_cast<size_t>(n));
  } else {
    while (n >= 0 && n <= kLimit) {
      auto buffer = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
      int m = FormatWithCopy(buffer.get(), static_cast<size_t>(n) + 1, format, args);
      if (m >= 0 && m <= n) {
        result.assign(buffer.get(), static_cast<size_t>(m));
        break;
      }
      // A negative m ends the loop with an empty result; a larger m sizes the next buffer.
      n = m;
    }
  }
  va_end(args);
  return result;
}

}  // namespace base
