// Recognising messages of the well-known Any type by descriptor, so that a
// dynamic message is treated like the generated class.
//
// Pure functions of immutable descriptors; safe from any thread.
#ifndef TESSERA_DESCRIPTOR_ANY_H_
#define TESSERA_DESCRIPTOR_ANY_H_

namespace tessera {

class Descriptor;
class FieldDescriptor;

namespace internal {

// True when `descriptor` is exactly "vandrel.tessera.Any" with a string
// field 1 (the type URL) and a bytes field 2 (the value); null answers
// false. For that type both outputs are set, to the fields numbered 1 and 2
// (each may be null), whatever the result; for any other type they are
// left untouched. Reading the fields' types completes their lazy
// resolution.
bool GetAnyFieldDescriptors(const Descriptor* descriptor, const FieldDescriptor** type_url_field,
                            const FieldDescriptor** value_field);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_ANY_H_
