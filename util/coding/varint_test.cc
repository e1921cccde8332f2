/*
 * Checks the varint writer and reader against fixed bytes, against each other, and against
 * ReferenceParse, a bytewise statement of the reading rule. Enc32 and Enc64 turn the pointer-based
 * encoders into strings for the other tests. The inputs cover both reader paths: the fast one with
 * ten or more readable bytes, and the bound-checked one near the limit. Random tests use fixed
 * seeds, so failures repeat.
 */
#include "util/coding/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Enc32(uint32_t v) {
  char buf[Varint::kMax32];
  // The returned end pointer sets the string's length, so unwritten bytes of buf are never read.
  return std::string(buf, Varint::Encode32(buf, v));
}
std::string Enc64(uint64_t v) {
  char buf[Varint::kMax64];
  return std::string(buf, Varint::Encode64(buf, v));
}

TEST(VarintTest, EncodedBytes) {
  // The explicit length matters: as a plain C string this literal would be empty.
  EXPECT_EQ(Enc32(0), std::string("\x00", 1));
  EXPECT_EQ(Enc32(127), "\x7f");
  EXPECT_EQ(Enc32(128), "\x80\x01");
  // 300 is 2 * 128 + 44: the low group 44 with bit 7 set gives 0xac, then 2 follows.
  EXPECT_EQ(Enc32(300), "\xac\x02");
  EXPECT_EQ(Enc32(0xffffffffu), "\xff\xff\xff\xff\x0f");
  EXPECT_EQ(Enc64(uint64_t{1} << 63), std::string(9, '\x80') + std::string("\x01"));
  EXPECT_EQ(Enc64(~uint64_t{0}), std::string(9, '\xff') + "\x01");
  // These two values straddle the point where Encode64 stops delegating to Encode32 and writes the
  // groups itself.
  EXPECT_EQ(Enc64((uint64_t{1} << 28) - 1), "\xff\xff\xff\x7f");
  EXPECT_EQ(Enc64(uint64_t{1} << 28), "\x80\x80\x80\x80\x01");
  // Every power-of-two boundary: the length and a round trip.
  for (int bits = 0; bits <= 64; ++bits) {
    // The smallest and largest values of each bit width; the conditionals avoid shifting by -1 or
    // by 64.
    for (uint64_t v : {bits == 0 ? 0 : (uint64_t{1} << (bits - 1)),
                       bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1}) {
      std::string e = Enc64(v);
      EXPECT_EQ(static_cast<int>(e.size()), Varint::Length64(v)) << v;
      // Rounds bits / 7 up directly, as a check on the multiply-and-divide form in Length64.
      EXPECT_EQ(static_cast<int>(e.size()), v == 0 ? 1 : (64 - __builtin_clzll(v) + 6) / 7);
      if (v <= 0xffffffffu) {
        EXPECT_EQ(Enc32(static_cast<uint32_t>(v)), e);
      }
      uint64_t out = 0;
      // The limit sits right at the end of the encoding, so only ten-byte values take the fast
      // path; shorter ones are bound-checked.
      EXPECT_EQ(Varint::Parse64WithLimit(e.data(), e.data() + e.size(), &out), e.data() + e.size());
      EXPECT_EQ(out, v);
    }
  }
}

