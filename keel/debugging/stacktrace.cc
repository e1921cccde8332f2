#include "keel/debugging/stacktrace.h"

#include "platform/stack_capture.h"

// Keeps a call out of tail position, so that the frame it skips exists.
#define KEEL_BLOCK_TAIL_CALL_OPTIMIZATION() __asm__ __volatile__("" ::: "memory")

namespace keel {
namespace debugging_internal {
namespace {

// Looked up while the library loads.
const bool g_capture_resolved = platform::InitializeStackCapture();

}  // namespace

__attribute__((noinline)) int UnwindWithRtlCapture(void** result, int*, int max_depth,
                                                   int skip_count, const void*,
                                                   int* min_dropped_frames) {
  if (min_dropped_frames != nullptr) *min_dropped_frames = 0;
  if (skip_count < 0 || max_depth < 0 || !g_capture_resolved) return 0;
  // One more frame for this function itself.
  const int n = platform::CaptureStackBackTrace(skip_count + 1, max_depth, result);
  KEEL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

}  // namespace debugging_internal

__attribute__((noinline)) int GetStackTrace(void** result, int max_depth, int skip_count) {
  // One more frame for GetStackTrace.
  const int n = debugging_internal::UnwindWithRtlCapture(result, nullptr, max_depth, skip_count + 1,
                                                         nullptr, nullptr);
  KEEL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

}  // namespace keel
