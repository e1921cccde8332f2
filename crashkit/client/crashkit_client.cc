#include "crashkit/client/crashkit_client.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crashkit/client/crashkit_client_internal.h"
#include "crashkit/client/start_handler.h"
#include "crashkit/util/system_helpers.h"
#include "minibase/base/critical_section_lock.h"
#include "minibase/base/format_string.h"
#include "minibase/base/logging.h"
#include "minibase/base/rand_util.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/crash_signals.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "platform/thread/thread.h"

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

std::atomic<platform::files::Handle> g_handler_process{platform::files::kInvalidHandle};

namespace {
platform::files::Handle g_retired_handler_process = platform::files::kInvalidHandle;
}  // namespace

void SetHandlerProcess(platform::files::Handle process) {
  if (g_retired_handler_process != platform::files::kInvalidHandle) {
    // A handler this process started and that has ended since is reaped, so
    // that no ended handler is left behind as a zombie.
    int exit_code = 0;
    platform::process::WaitForProcess(g_retired_handler_process, 0, &exit_code);
    platform::ipc::CloseHandle(g_retired_handler_process);
  }
  g_retired_handler_process = g_handler_process.exchange(process);
}

}  // namespace internal

namespace {

using internal::g_crash_exception_info;
using internal::g_handler_startup_state;
using internal::g_non_crash_exception_info;
using internal::g_signal_crash_event;
using internal::g_wer_registration;

std::atomic<base::CriticalSectionLock*> g_non_crash_dump_lock{nullptr};
std::atomic<int64_t> g_crash_entry_count{0};

using internal::kTimeoutUnset;
constexpr uint32_t kDefaultCrashWaitMs = 60000;
std::atomic<uint32_t> g_crash_wait_ms{kTimeoutUnset};

// The local time offset, taken when the hooks are installed: the crash path
// cannot consult the time zone database.
std::atomic<long> g_utc_offset_seconds{0};

constexpr int kPipeNameLetters = 16;

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// Appends decimal digits, at least width of them.
char* AppendNumber(char* out, uint64_t value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < width) digits[count++] = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* AppendText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// An ERROR line in the usual form, written without locks or allocation for
// the crash path.
void RawErrorLine(int line, const char* message) {
  if ((logging::GetLogDestination() & logging::kLogToStderr) == 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = now.tv_sec + g_utc_offset_seconds.load();
  int64_t days = local / 86400;
  int64_t seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char text[512];
  char* out = text;
  *out++ = '[';
  out = AppendNumber(out, platform::process::CurrentProcessId(), 1);
  *out++ = ':';
  out = AppendNumber(out, platform::crash::CurrentThreadIdInHandler(), 1);
  *out++ = ':';
  out = AppendNumber(out, static_cast<uint64_t>(year), 4);
  out = AppendNumber(out, static_cast<uint64_t>(month), 2);
  out = AppendNumber(out, static_cast<uint64_t>(day), 2);
  *out++ = ',';
  out = AppendNumber(out, static_cast<uint64_t>(seconds / 3600), 2);
  out = AppendNumber(out, static_cast<uint64_t>(seconds / 60 % 60), 2);
  out = AppendNumber(out, static_cast<uint64_t>(seconds % 60), 2);
  *out++ = '.';
  out = AppendNumber(out, static_cast<uint64_t>(now.tv_nsec / 1000000), 3);
  out = AppendText(out, ":ERROR crashkit_client.cc:");
  out = AppendNumber(out, static_cast<uint64_t>(line), 1);
  out = AppendText(out, "] ");
  const size_t room = sizeof(text) - static_cast<size_t>(out - text) - 1;
  const size_t length = strnlen(message, room);
  memcpy(out, message, length);
  out += length;
  *out++ = '\n';
  platform::crash::WriteToStandardError(text, static_cast<size_t>(out - text));
}

uint32_t ExceptionCodeOf(platform::crash::CrashKind kind) {
  switch (kind) {
    case platform::crash::CrashKind::kAccessViolation:
      return kExceptionAccessViolation;
    case platform::crash::CrashKind::kBusError:
      return kExceptionInPageError;
    case platform::crash::CrashKind::kIllegalInstruction:
      return kExceptionIllegalInstruction;
    case platform::crash::CrashKind::kIntegerDivideByZero:
      return kExceptionIntegerDivideByZero;
    case platform::crash::CrashKind::kIntegerOverflow:
      return kExceptionIntegerOverflow;
    case platform::crash::CrashKind::kFloatingPoint:
      return kExceptionFloatInvalidOperation;
    case platform::crash::CrashKind::kBreakpoint:
      return kExceptionBreakpoint;
    case platform::crash::CrashKind::kAbort:
      break;
  }
  return kExceptionFatalAppExit;
}

void FillContext(const platform::crash::CrashRegisters& registers, CONTEXT* context) {
  memset(context, 0, sizeof(*context));
  context->ContextFlags = kCaptureContextFlags;
  context->Rax = registers.rax;
  context->Rcx = registers.rcx;
  context->Rdx = registers.rdx;
  context->Rbx = registers.rbx;
  context->Rsp = registers.rsp;
  context->Rbp = registers.rbp;
  context->Rsi = registers.rsi;
  context->Rdi = registers.rdi;
  context->R8 = registers.r8;
  context->R9 = registers.r9;
  context->R10 = registers.r10;
  context->R11 = registers.r11;
  context->R12 = registers.r12;
  context->R13 = registers.r13;
  context->R14 = registers.r14;
  context->R15 = registers.r15;
  context->Rip = registers.rip;
  context->EFlags = registers.eflags;
  context->SegCs = registers.cs;
  context->SegFs = registers.fs;
  context->SegGs = registers.gs;
  if (registers.has_float_state) {
    static_assert(sizeof(registers.float_state) == sizeof(context->FltSave));
    memcpy(&context->FltSave, registers.float_state, sizeof(context->FltSave));
    context->MxCsr = context->FltSave.MxCsr;
  }
}

void OnCrashSignal(const platform::crash::CrashReport& report) {
  if (report.kind == platform::crash::CrashKind::kAbort || report.registers == nullptr) {
    AbortSignalHandler(report.signal_number);
    return;
  }
  CONTEXT context;
  FillContext(*report.registers, &context);
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof(record));
  record.ExceptionCode = ExceptionCodeOf(report.kind);
  record.ExceptionAddress = context.Rip;
  record.NumberParameters = 3;
  record.ExceptionInformation[1] = report.fault_address;
  record.ExceptionInformation[kSignalParameterIndex] = static_cast<uint64_t>(report.signal_number);
  EXCEPTION_POINTERS pointers = {Address(&record), Address(&context)};
  UnhandledExceptionHandler(&pointers);
}

void InstallHooks() {
  time_t now = time(nullptr);
  struct tm local;
#if defined(_WIN32)
  struct tm utc;
  if (localtime_r(&now, &local) != nullptr && gmtime_r(&now, &utc) != nullptr) {
    // No tm_gmtoff here: the difference of the two readings.
    utc.tm_isdst = local.tm_isdst;
    g_utc_offset_seconds.store(static_cast<long>(mktime(&local) - mktime(&utc)));
  }
#else
  if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds.store(local.tm_gmtoff);
#endif
  CrashWaitTimeoutMs();
  HandlerWaitTimeoutMs();
  if (!platform::crash::InstallCrashHandler(OnCrashSignal)) MB_PLOG(ERROR) << "sigaction";
}

void StartThreadMain(void* argument) {
  platform::crash::EnsureAlternateSignalStack();
  HandlerStartThreadProc(static_cast<BackgroundHandlerStartThreadData*>(argument));
}

// The events of the registration before the current one: closed when the
// next one is made, so that a crash path that read them just before a
// change still finds them open.
platform::files::Handle g_retired_events[3] = {platform::files::kInvalidHandle,
                                               platform::files::kInvalidHandle,
                                               platform::files::kInvalidHandle};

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

// True once the handler has written the crash report: it clears the
// record's pointer then.
bool WaitForCrashReport() {
  const platform::files::Handle handler = internal::g_handler_process.load();
  const uint32_t wait_ms = CrashWaitTimeoutMs();
  for (uint32_t waited = 0; waited < wait_ms; ++waited) {
    // The record is packed: its pointer is read byte by byte.
    const volatile unsigned char* bytes =
        reinterpret_cast<const volatile unsigned char*>(&g_crash_exception_info) +
        offsetof(ExceptionInfoRecord, exception_pointers);
    uint64_t pointers = 0;
    for (int i = 0; i < 8; ++i) pointers |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    if (pointers == 0) return true;
    if (platform::crash::WaitForProcessEndInHandler(handler, 1)) return false;
  }
  return false;
}

bool EventsConnected() {
  return g_wer_registration.dump_request_event != platform::files::kInvalidHandle &&
         g_wer_registration.dump_done_event != platform::files::kInvalidHandle;
}

}  // namespace

