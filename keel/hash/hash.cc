/*
 * Hashes byte ranges for the hash state. SpanHash64 picks a formula by length, and above 64 bytes
 * it runs a block loop whose state starts from the tail. Ranges above kPieceSize are cut into
 * pieces, each hashed by SpanHash64 and mixed in turn.
 */
#include "keel/hash/hash.h"

#include "keel/hash/hash_internal.h"

namespace keel::hash_internal {

// Seed() uses the address of this variable and not its value, so it works even during static
// initialisation.
const void* const MixingHashState::kSeed = &kSeed;

uint64_t MixingHashState::CombineLargeContiguousImpl64(uint64_t state, const unsigned char* data,
                                                       size_t len) {
  while (len >= kPieceSize) {
    state = Mix(state, SpanHash64(reinterpret_cast<const char*>(data), kPieceSize));
    data += kPieceSize;
    len -= kPieceSize;
  }
  // At most 1023 bytes remain, so this call cannot come back here. 3000 bytes give two pieces and
  // a rest of 952; an exact multiple leaves 0 and the state unchanged.
  return CombineContiguousImpl(state, data, len);
}

namespace {

uint64_t Len33to64(const char* s, size_t n) {
  // Adding an even number to the odd k2 keeps the multiplier odd, so multiplying by it loses no
  // information.
  uint64_t mul = k2 + n * 2;
  uint64_t a = Fetch64(s) * k2;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + n - 24);
  uint64_t d = Fetch64(s + n - 32);
  uint64_t e = Fetch64(s + 16) * k2;
  uint64_t f = Fetch64(s + 24) * 9;
  uint64_t g = Fetch64(s + n - 8);
  uint64_t h = Fetch64(s + n - 16) * mul;
  uint64_t u = RotateRight(a + g, 43) + (RotateRight(b, 30) + c) * 9;
  uint64_t v = ((a + g) ^ d) + f + 1;
  uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  uint64_t x = RotateRight(e + f, 42) + c;
  uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = ShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

}  // namespace

uint64_t SpanHash64(const char* s, size_t n) {
  if (n <= 16) return Len0to16(s, n);
  if (n <= 32) return Len17to32(s, n);
  if (n <= 64) return Len33to64(s, n);

  uint64_t x = Fetch64(s + n - 40);
  uint64_t y = Fetch64(s + n - 16) + Fetch64(s + n - 56);
  uint64_t z = Hash128to64(Fetch64(s + n - 48) + n, Fetch64(s + n - 24));
  std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + n - 64, n, z);
  std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + n - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // Rounding down n - 1 leaves 1 to 64 bytes for the tail already read above: n = 128 runs one
  // block, n = 129 two.
  const char* const end = s + ((n - 1) & ~size_t{63});
  for (const char* p = s; p < end; p += 64) {
    SpanHashBlock(p, x, y, z, v, w);
  }
  return Hash128to64(Hash128to64(v.first, w.first) + ShiftMix(y) * k1 + z,
                     Hash128to64(v.second, w.second) + x);
}

}  // namespace keel::hash_internal
