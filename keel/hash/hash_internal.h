// Building blocks shared by SpanHash64 and Fingerprint64. Not for use
// outside keel/hash.
#ifndef KEEL_HASH_HASH_INTERNAL_H_
#define KEEL_HASH_HASH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "keel/hash/hash.h"

namespace keel::hash_internal {

// These multipliers are odd, so multiplying by one modulo 2^64 is reversible. Changing any of them
// changes stored fingerprints.
inline constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
inline constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
inline constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
inline constexpr uint64_t kMul16 = 0x9ddfea08eb382d69ULL;

inline uint64_t Fetch64(const char* p) { return Load64(reinterpret_cast<const unsigned char*>(p)); }
// The 64-bit return type lets Len0to16 shift the value left by 3 without losing its top bits.
inline uint64_t Fetch32(const char* p) { return Load32(reinterpret_cast<const unsigned char*>(p)); }
// Products carry only towards the high bits; this folds the high bits back into the low ones.
inline uint64_t ShiftMix(uint64_t x) { return x ^ (x >> 47); }

inline uint64_t Hash128to64(uint64_t u, uint64_t v, uint64_t mul = kMul16) {
  uint64_t a = (u ^ v) * mul;
  a = ShiftMix(a);
  uint64_t b = (v ^ a) * mul;
  b = ShiftMix(b);
  return b * mul;
}

inline uint64_t Len0to16(const char* s, size_t n) {
  if (n >= 8) {
    // The two 8-byte loads overlap below 16 bytes: n = 12 reads bytes 0 to 7 and 4 to 11. Mixing n
    // into the multiplier separates lengths.
    uint64_t mul = k2 + n * 2;
    uint64_t a = Fetch64(s) + k2;
    uint64_t b = Fetch64(s + n - 8);
    uint64_t c = RotateRight(b, 37) * mul + a;
    uint64_t d = (RotateRight(a, 25) + b) * mul;
    return Hash128to64(c, d, mul);
  }
  if (n >= 4) {
    uint64_t mul = k2 + n * 2;
    return Hash128to64(n + (Fetch32(s) << 3), Fetch32(s + n - 4), mul);
  }
  if (n > 0) {
    // With n = 1 all three are the same byte; with n = 2 the last byte is read twice.
    uint8_t a = static_cast<uint8_t>(s[0]);
    uint8_t b = static_cast<uint8_t>(s[n >> 1]);
    uint8_t c = static_cast<uint8_t>(s[n - 1]);
    uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    uint32_t z = static_cast<uint32_t>(n) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

// Needs n from 17 to 32: the first and last 16 bytes then cover the input, overlapping below 32.
inline uint64_t Len17to32(const char* s, size_t n) {
  uint64_t mul = k2 + n * 2;
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + n - 8) * mul;
  uint64_t d = Fetch64(s + n - 16) * k2;
  return Hash128to64(RotateRight(a + b, 43) + RotateRight(c, 30) + d,
                     a + RotateRight(b + k2, 18) + c, mul);
}

// Weak(i, a, b) over the 32 bytes at s.
inline std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
  uint64_t w = Fetch64(s);
  uint64_t x = Fetch64(s + 8);
  uint64_t y = Fetch64(s + 16);
  uint64_t z = Fetch64(s + 24);
  a += w;
  b = RotateRight(b + a + z, 21);
  // Keeps a with only the first word added, for the second result.
  uint64_t c = a;
  a += x;
  a += y;
  b += RotateRight(a, 44);
  return {a + z, b + c};
}

// One 64-byte block of the loop shared by SpanHash64 and Fingerprint64.
inline void SpanHashBlock(const char* p, uint64_t& x, uint64_t& y, uint64_t& z,
                          std::pair<uint64_t, uint64_t>& v, std::pair<uint64_t, uint64_t>& w) {
  // The order of these steps is part of the hash: x and y must read v before it is replaced, and
  // both new pairs need the old w.
  x = RotateRight(x + y + v.first + Fetch64(p + 8), 37) * k1;
  y = RotateRight(y + v.second + Fetch64(p + 48), 42) * k1;
  x ^= w.second;
  y += v.first + Fetch64(p + 40);
  z = RotateRight(z + w.first, 33) * k1;
  v = WeakHashLen32WithSeeds(p, v.second * k1, x + w.first);
  w = WeakHashLen32WithSeeds(p + 32, z + w.second, y + Fetch64(p + 16));
  // The swap carries into the next block and into the final step after the loop.
  std::swap(z, x);
}

}  // namespace keel::hash_internal

#endif  // KEEL_HASH_HASH_INTERNAL_H_
