#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/crash/alternate_stacks_linux.h"
#include "platform/crash/crash_signals.h"
#include "platform/last_error.h"

namespace platform::crash {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

std::atomic<CrashHandler> g_handler{nullptr};

constexpr size_t kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// The action each crash signal had before this one took it: a host's own
// crash handler (to flush its logs, restore a terminal, report in its own
// way) is handed the signal once the report is written.
struct sigaction g_previous[kSignalCount];
// The thread that runs a previous action now: a host handler that chains
// back here reaches the default action, not a second report.
std::atomic<uint32_t> g_handing_on_thread{0};

void OnSignal(int signal_number, siginfo_t* info, void* raw_context);

bool IsOwnAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnSignal;
}

int IndexOf(int signal_number) {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kCrashSignals[i] == signal_number) return static_cast<int>(i);
  return -1;
}

// Calls the action the signal had before, with the same arguments, unless
// that is the default or to ignore it.
void HandOnToPrevious(int signal_number, siginfo_t* info, void* raw_context) {
  const int index = IndexOf(signal_number);
  if (index < 0) return;
  const struct sigaction& previous = g_previous[index];
  const uint32_t thread = CurrentThreadIdInHandler();
  g_handing_on_thread.store(thread);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal_number, info, raw_context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
             previous.sa_handler != nullptr) {
    previous.sa_handler(signal_number);
  }
  g_handing_on_thread.store(0);
}

CrashKind KindOf(int signal_number, int code) {
  switch (signal_number) {
    case SIGSEGV:
      return CrashKind::kAccessViolation;
    case SIGBUS:
      return CrashKind::kBusError;
    case SIGILL:
      return CrashKind::kIllegalInstruction;
    case SIGFPE:
      if (code == FPE_INTDIV) return CrashKind::kIntegerDivideByZero;
      if (code == FPE_INTOVF) return CrashKind::kIntegerOverflow;
      return CrashKind::kFloatingPoint;
    case SIGTRAP:
      return CrashKind::kBreakpoint;
    default:
      return CrashKind::kAbort;
  }
}

void FillRegisters(const ucontext_t* context, CrashRegisters* registers) {
  const greg_t* g = context->uc_mcontext.gregs;
  registers->rax = static_cast<uint64_t>(g[REG_RAX]);
  registers->rcx = static_cast<uint64_t>(g[REG_RCX]);
  registers->rdx = static_cast<uint64_t>(g[REG_RDX]);
  registers->rbx = static_cast<uint64_t>(g[REG_RBX]);
  registers->rsp = static_cast<uint64_t>(g[REG_RSP]);
  registers->rbp = static_cast<uint64_t>(g[REG_RBP]);
  registers->rsi = static_cast<uint64_t>(g[REG_RSI]);
  registers->rdi = static_cast<uint64_t>(g[REG_RDI]);
  registers->r8 = static_cast<uint64_t>(g[REG_R8]);
  registers->r9 = static_cast<uint64_t>(g[REG_R9]);
  registers->r10 = static_cast<uint64_t>(g[REG_R10]);
  registers->r11 = static_cast<uint64_t>(g[REG_R11]);
  registers->r12 = static_cast<uint64_t>(g[REG_R12]);
  registers->r13 = static_cast<uint64_t>(g[REG_R13]);
  registers->r14 = static_cast<uint64_t>(g[REG_R14]);
  registers->r15 = static_cast<uint64_t>(g[REG_R15]);
  registers->rip = static_cast<uint64_t>(g[REG_RIP]);
  registers->eflags = static_cast<uint32_t>(g[REG_EFL]);
  const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  registers->cs = static_cast<uint16_t>(segments);
  registers->gs = static_cast<uint16_t>(segments >> 16);
  registers->fs = static_cast<uint16_t>(segments >> 32);
  registers->has_float_state = context->uc_mcontext.fpregs != nullptr;
  if (registers->has_float_state)
    memcpy(registers->float_state, context->uc_mcontext.fpregs, sizeof(registers->float_state));
}

void OnSignal(int signal_number, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  const bool chained_back = g_handing_on_thread.load() == CurrentThreadIdInHandler();
  CrashHandler handler = g_handler.load();
  if (handler != nullptr && !chained_back) {
    CrashReport report;
    report.kind = KindOf(signal_number, info->si_code);
    report.signal_number = signal_number;
    report.signal_code = info->si_code;
    report.fault_address = reinterpret_cast<uint64_t>(info->si_addr);
    CrashRegisters registers;
    report.registers = nullptr;
    if (signal_number != SIGABRT && raw_context != nullptr) {
      FillRegisters(static_cast<const ucontext_t*>(raw_context), &registers);
      report.registers = &registers;
    }
    handler(report);
  }
  // The report is written (or is not this process's to write): the
  // previous action has its turn, then the process ends the way the signal
  // would have. A fault happens again when the instruction is retried; a
  // trap, an abort and a sent signal are raised again.
  errno = saved_errno;
  if (!chained_back) HandOnToPrevious(signal_number, info, raw_context);
  errno = saved_errno;
  signal(signal_number, SIG_DFL);
  if (signal_number == SIGABRT || signal_number == SIGTRAP || info->si_code <= 0)
    raise(signal_number);
}

}  // namespace

bool InstallCrashHandler(CrashHandler handler, int* threads_without_stack) {
  g_handler.store(handler);
  const int without = GiveEveryThreadAnAlternateStack();
  if (threads_without_stack != nullptr) *threads_without_stack = without;
  struct sigaction action = {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    // A later install keeps what came before the first; an action the
    // host set since then comes before this one now.
    struct sigaction current;
    if (sigaction(kCrashSignals[i], nullptr, &current) != 0) {
      platform::SetLastErrorFromErrno();
      return false;
    }
    if (!IsOwnAction(current)) g_previous[i] = current;
    if (sigaction(kCrashSignals[i], &action, nullptr) != 0) {
      platform::SetLastErrorFromErrno();
      return false;
    }
  }
  return true;
}

void WriteToStandardError(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(2, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += written;
    size -= static_cast<size_t>(written);
  }
}

void SleepInHandler(uint32_t milliseconds) {
  struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool WaitForProcessEndInHandler(Handle process, uint32_t milliseconds) {
  if (process == kInvalidHandle) {
    SleepInHandler(milliseconds);
    return false;
  }
  // A process handle is a pidfd: readable once the process has ended.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t spent =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= milliseconds) return false;
    struct pollfd entry = {static_cast<int>(process), POLLIN, 0};
    const int result = poll(&entry, 1, static_cast<int>(milliseconds - spent));
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) {
      SleepInHandler(static_cast<uint32_t>(milliseconds - spent));
      return false;
    }
  }
}

void SleepForever() {
  for (;;) pause();
}

uint32_t CurrentThreadIdInHandler() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace platform::crash
