// Helpers shared by the Windows implementations of the platform layers (only
// *_win.cc files include this): a Handle's HANDLE.
#ifndef PLATFORM_HANDLE_WIN_H_
#define PLATFORM_HANDLE_WIN_H_

#include "platform/win_api.h"

#include "platform/handle.h"

namespace platform::win_impl {

inline HANDLE H(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
// A HANDLE as a Handle; null (the failure value of some calls) becomes
// kInvalidHandle.
inline Handle ToHandle(HANDLE handle) {
  return handle == nullptr ? kInvalidHandle : reinterpret_cast<Handle>(handle);
}

}  // namespace platform::win_impl

#endif  // PLATFORM_HANDLE_WIN_H_
