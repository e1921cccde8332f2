/*
 * Hands out a path fixed at compile time by the CRASHKIT_HANDLER_PATH macro.
 */
#include "crashkit/handler/handler_location.h"

namespace crashkit_handler {

const char* HandlerProgramPath() { return CRASHKIT_HANDLER_PATH; }

}  // namespace crashkit_handler
