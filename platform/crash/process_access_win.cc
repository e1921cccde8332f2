#include "platform/win_api.h"

#include "platform/crash/process_access.h"
#include "platform/handle_win.h"

namespace platform::crash {

using win_impl::H;

bool ReadProcessMemory(Handle process, uint64_t address, void* buffer, size_t size) {
  SIZE_T got = 0;
  if (!::ReadProcessMemory(H(process), reinterpret_cast<const void*>(address), buffer, size,
                           &got)) {
    return false;
  }
  if (got != size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  return true;
}

bool WriteProcessMemory(Handle process, uint64_t address, const void* data, size_t size) {
  SIZE_T wrote = 0;
  if (!::WriteProcessMemory(H(process), reinterpret_cast<void*>(address), data, size, &wrote)) {
    return false;
  }
  if (wrote != size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  return true;
}

Handle DuplicateHandleFromProcess(Handle process, int64_t source_handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(H(process), reinterpret_cast<HANDLE>(source_handle), GetCurrentProcess(),
                       &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(copy);
}

uint32_t GetThreadId(Handle thread) {
  if (thread == kInvalidHandle || thread == 0) return 0;
  return ::GetThreadId(H(thread));
}

Handle ThreadHandleFromId(uint32_t thread_id) {
  return win_impl::ToHandle(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id));
}

}  // namespace platform::crash
