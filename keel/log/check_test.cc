/*
 * Tests the comparison checks at two levels. The Check_XXImpl functions are called directly to
 * compare the returned text without ending the process, and the macros are run in death tests,
 * where a child process fails and its exit status and standard error are matched. Further tests
 * cover comparison by value, single evaluation of operands and the debug-only forms.
 */
#include "keel/log/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

namespace keel::log_internal {
namespace {

// Takes ownership of the string that a failed comparison allocates; a null result means the
// comparison held and becomes "(passed)".
std::string Text(std::string* s) {
  std::unique_ptr<std::string> owned(s);
  return owned ? *owned : "(passed)";
}

TEST(CheckOpTest, FailureTexts) {
  const int a = 3, b = 4;
  const unsigned char letter = 65, newline = 10;
  const char* null1 = nullptr;
  const char* null2 = nullptr;
  const char* hello = "hello";
  const void* null_pointer = nullptr;
  enum class Color { kRed = 2, kBlue = 5 };
  EXPECT_EQ(Text(Check_EQImpl(a, b, "a == b")), "a == b (3 vs. 4)");
  EXPECT_EQ(Text(Check_NEImpl(3, 4, "3 != 4")), "(passed)");
  // 65 lies in the printable range 32 to 126 and shows as a quoted character; 10 does not and
  // shows as a number.
  EXPECT_EQ(Text(Check_EQImpl(letter, newline, "c == d")),
            "c == d ('A' vs. unsigned char value 10)");
  EXPECT_EQ(Text(Check_EQImpl('x', 'y', "x == y")), "x == y ('x' vs. 'y')");
  EXPECT_EQ(Text(Check_NEImpl(null1, null2, "p != q")), "p != q ((null) vs. (null))");
  EXPECT_EQ(Text(Check_EQImpl(hello, null1, "s == t")), "s == t (hello vs. (null))");
  EXPECT_EQ(Text(Check_NEImpl(null_pointer, nullptr, "p != nullptr")),
            "p != nullptr ((null) vs. (null))");
  EXPECT_EQ(Text(Check_EQImpl(true, false, "t == f")), "t == f (1 vs. 0)");
  EXPECT_EQ(Text(Check_LTImpl(5ULL, 2LL, "u < s")), "u < s (5 vs. 2)");
  // Both operands are integers, so std::cmp_greater_equal decides and -1 >= 0u fails; the built-in
  // operator would convert -1 to the largest unsigned value and pass.
  EXPECT_EQ(Text(Check_GEImpl(-1, 0u, "n >= u")), "n >= u (-1 vs. 0)");
  EXPECT_EQ(Text(Check_EQImpl(Color::kRed, Color::kBlue, "r == b")), "r == b (2 vs. 5)");
  EXPECT_EQ(Text(Check_EQImpl(std::string("ab"), std::string("cd"), "x == y")),
            "x == y (ab vs. cd)");
}

TEST(CheckOpTest, IntegersCompareByValue) {
  // -1 < 0u holds mathematically, although -1 converts to a huge unsigned.
  CHECK_LT(-1, 0u);
  CHECK_GT(0u, -1);
  // The built-in != would convert -1 to unsigned and find the two equal.
  CHECK_NE(-1, static_cast<unsigned>(-1));
  CHECK_EQ(sizeof(int), 4);
}

TEST(CheckOpTest, OperandsAreEvaluatedOnce) {
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  // If the macro evaluated next() again, the counter would be ahead and the following check for 2
  // would fail.
  CHECK_EQ(next(), 1);
  CHECK(next() == 2);
  // Reading calls has no side effect, so the final count is 2 whether or not this check is
  // compiled in.
  DCHECK_GE(calls, 2);
  EXPECT_EQ(calls, 2);
}

TEST(CheckOpTest, DebugChecksCompileAwayInReleaseBuilds) {
  int evaluated = 0;
  auto touch = [&evaluated] { return ++evaluated; };
  DCHECK(touch() > 0);
  DCHECK_GT(touch(), 0);
#ifdef NDEBUG
  // With NDEBUG the DCHECK forms sit under while (false): the operands are still compiled but
  // touch() does not run.
  EXPECT_EQ(evaluated, 0);
#else
  EXPECT_EQ(evaluated, 2);
#endif
}

// The leading zeros are matched literally, while the seconds, the number after them and the source
// line may vary.
constexpr char kFatalPrefix[] = "F0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ check_test\\.cc:[0-9]+\\] ";
constexpr char kStackHeader[] = "\n\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ ";

TEST(CheckDeathTest, FailedChecksLogTheirTextAndAbort) {
  const int a = 3, b = 4;
  // The comparison text ends with a space even when nothing is streamed, so the pattern has one
  // before the stack header.
  EXPECT_EXIT(CHECK_EQ(a, b), ::testing::KilledBySignal(SIGABRT),
              std::string(kFatalPrefix) + "Check failed: a == b \\(3 vs\\. 4\\) " + kStackHeader);
  EXPECT_EXIT(CHECK(a > b) << "extra " << 5, ::testing::KilledBySignal(SIGABRT),
              std::string(kFatalPrefix) + "Check failed: a > b extra 5" + kStackHeader);
  EXPECT_EXIT(CHECK_LE(b, a) << "why", ::testing::KilledBySignal(SIGABRT),
              "Check failed: b <= a \\(4 vs\\. 3\\) why\n");
}

// Each operand pair makes its operator false. The printed operator and the function that compares
// are separate macro arguments, so a wrong pairing can show up here: CHECK_GT calling Check_LTImpl
// would let 1 and 2 pass, and the process would not die.
TEST(CheckDeathTest, EachComparisonFailsWithItsOperator) {
  const int one = 1, two = 2;
  EXPECT_DEATH(CHECK_EQ(one, two), "one == two \\(1 vs\\. 2\\)");
  EXPECT_DEATH(CHECK_NE(one, one), "one != one \\(1 vs\\. 1\\)");
  EXPECT_DEATH(CHECK_LT(two, one), "two < one \\(2 vs\\. 1\\)");
  EXPECT_DEATH(CHECK_LE(two, one), "two <= one \\(2 vs\\. 1\\)");
  EXPECT_DEATH(CHECK_GT(one, two), "one > two \\(1 vs\\. 2\\)");
  EXPECT_DEATH(CHECK_GE(one, two), "one >= two \\(1 vs\\. 2\\)");
}

TEST(CheckDeathTest, QuietChecksExitWithoutAStackTrace) {
  // A matcher replaces the usual pattern because the test must also prove that the stack trace
  // header is absent.
  EXPECT_EXIT(QCHECK(false) << "quiet", ::testing::ExitedWithCode(1),
              ::testing::AllOf(::testing::HasSubstr("Check failed: false quiet"),
                               ::testing::Not(::testing::HasSubstr("Check failure stack trace"))));
  const int a = 1;
  EXPECT_EXIT(QCHECK_EQ(a, 2), ::testing::ExitedWithCode(1),
              "Check failed: a == 2 \\(1 vs\\. 2\\)");
}

#ifndef NDEBUG
TEST(CheckDeathTest, DebugChecksFailInDebugBuilds) {
  EXPECT_DEATH(DCHECK(1 + 1 == 3), "Check failed: 1 \\+ 1 == 3");
  EXPECT_DEATH(DCHECK_GT(1, 2), "Check failed: 1 > 2 \\(1 vs\\. 2\\)");
}
#endif

// A failed check ends control flow.
[[maybe_unused]] int MustBePositive(int x) {
  if (x > 0) return x;
  // No return follows, so this relies on the fatal message never returning; running off the end of
  // a non-void function and using its result is undefined.
  CHECK(false);
}

}  // namespace
}  // namespace keel::log_internal
