/*
 * Checks the ASCII tables against the C library, folding against plain arithmetic over the 256
 * byte values, and the comparison and stripping helpers on small samples.
 */
#include "keel/strings/ascii.h"

#include <cctype>
#include <string>

#include "gtest/gtest.h"
#include "keel/strings/match.h"

namespace keel {
namespace {

// Relies on the program still being in the "C" locale, its state at startup; another locale could
// change what the std functions answer.
TEST(Ascii, ClassesMatchTheCLocaleForAscii) {
  for (int c = 0; c < 128; ++c) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_EQ(ascii_isalpha(u), std::isalpha(c) != 0) << c;
    EXPECT_EQ(ascii_isalnum(u), std::isalnum(c) != 0) << c;
    EXPECT_EQ(ascii_isspace(u), std::isspace(c) != 0) << c;
    EXPECT_EQ(ascii_ispunct(u), std::ispunct(c) != 0) << c;
    EXPECT_EQ(ascii_isblank(u), std::isblank(c) != 0) << c;
    EXPECT_EQ(ascii_iscntrl(u), std::iscntrl(c) != 0) << c;
    EXPECT_EQ(ascii_isxdigit(u), std::isxdigit(c) != 0) << c;
    EXPECT_EQ(ascii_tolower(u), static_cast<char>(std::tolower(c))) << c;
    EXPECT_EQ(ascii_toupper(u), static_cast<char>(std::toupper(c))) << c;
  }
  for (int c = 128; c < 256; ++c) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_FALSE(ascii_isalpha(u) || ascii_isspace(u) || ascii_ispunct(u) || ascii_iscntrl(u));
    EXPECT_EQ(ascii_tolower(u), static_cast<char>(c));
  }
}

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  // Long enough for the word-at-a-time loop, with every byte value present.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string lower = all, upper = all;
  AsciiStrToLower(&lower);
  AsciiStrToUpper(&upper);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(lower[c], static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c)) << c;
    EXPECT_EQ(upper[c], static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)) << c;
  }
  // Eleven bytes, so one word step and a three-byte tail; the 256-byte string above divides evenly
  // and leaves the tail loop unused.
  EXPECT_EQ(AsciiStrToLower(string_view("MiXeD 123 \xC4")), "mixed 123 \xC4");
}

TEST(Ascii, CompareAndStrip) {
  EXPECT_TRUE(EqualsIgnoreCase("INF", "inf"));
  // These bytes differ by 0x20 just as 'A' and 'a' do, so folding that ignored the high bit would
  // call them equal.
  EXPECT_FALSE(EqualsIgnoreCase("\xC4", "\xE4"));
  EXPECT_FALSE(EqualsIgnoreCase("ab", "abc"));
  EXPECT_LT(strings_internal::memcasecmp("abc", "ABD", 3), 0);
  // The result is 254: bytes compare as unsigned, where signed chars would give -1 - 1 = -2.
  EXPECT_EQ(strings_internal::memcasecmp("a\xff", "A\x01", 2), 0xff - 0x01);
  EXPECT_EQ(StripAsciiWhitespace(string_view("\t\n\v\f\r x \r\n")), "x");
  std::string s = "  keep me  ";
  StripAsciiWhitespace(&s);
  EXPECT_EQ(s, "keep me");
  EXPECT_TRUE(StartsWith("prefix.rest", "prefix"));
  EXPECT_TRUE(EndsWithIgnoreCase("file.TXT", ".txt"));
  EXPECT_EQ(StripSuffix("name.cc", ".cc"), "name");
}

}  // namespace
}  // namespace keel
