// Supervision of the handler program that serves this process: the handle
// the crash path watches to learn that the handler has gone, and the
// reaping of every handler this process started as soon as it ends. A part
// of the crash client (crashkit_client.h). Safe on any thread.
#ifndef CRASHKIT_CLIENT_HANDLER_SUPERVISION_H_
#define CRASHKIT_CLIENT_HANDLER_SUPERVISION_H_

#include <atomic>

#include "platform/files/files.h"

namespace crashkit::internal {

// A handle of the handler program serving this process (the started child,
// or the server an attach registered with), or invalid. The crash path
// stops waiting once that process has ended.
extern std::atomic<platform::files::Handle> g_handler_process;
// Makes process the handler program's handle; the previous one is closed
// at a later change, so that a crash path still using it is safe. A handler
// started_here is reaped as soon as it ends, by a thread that waits for it.
void SetHandlerProcess(platform::files::Handle process, bool started_here);

}  // namespace crashkit::internal

#endif  // CRASHKIT_CLIENT_HANDLER_SUPERVISION_H_
