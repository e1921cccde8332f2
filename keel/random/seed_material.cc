/*
 * Fills a span with operating system entropy, opening and closing a provider around each nonempty
 * request.
 */
#include "keel/random/seed_material.h"

#include "keel/base/raw_logging.h"
#include "platform/random/entropy.h"

namespace keel::random_internal {

bool ReadSeedMaterialFromOSEntropy(std::span<uint32_t> values) {
  // Tested before emptiness, so an empty span with a null pointer fails too.
  if (values.data() == nullptr) return false;
  if (values.empty()) return true;
  platform::EntropyProvider provider;
  if (!platform::OpenEntropyProvider(&provider)) {
    RAW_LOG(ERROR, "Failed to open crypto provider.");
    return false;
  }
  const bool ok = platform::GenerateEntropy(&provider, values.data(), values.size_bytes());
  platform::CloseEntropyProvider(&provider);
  return ok;
}

}  // namespace keel::random_internal
