// Concatenation, substitution, splitting, joining and the stream helpers.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/strings/bytestream.h"
#include "keel/strings/ostringstream.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_join.h"
#include "keel/strings/str_split.h"
#include "keel/strings/substitute.h"

namespace keel {
namespace {

using ::testing::ElementsAre;

// Its overload writes through both forms of Append, a view and a repeated character, and is found
// by argument-dependent lookup.
struct Point {
  int x, y;
  template <typename Sink>
  friend void KeelStringify(Sink& sink, const Point& p) {
    sink.Append("(");
    sink.Append(std::to_string(p.x));
    sink.Append(1, ',');
    sink.Append(std::to_string(p.y));
    sink.Append(")");
  }
};

// Has no KeelStringify overload, so AlphaNum prints the underlying value, 3.
enum class Color { kRed = 3 };

TEST(StrCat, Pieces) {
  std::string s = "str";
  EXPECT_EQ(StrCat(), "");
  EXPECT_EQ(StrCat("", string_view(), std::string()), "");
  EXPECT_EQ(StrCat(1, "-", 2u), "1-2");
  // Six pieces take the variadic template and CatPieces; up to four have overloads of their own.
  EXPECT_EQ(StrCat(s, string_view("view"), "lit", -5LL, 7UL, std::numeric_limits<int64_t>::min()),
            "strviewlit-57-9223372036854775808");
  EXPECT_EQ(StrCat("a", "b", "c", "d", "e", "f", "g", 8, 9, s), "abcdefg89str");
  EXPECT_EQ(StrCat(1.5, " ", 0.1f, " ", 1e20, " ", 100000.0), "1.5 0.1 1e+20 100000");
  // A negative value is widened only after the cast to its own unsigned type, so an int -1 gives 8
  // digits and an int64_t -1 gives 16. The three blanks before the "a" are the separator and two
  // of padding.
  EXPECT_EQ(StrCat(Hex(255), " ", Hex(0x1f, kZeroPad4), " ", Hex(-1), " ", Hex(int64_t{-1}), " ",
                   Hex(10, kSpacePad3)),
            "ff 001f ffffffff ffffffffffffffff   a");
  // The bool promotes to int and adds the final "1".
  EXPECT_EQ(StrCat(Point{1, 2}, "=", Color::kRed, true), "(1,2)=31");
  const char* null_text = nullptr;
  EXPECT_EQ(StrCat("x", null_text), "x");
  EXPECT_EQ(strings_internal::SingleArgStrCat(-42), "-42");
  EXPECT_EQ(strings_internal::SingleArgStrCat(std::numeric_limits<long long>::max()),
            "9223372036854775807");
}

TEST(StrAppend, GrowsAndKeepsOldContents) {
  std::string d = "x";
  // With no bytes to add, Append returns before it touches the destination.
  StrAppend(&d, "", std::string());
  EXPECT_EQ(d, "x");
  StrAppend(&d, 1);
  StrAppend(&d, 2, "b");
  // Subtracting two chars gives the int 3; a plain char would not compile, as that constructor is
  // deleted.
  StrAppend(&d, 3, "c", 'd' - 'a');
  StrAppend(&d, "1", "2", "3", "4");
  StrAppend(&d, "5", "6", "7", "8", "9", 10);
  EXPECT_EQ(d, "x12b3c312345678910");
  // Repeated appends stay amortised: capacity grows geometrically.
  std::string big;
  size_t reallocations = 0;
  const char* data = big.data();
  for (int i = 0; i < 10000; ++i) {
    StrAppend(&big, "abcdefgh", i);
    // A changed data pointer marks a move to new storage. The text ends near 119,000 bytes, which
    // doubling reaches in far fewer than 40 moves, while exact growth could need thousands.
    if (big.data() != data) {
      ++reallocations;
      data = big.data();
    }
  }
  EXPECT_LT(reallocations, 40u);
}

TEST(Substitute, Cases) {
  struct Case {
    const char* format;
    std::string expect;
  };
  const Case cases[] = {
      {"$1 and $0", "b and a"}, {"100$$", "100$"}, {"ends in $", "keep"}, {"has $x", "keep"},
      {"names $2", "keep"},     {"", "keep"},      {"$0$1$0", "aba"},
  };
  for (const Case& c : cases) {
    std::string out = "keep";
    const string_view args[] = {"a", "b"};
    // "keep" as the expectation means that nothing was appended, either because the format is bad
    // or because it is empty. Other expectations follow the old contents.
    std::string expect = c.expect == "keep" ? "keep" : "keep" + c.expect;
    // Only $0 and $1 exist here, so "names $2" must leave the output alone.
    substitute_internal::SubstituteAndAppendArray(&out, c.format, args, 2);
    EXPECT_EQ(out, expect) << c.format;
  }
  // Unlike StrCat, Substitute takes a char as text and a bool as a word, and prints a null pointer
  // as NULL.
  EXPECT_EQ(
      Substitute("$0 $1 $2 $3 $4 $5", 1, -2L, 'c', true, 2.5, static_cast<const void*>(nullptr)),
      "1 -2 c true 2.5 NULL");
  EXPECT_EQ(Substitute("$9$8$7$6$5$4$3$2$1$0", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9), "9876543210");
  EXPECT_EQ(Substitute("$0", Hex(0xab)), "ab");
  EXPECT_EQ(Substitute("$0", reinterpret_cast<const void*>(0x10)), "0x10");
  std::string s = "<";
  SubstituteAndAppend(&s, "$0>", std::string("x"));
  EXPECT_EQ(s, "<x>");
}

TEST(StrSplit, ByCharCases) {
  std::vector<string_view> v = StrSplit("a,b,", ',');
  EXPECT_THAT(v, ElementsAre("a", "b", ""));
  // An empty view with a non-null pointer gives one empty piece, while the default view below
  // gives none.
  v = StrSplit(string_view(""), ',');
  EXPECT_THAT(v, ElementsAre(""));
  v = StrSplit(string_view(), ',');
  EXPECT_TRUE(v.empty());
  v = StrSplit(",,", ',');
  EXPECT_THAT(v, ElementsAre("", "", ""));
  // More than one batch of pieces.
  std::string many;
  // The last number gets no dot, since a trailing delimiter would add a 41st, empty piece.
  for (int i = 0; i < 40; ++i) StrAppend(&many, i, i == 39 ? "" : ".");
  v = StrSplit(many, '.');
  ASSERT_EQ(v.size(), 40u);
  EXPECT_EQ(v[17], "17");
  EXPECT_EQ(v[39], "39");
  // Pieces view the caller's text.
  EXPECT_EQ(v[0].data(), many.data());
}

TEST(StrSplit, OtherDelimitersAndPredicates) {
  std::vector<std::string> s = StrSplit("a::b::c", "::");
  EXPECT_THAT(s, ElementsAre("a", "b", "c"));
  s = StrSplit("abcdefg", ByLength(3));
  EXPECT_THAT(s, ElementsAre("abc", "def", "g"));
  // A length that divides evenly must not leave an empty piece at the end.
  s = StrSplit("abcdef", ByLength(3));
  EXPECT_THAT(s, ElementsAre("abc", "def"));
  s = StrSplit("a, b;c", ByAnyChar(",;"));
  EXPECT_THAT(s, ElementsAre("a", " b", "c"));
  // The limit counts splits, not pieces: two splits give three pieces, the last keeping its
  // commas.
  s = StrSplit("a,b,c,d", MaxSplits(',', 2));
  EXPECT_THAT(s, ElementsAre("a", "b", "c,d"));
  s = StrSplit(",a,,b,", ',', SkipEmpty());
  EXPECT_THAT(s, ElementsAre("a", "b"));
  s = StrSplit("a, ,b", ',', SkipWhitespace());
  EXPECT_THAT(s, ElementsAre("a", "b"));
  s = StrSplit("abc", "");
  EXPECT_THAT(s, ElementsAre("a", "b", "c"));
  // One split at most keeps the second "=" in the value.
  std::pair<std::string, std::string> kv = StrSplit("key=value=x", MaxSplits('=', 1));
  EXPECT_EQ(kv.first, "key");
  EXPECT_EQ(kv.second, "value=x");
  int count = 0;
  for (string_view piece : StrSplit("x y z", ' ')) count += static_cast<int>(piece.size());
  EXPECT_EQ(count, 3);
}

TEST(StrSplitDeathTest, ZeroLengthIsFatal) {
  EXPECT_DEATH(ByLength(0), "RAW: Check length > 0 failed: ");
}

TEST(StrJoin, Ranges) {
  std::vector<std::string> empty;
  EXPECT_EQ(StrJoin(empty, ","), "");
  // The empty element still gets its separators, so two of them stand side by side.
  std::vector<std::string> v = {"a", "", "c"};
  EXPECT_EQ(StrJoin(v, ", "), "a, , c");
  std::vector<int> ints = {1, -2, 3};
  EXPECT_EQ(StrJoin(ints, ","), "1,-2,3");
  EXPECT_EQ(StrJoin({"x", "y"}, ""), "xy");
  std::map<std::string, int> m = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(StrJoin(m, ";", PairFormatter("=")), "a=1;b=2");
  // The formatter appends to the joined output itself, so it must add to `out` and not assign to
  // it.
  EXPECT_EQ(StrJoin(ints, "|", [](std::string* out, int i) { out->append(i < 0 ? "neg" : "pos"); }),
            "pos|neg|pos");
}

TEST(OStringStream, WritesThrough) {
  std::string target = "start:";
  {
    strings::OStringStream os(&target);
    os << 42 << ' ' << "text" << std::string(3, 'z');
    // Checked without a flush while the stream is alive, because each write goes directly to the
    // string.
    EXPECT_EQ(target, "start:42 textzzz");
    // With no buffer set, put() reaches the string through overflow(), whereas the text above goes
    // through xsputn().
    os.put('!');
    EXPECT_EQ(target, "start:42 textzzz!");
  }
  EXPECT_EQ(target, "start:42 textzzz!");
}

TEST(ByteSink, DefaultAppendBufferIsScratch) {
  std::string out;
  strings::StringByteSink sink(&out);
  char scratch[16];
  size_t cap = 0;
  EXPECT_EQ(sink.GetAppendBuffer(4, 100, scratch, sizeof scratch, &cap), scratch);
  EXPECT_EQ(cap, sizeof scratch);
  sink.Append("abc", 3);
  static int released = 0;
  char owned[] = "def";
  // The array is not on the heap, so the release function only counts its calls, through the
  // pointer passed as the last argument.
  sink.AppendAndTakeOwnership(
      owned, 3, [](void* arg, const char*, size_t) { ++*static_cast<int*>(arg); }, &released);
  EXPECT_EQ(out, "abcdef");
  EXPECT_EQ(released, 1);
}

TEST(ByteSinkDeathTest, MinimumsAreChecked) {
  std::string out;
  strings::StringByteSink sink(&out);
  char scratch[4];
  size_t cap;
  // A minimum of 0 is refused, and below so is a scratch buffer of 4 bytes when 8 are asked for.
  EXPECT_DEATH(sink.GetAppendBuffer(0, 0, scratch, 4, &cap),
               "RAW: Check min_capacity >= 1 failed: ");
  EXPECT_DEATH(sink.GetAppendBuffer(8, 0, scratch, 4, &cap),
               "RAW: Check scratch_capacity >= min_capacity failed: ");
}

}  // namespace
}  // namespace keel
