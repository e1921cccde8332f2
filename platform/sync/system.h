// Operating-system services of the base library's threading and time code:
// processor facts, thread ids, yielding and sleeping, the system and
// monotonic clocks, the time-stamp counter, page allocation and the
// per-thread storage slot. Every function is safe to call from any thread
// and none of them allocates from the general heap.
#ifndef PLATFORM_SYNC_SYSTEM_H_
#define PLATFORM_SYNC_SYSTEM_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Number of logical processors this process may run on; 0 when unknown.
int LogicalProcessorCount();

// Frequency of the time-stamp counter in Hz, measured once against the
// monotonic clock (there is no registry value to read it from here);
// 0 when it cannot be measured.
double NominalProcessorFrequencyHz();

// The kernel's id of the calling thread.
int64_t CurrentThreadId();

// Gives up the rest of the time slice.
void YieldProcessor();

// Sleeps for ms whole milliseconds; 0 only gives up the time slice.
void SleepMilliseconds(uint32_t ms);

// System time in microseconds since the Unix epoch.
int64_t SystemTimeMicros();

// A monotonic counter and its ticks per second.
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Reads the processor's time-stamp counter (a monotonic substitute on
// processors that have none).
uint64_t ReadTimeStampCounter();

// The granularity in which AllocatePages hands out memory.
size_t AllocationGranularity();

// Reserves and commits size bytes of zeroed read-write memory; null on
// failure. The memory is never returned.
void* AllocatePages(size_t size);

// One process-wide per-thread storage slot whose exit callback runs on each
// exiting thread that left a non-null value in it.
using TlsSlot = uint32_t;
inline constexpr TlsSlot kTlsOutOfIndexes = 0xFFFFFFFFu;
TlsSlot TlsAllocate(void (*on_thread_exit)(void* value));
void TlsFree(TlsSlot slot);
void* TlsGetValue(TlsSlot slot);
bool TlsSetValue(TlsSlot slot, void* value);

}  // namespace platform

#endif  // PLATFORM_SYNC_SYSTEM_H_
