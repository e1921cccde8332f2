// Kernel semaphores: counting semaphores whose waits block in the kernel,
// one operation per call of the platform they were shaped after
// (CreateSemaphore, ReleaseSemaphore, WaitForSingleObject without time-out,
// CloseHandle). The networking base builds its user-space fast path on top
// (yarl/base/port/semaphore.h) and comes here only when a thread must block
// or be woken, so every call is counted in process-wide counters that tests
// read to see which path was taken. Failures return the value named below
// and set the thread's last error (platform/last_error.h). Every operation
// is safe on any thread.
#ifndef PLATFORM_SYNC_SEMAPHORE_H_
#define PLATFORM_SYNC_SEMAPHORE_H_

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// A new unnamed semaphore holding `initial_count` tokens that may hold up to
// `maximum_count`. kInvalidHandle when the counts are out of range (initial
// below 0 or above the maximum, maximum below 1) or the system has no
// semaphore to give. The Linux semaphore is a list of futex words named by a
// number of its own, never reused within the process (no descriptor); it
// allows more tokens than the maximum, up to 2^32 - 1.
Handle SemaphoreCreate(int32_t initial_count, int32_t maximum_count);

// Adds `release_count` tokens, waking up to that many waiters. False, with
// nothing added, for an invalid handle or a count below 1.
bool SemaphoreRelease(Handle semaphore, int32_t release_count);

// Takes one token, blocking without time-out until one is there. False for
// an invalid handle or when the wait fails.
bool SemaphoreWait(Handle semaphore);

// Frees the semaphore; no thread may be waiting on it.
bool SemaphoreClose(Handle semaphore);

// Calls made so far in this process, successful or not. Only ever grow.
struct SemaphoreCallCounts {
  uint64_t creates = 0;
  uint64_t releases = 0;
  uint64_t waits = 0;
  uint64_t closes = 0;
  // Times a blocked wait was woken by the kernel (a release wakes at most as
  // many sleeping waiters as it adds tokens).
  uint64_t wakeups = 0;
};
SemaphoreCallCounts GetSemaphoreCallCounts();

// While set, every SemaphoreCreate fails (and counts), so that tests can
// reach the paths of a semaphore without a kernel object. Process-wide.
void SetSemaphoreCreateFailureForTesting(bool fail);

}  // namespace platform

#endif  // PLATFORM_SYNC_SEMAPHORE_H_
