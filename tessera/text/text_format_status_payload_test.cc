// MessageSet payloads in status texts go through the text printer.
#include "tessera/text/text_format_status_payload.h"

#include <string>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "keel/status/status.h"
#include "tessera/reflection/message_set.h"
#include "util/task/error_space.h"
#include "util/task/status.h"

namespace {

TEST(StatusPayloadTextTest, MessageSetPayloadsPrintOnOneLine) {
  // One item: type id 7 (no extension of that number), message {1: 5, 2: "x"}.
  const std::string item_message("\x08\x05\x12\x01x", 5);
  const std::string bytes = std::string("\x0B\x10\x07\x1A\x05", 5) + item_message + "\x0C";
  tessera::bridge::MessageSet message_set;
  ASSERT_TRUE(message_set.ParsePartialFromString(bytes));
  const std::string line = util::internal::MessageToSingleLineString(message_set, 0);
  EXPECT_FALSE(line.empty());
  EXPECT_NE(line.back(), ' ');
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // No extension has that number: the item is shown as an unknown field.
  EXPECT_EQ(line, "7 { 1: 5 2: \"x\" }");
  EXPECT_EQ(util::internal::MessageToSingleLineString(message_set, 1), line);

  keel::Status status(keel::StatusCode::kInternal, "m");
  status.SetPayload(util::kMessageSetPayloadUrl, keel::Cord(bytes));
  EXPECT_EQ(status.ToString(),
            "INTERNAL: m [type.vandrel.com/util.MessageSetPayload='" + line + "']");
  EXPECT_EQ(util::ErrorSpacePayloadPrinter(util::kMessageSetPayloadUrl, keel::Cord(bytes)), line);
}

TEST(StatusPayloadTextTest, RegisteredExtensionsPrintByName) {
  // util.NonMessageSetPayload (extension 258191113) holding one Any whose
  // type URL names that same type, with an empty value.
  const std::string item(
      "\x0B\x10\x89\xDE\x8E\x7B\x1A\x2E\x0A\x2C\x0A\x2Atype.vandrel.com/"
      "util.NonMessageSetPayload\x0C");
  EXPECT_EQ(util::ErrorSpacePayloadPrinter(util::kMessageSetPayloadUrl, keel::Cord(item)),
            "[util.NonMessageSetPayload] { payloads { [type.vandrel.com/util.NonMessageSetPayload] "
            "{ } } }");
}

TEST(StatusPayloadTextTest, BytesThatDoNotParseShowWhatDid) {
  // A complete item, then a truncated one.
  const std::string bytes = std::string("\x0B\x10\x07\x1A\x02\x08\x01\x0C\x0B\x10", 10);
  const std::optional<std::string> text =
      util::ErrorSpacePayloadPrinter(util::kMessageSetPayloadUrl, keel::Cord(bytes));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("1: 1"), std::string::npos) << *text;
}

}  // namespace
