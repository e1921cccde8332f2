// Helpers shared by the Windows implementations of the platform layers (only
// *_win.cc files include this): a Handle's HANDLE, and the failure returns
// that record GetLastError() as the thread's last error.
#ifndef PLATFORM_HANDLE_WIN_H_
#define PLATFORM_HANDLE_WIN_H_

#include "platform/win_api.h"

#include <cstdint>

#include "platform/handle.h"
#include "platform/last_error.h"

namespace platform::win_impl {

inline HANDLE H(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
// A HANDLE as a Handle; null (the failure value of some calls) becomes
// kInvalidHandle.
inline Handle ToHandle(HANDLE handle) {
  return handle == nullptr ? kInvalidHandle : reinterpret_cast<Handle>(handle);
}

// Record the system's last error (or error) and return the failure value.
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

}  // namespace platform::win_impl

#endif  // PLATFORM_HANDLE_WIN_H_
