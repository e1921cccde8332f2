// What the system halves of the entropy layer share with its portable half
// (entropy.cc), which holds the failure seam.
#ifndef PLATFORM_RANDOM_ENTROPY_INTERNAL_H_
#define PLATFORM_RANDOM_ENTROPY_INTERNAL_H_

#include <cstddef>

#include "platform/random/entropy.h"

namespace platform::internal {

// Fills out[0..size) from the system's sources; skip_primary makes the
// first one (getrandom on Linux) count as failed, which Windows, with one
// source only, does not heed.
bool SystemGenerateEntropy(EntropyProvider* provider, unsigned char* out, size_t size,
                           bool skip_primary);
void SystemCloseEntropyProvider(EntropyProvider* provider);

}  // namespace platform::internal

#endif  // PLATFORM_RANDOM_ENTROPY_INTERNAL_H_
