#include "platform/sync/semaphore.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/handle_linux.h"

namespace platform {
namespace {

using linux_impl::Fail;
using linux_impl::FailWith;
using linux_impl::Fd;

struct Counters {
  std::atomic<uint64_t> creates{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> closes{0};
};
constinit Counters counters;
constinit std::atomic<bool> fail_creates{false};

}  // namespace

Handle SemaphoreCreate(int32_t initial_count, int32_t maximum_count) {
  counters.creates.fetch_add(1, std::memory_order_relaxed);
  if (fail_creates.load(std::memory_order_relaxed)) {
    SetLastError(ENFILE);
    return kInvalidHandle;
  }
  if (maximum_count < 1 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(EINVAL);
    return kInvalidHandle;
  }
  // In semaphore mode each read takes one token and blocks while there is
  // none; a write adds tokens.
  const int fd = eventfd(static_cast<unsigned int>(initial_count), EFD_SEMAPHORE | EFD_CLOEXEC);
  if (fd < 0) return linux_impl::FailHandle();
  return static_cast<Handle>(fd);
}

bool SemaphoreRelease(Handle semaphore, int32_t release_count) {
  counters.releases.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle || release_count < 1) return FailWith(EINVAL);
  const uint64_t add = static_cast<uint64_t>(release_count);
  for (;;) {
    const ssize_t written = write(Fd(semaphore), &add, sizeof(add));
    if (written == static_cast<ssize_t>(sizeof(add))) return true;
    if (written < 0 && errno == EINTR) continue;
    return Fail();
  }
}

bool SemaphoreWait(Handle semaphore) {
  counters.waits.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle) return FailWith(EINVAL);
  for (;;) {
    uint64_t taken = 0;
    const ssize_t got = read(Fd(semaphore), &taken, sizeof(taken));
    if (got == static_cast<ssize_t>(sizeof(taken))) return true;
    if (got < 0 && errno == EINTR) continue;
    return Fail();
  }
}

bool SemaphoreClose(Handle semaphore) {
  counters.closes.fetch_add(1, std::memory_order_relaxed);
  if (semaphore == kInvalidHandle) return FailWith(EINVAL);
  if (close(Fd(semaphore)) != 0) return Fail();
  return true;
}

SemaphoreCallCounts GetSemaphoreCallCounts() {
  SemaphoreCallCounts result;
  result.creates = counters.creates.load(std::memory_order_relaxed);
  result.releases = counters.releases.load(std::memory_order_relaxed);
  result.waits = counters.waits.load(std::memory_order_relaxed);
  result.closes = counters.closes.load(std::memory_order_relaxed);
  return result;
}

void SetSemaphoreCreateFailureForTesting(bool fail) {
  fail_creates.store(fail, std::memory_order_relaxed);
}

}  // namespace platform
