/*
 * Passes the text unchanged to the system's narrow-character debugger output call.
 */
#include "platform/win_api.h"

#include "platform/debugger_output.h"
#include "platform/debugger_output_internal.h"

namespace platform {

void internal::SystemOutputDebugString(const char* text) { ::OutputDebugStringA(text); }

}  // namespace platform
