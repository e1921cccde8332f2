// The one-line text of status payloads that hold messages.
//
// Linking this library installs, at load, the base library's MessageSet
// payload formatter (util/task/status.h): a payload of type URL
// util::kMessageSetPayloadUrl is parsed into a tessera::bridge::MessageSet
// and shown on one line in status texts. Safe from any thread.
#ifndef TESSERA_TEXT_TEXT_FORMAT_STATUS_PAYLOAD_H_
#define TESSERA_TEXT_TEXT_FORMAT_STATUS_PAYLOAD_H_

#include <string>

namespace tessera {
class Message;
}  // namespace tessera

namespace util {
namespace internal {

// `message` as single-line text with Any payloads expanded, one trailing
// blank removed; `mode` 1 asks for the silent marker.
std::string MessageToSingleLineString(const tessera::Message& message, int mode);

}  // namespace internal
}  // namespace util

#endif  // TESSERA_TEXT_TEXT_FORMAT_STATUS_PAYLOAD_H_
