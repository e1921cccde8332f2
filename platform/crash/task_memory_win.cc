// The COM task allocator: the host frees what it is handed with
// CoTaskMemFree (or the library's own export).
#include "platform/win_api.h"
// objbase.h declares the task allocator.
#include <objbase.h>

#include "platform/crash/task_memory.h"
#include "platform/crash/task_memory_internal.h"

namespace platform::crash {

void* internal::SystemTaskMemAlloc(size_t size) { return CoTaskMemAlloc(size); }

void TaskMemFree(void* block) { CoTaskMemFree(block); }

}  // namespace platform::crash
