// The last error is the system's own: GetLastError / SetLastError.
#include "platform/win_api.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/last_error.h"

namespace platform {

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t error) { ::SetLastError(error); }

// On Windows the system call that failed already set the last error; an
// errno of the C runtime (set by a C library call) is mapped when it is.
uint32_t SetLastErrorFromErrno() {
  const DWORD error = ::GetLastError();
  if (error != 0) return error;
  uint32_t mapped = ERROR_GEN_FAILURE;
  switch (errno) {
    case ENOENT:
      mapped = ERROR_FILE_NOT_FOUND;
      break;
    case EACCES:
      mapped = ERROR_ACCESS_DENIED;
      break;
    case EEXIST:
      mapped = ERROR_ALREADY_EXISTS;
      break;
    case ENOMEM:
      mapped = ERROR_NOT_ENOUGH_MEMORY;
      break;
    case EINVAL:
      mapped = ERROR_INVALID_PARAMETER;
      break;
    case EBADF:
      mapped = ERROR_INVALID_HANDLE;
      break;
    default:
      break;
  }
  ::SetLastError(mapped);
  return mapped;
}

std::u16string SystemMessage(uint32_t code) {
  wchar_t buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (n == 0) return std::u16string();
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r' || buffer[n - 1] == L' ')) {
    --n;
  }
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

const char* RuntimeErrorText(int error_number, char* buffer, size_t size) {
  return strerror_s(buffer, size, error_number) == 0 ? buffer : nullptr;
}

}  // namespace platform
