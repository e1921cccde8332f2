// Plays the system's error-reporting process for tests: starts the crashed
// process (wer_client), finds the registration it left for its
// error-reporting module, loads that module (libsentrel.so) and calls its
// callbacks as the system would for a crash of that process; then tells
// how the callback answered and whether the process was ended.
//
//   sentrel_wer_driver CLIENT MODE
// MODE: claim, size-1416, not-fatal, version-2, zero-handles,
//       invalid-handles, silent-handler, in-dump, no-record.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "include/sentrel/sentrel.h"
#include "minibase/base/utf_conversions.h"
#include "platform/ipc/pipes.h"

namespace {

using Callback = decltype(&OutOfProcessExceptionEventCallback);
using SignatureCallback = decltype(&OutOfProcessExceptionEventSignatureCallback);
using DebuggerCallback = decltype(&OutOfProcessExceptionEventDebuggerLaunchCallback);

bool Poke(pid_t pid, uint64_t address, const void* data, size_t size) {
  struct iovec local = {const_cast<void*>(data), size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

int Fail(const char* what) {
  fprintf(stderr, "wer driver: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: sentrel_wer_driver CLIENT MODE");
  const std::string mode = argv[2];
  int out[2];
  if (pipe(out) != 0) return Fail("pipe");
  const pid_t driver = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // A driver killed at a time-out takes its client along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != driver) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* from_child = fdopen(out[0], "r");
  char line[256] = {};
  int spare = -1;
  if (fgets(line, sizeof(line), from_child) == nullptr ||
      sscanf(line, "ready spare=%d", &spare) != 1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return Fail("the client did not get ready");
  }

  // The registration: "0x<record address> <module path>", the last one wins.
  std::ifstream registrations(base::Utf16ToUtf8Lossy(platform::ipc::PipeDirectory()) + "wer_" +
                              std::to_string(child));
  uint64_t record = 0;
  std::string module;
  for (std::string entry; std::getline(registrations, entry);) {
    const size_t blank = entry.find(' ');
    if (blank == std::string::npos) continue;
    record = strtoull(entry.c_str(), nullptr, 16);
    module = entry.substr(blank + 1);
  }
  if (record == 0 || module.empty()) return Fail("no registration found");
  // Closing the last reference must leave the library loaded.
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(dlerror());
  dlclose(library);
  library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  printf("library=%s\n", library != nullptr ? "kept" : "unloaded");
  if (library == nullptr) library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(dlerror());
  auto callback = reinterpret_cast<Callback>(dlsym(library, "OutOfProcessExceptionEventCallback"));
  auto signature = reinterpret_cast<SignatureCallback>(
      dlsym(library, "OutOfProcessExceptionEventSignatureCallback"));
  auto debugger = reinterpret_cast<DebuggerCallback>(
      dlsym(library, "OutOfProcessExceptionEventDebuggerLaunchCallback"));
  if (callback == nullptr || signature == nullptr || debugger == nullptr)
    return Fail("callbacks missing");

  // Damage the record as the mode asks (version at 0, the events at 4 and 12).
  const uint32_t version_2 = 2;
  const int64_t zero = 0, all_ones = -1, spare_event = spare;
  if (mode == "version-2") Poke(child, record, &version_2, 4);
  if (mode == "zero-handles") Poke(child, record + 4, &zero, 8);
  if (mode == "invalid-handles") Poke(child, record + 12, &all_ones, 8);
  if (mode == "silent-handler") Poke(child, record + 4, &spare_event, 8);
  // As if the process waited for a dump of its own that never finishes.
  const uint8_t in_dump = 1;
  if (mode == "in-dump") Poke(child, record + 20, &in_dump, 1);

  sentrel_wer_exception_information info;
  memset(&info, 0, sizeof(info));
  info.dwSize = mode == "size-1416" ? 1416 : sizeof(info);
  info.hProcess = syscall(SYS_pidfd_open, child, 0);
  info.hThread = child;
  const uint32_t code = 0xC0000005;
  const uint32_t flags = 1;
  const uint64_t address = 0x1234;
  memcpy(info.exceptionRecord, &code, 4);
  memcpy(info.exceptionRecord + 4, &flags, 4);
  memcpy(info.exceptionRecord + 16, &address, 8);
  memcpy(info.context + 0xF8, &address, 8);  // the instruction pointer
  info.bIsFatal = mode == "not-fatal" ? 0 : 1;

  int32_t claimed = -1;
  const int32_t result = callback(mode == "no-record" ? nullptr : reinterpret_cast<void*>(record),
                                  &info, &claimed, nullptr, nullptr, nullptr);
  printf("result=0x%08" PRIx32 " claimed=%d\n", static_cast<uint32_t>(result), claimed);
  printf("signature=0x%08" PRIx32 " debugger=0x%08" PRIx32 "\n",
         static_cast<uint32_t>(signature(nullptr, &info, 0, nullptr, nullptr, nullptr, nullptr)),
         static_cast<uint32_t>(debugger(nullptr, &info, nullptr, nullptr, nullptr, nullptr)));

  // Did the callback end the crashed process? Its kill is sent before the
  // callback returns, so a process it ended dies of that signal whatever
  // comes after; one it left running dies of this one.
  kill(child, SIGTERM);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM) {
    printf("client=ended signal=%d\n", WTERMSIG(status));
  } else {
    printf("client=running\n");
  }
  return 0;
}
