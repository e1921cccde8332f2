#include "tessera/generated_message_reflection.h"

namespace tessera {
namespace internal {

// The descriptor pool that builds a file's descriptors is not part of the
// runtime yet: assignment marks the file as visited and hands back the
// class's slot, which stays {null, null} until the pool fills it.
Metadata AssignDescriptors(const DescriptorTable* (*table_getter)(), keel::once_flag* once,
                           const Metadata& metadata) {
  keel::call_once(*once, [table_getter] { AssignDescriptorsForTable(table_getter()); });
  return metadata;
}

void AssignDescriptorsForTable(const DescriptorTable* table) { AddDescriptors(table); }

}  // namespace internal
}  // namespace tessera
