#include "util/coding/bitcoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(GammaTableTest, BuiltAtLoad) {
  EXPECT_EQ(GammaCodeTableEntryForTesting(1), 0x01000000u);
  EXPECT_EQ(GammaCodeTableEntryForTesting(2), 0x03000001u);
  EXPECT_EQ(GammaCodeTableEntryForTesting(3), 0x03000005u);
  EXPECT_EQ(GammaCodeTableEntryForTesting(4), 0x05000003u);
  EXPECT_EQ(GammaCodeTableEntryForTesting(255), 0x0F007F7Fu);
  // Each entry: n ones, a zero, then the n low bits of v.
  for (uint32_t v = 1; v < 256; ++v) {
    int n = 31 - __builtin_clz(v);
    uint32_t code = ((1u << n) - 1) | ((v & ((1u << n) - 1)) << (n + 1));
    EXPECT_EQ(GammaCodeTableEntryForTesting(static_cast<int>(v)),
              (static_cast<uint32_t>(2 * n + 1) << 24) | code)
        << v;
  }
}

TEST(BitCodingTest, RoundTrips) {
  std::mt19937 rng(9);
  std::vector<uint32_t> values;
  std::vector<char> buf(1 << 16);
  BitEncoder be(buf.data(), buf.size());
  for (int i = 0; i < 5000; ++i) {
    uint32_t v = (rng() >> (rng() % 32)) | 1;
    values.push_back(v);
    be.PutGamma(v);
    be.PutBits(v, 7);
  }
  size_t bytes = be.Flush();
  EXPECT_EQ(bytes, (be.bits_written() + 7) / 8);
  BitDecoder bd(buf.data(), bytes);
  for (uint32_t v : values) {
    uint32_t got = 0;
    ASSERT_TRUE(bd.GetGamma(&got));
    ASSERT_EQ(got, v);
    ASSERT_TRUE(bd.GetBits(7, &got));
    ASSERT_EQ(got, v & 0x7f);
  }
}

TEST(BitCodingTest, MalformedGammaFails) {
  // 32 one-bits: a run longer than 31.
  const char ones[] = {'\xff', '\xff', '\xff', '\xff', '\xff'};
  BitDecoder a(ones, sizeof(ones));
  uint32_t v;
  EXPECT_FALSE(a.GetGamma(&v));
  // A run of ones that reaches the end of the data.
  BitDecoder b(ones, 2);
  EXPECT_FALSE(b.GetGamma(&v));
  // A code whose low bits are cut off: 4 ones and a zero leave 3 of the 4
  // low bits in the byte.
  const char cut[] = {'\x0f'};
  BitDecoder c(cut, 1);
  EXPECT_FALSE(c.GetGamma(&v));
  BitDecoder d(nullptr, 0);
  EXPECT_FALSE(d.GetGamma(&v));
}

}  // namespace