TEST(VarintTest, ParseEdgeCases) {
  struct Case {
    std::string bytes;
    size_t limit;  // readable bytes
    bool ok;
    uint64_t value;
    size_t consumed;
  };
  // Twelve bytes after a ten-byte form make the 22 readable bytes stated in the cases.
  std::string pad(12, '\x00');
  const Case cases[] = {
      // 10-byte forms with enough room: the 10th byte decides.
      {std::string(9, '\x80') + "\x02" + pad, 22, false, 0, 0},
      {std::string(9, '\x80') + std::string(1, '\0') + pad, 22, true, 0, 10},
      {std::string(9, '\x80') + "\x01" + pad, 22, true, uint64_t{1} << 63, 10},
      {std::string(9, '\xff') + "\x81" + pad, 22, false, 0, 0},
      {std::string(10, '\x80') + pad, 22, false, 0, 0},
      // Redundant zero groups decode to the small value.
      {"\x85\x80\x80\x80\x80\x80\x80\x80\x80" + std::string(1, '\0') + pad, 22, true, 5, 10},
      // Truncated by the limit.
      {"\x80\x80", 2, false, 0, 0},
      {"", 0, false, 0, 0},
      {"\x80", 1, false, 0, 0},
      {"\x05", 1, true, 5, 1},
      {"\xac\x02", 2, true, 300, 2},
      // Short buffers allow at most 9 bytes.
      {std::string(8, '\x80') + "\x01", 9, true, uint64_t{1} << 56, 9},
      {std::string(9, '\x80'), 9, false, 0, 0},
      {"\xff\xff\xff\xff\x0f", 5, true, 0xffffffffu, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    uint64_t out = 12345;
    const char* p = c.bytes.data();
    const char* end = Varint::Parse64WithLimit(p, p + c.limit, &out);
    if (c.ok) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end, p + c.consumed);
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(out, 12345u);  // untouched
    }
  }
}

TEST(VarintTest, RandomRoundTripsInOneBuffer) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> values;
  std::string buf;
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads the bit widths; unshifted draws would nearly all take nine or ten
    // bytes.
    uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    buf += Enc64(v);
  }
  const char* p = buf.data();
  const char* limit = buf.data() + buf.size();
  for (uint64_t v : values) {
    uint64_t out;
    // p carries over from value to value, so a wrong end pointer spoils all later reads. The final
    // values have fewer than ten bytes left and use the slow path.
    p = Varint::Parse64WithLimit(p, limit, &out);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(out, v);
  }
  EXPECT_EQ(p, limit);
}

// The stated reading rule, byte by byte, as the reference for any bytes and
// any limit.
const char* ReferenceParse(const char* p, const char* limit, uint64_t* out) {
  // Decides whether a tenth byte may be read at all; with less room, nine continued bytes are a
  // failure.
  const bool ten_readable = limit - p >= Varint::kMax64;
  if (p >= limit) return nullptr;
  uint64_t result = 0;
  for (int i = 0; i < 9; ++i) {
    if (p + i >= limit) return nullptr;
    const uint64_t b = static_cast<uint8_t>(p[i]);
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = result;
      return p + i + 1;
    }
  }
  if (!ten_readable) return nullptr;
  const uint8_t last = static_cast<uint8_t>(p[9]);
  // Nine groups fill bits 0 to 62, so the tenth byte has room for bit 63 alone.
  if (last > 1) return nullptr;
  *out = result | uint64_t{last} << 63;
  return p + 10;
}

TEST(VarintTest, AgreesWithTheByteRuleOnAnyBytes) {
  // Bytes biased towards continuation bits, so that every length from 1 to
  // 10 and every 10th-byte value is met, at every limit up to 12 bytes.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200000; ++round) {
    char bytes[12];
    const int continued = static_cast<int>(rng() % 11);
    for (int i = 0; i < 12; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      if (i < continued) b |= 0x80;
      // This byte ends the varint. The 0x03 mask keeps it between 0 and 3, so with continued at 9
      // both accepted and rejected tenth bytes are common.
      if (i == continued) b &= (rng() % 2) ? 0x7f : 0x03;
      bytes[i] = static_cast<char>(b);
    }
    const size_t limit = rng() % 13;
    // Equal starting values let the comparison below also show that a failed parse leaves the
    // output alone.
    uint64_t want = 7, got = 7;
    const char* want_end = ReferenceParse(bytes, bytes + limit, &want);
    const char* got_end = Varint::Parse64WithLimit(bytes, bytes + limit, &got);
    ASSERT_EQ(got_end, want_end) << round;
    ASSERT_EQ(got, want) << round;
  }
}

TEST(VarintTest, FallbackDirectly) {
  // Padded to ten bytes because the fallback loads eight at once whatever the varint's length. The
  // first clear bit 7 is in byte 1, so 16 bits are kept and packed as 0x2c + 0x100 = 300.
  std::string s = "\xac\x02" + std::string(8, '\0');
  auto [end, value] = Varint::Parse64Fallback(s.data());
  EXPECT_EQ(end, s.data() + 2);
  EXPECT_EQ(value, 300u);
}

}  // namespace
