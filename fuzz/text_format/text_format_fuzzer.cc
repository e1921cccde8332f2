// Fuzz entry point for the text parser and its tokenizer. Every input must
// scan and parse without a crash, a hang or an over-read, with errors going
// to a collector; the token value functions must accept every token the
// scanner returns. A text that parses must print, and that text must parse
// back and print the same again (maps print in key order and every NaN as
// "nan", so the text, not the bytes, comes back), unless the message holds
// unknown fields (a closed enum's undeclared numbers). The first byte picks
// the message type and parser options. Built as a fuzzer with clang's
// -fsanitize=fuzzer, and otherwise as a replayer of the corpus files named
// on its command line.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/descriptor/descriptor.h"

#include "tessera/io/tokenizer.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/message.h"
#include "tessera/text/text_format.h"
#include "tessera/text/text_format_schema_for_testing.h"
#include "tessera/wire/unknown_field_set.h"

namespace {

class CountingCollector : public tessera::io::ErrorCollector {
 public:
  void RecordError(int line, int column, std::string_view) override {
    if (line < -1 || column < 0) abort();
    ++errors;
  }
  void RecordWarning(int, int, std::string_view) override {}
  int errors = 0;
};

void Scan(std::string_view text, tessera::io::Tokenizer::CommentStyle style) {
  tessera::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()), 7);
  CountingCollector collector;
  tessera::io::Tokenizer tokenizer(&input, &collector);
  tokenizer.set_comment_style(style);
  tokenizer.set_allow_f_after_float(true);
  while (tokenizer.Next()) {
    const tessera::io::Tokenizer::Token& token = tokenizer.current();
    if (token.text.empty() && token.type != tessera::io::Tokenizer::WHITESPACE) abort();
    switch (token.type) {
      case tessera::io::Tokenizer::INTEGER: {
        uint64_t value = 0;
        tessera::io::Tokenizer::ParseInteger(token.text, ~uint64_t{0}, &value);
        break;
      }
      case tessera::io::Tokenizer::FLOAT:
        tessera::io::Tokenizer::ParseFloat(token.text);
        break;
      case tessera::io::Tokenizer::STRING: {
        std::string value;
        tessera::io::Tokenizer::ParseStringAppend(token.text, &value);
        break;
      }
      default:
        break;
    }
  }
}

bool HasUnknownFields(const tessera::Message& message) {
  const tessera::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) return true;
  std::vector<const tessera::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const tessera::FieldDescriptor* field : fields) {
    if (field->cpp_type() != tessera::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (HasUnknownFields(reflection->GetRepeatedMessage(message, field, i))) return true;
      }
    } else if (HasUnknownFields(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Scan(text, tessera::io::Tokenizer::SLASH_COMMENTS);
  Scan(text, tessera::io::Tokenizer::HASH_COMMENTS);

  static const char* const kTypes[] = {"tt.Kitchen", "tt.Req", "tt.AnyHolder", "tt3.Open"};
  std::unique_ptr<tessera::Message> message =
      tessera::text_format_testing::NewMessage(kTypes[options & 3]);
  CountingCollector collector;
  tessera::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  parser.SetRecursionLimit(100);
  parser.AllowPartialMessage((options & 4) != 0);
  parser.AllowUnknownField((options & 8) != 0);
  parser.AllowFieldNumber((options & 16) != 0);
  parser.AllowSingularOverwrites((options & 32) != 0);
  parser.AllowRelaxedWhitespace((options & 64) != 0);
  parser.AllowCaseInsensitiveField((options & 128) != 0);
  const bool parsed = parser.ParseFromString(text, message.get());
  if (parsed != (collector.errors == 0)) abort();
  if (!parsed) return 0;

  // What parsed prints, and parses back to the same text.
  const std::string text1 = message->DebugString();
  message->ShortDebugString();
  if (HasUnknownFields(*message)) return 0;
  std::unique_ptr<tessera::Message> back(static_cast<tessera::Message*>(message->New(nullptr)));
  tessera::TextFormat::Parser strict;
  strict.AllowPartialMessage(true);
  CountingCollector strict_collector;
  strict.RecordErrorsTo(&strict_collector);
  if (!strict.ParseFromString(text1, back.get())) abort();
  if (back->DebugString() != text1) abort();
  return 0;
}
