// Thread ids: the kernel's id of the calling thread. Thread-safe.
#ifndef PLATFORM_THREAD_ID_H_
#define PLATFORM_THREAD_ID_H_

#include <cstdint>

namespace platform {

// The id of the calling thread, cached after the first call on each thread
// (and refreshed in a child after fork).
std::uint32_t CurrentThreadId();

}  // namespace platform

#endif  // PLATFORM_THREAD_ID_H_
