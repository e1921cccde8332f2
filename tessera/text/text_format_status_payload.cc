/*
 * Prints a message as one line through the text printer, and registers a formatter with the status
 * library that parses a MessageSet payload and prints it the same way.
 */
#include "tessera/text/text_format_status_payload.h"

#include <optional>

#include "keel/cord/cord.h"
#include "tessera/reflection/message_set.h"
#include "tessera/text/text_format.h"
#include "util/task/status.h"

namespace util {
namespace internal {

std::string MessageToSingleLineString(const tessera::Message& message, int mode) {
  tessera::TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  printer.set_expand_any_payloads(true);
  printer.set_insert_silent_marker(mode == 1);
  std::string text;
  printer.PrintToString(message, &text);
  // In single-line mode a closing brace is followed by a blank, which would otherwise end the
  // line.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

namespace {

std::optional<std::string> FormatMessageSetPayload(const keel::Cord& value) {
  tessera::bridge::MessageSet message_set(nullptr);
  // Whatever part of the bytes parses is shown.
  message_set.ParsePartialFromCord(value);
  return MessageToSingleLineString(message_set, 0);
}

// The initialiser does the installing at load; the value is not read.
[[maybe_unused]] const bool formatter_installed =
    SetMessageSetPayloadFormatter(&FormatMessageSetPayload);

}  // namespace
}  // namespace internal
}  // namespace util
