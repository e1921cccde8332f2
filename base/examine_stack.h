// Stack-trace text of the current thread for diagnostics. Lines are those of
// the base library's stack dump (at most the `dump_stack_frames_limit` flag's
// frames, symbolized when `symbolize_stacktrace` is on). Any thread.
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <cstdint>
#include <string>

#include "keel/flags/flag.h"

// The stack flags (defined with the stack-trace text). Only
// `symbolize_stacktrace` and `dump_stack_frames_limit` have an effect here:
// they drive these dumps and the FATAL log lines' stack traces.
KEEL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
KEEL_DECLARE_FLAG(bool, symbolize_stacktrace);
KEEL_DECLARE_FLAG(bool, skip_address_map);
KEEL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);

namespace base {

// Receives one piece of dump text.
using StackTraceTextWriter = void (*)(const char* text, void* arg);

// Dumps the caller's stack through writer, leaving out `skip` frames above
// the caller.
void DumpStackTraceToWriter(int skip, StackTraceTextWriter writer, void* arg);
// The two writers: to standard error (one raw write per piece) and appending
// to the std::string that arg points to.
void WriteStackTraceToStderr(const char* text, void* arg);
void AppendStackTraceToString(const char* text, void* arg);

// "Stack trace:\n" followed by one line per frame of the caller's stack.
std::string CurrentStackTraceString();

}  // namespace base

#endif  // BASE_EXAMINE_STACK_H_
