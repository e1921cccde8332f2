// Creation and reclaiming of thread identity records: taken from a free
// list under a spin lock, or allocated 256-byte aligned from the low-level
// allocator; returned to the free list when their thread exits.
#ifndef KEEL_SYNCHRONIZATION_INTERNAL_CREATE_THREAD_IDENTITY_H_
#define KEEL_SYNCHRONIZATION_INTERNAL_CREATE_THREAD_IDENTITY_H_

#include "keel/base/thread_identity.h"

namespace keel::synchronization_internal {

// The calling thread's identity, created on first use.
base_internal::ThreadIdentity* GetOrCreateCurrentThreadIdentity();

// Records on the free list, for tests.
int FreeThreadIdentityCountForTesting();

}  // namespace keel::synchronization_internal

#endif  // KEEL_SYNCHRONIZATION_INTERNAL_CREATE_THREAD_IDENTITY_H_
