// Randen: a pseudo-random permutation built from AES rounds inside a
// 16-branch generalised Feistel network; the generators below use it as a
// sponge. Only the portable, table-driven form exists. Stateless functions;
// callers own and lock their state.
#ifndef KEEL_RANDOM_RANDEN_H_
#define KEEL_RANDOM_RANDEN_H_

#include <cstddef>

namespace keel::random_internal {

inline constexpr size_t kStateBytes = 256;    // 16 blocks of 128 bits
inline constexpr size_t kCapacityBytes = 16;  // block 0, never output
inline constexpr size_t kSeedBytes = kStateBytes - kCapacityBytes;
inline constexpr size_t kRoundKeyCount = 17 * 8;

struct RandenSlow {
  // The 136 round keys.
  static const void* GetKeys();
  // Replaces the 256-byte state by its permutation (block 0 XORed with its
  // old value).
  static void Generate(const void* keys, void* state);
  // XORs 240 seed bytes into state bytes 16 to 255.
  static void Absorb(const void* seed, void* state);
};

struct RandenState {
  const void* keys;
  bool has_crypto;  // hardware form; always false here
};
// The implementation to use, decided once per process.
RandenState GetRandenState();

// Stands in for the hardware form's entry points: prints a line and exits
// with status 1.
[[noreturn]] void RandenHwAesUnavailable();

// One AES encryption round of in, XORed with key.
void AesRoundForTesting(const unsigned char in[16], const unsigned char key[16],
                        unsigned char out[16]);

}  // namespace keel::random_internal

#endif  // KEEL_RANDOM_RANDEN_H_
