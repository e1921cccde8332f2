// The failure returns of the platform layers' own sources (portable and
// system halves alike): each records the reason as the thread's last error
// and gives the operation's failure value.
#ifndef PLATFORM_FAILURE_H_
#define PLATFORM_FAILURE_H_

#include <cstdint>

#include "platform/handle.h"
#include "platform/last_error.h"

namespace platform::internal {

// Record the system's reason for the call that just failed (errno on Linux,
// the system's last error on Windows) and return false.
inline bool Fail() {
  SetLastErrorFromErrno();
  return false;
}
// Record error and return false.
inline bool FailWith(uint32_t error) {
  SetLastError(error);
  return false;
}
// As Fail, for an operation that gives a handle.
inline Handle FailHandle() {
  SetLastErrorFromErrno();
  return kInvalidHandle;
}

}  // namespace platform::internal

#endif  // PLATFORM_FAILURE_H_
