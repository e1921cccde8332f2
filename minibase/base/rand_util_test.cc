/*
 * Checks the random helpers by their bounds and by counts whose chance of failing with a sound
 * generator is negligible.
 */
#include "minibase/base/rand_util.h"

#include <climits>
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RandUtilTest, RandomInRangeStaysInItsBounds) {
  EXPECT_EQ(RandomInRange(5, 5), 5);
  EXPECT_EQ(RandomInRange(INT_MIN, INT_MIN), INT_MIN);
  std::set<int> seen;
  for (int i = 0; i < 400; ++i) {
    int value = RandomInRange(-2, 1);
    ASSERT_GE(value, -2);
    ASSERT_LE(value, 1);
    seen.insert(value);
  }
  // 400 draws miss a given one of the four values with a chance near 10^-50.
  EXPECT_EQ(seen.size(), 4u);
  for (int i = 0; i < 100; ++i) {
    int value = RandomInRange(INT_MIN, INT_MAX);  // the full 32-bit range
    static_cast<void>(value);
    int letter = RandomInRange('A', 'Z');
    ASSERT_GE(letter, 'A');
    ASSERT_LE(letter, 'Z');
  }
}

TEST(RandUtilTest, RandBytesFillsEveryByte) {
  // 64 KiB of zeros stay all zero with probability 0.
  std::vector<uint8_t> bytes(65536, 0);
  RandBytes(bytes.data(), bytes.size());
  size_t nonzero = 0;
  for (uint8_t b : bytes) nonzero += b != 0;
  // About 65280 of 65536 random bytes are nonzero (255 in 256), so 60000 leaves wide slack.
  EXPECT_GT(nonzero, 60000u);
  RandBytes(nullptr, 0);
}

}  // namespace
}  // namespace base
