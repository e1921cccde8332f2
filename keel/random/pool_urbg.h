// The process-wide pool of eight Randen generators, seeded once from 2,048
// bytes of system entropy. Each thread takes an entry round-robin on first
// use and keeps it; entries are locked by their own spin locks, so any
// number of threads may draw at once. When no entropy can be had the
// process ends with the FATAL line "Failed generating seed-material for
// URBG." (nothing is thrown, and the pool never runs on a zero seed).
#ifndef KEEL_RANDOM_POOL_URBG_H_
#define KEEL_RANDOM_POOL_URBG_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace keel::random_internal {

template <typename T>
class RandenPool {
 public:
  static void Fill(std::span<T> data);
  static T Generate();
};

template <>
class RandenPool<uint8_t> {
 public:
  // Fills data from the calling thread's entry. Whole 32-bit words are
  // consumed: the unused bytes of a partly used word are skipped.
  static void Fill(std::span<uint8_t> data);
};

}  // namespace keel::random_internal

#endif  // KEEL_RANDOM_POOL_URBG_H_
