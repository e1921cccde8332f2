// Small helpers around platform handles and system libraries: handle values
// as 32-bit integers (as they cross process boundaries), the loader-lock
// test and run-time lookup of system functions. Safe on any thread.
#ifndef CRASHKIT_UTIL_SYSTEM_HELPERS_H_
#define CRASHKIT_UTIL_SYSTEM_HELPERS_H_

#include <cstdint>

#include "platform/files/files.h"

namespace crashkit {

// The handle's value as a 32-bit integer; a value that does not survive the
// round trip ends the process.
int32_t HandleToInt32(platform::files::Handle handle);
// The 32-bit value sign-extended back to a handle.
platform::files::Handle Int32ToHandle(int32_t value);

// True when the calling thread holds the system loader's lock.
bool IsThreadInLoaderLock();

// Loads library and looks name up in it; null when either is missing. A
// name of the form "::Name" is looked up as "Name".
void* LoadSystemFunction(const char16_t* library, const char* name);

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_SYSTEM_HELPERS_H_
