/*
 * Defines the stack dump flags and produces stack traces as text. A trace runs from
 * DumpStackTraceToWriter through a writer callback, which either sends the text to stderr or
 * appends it to a string. Callbacks on two of the flags pass new settings to the log library, so
 * its traces follow the same switches as the dumps made here.
 */
#include "base/examine_stack.h"

#include <atomic>
#include <cstring>

#include "keel/base/raw_logging.h"
#include "keel/debugging/dump_stack_trace.h"
#include "keel/log/globals.h"

namespace {

// The symbolize switch of these dumps, kept by the flag's callback.
std::atomic<bool> symbolize{true};

// Feeds both users of the switch: the atomic read by DumpStackTraceToWriter and the log library's
// own setting. The atomic starts as true, matching the flag's default.
void UpdateSymbolizeStacktrace() {
  const bool on = keel::GetFlag(FLAGS_symbolize_stacktrace);
  symbolize.store(on, std::memory_order_relaxed);
  keel::log_internal::EnableSymbolizeLogStackTrace(on);
}

void UpdateDumpStackFramesLimit() {
  keel::log_internal::SetMaxFramesInLogStackTrace(keel::GetFlag(FLAGS_dump_stack_frames_limit));
}

constexpr char kExamineStackFile[] = "base/examine_stack.cc";

}  // namespace

KEEL_FLAG_IN_FILE(kExamineStackFile, bool, dump_all_maps_on_failure, false,
                  "Include all mappings (rather than just code files) from/proc/self/maps in a "
                  "failure dump");
KEEL_FLAG_IN_FILE(kExamineStackFile, bool, symbolize_stacktrace, true,
                  "Symbolize the stack trace in the tombstone (and any stack trace dumped with "
                  "various Dump*StackTrace() functions)")
    .OnUpdate(UpdateSymbolizeStacktrace);
KEEL_FLAG_IN_FILE(kExamineStackFile, bool, skip_address_map, false,
                  "Skip the address map in the tombstone");
KEEL_FLAG_IN_FILE(kExamineStackFile, int32_t, dump_stack_frames_limit, 128,
                  "Maximum number of stack frames to print. Caution: increasing the default may "
                  "cause timeout during stack printing. You may need to adjust "
                  "--stacktrace_timeout and/or set --alarm_on_failure=no.")
    .OnUpdate(UpdateDumpStackFramesLimit);

namespace base {

void WriteStackTraceToStderr(const char* text, void*) {
  keel::raw_log_internal::SafeWriteToStderr(text, std::strlen(text));
}

// The argument must point to a live std::string, which collects the pieces in the order they
// arrive.
void AppendStackTraceToString(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

__attribute__((noinline)) void DumpStackTraceToWriter(int skip, StackTraceTextWriter writer,
                                                      void* arg) {
  // Adds one for this function's own frame. CurrentStackTraceString passes 1 to hide itself, so 2
  // frames are skipped; inlining either function would upset that count.
  keel::debugging_internal::DumpStackTrace(skip + 1, keel::GetFlag(FLAGS_dump_stack_frames_limit),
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
