// Which sanitizer a test binary was built with, for tests whose measure or
// whose process model a sanitizer's runtime changes.
#ifndef TESTING_SANITIZERS_H_
#define TESTING_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define MV_TESTING_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define MV_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_TESTING_ASAN 1
#elif __has_feature(thread_sanitizer)
#define MV_TESTING_TSAN 1
#endif
#endif

namespace mv_testing {

#if defined(MV_TESTING_ASAN)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(MV_TESTING_TSAN)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace mv_testing

#endif  // TESTING_SANITIZERS_H_
