// What generated classes call to reach their descriptors: the lazy
// assignment behind every generated GetMetadata and enum-descriptor getter.
//
// Nothing is built at load; the first call for a file runs the file's
// once-flag. Safe from any thread.
#ifndef TESSERA_GENERATED_MESSAGE_REFLECTION_H_
#define TESSERA_GENERATED_MESSAGE_REFLECTION_H_

#include "keel/base/call_once.h"
#include "tessera/generated_file_registry.h"
#include "tessera/message.h"

namespace tessera {

class EnumDescriptor;

namespace internal {

// Makes sure the descriptors of `table_getter()`'s file are assigned (once)
// and returns the class's slot of the file's metadata.
Metadata AssignDescriptors(const DescriptorTable* (*table_getter)(), keel::once_flag* once,
                           const Metadata& metadata);
// The same for the enum-descriptor getters of a file.
void AssignDescriptorsForTable(const DescriptorTable* table);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_GENERATED_MESSAGE_REFLECTION_H_
