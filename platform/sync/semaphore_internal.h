// What the system halves of the semaphore layer share with its portable
// half (semaphore.cc), which counts every call, checks the arguments and
// holds the creation failure seam before it calls the system half.
#ifndef PLATFORM_SYNC_SEMAPHORE_INTERNAL_H_
#define PLATFORM_SYNC_SEMAPHORE_INTERNAL_H_

#include <cstdint>

#include "platform/handle.h"

namespace platform::internal {

// The system's error codes for the failures the portable half reports.
extern const uint32_t kSemaphoreErrorNoneLeft;          // no semaphore to give
extern const uint32_t kSemaphoreErrorInvalidParameter;  // counts out of range
extern const uint32_t kSemaphoreErrorInvalidHandle;     // kInvalidHandle waited on or closed

// The system calls, with valid counts and a handle other than
// kInvalidHandle; each sets the last error when it fails.
Handle SystemSemaphoreCreate(int32_t initial_count, int32_t maximum_count);
bool SystemSemaphoreRelease(Handle semaphore, int32_t release_count);
bool SystemSemaphoreWait(Handle semaphore);
bool SystemSemaphoreClose(Handle semaphore);

// Counts one blocked wait that the kernel woke (SemaphoreCallCounts::wakeups).
void CountSemaphoreWakeup();

}  // namespace platform::internal

#endif  // PLATFORM_SYNC_SEMAPHORE_INTERNAL_H_
