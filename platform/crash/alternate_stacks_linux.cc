#include "platform/crash/alternate_stacks_linux.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/crash/crash_signals.h"
#include "platform/last_error.h"
#include "platform/thread/thread.h"

namespace platform::crash {
namespace {

constexpr size_t kAlternateStackSize = 64 * 1024;

// Set once this thread is known to have an alternate stack, so that the
// check costs no system call after the first.
thread_local bool t_has_alternate_stack = false;

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// System calls only, so that a signal handler may ask.
bool HasAlternateStack() {
  stack_t current;
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// Maps a stack and makes it the calling thread's; null on failure, with
// errno set. System calls only, so that a signal handler may call it.
void* InstallNewStack() {
  void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack = {};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    const int error = errno;
    munmap(memory, kAlternateStackSize);
    errno = error;
    return nullptr;
  }
  return memory;
}

// Called on a thread that ends, before its stack goes: from then on it
// takes no signal but a fault's, so that no sweep gives it a stack again
// (a runtime that unmaps its threads' stacks as they end, a sanitizer's,
// would unmap that one before the sweep does once more, by then someone
// else's memory). All blocked but the faults' looks to a sweep like the C
// library's own short steps: the thread does not count as one without a
// stack. System calls only.
__attribute__((no_sanitize("address", "thread", "undefined"))) void TakeNoSweepsFromNowOn() {
  uint64_t mask = ~uint64_t{0};
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS})
    mask &= ~(uint64_t{1} << (fault - 1));
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof(mask));
}

// A stack this layer made is given back when its thread ends, unless
// another part of the process has put its own in place (and may have
// unmapped ours already).
void ReleaseAlternateStack(void* memory) {
  TakeNoSweepsFromNowOn();
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0 ||
      current.ss_sp != memory) {
    return;
  }
  stack_t disable = {};
  disable.ss_flags = SS_DISABLE;
  if (sigaltstack(&disable, nullptr) == 0) munmap(memory, kAlternateStackSize);
}

TlsSlot AlternateStackSlot() {
  static const TlsSlot slot = TlsAllocate(&ReleaseAlternateStack);
  return slot;
}

// Threads started later.

std::atomic<bool> g_cover_new_threads{false};

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
  // The creating thread's signal mask, which the new thread takes once its
  // stack is in place (the kernel's form of a mask: one bit per signal).
  uint64_t signal_mask;
};
constexpr size_t kKernelSignalMaskSize = sizeof(uint64_t);

// Where a thread's start record sits: in the top bytes of the stack made
// for it, read before the stack is put to use.
ThreadStart* StartRecordIn(void* memory) {
  return reinterpret_cast<ThreadStart*>(static_cast<char*>(memory) + kAlternateStackSize -
                                        sizeof(ThreadStart));
}

// Gives back a thread start's stack when the thread ends (returns or is
// unwound by pthread_exit), unless another part of the process has put
// its own in place. System calls only, as StartWithAlternateStack.
__attribute__((no_sanitize("address", "thread", "undefined"))) void ReleaseStartStack(
    void** memory) {
  if (*memory == nullptr) return;
  TakeNoSweepsFromNowOn();
  stack_t current;
  if (syscall(SYS_sigaltstack, nullptr, &current) != 0 ||
      (current.ss_flags & (SS_DISABLE | SS_ONSTACK)) != 0 || current.ss_sp != *memory) {
    return;
  }
  stack_t disable = {};
  disable.ss_flags = SS_DISABLE;
  if (syscall(SYS_sigaltstack, &disable, nullptr) == 0)
    syscall(SYS_munmap, *memory, kAlternateStackSize);
}

// The first code of a thread started later. It may run before a
// sanitizer's runtime has set the thread up (that runtime's own thread
// start is the routine it calls), so it is not instrumented and makes
// system calls only, allocating nothing. The thread starts with every
// signal blocked: a sweep's signal taken before this stack is in place
// would give the thread a stack of the sweep's, which a runtime that
// unmaps its threads' stacks at their end (a sanitizer's) gives back
// before the sweep unmaps it once more, then someone else's memory.
__attribute__((no_sanitize("address", "thread", "undefined"))) void* StartWithAlternateStack(
    void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  void* const memory =
      static_cast<char*>(raw) + sizeof(ThreadStart) - static_cast<ptrdiff_t>(kAlternateStackSize);
  stack_t current;
  bool installed = false;
  if (syscall(SYS_sigaltstack, nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    installed = syscall(SYS_sigaltstack, &stack, nullptr) == 0;
  }
  if (!installed) syscall(SYS_munmap, memory, kAlternateStackSize);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &start.signal_mask, nullptr, kKernelSignalMaskSize);
  [[maybe_unused]] void* release __attribute__((cleanup(ReleaseStartStack))) =
      installed ? memory : nullptr;
  return start.routine(start.argument);
}

using CreateThreadFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The definition this one stands in front of: the C library's, or that of
// a sanitizer's runtime, which passes on to the C library's.
CreateThreadFunction NextCreateThread() {
  static const CreateThreadFunction next =
      reinterpret_cast<CreateThreadFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

// Threads running now: each is sent a private real-time signal, whose
// handler gives the thread a stack when it has none. The signal stays
// pending on a thread that does not run yet (not scheduled, stopped, in a
// vfork), and the kernel delivers it before that thread runs any code of
// its own again: nothing needs to wait for the answer, however loaded the
// machine is.

// A stack given by the handler: mapped with a record above the stack's
// top, where the stack never reaches, so that the handler allocates
// nothing. Sweeps unmap the stacks of threads that have ended.
struct GivenStack {
  pid_t thread_id;
  GivenStack* next;
};
constexpr size_t kGivenMappingSize = kAlternateStackSize + 4096;

GivenStack* RecordOf(void* memory) {
  return reinterpret_cast<GivenStack*>(static_cast<char*>(memory) + kAlternateStackSize);
}
void* MemoryOf(GivenStack* record) { return reinterpret_cast<char*>(record) - kAlternateStackSize; }

// Pushed by handlers without a lock; only a sweep (under its mutex) or the
// child of a fork takes records off.
std::atomic<GivenStack*> g_given{nullptr};

void OnSweepSignal(int, siginfo_t* info, void* raw_context) {
  // Only a sweep of this process sends it.
  if (info->si_code != SI_TKILL || info->si_pid != getpid()) return;
  const int saved_errno = errno;
  if (!HasAlternateStack()) {
    void* memory = mmap(nullptr, kGivenMappingSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (memory != MAP_FAILED && sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kGivenMappingSize);
      memory = MAP_FAILED;
    }
    if (memory != MAP_FAILED) {
      // The return from the handler restores the stack settings saved in
      // the context: the new stack goes there too.
      ucontext_t* context = static_cast<ucontext_t*>(raw_context);
      context->uc_stack = stack;
      GivenStack* record = RecordOf(memory);
      record->thread_id = CurrentThreadId();
      record->next = g_given.load();
      while (!g_given.compare_exchange_weak(record->next, record)) {
      }
    }
  }
  errno = saved_errno;
}

// Unmaps the given stacks whose thread has ended. The calling thread's own
// stack is kept under the caller's id: after a fork the record names the
// thread of the parent that it was copied from.
void ReleaseStacksOfEndedThreads() {
  stack_t own;
  const bool has_own = sigaltstack(nullptr, &own) == 0 && (own.ss_flags & SS_DISABLE) == 0;
  const pid_t self = CurrentThreadId();
  const pid_t process = getpid();
  GivenStack* kept = nullptr;
  GivenStack* kept_last = nullptr;
  for (GivenStack* record = g_given.exchange(nullptr); record != nullptr;) {
    GivenStack* const next = record->next;
    const bool mine = has_own && own.ss_sp == MemoryOf(record);
    if (mine) record->thread_id = self;
    // A thread id is not reused while its thread runs.
    if (mine || syscall(SYS_tgkill, process, record->thread_id, 0) == 0 || errno != ESRCH) {
      record->next = kept;
      if (kept == nullptr) kept_last = record;
      kept = record;
    } else {
      munmap(MemoryOf(record), kGivenMappingSize);
    }
    record = next;
  }
  if (kept == nullptr) return;
  kept_last->next = g_given.load();
  while (!g_given.compare_exchange_weak(kept_last->next, kept)) {
  }
}

struct SweepRecords {
  std::mutex mu;
  int signal_number = 0;
};

// Never destroyed: a sweep may run while the process exits.
SweepRecords& Sweeps() {
  static SweepRecords* const sweeps = [] {
    // The child of a fork has one thread: the other threads' stacks are
    // given back before a sweep there could take them for running ones.
    pthread_atfork(nullptr, nullptr, &ReleaseStacksOfEndedThreads);
    return new SweepRecords;
  }();
  return *sweeps;
}

// A real-time signal that nothing else uses (its action the default),
// claimed for the sweeps; the one claimed before while it is still ours.
bool ClaimSweepSignal(SweepRecords* sweeps) {
  struct sigaction current;
  if (sweeps->signal_number != 0 && sigaction(sweeps->signal_number, nullptr, &current) == 0 &&
      (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &OnSweepSignal) {
    return true;
  }
  for (int signal_number = SIGRTMAX; signal_number >= SIGRTMIN; --signal_number) {
    if (sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action = {};
    action.sa_sigaction = &OnSweepSignal;
    // Not blocked while its handler runs, so that a thread's blocked mask
    // tells only what the thread blocks itself.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal_number, &action, nullptr) == 0) {
      sweeps->signal_number = signal_number;
      return true;
    }
  }
  return false;
}

std::vector<pid_t> RunningThreads() {
  std::vector<pid_t> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (const dirent* entry = readdir(tasks)) {
    char* end = nullptr;
    const long id = strtol(entry->d_name, &end, 10);
    if (id > 0 && *end == '\0') threads.push_back(static_cast<pid_t>(id));
  }
  closedir(tasks);
  return threads;
}

// A thread's pending and blocked signals (its status file's SigPnd and
// SigBlk: bit n - 1 for signal n).
struct SignalMasks {
  uint64_t pending = 0;
  uint64_t blocked = 0;
  bool Pending(int signal_number) const { return ((pending >> (signal_number - 1)) & 1) != 0; }
  bool Blocked(int signal_number) const { return ((blocked >> (signal_number - 1)) & 1) != 0; }
  // The C library blocks every signal, its own first of all (which a
  // program cannot block through it), while a thread starts and in a few
  // short steps of its own; it waits for none but its own signals then.
  bool BlockedByTheCLibrary() const { return Blocked(__SIGRTMIN); }
  // Blocked by the thread itself: it could take the signal only from a
  // wait for signals of its own, which must not see this one.
  bool BlockedByTheThread(int signal_number) const {
    return Blocked(signal_number) && !BlockedByTheCLibrary();
  }
};

bool ReadSignalMasks(pid_t thread_id, SignalMasks* masks) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(thread_id));
  FILE* status = fopen(path, "re");
  if (status == nullptr) return false;
  int found = 0;
  char line[256];
  while (found < 2 && fgets(line, sizeof(line), status) != nullptr) {
    unsigned long long mask = 0;
    if (sscanf(line, "SigPnd: %llx", &mask) == 1) {
      masks->pending = mask;
      ++found;
    } else if (sscanf(line, "SigBlk: %llx", &mask) == 1) {
      masks->blocked = mask;
      ++found;
    }
  }
  fclose(status);
  return found == 2;
}

}  // namespace

