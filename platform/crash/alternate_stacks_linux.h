// Alternate signal stacks for every thread of the process, so that a stack
// overflow on any of them reaches the crash handler (the kernel cannot run
// a handler on the stack that overflowed). A helper of crash_signals_linux.cc
// only.
//
// Threads running when the crash handler is installed get theirs from a
// handler of a private real-time signal that is sent to each of them (the
// kernel runs it before the thread goes on, whenever that is); each thread
// started later gets one as it starts, through this library's definition
// of pthread_create, which wraps the thread's start routine. A stack is
// given only to a thread that has none.
#ifndef PLATFORM_CRASH_ALTERNATE_STACKS_LINUX_H_
#define PLATFORM_CRASH_ALTERNATE_STACKS_LINUX_H_

namespace platform::crash {

// Gives the calling thread and every running thread an alternate stack, and
// makes every thread started from now on get one. Waits for no thread: one
// that is not running now takes its stack before it runs on. A thread that
// blocks the signal stays without one. Returns how many threads stayed
// without (including all when no real-time signal was free). Safe on any
// thread; concurrent calls run one after the other.
int GiveEveryThreadAnAlternateStack();

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_ALTERNATE_STACKS_LINUX_H_
