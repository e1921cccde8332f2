// The multi-line text form of a generated message (the layout of a
// message's debug string), built without descriptors: from the message's
// serialization and its class's field-name table. It stands in for the
// reflection-driven text printer, which will replace this file: the debug
// transport and the recorder's last-batch text call only DebugText.
//
// Layout: one line per set value, "name: value", sub-messages as
// "name {" ... "}" with two spaces of indent per level, fields in number
// order and unknown fields after the known ones by number (varints as
// unsigned decimal, fixed values as 0x-prefixed hex, length-delimited
// payloads as a nested block when they read as fields, else as a quoted
// string). Strings are quoted and backslash-escaped byte by byte; enum
// values print their name, or the number when the enum has no such value.
//
// Pure functions; any thread.
#ifndef METRICSRECORDER_DEBUG_TEXT_H_
#define METRICSRECORDER_DEBUG_TEXT_H_

#include <string>
#include <string_view>

#include "tessera/generated_field_names.h"

namespace drelm::orvik::metricsrecorder {

// The text of the message of type `names` serialized as `bytes`. Bytes that
// do not read as that message to the end print what was read and then the
// rest as one unknown field line "<unreadable: N bytes>".
std::string DebugTextOfSerialized(std::string_view bytes,
                                  const tessera::internal::MessageFieldNames& names);

// The text of a generated message.
template <typename M>
std::string DebugText(const M& message) {
  return DebugTextOfSerialized(message.SerializeAsString(), M::_field_names_);
}

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_DEBUG_TEXT_H_
