// A host of libsentrel.so that crashes on request, for the handler's tests.
//
//   crash_test_client MODE [PIPE]
//
// It registers with a new handler program (or, given PIPE, attaches to the
// one serving it) as product "CrashTest", sets the annotations
// "test_key"="test value" and "gpu_desc"="test adapter", a stack-trace text
// and one memory range holding "RANGE-BYTES", prints "ready" and then:
//   null-write    writes through a null pointer in CrashByNullWrite
//   threads       starts 100 threads that wait, then crashes as above
//   garbage-sp    sets the stack pointer to garbage, then writes through null
//   abort         calls abort() in CrashByAbort
//   dump          asks for a dump without crash and exits with 0
//   fork-null-write  forks a child that writes through a null pointer,
//                 prints how the child ended ("child ended by signal N" or
//                 "child exited with N"), and exits with 0 when it is still
//                 running 300 ms later
//   overflow-main, overflow-thread  overflows the stack of the main thread,
//                 or of a thread with a 256 KiB stack, in Overflow
// The environment variable CRASH_TEST_ATTACHMENT names a file (ASCII path)
// that each report attaches; with CRASH_TEST_GO_FILE set, the client waits
// after "ready" until that file exists (so that many clients are
// registered at once).
// Exit codes: 3 registration failed, 4 the crash did not happen, 5 a
// thread or child could not start.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/sentrel/sentrel.h"

// Recurses until the stack runs out, in frames smaller than a page, so
// that the stack pointer stops in the guard page or the gap below the
// stack. The limit is never reached; it keeps the recursion finite. A
// global C name, so that debuggers name its frames alike.
volatile int g_overflow_limit = 1 << 30;
extern "C" __attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  __asm__ volatile("" : : "r"(frame) : "memory");
  if (depth > g_overflow_limit) return 0;
  return Overflow(depth + 1) + frame[0];
}

namespace {

char g_range[] = "RANGE-BYTES";
std::atomic<int> g_started{0};

// Not instrumented: the sanitizer builds would stop at the null store
// instead of letting it fault.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) void CrashByNullWrite(
    volatile int* target) {
  *target = 42;
  __asm__ volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void CrashByAbort() { abort(); }

__attribute__((noinline)) void CrashWithGarbageStackPointer() {
  // Nothing can be pushed once the stack pointer is garbage: the write
  // that faults is the next instruction.
  __asm__ volatile(
      "movq $0x10, %%rsp\n\t"
      "movl $1, 0\n\t" ::
          : "memory");
}

void* OverflowThread(void*) {
  Overflow(0);
  return nullptr;
}

int ForkAndCrash() {
  const pid_t child = fork();
  if (child < 0) return 5;
  if (child == 0) {
    CrashByNullWrite(nullptr);
    _exit(4);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 5;
  if (WIFSIGNALED(status)) {
    printf("child ended by signal %d\n", WTERMSIG(status));
  } else {
    printf("child exited with %d\n", WEXITSTATUS(status));
  }
  fflush(stdout);
  // The handler does not take this process for the one that crashed.
  usleep(300000);
  return 0;
}

void* Waiter(void*) {
  g_started.fetch_add(1);
  for (;;) pause();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  // A host without crash handlers of its own: a sanitizer runtime's would
  // be handed the crash after its report and end the process its own way.
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT})
    signal(signal_number, SIG_DFL);
  // The crashes are meant: no core files in the test's folder.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  bool registered;
  if (argc >= 3) {
    registered = attach_existing_crash_handler_with_version(argv[2], "CrashTest", "1.0");
  } else {
    const char16_t* keys[] = {u"start_key"};
    const char16_t* values[] = {u"start value"};
    // CRASH_TEST_ATTACHMENT names a file each report carries.
    const char* attachment = getenv("CRASH_TEST_ATTACHMENT");
    std::u16string path;
    if (attachment != nullptr)
      for (const char* c = attachment; *c != '\0'; ++c) path.push_back(static_cast<char16_t>(*c));
    const char16_t* attachments[] = {path.c_str()};
    registered = register_crash_handler(u"CrashTest", u"1.0", keys, values, 1, attachments,
                                        attachment != nullptr ? 1 : 0);
  }
  if (!registered) return 3;
  update_annotation("test_key", "test value");
  update_annotation("gpu_desc", "test adapter");
  update_stack_traces("frame0 frame1");
  add_memory_range(g_range, sizeof(g_range) - 1);
  printf("ready\n");
  fflush(stdout);
  if (const char* go = getenv("CRASH_TEST_GO_FILE"); go != nullptr) {
    while (access(go, F_OK) != 0) usleep(1000);
  }

  if (strcmp(mode, "dump") == 0) {
    send_simulated_crash_report();
    return 0;
  }
  if (strcmp(mode, "threads") == 0) {
    for (int i = 0; i < 100; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, Waiter, nullptr) != 0) return 5;
    }
    while (g_started.load() < 100) usleep(1000);
  }
  if (strcmp(mode, "fork-null-write") == 0) return ForkAndCrash();
  if (strcmp(mode, "overflow-main") == 0) Overflow(0);
  if (strcmp(mode, "overflow-thread") == 0) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, OverflowThread, nullptr) != 0) return 5;
    pthread_join(thread, nullptr);
    return 4;
  }
  if (strcmp(mode, "garbage-sp") == 0) CrashWithGarbageStackPointer();
  if (strcmp(mode, "abort") == 0) CrashByAbort();
  CrashByNullWrite(nullptr);
  return 4;
}
