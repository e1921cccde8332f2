// The symbolized stack of every thread of a stopped client: each thread is
// unwound from the registers given (for the crashing thread those of the
// fault) with the modules' call-frame information, and each frame is named
// by module, function and offset, and by source file and line where debug
// information (in the module or in a separate file found by its build id)
// has them. Linux, over elfutils' libdw; elsewhere the stacks are empty.
// A thread whose stack cannot be unwound keeps the frames found until then.
// Reads the client's memory while its threads are stopped.
#ifndef TOOLS_CRASHKIT_HANDLER_STACK_WALK_H_
#define TOOLS_CRASHKIT_HANDLER_STACK_WALK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "platform/handle.h"
#include "tools/crashview/report_stream.h"

namespace crashkit_handler {

struct WalkThread {
  uint32_t thread_id = 0;
  crashkit::CONTEXT context = {};
};

inline constexpr size_t kMaxFrames = 256;

// One stack per thread, in the order given; *notes receives why stacks
// could not be walked at all.
std::vector<crashview::ThreadStack> WalkStacks(uint32_t process_id, platform::Handle process,
                                               const std::vector<WalkThread>& threads,
                                               std::vector<std::string>* notes);

}  // namespace crashkit_handler

#endif  // TOOLS_CRASHKIT_HANDLER_STACK_WALK_H_
