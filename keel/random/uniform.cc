/*
 * Maps 64-bit draws onto a half-open range without bias, by masking or by multiplication with
 * rejection.
 */
#include "keel/random/uniform.h"

namespace keel {

uint64_t Uniform(BitGenRef gen, uint64_t lo, uint64_t hi) {
  const uint64_t upper = hi == 0 ? 0 : hi - 1;  // the closed upper bound
  if (upper < lo) return lo;
  const uint64_t range = upper - lo + 1;  // 0 means all 64 bits
  if ((range & (range - 1)) == 0) return lo + (gen() & (range - 1));
  unsigned __int128 product = static_cast<unsigned __int128>(gen()) * range;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < range) {
    // Equals 2^64 mod range, 4 for a range of 6; redrawing below it leaves each result equally
    // many draws.
    const uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(gen()) * range;
      low = static_cast<uint64_t>(product);
    }
  }
  return lo + static_cast<uint64_t>(product >> 64);
}

}  // namespace keel
