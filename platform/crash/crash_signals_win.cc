// Crash notification over the unhandled-exception filter, a first-in-line
// vectored handler that reacts only to heap corruption (which never reaches
// the filter) and to a stack overflow, and the C runtime's abort signal. A
// stack overflow leaves too little of the thread's stack for the system to
// search its frames and reach the filter (Wine keeps a few KiB past the
// guard page, whatever the guarantee EnsureAlternateSignalStack asks for):
// it is reported at once, from the vectored handler, on a stack of its own.
#include "platform/win_api.h"

#include <atomic>
#include <csignal>

#include "platform/crash/crash_signals.h"

namespace platform::crash {
namespace {

constexpr DWORD kHeapCorruption = 0xC0000374;
constexpr ULONG kStackGuarantee = 64 * 1024;
constexpr SIZE_T kReportStackSize = 256 * 1024;
// Signal numbers as the crash path reports them (the C runtime's where it
// has them).
constexpr int kSignalTrap = 5;
constexpr int kSignalBus = 7;

std::atomic<CrashHandler> g_handler{nullptr};
std::atomic<bool> g_installed{false};
PVOID g_vectored = nullptr;
thread_local bool t_guarantee_set = false;
// The stack a stack overflow is reported on, and whether a thread is on it.
void* g_report_stack = nullptr;
std::atomic<bool> g_report_stack_taken{false};

}  // namespace
}  // namespace platform::crash

// Calls function(argument) with the stack pointer at stack_top; the frame
// pointer leads an unwinder back to the caller's stack.
extern "C" void PlatformCrashCallOnStack(void (*function)(void*), void* argument, void* stack_top);
__asm__(
    "  .text\n"
    "  .globl PlatformCrashCallOnStack\n"
    "  .def PlatformCrashCallOnStack; .scl 2; .type 32; .endef\n"
    "  .p2align 4\n"
    "PlatformCrashCallOnStack:\n"
    "  .seh_proc PlatformCrashCallOnStack\n"
    "  pushq %rbp\n"
    "  .seh_pushreg %rbp\n"
    "  movq %rsp, %rbp\n"
    "  .seh_setframe %rbp, 0\n"
    "  .seh_endprologue\n"
    "  movq %r8, %rsp\n"
    "  subq $32, %rsp\n"
    "  movq %rcx, %rax\n"
    "  movq %rdx, %rcx\n"
    "  callq *%rax\n"
    "  movq %rbp, %rsp\n"
    "  popq %rbp\n"
    "  retq\n"
    "  .seh_endproc\n");

namespace platform::crash {
namespace {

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
  // The record and the context go on as the system raised them: the report
  // and the exit code carry its code and parameters. (Without a context the
  // hook takes the registers of its own call, as for an abort.)
  report.registers = nullptr;
  if (pointers->ContextRecord != nullptr) report.system_exception_pointers = pointers;
  handler(report);
  // The handler came back: the process ends as it would have without it.
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers) { return Report(pointers); }

void ReportOnStack(void* pointers) { Report(static_cast<EXCEPTION_POINTERS*>(pointers)); }

// Runs the report on the report stack, which the thread's stack bounds name
// meanwhile (the system's dump writer and its exception dispatch look at
// them). One thread at a time: a second one that overflows its stack
// waits for the first one's report to end the process.
void ReportStackOverflow(EXCEPTION_POINTERS* pointers) {
  if (g_report_stack == nullptr || g_handler.load() == nullptr) return;
  if (g_report_stack_taken.exchange(true)) SleepForever();
  // The thread's information block, which gs addresses (read as the
  // header's NtCurrentTeb does; GCC takes its intrinsic for an array read).
  NT_TIB* tib = nullptr;
  __asm__("movq %%gs:0x30, %0" : "=r"(tib));
  void* const base = tib->StackBase;
  void* const limit = tib->StackLimit;
  char* const top = static_cast<char*>(g_report_stack) + kReportStackSize;
  tib->StackBase = top;
  tib->StackLimit = g_report_stack;
  PlatformCrashCallOnStack(ReportOnStack, pointers, top);
  tib->StackBase = base;
  tib->StackLimit = limit;
  g_report_stack_taken.store(false);
}

LONG WINAPI VectoredCrash(EXCEPTION_POINTERS* pointers) {
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (code == kHeapCorruption) Report(pointers);
  if (code == EXCEPTION_STACK_OVERFLOW) ReportStackOverflow(pointers);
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
    // Committed now: a stack overflow may come when memory is short.
    g_report_stack =
        VirtualAlloc(nullptr, kReportStackSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    SetUnhandledExceptionFilter(&UnhandledFilter);
    g_vectored = AddVectoredExceptionHandler(1, &VectoredCrash);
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
