// The operating system's cryptographic random source, shaped as open /
// generate / close so that it maps onto a provider handle. Generation
// retries interrupted calls and falls back to /dev/urandom when the
// getrandom system call fails.
#ifndef PLATFORM_RANDOM_ENTROPY_H_
#define PLATFORM_RANDOM_ENTROPY_H_

#include <cstddef>
#include <cstdint>

namespace platform {

struct EntropyProvider {
  int urandom_fd = -1;  // opened lazily, only when getrandom fails
};

// False when no random source can be used at all.
bool OpenEntropyProvider(EntropyProvider* provider);
// Fills out[0..size); false when neither source delivered.
bool GenerateEntropy(EntropyProvider* provider, void* out, size_t size);
void CloseEntropyProvider(EntropyProvider* provider);

// Test seam: makes the sources fail. kNone restores normal operation.
enum class EntropyFailureForTesting { kNone, kGetrandom, kAllSources, kOpen };
void SetEntropyFailureForTesting(EntropyFailureForTesting mode);

}  // namespace platform

#endif  // PLATFORM_RANDOM_ENTROPY_H_