bool EnsureAlternateSignalStack() {
  if (t_has_alternate_stack) return true;
  if (HasAlternateStack()) {
    t_has_alternate_stack = true;
    return true;
  }
  const TlsSlot slot = AlternateStackSlot();
  void* memory = InstallNewStack();
  if (memory == nullptr) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  if (slot != kTlsOutOfIndexes) TlsSetValue(slot, memory);
  t_has_alternate_stack = true;
  return true;
}

int GiveEveryThreadAnAlternateStack() {
  // Before the threads are listed: a thread that starts after the listing
  // takes its own stack.
  g_cover_new_threads.store(true);
  int without = EnsureAlternateSignalStack() ? 0 : 1;
  SweepRecords& sweeps = Sweeps();
  std::lock_guard<std::mutex> lock(sweeps.mu);
  ReleaseStacksOfEndedThreads();
  std::vector<pid_t> running = RunningThreads();
  const pid_t self = CurrentThreadId();
  running.erase(std::remove(running.begin(), running.end(), self), running.end());
  if (running.empty()) return without;
  if (!ClaimSweepSignal(&sweeps)) return without + static_cast<int>(running.size());
  const int signal_number = sweeps.signal_number;
  const pid_t process = getpid();
  for (const pid_t thread_id : running) {
    SignalMasks masks;
    // Gone already when its status cannot be read.
    if (!ReadSignalMasks(thread_id, &masks)) continue;
    if (masks.BlockedByTheThread(signal_number)) {
      ++without;
      continue;
    }
    // Sent before and not taken yet: the thread takes it once it runs, or
    // once the C library unblocks it.
    if (masks.Pending(signal_number)) continue;
    if (syscall(SYS_tgkill, process, thread_id, signal_number) != 0) continue;
    // One that blocked the signal just before it came keeps it pending.
    if (ReadSignalMasks(thread_id, &masks) && masks.Pending(signal_number) &&
        masks.BlockedByTheThread(signal_number)) {
      ++without;
    }
  }
  return without;
}

}  // namespace platform::crash

// Every thread the process starts from now on passes through here (this
// definition comes before the C library's), so that it takes an alternate
// stack before its start routine runs.
extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
    void* argument) noexcept {
  namespace crash = platform::crash;
  const crash::CreateThreadFunction next = crash::NextCreateThread();
  if (next == nullptr) return EAGAIN;
  if (!crash::g_cover_new_threads.load()) return next(thread, attributes, routine, argument);
  // The stack is made here, where the process's runtimes may be called,
  // and carries the start record to the new thread.
  void* memory = mmap(nullptr, crash::kAlternateStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return next(thread, attributes, routine, argument);
  crash::ThreadStart* start = crash::StartRecordIn(memory);
  start->routine = routine;
  start->argument = argument;
  // The new thread starts with every signal blocked, the C library's own
  // too (as the C library blocks them itself while it starts a thread),
  // and takes the creator's mask once its stack is in place. The record is
  // the new thread's once it runs: the creator keeps its own copy.
  const uint64_t all = ~uint64_t{0};
  uint64_t creator_mask = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &creator_mask, crash::kKernelSignalMaskSize) !=
      0) {
    munmap(memory, crash::kAlternateStackSize);
    return next(thread, attributes, routine, argument);
  }
  start->signal_mask = creator_mask;
  const int result = next(thread, attributes, &crash::StartWithAlternateStack, start);
  const int error = errno;
  if (result != 0) munmap(memory, crash::kAlternateStackSize);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &creator_mask, nullptr, crash::kKernelSignalMaskSize);
  errno = error;
  return result;
}
