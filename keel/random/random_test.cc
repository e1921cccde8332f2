/*
 * Tests the random stack from the bottom up: the AES round, the round keys, the engine, the pool
 * entry, uniform draws, random strings and the entropy source. Lower layers are checked against
 * known answers or a plain reimplementation. The engine and pool tests then replay Absorb and
 * Generate by hand and compare the streams byte for byte. Tests on pool-seeded generators can
 * check only ranges, counts and distinctness. The entropy failure switch is process-wide state, so
 * a test that sets it must reset it or run in a death-test child.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/random/bit_gen_ref.h"
#include "keel/random/internal/pool_entry.h"
#include "keel/random/pool_urbg.h"
#include "keel/random/randen.h"
#include "keel/random/randen_engine.h"
#include "keel/random/random_string.h"
#include "keel/random/seed_gen_exception.h"
#include "keel/random/seed_material.h"
#include "keel/random/uniform.h"
#include "platform/random/entropy.h"

namespace keel {
namespace {

using random_internal::RandenSlow;

// Plain AES round (FIPS-197 byte order) to check the table-driven one.
uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Only the first S-box row, for inputs 0x00 to 0x0f; the other entries are recovered from the
// round under test.
const uint8_t kSbox[16] = {0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5,
                           0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76};

// Does SubBytes, ShiftRows, MixColumns and the key XOR as separate steps on bytes stored column by
// column, byte 4 * c + row. The S-box is passed in as a function so that no second full table is
// needed.
void ReferenceAesRound(const uint8_t* in, const uint8_t* key, uint8_t* out,
                       uint8_t (*sbox)(uint8_t)) {
  uint8_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = sbox(in[i]);
  uint8_t r[16];
  for (int c = 0; c < 4; ++c) {
    // Row r moves left by r columns: for c = 3 and row 1 the source is column 0, so r[13] = s[1].
    for (int row = 0; row < 4; ++row) r[4 * c + row] = s[4 * ((c + row) % 4) + row];
  }
  for (int c = 0; c < 4; ++c) {
    const uint8_t* a = r + 4 * c;
    uint8_t* o = out + 4 * c;
    // MixColumns row 0 is 2*a0 ^ 3*a1 ^ a2 ^ a3, with 3*a formed as Xtime(a) ^ a. The next rows
    // rotate the factors.
    o[0] = Xtime(a[0]) ^ (Xtime(a[1]) ^ a[1]) ^ a[2] ^ a[3];
    o[1] = a[0] ^ Xtime(a[1]) ^ (Xtime(a[2]) ^ a[2]) ^ a[3];
    o[2] = a[0] ^ a[1] ^ Xtime(a[2]) ^ (Xtime(a[3]) ^ a[3]);
    o[3] = (Xtime(a[0]) ^ a[0]) ^ a[1] ^ a[2] ^ Xtime(a[3]);
  }
  for (int i = 0; i < 16; ++i) out[i] ^= key[i];
}

TEST(Randen, AesRoundMatchesFips197) {
  // Round 1 of the FIPS-197 appendix B example.
  const uint8_t in[16] = {0x19, 0x3d, 0xe3, 0xbe, 0xa0, 0xf4, 0xe2, 0x2b,
                          0x9a, 0xc6, 0x8d, 0x2a, 0xe9, 0xf8, 0x48, 0x08};
  const uint8_t key[16] = {0xa0, 0xfa, 0xfe, 0x17, 0x88, 0x54, 0x2c, 0xb1,
                           0x23, 0xa3, 0x39, 0x39, 0x2a, 0x6c, 0x76, 0x05};
  const uint8_t want[16] = {0xa4, 0x9c, 0x7f, 0xf2, 0x68, 0x9f, 0x35, 0x2b,
                            0x6b, 0x5b, 0xea, 0x43, 0x02, 0x6a, 0x50, 0x49};
  uint8_t out[16];
  random_internal::AesRoundForTesting(in, key, out);
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
  // The first S-box row through a zero state and key: each column is the
  // MixColumns of four equal bytes, which is the byte itself.
  uint8_t zero[16] = {0};
  random_internal::AesRoundForTesting(zero, zero, out);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], kSbox[0]);
}

TEST(Randen, TableRoundMatchesPlainRoundOnRandomInputs) {
  // The S-box recovered from the table round itself is checked against the
  // reference round on many inputs; together with the known answer above
  // this pins the tables down.
  uint8_t sbox[256];
  for (int x = 0; x < 256; ++x) {
    uint8_t in[16];
    // With 16 equal bytes ShiftRows changes nothing and MixColumns returns the byte itself, so any
    // output byte is the S-box value of x.
    std::memset(in, x, 16);
    uint8_t zero[16] = {0};
    uint8_t out[16];
    random_internal::AesRoundForTesting(in, zero, out);
    sbox[x] = out[0];
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sbox[i], kSbox[i]);
  // Only a lambda without captures converts to the plain function pointer that ReferenceAesRound
  // takes, so the table is reached through a static pointer.
  static uint8_t* g_sbox = sbox;
  auto sub = [](uint8_t v) { return g_sbox[v]; };
  BitGen gen;
  for (int iter = 0; iter < 200; ++iter) {
    uint8_t in[16];
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) {
      in[i] = static_cast<uint8_t>(gen());
      key[i] = static_cast<uint8_t>(gen());
    }
    uint8_t got[16];
    uint8_t want[16];
    random_internal::AesRoundForTesting(in, key, got);
    ReferenceAesRound(in, key, want, +sub);
    ASSERT_EQ(std::memcmp(got, want, 16), 0) << iter;
  }
}

TEST(Randen, RoundKeysArePiWithTheSixDeviations) {
  const auto* keys = static_cast<const uint64_t*>(RandenSlow::GetKeys());
  EXPECT_EQ(keys[0], 0x13198A2E03707344ULL);
  EXPECT_EQ(keys[1], 0x243F6A8885A308D3ULL);
  EXPECT_FALSE(random_internal::GetRandenState().has_crypto);
  // Key 99 has 6 at its second digit (pi: 5).
  EXPECT_EQ((keys[2 * 99 + 1] >> 56) & 0xF, 6u);
}

TEST(RandenEngine, SecondPermutationFromThe31stWord) {
  const uint8_t seed[32] = {1, 2, 3};
  random_internal::randen_engine<uint64_t> a(seed);
  random_internal::randen_engine<uint64_t> b(seed);
  // Same seed, same stream.
  std::vector<uint64_t> first;
  // The state has 32 words and the first 2 are capacity, so 30 draws empty it and the 31st forces
  // a new permutation.
  for (int i = 0; i < 31; ++i) first.push_back(a());
  for (int i = 0; i < 31; ++i) EXPECT_EQ(b(), first[i]);
  // Words 1 to 30 are words 2 to 31 of one permuted state.
  alignas(16) uint64_t state[32] = {0};
  unsigned char block[240] = {0};
  // Repeats the engine's seeding layout. Absorb adds another 16 bytes of offset, so the two seed
  // halves land at state bytes 32 and 64.
  std::memcpy(block + 16, seed, 16);
  std::memcpy(block + 48, seed + 16, 16);
  RandenSlow::Absorb(block, state);
  RandenSlow::Generate(RandenSlow::GetKeys(), state);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(first[i], state[2 + i]) << i;
  RandenSlow::Generate(RandenSlow::GetKeys(), state);
  EXPECT_EQ(first[30], state[2]);
  // Engines seeded from the pool differ.
  BitGen c;
  BitGen d;
  EXPECT_NE(c(), d());
}

TEST(RandenPool, WholeWordsAreConsumed) {
  unsigned char seed[256];
  // 7 is odd, so i * 7 modulo 256 gives 256 different bytes and a copy from a wrong offset shows
  // up.
  for (int i = 0; i < 256; ++i) seed[i] = static_cast<unsigned char>(i * 7);
  // What the entry hands out: state words 4 to 63 after one permutation.
  alignas(16) unsigned char state[256];
  std::memcpy(state, seed, sizeof(state));
  RandenSlow::Generate(RandenSlow::GetKeys(), state);

  random_internal::RandenPoolEntry entry;
  entry.Init(seed);
  uint8_t five[5];
  uint8_t one[1];
  entry.Fill(five, 5);
  entry.Fill(one, 1);
  EXPECT_EQ(std::memcmp(five, state + 16, 5), 0);
  EXPECT_EQ(one[0], state[16 + 8]);  // 8 bytes on, not 5
  // The rest of the state, then a second permutation from word 4 again.
  uint8_t rest[256 - 28];
  // 28 bytes are gone: 16 of capacity, 8 for the five-byte read and 4 for the one-byte read. The
  // remaining 228 bytes are 57 whole words and end exactly at the end of the state.
  entry.Fill(rest, sizeof(rest));
  EXPECT_EQ(std::memcmp(rest, state + 28, sizeof(rest)), 0);
  RandenSlow::Generate(RandenSlow::GetKeys(), state);
  uint8_t next[4];
  entry.Fill(next, 4);
  EXPECT_EQ(std::memcmp(next, state + 16, 4), 0);

  // The process pool spreads threads over its entries and never repeats.
  uint64_t big[100];
  // 800 bytes are more than the 240 one permutation yields, so this draw crosses several
  // regenerations.
  random_internal::RandenPool<uint64_t>::Fill(big);
  std::set<uint64_t> distinct(std::begin(big), std::end(big));
  EXPECT_EQ(distinct.size(), 100u);
}

// Returns a fixed value so that results can be worked out by hand, and counts calls to show when
// Uniform draws nothing.
struct CountingGen {
  using result_type = uint64_t;
  uint64_t value;
  int draws = 0;
  uint64_t operator()() {
    ++draws;
    return value;
  }
};

TEST(Uniform, Table) {
  CountingGen g{0xFFFFFFFFFFFFFFFDULL};
  EXPECT_EQ(Uniform(g, 5, 5), 5u);
  // An empty or reversed range returns the lower bound without touching the generator, as the draw
  // count below confirms.
  EXPECT_EQ(Uniform(g, 9, 3), 9u);
  EXPECT_EQ(g.draws, 0);
  EXPECT_EQ(Uniform(g, 0, 4), 1u);  // the two low bits of one draw
  EXPECT_EQ(g.draws, 1);
  EXPECT_EQ(Uniform(g, 10, 0), 10u);  // hi 0: the closed bound is 0
  // Lemire: high half of bits * range.
  g.value = (uint64_t{1} << 63) + 1;  // low half 26: no rejection
  // (2^63 + 1) * 26 = 13 * 2^64 + 26, so the high half is 13.
  EXPECT_EQ(Uniform(g, 0, 26), 13u);
  EXPECT_EQ(Uniform(g, 100, 126), 113u);
  BitGen gen;
  std::vector<int> counts(26);
  // Each letter is expected 1,000 times with a standard deviation of about 31, so the limits of
  // 700 and 1,300 lie more than nine deviations away and should not fail by chance.
  for (int i = 0; i < 26000; ++i) ++counts[Uniform(gen, 0, 26)];
  for (int c : counts) {
    EXPECT_GT(c, 700);
    EXPECT_LT(c, 1300);
  }
}

TEST(RandomString, LengthsAndAlphabet) {
  EXPECT_EQ(RandomString(0, "abc"), "");
  const std::string id = RandomString(36, "abcdefghijklmnopqrstuvwxyz");
  ASSERT_EQ(id.size(), 36u);
  for (char c : id) EXPECT_TRUE(c >= 'a' && c <= 'z');
  EXPECT_NE(RandomString(36, "abcdefghijklmnopqrstuvwxyz"), id);
  EXPECT_EQ(RandomString(5, ""), "");
  const uint8_t seed[32] = {9};
  random_internal::randen_engine<uint64_t> e1(seed);
  random_internal::randen_engine<uint64_t> e2(seed);
  // The two engines are separate objects, so the order in which the arguments are evaluated does
  // not matter.
  EXPECT_EQ(RandomStringWithGenerator(e1, 20, "xy"), RandomStringWithGenerator(e2, 20, "xy"));
}

TEST(RandomString, ConcurrentCallersGetDistinctIds) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards, so each thread can append to its
  // own vector without a lock.
  std::vector<std::vector<std::string>> ids(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < 500; ++i)
        ids[t].push_back(RandomString(36, "abcdefghijklmnopqrstuvwxyz"));
    });
  }
  // Joining first makes the threads' writes visible to the merge below.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8u * 500u);
}

TEST(SeedMaterial, SpansAndFailures) {
  uint32_t words[4] = {0};
  // An empty span with a real pointer succeeds, while the default span, whose pointer is null, is
  // refused.
  EXPECT_TRUE(random_internal::ReadSeedMaterialFromOSEntropy(std::span<uint32_t>(words, 0)));
  EXPECT_FALSE(random_internal::ReadSeedMaterialFromOSEntropy(std::span<uint32_t>()));
  EXPECT_TRUE(random_internal::ReadSeedMaterialFromOSEntropy(words));
  platform::SetEntropyFailureForTesting(platform::EntropyFailureForTesting::kGetrandom);
  // Still succeeds with getrandom failing, so the reader must have another source to fall back on.
  EXPECT_TRUE(random_internal::ReadSeedMaterialFromOSEntropy(words));
  platform::SetEntropyFailureForTesting(platform::EntropyFailureForTesting::kAllSources);
  EXPECT_FALSE(random_internal::ReadSeedMaterialFromOSEntropy(words));
  // Without this reset, later tests in the same process would find no entropy.
  platform::SetEntropyFailureForTesting(platform::EntropyFailureForTesting::kNone);
  EXPECT_STREQ(SeedGenException().what(), "Failed generating seed-material for URBG.");
}

using RandomDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others. That matters here because
// the pool is seeded once per process: if another test had already filled it, the child would
// inherit a working pool and not fail.
TEST(RandomDeathTest, EntropyFailures) {
  // Even an empty span picks an entry first and so triggers the seeding. The failure is set inside
  // the statement, so it stays in the child process.
  EXPECT_DEATH(
      {
        platform::SetEntropyFailureForTesting(platform::EntropyFailureForTesting::kAllSources);
        random_internal::RandenPool<uint8_t>::Fill(std::span<uint8_t>());
      },
      "Failed generating seed-material for URBG\\.");
  // RandomString reaches the pool by building its engine. The pattern wants the message about
  // opening the source before the fatal line, with any text or newlines between.
  EXPECT_DEATH(
      {
        platform::SetEntropyFailureForTesting(platform::EntropyFailureForTesting::kOpen);
        RandomString(3, "ab");
      },
      "RAW: Failed to open crypto provider\\.(.|\n)*Failed generating seed-material for URBG\\.");
  EXPECT_EXIT(random_internal::RandenHwAesUnavailable(), ::testing::ExitedWithCode(1),
              "AES Hardware detection failed \\(1\\)\\.");
}

}  // namespace
}  // namespace keel
