#include "base/examine_stack.h"

#include <atomic>
#include <cstring>

#include "keel/debugging/dump_stack_trace.h"
#include "keel/log/raw_logging.h"

namespace base {
namespace {

std::atomic<bool> symbolize{true};
std::atomic<int> frames_limit{128};

}  // namespace

namespace examine_stack_internal {
void SetSymbolize(bool on) { symbolize.store(on, std::memory_order_relaxed); }
void SetFramesLimit(int limit) { frames_limit.store(limit, std::memory_order_relaxed); }
}  // namespace examine_stack_internal

void WriteStackTraceToStderr(const char* text, void*) {
  keel::raw_log_internal::SafeWriteToStderr(text, std::strlen(text));
}

void AppendStackTraceToString(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

__attribute__((noinline)) void DumpStackTraceToWriter(int skip, StackTraceTextWriter writer,
                                                      void* arg) {
  keel::debugging_internal::DumpStackTrace(skip + 1, frames_limit.load(std::memory_order_relaxed),
                                           symbolize.load(std::memory_order_relaxed), writer, arg);
  // Keeps this frame on the stack (no tail call), so `skip` counts right.
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) std::string CurrentStackTraceString() {
  std::string s = "Stack trace:\n";
  DumpStackTraceToWriter(1, &AppendStackTraceToString, &s);
  return s;
}

}  // namespace base
