// A second registration of one (extendee, number) ends the process during
// load with the registry's text.

#include <csignal>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fresh_process.h"

namespace {

TEST(DuplicateExtensionTest, EndsTheProcessWhileLoading) {
  const mv_testing::ProcessResult r = mv_testing::RunProgram(DUPLICATE_EXTENSION_PROGRAM, {});
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_THAT(r.stderr_text, ::testing::HasSubstr("Multiple extension registrations for type \""));
  EXPECT_THAT(r.stderr_text, ::testing::HasSubstr("\", field number 91000."));
}

}  // namespace
