/*
 * Checks 128-bit unsigned arithmetic, ordering, conversions and decimal text, first against fixed
 * answers and then against the compiler's unsigned __int128.
 */
#include "keel/numeric/int128.h"

#include <random>

#include "gtest/gtest.h"

namespace keel {
namespace {

TEST(Uint128, DivisionCases) {
  struct Case {
    uint128 a, b, q;
  };
  // The quotients cover a dividend below, equal to and above the divisor. 2^64 / 2 = 2^63 moves
  // the result from the high half into the low half.
  const Case cases[] = {
      {MakeUint128(uint64_t{1} << 63, 0), 3,
       MakeUint128(0x2AAAAAAAAAAAAAAAULL, 0xAAAAAAAAAAAAAAAAULL)},
      {5, 7, 0},
      {7, 7, 1},
      {Uint128Max(), 1, Uint128Max()},
      {Uint128Max(), Uint128Max(), 1},
      {MakeUint128(1, 0), 2, uint128(uint64_t{1} << 63)},
      {1000, 10, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a / c.b, c.q) << Uint128ToString(c.a) << " / " << Uint128ToString(c.b);
  }
  EXPECT_EQ(Uint128ToString(MakeUint128(uint64_t{1} << 63, 0) / 3),
            "56713727820156410577229101238628035242");
}

TEST(Uint128, MatchesBuiltinOnRandomValues) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    unsigned __int128 a = (static_cast<unsigned __int128>(rng()) << 64) | rng();
    unsigned __int128 b = (static_cast<unsigned __int128>(rng() >> (rng() % 64)) << 64) | rng();
    // Shifting by 64 to 123 leaves at most 64 down to 5 bits, so a third of the divisors fit in
    // one word. The result can be 0, which the next line replaces because dividing by it is
    // undefined.
    if (i % 3 == 0) b >>= 64 + rng() % 60;
    if (b == 0) b = 1;
    uint128 x(a), y(b);
    ASSERT_EQ(static_cast<unsigned __int128>(x / y), a / b);
    ASSERT_EQ(static_cast<unsigned __int128>(x % y), a % b);
    ASSERT_EQ(static_cast<unsigned __int128>(x * y), a * b);
    ASSERT_EQ(static_cast<unsigned __int128>(x - y), a - b);
    ASSERT_EQ(x < y, a < b);
  }
}

TEST(Uint128, ConversionsAndText) {
  EXPECT_EQ(uint128(-1), Uint128Max());
  EXPECT_EQ(Uint128High64(uint128(5)), 0u);
  // Narrowing keeps the low 32 bits: 0x100000002 gives 2, and the high word 7 is dropped.
  EXPECT_EQ(static_cast<uint32_t>(MakeUint128(7, 0x100000002ULL)), 2u);
  EXPECT_EQ(Uint128ToString(0), "0");
  EXPECT_EQ(Uint128ToString(Uint128Max()), "340282366920938463463374607431768211455");
  EXPECT_EQ(uint128(1) << 127 >> 127, uint128(1));
}

}  // namespace
}  // namespace keel
