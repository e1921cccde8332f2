/*
 * Fills a buffer from getrandom and, when that fails or is skipped, from /dev/urandom, whose
 * descriptor is opened on first need and kept in the provider for later calls until closing resets
 * it to -1.
 */
#include "platform/random/entropy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/random/entropy_internal.h"

namespace platform {
namespace {

bool ReadGetrandom(unsigned char* out, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on with the remainder.
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadUrandom(EntropyProvider* provider, unsigned char* out, size_t size) {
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

bool internal::SystemGenerateEntropy(EntropyProvider* provider, unsigned char* out, size_t size,
                                     bool skip_primary) {
  // Both readers take out and size by value, so the fallback refills the whole buffer even after a
  // partial getrandom.
  return (!skip_primary && ReadGetrandom(out, size)) || ReadUrandom(provider, out, size);
}

void internal::SystemCloseEntropyProvider(EntropyProvider* provider) {
  if (provider->urandom_fd >= 0) close(provider->urandom_fd);
  provider->urandom_fd = -1;
}

}  // namespace platform
