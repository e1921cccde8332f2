// Output buffers and the shared utilities of the canonicalisers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url_canon_output.h"
#include "url/url_canon_util.h"

namespace url {
namespace {

// Counts the Resize calls of an inline buffer.
class CountingOutput : public RawCanonOutput<64> {
 public:
  // Overrides the virtual call through which the buffer grows, notes the requested capacity and
  // then lets the base do the work.
  void Resize(int32_t new_capacity) override {
    resizes.push_back(new_capacity);
    RawCanonOutput<64>::Resize(new_capacity);
  }
  std::vector<int32_t> resizes;
};

std::string Text(const CanonOutputT<char>& out) { return std::string(out.Data(), out.Length()); }

TEST(CanonOutput, InlineBufferGrowsByDoublingOnlyWhenFull) {
  CountingOutput out;
  // 64 characters fill the inline room exactly; the next one is the first to need more.
  for (int i = 0; i < 64; ++i) out.Push('a');
  EXPECT_TRUE(out.resizes.empty());
  out.Push('b');
  EXPECT_EQ(out.resizes, std::vector<int32_t>{128});
  EXPECT_EQ(out.Length(), 65);
  EXPECT_EQ(Text(out), std::string(64, 'a') + "b");

  // An append that needs more than one doubling doubles until it fits.
  out.Append(std::string(300, 'c').data(), 300);
  // 65 + 300 = 365 passes 128 and 256, yet a single request for 512 is expected, not one per
  // doubling.
  EXPECT_EQ(out.resizes, (std::vector<int32_t>{128, 512}));
  EXPECT_EQ(out.Length(), 365);
  EXPECT_EQ(out.At(364), 'c');
}

TEST(CanonOutput, ReserveAtLeastAddsSlackAndResizeKeepsThePrefix) {
  CountingOutput out;
  out.ReserveAtLeast(64);
  EXPECT_TRUE(out.resizes.empty());
  out.ReserveAtLeast(100);
  EXPECT_EQ(out.resizes, std::vector<int32_t>{108});
  out.Append("abcdef", 6);
  out.Resize(4);
  EXPECT_EQ(Text(out), "abcd");
  out.SetLength(2);
  EXPECT_EQ(Text(out), "ab");
}

TEST(CanonOutput, StdStringOutputWritesInPlace) {
  std::string text;
  StdStringCanonOutput out(&text);
  // An empty string gives no room at all, so the first Push has to grow it, to 32.
  EXPECT_EQ(out.Capacity(), 0);
  EXPECT_EQ(out.Data(), nullptr);
  out.Push('x');
  EXPECT_EQ(out.Capacity(), 32);
  for (int i = 0; i < 40; ++i) out.Push('y');
  // The 41 characters have outgrown those 32. The string is compared after Finish, when it must
  // hold exactly the written text.
  out.Finish();
  EXPECT_EQ(text, "x" + std::string(40, 'y'));

  // A second output over the same string appends after its content.
  StdStringCanonOutput more(&text);
  EXPECT_EQ(more.Length(), 41);
  more.Append("zz", 2);
  more.Finish();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.substr(41), "zz");
}

// An output that claims the largest capacity without holding memory, to
// reach the growth limit.
class FullAtLimitOutput : public CanonOutputT<char> {
 public:
  // A length equal to the capacity makes any further write ask for growth first.
  FullAtLimitOutput() {
    capacity_ = int32_t{1} << 30;
    length_ = capacity_;
  }
  void Resize(int32_t) override { ++resizes; }
  int resizes = 0;
};

TEST(CanonOutput, GrowthGivesUpSilentlyAtTwoToTheThirty) {
  FullAtLimitOutput out;
  out.Push('x');
  out.Append("abc", 3);
  out.Insert(0, "25", 2);
  // Each of the three writes needs room beyond the limit and must be dropped before Resize is even
  // tried.
  EXPECT_EQ(out.resizes, 0);
  EXPECT_EQ(out.Length(), int32_t{1} << 30);
}

TEST(CanonOutput, InsertMovesTheTail) {
  RawCanonOutput<4> out;
  out.Append("%00", 3);
  // 3 + 2 characters exceed the capacity of 4, so this insertion both grows the buffer and shifts
  // "00".
  out.Insert(1, "25", 2);
  EXPECT_EQ(Text(out), "%2500");
}

TEST(CanonUtil, CharClassTable) {
  const std::string query_excluded = " \"#'<>";
  for (int c = 0; c < 256; ++c) {
    const bool printable = c > 0x20 && c < 0x7F;
    // The expected set is worked out from the excluded characters, not from the ranges that build
    // the table, so a slip in a range shows up.
    const bool query = printable && query_excluded.find(static_cast<char>(c)) == std::string::npos;
    EXPECT_EQ(IsCharOfClass(static_cast<unsigned char>(c), kQueryChar), query) << c;
  }
  for (char c : std::string("/:;=?@[\\]^`{|}")) EXPECT_FALSE(IsCharOfClass(c, kUserInfoChar)) << c;
  for (char c : std::string("!$%&()*+,-.09AZ_az~"))
    EXPECT_TRUE(IsCharOfClass(c, kUserInfoChar)) << c;
  for (char c : std::string(".09AFafxX")) EXPECT_TRUE(IsCharOfClass(c, kIPv4Char)) << c;
  EXPECT_FALSE(IsCharOfClass('g', kIPv4Char));
  EXPECT_TRUE(IsCharOfClass('7', kOctalChar));
  EXPECT_FALSE(IsCharOfClass('8', kOctalChar));
  // The low byte of 0x0130 is 0x30, "0", so narrowing the unit before the lookup would wrongly
  // find a digit.
  EXPECT_FALSE(IsCharOfClass(u'\u0130', kHexChar));  // 16-bit units above 0x7F have no class
}

TEST(CanonUtil, DecodePercent) {
  struct Case {
    std::string text;
    bool decodes;
    // In "%%41" a valid escape starts at index 1, but decoding looks just at the given index.
    unsigned char byte;
  } cases[] = {{"%41", true, 'A'}, {"%2f", true, '/'}, {"%fF", true, 0xFF}, {"%4", false, 0},
               {"%4g", false, 0},  {"%%41", false, 0}, {"x41", false, 0}};
  for (const Case& c : cases) {
    int32_t index = 0;
    unsigned char byte = 0;
    EXPECT_EQ(DecodePercent(c.text.data(), &index, static_cast<int32_t>(c.text.size()), &byte),
              c.decodes)
        << c.text;
    EXPECT_EQ(index, c.decodes ? 2 : 0) << c.text;
    if (c.decodes) {
      EXPECT_EQ(byte, c.byte) << c.text;
    }
  }
  // The end bounds the digits; 16-bit digits must be ASCII.
  int32_t index = 0;
  unsigned char byte;
  EXPECT_FALSE(DecodePercent("%41", &index, 2, &byte));
  // 0x0131 would become "1" if cut to eight bits.
  const char16_t wide[] = {u'%', u'4', 0x0131};
  EXPECT_FALSE(DecodePercent(wide, &index, 3, &byte));
}

// Reads every code point of `bytes` as the canonicalisers do.
std::vector<std::pair<uint32_t, bool>> ReadAll(const std::string& bytes) {
  std::vector<std::pair<uint32_t, bool>> points;
  const int32_t end = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < end; ++i) {
    uint32_t cp;
    const bool ok = ReadCodePoint(bytes.data(), &i, end, &cp);
    points.emplace_back(cp, ok);
  }
  return points;
}

