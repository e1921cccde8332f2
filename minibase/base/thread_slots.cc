/*
 * Multiplexes up to 255 slots over a single platform TLS index, whose value in each thread points
 * to an array of slot values. Allocation is serialized by a mutex, while reads, stores and thread
 * exit go through atomics without it. The index is made by the first allocation and kept from then
 * on; its exit callback runs the slot destructors.
 */
#include "minibase/base/thread_slots.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/thread/thread.h"

namespace base {
namespace {

using platform::kTlsOutOfIndexes;
using TlsIndex = platform::TlsSlot;

std::atomic<TlsIndex> g_thread_slots_tls_index{kTlsOutOfIndexes};
// Slots 1 up to this number are handed out; 0 is kept to mean failure.
std::atomic<int> g_last_thread_slot{0};
std::atomic<ThreadSlotDestructor> g_slot_destructors[kThreadSlotCount];
std::mutex g_allocation_mutex;

void OnThreadExit(void* heap_array) {
  const TlsIndex index = g_thread_slots_tls_index.load(std::memory_order_acquire);
  if (index == kTlsOutOfIndexes || heap_array == nullptr) return;
  // The destructors may read and store slots; they work on a stack copy so
  // that the heap array can go first.
  void* values[kThreadSlotCount];
  std::memcpy(values, heap_array, sizeof(values));
  // Points the thread at the copy before the array is freed, so that a destructor's reads and
  // stores land in values, where the loop below sees them.
  platform::TlsSetValue(index, values);
  delete[] static_cast<void**>(heap_array);
  const int last = g_last_thread_slot.load(std::memory_order_acquire);
  for (int pass = 0; pass < kThreadSlotCount; ++pass) {
    bool ran = false;
    for (int slot = last; slot >= 1; --slot) {
      void* value = values[slot];
      ThreadSlotDestructor destructor = g_slot_destructors[slot].load(std::memory_order_acquire);
      if (value == nullptr || destructor == nullptr) continue;
      // Cleared before the call: clearing afterwards would wipe a value the destructor stores into
      // its own slot.
      values[slot] = nullptr;
      destructor(value);
      ran = true;
    }
    if (!ran) break;
  }
  // values is about to leave the stack, so the thread must not keep pointing to it.
  platform::TlsSetValue(index, nullptr);
}

}  // namespace

int AllocateThreadSlot(ThreadSlotDestructor destructor) {
  std::lock_guard<std::mutex> lock(g_allocation_mutex);
  if (g_thread_slots_tls_index.load(std::memory_order_relaxed) == kTlsOutOfIndexes) {
    TlsIndex index = platform::TlsAllocate(&OnThreadExit);
    // The index stays unset, so a later call tries again.
    if (index == kTlsOutOfIndexes) return 0;
    g_thread_slots_tls_index.store(index, std::memory_order_release);
  }
  const int slot = g_last_thread_slot.load(std::memory_order_relaxed) + 1;
  if (slot >= kThreadSlotCount) return 0;
  // Stored before the slot number is published: a thread that acquires the new number also sees
  // its destructor.
  g_slot_destructors[slot].store(destructor, std::memory_order_release);
  g_last_thread_slot.store(slot, std::memory_order_release);
  return slot;
}

void* GetThreadSlotValue(int slot) {
  const TlsIndex index = g_thread_slots_tls_index.load(std::memory_order_acquire);
  if (index == kTlsOutOfIndexes || slot < 1 || slot >= kThreadSlotCount) return nullptr;
  auto* values = static_cast<void**>(platform::TlsGetValue(index));
  return values == nullptr ? nullptr : values[slot];
}

bool SetThreadSlotValue(int slot, void* value) {
  const TlsIndex index = g_thread_slots_tls_index.load(std::memory_order_acquire);
  if (index == kTlsOutOfIndexes || slot < 1 ||
      slot > g_last_thread_slot.load(std::memory_order_acquire)) {
    return false;
  }
  auto* values = static_cast<void**>(platform::TlsGetValue(index));
  if (values == nullptr) {
    // Without an array each slot already reads as null, so none is made.
    if (value == nullptr) return true;
    // The trailing parentheses zero the array, so slots not yet stored read as null.
    values = new (std::nothrow) void*[kThreadSlotCount]();
    if (values == nullptr) return false;
    if (!platform::TlsSetValue(index, values)) {
      delete[] values;
      return false;
    }
  }
  values[slot] = value;
  return true;
}

}  // namespace base
