/*
 * Pins the byte-range hashes to fixed output. A table of precomputed results is replayed over
 * generated bytes, and each row checks four functions on one input: SpanHash64, the two public
 * fingerprints and the contiguous step of the hash state. Since the fingerprints may be stored, a
 * mismatch there means that stored values would no longer match new ones, so the table must not be
 * adjusted to fit changed code. Further tests cover empty input, bytes beyond the given length,
 * and the results 0 and 1, which the older fingerprint must not give.
 */
#include "keel/hash/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "keel/hash/hash.h"

namespace keel {
namespace {

// Deterministic test bytes: the top byte of i times the golden ratio.
std::string TestBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The unsigned product wraps modulo 2^64, so i = 0, 1, 2 give the bytes 0x00, 0x9e, 0x3c. Byte
    // i does not depend on n, which makes a shorter string a prefix of a longer one. The rows of
    // kGolden rest on this formula, so changing it invalidates them.
    s[i] = static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> 56);
  }
  return s;
}

// One row holds an input length and the results expected for TestBytes(len). Up to 32 bytes,
// fingerprint is span_hash with its low byte XORed with 0x5b, e.g. 0x54 becomes 0x0f at length 1.
// From 33 bytes on the two columns no longer have this relation.
struct Golden {
  size_t len;
  // CombineContiguousImpl calls SpanHash64 only above 16 bytes, so for shorter rows this column
  // and combined check different code.
  uint64_t span_hash;
  uint64_t fingerprint;
  uint64_t legacy;
  // For 17 to 1024 bytes this is one Mix of span_hash, so an error in SpanHash64 shows in both
  // columns. At length 0 it is the starting state, unchanged.
  uint64_t combined;  // CombineContiguousImpl from state 0x0123456789abcdef
};

