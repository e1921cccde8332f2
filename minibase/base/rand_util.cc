/*
 * Fills buffers from the platform's entropy provider and reduces eight random bytes at a time to
 * an integer range by rejection. The byte loop opens and closes a provider for each piece, so
 * calls share no state, and a size of zero opens none.
 */
#include "minibase/base/rand_util.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "minibase/base/logging.h"
#include "platform/random/entropy.h"

namespace base {

void RandBytes(void* output, size_t size) {
  auto* out = static_cast<unsigned char*>(output);
  while (size > 0) {
    const uint32_t piece =
        static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
    platform::EntropyProvider provider;
    bool success = platform::OpenEntropyProvider(&provider) &&
                   platform::GenerateEntropy(&provider, out, piece);
    platform::CloseEntropyProvider(&provider);
    if (!success) {
      ::logging::CheckFailedLine(__func__, __FILE__, __LINE__, new std::string("success"));
      return;
    }
    out += piece;
    size -= piece;
  }
}

int RandomInRange(int min, int max) {
  MB_CHECK_LE(min, max);
  // Widened first, since INT_MAX - INT_MIN overflows int; the full range gives 2^32.
  const uint64_t range =
      static_cast<uint64_t>(static_cast<int64_t>(max) - static_cast<int64_t>(min)) + 1;
  // Values above the last whole multiple of range are drawn again.
  const uint64_t max_value =
      std::numeric_limits<uint64_t>::max() - 1 - (std::numeric_limits<uint64_t>::max() % range);
  uint64_t value;
  // For range 4 the values 0 to 2^64 - 5 pass, a multiple of 4, so no remainder is favoured.
  do {
    RandBytes(&value, sizeof(value));
  } while (value > max_value);
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(value % range));
}

}  // namespace base
