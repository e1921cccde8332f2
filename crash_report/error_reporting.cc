#include "crash_report/error_reporting.h"

#include <cstdlib>
#include <cstring>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/process_records.h"
#include "crashkit/client/registration_protocol.h"
#include "minibase/base/logging.h"
#include "platform/crash/process_access.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"

namespace crash_reporter {
namespace {

static_assert(offsetof(sentrel_wer_exception_information, hProcess) == 8);
static_assert(offsetof(sentrel_wer_exception_information, exceptionRecord) == 24);
static_assert(offsetof(sentrel_wer_exception_information, context) == 176);
static_assert(offsetof(sentrel_wer_exception_information, bIsFatal) == 1416);
static_assert(sizeof(sentrel_wer_exception_information) == 1424);

using platform::crash::Handle;
using platform::crash::kInvalidHandle;

bool IsUsable(int64_t handle) { return handle != 0 && handle != -1; }

uint32_t ExceptionCode(const sentrel_wer_exception_information* info) {
  uint32_t code;
  memcpy(&code, info->exceptionRecord, sizeof(code));
  return code;
}

// Duplicates a handle of the crashed process; invalid for 0 or all ones.
Handle TakeHandle(Handle process, int64_t handle) {
  if (!IsUsable(handle)) return kInvalidHandle;
  return platform::crash::DuplicateHandleFromProcess(process, handle);
}

bool HandOver(Handle process, void* record_address, const crashkit::WerRegistrationRecord& record,
              const sentrel_wer_exception_information* info, Handle request, Handle done) {
  const uint64_t record_base = reinterpret_cast<uint64_t>(record_address);
  if (record.in_dump != 0 &&
      platform::ipc::WaitForEvent(done, kInDumpWaitMs) != platform::ipc::WaitResult::kSignaled)
    return false;
  crashkit::ExceptionInfoRecord exception_info;
  exception_info.exception_pointers =
      record_base + offsetof(crashkit::WerRegistrationRecord, exception_record_pointer);
  exception_info.thread_id = platform::crash::GetThreadId(static_cast<Handle>(info->hThread));
  if (!platform::crash::WriteProcessMemory(process, record.exception_info_address, &exception_info,
                                           sizeof(exception_info)) ||
      !platform::crash::WriteProcessMemory(process, record.exception_record_pointer,
                                           info->exceptionRecord, sizeof(info->exceptionRecord)) ||
      !platform::crash::WriteProcessMemory(process, record.context_pointer, info->context,
                                           sizeof(info->context)))
    return false;
  if (!platform::ipc::SetEvent(request)) return false;
  if (platform::ipc::WaitForEvent(done, ReportWaitMs()) != platform::ipc::WaitResult::kSignaled)
    return false;
  // The exit code cannot carry the exception code here: the process ends by
  // a kill signal.
  platform::process::TerminateProcess(process);
  return true;
}

}  // namespace

uint32_t ReportWaitMs() {
  static const uint32_t wait = [] {
    const char* setting = getenv("SENTREL_WER_REPORT_WAIT_MS");
    if (setting == nullptr) return 10000u;
    bool digits = *setting != '\0';
    for (const char* p = setting; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
    const unsigned long long value = digits ? strtoull(setting, nullptr, 10) : 0;
    if (digits && value >= 1 && value <= 600000) return static_cast<uint32_t>(value);
    MB_LOG(WARNING) << "SENTREL_WER_REPORT_WAIT_MS=" << setting
                    << " is not a time-out of 1 to 600000 ms; using 10000";
    return 10000u;
  }();
  return wait;
}

bool HandleWerExceptionEvent(const uint32_t* codes, size_t code_count, void* record_address,
                             const sentrel_wer_exception_information* info) {
  if (record_address == nullptr || info == nullptr ||
      info->dwSize < kMinimumExceptionInformationSize || info->bIsFatal == 0)
    return false;
  if (code_count != 0) {
    const uint32_t code = ExceptionCode(info);
    bool listed = false;
    for (size_t i = 0; i < code_count && !listed; ++i) listed = codes[i] == code;
    if (!listed) return false;
  }
  const Handle process = static_cast<Handle>(info->hProcess);
  crashkit::WerRegistrationRecord record;
  memset(&record, 0, sizeof(record));
  if (!platform::crash::ReadProcessMemory(process, reinterpret_cast<uint64_t>(record_address),
                                          &record, sizeof(record)) ||
      record.version != crashkit::kWerRegistrationVersion)
    return false;
  const Handle request = TakeHandle(process, record.dump_request_event);
  const Handle done = TakeHandle(process, record.dump_done_event);
  bool claimed = false;
  if (request != kInvalidHandle && done != kInvalidHandle)
    claimed = HandOver(process, record_address, record, info, request, done);
  if (request != kInvalidHandle) platform::ipc::CloseHandle(request);
  if (done != kInvalidHandle) platform::ipc::CloseHandle(done);
  return claimed;
}

}  // namespace crash_reporter

extern "C" {

SENTREL_EXPORT int32_t OutOfProcessExceptionEventCallback(
    void* context, const sentrel_wer_exception_information* information, int32_t* ownership_claimed,
    char16_t*, uint32_t*, uint32_t*) {
  const bool claimed = crash_reporter::HandleWerExceptionEvent(nullptr, 0, context, information);
  if (ownership_claimed != nullptr) *ownership_claimed = claimed ? 1 : 0;
  return claimed ? SENTREL_E_FAIL : SENTREL_S_OK;
}

SENTREL_EXPORT int32_t
OutOfProcessExceptionEventSignatureCallback(void*, const sentrel_wer_exception_information*,
                                            uint32_t, char16_t*, uint32_t*, char16_t*, uint32_t*) {
  return SENTREL_E_FAIL;
}

SENTREL_EXPORT int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(
    void*, const sentrel_wer_exception_information*, int32_t*, char16_t*, uint32_t*, int32_t*) {
  return SENTREL_E_FAIL;
}

}  // extern "C"
