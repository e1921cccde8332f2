/*
 * Counts posts in a thread's identity record so that a post made before the wait is not lost. Init
 * builds the state in the record's raw storage and must run before Post or Wait. Both counts
 * change under the state's lock.
 */
#include "keel/synchronization/internal/per_thread_sem.h"

#include <new>

#include "keel/base/raw_logging.h"
#include "platform/sync/wait_lock.h"

namespace keel::synchronization_internal {
namespace {

struct Waiter {
  platform::WaitLock lock;
  int waiter_count = 0;
  int wakeup_count = 0;
};
static_assert(sizeof(Waiter) <= sizeof(base_internal::ThreadIdentity::WaiterState),
              "waiter state too small");
static_assert(alignof(Waiter) <= alignof(base_internal::ThreadIdentity::WaiterState),
              "waiter state under-aligned");

Waiter* GetWaiter(base_internal::ThreadIdentity* identity) {
  return std::launder(reinterpret_cast<Waiter*>(identity->waiter_state.data));
}

}  // namespace

void PerThreadSem::Init(base_internal::ThreadIdentity* identity) {
  new (identity->waiter_state.data) Waiter;
}

void PerThreadSem::Post(base_internal::ThreadIdentity* identity) {
  Waiter* w = GetWaiter(identity);
  w->lock.Lock();
  ++w->wakeup_count;
  // With no sleeper the count alone is enough: the next Wait sees it and returns without sleeping.
  if (w->waiter_count != 0) w->lock.WakeOne();
  w->lock.Unlock();
}

bool PerThreadSem::Wait(KernelTimeout t) {
  base_internal::ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  Waiter* w = GetWaiter(identity);
  w->lock.Lock();
  ++w->waiter_count;
  while (w->wakeup_count == 0) {
    // The time left is recomputed on each pass, so a wake-up without a post does not extend the
    // deadline.
    const uint32_t rc = w->lock.SleepCondition(t.MillisecondsFromNow());
    if (rc == platform::WaitLock::kTimeout) {
      --w->waiter_count;
      w->lock.Unlock();
      return false;
    }
    if (rc != 0)
      RAW_LOG(FATAL, "SleepConditionVariableSRW failed: %lu", static_cast<unsigned long>(rc));
  }
  --w->wakeup_count;
  --w->waiter_count;
  w->lock.Unlock();
  return true;
}

}  // namespace keel::synchronization_internal
