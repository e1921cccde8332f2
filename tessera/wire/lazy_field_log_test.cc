// The failed-parse line of lazy fields, in its own binary: its call counter
// and rate limit are process-wide.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace internal {
namespace {

using testing::UnknownOnlyMessage;

constexpr std::string_view kBroken("\x08\x01\x0f", 3);

void FillBroken(LazyField& field, const MessageLite& prototype) {
  const char* ptr;
  ParseContext ctx(100, false, &ptr, kBroken);
  ASSERT_NE(field.ParseIntoCord(prototype, nullptr, ptr, &ctx), nullptr);
}

TEST(LazyFieldLogTest, FailedParsesAreCountedAndRateLimited) {
  // In a fresh process: the count and the rate limit are process-wide.
  if (mv_testing::ChildSwitch() != "fresh") {
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("fresh");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    return;
  }
  const UnknownOnlyMessage prototype;
  mv_testing::ScopedLogCapture capture;
  const std::string prefix =
      "Lazy parsing failed for tessera.testing.UnknownOnly "
      "error=(cannot determine missing fields for lite message) (N = ";

  LazyField first, second, third;
  FillBroken(first, prototype);
  FillBroken(second, prototype);
  FillBroken(third, prototype);

  first.GetDynamic(prototype, nullptr);
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(capture.texts()[0], prefix + "1)");
  EXPECT_EQ(capture.sink().lines()[0].basename, "lazy_field");
  EXPECT_EQ(capture.sink().lines()[0].line, 324);
  EXPECT_EQ(capture.sink().lines()[0].severity, keel::LogSeverity::kInfo);

  // Within the same second: counted, not written.
  second.GetDynamic(prototype, nullptr);
  EXPECT_EQ(capture.texts().size(), 1u);

  // Write access drops the bytes of a failed parse; the failure is logged
  // even inside an enclosing parse, so the loss shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const char* ptr;
  ParseContext outer(100, false, &ptr, std::string_view());
  third.Mutable(prototype, nullptr, &outer);
  ASSERT_EQ(capture.texts().size(), 2u);
  EXPECT_EQ(capture.texts()[1], prefix + "3)");

  first.Destroy();
  second.Destroy();
  third.Destroy();
}

}  // namespace
}  // namespace internal
}  // namespace tessera
