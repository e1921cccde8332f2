// What the system halves of the debugger output layer share with its
// portable half (debugger_output.cc), which holds the test hook.
#ifndef PLATFORM_DEBUGGER_OUTPUT_INTERNAL_H_
#define PLATFORM_DEBUGGER_OUTPUT_INTERNAL_H_

namespace platform::internal {

// Hands a NUL-terminated text (never null) to the system's debugger channel.
void SystemOutputDebugString(const char* text);

}  // namespace platform::internal

#endif  // PLATFORM_DEBUGGER_OUTPUT_INTERNAL_H_
