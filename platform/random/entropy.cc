// The portable half of the entropy layer: the failure seam. Opening needs
// no system call on either system (Linux opens /dev/urandom only when
// getrandom fails).
#include <atomic>

#include "platform/random/entropy.h"
#include "platform/random/entropy_internal.h"

namespace platform {
namespace {
constinit std::atomic<EntropyFailureForTesting> g_failure{EntropyFailureForTesting::kNone};
}  // namespace

bool OpenEntropyProvider(EntropyProvider* provider) {
  provider->urandom_fd = -1;
  return g_failure.load(std::memory_order_relaxed) != EntropyFailureForTesting::kOpen;
}

bool GenerateEntropy(EntropyProvider* provider, void* out, size_t size) {
  const EntropyFailureForTesting failure = g_failure.load(std::memory_order_relaxed);
  if (failure == EntropyFailureForTesting::kAllSources) return false;
  return internal::SystemGenerateEntropy(provider, static_cast<unsigned char*>(out), size,
                                         failure != EntropyFailureForTesting::kNone);
}

void CloseEntropyProvider(EntropyProvider* provider) {
  internal::SystemCloseEntropyProvider(provider);
}

void SetEntropyFailureForTesting(EntropyFailureForTesting mode) {
  g_failure.store(mode, std::memory_order_relaxed);
}

}  // namespace platform
