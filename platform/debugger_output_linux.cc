// Linux has no channel to a debugger: the text goes nowhere.
#include "platform/debugger_output_internal.h"

namespace platform {

void internal::SystemOutputDebugString(const char* /*text*/) {}

}  // namespace platform
