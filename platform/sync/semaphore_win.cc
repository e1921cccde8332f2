// Kernel semaphores: CreateSemaphoreW, ReleaseSemaphore, WaitForSingleObject
// and CloseHandle. A wait first tries without blocking, so that a wait the
// kernel had to wake is counted as a wake-up.
#include "platform/win_api.h"

#include "platform/handle_win.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/semaphore_internal.h"

namespace platform {
namespace {

using win_impl::H;

}  // namespace

const uint32_t internal::kSemaphoreErrorNoneLeft = ERROR_TOO_MANY_SEMAPHORES;
const uint32_t internal::kSemaphoreErrorInvalidParameter = ERROR_INVALID_PARAMETER;
const uint32_t internal::kSemaphoreErrorInvalidHandle = ERROR_INVALID_HANDLE;

Handle internal::SystemSemaphoreCreate(int32_t initial_count, int32_t maximum_count) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, initial_count, maximum_count, nullptr);
  return win_impl::ToHandle(semaphore);
}

bool internal::SystemSemaphoreRelease(Handle semaphore, int32_t release_count) {
  return ReleaseSemaphore(H(semaphore), release_count, nullptr) != FALSE;
}

bool internal::SystemSemaphoreWait(Handle semaphore) {
  DWORD result = WaitForSingleObject(H(semaphore), 0);
  if (result == WAIT_OBJECT_0) return true;
  if (result != WAIT_TIMEOUT) return false;
  result = WaitForSingleObject(H(semaphore), INFINITE);
  if (result != WAIT_OBJECT_0) return false;
  CountSemaphoreWakeup();
  return true;
}

bool internal::SystemSemaphoreClose(Handle semaphore) {
  return ::CloseHandle(H(semaphore)) != FALSE;
}

}  // namespace platform
