// The system's preferred random generator through BCryptGenRandom; it needs
// no provider handle, so open and close only keep the seam's shape.
#include "platform/win_api.h"
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <atomic>

#include "platform/random/entropy.h"

namespace platform {
namespace {
std::atomic<EntropyFailureForTesting> g_failure{EntropyFailureForTesting::kNone};
}  // namespace

bool OpenEntropyProvider(EntropyProvider* provider) {
  provider->urandom_fd = -1;
  return g_failure.load(std::memory_order_relaxed) != EntropyFailureForTesting::kOpen;
}

bool GenerateEntropy(EntropyProvider* /*provider*/, void* out, size_t size) {
  if (g_failure.load(std::memory_order_relaxed) == EntropyFailureForTesting::kAllSources) {
    return false;
  }
  // kGetrandom stands for the primary source: Windows has one source only,
  // which a failure of the primary one does not stop here.
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    p += chunk;
    size -= chunk;
  }
  return true;
}

void CloseEntropyProvider(EntropyProvider* provider) { provider->urandom_fd = -1; }

void SetEntropyFailureForTesting(EntropyFailureForTesting mode) {
  g_failure.store(mode, std::memory_order_relaxed);
}

}  // namespace platform
