#include "platform/random/entropy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::atomic<EntropyFailureForTesting> g_failure{EntropyFailureForTesting::kNone};

bool ReadGetrandom(unsigned char* out, size_t size) {
  if (g_failure.load(std::memory_order_relaxed) != EntropyFailureForTesting::kNone) return false;
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadUrandom(EntropyProvider* provider, unsigned char* out, size_t size) {
  if (g_failure.load(std::memory_order_relaxed) == EntropyFailureForTesting::kAllSources)
    return false;
  if (provider->urandom_fd < 0) {
    do {
      provider->urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (provider->urandom_fd < 0 && errno == EINTR);
    if (provider->urandom_fd < 0) return false;
  }
  while (size > 0) {
    ssize_t n = read(provider->urandom_fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool OpenEntropyProvider(EntropyProvider* provider) {
  provider->urandom_fd = -1;
  return g_failure.load(std::memory_order_relaxed) != EntropyFailureForTesting::kOpen;
}

bool GenerateEntropy(EntropyProvider* provider, void* out, size_t size) {
  unsigned char* p = static_cast<unsigned char*>(out);
  return ReadGetrandom(p, size) || ReadUrandom(provider, p, size);
}

void CloseEntropyProvider(EntropyProvider* provider) {
  if (provider->urandom_fd >= 0) close(provider->urandom_fd);
  provider->urandom_fd = -1;
}

void SetEntropyFailureForTesting(EntropyFailureForTesting mode) {
  g_failure.store(mode, std::memory_order_relaxed);
}

}  // namespace platform
