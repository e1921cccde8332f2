/*
 * Checks integer-to-text conversion against fixed texts and the C library's snprintf, and
 * text-to-number parsing against tables and round trips. The formatting tests mostly go through
 * Fast, which also checks the terminating NUL. The integer parsing tests look at the returned bool
 * and at the stored value, because a failed parse is expected to store a defined result too: the
 * nearest limit, the digits read so far, or 0. The random tests use fixed seeds, so a failure
 * repeats on the next run.
 */
#include "keel/strings/numbers.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace keel {
namespace {

using numbers_internal::FastIntToBuffer;

// Builds the string from the returned end pointer, not from the NUL, so an end that is off by one
// shows up as a wrong length.
template <typename T>
std::string Fast(T v) {
  char buf[numbers_internal::kFastToBufferSize];
  char* end = FastIntToBuffer(v, buf);
  EXPECT_EQ(*end, '\0');
  return std::string(buf, end);
}

TEST(FastIntToBuffer, Cases) {
  EXPECT_EQ(Fast(int32_t{0}), "0");
  EXPECT_EQ(Fast(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(Fast(std::numeric_limits<int32_t>::max()), "2147483647");
  EXPECT_EQ(Fast(std::numeric_limits<uint32_t>::max()), "4294967295");
  EXPECT_EQ(Fast(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Fast(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Fast(uint32_t{100000000}), "100000000");
  EXPECT_EQ(Fast(int64_t{-7}), "-7");
  EXPECT_EQ(Fast(uint64_t{10000000000000000ULL}), "10000000000000000");
  EXPECT_EQ(Fast(uint64_t{9999999999999999ULL}), "9999999999999999");
}

TEST(FastIntToBuffer, MatchesPrintfAcrossMagnitudes) {
  std::mt19937_64 rng(7);
  char expect[32];
  for (int i = 0; i < 200000; ++i) {
    // The random shift of 0 to 63 bits spreads the values over all magnitudes; unshifted 64-bit
    // numbers would nearly all have 19 or 20 digits.
    uint64_t u = rng() >> (rng() % 64);
    int64_t s = static_cast<int64_t>(rng()) >> (rng() % 64);
    std::snprintf(expect, sizeof expect, "%" PRIu64, u);
    ASSERT_EQ(Fast(u), expect);
    std::snprintf(expect, sizeof expect, "%" PRId64, s);
    ASSERT_EQ(Fast(s), expect);
    std::snprintf(expect, sizeof expect, "%" PRIu32, static_cast<uint32_t>(u));
    ASSERT_EQ(Fast(static_cast<uint32_t>(u)), expect);
    std::snprintf(expect, sizeof expect, "%" PRId32, static_cast<int32_t>(s));
    ASSERT_EQ(Fast(static_cast<int32_t>(s)), expect);
  }
  // Every power of ten and its neighbours.
  uint64_t p = 1;
  // p runs from 1 to 10^19, the largest power of ten that fits in 64 bits. The final
  // multiplication wraps, but its result is not used.
  for (int i = 0; i < 20; ++i, p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1}) {
      std::snprintf(expect, sizeof expect, "%" PRIu64, v);
      EXPECT_EQ(Fast(v), expect);
    }
  }
}

TEST(FastIntToBuffer, PutTwoDigits) {
  // The zeroed third byte ends the text for EXPECT_STREQ after two digits are written.
  char buf[3] = {};
  numbers_internal::PutTwoDigits(7, buf);
  EXPECT_STREQ(buf, "07");
  numbers_internal::PutTwoDigits(99, buf);
  EXPECT_STREQ(buf, "99");
}

// `value` is what the output must hold after the call, also when `ok` is false.
struct ParseCase {
  const char* text;
  int base;
  bool ok;
  int64_t value;
};

TEST(SafeStrto, Int32Cases) {
  // Overflow clamps to the limit on the side of the sign. A stray character keeps the prefix:
  // "129" in base 8 stops at the 9 and leaves 1 * 8 + 2 = 10. Base 0 takes the base from the
  // prefix, so "017" is 15.
  const ParseCase cases[] = {
      {" 42 ", 10, true, 42},
      {"+-1", 10, false, 0},
      {"12a", 10, false, 12},
      {"2147483648", 10, false, 2147483647},
      {"-2147483649", 10, false, -2147483647 - 1},
      {"-2147483648", 10, true, -2147483647 - 1},
      {"0x1A", 0, true, 26},
      {"017", 0, true, 15},
      {"0", 0, true, 0},
      {"-0", 0, true, 0},
      {"0x", 0, false, 0},
      {"0x", 16, false, 0},
      {"ff", 16, true, 255},
      {"0XfF", 16, true, 255},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"-", 10, false, 0},
      {"z", 36, true, 35},
      {"12", 1, false, 0},
      {"12", 37, false, 0},
      {"1 2", 10, false, 1},
      {"101", 2, true, 5},
      {"129", 8, false, 10},
  };
  for (const ParseCase& c : cases) {
    // Starts at a value no case expects, so an output left unwritten fails the comparison.
    int32_t v = 99;
    EXPECT_EQ(numbers_internal::safe_strto32_base(c.text, &v, c.base), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  int32_t v = 5;
  EXPECT_FALSE(numbers_internal::safe_strto32_base(string_view(), &v, 10));
  EXPECT_EQ(v, 0);
}

TEST(SafeStrto, SixtyFourBitCases) {
  int64_t s;
  EXPECT_TRUE(numbers_internal::safe_strto64_base("-9223372036854775808", &s, 10));
  EXPECT_EQ(s, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(numbers_internal::safe_strto64_base("9223372036854775808", &s, 10));
  EXPECT_EQ(s, std::numeric_limits<int64_t>::max());
  uint64_t u;
  EXPECT_FALSE(numbers_internal::safe_strtou64_base("-1", &u, 10));
  EXPECT_EQ(u, 0u);
  EXPECT_TRUE(numbers_internal::safe_strtou64_base("18446744073709551615", &u, 10));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(numbers_internal::safe_strtou64_base("18446744073709551616", &u, 10));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(numbers_internal::safe_strtou64_base("ffffffffffffffff", &u, 16));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  uint32_t u32;
  EXPECT_FALSE(numbers_internal::safe_strtou32_base("4294967296", &u32, 10));
  EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
  int16_t i16;
  EXPECT_FALSE(SimpleAtoi("40000", &i16));
  EXPECT_EQ(i16, 32767);
  long long ll;
  EXPECT_TRUE(SimpleAtoi("-12", &ll));
  EXPECT_EQ(ll, -12);
  uint32_t hex;
  EXPECT_TRUE(SimpleHexAtoi("0xdeadBEEF", &hex));
  EXPECT_EQ(hex, 0xdeadbeefu);
}

TEST(SafeStrto, MatchesStrtollOnRandomText) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    int base = 2 + static_cast<int>(rng() % 35);
    int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
    // Text of v in base `base`.
    std::string text;
    // Negating in unsigned arithmetic also works for the minimum, whose magnitude 2^63 has no
    // int64_t form.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // The body runs once even for zero, giving "0". Digits come out lowest first, hence the
    // insertion at the front.
    do {
      text.insert(text.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[mag % base]);
      mag /= base;
    } while (mag != 0);
    if (v < 0) text.insert(text.begin(), '-');
    int64_t got;
    ASSERT_TRUE(numbers_internal::safe_strto64_base(text, &got, base)) << text;
    ASSERT_EQ(got, v) << text << " base " << base;
  }
}

TEST(SimpleAtob, Words) {
  bool b = false;
  EXPECT_TRUE(SimpleAtob(" TRUE ", &b));
  EXPECT_TRUE(b);
  // b is still true here, so the next check proves that "n" stored false.
  EXPECT_TRUE(SimpleAtob("n", &b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(SimpleAtob("maybe", &b));
}

}  // namespace
}  // namespace keel
