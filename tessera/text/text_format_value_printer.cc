// The value texts of the default value printer.
#include <cmath>

#include "keel/strings/escaping.h"
#include "keel/strings/numbers.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/tokenizer.h"
#include "tessera/text/text_format.h"

namespace tessera {

TextFormat::MessagePrinter::~MessagePrinter() = default;

// --- value texts -------------------------------------------------------------

TextFormat::FastFieldValuePrinter::~FastFieldValuePrinter() = default;

void TextFormat::FastFieldValuePrinter::PrintBool(bool value, BaseTextGenerator* generator) const {
  generator->Print(value ? std::string_view("true") : std::string_view("false"));
}

void TextFormat::FastFieldValuePrinter::PrintInt32(int32_t value,
                                                   BaseTextGenerator* generator) const {
  // The digits go into a stack buffer, so no string is allocated. The call returns the end of the
  // text, and the difference is its length: -42 ends at `buffer` + 3 and prints three characters.
  char buffer[keel::numbers_internal::kFastToBufferSize];
  const char* end = keel::numbers_internal::FastIntToBuffer(value, buffer);
  generator->Print(buffer, static_cast<size_t>(end - buffer));
}

void TextFormat::FastFieldValuePrinter::PrintUInt32(uint32_t value,
                                                    BaseTextGenerator* generator) const {
  char buffer[keel::numbers_internal::kFastToBufferSize];
  const char* end = keel::numbers_internal::FastIntToBuffer(value, buffer);
  generator->Print(buffer, static_cast<size_t>(end - buffer));
}

void TextFormat::FastFieldValuePrinter::PrintInt64(int64_t value,
                                                   BaseTextGenerator* generator) const {
  char buffer[keel::numbers_internal::kFastToBufferSize];
  const char* end = keel::numbers_internal::FastIntToBuffer(value, buffer);
  generator->Print(buffer, static_cast<size_t>(end - buffer));
}

void TextFormat::FastFieldValuePrinter::PrintUInt64(uint64_t value,
                                                    BaseTextGenerator* generator) const {
  char buffer[keel::numbers_internal::kFastToBufferSize];
  const char* end = keel::numbers_internal::FastIntToBuffer(value, buffer);
  generator->Print(buffer, static_cast<size_t>(end - buffer));
}

void TextFormat::FastFieldValuePrinter::PrintFloat(float value,
                                                   BaseTextGenerator* generator) const {
  // Any NaN prints the same, whatever its sign.
  if (std::isnan(value)) {
    generator->Print(std::string_view("nan"));
    return;
  }
  // The text has to read back as the same float. Going through double would show digits the float
  // never had: 0.1f widened is 0.10000000149011612.
  generator->Print(io::SimpleFtoa(value));
}

void TextFormat::FastFieldValuePrinter::PrintDouble(double value,
                                                    BaseTextGenerator* generator) const {
  // Checked first, as in PrintFloat, so that the sign bit of a NaN does not reach the text.
  if (std::isnan(value)) {
    generator->Print(std::string_view("nan"));
    return;
  }
  generator->Print(io::SimpleDtoa(value));
}

void TextFormat::FastFieldValuePrinter::PrintString(const std::string& value,
                                                    BaseTextGenerator* generator) const {
  // The quotes are printed around the escaped value, so a quote, backslash or line break within it
  // cannot end the literal early: a"b comes out as "a\"b".
  generator->Print(std::string_view("\""));
  generator->Print(keel::CEscape(value));
  generator->Print(std::string_view("\""));
}

void TextFormat::FastFieldValuePrinter::PrintBytes(const std::string& value,
                                                   BaseTextGenerator* generator) const {
  // Bytes look just like strings in the text; telling them apart is up to the field's type.
  PrintString(value, generator);
}

// The number is ignored and the name is printed as given, without quotes, so the caller has to
// supply a text for a number that the enum does not name.
void TextFormat::FastFieldValuePrinter::PrintEnum(int32_t, const std::string& name,
                                                  BaseTextGenerator* generator) const {
  generator->Print(name);
}

// Drops the two ints and forwards to the overload without them; this is not a recursion.
void TextFormat::FastFieldValuePrinter::PrintFieldName(const Message& message, int, int,
                                                       const Reflection* reflection,
                                                       const FieldDescriptor* field,
                                                       BaseTextGenerator* generator) const {
  PrintFieldName(message, reflection, field, generator);
}

void TextFormat::FastFieldValuePrinter::PrintMessageStart(const Message&, int, int,
                                                          bool single_line_mode,
                                                          BaseTextGenerator* generator) const {
  // The blank and the brace are passed separately, which gives the generator a place between them
  // for a marker. Without one they join to " { ".
  if (single_line_mode) {
    generator->PrintWithMarker(" ", "{ ");
  } else {
    generator->PrintWithMarker(" ", "{\n");
  }
}

// Writes nothing and returns false, which leaves the content of the message to the caller.
bool TextFormat::FastFieldValuePrinter::PrintMessageContent(const Message&, int, int, bool,
                                                            BaseTextGenerator*) const {
  return false;
}

void TextFormat::FastFieldValuePrinter::PrintMessageEnd(const Message&, int, int,
                                                        bool single_line_mode,
                                                        BaseTextGenerator* generator) const {
  // Must mirror PrintMessageStart: "} " closes "{ " on one line and "}\n" closes "{\n" over
  // several. The blank after the brace separates it from the next field, and is the one that
  // MessageToSingleLineString strips at the end.
  generator->Print(single_line_mode ? std::string_view("} ") : std::string_view("}\n"));
}

}  // namespace tessera
