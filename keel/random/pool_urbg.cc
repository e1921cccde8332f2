/*
 * Hands out random bytes from eight shared Randen entries. The first draw in the process seeds
 * them all under call_once, and each thread then sticks to one entry, whose own lock guards the
 * copy.
 */
#include "keel/random/pool_urbg.h"

#include <atomic>
#include <cstring>
#include <new>

#include "keel/base/call_once.h"
#include "keel/log/log.h"
#include "keel/random/internal/pool_entry.h"
#include "keel/random/randen.h"
#include "keel/random/seed_material.h"

namespace keel::random_internal {
namespace {

constexpr int kPoolSize = 8;
constexpr size_t kStateWords = RandenPoolEntry::kStateWords;

RandenPoolEntry* shared_pools[kPoolSize];
keel::once_flag pool_once;
std::atomic<int64_t> sequence{0};
// kPoolSize means no entry chosen yet, since valid indexes are 0 to 7.
constinit thread_local int my_pool_id = kPoolSize;

void InitPoolURBG() {
  static constexpr size_t kSeedSize = kStateWords * kPoolSize;  // 512 words
  uint32_t seed_material[kSeedSize];
  if (!ReadSeedMaterialFromOSEntropy(seed_material)) {
    LOG(FATAL) << "Failed generating seed-material for URBG.";
  }
  for (int i = 0; i < kPoolSize; i++) {
    shared_pools[i] = new RandenPoolEntry;
    // Entry i gets its own 64 words: entry 1 starts at word 64, so no two entries share seed
    // words.
    shared_pools[i]->Init(reinterpret_cast<const unsigned char*>(&seed_material[i * kStateWords]));
  }
}

RandenPoolEntry* GetPoolForCurrentThread() {
  keel::call_once(pool_once, InitPoolURBG);
  if (my_pool_id == kPoolSize) {
    // Relaxed order is enough because only the ticket number matters. The ninth thread gets 8 % 8
    // = 0 and shares entry 0.
    my_pool_id = static_cast<int>(sequence.fetch_add(1, std::memory_order_relaxed) % kPoolSize);
  }
  return shared_pools[my_pool_id];
}

}  // namespace

void RandenPool<uint8_t>::Fill(std::span<uint8_t> data) {
  GetPoolForCurrentThread()->Fill(data.data(), data.size());
}

template <typename T>
void RandenPool<T>::Fill(std::span<T> data) {
  GetPoolForCurrentThread()->Fill(reinterpret_cast<uint8_t*>(data.data()), data.size_bytes());
}

template <typename T>
T RandenPool<T>::Generate() {
  T result;
  GetPoolForCurrentThread()->Fill(reinterpret_cast<uint8_t*>(&result), sizeof(result));
  return result;
}

// The member bodies are visible only here, so another word type needs its own line.
template class RandenPool<uint16_t>;
template class RandenPool<uint32_t>;
template class RandenPool<uint64_t>;

}  // namespace keel::random_internal
