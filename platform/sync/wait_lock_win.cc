// A slim reader-writer lock taken exclusively and a condition variable.
#include "platform/win_api.h"

#include <new>

#include "platform/sync/wait_lock.h"

namespace platform {
namespace {

struct Impl {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
};
static_assert(sizeof(Impl) <= 96, "WaitLock storage too small");
// Keeps the portable constant equal to the system's own code.
static_assert(WaitLock::kTimeout == ERROR_TIMEOUT);

Impl* Get(unsigned char* storage) { return std::launder(reinterpret_cast<Impl*>(storage)); }

}  // namespace

WaitLock::WaitLock() { new (storage_) Impl; }
// Neither Windows object needs a teardown call, so ending the lifetime of Impl is enough.
WaitLock::~WaitLock() { Get(storage_)->~Impl(); }

void WaitLock::Lock() { AcquireSRWLockExclusive(&Get(storage_)->lock); }
void WaitLock::Unlock() { ReleaseSRWLockExclusive(&Get(storage_)->lock); }

uint32_t WaitLock::SleepCondition(uint32_t ms) {
  Impl* impl = Get(storage_);
  // The final 0 says the lock is held exclusively, which must agree with how Lock acquires it.
  if (SleepConditionVariableSRW(&impl->cv, &impl->lock, ms == kInfinite ? INFINITE : ms, 0)) {
    return 0;
  }
  // Read at once, before another system call can overwrite it.
  const DWORD error = ::GetLastError();
  return error == ERROR_TIMEOUT ? kTimeout : error;
}

void WaitLock::WakeOne() { WakeConditionVariable(&Get(storage_)->cv); }

}  // namespace platform
