// Text of a serialized message for people, without descriptors: walks the
// wire format and names each field from the generated class's field-name
// table (tessera/generated_field_names.h). Nested messages are indented
// blocks, enum values print by name, strings quoted and escaped; fields the
// table does not know print by number; bytes fields print as escaped text
// (the first 256 bytes) unless the decoder hook names a message type for
// them. Malformed input ends the text with a "<malformed>" line. A pure
// function; thread-safe.
#ifndef TOOLS_COLLECTOR_WIRE_TEXT_H_
#define TOOLS_COLLECTOR_WIRE_TEXT_H_

#include <functional>
#include <string>
#include <string_view>

#include "tessera/generated_field_names.h"

namespace collector {

// For a bytes field of the message `owner`, the message type its bytes
// hold, or null to print them as bytes.
using BytesDecoder = std::function<const tessera::internal::MessageFieldNames*(
    const tessera::internal::MessageFieldNames& owner, const tessera::internal::FieldName& field)>;

// Appends the text of `bytes`, a message of the type `names` describes, to
// `out`, each line starting with `indent`.
void AppendMessageText(const tessera::internal::MessageFieldNames& names, std::string_view bytes,
                       const std::string& indent, const BytesDecoder& decoder, std::string* out);

}  // namespace collector

#endif  // TOOLS_COLLECTOR_WIRE_TEXT_H_
