// The path of the crash handler program this build made, for tests.
#ifndef TOOLS_CRASHKIT_HANDLER_HANDLER_LOCATION_H_
#define TOOLS_CRASHKIT_HANDLER_HANDLER_LOCATION_H_

namespace crashkit_handler {

// An absolute path; valid for the life of the process.
const char* HandlerProgramPath();

}  // namespace crashkit_handler

#endif  // TOOLS_CRASHKIT_HANDLER_HANDLER_LOCATION_H_
