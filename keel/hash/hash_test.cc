/*
 * Checks how the per-process hash is built up from single steps. Expected values are recomputed
 * from Seed(), Mix and SpanHash64, since the seed changes between processes and leaves no
 * constants to compare with. The tests go from the seed and single keys through the length
 * branches and piecewise hashing to composite values and the spread of small integers.
 */
#include "keel/hash/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace keel {
namespace {

using hash_internal::MixingHashState;

std::string TestBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> 56);
  }
  return s;
}

// Takes any starting state, so the branch tests can use a fixed one in place of the seed.
uint64_t Combine(uint64_t state, std::string_view s) {
  return MixingHashState::CombineContiguousImpl(
      state, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(MixingHashStateTest, SeedIsTheAddressOfASelfReferencingStatic) {
  uint64_t seed = MixingHashState::Seed();
  EXPECT_EQ(MixingHashState().state(), seed);
  // The variable at the seed address stores that same address, so reading through the seed gives
  // the seed back.
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(seed), seed);
}

TEST(MixingHashStateTest, KeyKinds) {
  const uint64_t seed = MixingHashState::Seed();
  // Integers: one Mix of the zero-extended value.
  EXPECT_EQ(Hash<uint64_t>{}(42), MixingHashState::Mix(seed, 42));
  // The value is made unsigned at its own width before widening, so -1 becomes 0xffffffff and not
  // 64 one bits.
  EXPECT_EQ(Hash<int32_t>{}(-1), MixingHashState::Mix(seed, 0xffffffffULL));
  EXPECT_EQ(Hash<uint32_t>{}(7), Hash<uint64_t>{}(7));
  // Pointers: the address mixed twice.
  int x = 0;
  uint64_t p = reinterpret_cast<uintptr_t>(&x);
  EXPECT_EQ(Hash<int*>{}(&x), MixingHashState::Mix(MixingHashState::Mix(seed, p), p));
  // Strings: the bytes, then the length; string and string_view agree.
  std::string s = "hello world";
  EXPECT_EQ(Hash<std::string>{}(s), MixingHashState::Mix(Combine(seed, s), s.size()));
  EXPECT_EQ(Hash<std::string>{}(s), Hash<std::string_view>{}(s));
  // The empty string still mixes its length.
  EXPECT_EQ(Hash<std::string>{}(""), MixingHashState::Mix(seed, 0));
  // Without the length step, an empty string would leave the seed as its hash.
  EXPECT_NE(Hash<std::string>{}(""), seed);
}

TEST(MixingHashStateTest, CombineContiguousBranches) {
  const uint64_t st = 0x0123456789abcdefULL;
  EXPECT_EQ(Combine(st, ""), st);
  // 1 to 3 bytes: first, middle and last byte at their positions.
  std::string three = "\x01\x02\x03";
  EXPECT_EQ(Combine(st, three), MixingHashState::Mix(st, 0x030201));
  // For one byte the first, middle and last positions coincide with shift 0, so ORing them gives
  // 0x05 again.
  EXPECT_EQ(Combine(st, "\x05"), MixingHashState::Mix(st, 0x05));
  // 4 to 8 bytes: two overlapping 32-bit loads.
  std::string six = "\x01\x02\x03\x04\x05\x06";
  // The second load starts at byte 2 and is shifted by 8 * (6 - 4) = 16 bits. The shared bytes 3
  // and 4 land on themselves, giving 0x060504030201.
  uint64_t v6 = 0x04030201ULL | (0x06050403ULL << 16);
  EXPECT_EQ(Combine(st, six), MixingHashState::Mix(st, v6));
  // 17 to 1024 bytes: one Mix of SpanHash64.
  for (size_t n : {17, 100, 1024}) {
    std::string d = TestBytes(n);
    EXPECT_EQ(Combine(st, d), MixingHashState::Mix(st, hash_internal::SpanHash64(d.data(), n)));
  }
}

TEST(MixingHashStateTest, LargeInputsAreHashedInPieces) {
  const uint64_t st = 0x0123456789abcdefULL;
  for (size_t n : {1025, 2048, 2049, 3000, 5000}) {
    std::string d = TestBytes(n);
    uint64_t piecewise = st;
    size_t off = 0;
    // This feeds whole pieces in separate calls: 5000 bytes make four calls of 1024 and leave 904.
    for (; off + 1024 <= n; off += 1024) {
      piecewise = Combine(piecewise, std::string_view(d).substr(off, 1024));
    }
    // For 2048 bytes off equals the size, so substr returns an empty view and the state stays as
    // it is.
    piecewise = Combine(piecewise, std::string_view(d).substr(off));
    EXPECT_EQ(Combine(st, d), piecewise) << n;
  }
  // 2048 bytes are exactly two pieces with nothing after them.
  std::string d = TestBytes(2048);
  uint64_t two =
      MixingHashState::Mix(MixingHashState::Mix(st, hash_internal::SpanHash64(d.data(), 1024)),
                           hash_internal::SpanHash64(d.data() + 1024, 1024));
  EXPECT_EQ(Combine(st, d), two);
}

struct Point {
  int x;
  int y;
  // The state type is a template parameter, so Point need not name it; argument-dependent lookup
  // finds the friend.
  template <typename H>
  friend H KeelHashValue(H h, const Point& p) {
    return H::combine(std::move(h), p.x, p.y);
  }
};

TEST(HashTest, CompositeValues) {
  EXPECT_EQ(Hash<Point>{}(Point{1, 2}), HashOf(1, 2));
  // A pair adds nothing of its own to the state, so it hashes like its two members passed in
  // order.
  EXPECT_EQ((Hash<std::pair<int, std::string>>{}({1, "a"})), HashOf(1, std::string("a")));
  EXPECT_EQ((Hash<std::tuple<int, int>>{}({1, 2})), HashOf(1, 2));
  EXPECT_NE(HashOf(1, 2), HashOf(2, 1));
  // The two zeros differ in their sign bit but compare equal, so a table must see one hash for
  // both.
  EXPECT_EQ(Hash<double>{}(0.0), Hash<double>{}(-0.0));
}

TEST(HashTest, FewCollisionsOnSmallIntegers) {
  std::unordered_set<size_t> seen;
  for (uint64_t i = 0; i < 100000; ++i) seen.insert(Hash<uint64_t>{}(i));
  EXPECT_EQ(seen.size(), 100000u);
  // The low 7 bits (H2) of consecutive keys spread over all values.
  std::unordered_set<size_t> h2;
  // The mask leaves 128 possible values, and 1000 keys must hit each of them at least once.
  for (uint64_t i = 0; i < 1000; ++i) h2.insert(Hash<uint64_t>{}(i)&0x7f);
  EXPECT_EQ(h2.size(), 128u);
}

}  // namespace
}  // namespace keel
