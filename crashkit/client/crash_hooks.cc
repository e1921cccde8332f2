// The crash hooks: a fatal signal (on this platform, the stand-in for the
// unhandled-exception filter and the vectored heap-corruption handler) or
// an abort request reaches UnhandledExceptionHandler on the crashing
// thread, which publishes the exception, signals the handler and waits for
// it to end the process.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "crashkit/client/capture_context.h"
#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/crashkit_client_internal.h"
#include "crashkit/client/handler_supervision.h"
#include "crashkit/client/registration_protocol.h"
#include "minibase/base/logging.h"
#include "platform/crash/crash_signals.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "platform/time/clock.h"

namespace crashkit {
namespace {

using internal::Address;
using internal::g_crash_exception_info;
using internal::g_handler_startup_state;
using internal::g_signal_crash_event;

std::atomic<int64_t> g_crash_entry_count{0};

// The process that installed the hooks. A process forked from it has
// copies of its records and shares its events, but the handler serves
// (dumps and ends) the registered process only.
std::atomic<uint32_t> g_registered_process_id{0};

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

using internal::kTimeoutUnset;
constexpr uint32_t kDefaultCrashWaitMs = 60000;
std::atomic<uint32_t> g_crash_wait_ms{kTimeoutUnset};

// The local time offset, taken when the hooks are installed: the crash path
// cannot consult the time zone database.
std::atomic<int64_t> g_utc_offset_seconds{0};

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

// The last component of a path, as the log lines name source files.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

// An ERROR line in the usual form, written without locks or allocation for
// the crash path.
void RawErrorLine(int line, const char* message) {
  if ((logging::GetLogDestination() & logging::kLogToStderr) == 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const platform::LocalTime local =
      platform::CalendarTime(now.tv_sec, g_utc_offset_seconds.load(), 0);
  char text[512];
  char* out = text;
  *out++ = '[';
  out = AppendNumber(out, platform::process::CurrentProcessId(), 1);
  *out++ = ':';
  out = AppendNumber(out, platform::crash::CurrentThreadIdInHandler(), 1);
  *out++ = ':';
  out = AppendNumber(out, static_cast<uint64_t>(local.year), 4);
  out = AppendNumber(out, static_cast<uint64_t>(local.month), 2);
  out = AppendNumber(out, static_cast<uint64_t>(local.day), 2);
  *out++ = ',';
  out = AppendNumber(out, static_cast<uint64_t>(local.hour), 2);
  out = AppendNumber(out, static_cast<uint64_t>(local.minute), 2);
  out = AppendNumber(out, static_cast<uint64_t>(local.second), 2);
  *out++ = '.';
  out = AppendNumber(out, static_cast<uint64_t>(now.tv_nsec / 1000000), 3);
  out = AppendText(out, ":ERROR ");
  out = AppendText(out, BaseName(__FILE__));
  *out++ = ':';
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
  if (report.system_exception_pointers != nullptr) {
    // The system's own record and context, untouched: their layouts are
    // those the handler reads, and the record's code is the report's and
    // the process's exit code.
    UnhandledExceptionHandler(static_cast<EXCEPTION_POINTERS*>(report.system_exception_pointers));
    return;
  }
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

}  // namespace

namespace internal {

void InstallHooks() {
  g_registered_process_id.store(platform::process::CurrentProcessId());
  g_utc_offset_seconds.store(platform::CurrentUtcOffsetSeconds());
  CrashWaitTimeoutMs();
  HandlerWaitTimeoutMs();
  int without_stack = 0;
  if (!platform::crash::InstallCrashHandler(OnCrashSignal, &without_stack))
    MB_PLOG(ERROR) << "sigaction";
  // A stack overflow on such a thread ends the process without a report.
  if (without_stack > 0)
    MB_LOG(WARNING) << without_stack << " threads have no alternate signal stack";
}

bool IsRegisteredProcess() {
  return platform::process::CurrentProcessId() == g_registered_process_id.load();
}

}  // namespace internal

long UnhandledExceptionHandler(EXCEPTION_POINTERS* exception_pointers) {
  // A forked child that did not register itself: the crash event would
  // make the handler report (and end) its parent. It ends by its own fault
  // or signal, unreported.
  if (!internal::IsRegisteredProcess()) return 0;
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

}  // namespace crashkit
