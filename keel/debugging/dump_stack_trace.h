// Stack dumps: the current stack as text lines through a caller's writer.
// Allocates nothing unless symbolizing (the demangler allocates); the writer
// decides where the text goes. Safe from any thread.
#ifndef KEEL_DEBUGGING_DUMP_STACK_TRACE_H_
#define KEEL_DEBUGGING_DUMP_STACK_TRACE_H_

namespace keel {
namespace debugging_internal {

// Receives one NUL-terminated line of a dump.
using StackTraceWriter = void (*)(const char* line, void* arg);

// The most frames one dump captures.
inline constexpr int kMaxDumpFrames = 64;

// Writes one line per frame of the caller's stack, innermost first, after
// dropping `frames_to_skip` frames: "    @ <address in 18 columns>" and, with
// `symbolize`, two blanks and the function name or "(unknown)". At most
// min(max_frames, 64) frames.
void DumpStackTrace(int frames_to_skip, int max_frames, bool symbolize, StackTraceWriter writer,
                    void* writer_arg);

}  // namespace debugging_internal
}  // namespace keel

#endif  // KEEL_DEBUGGING_DUMP_STACK_TRACE_H_
