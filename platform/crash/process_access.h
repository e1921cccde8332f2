// What the error-reporting callbacks and the handler program do to a
// crashed process from another process: read and write its memory, take
// copies of its handles, and name the faulting thread. Shaped after ReadProcessMemory,
// WriteProcessMemory, DuplicateHandle and GetThreadId; this is the Linux version, where a process
// handle is a pidfd, a thread handle carries the thread id, and memory and handles are reached with
// process_vm_readv/writev and pidfd_getfd (the caller needs the right to trace the process).
// Failures set the thread's last error. Safe on any thread.
#ifndef PLATFORM_CRASH_PROCESS_ACCESS_H_
#define PLATFORM_CRASH_PROCESS_ACCESS_H_

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace platform::crash {

using platform::Handle;
using platform::kInvalidHandle;

// True only when all size bytes were copied.
bool ReadProcessMemory(Handle process, uint64_t address, void* buffer, size_t size);
// As much of the size bytes as can be read from address on: a read that
// meets an unreadable page stops there. *read receives how many bytes
// arrived; false (with *read 0) when none did. size 0 reads nothing and
// succeeds.
bool ReadProcessMemory(Handle process, uint64_t address, void* buffer, size_t size, size_t* read);
bool WriteProcessMemory(Handle process, uint64_t address, const void* data, size_t size);

// A handle of this process for the same object as the handle value
// source_handle of process; kInvalidHandle on failure. Not inherited by
// child programs.
Handle DuplicateHandleFromProcess(Handle process, int64_t source_handle);

// The id of the thread a thread handle names; 0 for an invalid handle.
uint32_t GetThreadId(Handle thread);
// A thread handle for a thread id.
Handle ThreadHandleFromId(uint32_t thread_id);

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_PROCESS_ACCESS_H_
