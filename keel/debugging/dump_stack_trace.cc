/*
 * Captures the current call stack and passes it to the writer one formatted line at a time, with
 * symbol names on request. It formats into fixed buffers on the stack, so the writer must use or
 * copy a line before it returns.
 */
#include "keel/debugging/dump_stack_trace.h"

#include <algorithm>
#include <cstdio>

#include "keel/debugging/stacktrace.h"
#include "keel/debugging/symbolize.h"

namespace keel {
namespace debugging_internal {

__attribute__((noinline)) void DumpStackTrace(int frames_to_skip, int max_frames, bool symbolize,
                                              StackTraceWriter writer, void* writer_arg) {
  void* stack[kMaxDumpFrames];
  // The extra skipped frame is this function's own, which noinline keeps on the stack. The minimum
  // keeps the trace within the array.
  const int depth = GetStackTrace(stack, std::min(max_frames, kMaxDumpFrames), frames_to_skip + 1);
  for (int i = 0; i < depth; ++i) {
    if (symbolize) {
      char name[1024];
      const char* symbol = "(unknown)";
      // The return address may belong to the next function; the call sits
      // one byte before it.
      if (Symbolize(static_cast<const char*>(stack[i]) - 1, name, sizeof(name)) ||
          Symbolize(stack[i], name, sizeof(name))) {
        symbol = name;
      }
      char line[1024];
      std::snprintf(line, sizeof(line), "%s@ %*p  %s\n", "    ", 18, stack[i], symbol);
      writer(line, writer_arg);
    } else {
      char line[100];
      std::snprintf(line, sizeof(line), "%s@ %*p\n", "    ", 18, stack[i]);
      writer(line, writer_arg);
    }
  }
}

}  // namespace debugging_internal
}  // namespace keel
