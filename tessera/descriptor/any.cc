/*
 * Tells an Any from other messages by full name first, then by the types of two fields; each null
 * test comes before its type() call because a lookup by number may find nothing.
 */
#include "tessera/descriptor/any.h"

#include "tessera/descriptor/descriptor.h"

namespace tessera {
namespace internal {

bool GetAnyFieldDescriptors(const Descriptor* descriptor, const FieldDescriptor** type_url_field,
                            const FieldDescriptor** value_field) {
  if (descriptor == nullptr || descriptor->full_name() != "vandrel.tessera.Any") return false;
  *type_url_field = descriptor->FindFieldByNumber(1);
  *value_field = descriptor->FindFieldByNumber(2);
  return *type_url_field != nullptr && (*type_url_field)->type() == FieldDescriptor::TYPE_STRING &&
         *value_field != nullptr && (*value_field)->type() == FieldDescriptor::TYPE_BYTES;
}

}  // namespace internal
}  // namespace tessera
