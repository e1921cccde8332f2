// Process-wide state of the crash client shared by its start path and its
// hooks. Written by the client; read by the crash path and, out of process,
// by the handler program.
#ifndef CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_
#define CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/timeout_setting.h"
#include "platform/files/files.h"

namespace crashkit::internal {

extern std::atomic<platform::files::Handle> g_signal_crash_event;
extern ExceptionInfoRecord g_crash_exception_info;
extern ExceptionInfoRecord g_non_crash_exception_info;
extern uint8_t g_debug_critical_section[40];
extern std::atomic<int64_t> g_handler_startup_state;
extern WerRegistrationRecord g_wer_registration;

void SetHandlerStartupState(HandlerStartupState state);

// A handle of the handler program serving this process (the started child,
// or the server an attach registered with), or invalid. The crash path
// stops waiting once that process has ended.
extern std::atomic<platform::files::Handle> g_handler_process;
// Makes process the handler program's handle; the previous one is closed
// at a later change, so that a crash path still using it is safe. A handler
// started_here is reaped as soon as it ends, by a thread that waits for it.
void SetHandlerProcess(platform::files::Handle process, bool started_here);

}  // namespace crashkit::internal

#endif  // CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_
