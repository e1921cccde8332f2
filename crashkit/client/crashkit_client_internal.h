// Process-wide state of the crash client shared by its parts: the
// registration (crashkit_client.cc), the start (start_handler.cc), the crash
// hooks (crash_hooks.cc) and the dump requests (dump_requests.cc). Written
// by the client; read by the crash path and, out of process, by the
// handler program.
#ifndef CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_
#define CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/timeout_setting.h"
#include "minibase/base/critical_section_lock.h"
#include "platform/files/files.h"

namespace crashkit::internal {

// The records (crashkit_client.cc).
extern std::atomic<platform::files::Handle> g_signal_crash_event;
extern ExceptionInfoRecord g_crash_exception_info;
extern ExceptionInfoRecord g_non_crash_exception_info;
extern uint8_t g_debug_critical_section[40];
extern std::atomic<int64_t> g_handler_startup_state;
extern WerRegistrationRecord g_wer_registration;

void SetHandlerStartupState(HandlerStartupState state);

inline uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// The registration (crashkit_client.cc): makes the three events the
// current registration's; those of the one before are closed at the next
// change, so that a crash path that read them just before still finds
// them open.
void ReplaceRegistration(platform::files::Handle crash_event, platform::files::Handle request_event,
                         platform::files::Handle done_event);
// Whether a start or attach has given the two non-crash dump events.
bool EventsConnected();

// The crash hooks (crash_hooks.cc): installs them for every thread and
// reads what the crash path needs and cannot read itself (the local time
// offset, the time-out settings).
void InstallHooks();
// Whether this is the process that installed them, not a child forked
// from it. Safe inside a signal handler.
bool IsRegisteredProcess();

// The dump requests (dump_requests.cc): the lock that serialises
// DumpWithoutCrash, one for the process.
base::CriticalSectionLock& NonCrashDumpLock();

}  // namespace crashkit::internal

#endif  // CRASHKIT_CLIENT_CRASHKIT_CLIENT_INTERNAL_H_
