// The thread's last system error: every platform operation that fails
// returns the failure value its header names and leaves the reason here,
// as the platform the libraries were shaped after does (GetLastError). On
// Linux the codes are errno values. The system's text for a code comes from
// SystemMessage. Everything here is safe on any thread; the getters and
// setters are also safe inside a signal handler.
#ifndef PLATFORM_LAST_ERROR_H_
#define PLATFORM_LAST_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The calling thread's last system error (0 when none was recorded).
uint32_t GetLastError();
void SetLastError(uint32_t error);
// Sets the last error from errno and returns it.
uint32_t SetLastErrorFromErrno();

// The system's text for an error code, without a trailing line break. Empty
// (with the last error set) when the system has no text.
std::u16string SystemMessage(uint32_t code);

// The C runtime's text for an errno value (what strerror gives, but safe on
// any thread): buffer, filled with at most size - 1 characters and a
// terminator, or a text of the runtime's own that lives for the process;
// null when the runtime has no text for the value.
const char* RuntimeErrorText(int error_number, char* buffer, size_t size);

}  // namespace platform

#endif  // PLATFORM_LAST_ERROR_H_
