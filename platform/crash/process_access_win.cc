/*
 * Wraps the system's calls on another process's memory, handles and threads. Exact-size reads and
 * writes treat a short transfer as a failure, while the read that reports a count retries in steps
 * of at most a page to save the readable start of a range. The system's last error is left for the
 * caller, except where a short count needs one.
 */
#include "platform/win_api.h"

#include <algorithm>

#include "platform/crash/process_access.h"
#include "platform/handle_win.h"
#include "platform/last_error.h"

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

bool ReadProcessMemory(Handle process, uint64_t address, void* buffer, size_t size, size_t* read) {
  *read = 0;
  if (size == 0) return true;
  SIZE_T got = 0;
  // A failed call that still delivered bytes counts as a partial read.
  if (::ReadProcessMemory(H(process), reinterpret_cast<const void*>(address), buffer, size, &got) ||
      got != 0) {
    *read = got;
    return true;
  }
  // A read across an unmapped page fails whole: read what comes before it.
  const size_t page = 4096;
  size_t done = 0;
  uint64_t at = address;
  // No step crosses a page boundary, so an unreadable page costs only its own step. Reading 6000
  // bytes from 0x1F00 takes 256, then 4096, then 1648; if the second step fails, 256 are reported.
  while (done < size) {
    const size_t step = std::min<size_t>(size - done, page - (at % page));
    SIZE_T part = 0;
    if (!::ReadProcessMemory(H(process), reinterpret_cast<const void*>(at),
                             static_cast<char*>(buffer) + done, step, &part) ||
        part == 0) {
      break;
    }
    done += part;
    at += part;
  }
  if (done == 0) {
    // A step that succeeds with no bytes may leave no error code, so one is supplied.
    if (::GetLastError() == 0) SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  *read = done;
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
  // DUPLICATE_SAME_ACCESS makes the system ignore the access mask of 0; FALSE keeps child
  // processes from inheriting the copy.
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
  // This opens a real handle, which has to be closed; the right asked for is enough for
  // GetThreadId.
  return win_impl::ToHandle(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id));
}

}  // namespace platform::crash
