// The system half of the task-memory layer, for its portable half
// (task_memory.cc), which puts the failure seam in front of it.
#ifndef PLATFORM_CRASH_TASK_MEMORY_INTERNAL_H_
#define PLATFORM_CRASH_TASK_MEMORY_INTERNAL_H_

#include <cstddef>

namespace platform::crash::internal {

// The system's task allocator: size bytes (size above 0), or null.
void* SystemTaskMemAlloc(size_t size);

}  // namespace platform::crash::internal

#endif  // PLATFORM_CRASH_TASK_MEMORY_INTERNAL_H_
