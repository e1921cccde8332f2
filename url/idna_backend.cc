// The portable half of the IDNA backend seam: which backend is in use.
#include "url/idna_backend.h"

#include <atomic>

namespace url {
namespace {

std::atomic<IdnaBackend*> installed_backend{nullptr};

}  // namespace

IdnaBackend* CurrentIdnaBackend() {
  IdnaBackend* backend = installed_backend.load(std::memory_order_acquire);
  return backend != nullptr ? backend : DefaultIdnaBackend();
}

IdnaBackend* SetIdnaBackendForTesting(IdnaBackend* backend) {
  IdnaBackend* previous = installed_backend.exchange(backend, std::memory_order_acq_rel);
  return previous != nullptr ? previous : DefaultIdnaBackend();
}

}  // namespace url