// Worked out by a second, independent implementation of the algorithms;
// the lengths sit on both sides of every branch of the three functions.
constexpr Golden kGolden[] = {
    {0, 0x9ae16a3b2f90404fULL, 0x9ae16a3b2f904014ULL, 0x176e3bc8de21ae68ULL, 0x0123456789abcdefULL},
    {1, 0xbe6056edf5e94b54ULL, 0xbe6056edf5e94b0fULL, 0x8a906767b546a878ULL, 0xcb21778aad693628ULL},
    {2, 0x7b2e966ca4c9775dULL, 0x7b2e966ca4c97706ULL, 0xf7f9b6a74ecc873eULL, 0x6ddf74d9376de67cULL},
    {3, 0x63a42590a94b47c2ULL, 0x63a42590a94b4799ULL, 0x37dca395c0cbd9afULL, 0x4d555777eb7a481eULL},
    {4, 0xf369f1d4858f206aULL, 0xf369f1d4858f2031ULL, 0x627aaee0c0c97d7dULL, 0xc65f871c198d8cbcULL},
    {5, 0x3a08c7dd24909f11ULL, 0x3a08c7dd24909f4aULL, 0x69ff398f3b937691ULL, 0x812bdf7ad5514d90ULL},
    {7, 0x3c96c275f6a34a0fULL, 0x3c96c275f6a34a54ULL, 0xbec9dab47a075abcULL, 0xb071d1489dd3932aULL},
    {8, 0x458930ddf741585aULL, 0x458930ddf7415801ULL, 0x945d8dd629a234d8ULL, 0x1c0e79af0dea7eefULL},
    {9, 0xd072e867e14cd37cULL, 0xd072e867e14cd327ULL, 0x3a12ca3a2d89ff72ULL, 0xaec9174530a8d8feULL},
    {12, 0x7b8859bb7ef8a781ULL, 0x7b8859bb7ef8a7daULL, 0x213fcfa5438fa112ULL,
     0x0cea25152b6becbdULL},
    {15, 0x6282d3682e043e58ULL, 0x6282d3682e043e03ULL, 0x9bac3350cfa51121ULL,
     0x111ce5e6d78cd6aeULL},
    {16, 0x1e2f51e69c8fbf75ULL, 0x1e2f51e69c8fbf2eULL, 0x955895b58d14c82cULL,
     0x1e61c77618ceb494ULL},
    {17, 0x5ba8881a96dc2337ULL, 0x5ba8881a96dc236cULL, 0xc4a645b63a98a346ULL,
     0x62ca45db1319802fULL},
    {24, 0xee50c39da6428cb5ULL, 0xee50c39da6428ceeULL, 0xd835ff6c55bfab3aULL,
     0xb46ad8147b502c4aULL},
    {31, 0xa777f3737a0592a5ULL, 0xa777f3737a0592feULL, 0x1eddbc12d8192e6dULL,
     0x6834111853ec3af1ULL},
    {32, 0x603958bded89d76fULL, 0x603958bded89d734ULL, 0xf706f7806900a26cULL,
     0x10074a9e20a7626fULL},
    {33, 0x3e508ab6406fb363ULL, 0x770795d5da7483a6ULL, 0xd631dd5b008f9dcaULL,
     0x12466c6735b5247aULL},
    {48, 0x97f10338a967edcdULL, 0x9181a68edd8d6a65ULL, 0xb6e524aa3ac64bb8ULL,
     0xabcf155aa6cf0733ULL},
    {63, 0xc9268f227bfe9f3bULL, 0x6190a5fe1610b38cULL, 0xb689533d0a55ac6fULL,
     0x48a83a6b72248d8bULL},
    {64, 0x6ff16cf8a2a3f659ULL, 0xc689ca4c548183a6ULL, 0xb27e145f388f5195ULL,
     0x2814e448f2f46b5aULL},
    {65, 0x7bdb88d6c47ab8ffULL, 0x3e7f03118fae7c7bULL, 0x365ca28f5b1b22d4ULL,
     0x3f0224d3afc68e24ULL},
    {80, 0x5e128ca4acc11b2aULL, 0x7e5fb35026d034adULL, 0x921c130bc3ec369aULL,
     0x06281b48d7f451c0ULL},
    {95, 0xb22a3f9d9bb6e615ULL, 0xcfc31c20dd9c63bbULL, 0x8979b35e40131293ULL,
     0x9f405f77f22d32fcULL},
    {96, 0x35816eac92b70ea0ULL, 0x29a3db58c63db127ULL, 0x5aca6841cbd22260ULL,
     0xf82eebc3680a3e84ULL},
    {97, 0xea5da83ca379ad5fULL, 0xb434aec5d37806e4ULL, 0x53853c97dd166935ULL,
     0x2211e84ad969daaeULL},
    {127, 0x0cb3c442ba5df082ULL, 0x2f799ecfb36de618ULL, 0xd519f9834e1d42b4ULL,
     0x8016acda362a7a91ULL},
    {128, 0xfc662e8bb0f8ebb6ULL, 0xee72516b313d6ec8ULL, 0x5b128b3adbb2a26fULL,
     0x3b1e8b2ce76a19a9ULL},
    {129, 0xa7bc9fc7b9743b5dULL, 0xb8c9fd963310106cULL, 0x85791720e8a40ee8ULL,
     0x51b531b7ad2d3b21ULL},
    {200, 0x9f72de113d1bfd2dULL, 0x7d903157ec3972e2ULL, 0x817684c075ef583dULL,
     0xc8514ced87a64cc6ULL},
    {255, 0x45b6b7202c12e9dfULL, 0xaeed8a24723edf5dULL, 0xcbebbd646b49f929ULL,
     0x74991db761574e79ULL},
    {256, 0xa340f412b5d992c6ULL, 0x14abb908369cc07eULL, 0xa575198eebfb6d84ULL,
     0xf7cc29b35eac6fe8ULL},
    {257, 0x8b44b142cd31349dULL, 0x366808fe06fab273ULL, 0x6356f211cc411bdeULL,
     0x35a9f73a330bf542ULL},
    {300, 0xa83ecf0f0a787fe1ULL, 0x91d5e03cb5984744ULL, 0x9a283e7c1989ccb4ULL,
     0xf3736770010173c9ULL},
    {511, 0x2307874ea26bd6c2ULL, 0x628e8cbf083cdd50ULL, 0x1d041ca465a519b4ULL,
     0x868d175e339be6f3ULL},
    {512, 0x5a8547aa7093bf61ULL, 0xb3045804bf00669cULL, 0xc6e330befc593173ULL,
     0x06d25bba05140541ULL},
    {1000, 0x6c3cd625cf0f99e2ULL, 0xa8f0a039221cecbfULL, 0x47134bde52be45f9ULL,
     0x9abe13132ddb30e9ULL},
    {1023, 0xbd43f343473b07d1ULL, 0x89511f535abf8886ULL, 0x82ee6bcbb3fd62cbULL,
     0x6f4b1e691e7f7fbeULL},
    {1024, 0x54a0c3434c7e6752ULL, 0xcd5ecd184f4c064cULL, 0xc8e0963884024711ULL,
     0x79b19b7b903426a7ULL},
    {1025, 0x4a08f4207cc87f91ULL, 0x80831729cc8acd61ULL, 0x283fe997f349b4ffULL,
     0x985e14711fc58ddeULL},
    {1500, 0x3171b9f9984541a3ULL, 0x8b99d7123ea39cd7ULL, 0x1d214fef53da4713ULL,
     0x29091ae2d5203c7bULL},
    {2048, 0x920d8fb6f5459f60ULL, 0xc9fdc5eb493fb263ULL, 0x14a51b8bb483cdc1ULL,
     0xdf1e99454854aaf0ULL},
    {3000, 0x0cfd846baa65d802ULL, 0xdfa68ab5ec7d790dULL, 0xc338e903fbb67269ULL,
     0x6336778323ad9ffaULL},
};

