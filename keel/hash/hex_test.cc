#include "keel/hash/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace keel {
namespace {

struct StringSink {
  void Append(std::string_view v) { out.append(v); }
  std::string out;
};

std::string Render(Hex h) {
  StringSink sink;
  KeelStringify(sink, h);
  return sink.out;
}

TEST(HexTest, Rendering) {
  struct Case {
    Hex hex;
    const char* text;
  } cases[] = {
      {Hex(0), "0"},
      {Hex(uint64_t{0}, 0, '0'), "0"},
      {Hex(0xff, kZeroPad4), "00ff"},
      {Hex(0xff, kSpacePad4), "  ff"},
      {Hex(0x1234, kZeroPad2), "1234"},
      {Hex(0x10), "10"},
      {Hex(0xf), "f"},
      {Hex(~uint64_t{0}), "ffffffffffffffff"},
      {Hex(int32_t{-1}), "ffffffff"},
      {Hex(int8_t{-1}), "ff"},
      {Hex(0xabc, kZeroPad20), "00000000000000000abc"},
      {Hex(~uint64_t{0}, kZeroPad20), "0000ffffffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.hex), c.text);
}

}  // namespace
}  // namespace keel
