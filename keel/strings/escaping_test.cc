/*
 * Checks the escapers against literal output and the unescaper against decoded bytes and exact
 * error texts. Random bytes are then escaped in both styles and decoded back, which ties the two
 * directions together. Separate cases cover a source that shares storage with its destination, and
 * the longest code points of the UTF-8 encoder.
 */
#include "keel/strings/escaping.h"

#include <random>
#include <string>

#include "gtest/gtest.h"

namespace keel {
namespace {

TEST(CEscape, Cases) {
  EXPECT_EQ(CEscape(std::string("\x01"
                                "a\"",
                                3)),
            "\\001a\\\"");
  EXPECT_EQ(CEscape("plain text"), "plain text");
  EXPECT_EQ(CEscape("\t\n\r'\\"), "\\t\\n\\r\\'\\\\");
  // The explicit length is needed because the leading NUL would otherwise end the string.
  EXPECT_EQ(CEscape(std::string("\0\x7f\xff", 3)), "\\000\\177\\377");
  std::string d = "pre:";
  CEscapeAndAppend("\x02", &d);
  EXPECT_EQ(d, "pre:\\002");
}

TEST(CHexEscape, Cases) {
  EXPECT_EQ(CHexEscape("\x01"
                       "a"),
            "\\x01\\x61");
  EXPECT_EQ(CHexEscape("\x01g"), "\\x01g");
  EXPECT_EQ(CHexEscape("\x01"
                       "ab"),
            "\\x01\\x61\\x62");
  EXPECT_EQ(CHexEscape("\xff\t1"), "\\xff\\t1");
  EXPECT_EQ(CHexEscape("say \"hi\"\n"), "say \\\"hi\\\"\\n");
}

TEST(CUnescape, Successes) {
  std::string out;
  // A successful call must not write to the error string, so this text has to survive.
  std::string err = "untouched";
  ASSERT_TRUE(CUnescape("\\x41\\101\\u00e9", &out, &err));
  EXPECT_EQ(out, "AA\xC3\xA9");
  EXPECT_EQ(err, "untouched");
  ASSERT_TRUE(CUnescape("\\a\\b\\f\\n\\r\\t\\v\\\\\\?\\'\\\"", &out));
  EXPECT_EQ(out, "\a\b\f\n\r\t\v\\?'\"");
  ASSERT_TRUE(CUnescape("\\0\\00\\1234\\U0001F600\\x0041", &out));
  // Nine bytes: two NULs, 'S' from octal 123 with a plain '4', four bytes of UTF-8, and 'A' from a
  // four-digit hex escape.
  EXPECT_EQ(out, std::string("\0\0S4\xF0\x9F\x98\x80"
                             "A",
                             9));
  ASSERT_TRUE(CUnescape("", &out));
  EXPECT_EQ(out, "");
}

TEST(CUnescape, ErrorTexts) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"\\400", "Value of \\400 exceeds 0xff"},
      {"\\x100", "Value of \\x100 exceeds 0xff"},
      {"\\X1ff", "Value of \\X1ff exceeds 0xff"},
      {"\\uD800", "invalid surrogate character (0xD800-DFFF): \\uD800"},
      {"\\U0000DFFF", "invalid surrogate character (0xD800-DFFF): \\U0000DFFF"},
      {"\\U00110000", "Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"},
      {"\\U7FFFFFFF", "Value of \\U7FFFFF exceeds Unicode limit (0x10FFFF)"},
      {"\\q", "Unknown escape sequence: \\q"},
      {"\\8", "Unknown escape sequence: \\8"},
      {"abc\\", "String cannot end with \\"},
      {"\\x", "String cannot end with \\x"},
      {"\\xg", "\\x cannot be followed by a non-hex digit"},
      {"\\u12", "\\u must be followed by 4 hex digits: \\u"},
      {"\\u12g4", "\\u must be followed by 4 hex digits: \\u12"},
      {"\\U0000123", "\\U must be followed by 8 hex digits: \\U"},
      {"\\U0000x234", "\\U must be followed by 8 hex digits: \\U0000"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_FALSE(CUnescape(c.in, &out, &err)) << c.in;
    EXPECT_EQ(err, c.error) << c.in;
    // Every failure path must also accept a null error pointer.
    EXPECT_FALSE(CUnescape(c.in, &out, nullptr));
  }
}

TEST(CUnescape, InPlaceAndOverlapping) {
  std::string s = "plain then \\x41\\n end";
  ASSERT_TRUE(CUnescape(s, &s));
  EXPECT_EQ(s, "plain then A\n end");
  std::string t = "xx\\x42yz";
  // A view at an offset takes the copying path. The result replaces the whole string, so the
  // leading xx is gone.
  ASSERT_TRUE(CUnescape(string_view(t).substr(2), &t));
  EXPECT_EQ(t, "Byz");
}

TEST(CUnescape, RoundTripsCEscape) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string raw(rng() % 40, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    std::string back;
    ASSERT_TRUE(CUnescape(CEscape(raw), &back));
    ASSERT_EQ(back, raw);
    // This holds only because a hex digit after a hex escape is escaped as well; otherwise 0x01
    // followed by 'a' would decode as the single byte 0x1A.
    ASSERT_TRUE(CUnescape(CHexEscape(raw), &back));
    ASSERT_EQ(back, raw);
  }
}

TEST(EncodeUTF8Char, Lengths) {
  char buf[4];
  EXPECT_EQ(strings_internal::EncodeUTF8Char(buf, 0x41), 1u);
  // 0x7FF, 0xFFFF and 0x10FFFF are the largest code points of two, three and four bytes. The
  // buffer gets no NUL, hence the explicit lengths below.
  EXPECT_EQ(strings_internal::EncodeUTF8Char(buf, 0x7FF), 2u);
  EXPECT_EQ(std::string(buf, 2), "\xDF\xBF");
  EXPECT_EQ(strings_internal::EncodeUTF8Char(buf, 0xFFFF), 3u);
  EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBF");
  EXPECT_EQ(strings_internal::EncodeUTF8Char(buf, 0x10FFFF), 4u);
  EXPECT_EQ(std::string(buf, 4), "\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace keel
