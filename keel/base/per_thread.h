// Per-thread keys of the legacy base layer: up to 64 keys, each with an
// optional destructor that runs at thread exit for a non-null value (up to
// four rounds while destructors store new values). One process-wide
// per-thread storage slot holds each thread's array of values; it is set up
// while the library loads. Thread-safe.
#ifndef KEEL_BASE_PER_THREAD_H_
#define KEEL_BASE_PER_THREAD_H_

namespace keel::base_internal {

inline constexpr int kMaxPerThreadKeys = 64;
using PerThreadDestructor = void (*)(void*);

// A new key, or -1 when all 64 are taken.
int NewPerThreadKey(PerThreadDestructor destructor);
// The calling thread's value for key (null when unset).
void* GetPerThreadValue(int key);
// Stores the calling thread's value for key; false for a bad key.
bool SetPerThreadValue(int key, void* value);

// Allocates the process-wide slot (runs at load; fatal when none is left).
void init_per_thread_key();
// Runs the destructors over a thread's array, then clears the slot.
void run_per_thread_destructors(void** values);

}  // namespace keel::base_internal

#endif  // KEEL_BASE_PER_THREAD_H_