CrashkitClient::CrashkitClient() = default;
CrashkitClient::~CrashkitClient() = default;

bool CrashkitClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& metrics_dir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool /*restartable*/,
                                  bool asynchronous_start,
                                  const std::vector<base::FilePath>& attachments) {
  // A pipe outside this user's private directory is never made: when the
  // directory cannot be secured the start fails.
  const std::u16string directory = platform::ipc::PipeDirectory();
  if (directory.empty()) {
    MB_PLOG(ERROR) << "CreateNamedPipe";
    internal::SetHandlerStartupState(kFailed);
    return false;
  }
  const std::u16string prefix =
      directory +
      base::Utf8ToWideLossy(base::FormatString(
          "crashkit_%lu_", static_cast<unsigned long>(platform::process::CurrentProcessId())));
  ScopedFileHANDLE pipe_instance;
  for (int attempt = 0; attempt < 5 && !pipe_instance.is_valid(); ++attempt) {
    std::u16string name = prefix;
    for (int i = 0; i < kPipeNameLetters; ++i)
      name.push_back(static_cast<char16_t>(u'A' + base::RandomInRange(0, 25)));
    pipe_name_ = name;
    pipe_instance.reset(CreatePipeInstance(pipe_name_, true));
  }
  // Failing to make a pipe is the environment's fault: the host goes on
  // without a crash handler.
  if (!pipe_instance.is_valid()) {
    MB_PLOG(ERROR) << "CreateNamedPipe";
    internal::SetHandlerStartupState(kFailed);
    return false;
  }

  const platform::ipc::Handle crash_event = platform::ipc::CreateEvent();
  const platform::ipc::Handle request_event = platform::ipc::CreateEvent();
  const platform::ipc::Handle done_event = platform::ipc::CreateEvent();
  if (crash_event == platform::ipc::kInvalidHandle ||
      request_event == platform::ipc::kInvalidHandle ||
      done_event == platform::ipc::kInvalidHandle) {
    MB_PLOG(ERROR) << "CreateEvent";
    for (platform::ipc::Handle event : {crash_event, request_event, done_event})
      if (event != platform::ipc::kInvalidHandle) platform::ipc::CloseHandle(event);
    platform::ipc::RemovePipeName(pipe_name_);
    internal::SetHandlerStartupState(kFailed);
    return false;
  }
  // A later start replaces what the earlier registration held: its events,
  // and its handler, which ends once its pipe name is gone and it has no
  // other client.
  ReplaceRegistration(crash_event, request_event, done_event);
  internal::SetHandlerProcess(platform::files::kInvalidHandle);
  ReleaseCreatedPipeName();
  created_pipe_name_ = pipe_name_;

  InitializeCriticalSectionWithDebugInfo(internal::g_debug_critical_section);
  g_non_crash_dump_lock.store(new base::CriticalSectionLock());

  InstallHooks();

  auto data = std::make_unique<BackgroundHandlerStartThreadData>();
  data->handler = handler;
  data->database = database;
  data->metrics_dir = metrics_dir;
  data->url = url;
  data->annotations = annotations;
  data->arguments = arguments;
  data->attachments = attachments;
  data->pipe_name = pipe_name_;
  data->pipe_handle = std::move(pipe_instance);

  if (!asynchronous_start) return StartHandlerProcess(std::move(data));

  BackgroundHandlerStartThreadData* record = data.release();
  if (!platform::StartDetachedThread(&StartThreadMain, record)) {
    delete record;
    MB_PLOG(ERROR) << "CreateThread";
    internal::SetHandlerStartupState(kFailed);
    return false;
  }
  return true;
}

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
  g_non_crash_dump_lock.store(new base::CriticalSectionLock());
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
  internal::SetHandlerProcess(platform::process::OpenProcessById(server_process_id));
  ReleaseCreatedPipeName();
  internal::SetHandlerStartupState(kSucceeded);
  InstallHooks();
  return true;
}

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
  if (!EventsConnected()) {
    MB_LOG(ERROR) << "not connected";
    return;
  }
  while (g_handler_startup_state.load() == kNotReady) platform::crash::SleepInHandler(1);
  if (g_handler_startup_state.load() == kFailed) {
    MB_LOG(ERROR) << "crash server failed to launch, no dump captured";
    return;
  }
  base::CriticalSectionLock* lock = g_non_crash_dump_lock.load();
  lock->Acquire();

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
  lock->Release();
}

