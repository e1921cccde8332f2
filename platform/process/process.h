// Processes for the crash library and its handler program: this process's id, starting a program
// with an explicit set of inherited handles, process handles, ending a process, allowing a chosen
// process to read this one's memory (platform/crash/process_access.h reads it), the debugger break.
// Each operation maps to one call of the platform the crash library was shaped after (CreateProcess
// with a handle list, OpenProcess, TerminateProcess); this is the Linux
// version, over posix_spawn and pidfd. Failures return the value named below
// and set the thread's last error. Safe on any thread; TerminateCurrentProcess is also safe
// inside a signal handler.
#ifndef PLATFORM_PROCESS_PROCESS_H_
#define PLATFORM_PROCESS_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debugger.h"
#include "platform/handle.h"
#include "platform/ipc/pipes.h"

namespace platform::process {

// The id of this process.
uint32_t CurrentProcessId();

// Has `prepare` run in the thread that forks, before the fork, and `parent`
// and `child` after it in the two processes (handlers registered later run
// their `prepare` first and their `parent` and `child` last). A system
// without fork keeps nothing and returns true. False when the handlers
// could not be kept.
bool AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// A handle of this process that another process may use to wait for it,
// end it and find its id.
Handle OpenOwnProcess();
// A handle of the process with that id.
Handle OpenProcessById(uint32_t process_id);
// The id of the process a handle names; 0 on failure.
uint32_t ProcessIdOf(Handle process);

// The standard handles of this process (kInvalidHandle where there is none).
Handle StandardInput();
Handle StandardOutput();
Handle StandardError();

// What the new program receives. Each handle in `inherited` is available to
// it under the value InheritedHandleValue gives; the standard handles are
// its standard input, output and error when they also appear in
// `inherited`, and nothing otherwise. No other handle of this process
// reaches the program.
struct SpawnHandles {
  Handle std_input = kInvalidHandle;
  Handle std_output = kInvalidHandle;
  Handle std_error = kInvalidHandle;
  std::vector<Handle> inherited;
};
// The value the i-th handle of spawn.inherited has in the new program.
Handle InheritedHandleValue(const SpawnHandles& spawn, size_t index);

// Starts program (an absolute path; no search of a program path list) with
// the arguments that command_line holds, split by the quoting rules of
// crashkit::AppendQuotedArgument. *process receives a handle of the new
// program, *process_id its id.
bool SpawnProcess(std::u16string_view program, std::u16string_view command_line,
                  const SpawnHandles& handles, Handle* process, uint32_t* process_id);

// The file name of the program called name on this system: name itself
// here, name with ".exe" on Windows.
std::u16string ProgramFileName(std::u16string_view name);

// Splits a command line into its arguments (the inverse of the quoting of
// crashkit::AppendQuotedArgument).
std::vector<std::u16string> SplitCommandLine(std::u16string_view command_line);

// Waits at most timeout_ms for the process to end; false with ipc::kErrorTimeout
// while it runs. Needs a handle of a child of this process to learn how it
// ended: *exit_code receives its exit status, or 128 + the signal that
// ended it.
bool WaitForProcess(Handle process, uint32_t timeout_ms, int* exit_code);
// Ends another process at once. The exit code cannot be carried on this
// platform: the process ends by a kill signal.
bool TerminateProcess(Handle process);
// Ends this process with exit_code; only its low 8 bits are visible to a
// parent on this platform.
[[noreturn]] void TerminateCurrentProcess(uint32_t exit_code);

// A breakpoint trap: ends the process unless a debugger handles it
// (platform/debugger.h).
inline void DebugBreak() { ::platform::DebugBreak(); }

// Makes a write to a pipe or socket whose reader is gone fail instead of
// ending the process (on Linux, ignores SIGPIPE); for programs only.
void IgnoreBrokenPipes();

// True when the calling thread holds the loader's lock; never on Linux.
bool IsThreadInLoaderLock();

// Lets the process with that id read this process's memory (where the
// system restricts reads to debuggers, to that one process).
bool AllowMemoryReadsBy(uint32_t process_id);

// Records where the system's error-reporting process finds this process's
// registration record for the module that answers its callbacks. On this
// platform a line "0x<record address> <module path>" is appended to
// "wer_<process id>" in the private pipe directory.
bool RegisterRuntimeExceptionModule(std::u16string_view module_path,
                                    const void* registration_record);

}  // namespace platform::process

#endif  // PLATFORM_PROCESS_PROCESS_H_
