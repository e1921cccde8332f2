/*
 * Computes two 64-bit fingerprints of a byte range, a current one and a legacy one, each by
 * picking a routine for the length. The routines cover odd lengths by reading windows that end at
 * the last byte and may overlap earlier reads, so they need no padding but rely on the minimum
 * length that the dispatcher guarantees. Arithmetic is unsigned and wraps modulo 2^64 on purpose.
 * Constants, rotations, statement order and length limits all shape the result, so changing one
 * changes the fingerprints.
 */
#include "keel/hash/fingerprint.h"

#include <utility>

#include "keel/hash/hash_internal.h"

namespace keel {
namespace {

using hash_internal::Fetch64;
using hash_internal::Hash128to64;
using hash_internal::k0;
using hash_internal::k1;
using hash_internal::k2;
using hash_internal::kMul16;
using hash_internal::RotateRight;
using hash_internal::ShiftMix;
using Pair = std::pair<uint64_t, uint64_t>;

Pair Weak(const char* s, uint64_t a, uint64_t b) {
  return hash_internal::WeakHashLen32WithSeeds(s, a, b);
}

// Hashes the 32 bytes at s.
uint64_t H32(const char* s, uint64_t mul, uint64_t seed0 = 0, uint64_t seed1 = 0) {
  // The seeds enter only the sums u and v, so the zero defaults add nothing. Len65to96 uses them
  // to feed two earlier hashes into a third.
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + 24) * mul;
  uint64_t d = Fetch64(s + 16) * k2;
  uint64_t u = RotateRight(a + b, 43) + RotateRight(c, 30) + d + seed0;
  uint64_t v = a + RotateRight(b + k2, 18) + c + seed1;
  a = ShiftMix((u ^ v) * mul);
  return ShiftMix((v ^ a) * mul);
}

// Hashes the first and the last 32 bytes. For n = 40 the second window starts at byte 8 and
// overlaps the first; at n = 64 the two just meet. The length enters through mul1.
uint64_t Len33to64(const char* s, size_t n) {
  uint64_t mul0 = k2 - 30;
  uint64_t mul1 = k2 - 30 + 2 * n;
  uint64_t h0 = H32(s, mul0);
  uint64_t h1 = H32(s + n - 32, mul1);
  return (h1 * mul1 + h0) * mul1;
}

uint64_t Len65to96(const char* s, size_t n) {
  uint64_t mul0 = k2 - 114;
  uint64_t mul1 = k2 - 114 + 2 * n;
  uint64_t h0 = H32(s, mul0);
  uint64_t h1 = H32(s + 32, mul1);
  // The last window ends at byte n - 1 and overlaps the second one unless n is 96: for n = 70 it
  // starts at byte 38. Seeding it with h0 and h1 chains all three windows.
  uint64_t h2 = H32(s + n - 32, mul1, h0, h1);
  return (h2 * 9 + (h0 >> 17) + (h1 >> 21)) * mul1;
}

// 97 to 256 bytes: the 64-byte loop with seed 81.
uint64_t Len97to256(const char* s, size_t n) {
  constexpr uint64_t kSeed = 81;
  uint64_t x = kSeed * k2 + Fetch64(s);
  uint64_t y = kSeed * k1 + 113;
  uint64_t z = ShiftMix(y * k2 + 113) * k2;
  Pair v = {0, 0};
  Pair w = {0, 0};
  // Using n - 1 leaves 1 to 64 bytes for the final step. For n = 200 the loop covers 192 bytes and
  // the final window starts at 136; for n = 128 it covers 64 and the window starts there, with no
  // overlap.
  const char* const end = s + ((n - 1) / 64) * 64;
  for (const char* p = s; p < end; p += 64) {
    hash_internal::SpanHashBlock(p, x, y, z, v, w);
  }
  const char* last = s + n - 64;
  // The added term is even, from 0 to 510, so mul keeps the parity of k1.
  uint64_t mul = k1 + ((z & 0xff) << 1);
  // Adds the number of bytes after the loop, less one: 7 for n = 200, where 8 bytes remain.
  w.first += (n - 1) & 63;
  v.first += w.first;
  w.first += v.first;
  x = RotateRight(x + y + v.first + Fetch64(last + 8), 37) * mul;
  y = RotateRight(y + v.second + Fetch64(last + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first * 9 + Fetch64(last + 40);
  z = RotateRight(z + w.first, 33) * mul;
  v = Weak(last, v.second * mul, x + w.first);
  w = Weak(last + 32, z + w.second, y + Fetch64(last + 16));
  std::swap(z, x);
  return Hash128to64(Hash128to64(v.first, w.first, mul) + ShiftMix(y) * k0 + z,
                     Hash128to64(v.second, w.second, mul) + x, mul);
}

uint64_t Mixr(uint64_t x, uint64_t y, uint64_t mul, int r) {
  uint64_t a = ShiftMix((x ^ y) * mul);
  uint64_t b = (y ^ a) * mul;
  return RotateRight(b, r) * mul;
}

// Over 256 bytes: the seeded loop with seeds 81 and 0.
uint64_t LenOver256(const char* s, size_t n) {
  constexpr uint64_t seed0 = 81;
  constexpr uint64_t seed1 = 0;
  uint64_t x = seed0;
  uint64_t y = seed1 * k2 + 113;
  uint64_t z = ShiftMix(y * k2) * k2;
  Pair v = {seed0, seed1};
  Pair w = {0, 0};
  // Must come before x is multiplied, since u takes the raw seed.
  uint64_t u = x - z;
  x *= k2;
  // The mask lets through only 0, 2, 128 or 130, so mul varies with the seeds but keeps the parity
  // of k2.
  uint64_t mul = k2 + (u & 0x82);
  // The same split as in Len97to256: n = 257 gives four blocks, and the final window starts at
  // byte 193.
  const char* const end = s + ((n - 1) / 64) * 64;
  for (const char* p = s; p < end; p += 64) {
    uint64_t a0 = Fetch64(p);
    uint64_t a1 = Fetch64(p + 8);
    uint64_t a2 = Fetch64(p + 16);
    uint64_t a3 = Fetch64(p + 24);
    uint64_t a4 = Fetch64(p + 32);
    uint64_t a5 = Fetch64(p + 40);
    uint64_t a6 = Fetch64(p + 48);
    uint64_t a7 = Fetch64(p + 56);
    // The steps of a round build on one another, each reading state the previous ones have just
    // updated, so they cannot be reordered. The swaps with u make y and z change roles within the
    // round.
    x += a0 + a1;
    y += a2;
    z += a3;
    v.first += a4;
    v.second += a5 + a1;
    w.first += a6;
    w.second += a7;

    x = RotateRight(x, 26) * 9;
    y = RotateRight(y, 29);
    z *= mul;
    v.first = RotateRight(v.first, 33);
    v.second = RotateRight(v.second, 30);
    w.first = (w.first ^ x) * 9;

    z = RotateRight(z, 32) + w.second;
    w.second += z;
    z *= 9;
    std::swap(u, y);

    z += a0 + a6;
    v.first += a2;
    v.second += a3;
    w.first += a4;
    w.second += a5 + a6;
    x += a1;
    y += a7;

    y += v.first;
    v.first += x - y;
    v.second += w.first;
    w.first += v.second;
    w.second += x - y;
    x += w.second;
    w.second = RotateRight(w.second, 34);
    std::swap(u, z);
  }
  const char* last = s + n - 64;
  u *= 9;
  v.second = RotateRight(v.second, 28);
  v.first = RotateRight(v.first, 20);
  w.first += (n - 1) & 63;
  u += y;
  y += u;
  x = RotateRight(y - x + v.first + Fetch64(last + 8), 37) * mul;
  y = RotateRight(y ^ v.second ^ Fetch64(last + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first + Fetch64(last + 40);
  z = RotateRight(z + w.first, 33) * mul;
  v = Weak(last, v.second * mul, x + w.first);
  w = Weak(last + 32, z + w.second, y + Fetch64(last + 16));
  return Mixr(Hash128to64(v.first + x, w.first ^ y, mul) + z - u,
              Mixr(v.second + y, w.second + z, k2, 30) ^ x, k2, 31);
}

// Legacy fingerprint constants.
constexpr uint64_t K0 = 0xa5b85c5e198ed849ULL;
// Only letter case tells K0, K1 and K2 from the imported k0, k1 and k2. The capital ones belong to
// the legacy routines.
constexpr uint64_t K1 = 0x8d58ac26afe12e47ULL;
constexpr uint64_t K2 = 0xc47b6e9e3a970ed3ULL;

// b is mixed in a second time after the first multiplication, so a and b are not interchangeable.
uint64_t Final(uint64_t a, uint64_t b, uint64_t mul) {
  uint64_t p = (a + b) * mul;
  uint64_t q = ((p >> 46) ^ b ^ p) * mul;
  return ShiftMix(q) * mul;
}

uint64_t MurmurHash64A(const char* s, size_t n, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  uint64_t h = seed ^ (n * m);
  const char* p = s;
  // Rounds down to whole 8-byte words: n = 11 gives one word and a tail of 3 bytes. For n = 0
  // nothing is read and the result depends on the seed alone.
  const char* const end = s + (n & ~size_t{7});
  for (; p < end; p += 8) {
    uint64_t k = ShiftMix(Fetch64(p) * m) * m;
    h = (h ^ k) * m;
  }
  size_t tail = n & 7;
  if (tail != 0) {
    uint64_t t = 0;
    for (size_t i = 0; i < tail; ++i) {
      // The cast to uint8_t stops a negative char from being sign-extended over the higher bytes.
      // The first tail byte lands in the lowest position.
      t |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
    }
    h = (h ^ t) * m;
  }
  return ShiftMix(ShiftMix(h) * m);
}

// Below 8 bytes a and b both stay K0, and the content counts only through MurmurHash64A. At n = 8
// only a is read; from 9 on, b is the last word, so n = 12 reads at bytes 0 and 4.
uint64_t LegacyUpTo32(const char* s, size_t n) {
  uint64_t a = K0;
  uint64_t b = K0;
  if (n >= 8) a = Fetch64(s);
  if (n > 8) b = Fetch64(s + n - 8);
  return Final(a, b + MurmurHash64A(s, n, 0xec9b9ee68cf8f8ddULL), kMul16);
}

// Reads four words from the start and four from the end, which together cover up to 64 bytes. For
// n = 33 the two halves start at bytes 0 and 1.
uint64_t Legacy33to64(const char* s, size_t n) {
  uint64_t f0 = Fetch64(s);
  uint64_t last = Fetch64(s + n - 8);
  uint64_t y = Fetch64(s + n - 16);
  uint64_t q3 = Fetch64(s + 24);
  uint64_t p = (y + n) * K0 + f0;
  uint64_t r = p + Fetch64(s + 8);
  uint64_t s2 = Fetch64(s + 16);
  uint64_t c = s2 + Fetch64(s + n - 32);
  uint64_t d = c + Fetch64(s + n - 24);
  uint64_t A =
      RotateRight(r + s2, 31) + RotateRight(r, 7) + RotateRight(p, 37) + RotateRight(p + q3, 52);
  uint64_t B = (d + y + last + A) * K0 + (RotateRight(c, 37) + q3 + RotateRight(c + last, 52) +
                                          RotateRight(d, 7) + RotateRight(d + y, 31) + r + s2) *
                                             K2;
  uint64_t t = ShiftMix(B) * K0 + A;
  return Final(f0, last + ShiftMix(t) * K2, kMul16);
}

uint64_t LegacyOver64(const char* s, size_t n) {
  // e(i) is the i-th 8-byte word counted from the end, so e(1) is the last one. e(8) starts 64
  // bytes before the end and needs n >= 64.
  auto e = [s, n](size_t i) { return Fetch64(s + n - 8 * i); };
  uint64_t g = e(2) ^ K1;
  uint64_t q = e(8) + n;
  uint64_t sum = e(7) + e(6) + q;
  uint64_t X = RotateRight(sum, 23) + q + RotateRight(e(5) + g + q, 51);
  uint64_t Y = sum + e(5);
  uint64_t r = n * K1 + e(4);
  uint64_t t = e(2) + e(3) + r;
  uint64_t Z = RotateRight(t, 23) + r + RotateRight(K0 + e(1) + r, 51);
  uint64_t W = ShiftMix(X) * K1 + (e(7) ^ K0);
  uint64_t T = t + e(1);
  uint64_t P = RotateRight(W + Fetch64(s), 39) * K1;
  uint64_t Q = RotateRight(g, 33) * K1;
  // The last 64 bytes have already gone into the starting state through e(1) to e(8), so the loop
  // can stop short: n = 128 runs one block and n = 200 runs three.
  const char* const end = s + ((n - 1) & ~size_t{63});
  for (const char* p = s; p < end; p += 64) {
    uint64_t b0 = Fetch64(p);
    uint64_t b1 = Fetch64(p + 8);
    uint64_t b2 = Fetch64(p + 16);
    uint64_t b3 = Fetch64(p + 24);
    uint64_t b4 = Fetch64(p + 32);
    uint64_t b5 = Fetch64(p + 40);
    uint64_t b6 = Fetch64(p + 48);
    uint64_t b7 = Fetch64(p + 56);
    // Order matters here: R needs the old P, P the old W, Q the old X and Y, and X the old T. Each
    // variable is overwritten only after its last use of the round.
    uint64_t R = RotateRight(P + Q + Y + b2, 37) * K1;
    P = RotateRight(W ^ T, 33);
    W = R ^ Z;
    uint64_t S = X * K1 + b0;
    Q = (RotateRight(Q + X + b6, 42) * K1) ^ Y;
    uint64_t U = b2 + b1 + S;
    X = S + RotateRight(U, 23) + RotateRight(T + b3 + S + W, 51);
    Y = U + b3;
    uint64_t G = Z + P + b4;
    uint64_t J = b6 + b5 + G;
    Z = G + RotateRight(J, 23) + RotateRight(b7 + G + Q, 51);
    T = J + b7;
  }
  // These steps have the shape of Final: A3 equals Final(Z, X, kMul16), and the steps on T and Y
  // do the same. Those on h and tt then fold both results together with P, Q and W.
  uint64_t a1 = (Z + X) * kMul16;
  uint64_t a2 = ((a1 >> 46) ^ X ^ a1) * kMul16;
  uint64_t A3 = ShiftMix(a2) * kMul16;
  uint64_t c1 = (T + Y) * kMul16;
  uint64_t c2 = ((c1 >> 46) ^ Y ^ c1) * kMul16;
  uint64_t m = ShiftMix(Q) * K1 + W + ShiftMix(c2) * kMul16;
  uint64_t h = (P + m + A3) * kMul16;
  uint64_t tt = ((h >> 46) ^ m ^ h) * kMul16;
  return Final(Fetch64(s), e(1) + ShiftMix(tt) * kMul16, kMul16);
}

}  // namespace

// The ranges leave no gap, and n = 0 goes to Len0to16. Each routine reads at fixed distances from
// both ends, so lowering a limit could make the next routine read outside the input.
uint64_t Fingerprint64(const char* s, size_t n) {
  uint64_t h;
  if (n <= 16) {
    h = hash_internal::Len0to16(s, n);
  } else if (n <= 32) {
    h = hash_internal::Len17to32(s, n);
  } else if (n <= 64) {
    h = Len33to64(s, n);
  } else if (n <= 96) {
    h = Len65to96(s, n);
  } else if (n <= 256) {
    h = Len97to256(s, n);
  } else {
    h = LenOver256(s, n);
  }
  // XOR with a constant is reversible, so this step neither adds nor removes collisions.
  return h ^ 0x5b;
}

// The subtraction at the end wraps: 0 becomes 2^64 - 2 and 1 becomes 2^64 - 1. Results of 2 and
// above pass unchanged, so neither reserved value is returned.
uint64_t LegacyFingerprint64(const char* s, size_t n) {
  uint64_t r;
  if (n <= 32) {
    r = LegacyUpTo32(s, n);
  } else if (n <= 64) {
    r = Legacy33to64(s, n);
  } else {
    r = LegacyOver64(s, n);
  }
  // 0 and 1 are reserved by callers as "no fingerprint" markers.
  return r < 2 ? r - 2 : r;
}

}  // namespace keel
