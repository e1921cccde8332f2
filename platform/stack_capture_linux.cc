#include "platform/stack_capture.h"

#include <execinfo.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// The deepest stack captured in one call, skipped frames included.
constexpr int kMaxTotalFrames = 256;

bool Warm() {
  // The first backtrace() loads the unwinder, which allocates; do it once
  // up front so captures on the fatal path do not.
  void* frames[2];
  return backtrace(frames, 2) > 0;
}

// Runs at load, like the lookup of the system's capture function would.
const bool g_capture_available = Warm();

}  // namespace

bool InitializeStackCapture() {
  static const bool available = g_capture_available || Warm();
  return available;
}

__attribute__((noinline)) int CaptureStackBackTrace(int frames_to_skip, int frames_to_capture,
                                                    void** frames) {
  if (frames_to_skip < 0 || frames_to_capture <= 0 || frames == nullptr) {
    return 0;
  }
  void* buffer[kMaxTotalFrames];
  const int wanted = static_cast<int>(std::min<long long>(
      static_cast<long long>(frames_to_skip) + frames_to_capture + 4, kMaxTotalFrames));
  const int got = backtrace(buffer, wanted);
  // Frame 0 is where this function returns to. Some runtimes (sanitizers)
  // put frames of their own before it, so look for it instead of counting.
  void* const return_address = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < got && i < 4; ++i) {
    if (buffer[i] == return_address) {
      first = i;
      break;
    }
  }
  const int start = first + frames_to_skip;
  int n = got - start;
  if (n <= 0) return 0;
  n = std::min(n, frames_to_capture);
  std::memcpy(frames, buffer + start, sizeof(void*) * n);
  // Keeps this call out of tail position so the frame count stays right.
  __asm__ __volatile__("" ::: "memory");
  return n;
}

}  // namespace platform
