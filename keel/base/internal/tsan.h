// KEEL_BASE_TSAN is 1 in ThreadSanitizer builds, which then get the mutex
// annotations of <sanitizer/tsan_interface.h>.
#ifndef KEEL_BASE_INTERNAL_TSAN_H_
#define KEEL_BASE_INTERNAL_TSAN_H_

#if defined(__SANITIZE_THREAD__)
#define KEEL_BASE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEEL_BASE_TSAN 1
#endif
#endif

#ifdef KEEL_BASE_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#endif  // KEEL_BASE_INTERNAL_TSAN_H_
