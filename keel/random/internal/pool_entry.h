// One entry of the Randen pool: a 256-byte Randen state handed out in
// 32-bit words under the entry's own spin lock. Entries sit on their own
// 64-byte lines.
#ifndef KEEL_RANDOM_INTERNAL_POOL_ENTRY_H_
#define KEEL_RANDOM_INTERNAL_POOL_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "keel/base/spinlock.h"
#include "keel/random/randen.h"

namespace keel::random_internal {

class alignas(64) RandenPoolEntry {
 public:
  static constexpr size_t kStateWords = kStateBytes / sizeof(uint32_t);        // 64
  static constexpr size_t kCapacityWords = kCapacityBytes / sizeof(uint32_t);  // 4

  RandenPoolEntry() : mu_(base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL) {}

  // Takes the 256 seed bytes unchanged; the first use regenerates.
  void Init(const unsigned char* seed) {
    base_internal::SpinLockHolder l(&mu_);
    keys_ = GetRandenState().keys;
    std::memcpy(state_, seed, kStateBytes);
    next_ = kStateWords;
  }

  void Fill(uint8_t* out, size_t bytes) {
    base_internal::SpinLockHolder l(&mu_);
    while (bytes > 0) {
      if (next_ >= kStateWords) {
        next_ = kCapacityWords;
        RandenSlow::Generate(keys_, state_);
      }
      const size_t remaining = (kStateWords - next_) * sizeof(uint32_t);
      const size_t to_copy = bytes < remaining ? bytes : remaining;
      std::memcpy(out, &state_[next_], to_copy);
      out += to_copy;
      bytes -= to_copy;
      next_ += (to_copy + sizeof(uint32_t) - 1) / sizeof(uint32_t);
    }
  }

 private:
  alignas(16) uint32_t state_[kStateWords] = {};
  base_internal::SpinLock mu_;
  const void* keys_ = nullptr;
  size_t next_ = kStateWords;
};

}  // namespace keel::random_internal

#endif  // KEEL_RANDOM_INTERNAL_POOL_ENTRY_H_
