// Dumps without a crash: DumpWithoutCrash asks the handler for a report of
// the calling thread as it is and waits for it; RegisterWerModule hands the
// error-reporting callback the record through which it asks for one on the
// system's behalf.
#include <cstring>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/crashkit_client_internal.h"
#include "crashkit/client/registration_protocol.h"
#include "minibase/base/critical_section_lock.h"
#include "minibase/base/logging.h"
#include "platform/crash/crash_signals.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"

namespace crashkit {

namespace internal {

// One lock for the process: a dump still running for an earlier
// registration holds it while a new registration is made.
base::CriticalSectionLock& NonCrashDumpLock() {
  static base::CriticalSectionLock* const lock = new base::CriticalSectionLock();
  return *lock;
}

}  // namespace internal

namespace {

using internal::Address;
using internal::EventsConnected;
using internal::g_handler_startup_state;
using internal::g_non_crash_exception_info;
using internal::g_wer_registration;
using internal::NonCrashDumpLock;

}  // namespace

bool CrashkitClient::RegisterWerModule(const std::u16string& module_path) {
  if (!EventsConnected()) {
    MB_LOG(ERROR) << "not connected";
    return false;
  }
  g_wer_registration.exception_info_address = Address(&g_non_crash_exception_info);
  g_wer_registration.exception_record_pointer = Address(g_wer_registration.exception);
  g_wer_registration.context_pointer = Address(g_wer_registration.context);
  return platform::process::RegisterRuntimeExceptionModule(module_path, &g_wer_registration);
}

void CrashkitClient::DumpWithoutCrash(const CONTEXT& context) {
  // A forked child's request would be served as its parent's.
  if (!EventsConnected() || !internal::IsRegisteredProcess()) {
    MB_LOG(ERROR) << "not connected";
    return;
  }
  while (g_handler_startup_state.load() == kNotReady) platform::crash::SleepInHandler(1);
  if (g_handler_startup_state.load() == kFailed) {
    MB_LOG(ERROR) << "crash server failed to launch, no dump captured";
    return;
  }
  base::CriticalSectionLock& lock = NonCrashDumpLock();
  lock.Acquire();

  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof(record));
  record.ExceptionCode = kExceptionSimulated;
  record.ExceptionAddress = context.Rip;
  EXCEPTION_POINTERS pointers = {Address(&record), Address(&context)};
  g_non_crash_exception_info.thread_id = platform::crash::CurrentThreadIdInHandler();
  g_non_crash_exception_info.exception_pointers = Address(&pointers);
  g_wer_registration.in_dump = 1;

  const platform::ipc::Handle done = g_wer_registration.dump_done_event;
  // A completion left over from a dump that timed out would end this wait
  // too early.
  platform::ipc::WaitForEvent(done, 0);
  if (!platform::ipc::SetEvent(g_wer_registration.dump_request_event)) MB_PLOG(ERROR) << "SetEvent";
  switch (platform::ipc::WaitForEvent(done, HandlerWaitTimeoutMs())) {
    case platform::ipc::WaitResult::kSignaled:
      break;
    case platform::ipc::WaitResult::kTimeout:
      MB_PLOG_CODE(ERROR, platform::ipc::kErrorTimeout) << "WaitForSingleObject";
      break;
    case platform::ipc::WaitResult::kFailed:
      MB_PLOG(ERROR) << "WaitForSingleObject";
      break;
  }
  g_wer_registration.in_dump = 0;
  lock.Release();
}

}  // namespace crashkit