TEST(FingerprintTest, MatchesReferenceValuesAtEveryLengthBoundary) {
  for (const Golden& g : kGolden) {
    std::string s = TestBytes(g.len);
    // Adds the length to each failure message below, since the expectations carry no row number of
    // their own.
    SCOPED_TRACE(g.len);
    EXPECT_EQ(hash_internal::SpanHash64(s.data(), s.size()), g.span_hash);
    EXPECT_EQ(Fingerprint64(s), g.fingerprint);
    EXPECT_EQ(LegacyFingerprint64(s), g.legacy);
    // The starting state is a constant because the real seed is an address that differs between
    // processes and could not be matched against a table.
    EXPECT_EQ(
        hash_internal::MixingHashState::CombineContiguousImpl(
            0x0123456789abcdefULL, reinterpret_cast<const unsigned char*>(s.data()), s.size()),
        g.combined);
  }
}

// A length of 0 returns a constant from SpanHash64 before any byte is read. The two expected
// values again differ by 0x5b in the low byte: 0x4f and 0x14.
TEST(FingerprintTest, EmptyInput) {
  EXPECT_EQ(hash_internal::SpanHash64("", 0), 0x9ae16a3b2f90404fULL);
  EXPECT_EQ(Fingerprint64(""), 0x9ae16a3b2f904014ULL);
}

TEST(FingerprintTest, ReadsOnlyTheGivenBytes) {
  // A longer buffer around the range must not change the result.
  for (const Golden& g : kGolden) {
    // The suffix makes the bytes after the range differ from those in the reference test, so a
    // load running past g.len would change the result. The row of length 0 has nothing but the
    // suffix in its buffer.
    std::string s = TestBytes(g.len) + "trailing garbage";
    // The pointer and length overload is needed here; passing s would hash the suffix too.
    EXPECT_EQ(Fingerprint64(s.data(), g.len), g.fingerprint) << g.len;
    EXPECT_EQ(LegacyFingerprint64(s.data(), g.len), g.legacy) << g.len;
  }
}

TEST(FingerprintTest, LegacyNeverReturnsZeroOrOne) {
  // The final remap is the only place 0 and 1 could come from; check it on
  // many inputs and check that different inputs give different values.
  for (uint64_t i = 0; i < 20000; ++i) {
    // The constructor with a size keeps the zero bytes in i, where the one taking only a pointer
    // would stop at the first of them. Each input is therefore exactly 8 bytes long.
    std::string s(reinterpret_cast<const char*>(&i), sizeof(i));
    uint64_t v = LegacyFingerprint64(s);
    EXPECT_GE(v, 2u);
  }
  EXPECT_NE(LegacyFingerprint64("a"), LegacyFingerprint64("b"));
}

}  // namespace
}  // namespace keel
