/*
 * Checks the status assertions both ways: good values pass, and bad ones fail with the expected
 * text, which gtest's spi macros catch so that the run itself still passes.
 */
#include "testing/status_matchers.h"

#include <gtest/gtest-spi.h>

#include <string>

namespace mv_testing {
namespace {

TEST(StatusMatchersTest, PassOnOkAndEvaluateOnce) {
  int calls = 0;
  auto ok = [&calls] {
    ++calls;
    return keel::OkStatus();
  };
  EXPECT_OK(ok());
  ASSERT_OK(ok());
  // One call per macro; an argument expanded twice would count more.
  EXPECT_EQ(calls, 2);
  keel::StatusOr<int> value(3);
  EXPECT_OK(value);
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(keel::NotFoundError("gone"), StatusIs(keel::StatusCode::kNotFound));
  EXPECT_THAT(keel::NotFoundError("gone"), ::testing::Not(IsOk()));
}

TEST(StatusMatchersTest, FailuresShowTheStatus) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(keel::NotFoundError("no such row")), "no such row");
  // gtest runs this statement in a static function, so it cannot use the test's local variables.
  EXPECT_FATAL_FAILURE(ASSERT_OK(keel::StatusOr<int>(keel::InvalidArgumentError("bad"))),
                       "is not OK");
}

}  // namespace
}  // namespace mv_testing
