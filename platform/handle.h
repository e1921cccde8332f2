// The one handle type of the platform layers: files, searches, pipes,
// events and processes are all named by a Handle, an opaque integer that a
// Windows implementation fills with a HANDLE value and the Linux one with a
// file descriptor. Callers never look inside it; kInvalidHandle is the
// failure value of every operation that returns one. Plain data, safe on
// any thread.
#ifndef PLATFORM_HANDLE_H_
#define PLATFORM_HANDLE_H_

#include <cstdint>

namespace platform {

using Handle = intptr_t;
inline constexpr Handle kInvalidHandle = -1;

}  // namespace platform

#endif  // PLATFORM_HANDLE_H_
