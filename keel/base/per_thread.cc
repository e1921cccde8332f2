/*
 * Gives each thread a zeroed array of kMaxPerThreadKeys pointers, reached through one process-wide
 * storage slot and cached in a thread_local pointer. A key is an index both into that array and
 * into the shared destructor table, which g_table_lock guards. The first store on a thread
 * allocates its array. At thread exit the slot's callback hands the array to
 * run_per_thread_destructors, which calls the destructors and frees it.
 */
#include "keel/base/per_thread.h"

#include <atomic>
#include <cstring>

#include "keel/base/low_level_alloc.h"
#include "keel/base/raw_logging.h"
#include "keel/base/spinlock.h"
#include "platform/thread/thread.h"

namespace keel::base_internal {
namespace {

// Bounds the work when destructors keep storing new values; what is still set after the last round
// is dropped without a call.
constexpr int kDestructorRounds = 4;

// kTlsOutOfIndexes doubles as the mark for "no slot allocated yet".
std::atomic<platform::TlsSlot> g_key{platform::kTlsOutOfIndexes};
SpinLock g_table_lock;
PerThreadDestructor g_destructors[kMaxPerThreadKeys];
int g_next_key = 0;
constinit thread_local void** cached_values = nullptr;

void per_thread_tls_callback(void* value) {
  if (value != nullptr) run_per_thread_destructors(static_cast<void**>(value));
}

platform::TlsSlot Slot() {
  platform::TlsSlot slot = g_key.load(std::memory_order_acquire);
  if (slot == platform::kTlsOutOfIndexes) {
    init_per_thread_key();
    slot = g_key.load(std::memory_order_acquire);
  }
  return slot;
}

// With create false a thread that has stored nothing gets null, so a plain read does not allocate.
// Caching that null is harmless, since null means "look in the slot again".
void** ValuesOfThisThread(bool create) {
  if (cached_values != nullptr) return cached_values;
  platform::TlsSlot slot = Slot();
  void** values = static_cast<void**>(platform::TlsGetValue(slot));
  if (values == nullptr && create) {
    values = static_cast<void**>(LowLevelAlloc::Alloc(sizeof(void*) * kMaxPerThreadKeys));
    std::memset(values, 0, sizeof(void*) * kMaxPerThreadKeys);
    platform::TlsSetValue(slot, values);
  }
  cached_values = values;
  return values;
}

// Allocated at load, as the library's static initialisers do.
const bool g_key_initialised = (init_per_thread_key(), true);

// Released at unload, so that threads outliving the library do not call
// into unmapped code when they exit.
__attribute__((destructor)) void ReleaseKeyAtUnload() {
  platform::TlsSlot slot = g_key.exchange(platform::kTlsOutOfIndexes);
  if (slot != platform::kTlsOutOfIndexes) platform::TlsFree(slot);
}

}  // namespace

// Racing callers may each allocate a slot; the compare-and-swap keeps one and the loser frees its
// own.
void init_per_thread_key() {
  if (g_key.load(std::memory_order_acquire) != platform::kTlsOutOfIndexes) return;
  constexpr platform::TlsSlot TLS_OUT_OF_INDEXES = platform::kTlsOutOfIndexes;
  platform::TlsSlot key = platform::TlsAllocate(&per_thread_tls_callback);
  RAW_CHECK(key != TLS_OUT_OF_INDEXES, "");
  platform::TlsSlot expected = platform::kTlsOutOfIndexes;
  if (!g_key.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
    platform::TlsFree(key);
  }
}

void run_per_thread_destructors(void** values) {
  PerThreadDestructor destructors[kMaxPerThreadKeys];
  {
    // The table is copied so that destructors run without the lock, which is not reentrant: one of
    // them may call NewPerThreadKey.
    SpinLockHolder l(&g_table_lock);
    std::memcpy(destructors, g_destructors, sizeof(destructors));
  }
  platform::TlsSlot slot = Slot();
  // Destructors may read (and set) values of other keys.
  platform::TlsSetValue(slot, values);
  cached_values = values;
  for (int round = 0; round < kDestructorRounds; ++round) {
    bool called = false;
    for (int k = 0; k < kMaxPerThreadKeys; ++k) {
      void* v = values[k];
      if (destructors[k] != nullptr && v != nullptr) {
        // Cleared before the call, so a value the destructor stores under the same key survives
        // for the next round.
        values[k] = nullptr;
        destructors[k](v);
        called = true;
      }
    }
    if (!called) break;
  }
  // Slot and cache are reset before the block is freed, leaving neither with a dangling pointer.
  platform::TlsSetValue(slot, nullptr);
  cached_values = nullptr;
  LowLevelAlloc::Free(values);
}

// Keys count up from 0 and are not reused; a null destructor is accepted and skipped at exit.
int NewPerThreadKey(PerThreadDestructor destructor) {
  (void)g_key_initialised;
  SpinLockHolder l(&g_table_lock);
  if (g_next_key >= kMaxPerThreadKeys) return -1;
  g_destructors[g_next_key] = destructor;
  return g_next_key++;
}

void* GetPerThreadValue(int key) {
  if (key < 0 || key >= kMaxPerThreadKeys) return nullptr;
  void** values = ValuesOfThisThread(false);
  return values == nullptr ? nullptr : values[key];
}

bool SetPerThreadValue(int key, void* value) {
  if (key < 0 || key >= kMaxPerThreadKeys) return false;
  ValuesOfThisThread(true)[key] = value;
  return true;
}

}  // namespace keel::base_internal
