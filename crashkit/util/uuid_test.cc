/*
 * Checks the byte order of the text form, the strictness of ParseText and the fixed bits of
 * generated identifiers.
 */
#include "crashkit/util/uuid.h"

#include <string>

#include <gtest/gtest.h>

#include "minibase/base/utf_conversions.h"

namespace crashkit {
namespace {

TEST(UuidTest, TextFollowsTheFieldsInMemoryOrder) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  UUID uuid;
  uuid.InitializeFromBytes(bytes);
  // Bytes 00 01 02 03 read as a little-endian number give 0x03020100, while the single bytes at
  // the end keep their order.
  EXPECT_EQ(uuid.data_1, 0x03020100u);
  EXPECT_EQ(uuid.ToText(), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(uuid.ToWideText(), u"03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(UUID().ToText(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, ParseText) {
  UUID uuid;
  ASSERT_TRUE(uuid.GenerateNew());
  UUID parsed;
  ASSERT_TRUE(parsed.ParseText(uuid.ToWideText()));
  EXPECT_EQ(parsed, uuid);
  UUID upper;
  ASSERT_TRUE(upper.ParseText(u"ABCDEF01-2345-6789-ABCD-EF0123456789"));
  // Upper case is accepted, but the output is lower case.
  EXPECT_EQ(upper.ToText(), "abcdef01-2345-6789-abcd-ef0123456789");

  const std::u16string bad[] = {
      u"abcdef01-2345-6789-abcd-ef012345678",    // 35
      u"abcdef01-2345-6789-abcd-ef01234567890",  // 37
      u"abcdef01-2345-6789-abcd-ef012345678g",
      u"abcdef01x2345-6789-abcd-ef0123456789",
      u"+bcdef01-2345-6789-abcd-ef0123456789",
      u" bcdef01-2345-6789-abcd-ef0123456789",
      u"",
      u"abcdef01-2345-6789-abcd-ef012345678\u00e9",
  };
  // Covers wrong lengths, a wrong digit, a wrong separator, and a sign and a blank that sscanf
  // alone would accept. The last text has 36 UTF-16 units but 37 UTF-8 bytes.
  for (const std::u16string& text : bad) {
    // Starts from a non-zero value so that a partial write would show.
    UUID unchanged = uuid;
    EXPECT_FALSE(unchanged.ParseText(text)) << base::Utf16ToUtf8Lossy(text);
    EXPECT_EQ(unchanged, uuid);
  }
}

TEST(UuidTest, GenerateNewMakesVersionFourVariantOne) {
  UUID previous;
  for (int i = 0; i < 50; ++i) {
    UUID uuid;
    ASSERT_TRUE(uuid.GenerateNew());
    const std::string text = uuid.ToText();
    ASSERT_EQ(text.size(), 36u);
    // Offset 14 is the first digit of data_3 and offset 19 the first of data_4.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_NE(uuid, previous);
    previous = uuid;
  }
}

}  // namespace
}  // namespace crashkit
