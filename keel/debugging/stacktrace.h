// Stack capture: the return addresses of the calling thread's stack. Uses
// only the caller's stack and allocates nothing; safe from any thread.
#ifndef KEEL_DEBUGGING_STACKTRACE_H_
#define KEEL_DEBUGGING_STACKTRACE_H_

namespace keel {

// Fills `result` with up to `max_depth` return addresses, innermost first,
// starting at the caller of GetStackTrace after dropping `skip_count` frames.
// Returns the number filled; 0 when an argument is negative or capture is
// unavailable.
int GetStackTrace(void** result, int max_depth, int skip_count);

namespace debugging_internal {

// The unwinder behind GetStackTrace. `sizes` and `uc` are unsupported and
// must be null; `min_dropped_frames`, when given, is set to 0.
int UnwindWithRtlCapture(void** result, int* sizes, int max_depth, int skip_count, const void* uc,
                         int* min_dropped_frames);

}  // namespace debugging_internal
}  // namespace keel

#endif  // KEEL_DEBUGGING_STACKTRACE_H_
