#include "logging/delegate/recorder_uses.h"

#include "platform/thread/thread.h"
#include "platform/thread/thread_object.h"

#if defined(__SANITIZE_THREAD__)
#define MV_RECORDER_USES_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MV_RECORDER_USES_TSAN 1
#endif
#endif

namespace morvane::logging::delegate {
namespace {

using Slot = RecorderUse::Slot;

#ifdef MV_RECORDER_USES_TSAN
std::atomic<uint64_t> barrier_word{0};
#endif

// A full memory barrier. ThreadSanitizer takes no fences: its builds use a
// read-modify-write instead, which is a full barrier on the machines they
// run on.
void FullBarrier() {
#ifdef MV_RECORDER_USES_TSAN
  barrier_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Every slot ever made, newest first; never freed (one per thread that ran
// at the same time as others, at most).
constinit std::atomic<Slot*> slots{nullptr};

// Whether the releasing side makes every thread pass a barrier, so that a
// use needs only a compiler barrier.
bool Asymmetric() {
  static const bool asymmetric = platform::ProcessWriteBufferFlushAvailable();
  return asymmetric;
}

Slot* TakeSlot() {
  for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    bool free = false;
    if (slot->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) return slot;
  }
  auto* slot = new Slot;
  slot->next = slots.load(std::memory_order_relaxed);
  while (!slots.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                      std::memory_order_relaxed)) {
  }
  return slot;
}

// The calling thread's slot and how deep it is in uses. Plain thread-locals,
// so that a use costs no more than their access.
constinit thread_local Slot* t_slot = nullptr;
constinit thread_local int t_depth = 0;
// Set once the thread has let go of its slot (it is ending): a use after
// that takes a slot it never gives back.
constinit thread_local bool t_ending = false;

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
  ~SlotRelease() {
    t_ending = true;
    t_slot = nullptr;
    if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
  }
  Slot* slot = nullptr;
};

Slot* ThisThreadsSlot() {
  if (t_slot != nullptr) return t_slot;
  t_slot = TakeSlot();
  if (!t_ending) platform::ThisThreadObject<SlotRelease>().slot = t_slot;
  return t_slot;
}

}  // namespace

RecorderUse::RecorderUse() {
  if (t_depth++ > 0) return;
  Slot* slot = ThisThreadsSlot();
  slot->count.store(slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The count must be seen before the published pointer is read.
  if (Asymmetric()) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    FullBarrier();
  }
}

RecorderUse::~RecorderUse() {
  if (--t_depth > 0) return;
  Slot* slot = t_slot;
  slot->count.store(slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

UsesInProgress UsesInProgress::Take() {
  // Either a use's count is seen below, or the use reads the pointer as it
  // is now.
  if (!Asymmetric() || !platform::FlushProcessWriteBuffers()) FullBarrier();
  const Slot* own = t_slot;
  UsesInProgress uses;
  for (const Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    const uint64_t count = slot->count.load(std::memory_order_acquire);
    if (count % 2 == 1 && slot != own) uses.active_.emplace_back(slot, count);
  }
  return uses;
}

void UsesInProgress::EndOtherThreadsUsesInForkedChild() {
  for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    if (slot == t_slot) continue;
    const uint64_t count = slot->count.load(std::memory_order_relaxed);
    if (count % 2 == 1) slot->count.store(count + 1, std::memory_order_release);
    slot->taken.store(false, std::memory_order_release);
  }
}

bool UsesInProgress::Ended() const {
  for (const auto& [slot, count] : active_) {
    if (slot->count.load(std::memory_order_acquire) == count) return false;
  }
  return true;
}

}  // namespace morvane::logging::delegate
