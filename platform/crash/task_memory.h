// Memory that the crash library hands to its host, which releases it
// through the library's export for that (the task allocator of the platform
// the library was shaped after: CoTaskMemAlloc and CoTaskMemFree). Safe on
// any thread.
#ifndef PLATFORM_CRASH_TASK_MEMORY_H_
#define PLATFORM_CRASH_TASK_MEMORY_H_

#include <cstddef>

namespace platform::crash {

// A block of at least size bytes (also for size 0), or null.
void* TaskMemAlloc(size_t size);
// Releases a block of TaskMemAlloc; null does nothing.
void TaskMemFree(void* block);

// Test seam: of the next calls of TaskMemAlloc, the first `skip` succeed,
// the next `count` fail, later ones succeed again. Process-wide.
void SetTaskMemAllocFailuresForTesting(int skip, int count);

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_TASK_MEMORY_H_