long UnhandledExceptionHandler(EXCEPTION_POINTERS* exception_pointers) {
  while (g_handler_startup_state.load() == kNotReady) platform::crash::SleepInHandler(1);
  if (g_handler_startup_state.load() == kFailed) {
    RawErrorLine(__LINE__, "crash server failed to launch, self-terminating");
    platform::process::TerminateCurrentProcess(kTerminationCodeCrashNoDump);
  }
  if (g_crash_entry_count.fetch_add(1) > 0) {
    // Another thread is reporting its crash already.
    platform::crash::SleepForever();
  }
  g_crash_exception_info.thread_id = platform::crash::CurrentThreadIdInHandler();
  g_crash_exception_info.exception_pointers = Address(exception_pointers);
  platform::ipc::SetEvent(g_signal_crash_event.load());

  // Once the report is written the handler clears the record's pointer (or
  // ends this process itself); the hook then returns and the process ends
  // by its own fault or signal. A handler that is gone ends the wait at once.
  if (WaitForCrashReport()) return 0;
  RawErrorLine(__LINE__, "crash server did not respond, self-terminating");
  platform::process::TerminateCurrentProcess(kTerminationCodeCrashNoDump);
  return 0;
}

long VectoredHeapCorruptionHandler(EXCEPTION_POINTERS* exception_pointers) {
  const auto* record =
      reinterpret_cast<const EXCEPTION_RECORD*>(exception_pointers->ExceptionRecord);
  if (record->ExceptionCode == kExceptionHeapCorruption)
    UnhandledExceptionHandler(exception_pointers);
  return 0;
}

void AbortSignalHandler(int /*signal_number*/) {
  CONTEXT context;
  CaptureCurrentContext(&context);
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof(record));
  record.ExceptionCode = kExceptionFatalAppExit;
  record.ExceptionFlags = kExceptionNoncontinuable;
  record.ExceptionAddress = context.Rip;
  EXCEPTION_POINTERS pointers = {Address(&record), Address(&context)};
  UnhandledExceptionHandler(&pointers);
}

uint32_t CrashWaitTimeoutMs() {
  return internal::TimeoutSetting(&g_crash_wait_ms, "CRASHKIT_CRASH_WAIT_MS", kDefaultCrashWaitMs);
}

void SetCrashWaitTimeoutMsForTesting(uint32_t milliseconds) {
  g_crash_wait_ms.store(milliseconds == kTimeoutUnset ? kTimeoutUnset - 1 : milliseconds);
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
