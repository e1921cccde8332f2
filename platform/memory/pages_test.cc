/*
 * Checks that the first and last bytes of a sixteen-granule block read zero and the last takes a
 * write.
 */
#include "platform/memory/pages.h"

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(Pages, PagesAreZeroedAndWritable) {
  const size_t n = 16 * AllocationGranularity();
  auto* p = static_cast<unsigned char*>(AllocatePages(n));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[n - 1], 0);
  p[n - 1] = 7;
}

}  // namespace
}  // namespace platform
