/*
 * Keeps the process-wide log settings, one atomic per setting, behind plain getters and setters.
 * Relaxed ordering makes each access free of data races but orders nothing else: a thread that
 * sees one new setting may still see the old value of another. The variables have constant
 * initializers, so a setter that runs during library load is not overwritten by later
 * initialization.
 */
#include "keel/log/globals.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keel/hash/hash.h"

namespace keel {
namespace {

// INFO, as the flags leave it with no environment: a program without them
// logs everything.
std::atomic<std::int32_t> g_stderr_threshold{0};
std::atomic<bool> g_prepend_prefix{true};
std::atomic<bool> g_symbolize_stack_trace{true};
std::atomic<int> g_max_frames_in_stack_trace{64};
std::atomic<int> g_log_buffer_level{0};
// Holds the hash of the chosen file and line; 0 means that no location is set.
std::atomic<std::size_t> g_backtrace_location{0};

std::size_t HashLocation(std::string_view file, int line) { return keel::HashOf(file, line); }

}  // namespace

namespace log_internal {
// Has external linkage, unlike the settings above, because the header reads it inline. constinit
// makes the build fail if the initializer ever stops being a constant, which protects a level set
// during library load.
constinit std::atomic<std::int32_t> min_log_level{0};
}  // namespace log_internal

void SetMinLogLevel(LogSeverity severity) {
  log_internal::min_log_level.store(static_cast<std::int32_t>(severity), std::memory_order_relaxed);
}

LogSeverity StderrThreshold() {
  return static_cast<LogSeverity>(g_stderr_threshold.load(std::memory_order_relaxed));
}
void SetStderrThreshold(LogSeverity severity) {
  g_stderr_threshold.store(static_cast<std::int32_t>(severity), std::memory_order_relaxed);
}

bool ShouldPrependLogPrefix() { return g_prepend_prefix.load(std::memory_order_relaxed); }
void EnableLogPrefix(bool on_off) { g_prepend_prefix.store(on_off, std::memory_order_relaxed); }

namespace log_internal {

bool IsInitialized() { return false; }

bool ShouldSymbolizeLogStackTrace() {
  return g_symbolize_stack_trace.load(std::memory_order_relaxed);
}
void EnableSymbolizeLogStackTrace(bool on_off) {
  g_symbolize_stack_trace.store(on_off, std::memory_order_relaxed);
}

int MaxFramesInLogStackTrace() {
  return g_max_frames_in_stack_trace.load(std::memory_order_relaxed);
}
void SetMaxFramesInLogStackTrace(int max_num_frames) {
  // The limit is stored as given, with no clamping here.
  g_max_frames_in_stack_trace.store(max_num_frames, std::memory_order_relaxed);
}

bool ExitOnFatal() { return true; }

int LogBufferLevel() { return g_log_buffer_level.load(std::memory_order_relaxed); }
void SetLogBufferLevel(int level) { g_log_buffer_level.store(level, std::memory_order_relaxed); }

void SetLogBacktraceLocation(std::string_view file, int line) {
  // Storing and looking up must use the same hash function, so both go through HashLocation.
  g_backtrace_location.store(HashLocation(file, line), std::memory_order_relaxed);
}
void ClearLogBacktraceLocation() { g_backtrace_location.store(0, std::memory_order_relaxed); }
bool ShouldLogBacktraceAt(std::string_view file, int line) {
  // Loaded once, so the test for 0 and the comparison see the same value even if another thread
  // clears the location in between. The test comes first, which skips hashing when no location is
  // set.
  const std::size_t stored = g_backtrace_location.load(std::memory_order_relaxed);
  return stored != 0 && stored == HashLocation(file, line);
}

}  // namespace log_internal
}  // namespace keel
