/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and appending it in the
 * other encoding. The lossy functions put U+FFFD in place of each ill-formed piece, while the Try
 * functions give up at the first one. Both decoders advance the position even on failure, which is
 * what lets the lossy loops end. They read at the position unchecked, so callers must make sure it
 * lies inside the text.
 */
#include "platform/text/utf_conversions.h"

#include <cstdint>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Excludes the surrogates 0xD800 to 0xDFFF, which are not characters by themselves, and anything
// above 0x10FFFF.
bool IsValidCodePoint(char32_t c) { return c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF); }

// Expects a valid code point and does not check it. U+20AC, for example, takes the three-byte
// branch and becomes E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    // The offset leaves 20 bits, split into two halves of ten: U+1F600 becomes 0xF600, then D83D
    // DE00.
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes one code point at *pos and advances past it, or past the maximal
// ill-formed subpart (returning false).
bool DecodeUtf8(std::string_view s, size_t* pos, char32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  size_t i = *pos;
  uint8_t lead = byte(i);
  if (lead < 0x80) {
    *code_point = lead;
    *pos = i + 1;
    return true;
  }
  int trail_count;
  // Some leads narrow the range of the second byte. E0 and F0 raise the lower limit to refuse
  // overlong forms, ED lowers the upper limit to refuse surrogates, and F4 does so to stay within
  // 0x10FFFF.
  uint8_t second_low = 0x80, second_high = 0xBF;
  char32_t value;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray trail
  // bytes and leads above F4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    *pos = i + 1;
    return false;
  }
  ++i;
  for (int k = 0; k < trail_count; ++k, ++i) {
    uint8_t low = k == 0 ? second_low : 0x80;
    uint8_t high = k == 0 ? second_high : 0xBF;
    // The offending byte is not consumed: E2 82 41 fails once for the first two bytes, and 41 is
    // then decoded as a letter.
    if (i >= s.size() || byte(i) < low || byte(i) > high) {
      *pos = i;
      return false;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  *pos = i;
  *code_point = value;
  return IsValidCodePoint(value);
}

// Decodes one code point from UTF-16 at *pos; false for a lone surrogate,
// which consumes one unit.
bool DecodeUtf16(std::u16string_view s, size_t* pos, char32_t* code_point) {
  char16_t unit = s[*pos];
  ++*pos;
  if (unit < 0xD800 || unit > 0xDFFF) {
    *code_point = unit;
    return true;
  }
  // A high surrogate without a low one after it consumes only itself, so the following unit is
  // decoded in its own right.
  if (unit <= 0xDBFF && *pos < s.size() && s[*pos] >= 0xDC00 && s[*pos] <= 0xDFFF) {
    *code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (s[*pos] - 0xDC00);
    ++*pos;
    return true;
  }
  return false;
}

}  // namespace

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  // Guesses from the first unit: one byte each for ASCII, otherwise three, the most a single unit
  // can need. A wrong guess costs only memory or a reallocation.
  out.reserve(text[0] < 0x80 ? text.size() : text.size() * 3);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (!DecodeUtf16(text, &pos, &c)) c = kReplacement;
    AppendUtf8(c, &out);
  }
  return out;
}

std::string Utf16ToUtf8Lossy(const char16_t* text, size_t length) {
  return Utf16ToUtf8Lossy(std::u16string_view(text, length));
}

std::u16string Utf8ToUtf16Lossy(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  out.reserve(static_cast<uint8_t>(text[0]) < 0x80 ? text.size() : text.size() / 2);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (!DecodeUtf8(text, &pos, &c)) c = kReplacement;
    AppendUtf16(c, &out);
  }
  return out;
}

std::u16string Utf8ToWideLossy(std::string_view text) { return Utf8ToUtf16Lossy(text); }

std::optional<std::u16string> TryUtf8ToWide(const std::string& text) {
  std::u16string out;
  // Always enough, since no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    // Output converted so far is dropped, so callers never see a partial result.
    if (!DecodeUtf8(text, &pos, &c)) return std::nullopt;
    AppendUtf16(c, &out);
  }
  return out;
}

std::optional<std::string> TryWideToUtf8(std::u16string_view text) {
  std::string out;
  // Only a lower bound: units from 0x80 up need more bytes, and the string then grows.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (!DecodeUtf16(text, &pos, &c)) return std::nullopt;
    AppendUtf8(c, &out);
  }
  return out;
}

}  // namespace platform::text
