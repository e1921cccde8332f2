// Crash notification for the crash library: the fatal hardware faults, the
// breakpoint trap and the abort request of the process reach one function,
// which runs on an alternate stack where the faulting thread has one (so a
// stack overflow can still be reported). Each operation maps to a call of
// the platform the crash library was shaped after (the unhandled-exception
// filter and the abort signal). This header is the contract of both
// systems' files: crash_signals_linux.cc over sigaction and sigaltstack,
// crash_signals_win.cc over the exception filter, a vectored handler and
// the C runtime's abort signal. Installing is safe on any thread; the
// other functions are safe inside the handler.
#ifndef PLATFORM_CRASH_CRASH_SIGNALS_H_
#define PLATFORM_CRASH_CRASH_SIGNALS_H_

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace platform::crash {

enum class CrashKind {
  kAccessViolation,  // invalid memory access (SIGSEGV)
  kBusError,         // access beyond a mapped object (SIGBUS)
  kIllegalInstruction,
  kIntegerDivideByZero,
  kIntegerOverflow,
  kFloatingPoint,
  kBreakpoint,
  kAbort,
};

// The registers of the faulting thread as the fault left them (x86-64),
// where faults arrive as signals (Linux).
struct CrashRegisters {
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint32_t eflags;
  uint16_t cs, fs, gs;
  bool has_float_state;
  uint8_t float_state[512];  // the FXSAVE image, when has_float_state
};

struct CrashReport {
  CrashKind kind;
  int signal_number;
  int signal_code;
  uint64_t fault_address;
  // Null for an abort request, whose registers are those of the abort call,
  // and where the system hands over its own record (Windows).
  const CrashRegisters* registers;
  // The system's exception pointers (EXCEPTION_POINTERS: the exception
  // record and the thread's CONTEXT) as the system passed them, for the
  // crash handler to read as they are; null where faults arrive as signals
  // (Linux), which the fields above describe.
  void* system_exception_pointers = nullptr;
};

// Called on the crashing thread once it has written its report (or found
// none to write). When it returns, the action the signal had before the
// first install (a host's own crash handler, on Linux) is called with the
// same arguments, and then the signal's default action ends the process.
using CrashHandler = void (*)(const CrashReport& report);

// Installs handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT
// (replacing an earlier one; an action the host set for a signal since the
// last install becomes the one handed on after it) and gives every thread
// an alternate signal stack: the threads running now (on Linux each is sent
// a real-time signal that nothing else uses, which it takes before it runs
// on; nothing waits for it) and every thread started from now on.
// *threads_without_stack, when given, receives how many running threads
// could not be given one (they block that signal, or no such signal was
// free). False when a signal could not be claimed.
bool InstallCrashHandler(CrashHandler handler, int* threads_without_stack = nullptr);
// Gives the calling thread an alternate signal stack when it has none, so
// that a stack overflow on it can still be reported; the stack stays for
// the thread's life and is unmapped when the thread ends. After the first
// call on a thread, later ones cost no system call.
bool EnsureAlternateSignalStack();

// Writes text to the standard error stream without locks or allocation.
void WriteToStandardError(const char* text, size_t size);
// Sleeps without locks; kept short-circuit free for the crash path.
void SleepInHandler(uint32_t milliseconds);
// Waits at most milliseconds for the process a handle names to end; true
// when it ended. Without locks or allocation; an invalid handle just sleeps.
bool WaitForProcessEndInHandler(Handle process, uint32_t milliseconds);
// Sleeps until the process ends.
[[noreturn]] void SleepForever();
// The calling thread's id, without locks.
uint32_t CurrentThreadIdInHandler();

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_CRASH_SIGNALS_H_
