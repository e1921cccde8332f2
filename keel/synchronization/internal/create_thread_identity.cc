/*
 * Gives the calling thread its ThreadIdentity, creating it on first use from a free list or, when
 * that is empty, from new memory. ReclaimThreadIdentity is registered along with the identity and
 * puts it back on the list for another thread. Identities are reused and not freed here, and
 * freelist_lock guards the list's head and links.
 */
#include "keel/synchronization/internal/create_thread_identity.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "keel/base/low_level_alloc.h"
#include "keel/base/spinlock.h"
#include "keel/synchronization/internal/per_thread_sem.h"

namespace keel::synchronization_internal {
namespace {

using base_internal::PerThreadSynch;
using base_internal::ThreadIdentity;

// constinit makes the lock usable before any dynamic initializer has run.
constinit base_internal::SpinLock freelist_lock(base_internal::SCHEDULE_KERNEL_ONLY);
ThreadIdentity* thread_identity_freelist = nullptr;

void ReclaimThreadIdentity(void* v) {
  ThreadIdentity* identity = static_cast<ThreadIdentity*>(v);
  // Must come before the push: once listed, the identity may be taken by another thread.
  base_internal::ClearCurrentThreadIdentity();
  base_internal::SpinLockHolder l(&freelist_lock);
  identity->next_free = thread_identity_freelist;
  thread_identity_freelist = identity;
}

void ResetThreadIdentityBetweenReuse(ThreadIdentity* identity) {
  PerThreadSynch* pts = &identity->per_thread_synch;
  pts->next = nullptr;
  pts->skip = nullptr;
  pts->may_skip = false;
  pts->wake = false;
  pts->cond_waiter = false;
  pts->maybe_unlocking = false;
  pts->suppress_fatal_errors = false;
  pts->priority = 0;
  // Relaxed is enough, as the identity is off the list and not yet registered.
  pts->state.store(PerThreadSynch::kAvailable, std::memory_order_relaxed);
  pts->waitp = nullptr;
  pts->readers = 0;
  identity->rescheduling_disabled_depth = 0;
  identity->next_free = nullptr;
}

ThreadIdentity* NewThreadIdentity() {
  ThreadIdentity* identity = nullptr;
  {
    // The lock covers just the pop; allocation and reset run outside it.
    base_internal::SpinLockHolder l(&freelist_lock);
    if (thread_identity_freelist != nullptr) {
      identity = thread_identity_freelist;
      thread_identity_freelist = thread_identity_freelist->next_free;
    }
  }
  if (identity == nullptr) {
    // The extra kAlignment - 1 bytes leave room to round up: with an alignment of 64, address 100
    // becomes 128.
    void* allocation = base_internal::LowLevelAlloc::Alloc(sizeof(ThreadIdentity) +
                                                           PerThreadSynch::kAlignment - 1);
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(allocation) + PerThreadSynch::kAlignment - 1) &
                        ~static_cast<uintptr_t>(PerThreadSynch::kAlignment - 1);
    identity = new (reinterpret_cast<void*>(aligned)) ThreadIdentity;
    // Reused identities skip this and get only the reset below.
    PerThreadSem::Init(identity);
  }
  ResetThreadIdentityBetweenReuse(identity);
  return identity;
}

}  // namespace

ThreadIdentity* GetOrCreateCurrentThreadIdentity() {
  ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) {
    identity = NewThreadIdentity();
    base_internal::SetCurrentThreadIdentity(identity, ReclaimThreadIdentity);
  }
  return identity;
}

int FreeThreadIdentityCountForTesting() {
  base_internal::SpinLockHolder l(&freelist_lock);
  int n = 0;
  for (ThreadIdentity* p = thread_identity_freelist; p != nullptr; p = p->next_free) ++n;
  return n;
}

}  // namespace keel::synchronization_internal
