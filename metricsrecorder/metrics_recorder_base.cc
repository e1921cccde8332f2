/*
 * Keeps a process-wide, mutex-guarded set of recorder addresses that can be held locked across a
 * fork, and sizes the arena block reused from one round to the next.
 */
#include "metricsrecorder/metrics_recorder_base_internal.h"

#include <algorithm>

#include "keel/container/flat_hash_set.h"
#include "keel/synchronization/mutex.h"

namespace drelm::orvik::metricsrecorder::internal {
namespace {

keel::Mutex& LiveRecordersMutex() {
  // Never destroyed, like the set below, so recorders torn down during process exit can still use
  // it.
  static keel::Mutex* const mu = new keel::Mutex;
  return *mu;
}
keel::flat_hash_set<const void*>& LiveRecorders() {
  static auto* const set = new keel::flat_hash_set<const void*>;
  return *set;
}

}  // namespace

void AddLiveRecorder(const void* recorder) {
  keel::MutexLock lock(&LiveRecordersMutex());
  LiveRecorders().insert(recorder);
}

void RemoveLiveRecorder(const void* recorder) {
  keel::MutexLock lock(&LiveRecordersMutex());
  LiveRecorders().erase(recorder);
}

// The pointer is only compared, never dereferenced.
bool IsLiveRecorderAddress(const void* recorder) {
  keel::MutexLock lock(&LiveRecordersMutex());
  return LiveRecorders().contains(recorder);
}

// Pair this with UnlockLiveRecordersAfterFork in both parent and child.
void LockLiveRecordersForFork() { LiveRecordersMutex().Lock(); }

void UnlockLiveRecordersAfterFork(bool child) {
  if (child) {
    LiveRecordersMutex().UnlockInForkedChild();
  } else {
    LiveRecordersMutex().Unlock();
  }
}

// A fitting block is replaced only below a quarter of its record count. For example, 1 MiB sized
// for 1000 records, now with 100, scales to 104857 bytes, and a quarter more rounds up to 128 KiB.
SpareBlock NextArenaBlock(SpareBlock spare, size_t used, int64_t records) {
  constexpr size_t kMinBlock = size_t{64} << 10;
  constexpr size_t kMaxBlock = size_t{64} << 20;
  const bool fits = used <= spare.block.size;
  if (fits && records >= spare.sized_for / 4) return spare;
  size_t want = used;
  if (fits && spare.sized_for > 0) {
    want = static_cast<size_t>(static_cast<double>(spare.block.size) *
                               static_cast<double>(records) / static_cast<double>(spare.sized_for));
  }
  want =
      std::clamp((want + want / 4 + kMinBlock - 1) / kMinBlock * kMinBlock, kMinBlock, kMaxBlock);
  // Freed first, so the two blocks never coexist.
  spare.block.data.reset();
  spare.block.data.reset(new char[want]);
  spare.block.size = want;
  spare.sized_for = records;
  return spare;
}

}  // namespace drelm::orvik::metricsrecorder::internal
