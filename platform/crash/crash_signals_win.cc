// Crash notification over the unhandled-exception filter, a first-in-line
// vectored handler that reacts only to heap corruption (which never reaches
// the filter), and the C runtime's abort signal. A stack overflow is
// reported from the stack the system keeps in reserve past the guard page,
// which EnsureAlternateSignalStack enlarges.
#include "platform/win_api.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/crash/crash_signals.h"

namespace platform::crash {
namespace {

constexpr DWORD kHeapCorruption = 0xC0000374;
constexpr ULONG kStackGuarantee = 64 * 1024;
// Signal numbers as the crash path reports them (the C runtime's where it
// has them).
constexpr int kSignalTrap = 5;
constexpr int kSignalBus = 7;

std::atomic<CrashHandler> g_handler{nullptr};
std::atomic<bool> g_installed{false};
PVOID g_vectored = nullptr;
thread_local bool t_guarantee_set = false;

CrashKind KindOf(DWORD code, int* signal_number) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case kHeapCorruption:
      *signal_number = SIGSEGV;
      return CrashKind::kAccessViolation;
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      *signal_number = kSignalBus;
      return CrashKind::kBusError;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      *signal_number = SIGILL;
      return CrashKind::kIllegalInstruction;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      *signal_number = SIGFPE;
      return CrashKind::kIntegerDivideByZero;
    case EXCEPTION_INT_OVERFLOW:
      *signal_number = SIGFPE;
      return CrashKind::kIntegerOverflow;
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      *signal_number = SIGFPE;
      return CrashKind::kFloatingPoint;
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_SINGLE_STEP:
      *signal_number = kSignalTrap;
      return CrashKind::kBreakpoint;
    default:
      *signal_number = SIGSEGV;
      return CrashKind::kAccessViolation;
  }
}

void FillRegisters(const CONTEXT* context, CrashRegisters* registers) {
  registers->rax = context->Rax;
  registers->rcx = context->Rcx;
  registers->rdx = context->Rdx;
  registers->rbx = context->Rbx;
  registers->rsp = context->Rsp;
  registers->rbp = context->Rbp;
  registers->rsi = context->Rsi;
  registers->rdi = context->Rdi;
  registers->r8 = context->R8;
  registers->r9 = context->R9;
  registers->r10 = context->R10;
  registers->r11 = context->R11;
  registers->r12 = context->R12;
  registers->r13 = context->R13;
  registers->r14 = context->R14;
  registers->r15 = context->R15;
  registers->rip = context->Rip;
  registers->eflags = context->EFlags;
  registers->cs = context->SegCs;
  registers->fs = context->SegFs;
  registers->gs = context->SegGs;
  registers->has_float_state = (context->ContextFlags & CONTEXT_FLOATING_POINT) != 0;
  static_assert(sizeof(context->FltSave) == sizeof(registers->float_state));
  if (registers->has_float_state) {
    std::memcpy(registers->float_state, &context->FltSave, sizeof(registers->float_state));
  }
}

LONG Report(EXCEPTION_POINTERS* pointers) {
  CrashHandler handler = g_handler.load();
  if (handler == nullptr || pointers == nullptr || pointers->ExceptionRecord == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  CrashReport report;
  report.kind = KindOf(record->ExceptionCode, &report.signal_number);
  report.signal_code = static_cast<int>(record->ExceptionCode);
  report.fault_address =
      record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2
          ? record->ExceptionInformation[1]
          : reinterpret_cast<uint64_t>(record->ExceptionAddress);
  CrashRegisters registers;
  report.registers = nullptr;
  if (pointers->ContextRecord != nullptr) {
    FillRegisters(pointers->ContextRecord, &registers);
    report.registers = &registers;
  }
  handler(report);
  // The handler came back: the process ends as it would have without it.
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers) { return Report(pointers); }

LONG WINAPI VectoredHeapCorruption(EXCEPTION_POINTERS* pointers) {
  if (pointers != nullptr && pointers->ExceptionRecord != nullptr &&
      pointers->ExceptionRecord->ExceptionCode == kHeapCorruption) {
    Report(pointers);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int signal_number) {
  CrashHandler handler = g_handler.load();
  if (handler != nullptr) {
    CrashReport report;
    report.kind = CrashKind::kAbort;
    report.signal_number = signal_number;
    report.signal_code = 0;
    report.fault_address = 0;
    report.registers = nullptr;
    handler(report);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

}  // namespace

bool EnsureAlternateSignalStack() {
  if (t_guarantee_set) return true;
  ULONG size = kStackGuarantee;
  if (!SetThreadStackGuarantee(&size)) return false;
  t_guarantee_set = true;
  return true;
}

bool InstallCrashHandler(CrashHandler handler, int* threads_without_stack) {
  g_handler.store(handler);
  // Other threads keep the reserve the system gives every thread.
  if (threads_without_stack != nullptr) *threads_without_stack = 0;
  EnsureAlternateSignalStack();
  if (!g_installed.exchange(true)) {
    SetUnhandledExceptionFilter(&UnhandledFilter);
    g_vectored = AddVectoredExceptionHandler(1, &VectoredHeapCorruption);
  }
  if (std::signal(SIGABRT, &OnAbort) == SIG_ERR) return false;
  return g_vectored != nullptr;
}

void WriteToStandardError(const char* text, size_t size) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    if (!WriteFile(error, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    size -= written;
  }
}

void SleepInHandler(uint32_t milliseconds) { Sleep(milliseconds); }

bool WaitForProcessEndInHandler(Handle process, uint32_t milliseconds) {
  if (process == kInvalidHandle) {
    Sleep(milliseconds);
    return false;
  }
  return WaitForSingleObject(reinterpret_cast<HANDLE>(process), milliseconds) == WAIT_OBJECT_0;
}

void SleepForever() {
  for (;;) Sleep(INFINITE);
}

uint32_t CurrentThreadIdInHandler() { return GetCurrentThreadId(); }

}  // namespace platform::crash
