// The per-thread semaphore that a blocked mutex waiter sleeps on. It lives
// in the thread identity record: an exclusive lock, a condition and two
// counts. Posts accumulate; each successful wait consumes one.
#ifndef KEEL_SYNCHRONIZATION_INTERNAL_PER_THREAD_SEM_H_
#define KEEL_SYNCHRONIZATION_INTERNAL_PER_THREAD_SEM_H_

#include "keel/base/thread_identity.h"
#include "keel/synchronization/kernel_timeout.h"

namespace keel::synchronization_internal {

class PerThreadSem {
 public:
  // Constructs the semaphore state of a fresh identity record.
  static void Init(base_internal::ThreadIdentity* identity);
  // Adds one wake-up for identity's thread.
  static void Post(base_internal::ThreadIdentity* identity);
  // Waits for a post of the calling thread (which must have an identity);
  // false when the timeout passed first.
  static bool Wait(KernelTimeout t);

  PerThreadSem() = delete;
};

}  // namespace keel::synchronization_internal

#endif  // KEEL_SYNCHRONIZATION_INTERNAL_PER_THREAD_SEM_H_
