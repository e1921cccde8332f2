#include "tools/crashkit_handler/stack_walk.h"

namespace crashkit_handler {

// The system's dump writer records the threads; their frames are left to
// the debugger that opens the dump.
std::vector<crashview::ThreadStack> WalkStacks(uint32_t /*process_id*/,
                                               platform::Handle /*process*/,
                                               const std::vector<WalkThread>& /*threads*/,
                                               std::vector<std::string>* /*notes*/) {
  return {};
}

}  // namespace crashkit_handler
