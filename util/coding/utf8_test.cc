/*
 * Checks the UTF-8 validator in three forms: over one contiguous range, over hand-made chunks, and
 * over a real cord. Fixed cases pin the boundaries of each sequence length, and random strings are
 * compared with ReferencePrefix, which decodes code points instead of testing byte ranges. The
 * chunked tests then use the whole-string answer as their own reference, so they rely on the
 * contiguous validator being right. The generators have fixed seeds, so a failure repeats.
 */
#include "util/coding/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "keel/cord/cord.h"

namespace {

// A plain decoder: decodes each code point and rejects what Unicode
// forbids, written independently of the validator's lead-byte table.
size_t ReferencePrefix(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    int len;
    uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end is reported at its lead byte, the same offset the validator
    // gives.
    if (i + static_cast<size_t>(len) > s.size()) return i;
    for (int k = 1; k < len; ++k) {
      uint8_t c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0 with len 2,
    // below 0x80, so it is rejected.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len]) return i;                // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return i;  // surrogate
    if (cp > 0x10FFFF) return i;                 // out of range
    i += static_cast<size_t>(len);
  }
  return s.size();
}

TEST(Utf8Test, EdgeCases) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, long enough for the word loop", true},
      {"\xC0\x80", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\x80", false},
      {"\xEF\xBF\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xE2\x82", false},
      {"\xE2\x82\xAC", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"abcdefgh\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::IsStructurallyValid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
  std::string s = "abc\xE2\x82";
  EXPECT_EQ(SpanStructurallyValidUTF8(s.data(), s.size()), 3u);
}

TEST(Utf8Test, RandomBytesAgainstReferenceDecoder) {
  std::mt19937 rng(17);
  // Bytes drawn to hit every lead-byte class and boundary often.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int iter = 0; iter < 200000; ++iter) {
    // Up to 23 bytes, so the 8-byte skip can take at most two steps before the bytewise loops
    // finish the string.
    size_t n = rng() % 24;
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      uint32_t r = rng();
      if (r % 4 == 0) {
        s += 'a';  // runs of ASCII exercise the 8-byte skip
      } else if (r % 4 == 1) {
        // The low two bits chose this branch, so the byte comes from higher bits to stay
        // independent of that choice.
        s += static_cast<char>(r >> 8);
      } else {
        s += static_cast<char>(interesting[(r >> 8) % sizeof(interesting)]);
      }
    }
    size_t want = ReferencePrefix(s);
    ASSERT_EQ(SpanStructurallyValidUTF8(s.data(), s.size()), want) << testing::PrintToString(s);
    ASSERT_EQ(utf8::IsStructurallyValid(s), want == s.size());
  }
}

// Feeds chunks as a cord's chunk walk would.
bool ValidChunks(const std::vector<std::string>& chunks) {
  utf8::ChunkedValidator v;
  for (const std::string& c : chunks) {
    if (!v.Feed(c)) return false;
  }
  return v.Done();
}

TEST(Utf8Test, ChunkedValidation) {
  EXPECT_TRUE(ValidChunks({}));
  // F0 is carried, the short chunk 9F extends the carry to two bytes, and 98 80 then fills it to
  // four, leaving nothing for FeedWithoutCarry.
  EXPECT_TRUE(ValidChunks({"a\xF0", "\x9F", "\x98\x80"}));
  EXPECT_FALSE(ValidChunks({"a\xF0\x9F"}));
  // The carry C3 borrows A9, x and y to reach four bytes, all valid, so only z is left to scan.
  EXPECT_TRUE(ValidChunks({"\xC3", "\xA9xyz", "", "\xE2\x82", "\xAC"}));
  // Feed() still returns true here: the two bytes are too few for the four-byte check and stay in
  // the carry, so Done() is what fails.
  EXPECT_FALSE(ValidChunks({"\xC3", "A"}));
  EXPECT_FALSE(ValidChunks({"\xED", "\xA0\x80"}));
  // Four or more bytes after the valid prefix fail at once.
  utf8::ChunkedValidator v;
  EXPECT_FALSE(v.Feed("ab\x80\x80\x80\x80"));
  // The failure is sticky: good text after it is refused too.
  EXPECT_FALSE(v.Feed("fine"));
  EXPECT_FALSE(v.Done());

  // Every split of random strings into up to four chunks agrees with the
  // whole-string answer.
  std::mt19937 rng(23);
  const char* pieces[] = {"a",    "\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                          "\x80", "\xED\xA0\x80", "\xF4\x90"};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    int n = static_cast<int>(rng() % 6);
    // The modulus must match the number of entries in pieces.
    for (int i = 0; i < n; ++i) s += pieces[rng() % 7];
    std::vector<std::string> chunks;
    size_t pos = 0;
    while (pos < s.size()) {
      // At least one byte, so the loop ends; substr() shortens the last chunk when len runs past
      // the end.
      size_t len = 1 + rng() % 5;
      chunks.push_back(s.substr(pos, len));
      pos += len;
    }
    ASSERT_EQ(ValidChunks(chunks), utf8::IsStructurallyValid(s)) << testing::PrintToString(s);
  }
}

TEST(Utf8Test, Cord) {
  keel::Cord c;
  // No chunks are fed, and a fresh validator is already done.
  EXPECT_TRUE(utf8::IsStructurallyValidCord(c));
  // Chunks above the inline size, so that the cord really holds several,
  // each ending inside a multi-byte sequence.
  std::string head = std::string(600, 'a') + "\xF0";
  std::string mid = std::string(1, '\x9F');
  c.Append(keel::Cord(head));
  c.Append(keel::Cord(mid));
  // F0 9F is a valid beginning but still lacks two bytes.
  EXPECT_FALSE(utf8::IsStructurallyValidCord(c));
  c.Append(keel::Cord("\x98\x80" + std::string(600, 'b')));
  size_t chunks = 0;
  for (std::string_view chunk : c.Chunks()) {
    (void)chunk;
    ++chunks;
  }
  // Only a lower bound: the test needs a chunk boundary, not a particular layout of the appended
  // pieces.
  EXPECT_GE(chunks, 2u);
  EXPECT_TRUE(utf8::IsStructurallyValidCord(c));
  c.Append("\xC0\x80");
  EXPECT_FALSE(utf8::IsStructurallyValidCord(c));
}

}  // namespace
