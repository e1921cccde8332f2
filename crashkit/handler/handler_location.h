// The path of the crash handler program this build made, for tests.
#ifndef CRASHKIT_HANDLER_HANDLER_LOCATION_H_
#define CRASHKIT_HANDLER_HANDLER_LOCATION_H_

namespace crashkit_handler {

// An absolute path; valid for the life of the process.
const char* HandlerProgramPath();

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_HANDLER_LOCATION_H_
