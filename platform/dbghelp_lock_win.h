// DbgHelp's functions are not thread-safe, and its state (the processes
// it has initialized, its options) is one for the whole process: every
// call of them, the symbolizer's and the dump writer's alike, holds this
// one lock.
#ifndef PLATFORM_DBGHELP_LOCK_WIN_H_
#define PLATFORM_DBGHELP_LOCK_WIN_H_

#include <mutex>

namespace platform {

std::mutex& DbgHelpLock();

}  // namespace platform

#endif  // PLATFORM_DBGHELP_LOCK_WIN_H_
