/*
 * Runs texts through keel::ParseFlag and values through keel::UnparseFlag, and compares both with
 * fixed tables. ExpectParses drives the tables for the types whose refusals leave the error text
 * empty; log severities have their own loop because some of their refusals carry a message. Float
 * and double values are also unparsed and parsed again, to show that the text loses nothing.
 */
#include "keel/flags/marshalling.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// nullopt: the text must be refused.
template <typename T>
struct ParseCase {
  const char* text;
  std::optional<T> expected;
};

// Each case starts from a fresh value and error, so nothing carries over from the row before.
// ASSERT_EQ returns from this helper alone: a wrong accept or refuse skips the rest of its table,
// while the calling test goes on.
template <typename T>
void ExpectParses(const std::vector<ParseCase<T>>& cases) {
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what tells which text failed.
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    T value{};
    std::string error;
    const bool ok = keel::ParseFlag(c.text, &value, &error);
    ASSERT_EQ(ok, c.expected.has_value());
    // The ASSERT above makes `ok` imply that `expected` holds a value, so it can be dereferenced
    // here.
    if (ok) {
      EXPECT_EQ(value, *c.expected);
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

TEST(MarshallingTest, Bool) {
  // Only the ends are trimmed and the whole remainder must match a word: "\ttrue\n" passes, while
  // "t rue" and "truee" do not.
  ExpectParses<bool>({
      {"1", true},        {"t", true},         {"true", true},          {"y", true},
      {"yes", true},      {" TRUE ", true},    {"Yes", true},           {"\ttrue\n", true},
      {"0", false},       {"f", false},        {"false", false},        {"n", false},
      {"no", false},      {"NO", false},       {"on", std::nullopt},    {"off", std::nullopt},
      {"", std::nullopt}, {"2", std::nullopt}, {"truee", std::nullopt}, {"t rue", std::nullopt},
  });
  EXPECT_EQ(keel::UnparseFlag(true), "true");
  EXPECT_EQ(keel::UnparseFlag(false), "false");
}

TEST(MarshallingTest, Int32) {
  // "010" is 10, not 8, and "ff" is refused because only the prefix selects hexadecimal. Hex
  // digits give a magnitude, not a bit pattern: "0x80000000" is 2147483648, one above the maximum,
  // so it is refused instead of becoming the minimum.
  ExpectParses<int32_t>({
      {"0", 0},
      {"17", 17},
      {"-17", -17},
      {"+17", 17},
      {" 42 ", 42},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"+0x10", 16},
      {"010", 10},
      {"-010", -10},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"0x7fffffff", 2147483647},
      {"2147483648", std::nullopt},
      {"0x80000000", std::nullopt},
      {"0x", std::nullopt},
      {"-0x", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"a12", std::nullopt},
      {"1 2", std::nullopt},
      {"ff", std::nullopt},
      {"--1", std::nullopt},
  });
  // The literal 2147483648 does not fit an int, so the minimum is built as -2147483647 - 1.
  EXPECT_EQ(keel::UnparseFlag(int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(keel::UnparseFlag(int32_t{0x10}), "16");
}

TEST(MarshallingTest, Int64AndUint64) {
  ExpectParses<int64_t>({
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"-0x10", -16},
      {"010", 10},
      {"9223372036854775808", std::nullopt},
      {"0x", std::nullopt},
  });
  // "-1" must be refused, not wrapped round to the maximum; 18446744073709551616 is one past it.
  ExpectParses<uint64_t>({
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"0xffffffffffffffff", std::numeric_limits<uint64_t>::max()},
      {"0", 0u},
      {" 7 ", 7u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
  });
  EXPECT_EQ(keel::UnparseFlag(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(keel::UnparseFlag(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(MarshallingTest, SmallIntegers) {
  // Out-of-range text is refused, not truncated: 32768 cut to 16 bits would read as -32768.
  ExpectParses<short>({{"-32768", -32768}, {"0x7fff", 32767}, {"32768", std::nullopt}});
  ExpectParses<unsigned short>({{"65535", 65535}, {"65536", std::nullopt}});
  ExpectParses<unsigned int>({{"4294967295", 4294967295u}, {"4294967296", std::nullopt}});
}

TEST(MarshallingTest, Double) {
  // A double too large to represent is accepted as infinity, so "1e999" equals HUGE_VAL.
  ExpectParses<double>({
      {"0.1", 0.1},
      {" 1e3 ", 1000.0},
      {"-2.5", -2.5},
      {"+4", 4.0},
      {"inf", HUGE_VAL},
      {"1e999", HUGE_VAL},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"1,5", std::nullopt},
  });
  // NaN compares unequal to itself, so it cannot be a row in the table above.
  double nan = 0;
  std::string error;
  EXPECT_TRUE(keel::ParseFlag("nan", &nan, &error));
  EXPECT_TRUE(std::isnan(nan));

  // The text is not always the shortest that reads back: 1.0 / 3.0 is expected with 17 digits,
  // although 0.3333333333333333 would also do.
  struct {
    double value;
    const char* text;
  } const kUnparse[] = {
      {0.1, "0.1"},
      {0.25, "0.25"},
      {1e100, "1e+100"},
      {-3.0, "-3"},
      {0.0, "0"},
      // Needs all 17 digits to read back.
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.33333333333333331"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : kUnparse) {
    EXPECT_EQ(keel::UnparseFlag(c.value), c.text);
  }
  // Every unparsed double reads back exactly.
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 7.0, 1e-300, 123456789.123456789, 5e-324}) {
    // 5e-324 is the smallest positive double, so values below the normal range must parse too.
    double back = 0;
    ASSERT_TRUE(keel::ParseFlag(keel::UnparseFlag(v), &back, &error));
    EXPECT_EQ(back, v);
  }
}

TEST(MarshallingTest, Float) {
  // Unlike the double case, overflow is refused here: 1e39 is above the largest float, about
  // 3.4e38.
  ExpectParses<float>({{"0.5", 0.5f}, {"1e39", std::nullopt}, {"x", std::nullopt}});
  // Widened to double, 0.1f is about 0.10000000149, so the text must be chosen at float precision.
  EXPECT_EQ(keel::UnparseFlag(0.1f), "0.1");
  float back = 0;
  std::string error;
  ASSERT_TRUE(keel::ParseFlag(keel::UnparseFlag(1.0f / 3.0f), &back, &error));
  EXPECT_EQ(back, 1.0f / 3.0f);
}

TEST(MarshallingTest, StringIsTakenAsIs) {
  ExpectParses<std::string>({{"", ""}, {"  padded  ", "  padded  "}, {"a,b", "a,b"}});
  EXPECT_EQ(keel::UnparseFlag(std::string(" x ")), " x ");
}

TEST(MarshallingTest, StringList) {
  using List = std::vector<std::string>;
  // Text with n commas gives n + 1 elements, so ",a," gives three, two of them empty. Empty text
  // is the exception and gives no elements. Spaces stay part of the element.
  ExpectParses<List>({
      {"", List{}},
      {",a,", List{"", "a", ""}},
      {"a", List{"a"}},
      {"a,b,c", List{"a", "b", "c"}},
      {" a , b ", List{" a ", " b "}},
      {",", List{"", ""}},
  });
  EXPECT_EQ(keel::UnparseFlag(List{}), "");
  EXPECT_EQ(keel::UnparseFlag(List{"", "a", ""}), ",a,");
  EXPECT_EQ(keel::UnparseFlag(List{"x", "y"}), "x,y");
  // Parsing replaces the old contents.
  List list{"old"};
  std::string error;
  ASSERT_TRUE(keel::ParseFlag("new", &list, &error));
  EXPECT_THAT(list, ::testing::ElementsAre("new"));
}

TEST(MarshallingTest, LogSeverity) {
  // At most one leading 'k' is dropped, which is why "kkinfo" fails. Integers are kept as they
  // are, so 7 and -1 come back unclamped.
  struct {
    const char* text;
    int expected;  // -100: refused
    const char* error;
  } const kCases[] = {
      {"info", 0, ""},
      {"WARNING", 1, ""},
      {"kError", 2, ""},
      {"KFATAL", 3, ""},
      {" warning ", 1, ""},
      {"dfatal", 2, ""},
      {"kLogDebugFatal", 2, ""},
      {"DFATAL", 2, ""},
      {"7", 7, ""},
      {"-1", -1, ""},
      {"0x2", 2, ""},
      {"", -100, "no value provided"},
      {"   ", -100, "no value provided"},
      {"kk", -100, "only integers, keel::LogSeverity enumerators, and DFATAL are accepted"},
      {"kkinfo", -100, "only integers, keel::LogSeverity enumerators, and DFATAL are accepted"},
      {"verbose", -100, "only integers, keel::LogSeverity enumerators, and DFATAL are accepted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    keel::LogSeverity severity = keel::LogSeverity::kInfo;
    std::string error;
    const bool ok = keel::ParseFlag(c.text, &severity, &error);
    EXPECT_EQ(ok, c.expected != -100);
    if (ok) {
      EXPECT_EQ(static_cast<int>(severity), c.expected);
    }
    // Compared on success too, where the error must have stayed empty.
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(keel::UnparseFlag(keel::LogSeverity::kWarning), "WARNING");
  EXPECT_EQ(keel::UnparseFlag(static_cast<keel::LogSeverity>(9)), "9");
}

}  // namespace
