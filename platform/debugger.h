// The attached debugger: whether the process is being debugged, and a
// breakpoint trap that stops in it, one operation per call of the platform
// the libraries were shaped after (IsDebuggerPresent, DebugBreak). Safe on
// any thread; neither call allocates, so both may be used on a fatal path.
#ifndef PLATFORM_DEBUGGER_H_
#define PLATFORM_DEBUGGER_H_

namespace platform {

// True while a debugger is attached (on Linux: /proc/self/status names a
// tracer), unless a test override is set.
bool IsDebuggerPresent();

// A breakpoint trap (SIGTRAP on Linux): stops in the attached debugger and
// returns when it lets the program go on; without a debugger (or a handler
// for the trap) the process ends.
void DebugBreak();

// Makes IsDebuggerPresent answer 1 (attached) or 0 (not attached); -1 goes
// back to asking the system. Process-wide; for tests, which pair it with a
// handler for the trap that stands in for the debugger.
void SetDebuggerPresentOverrideForTesting(int present);

}  // namespace platform

#endif  // PLATFORM_DEBUGGER_H_
