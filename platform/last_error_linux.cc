#include "platform/last_error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

thread_local uint32_t t_last_error = 0;

// glibc offers the GNU form of strerror_r, which may return a static text
// instead of filling the buffer; the XSI form returns an error number.
[[maybe_unused]] const char* StrErrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrErrorResult(const char* result, const char*) { return result; }

std::u16string Widen(const char* text) {
  // System texts are ASCII in practice; bytes above it pass as Latin-1.
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }
uint32_t SetLastErrorFromErrno() {
  t_last_error = static_cast<uint32_t>(errno);
  return t_last_error;
}

std::u16string SystemMessage(uint32_t code) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
  if (text == nullptr || *text == '\0') {
    t_last_error = EINVAL;
    return std::u16string();
  }
  return Widen(text);
}

const char* RuntimeErrorText(int error_number, char* buffer, size_t size) {
  return StrErrorResult(strerror_r(error_number, buffer, size), buffer);
}

}  // namespace platform
