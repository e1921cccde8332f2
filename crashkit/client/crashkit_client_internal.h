// Process-wide state of the crash client shared by its start path and its
// hooks. Written by the client; read by the crash path and, out of process,
// by the handler program.
#ifndef CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_
#define CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "crashkit/client/crashkit_client.h"
#include "platform/files/files.h"

namespace crashkit::internal {

extern std::atomic<platform::files::Handle> g_signal_crash_event;
extern ExceptionInfoRecord g_crash_exception_info;
extern ExceptionInfoRecord g_non_crash_exception_info;
extern uint8_t g_debug_critical_section[40];
extern std::atomic<int64_t> g_handler_startup_state;
extern WerRegistrationRecord g_wer_registration;

void SetHandlerStartupState(HandlerStartupState state);

// A time-out setting held in *setting (0xFFFFFFFF while unset): on first
// use the decimal milliseconds of the environment variable, else fallback.
uint32_t TimeoutSetting(std::atomic<uint32_t>* setting, const char* environment_variable,
                        uint32_t fallback);
inline constexpr uint32_t kTimeoutUnset = 0xFFFFFFFF;

}  // namespace crashkit::internal

#endif  // CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_
