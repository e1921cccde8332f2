/*
 * Reaches into another process by its pid or through its pidfd. The memory calls turn the process
 * handle into a pid, describe one local and one remote range, and let the kernel copy between them
 * in a single system call; handle copies go straight through the pidfd. Thread handles are plain
 * numbers here, so converting between them and thread ids makes no system call.
 */
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crash/process_access.h"
#include "platform/failure.h"
#include "platform/handle_linux.h"
#include "platform/last_error.h"
#include "platform/process/process.h"

namespace platform::crash {
namespace {

bool Fail(int error) { return platform::internal::FailWith(static_cast<uint32_t>(error)); }

// A negative handle gives 0 without a lookup, and the memory calls turn 0 into EBADF.
pid_t PidOf(Handle process) {
  return process < 0 ? 0 : static_cast<pid_t>(process::ProcessIdOf(process));
}

}  // namespace

bool ReadProcessMemory(Handle process, uint64_t address, void* buffer, size_t size) {
  const pid_t pid = PidOf(process);
  if (pid == 0) return Fail(EBADF);
  struct iovec local = {buffer, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (got < 0) return Fail(errno);
  // A short copy fails too: 4096 of 8192 bytes gives EFAULT, though the buffer already holds the
  // first part.
  return static_cast<size_t>(got) == size || Fail(EFAULT);
}

bool ReadProcessMemory(Handle process, uint64_t address, void* buffer, size_t size, size_t* read) {
  *read = 0;
  if (size == 0) return true;
  const pid_t pid = PidOf(process);
  if (pid == 0) return Fail(EBADF);
  // The kernel copies up to the first page it cannot read.
  struct iovec local = {buffer, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  // errno means something only after a negative result, so a count of 0 needs an error of its own.
  if (got <= 0) return got == 0 ? Fail(EFAULT) : Fail(errno);
  *read = static_cast<size_t>(got);
  return true;
}

bool WriteProcessMemory(Handle process, uint64_t address, const void* data, size_t size) {
  const pid_t pid = PidOf(process);
  if (pid == 0) return Fail(EBADF);
  struct iovec local = {const_cast<void*>(data), size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  const ssize_t wrote = process_vm_writev(pid, &local, 1, &remote, 1, 0);
  if (wrote < 0) return Fail(errno);
  // After a short write the bytes already copied stay in the target; false does not mean it is
  // unchanged.
  return static_cast<size_t>(wrote) == size || Fail(EFAULT);
}

Handle DuplicateHandleFromProcess(Handle process, int64_t source_handle) {
  // The system call takes int descriptors. Without the upper bound the cast could name a different
  // one: 4294967299 would become 3.
  if (process < 0 || source_handle < 0 || source_handle > INT32_MAX) {
    Fail(EBADF);
    return kInvalidHandle;
  }
  // The copy is close-on-exec.
  const long fd =
      syscall(SYS_pidfd_getfd, static_cast<int>(process), static_cast<int>(source_handle), 0);
  if (fd < 0) {
    Fail(errno);
    return kInvalidHandle;
  }
  return static_cast<Handle>(fd);
}

uint32_t GetThreadId(Handle thread) {
  return thread > 0 && thread <= INT32_MAX ? static_cast<uint32_t>(thread) : 0;
}

Handle ThreadHandleFromId(uint32_t thread_id) { return static_cast<Handle>(thread_id); }

}  // namespace platform::crash
