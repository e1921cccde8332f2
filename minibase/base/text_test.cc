/*
 * Pins down the text helpers: printf-style formatting with its allocation count and error
 * preservation, and conversion between UTF-8 and UTF-16. The conversion tests run over tables of
 * input and expected output. The lossy functions must put U+FFFD in place of malformed pieces,
 * while the strict ones must return no value at all for the same kind of input.
 */
#include <cerrno>
#include <cstdarg>
#include <string>

#include <gtest/gtest.h>

#include "minibase/base/format_string.h"
#include "minibase/base/last_error_saver.h"
#include "minibase/base/utf_conversions.h"
#include "platform/last_error.h"
#include "testing/counting_allocator.h"

namespace base {
namespace {

TEST(FormatStringTest, ShortAndLongTexts) {
  EXPECT_EQ(FormatString("%s (%u)", "text", 5u), "text (5)");
  EXPECT_EQ(FormatString("%s", ""), "");
  std::string long_text(2000, 'x');
  long_text[1999] = 'y';
  EXPECT_EQ(FormatString("%s", long_text.c_str()), long_text);
  // 1023 characters and the terminator take exactly 1024 bytes; the line with the added "!" needs
  // one byte more, so both sides of that boundary are covered.
  std::string exact(1023, 'a');
  EXPECT_EQ(FormatString("%s", exact.c_str()), exact);
  EXPECT_EQ(FormatString("%s!", exact.c_str()), exact + "!");
}

TEST(FormatStringTest, OnlyTextsPastTheStackBufferAllocateABuffer) {
  const std::string medium(500, 'm');
  const std::string large(2000, 'l');
  {
    // The counter starts after the inputs are built, so their own allocations stay out of the
    // count.
    mv_testing::AllocationCounter counter;
    std::string text = FormatString("%s", medium.c_str());
    EXPECT_EQ(counter.allocations(), 1);  // the result itself
  }
  {
    mv_testing::AllocationCounter counter;
    std::string text = FormatString("%s", large.c_str());
    EXPECT_EQ(counter.allocations(), 2);  // one buffer, then the result
    EXPECT_EQ(text, large);
  }
}

TEST(FormatStringTest, ErrorsAreZeroWhileFormattingAndRestoredAfter) {
  // Nonzero values that differ from each other and from those set inside the scope, so a value
  // that was not restored, or was swapped, shows up.
  errno = EBADF;
  platform::SetLastError(77);
  {
    LastErrorSaver saver;
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(platform::GetLastError(), 0u);
    // Changed inside the scope on purpose: the destructor must overwrite these, not merely leave
    // the old values alone.
    errno = EINVAL;
    platform::SetLastError(5);
  }
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform::GetLastError(), 77u);
  FormatString("%d", 1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform::GetLastError(), 77u);
}

// Declared apart from the definition because GCC takes the attribute only on a declaration. It has
// the compiler check the arguments from the fourth on against the format, the third.
int CallFormatToBuffer(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// FormatToBuffer takes a va_list, which only a variadic function can make, hence this wrapper.
int CallFormatToBuffer(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatToBuffer(out, size, format, args);
  va_end(args);
  return n;
}

TEST(FormatStringTest, FormatToBufferFollowsTheSnprintfContract) {
  char buffer[4];
  // The result is the full length, 6, though only three characters and the terminator fit in the
  // four bytes.
  EXPECT_EQ(CallFormatToBuffer(buffer, sizeof(buffer), "%s", "abcdef"), 6);
  EXPECT_STREQ(buffer, "abc");
  // With size 0 nothing is written, so a null buffer serves to measure the text.
  EXPECT_EQ(CallFormatToBuffer(nullptr, 0, "%d", 12345), 5);
  EXPECT_EQ(CallFormatToBuffer(buffer, sizeof(buffer), "%d", 7), 1);
  EXPECT_STREQ(buffer, "7");
}

// A surrogate without its partner becomes one U+FFFD (EF BF BD) and the next unit is read afresh.
// In D800 D800 DC00 the first unit stands alone, and the other two pair up as U+10000, F0 90 80
// 80.
TEST(LossyConversionTest, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {std::u16string{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
      {std::u16string{0xDC00, u'A'},
       "\xef\xbf\xbd"
       "A"},                                            // lone low surrogate
      {std::u16string{u'A', 0xD800}, "A\xef\xbf\xbd"},  // high surrogate at the end
      {std::u16string{0xD800, u'B'},
       "\xef\xbf\xbd"
       "B"},  // high not followed by low
      {std::u16string{0xD800, 0xD800, 0xDC00}, "\xef\xbf\xbd\xf0\x90\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8Lossy(c.in), c.out);
  const char16_t raw[] = u"xy";
  // The explicit length ends the input before the terminator does.
  EXPECT_EQ(Utf16ToUtf8Lossy(raw, 1), "x");
}

// A maximal subpart is the longest start of a valid sequence. E2 82 is one, so it gives a single
// U+FFFD; after E0 only A0 to BF may follow, so E0 80 gives two.
TEST(LossyConversionTest, Utf8ToUtf16ReplacesEachMaximalSubpart) {
  const std::u16string r(1, 0xFFFD);
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", std::u16string{0xD83D, 0xDE00}},
      {"\xe0\x80\x41", r + r + u"A"},       // E0 then 80 are separate pieces
      {"\xed\xa0\x80", r + r + r},          // encoded surrogate
      {"\xc0\xaf", r + r},                  // C0 is never a lead
      {"\xe2\x82", r},                      // truncated at the end
      {"\xe2\x82\x41", r + u"A"},           // truncated before a letter
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x90\x80", r},
      {"\xff", r},
      {"\xef\xbf\xbf", std::u16string(1, 0xFFFF)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16Lossy(c.in), c.out);
    EXPECT_EQ(Utf8ToWideLossy(c.in), c.out);
  }
}

TEST(StrictConversionTest, AllOrNothing) {
  EXPECT_EQ(TryUtf8ToWide(""), std::u16string());
  EXPECT_EQ(TryUtf8ToWide("a\xc3\xa9"), u"a\u00e9");
  EXPECT_EQ(TryUtf8ToWide("\xf0\x9f\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  // In order: a truncated sequence, an overlong form, an encoded surrogate, a value above
  // U+10FFFF, and a stray continuation byte after good text, which must not yield "ab".
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\x80"}) {
    EXPECT_FALSE(TryUtf8ToWide(bad).has_value()) << bad;
  }
  EXPECT_EQ(TryWideToUtf8(u""), std::string());
  EXPECT_EQ(TryWideToUtf8(u"\u00e9"), "\xc3\xa9");
  EXPECT_EQ(TryWideToUtf8(std::u16string{0xD83D, 0xDE00}), "\xf0\x9f\x98\x80");
  EXPECT_FALSE(TryWideToUtf8(std::u16string{u'a', 0xD800}).has_value());
  EXPECT_FALSE(TryWideToUtf8(std::u16string{0xDC00}).has_value());
}

}  // namespace
}  // namespace base
