/*
 * Checks that a failed CHECK ends the process and prints its condition.
 */
#include "keel/log/check.h"

#include <gtest/gtest.h>

TEST(LogSmoke, CheckFailureEndsTheProcess) {
  EXPECT_DEATH(CHECK(1 == 2), "Check failed: 1 == 2");
}
