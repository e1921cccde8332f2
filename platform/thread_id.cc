#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local std::uint32_t t_cached_id = 0;

// A forked child runs on a thread with a new id but the parent's cache.
void ResetAfterFork() { t_cached_id = 0; }

const int g_atfork_registered =
    pthread_atfork(nullptr, nullptr, &ResetAfterFork);

}  // namespace

std::uint32_t CurrentThreadId() {
  std::uint32_t id = t_cached_id;
  if (id == 0) {
    (void)g_atfork_registered;
    id = static_cast<std::uint32_t>(syscall(SYS_gettid));
    t_cached_id = id;
  }
  return id;
}

}  // namespace platform
