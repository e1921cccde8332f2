// What the system halves of the debugger layer share with its portable half
// (debugger.cc), which holds the test override of IsDebuggerPresent.
#ifndef PLATFORM_DEBUGGER_INTERNAL_H_
#define PLATFORM_DEBUGGER_INTERNAL_H_

namespace platform::internal {

// Whether the system sees a debugger attached; without locks or allocation.
bool SystemIsDebuggerPresent();

}  // namespace platform::internal

#endif  // PLATFORM_DEBUGGER_INTERNAL_H_