TEST(CanonUtil, ReadCodePointUtf8) {
  using Points = std::vector<std::pair<uint32_t, bool>>;
  EXPECT_EQ(ReadAll("a\xC3\xA9"), (Points{{'a', true}, {0xE9, true}}));
  EXPECT_EQ(ReadAll("\xF0\x9F\x98\x80"), (Points{{0x1F600, true}}));
  // 0xA0 is above the 0x9F allowed after 0xED, so 0xED is consumed alone, and the two trailing
  // bytes then fail one by one.
  EXPECT_EQ(ReadAll("\xED\xA0\x80"), (Points{{0xFFFD, false}, {0xFFFD, false}, {0xFFFD, false}}));
  EXPECT_EQ(ReadAll("\xEF\xBF\xBF"), (Points{{0xFFFD, false}}));  // U+FFFF
  EXPECT_EQ(ReadAll("\xEF\xB7\x90"), (Points{{0xFFFD, false}}));  // U+FDD0
  EXPECT_EQ(ReadAll("\xEF\xB7\xB0"), (Points{{0xFDF0, true}}));
  // 0x90 after 0xF4 would pass 0x10FFFF, so each of the four bytes fails separately.
  EXPECT_EQ(ReadAll("\xF4\x90\x80\x80"),
            (Points{{0xFFFD, false}, {0xFFFD, false}, {0xFFFD, false}, {0xFFFD, false}}));
  EXPECT_EQ(ReadAll("\xC0\xAF"), (Points{{0xFFFD, false}, {0xFFFD, false}}));  // overlong
  // A truncated sequence consumes its well-formed beginning only.
  EXPECT_EQ(ReadAll("\xE2\x82x"), (Points{{0xFFFD, false}, {'x', true}}));
  EXPECT_EQ(ReadAll("\xE2\x82"), (Points{{0xFFFD, false}}));
}

