// The crash client's process-wide records and its registration: attaching
// to a handler that runs, and the events each start or attach makes
// current. Starting the handler is in start_handler.cc, the hooks in
// crash_hooks.cc, dumps without a crash in dump_requests.cc and the
// handler's supervision in handler_supervision.cc.
#include "crashkit/client/crashkit_client.h"

#include <atomic>
#include <cstring>

#include "crashkit/client/crashkit_client_internal.h"
#include "crashkit/client/handler_supervision.h"
#include "crashkit/util/system_helpers.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"

namespace crashkit {

namespace internal {

std::atomic<platform::files::Handle> g_signal_crash_event{platform::files::kInvalidHandle};
ExceptionInfoRecord g_crash_exception_info = {};
ExceptionInfoRecord g_non_crash_exception_info = {};
alignas(8) uint8_t g_debug_critical_section[40] = {};
std::atomic<int64_t> g_handler_startup_state{kNotReady};
alignas(16) WerRegistrationRecord g_wer_registration = {kWerRegistrationVersion,
                                                        platform::files::kInvalidHandle,
                                                        platform::files::kInvalidHandle,
                                                        0,
                                                        0,
                                                        0,
                                                        0,
                                                        {},
                                                        {},
                                                        {}};

void SetHandlerStartupState(HandlerStartupState state) { g_handler_startup_state.store(state); }

namespace {

// The events of the registration before the current one: closed when the
// next one is made, so that a crash path that read them just before a
// change still finds them open.
platform::files::Handle g_retired_events[3] = {platform::files::kInvalidHandle,
                                               platform::files::kInvalidHandle,
                                               platform::files::kInvalidHandle};

}  // namespace

void ReplaceRegistration(platform::files::Handle crash_event, platform::files::Handle request_event,
                         platform::files::Handle done_event) {
  for (platform::files::Handle& retired : g_retired_events) {
    if (retired != platform::files::kInvalidHandle) platform::ipc::CloseHandle(retired);
    retired = platform::files::kInvalidHandle;
  }
  g_retired_events[0] = g_signal_crash_event.exchange(crash_event);
  // The record is packed: its fields are copied, never bound to references.
  g_retired_events[1] = g_wer_registration.dump_request_event;
  g_wer_registration.dump_request_event = request_event;
  g_retired_events[2] = g_wer_registration.dump_done_event;
  g_wer_registration.dump_done_event = done_event;
}

bool EventsConnected() {
  return g_wer_registration.dump_request_event != platform::files::kInvalidHandle &&
         g_wer_registration.dump_done_event != platform::files::kInvalidHandle;
}

}  // namespace internal

namespace {

using internal::Address;
using internal::g_crash_exception_info;
using internal::g_handler_startup_state;
using internal::g_non_crash_exception_info;
using internal::g_wer_registration;
using internal::InstallHooks;
using internal::NonCrashDumpLock;
using internal::ReplaceRegistration;

}  // namespace

CrashkitClient::CrashkitClient() = default;
CrashkitClient::~CrashkitClient() = default;

void CrashkitClient::ReleaseCreatedPipeName() {
  if (created_pipe_name_.empty()) return;
  platform::ipc::RemovePipeName(created_pipe_name_);
  created_pipe_name_.clear();
}

bool CrashkitClient::AttachToHandler(std::u16string_view pipe_name) {
  pipe_name_ = std::u16string(pipe_name);
  // Only this user's private directory holds pipes of a handler this
  // process may trust.
  if (!platform::ipc::IsPipeNameInPrivateDirectory(pipe_name)) {
    MB_LOG(ERROR) << "CreateFile: " << base::Utf16ToUtf8Lossy(pipe_name)
                  << " is not a pipe of the private pipe directory";
    return false;
  }

  ClientToServerMessage message;
  message.type = ClientToServerMessage::kRegisterClient;
  message.registration.version = kRegistrationRequestVersion;
  message.registration.client_process_id = platform::process::CurrentProcessId();
  message.registration.crash_exception_information = Address(&g_crash_exception_info);
  message.registration.non_crash_exception_information = Address(&g_non_crash_exception_info);
  InitializeCriticalSectionWithDebugInfo(internal::g_debug_critical_section);
  NonCrashDumpLock();
  message.registration.critical_section_address = Address(internal::g_debug_critical_section);

  ServerToClientMessage response = {};
  uint32_t server_process_id = 0;
  if (!SendToCrashHandlerServer(pipe_name_, message, &response, &server_process_id)) {
    return false;
  }
  if (!platform::process::AllowMemoryReadsBy(server_process_id))
    MB_PLOG(WARNING) << "PR_SET_PTRACER";

  // The events first, so that a crash right after the hooks finds them.
  ReplaceRegistration(Int32ToHandle(response.registration.request_crash_dump_event),
                      Int32ToHandle(response.registration.request_non_crash_dump_event),
                      Int32ToHandle(response.registration.non_crash_dump_completed_event));
  internal::SetHandlerProcess(platform::process::OpenProcessById(server_process_id), false);
  ReleaseCreatedPipeName();
  internal::SetHandlerStartupState(kSucceeded);
  InstallHooks();
  return true;
}

WerRegistrationRecord* GetWerRegistrationForTesting() { return &g_wer_registration; }
ExceptionInfoRecord* GetCrashExceptionInfoForTesting() { return &g_crash_exception_info; }
ExceptionInfoRecord* GetNonCrashExceptionInfoForTesting() { return &g_non_crash_exception_info; }
HandlerStartupState GetHandlerStartupStateForTesting() {
  return static_cast<HandlerStartupState>(g_handler_startup_state.load());
}

bool InitializeCriticalSectionWithDebugInfo(void* critical_section) {
  memset(critical_section, 0, sizeof(internal::g_debug_critical_section));
  return true;
}

}  // namespace crashkit
