/*
 * Waits by polling: SpinLockWait rereads the word until a table row applies, and SpinLockDelay
 * sleeps between the reads that match nothing.
 */
#include "keel/base/spinlock_wait.h"

#include "platform/thread/thread.h"

namespace keel::base_internal {

uint32_t SpinLockWait(std::atomic<uint32_t>* w, int n, const SpinLockWaitTransition trans[],
                      SchedulingMode scheduling_mode) {
  int loop = 0;
  for (;;) {
    uint32_t v = w->load(std::memory_order_acquire);
    int i;
    for (i = 0; i != n && v != trans[i].from; i++) {
    }
    // Only an unmatched value sleeps and lengthens the back-off. A row with to equal to from needs
    // no write, and a lost exchange rereads at once.
    if (i == n) {
      SpinLockDelay(w, v, ++loop, scheduling_mode);
    } else if (trans[i].to == v ||
               w->compare_exchange_strong(v, trans[i].to, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      if (trans[i].done) return v;
    }
  }
}

void SpinLockDelay(std::atomic<uint32_t>*, uint32_t, int loop, SchedulingMode) {
  if (loop == 0) return;
  if (loop == 1) {
    platform::SleepMilliseconds(0);
    return;
  }
  // Whole milliseconds only, so early retries still sleep for 0; at loop 32 the delay is 2 to 4
  // ms.
  platform::SleepMilliseconds(static_cast<uint32_t>(SpinLockSuggestedDelayNS(loop)) / 1000000);
}

int SpinLockSuggestedDelayNS(int loop) {
  // Shared by all threads; a race only changes the spread of the delays,
  // but it must still be an atomic to be defined behaviour.
  static std::atomic<uint64_t> delay_rand{0};
  uint64_t r = delay_rand.load(std::memory_order_relaxed);
  r = 0x5DEECE66DULL * r + 0xB;
  delay_rand.store(r, std::memory_order_relaxed);
  if (loop < 0 || loop > 32) loop = 32;
  const int kMinDelay = 128 << 10;
  const int delay = kMinDelay << (loop / 8);
  // delay is a power of two, so the random low bits keep the result between delay and 2 * delay -
  // 1.
  return delay | ((delay - 1) & static_cast<int>(static_cast<uint32_t>(r)));
}

}  // namespace keel::base_internal
