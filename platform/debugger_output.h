// Debugger output: text for an attached debugger. Linux has no such channel,
// so writing is a no-op unless a test installed a hook. Thread-safe.
#ifndef PLATFORM_DEBUGGER_OUTPUT_H_
#define PLATFORM_DEBUGGER_OUTPUT_H_

namespace platform {

// Passes a NUL-terminated text to the debugger. `text` is only borrowed.
void OutputDebugString(const char* text);

// Receives every text given to OutputDebugString while installed.
using DebuggerOutputHook = void (*)(const char* text);

// Installs `hook` (null removes it) and returns the previous hook. The hook
// may run on any thread and must not log.
DebuggerOutputHook SetDebuggerOutputHookForTesting(DebuggerOutputHook hook);

}  // namespace platform

#endif  // PLATFORM_DEBUGGER_OUTPUT_H_
