// Per-thread slots with destructors that run when a thread exits. Slot
// numbers are 1 to 255; each thread's values live in one heap array, made
// on the thread's first store. A thread that never stored a value costs
// nothing at exit. The crash library itself allocates no slot.
//
// At thread exit the destructors of the non-null values run, each with its
// value cleared first, from the highest slot number handed out down to 1;
// the pass repeats (at most 256 times) while some destructor ran, so values
// stored by destructors are cleaned too.
#ifndef MINIBASE_BASE_THREAD_SLOTS_H_
#define MINIBASE_BASE_THREAD_SLOTS_H_

namespace base {

inline constexpr int kThreadSlotCount = 256;
using ThreadSlotDestructor = void (*)(void* value);

// A new slot number, or 0 when all are taken. destructor may be null.
int AllocateThreadSlot(ThreadSlotDestructor destructor);
// The calling thread's value of slot; null when never set.
void* GetThreadSlotValue(int slot);
// False when slot is not allocated or the thread's array cannot be made.
bool SetThreadSlotValue(int slot, void* value);

}  // namespace base

#endif  // MINIBASE_BASE_THREAD_SLOTS_H_
