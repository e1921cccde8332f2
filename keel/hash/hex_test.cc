// Hexadecimal rendering of 64-bit values (keel::Hex lives with StrCat).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "keel/strings/str_cat.h"

namespace keel {
namespace {

// Negative inputs pass through the unsigned type of their own size, so int8_t -1 gives "ff" and
// not sixteen digits.
TEST(HexTest, Rendering) {
  struct Case {
    Hex hex;
    const char* text;
  } cases[] = {
      {Hex(0), "0"},
      {Hex(0xff, kZeroPad4), "00ff"},
      {Hex(0xff, kSpacePad4), "  ff"},
      {Hex(0x1234, kZeroPad2), "1234"},
      {Hex(0x10), "10"},
      {Hex(0xf), "f"},
      {Hex(~uint64_t{0}), "ffffffffffffffff"},
      {Hex(~uint64_t{0}, kZeroPad16), "ffffffffffffffff"},
      {Hex(int32_t{-1}), "ffffffff"},
      {Hex(int8_t{-1}), "ff"},
      {Hex(0xabc, kZeroPad16), "0000000000000abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(StrCat(c.hex), c.text);
  // No named PadSpec gives width 0, so it is set by hand; zero still counts as one significant
  // digit.
  Hex zero(0);
  zero.width = 0;
  EXPECT_EQ(StrCat(zero), "0");
}

}  // namespace
}  // namespace keel
