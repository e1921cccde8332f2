/*
 * Detects a tracer by reading the process's own status file into a stack buffer, and breaks with a
 * trap instruction.
 */
#include "platform/debugger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/debugger_internal.h"

namespace platform {
namespace {

// The TracerPid field of /proc/self/status, read without allocating; 0 when
// the file cannot be read.
long TracerPid() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  size_t used = 0;
  // A read may return less than asked, so this repeats until end of file, an error or a full
  // buffer, keeping one byte for the terminator.
  while (used < sizeof(buffer) - 1) {
    const ssize_t n = ::read(fd, buffer + used, sizeof(buffer) - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[used] = '\0';
  // The leading newline ties the match to the start of a line.
  static constexpr char kField[] = "\nTracerPid:";
  const char* field = std::strstr(buffer, kField);
  if (field == nullptr) return 0;
  long pid = 0;
  // Starts just past the colon; the non-digit whitespace before the number is passed over.
  for (const char* p = field + sizeof(kField) - 1; *p != '\0' && *p != '\n'; ++p) {
    if (*p >= '0' && *p <= '9') pid = pid * 10 + (*p - '0');
  }
  return pid;
}

}  // namespace

bool internal::SystemIsDebuggerPresent() { return TracerPid() != 0; }

void DebugBreak() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("int3");
#else
  __builtin_trap();
#endif
}

}  // namespace platform
