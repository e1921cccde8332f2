// The C library's allocator stands in for the task allocator.
#include <cstdlib>

#include "platform/crash/task_memory.h"
#include "platform/crash/task_memory_internal.h"

namespace platform::crash {

void* internal::SystemTaskMemAlloc(size_t size) { return malloc(size); }

void TaskMemFree(void* block) { free(block); }

}  // namespace platform::crash
