/*
 * Forwards both debugger operations to the system; the leading :: prevents endless recursion.
 */
#include "platform/win_api.h"

#include "platform/debugger.h"
#include "platform/debugger_internal.h"

namespace platform {

bool internal::SystemIsDebuggerPresent() { return ::IsDebuggerPresent() != 0; }

void DebugBreak() { ::DebugBreak(); }

}  // namespace platform
