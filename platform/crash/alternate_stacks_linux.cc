#include "platform/crash/alternate_stacks_linux.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crash/crash_signals.h"
#include "platform/last_error.h"
#include "platform/thread/thread.h"

namespace platform::crash {
namespace {

constexpr size_t kAlternateStackSize = 64 * 1024;
// How long a sweep waits for the running threads to take their stacks.
constexpr int kSweepWaitMs = 1000;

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

// A stack this layer made is given back when its thread ends, unless
// another part of the process has put its own in place (and may have
// unmapped ours already).
void ReleaseAlternateStack(void* memory) {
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
};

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
// system calls only, allocating nothing.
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

// Threads running now: each answers a private real-time signal by taking a
// stack in its handler, where only system calls are made. The table of one
// sweep is read by the handlers while g_sweep points to it.

enum EntryState : int { kWaiting, kAnswering, kHadStack, kGivenStack, kNoStack, kGone };

struct SweepEntry {
  pid_t thread_id = 0;
  std::atomic<int> state{kWaiting};
  void* memory = nullptr;
};

struct SweepTable {
  SweepEntry* entries;
  size_t count;
};

std::atomic<SweepTable*> g_sweep{nullptr};
std::atomic<int> g_sweep_handlers_running{0};

void OnSweepSignal(int, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  // Counted before the table is read: the sweep frees it only once no
  // handler runs.
  g_sweep_handlers_running.fetch_add(1);
  SweepTable* table = g_sweep.load();
  // Only a sweep of this process sends it.
  if (table != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid()) {
    const pid_t self = CurrentThreadId();
    for (size_t i = 0; i < table->count; ++i) {
      SweepEntry& entry = table->entries[i];
      int waiting = kWaiting;
      if (entry.thread_id != self || !entry.state.compare_exchange_strong(waiting, kAnswering))
        continue;
      if (HasAlternateStack()) {
        entry.state.store(kHadStack);
      } else {
        entry.memory = InstallNewStack();
        // The return from the handler restores the stack settings saved
        // in the context: the new stack goes there too.
        if (entry.memory != nullptr) {
          ucontext_t* context = static_cast<ucontext_t*>(raw_context);
          context->uc_stack.ss_sp = entry.memory;
          context->uc_stack.ss_size = kAlternateStackSize;
          context->uc_stack.ss_flags = 0;
        }
        entry.state.store(entry.memory != nullptr ? kGivenStack : kNoStack);
      }
      break;
    }
  }
  g_sweep_handlers_running.fetch_sub(1);
  errno = saved_errno;
}

struct SweepRecords {
  std::mutex mu;
  int signal_number = 0;
  // Stacks given by sweeps: unmapped by a later sweep once their thread is
  // gone (a handler cannot arrange that at thread exit).
  struct GivenStack {
    pid_t thread_id;
    void* memory;
  };
  std::vector<GivenStack> given;
};

// Never destroyed: a sweep may run while the process exits.
SweepRecords& Sweeps() {
  static SweepRecords* const sweeps = new SweepRecords;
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
    action.sa_flags = SA_SIGINFO | SA_RESTART;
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

// Whether the thread blocks signal_number (its status file's SigBlk mask):
// it could not answer, so it is not waited for.
bool ThreadBlocksSignal(pid_t thread_id, int signal_number) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(thread_id));
  FILE* status = fopen(path, "re");
  if (status == nullptr) return false;
  bool blocked = false;
  char line[256];
  while (fgets(line, sizeof(line), status) != nullptr) {
    unsigned long long mask = 0;
    if (sscanf(line, "SigBlk: %llx", &mask) == 1) {
      blocked = ((mask >> (signal_number - 1)) & 1) != 0;
      break;
    }
  }
  fclose(status);
  return blocked;
}

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
  std::vector<pid_t> running = RunningThreads();
  std::sort(running.begin(), running.end());
  auto& given = sweeps.given;
  for (auto it = given.begin(); it != given.end();) {
    if (std::binary_search(running.begin(), running.end(), it->thread_id)) {
      ++it;
    } else {
      munmap(it->memory, kAlternateStackSize);
      it = given.erase(it);
    }
  }
  const pid_t self = CurrentThreadId();
  running.erase(std::remove(running.begin(), running.end(), self), running.end());
  if (running.empty()) return without;
  if (!ClaimSweepSignal(&sweeps)) return without + static_cast<int>(running.size());

  std::unique_ptr<SweepEntry[]> entries(new SweepEntry[running.size()]);
  for (size_t i = 0; i < running.size(); ++i) entries[i].thread_id = running[i];
  SweepTable table{entries.get(), running.size()};
  g_sweep.store(&table);
  const pid_t process = getpid();
  for (size_t i = 0; i < table.count; ++i) {
    if (ThreadBlocksSignal(entries[i].thread_id, sweeps.signal_number)) {
      entries[i].state.store(kNoStack);
    } else if (syscall(SYS_tgkill, process, entries[i].thread_id, sweeps.signal_number) != 0) {
      entries[i].state.store(kGone);
    }
  }
  const int64_t deadline = MonotonicMs() + kSweepWaitMs;
  for (;;) {
    size_t waiting = 0;
    for (size_t i = 0; i < table.count; ++i) {
      const int state = entries[i].state.load();
      if (state == kWaiting || state == kAnswering) ++waiting;
    }
    if (waiting == 0 || MonotonicMs() >= deadline) break;
    SleepInHandler(1);
  }
  g_sweep.store(nullptr);
  while (g_sweep_handlers_running.load() != 0) SleepInHandler(1);

  for (size_t i = 0; i < table.count; ++i) {
    switch (entries[i].state.load()) {
      case kGivenStack:
        given.push_back({entries[i].thread_id, entries[i].memory});
        break;
      case kHadStack:
      case kGone:
        break;
      default:
        ++without;
        break;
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
  const int result = next(thread, attributes, &crash::StartWithAlternateStack, start);
  if (result != 0) munmap(memory, crash::kAlternateStackSize);
  return result;
}
