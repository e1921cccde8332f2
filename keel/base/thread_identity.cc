/*
 * Ties a ThreadIdentity to the calling thread in two places: a thread_local pointer for fast
 * lookup and a platform slot whose callback passes the identity to the reclaimer at thread exit.
 * The slot is created when an identity is first set. SchedulingGuard counts on that identity how
 * deeply rescheduling is disabled, and does nothing on threads without one.
 */
#include "keel/base/thread_identity.h"

#include <atomic>

#include "keel/base/raw_logging.h"
#include "platform/thread/thread.h"

namespace keel::base_internal {
namespace {

constinit thread_local ThreadIdentity* current_identity = nullptr;

// The exit callback of the slot receives the identity.
std::atomic<ThreadIdentityReclaimerFunction> g_reclaimer{nullptr};
std::atomic<platform::TlsSlot> g_exit_slot{platform::kTlsOutOfIndexes};

void OnThreadExit(void* value) {
  ThreadIdentityReclaimerFunction reclaimer = g_reclaimer.load(std::memory_order_acquire);
  if (reclaimer != nullptr && value != nullptr) reclaimer(value);
}

// Threads may race to create the slot; the loser frees its own and returns the winner's, which the
// failed exchange left in expected.
platform::TlsSlot ExitSlot() {
  platform::TlsSlot slot = g_exit_slot.load(std::memory_order_acquire);
  if (slot != platform::kTlsOutOfIndexes) return slot;
  platform::TlsSlot mine = platform::TlsAllocate(&OnThreadExit);
  RAW_CHECK(mine != platform::kTlsOutOfIndexes, "no thread-exit slot left");
  platform::TlsSlot expected = platform::kTlsOutOfIndexes;
  if (!g_exit_slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    platform::TlsFree(mine);
    return expected;
  }
  return mine;
}

// A host may unload the library while its threads live on: their exit must
// not call into unmapped code, so the slot goes with the library.
__attribute__((destructor)) void ReleaseExitSlotAtUnload() {
  platform::TlsSlot slot = g_exit_slot.exchange(platform::kTlsOutOfIndexes);
  if (slot != platform::kTlsOutOfIndexes) platform::TlsFree(slot);
}

}  // namespace

ThreadIdentity* CurrentThreadIdentityIfPresent() { return current_identity; }

void SetCurrentThreadIdentity(ThreadIdentity* identity, ThreadIdentityReclaimerFunction reclaimer) {
  // Stored before the slot is set, so the exit callback finds a reclaimer. It is shared by the
  // whole process: the latest one stored serves every thread.
  g_reclaimer.store(reclaimer, std::memory_order_release);
  current_identity = identity;
  platform::TlsSetValue(ExitSlot(), identity);
}

// Emptying the slot keeps the reclaimer from receiving this identity at exit. The slot is loaded
// directly, so clearing does not create one.
void ClearCurrentThreadIdentity() {
  current_identity = nullptr;
  platform::TlsSlot slot = g_exit_slot.load(std::memory_order_acquire);
  if (slot != platform::kTlsOutOfIndexes) platform::TlsSetValue(slot, nullptr);
}

// False means no depth was raised. The caller must pass the result to EnableRescheduling, or the
// count goes out of balance.
bool SchedulingGuard::DisableRescheduling() {
  ThreadIdentity* identity = current_identity;
  if (identity == nullptr) return false;
  ++identity->rescheduling_disabled_depth;
  return true;
}

void SchedulingGuard::EnableRescheduling(bool disabled) {
  if (!disabled) return;
  ThreadIdentity* identity = current_identity;
  if (identity != nullptr) --identity->rescheduling_disabled_depth;
}

// Suspends the disabled state for a scope: a depth of 2 becomes 0 here and 2 again in the
// destructor, however deep the nesting was.
SchedulingGuard::ScopedEnable::ScopedEnable() : saved_depth_(0) {
  ThreadIdentity* identity = current_identity;
  if (identity != nullptr) {
    saved_depth_ = identity->rescheduling_disabled_depth;
    identity->rescheduling_disabled_depth = 0;
  }
}

SchedulingGuard::ScopedEnable::~ScopedEnable() {
  ThreadIdentity* identity = current_identity;
  if (identity != nullptr) identity->rescheduling_disabled_depth = saved_depth_;
}

}  // namespace keel::base_internal
