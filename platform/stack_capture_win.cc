#include "platform/win_api.h"

#include <algorithm>
#include <cstring>

#include "platform/stack_capture.h"

namespace platform {

bool InitializeStackCapture() { return true; }

__attribute__((noinline)) int CaptureStackBackTrace(int frames_to_skip, int frames_to_capture,
                                                    void** frames) {
  if (frames_to_skip < 0 || frames_to_capture <= 0 || frames == nullptr) return 0;
  // The system call takes at most 62 frames skipped plus captured in one
  // call on older systems; larger requests go in pieces.
  int stored = 0;
  // Frame 0 of the system's capture is this function: skip it too.
  ULONG skip = static_cast<ULONG>(frames_to_skip) + 1;
  while (stored < frames_to_capture) {
    const ULONG want = static_cast<ULONG>(std::min(frames_to_capture - stored, 62));
    if (skip > 0xFFFF) break;
    const USHORT got = RtlCaptureStackBackTrace(skip, want, frames + stored, nullptr);
    if (got == 0) break;
    stored += got;
    skip += got;
    if (got < want) break;
  }
  __asm__ __volatile__("" ::: "memory");
  return stored;
}

}  // namespace platform
