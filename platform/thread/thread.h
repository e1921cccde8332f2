// Threads: processor count, the calling thread's id, yielding and sleeping,
// starting a detached thread, and per-thread storage slots with an exit
// callback. Each operation maps to one call of the platform the libraries
// were shaped after (GetActiveProcessorCount, GetCurrentThreadId, Sleep,
// CreateThread, TlsAlloc...); this is the Linux version. Every function is
// safe to call from any thread and none but StartDetachedThread allocates
// from the general heap. Failures return the value named below and set the thread's last
// error (platform/last_error.h).
#ifndef PLATFORM_THREAD_THREAD_H_
#define PLATFORM_THREAD_THREAD_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Number of logical processors this process may run on; 0 when unknown.
int LogicalProcessorCount();

// The kernel's id of the calling thread.
int64_t CurrentThreadId();

// Gives up the rest of the time slice.
void YieldProcessor();
// YieldProcessor calls made so far in this process, by any thread; lets
// tests see when a spinning thread starts to yield.
uint64_t YieldProcessorCallCount();

// Sleeps for ms whole milliseconds; 0 only gives up the time slice.
void SleepMilliseconds(uint32_t ms);

// Makes every running thread of the process pass a full memory barrier
// before this returns (FlushProcessWriteBuffers), so that a thread's plain
// stores become visible to the caller, or the thread sees the caller's
// earlier stores. Code that relies on it fences only with a compiler
// barrier on its other side. False, doing nothing, where the system has no
// such call (ProcessWriteBufferFlushAvailable() is false): the other side
// must then fence for real. The first call of either function sets it up.
bool FlushProcessWriteBuffers();
bool ProcessWriteBufferFlushAvailable();

// Starts a detached thread that runs main(argument); the thread's
// resources go when main returns. False when no thread could be made
// (argument is then still the caller's).
using ThreadMain = void (*)(void* argument);
bool StartDetachedThread(ThreadMain main, void* argument);

// Per-thread storage. Each slot starts null on every thread. At thread exit
// on_thread_exit (when not null) runs once for each slot in which the
// exiting thread holds a non-null value, with that value; the slot already
// reads null then. TlsAllocate gives kTlsOutOfIndexes when no slot is left;
// TlsSetValue and TlsFree return false on failure (kTlsOutOfIndexes among
// them). TlsGetValue reads null for kTlsOutOfIndexes or a freed slot.
using TlsSlot = uint32_t;
inline constexpr TlsSlot kTlsOutOfIndexes = 0xFFFFFFFFu;
using ThreadExitCallback = void (*)(void* value);
TlsSlot TlsAllocate(ThreadExitCallback on_thread_exit);
bool TlsFree(TlsSlot slot);
void* TlsGetValue(TlsSlot slot);
bool TlsSetValue(TlsSlot slot, void* value);

// Makes every later call of one per-thread storage operation fail with
// `error` as its last error (0 clears the fault), without touching the
// system's slots. Process-wide; for tests of the callers' failure paths.
enum class TlsOperation { kAllocate, kSetValue, kFree };
void SetTlsFaultForTesting(TlsOperation operation, uint32_t error);

}  // namespace platform

#endif  // PLATFORM_THREAD_THREAD_H_
