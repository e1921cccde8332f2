// The symbolized stack of every thread of a stopped client: each thread is
// unwound from the registers given (for the crashing thread those of the
// fault) with the modules' call-frame information, and each frame is named
// by module, function and offset, and by source file and line where debug
// information (in the module or in a separate file found by its build id)
// has them. Linux, over elfutils' libdw. Windows: each stack is unwound
// with the x64 unwind data of the modules (their exception directory) over
// the stack bytes the dump holds, and each frame is named by module and
// offset and, where the module exports the function or its file carries a
// symbol table, by function; no source file or line.
// A thread whose stack cannot be unwound keeps the frames found until then.
// Reads the client's memory while its threads are stopped.
#ifndef CRASHKIT_HANDLER_STACK_WALK_H_
#define CRASHKIT_HANDLER_STACK_WALK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/minidump/report_stream.h"
#include "platform/handle.h"

namespace crashkit_handler {

struct WalkThread {
  WalkThread() = default;
  WalkThread(uint32_t id, const crashkit::CONTEXT& registers) : thread_id(id), context(registers) {}

  uint32_t thread_id = 0;
  crashkit::CONTEXT context = {};
  // The thread's stack as the dump holds it, from stack_start on: Windows
  // walks these bytes (taken while the thread stood still) before it reads
  // the client's memory. Empty when the dump holds none.
  uint64_t stack_start = 0;
  std::string_view stack;
};

inline constexpr size_t kMaxFrames = 256;

// One stack per thread, in the order given; *notes receives why stacks
// could not be walked at all.
std::vector<crashkit::minidump::ThreadStack> WalkStacks(uint32_t process_id,
                                                        platform::Handle process,
                                                        const std::vector<WalkThread>& threads,
                                                        std::vector<std::string>* notes);

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_STACK_WALK_H_
