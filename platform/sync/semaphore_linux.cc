#include "platform/failure.h"
#include "platform/last_error.h"
#include "platform/sync/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/handle_linux.h"
#include "platform/sync/semaphore_internal.h"

namespace platform {
namespace {

using internal::FailWith;

// One semaphore: its free tokens and its sleeping waiters, newest last.
// A release hands its tokens straight to the newest sleepers (each on a
// futex word of its own) and keeps the rest. Waking exactly one sleeper per
// token, and the one that slept least (its caches are the warmest), keeps a
// pool of idle threads from all waking for each unit of work, as a blocking
// read of an eventfd would make them.
// Nothing here allocates once a semaphore exists: sleepers live on their
// own stacks and form a list.
struct Sleeper {
  std::atomic<uint32_t> granted{0};
  Sleeper* below = nullptr;
};
struct KernelSemaphore {
  std::mutex mutex;
  uint32_t tokens = 0;        // guarded by mutex
  Sleeper* newest = nullptr;  // guarded by mutex
};

// Semaphores by handle. A handle is a number drawn once per process and
// never reused, so that a closed handle fails every call instead of naming
// a later semaphore; no descriptor or system call is spent on it (a
// network request creates and closes one semaphore).
std::mutex& TableMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<Handle, std::shared_ptr<KernelSemaphore>>& Table() {
  static auto* table = new std::unordered_map<Handle, std::shared_ptr<KernelSemaphore>>;
  return *table;
}
constinit std::atomic<Handle> next_handle{1};

std::shared_ptr<KernelSemaphore> Find(Handle semaphore) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Table().find(semaphore);
  return it == Table().end() ? nullptr : it->second;
}

long Futex(std::atomic<uint32_t>* word, int operation, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, nullptr, nullptr,
                 0);
}

}  // namespace

const uint32_t internal::kSemaphoreErrorNoneLeft = ENFILE;
const uint32_t internal::kSemaphoreErrorInvalidParameter = EINVAL;
const uint32_t internal::kSemaphoreErrorInvalidHandle = EINVAL;

Handle internal::SystemSemaphoreCreate(int32_t initial_count, int32_t) {
  auto semaphore = std::make_shared<KernelSemaphore>();
  semaphore->tokens = static_cast<uint32_t>(initial_count);
  const Handle handle = next_handle.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(TableMutex());
  Table()[handle] = std::move(semaphore);
  return handle;
}

bool internal::SystemSemaphoreRelease(Handle semaphore, int32_t release_count) {
  std::shared_ptr<KernelSemaphore> state = Find(semaphore);
  if (state == nullptr) return FailWith(EBADF);
  uint32_t left = static_cast<uint32_t>(release_count);
  while (left > 0) {
    Sleeper* sleeper;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      sleeper = state->newest;
      if (sleeper == nullptr) {
        if (state->tokens > 0xFFFFFFFFu - left) return FailWith(EOVERFLOW);
        state->tokens += left;
        return true;
      }
      state->newest = sleeper->below;
    }
    --left;
    sleeper->granted.store(1, std::memory_order_release);
    Futex(&sleeper->granted, FUTEX_WAKE_PRIVATE, 1);
  }
  return true;
}

bool internal::SystemSemaphoreWait(Handle semaphore) {
  std::shared_ptr<KernelSemaphore> state = Find(semaphore);
  if (state == nullptr) return FailWith(EBADF);
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->tokens > 0) {
      --state->tokens;
      return true;
    }
    sleeper.below = state->newest;
    state->newest = &sleeper;
  }
  // The releaser hands the token over with the grant. Its wake may reach
  // the word after this record is gone; the kernel only looks the address
  // up, and a stray wake is a spurious wake-up any futex user tolerates.
  while (sleeper.granted.load(std::memory_order_acquire) == 0) {
    const long result = Futex(&sleeper.granted, FUTEX_WAIT_PRIVATE, 0);
    if (result == 0) CountSemaphoreWakeup();
  }
  return true;
}

bool internal::SystemSemaphoreClose(Handle semaphore) {
  std::lock_guard<std::mutex> lock(TableMutex());
  if (Table().erase(semaphore) == 0) return FailWith(EBADF);
  return true;
}

}  // namespace platform
