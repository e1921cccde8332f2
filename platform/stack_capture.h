// Stack capture: the return addresses of the calling thread's stack. Uses
// only the caller's stack; safe to call from any thread.
#ifndef PLATFORM_STACK_CAPTURE_H_
#define PLATFORM_STACK_CAPTURE_H_

namespace platform {

// Prepares the capture machinery (which may load the unwinder on first use)
// so that later captures neither allocate nor take locks. Returns whether
// stack capture is available. Idempotent.
bool InitializeStackCapture();

// Stores up to `frames_to_capture` return addresses into `frames`, innermost
// first. Frame 0 is the caller of CaptureStackBackTrace; `frames_to_skip`
// drops that many frames first. Returns the number stored; 0 when the
// arguments are negative or capture is unavailable.
int CaptureStackBackTrace(int frames_to_skip, int frames_to_capture, void** frames);

}  // namespace platform

#endif  // PLATFORM_STACK_CAPTURE_H_
