// Helpers shared by the Linux implementations of the platform layers (only
// *_linux.cc files include this): a Handle's descriptor, and the failure
// returns that record errno as the thread's last error.
#ifndef PLATFORM_HANDLE_LINUX_H_
#define PLATFORM_HANDLE_LINUX_H_

#include <cstdint>

#include "platform/handle.h"
#include "platform/last_error.h"

namespace platform::linux_impl {

inline int Fd(Handle handle) { return static_cast<int>(handle); }

// Record errno (or error) as the last error and return the failure value.
inline bool Fail() {
  SetLastErrorFromErrno();
  return false;
}
inline bool FailWith(uint32_t error) {
  SetLastError(error);
  return false;
}
inline Handle FailHandle() {
  SetLastErrorFromErrno();
  return kInvalidHandle;
}

}  // namespace platform::linux_impl

#endif  // PLATFORM_HANDLE_LINUX_H_
