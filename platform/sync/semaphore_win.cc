// Kernel semaphores: CreateSemaphoreW, ReleaseSemaphore, WaitForSingleObject
// and CloseHandle. A wait first tries without blocking, so that a wait the
// kernel had to wake is counted as a wake-up.
#include "platform/win_api.h"

#include <atomic>

#include "platform/handle_win.h"
#include "platform/sync/semaphore.h"

namespace platform {
namespace {

using win_impl::FailWith;
using win_impl::H;

struct Counters {
  std::atomic<uint64_t> creates{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> closes{0};
  std::atomic<uint64_t> wakeups{0};
};
constinit Counters counters;
constinit std::atomic<bool> fail_creates{false};

}  // namespace

Handle SemaphoreCreate(int32_t initial_count, int32_t maximum_count) {
  counters.creates.fetch_add(1, std::memory_order_relaxed);
  if (fail_creates.load(std::memory_order_relaxed)) {
    SetLastError(ERROR_TOO_MANY_SEMAPHORES);
    return kInvalidHandle;
  }
  if (maximum_count < 1 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  HANDLE semaphore = CreateSemaphoreW(nullptr, initial_count, maximum_count, nullptr);
  return win_impl::ToHandle(semaphore);
}

bool SemaphoreRelease(Handle semaphore, int32_t release_count) {
  counters.releases.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle || release_count < 1) return FailWith(ERROR_INVALID_PARAMETER);
  return ReleaseSemaphore(H(semaphore), release_count, nullptr) != FALSE;
}

bool SemaphoreWait(Handle semaphore) {
  counters.waits.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle) return FailWith(ERROR_INVALID_HANDLE);
  DWORD result = WaitForSingleObject(H(semaphore), 0);
  if (result == WAIT_OBJECT_0) return true;
  if (result != WAIT_TIMEOUT) return false;
  result = WaitForSingleObject(H(semaphore), INFINITE);
  if (result != WAIT_OBJECT_0) return false;
  counters.wakeups.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool SemaphoreClose(Handle semaphore) {
  counters.closes.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle) return FailWith(ERROR_INVALID_HANDLE);
  return ::CloseHandle(H(semaphore)) != FALSE;
}

SemaphoreCallCounts GetSemaphoreCallCounts() {
  SemaphoreCallCounts result;
  result.creates = counters.creates.load(std::memory_order_relaxed);
  result.releases = counters.releases.load(std::memory_order_relaxed);
  result.waits = counters.waits.load(std::memory_order_relaxed);
  result.closes = counters.closes.load(std::memory_order_relaxed);
  result.wakeups = counters.wakeups.load(std::memory_order_relaxed);
  return result;
}

void SetSemaphoreCreateFailureForTesting(bool fail) {
  fail_creates.store(fail, std::memory_order_relaxed);
}

}  // namespace platform
