/*
 * Empties the caller's list of entries and returns false, whatever options, depth or pool it is
 * given.
 */
#include "tessera/descriptor_options_text.h"

namespace tessera {
namespace internal {

bool RetrieveOptions(int depth, const Message& options, const DescriptorPool* pool,
                     std::vector<std::string>* entries) {
  (void)depth;
  (void)options;
  (void)pool;
  entries->clear();
  return false;
}

}  // namespace internal
}  // namespace tessera