TEST(CanonUtil, ReadCodePointUtf16) {
  // Six units make five points: a pair, a low surrogate alone, a high one followed by "x", "x"
  // itself, and a noncharacter.
  const char16_t pair[] = {0xD83D, 0xDE00, 0xDC00, 0xD800, u'x', 0xFFFE};
  std::vector<std::pair<uint32_t, bool>> points;
  for (int32_t i = 0; i < 6; ++i) {
    uint32_t cp;
    const bool ok = ReadCodePoint(pair, &i, 6, &cp);
    points.emplace_back(cp, ok);
  }
  EXPECT_EQ(points,
            (std::vector<std::pair<uint32_t, bool>>{
                {0x1F600, true}, {0xFFFD, false}, {0xFFFD, false}, {'x', true}, {0xFFFD, false}}));
}

TEST(CanonUtil, EscapingWriters) {
  RawCanonOutput<16> out;
  AppendEscapedOfClass("\xC3\xA9", 2, kQueryChar, out);
  EXPECT_EQ(Text(out), "%C3%A9");
  out.SetLength(0);
  AppendEscapedOfClass("\xFF", 1, kQueryChar, out);
  EXPECT_EQ(Text(out), "%EF%BF%BD");
  out.SetLength(0);
  // The apostrophe is outside the query class and is escaped; "%" is inside and stays.
  AppendEscapedOfClass("a b'%", 5, kQueryChar, out);
  EXPECT_EQ(Text(out), "a%20b%27%");

  out.SetLength(0);
  AppendVisibleForm("a \x7F\x01\xC3\xA9~", 0, 7, out);
  EXPECT_EQ(Text(out), "a%20%7F%01%C3%A9~");
  out.SetLength(0);
  // 0xD800 is followed by "%", which is no low surrogate and must survive as its own character.
  const char16_t wide[] = {u'A', 0xE9, 0xD800, u'%'};
  AppendVisibleForm(wide, 0, 4, out);
  EXPECT_EQ(Text(out), "A%C3%A9%EF%BF%BD%");

  out.SetLength(0);
  AppendUtf8Raw(0x1F600, out);
  // Out of range, so it must add nothing to the four bytes already written.
  AppendUtf8Raw(0x110000, out);
  EXPECT_EQ(Text(out), "\xF0\x9F\x98\x80");
  out.SetLength(0);
  // The largest two-byte value: 0xC0 | 0x1F = 0xDF and 0x80 | 0x3F = 0xBF.
  AppendUtf8PercentEncoded(0x7FF, out);
  EXPECT_EQ(Text(out), "%DF%BF");
}

TEST(CanonUtil, Utf8ToUtf16) {
  RawCanonOutputW<8> out;
  EXPECT_TRUE(Utf8ToUtf16("\xF0\x9F\x98\x80", 4, out));
  EXPECT_EQ(std::u16string(out.Data(), out.Length()), (std::u16string{0xD83D, 0xDE00}));
  RawCanonOutputW<8> bad;
  // The literal is split because "\xFFb" would be read as one longer hexadecimal escape.
  EXPECT_FALSE(
      Utf8ToUtf16("a\xFF"
                  "b",
                  3, bad));
  EXPECT_EQ(std::u16string(bad.Data(), bad.Length()), u"a\uFFFDb");
}

TEST(CanonUtil, EqualsLowercaseAscii) {
  EXPECT_TRUE(EqualsLowercaseAscii("FILE", "file"));
  EXPECT_FALSE(EqualsLowercaseAscii("file", "FILE"));
  EXPECT_TRUE(EqualsLowercaseAscii("", ""));
  EXPECT_FALSE(EqualsLowercaseAscii("fil", "file"));
  // The bytes differ by 0x20, just as "A" and "a" do, but lie outside "A" to "Z".
  EXPECT_FALSE(EqualsLowercaseAscii("f\xC9le", "f\xE9le"));  // only ASCII folds
}

}  // namespace
}  // namespace url
