/*
 * Starts, waits for, ends and identifies processes through pidfds, so a process handle here is a
 * file descriptor. SpawnProcess places the child's descriptors at the numbers InheritedHandleValue
 * computes; a caller can ask the same function which number to tell the child, so the two must
 * keep agreeing. The handle it returns comes from OpenProcessById and serves WaitForProcess,
 * TerminateProcess and ProcessIdOf. Waiting for an ended child also reaps it, after which its id
 * can no longer be read.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/failure.h"
#include "platform/handle_linux.h"
#include "platform/last_error.h"
#include "platform/process/process.h"
#include "platform/text/utf_conversions.h"

extern char** environ;

namespace platform::process {

namespace {

using linux_impl::Fd;
using platform::internal::Fail;
using platform::internal::FailHandle;

bool FailWith(int error) { return platform::internal::FailWith(static_cast<uint32_t>(error)); }

// F_GETFD fails on a closed descriptor, which makes it a test of whether the stream exists.
Handle StandardHandle(int fd) { return fcntl(fd, F_GETFD) >= 0 ? fd : kInvalidHandle; }

// Returns the standard slot, 0 to 2, that a handle fills in the new program, or -1. The invalid
// handle is ruled out first because unset standard fields hold the same value and would match it.
int StandardSlot(const SpawnHandles& spawn, Handle handle) {
  if (handle == kInvalidHandle) return -1;
  if (handle == spawn.std_input) return 0;
  if (handle == spawn.std_output) return 1;
  if (handle == spawn.std_error) return 2;
  return -1;
}

// Counts the handles that take numbers from 3 upward; SpawnProcess derives from it the first
// number past that range.
size_t NonStandardCount(const SpawnHandles& spawn) {
  size_t count = 0;
  for (Handle handle : spawn.inherited)
    if (StandardSlot(spawn, handle) < 0) ++count;
  return count;
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  // pthread_atfork returns its error instead of setting errno, so the value is stored directly.
  const int error = pthread_atfork(prepare, parent, child);
  if (error != 0) {
    SetLastError(static_cast<uint32_t>(error));
    return false;
  }
  return true;
}

std::u16string ProgramFileName(std::u16string_view name) { return std::u16string(name); }

bool IsThreadInLoaderLock() { return false; }

Handle OpenOwnProcess() { return OpenProcessById(static_cast<uint32_t>(getpid())); }

// The pidfd stays tied to this one process even if its id is reused later, and the kernel opens it
// close-on-exec.
Handle OpenProcessById(uint32_t process_id) {
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0);
  return fd >= 0 ? static_cast<Handle>(fd) : FailHandle();
}

uint32_t ProcessIdOf(Handle process) {
  char path[64];
  // The kernel lists a pidfd's process id on a "Pid:" line here. The value is -1 once the process
  // is reaped, and a descriptor of another kind has no such line and leaves pid at 0; both end as
  // EBADF below.
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", Fd(process));
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    Fail();
    return 0;
  }
  char line[256];
  long pid = 0;
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "Pid:", 4) == 0) {
      pid = strtol(line + 4, nullptr, 10);
      break;
    }
  }
  fclose(file);
  if (pid <= 0) {
    SetLastError(EBADF);
    return 0;
  }
  return static_cast<uint32_t>(pid);
}

Handle StandardInput() { return StandardHandle(0); }
Handle StandardOutput() { return StandardHandle(1); }
Handle StandardError() { return StandardHandle(2); }

// Standard handles take their slot, and the others are numbered from 3 in list order. With a, the
// standard output and b listed, the values are 3, 1 and 4. The index must be below
// inherited.size().
Handle InheritedHandleValue(const SpawnHandles& spawn, size_t index) {
  const int slot = StandardSlot(spawn, spawn.inherited[index]);
  if (slot >= 0) return slot;
  Handle value = 3;
  for (size_t i = 0; i < index; ++i)
    if (StandardSlot(spawn, spawn.inherited[i]) < 0) ++value;
  return value;
}

bool SpawnProcess(std::u16string_view program, std::u16string_view command_line,
                  const SpawnHandles& handles, Handle* process, uint32_t* process_id) {
  const std::string path = text::Utf16ToUtf8Lossy(program);
  // Never a search of the program path list: a relative name could start
  // whatever program a directory on it holds.
  if (path.empty() || path[0] != '/') return FailWith(EINVAL);

  std::vector<std::string> arguments;
  for (const std::u16string& argument : SplitCommandLine(command_line))
    arguments.push_back(text::Utf16ToUtf8Lossy(argument));
  // A program expects its own name as the first argument, so an empty command line still supplies
  // one.
  if (arguments.empty()) arguments.push_back(path);
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must not change or go away before posix_spawn
  // returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Every inherited handle is first copied above the range the program will
  // see, so that placing one never overwrites another; the program then
  // gets exactly the placed handles.
  const int first_free = 3 + static_cast<int>(NonStandardCount(handles));
  // With two non-standard handles the targets are 3 and 4 and first_free is 5, so each copy is
  // numbered 5 or higher.
  std::vector<int> copies;
  auto close_copies = [&copies] {
    for (int fd : copies) close(fd);
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool standard_placed[3] = {false, false, false};
  int error = 0;
  for (size_t i = 0; i < handles.inherited.size() && error == 0; ++i) {
    const Handle handle = handles.inherited[i];
    // Close-on-exec keeps the copy out of programs that other threads start meanwhile. A copy's
    // number never equals its target, so dup2 in the child makes a real duplicate, without that
    // flag.
    const int copy = fcntl(Fd(handle), F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) {
      error = errno;
      break;
    }
    copies.push_back(copy);
    const int target = static_cast<int>(InheritedHandleValue(handles, i));
    if (target < 3) standard_placed[target] = true;
    error = posix_spawn_file_actions_adddup2(&actions, copy, target);
  }
  // A slot with no listed handle gets /dev/null. Left alone, it would pass on this process's own
  // stream; left closed, the program's next open could land on it.
  for (int slot = 0; slot < 3 && error == 0; ++slot) {
    if (!standard_placed[slot])
      error = posix_spawn_file_actions_addopen(&actions, slot, "/dev/null",
                                               slot == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Actions run in the order they were added, so this comes after the copies are placed. It closes
  // them in the child along with everything else from first_free up.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  // Blocked and ignored signals survive exec. Clearing the mask and restoring the defaults keeps
  // this process's settings, such as the one IgnoreBrokenPipes makes, out of the new program.
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (error == 0)
    error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Needed on success too: a copy of a pipe's write end left open here would keep the reader from
  // ever seeing the end.
  close_copies();
  if (error != 0) return FailWith(error);

  const Handle handle = OpenProcessById(static_cast<uint32_t>(pid));
  // Without a handle the caller could not manage the child, so it is killed and reaped. The error
  // is saved first because the cleanup calls may overwrite it.
  if (handle == kInvalidHandle) {
    const uint32_t saved = platform::GetLastError();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastError(saved);
    return false;
  }
  *process = handle;
  *process_id = static_cast<uint32_t>(pid);
  return true;
}

bool WaitForProcess(Handle process, uint32_t timeout_ms, int* exit_code) {
  struct pollfd entry = {Fd(process), POLLIN, 0};
  int result;
  do {
    // A pidfd becomes readable when its process ends, so poll can wait for it with a timeout.
    result = poll(&entry, 1, timeout_ms == ipc::kInfinite ? -1 : static_cast<int>(timeout_ms));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Fail();
  if (result == 0) return FailWith(static_cast<int>(ipc::kErrorTimeout));
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  // WEXITED without WNOWAIT reaps the child. ECHILD means the process is not a child of this one
  // or was already reaped: it has ended, but its status is unknown and reported as -1.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(Fd(process)), &info, WEXITED) != 0) {
    if (errno != ECHILD) return Fail();
    if (exit_code != nullptr) *exit_code = -1;
    return true;
  }
  // For example, exit status 4 gives 4, and a death by SIGKILL (9) gives 137.
  if (exit_code != nullptr)
    *exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

bool TerminateProcess(Handle process) {
  // Signalling through the pidfd cannot hit another process that has since received the same id.
  return syscall(SYS_pidfd_send_signal, Fd(process), SIGKILL, nullptr, 0) == 0 || Fail();
}

// _exit runs no exit handlers and flushes no stdio buffers, which keeps it usable in a signal
// handler.
void TerminateCurrentProcess(uint32_t exit_code) { _exit(static_cast<int>(exit_code)); }

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

bool AllowMemoryReadsBy(uint32_t process_id) {
  // The system keeps one such permission per process, so a later call replaces the earlier one.
  if (prctl(PR_SET_PTRACER, static_cast<unsigned long>(process_id), 0, 0, 0) == 0) return true;
  // Without the restricting module every process of this user may read.
  return errno == EINVAL || Fail();
}

bool RegisterRuntimeExceptionModule(std::u16string_view module_path,
                                    const void* registration_record) {
  const std::u16string directory = ipc::PipeDirectory();
  if (directory.empty()) return false;
  const std::string path = text::Utf16ToUtf8Lossy(directory) + "wer_" + std::to_string(getpid());
  // Append mode keeps the records of earlier calls, and mode 0600 limits a newly created file to
  // this user.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail();
  char address[32];
  snprintf(address, sizeof(address), "0x%llx ",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(registration_record)));
  // A record at 0x1000 for /opt/a.so gives the line "0x1000 /opt/a.so". It is built whole so that
  // a single write appends it.
  const std::string line = address + text::Utf16ToUtf8Lossy(module_path) + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved before close, which may change errno.
  const int error = errno;
  close(fd);
  if (!written) return FailWith(error == 0 ? EIO : error);
  return true;
}

}  // namespace platform::process
