// What the system halves of the thread layer share with its portable half
// (thread.cc), which counts the yields and holds the per-thread storage
// fault seam before it calls the system half.
#ifndef PLATFORM_THREAD_THREAD_INTERNAL_H_
#define PLATFORM_THREAD_THREAD_INTERNAL_H_

#include "platform/thread/thread.h"

namespace platform::internal {

// The system calls; each sets the last error when it fails.
void SystemYieldProcessor();
TlsSlot SystemTlsAllocate(ThreadExitCallback on_thread_exit);
bool SystemTlsFree(TlsSlot slot);
bool SystemTlsSetValue(TlsSlot slot, void* value);

}  // namespace platform::internal

#endif  // PLATFORM_THREAD_THREAD_INTERNAL_H_
