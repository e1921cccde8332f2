// The portable half of the semaphore layer: the call counters, the
// argument checks and the creation failure seam.
#include <atomic>
#include <cstdint>

#include "platform/failure.h"
#include "platform/last_error.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/semaphore_internal.h"

namespace platform {
namespace {

// Tallies shared by the whole process. Each one is exact, but relaxed ordering ties none of them
// to another or to the semaphore's own state.
struct Counters {
  std::atomic<uint64_t> creates{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> closes{0};
  std::atomic<uint64_t> wakeups{0};
};
// Constant initialization makes the counters usable even from constructors of static objects that
// run before main.
constinit Counters counters;
constinit std::atomic<bool> fail_creates{false};

using internal::FailWith;

}  // namespace

void internal::CountSemaphoreWakeup() { counters.wakeups.fetch_add(1, std::memory_order_relaxed); }

Handle SemaphoreCreate(int32_t initial_count, int32_t maximum_count) {
  // Counting comes before every check, so refused and deliberately failed creations are included.
  counters.creates.fetch_add(1, std::memory_order_relaxed);
  if (fail_creates.load(std::memory_order_relaxed)) {
    SetLastError(internal::kSemaphoreErrorNoneLeft);
    return kInvalidHandle;
  }
  // For example, 2 of at most 1 and 0 of at most 0 are refused, while 0 of at most 1 passes.
  if (maximum_count < 1 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(internal::kSemaphoreErrorInvalidParameter);
    return kInvalidHandle;
  }
  return internal::SystemSemaphoreCreate(initial_count, maximum_count);
}

bool SemaphoreRelease(Handle semaphore, int32_t release_count) {
  counters.releases.fetch_add(1, std::memory_order_relaxed);
  // Both refusals report the parameter code here, whereas wait and close report a bad handle with
  // the handle code.
  if (semaphore == kInvalidHandle || release_count < 1) {
    return FailWith(internal::kSemaphoreErrorInvalidParameter);
  }
  return internal::SystemSemaphoreRelease(semaphore, release_count);
}

bool SemaphoreWait(Handle semaphore) {
  counters.waits.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle) return FailWith(internal::kSemaphoreErrorInvalidHandle);
  return internal::SystemSemaphoreWait(semaphore);
}

bool SemaphoreClose(Handle semaphore) {
  counters.closes.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle) return FailWith(internal::kSemaphoreErrorInvalidHandle);
  return internal::SystemSemaphoreClose(semaphore);
}

// The five loads are separate, so calls on other threads may land between them. Exact differences
// need a moment when no other thread uses semaphores.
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
  // A creation racing with this store may see either setting.
  fail_creates.store(fail, std::memory_order_relaxed);
}

}  // namespace platform
