// randen_engine<T>: a Randen generator of T words (one per user, no lock;
// use it from one thread at a time). Constructed engines are seeded from
// the process-wide pool and never reseeded. Each permutation yields 240
// bytes, handed out word by word.
#ifndef KEEL_RANDOM_RANDEN_ENGINE_H_
#define KEEL_RANDOM_RANDEN_ENGINE_H_

#include <cstdint>
#include <cstring>
#include <limits>

#include "keel/random/pool_urbg.h"
#include "keel/random/randen.h"

namespace keel {
namespace random_internal {

template <typename T>
class alignas(16) randen_engine {
 public:
  using result_type = T;
  static constexpr size_t kStateWords = kStateBytes / sizeof(T);
  static constexpr size_t kCapacityWords = kCapacityBytes / sizeof(T);

  static constexpr result_type(min)() { return (std::numeric_limits<result_type>::min)(); }
  static constexpr result_type(max)() { return (std::numeric_limits<result_type>::max)(); }

  // Seeded from the pool.
  randen_engine() { seed(); }
  // Seeded with the given 32 bytes as if they came from the pool.
  explicit randen_engine(const uint8_t (&pool_bytes)[32]) { SeedWith(pool_bytes); }

  randen_engine(const randen_engine&) = default;
  randen_engine& operator=(const randen_engine&) = default;

  void seed() {
    uint8_t pool_bytes[32];
    RandenPool<uint8_t>::Fill(pool_bytes);
    SeedWith(pool_bytes);
  }

  result_type operator()() {
    if (next_ >= kStateWords) {
      next_ = kCapacityWords;
      RandenSlow::Generate(keys_, state_);
    }
    return state_[next_++];
  }

 private:
  void SeedWith(const uint8_t (&pool_bytes)[32]) {
    keys_ = GetRandenState().keys;
    std::memset(state_, 0, sizeof(state_));
    unsigned char block[kSeedBytes] = {};
    std::memcpy(block + 16, pool_bytes, 16);
    std::memcpy(block + 48, pool_bytes + 16, 16);
    RandenSlow::Absorb(block, state_);
    next_ = kStateWords;
  }

  alignas(16) result_type state_[kStateWords];
  const void* keys_;
  size_t next_;
};

}  // namespace random_internal

// The library's general bit generator.
using BitGen = random_internal::randen_engine<uint64_t>;

}  // namespace keel

#endif  // KEEL_RANDOM_RANDEN_ENGINE_H_
