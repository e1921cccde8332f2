/*
 * Takes one provider through normal generation, the fallback and total failure, then checks that
 * opening can be made to fail too.
 */
#include "platform/random/entropy.h"

#include <cstring>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(Entropy, FallsBackAndFails) {
  EntropyProvider p;
  unsigned char a[64] = {0};
  unsigned char b[64] = {0};
  ASSERT_TRUE(OpenEntropyProvider(&p));
  EXPECT_TRUE(GenerateEntropy(&p, a, sizeof(a)));
  SetEntropyFailureForTesting(EntropyFailureForTesting::kGetrandom);
  EXPECT_TRUE(GenerateEntropy(&p, b, sizeof(b)));  // from /dev/urandom
  // Two 64-byte random draws practically never match, while two buffers left at zero would.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  SetEntropyFailureForTesting(EntropyFailureForTesting::kAllSources);
  EXPECT_FALSE(GenerateEntropy(&p, b, sizeof(b)));
  CloseEntropyProvider(&p);
  SetEntropyFailureForTesting(EntropyFailureForTesting::kOpen);
  EXPECT_FALSE(OpenEntropyProvider(&p));
  // The mode is process-wide, so it is reset for later tests.
  SetEntropyFailureForTesting(EntropyFailureForTesting::kNone);
}

}  // namespace
}  // namespace platform
