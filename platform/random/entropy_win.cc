// The system's preferred random generator through BCryptGenRandom; it needs
// no provider handle, so open and close only keep the seam's shape.
#include "platform/win_api.h"
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include "platform/random/entropy.h"
#include "platform/random/entropy_internal.h"

namespace platform {

// A failure of the primary source does not stop the one source there is.
bool internal::SystemGenerateEntropy(EntropyProvider* /*provider*/, unsigned char* out, size_t size,
                                     bool /*skip_primary*/) {
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += chunk;
    size -= chunk;
  }
  return true;
}

void internal::SystemCloseEntropyProvider(EntropyProvider* provider) { provider->urandom_fd = -1; }

}  // namespace platform
