// The descriptor-aware side of extensions: the finder that looks
// extensions up in a descriptor pool during a reflective parse, and the
// hook that lets merges create lazy holders.
//
// Thread safety: the finder is a value on the caller's stack; the allowlist
// is built once under the thread-safe initialisation of statics and read
// without locks afterwards.
#ifndef TESSERA_REFLECTION_EXTENSION_SET_HEAVY_H_
#define TESSERA_REFLECTION_EXTENSION_SET_HEAVY_H_

#include "tessera/wire/extension_set.h"

namespace tessera {

class Descriptor;
class DescriptorPool;
class FieldDescriptor;
class MessageFactory;

namespace internal {

// Finds extensions of `containing_type` in `pool`, prototypes from
// `factory`. Never sets a verify function, so such extensions are stored
// eagerly.
struct DescriptorPoolExtensionFinder {
  const DescriptorPool* pool;
  MessageFactory* factory;
  const Descriptor* containing_type;

  bool Find(int number, ExtensionInfo* output) const;
};

// A new lazy holder for a merge destination, or null while the flag
// "lazy_fields_after_merge" is false.
ExtensionSet::LazyMessageExtension* CreateLazyExtensionForMerge(Arena* arena);

// Installs the merge hook and the reflective-parse hooks of the extension
// set (idempotent).
void InstallExtensionReflectionHooks();

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_EXTENSION_SET_HEAVY_H_
