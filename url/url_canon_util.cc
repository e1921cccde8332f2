/*
 * Decodes UTF-8 and UTF-16 one code point at a time and writes the results as raw UTF-8,
 * percent-escapes or UTF-16. The converting loops pass their own index to ReadCodePoint, which
 * leaves it on the last unit consumed, so the loop step lands on the next sequence. Bad input is
 * not dropped: the reader stores U+FFFD together with its false result, and the writers emit that
 * replacement.
 */
#include "url/url_canon_util.h"

namespace url {
namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Whether a code point is a Unicode character: not a surrogate, not one of
// U+FDD0-U+FDEF, and not U+xxFFFE or U+xxFFFF.
bool IsUnicodeCharacter(uint32_t cp) {
  if (cp < 0xD800) return true;
  if (cp >= 0xE000 && cp <= 0xFDCF) return true;
  // The mask clears bit 0, so one comparison catches both noncharacters at the end of a plane:
  // 0x1FFFE and 0x1FFFF both give 0xFFFE.
  return cp >= 0xFDF0 && cp <= 0x10FFFF && (cp & 0xFFFE) != 0xFFFE;
}

// Stores a value on failure too, so callers may use *code_point without looking at the result.
bool Accept(uint32_t cp, uint32_t* code_point) {
  if (IsUnicodeCharacter(cp)) {
    *code_point = cp;
    return true;
  }
  *code_point = kReplacementCharacter;
  return false;
}

// Writes the UTF-8 bytes of a code point through `write`.
template <typename Write>
void EncodeUtf8(uint32_t cp, Write write) {
  // A value above 0x10FFFF matches no branch and writes nothing. Surrogates are not filtered here;
  // they would come out as three bytes.
  if (cp < 0x80) {
    write(static_cast<unsigned char>(cp));
  } else if (cp < 0x800) {
    write(static_cast<unsigned char>(0xC0 | (cp >> 6)));
    write(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    write(static_cast<unsigned char>(0xE0 | (cp >> 12)));
    write(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    write(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    write(static_cast<unsigned char>(0xF0 | (cp >> 18)));
    write(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
    write(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    write(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  }
}

template <typename T>
void AppendVisibleFormImpl(const T* text, int32_t begin, int32_t end, CanonOutputT<char>& out) {
  for (int32_t i = begin; i < end; ++i) {
    const uint32_t unit = static_cast<std::make_unsigned_t<T>>(text[i]);
    if (unit >= 0x80) {
      uint32_t cp;
      ReadCodePoint(text, &i, end, &cp);
      AppendUtf8PercentEncoded(cp, out);
    } else if (unit <= 0x20 || unit == 0x7F) {
      AppendPercentByte(static_cast<unsigned char>(unit), out);
    } else {
      out.Push(static_cast<char>(unit));
    }
  }
}

}  // namespace

bool ReadCodePoint(const char* text, int32_t* index, int32_t end, uint32_t* code_point) {
  const auto byte = [text](int32_t i) { return static_cast<unsigned char>(text[i]); };
  const int32_t start = *index;
  // Read before any comparison with end, so the caller must pass *index < end.
  const unsigned char lead = byte(start);
  if (lead < 0x80) return Accept(lead, code_point);

  int trail_count;
  unsigned char first_low = 0x80;
  unsigned char first_high = 0xBF;
  uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    cp = lead & 0x0F;
    // 0xE0 followed by 0x80-0x9F would be an overlong form of a value below 0x800; 0xED followed
    // by 0xA0-0xBF would encode a surrogate.
    if (lead == 0xE0) first_low = 0xA0;
    if (lead == 0xED) first_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    cp = lead & 0x07;
    // The same for four bytes: 0xF0 needs 0x90 to reach 0x10000, and 0xF4 0x90 would already start
    // at 0x110000.
    if (lead == 0xF0) first_low = 0x90;
    if (lead == 0xF4) first_high = 0x8F;
  } else {
    *code_point = kReplacementCharacter;
    return false;
  }

  int32_t i = start;
  for (int t = 0; t < trail_count; ++t) {
    const unsigned char low = t == 0 ? first_low : 0x80;
    const unsigned char high = t == 0 ? first_high : 0xBF;
    // The byte that does not fit stays unread: 0xE2 0x82 "x" gives one U+FFFD, and the next call
    // sees "x".
    if (i + 1 >= end || byte(i + 1) < low || byte(i + 1) > high) {
      *index = i;
      *code_point = kReplacementCharacter;
      return false;
    }
    ++i;
    // For 0xF0 0x9F 0x98 0x80 the value goes from 0 to 0x1F, 0x7D8 and 0x1F600.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  *index = i;
  return Accept(cp, code_point);
}

bool ReadCodePoint(const char16_t* text, int32_t* index, int32_t end, uint32_t* code_point) {
  const uint32_t unit = text[*index];
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (*index + 1 < end) {
      const uint32_t low = text[*index + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++*index;
        // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return Accept(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), code_point);
      }
    }
    *code_point = kReplacementCharacter;
    return false;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    *code_point = kReplacementCharacter;
    return false;
  }
  return Accept(unit, code_point);
}

template <typename T>
void AppendUtf8PercentEncoded(uint32_t code_point, CanonOutputT<T>& out) {
  EncodeUtf8(code_point, [&out](unsigned char b) { AppendPercentByte(b, out); });
}
// The template body is in a source file, so other files can link only to the character types
// instantiated here.
template void AppendUtf8PercentEncoded(uint32_t, CanonOutputT<char>&);
template void AppendUtf8PercentEncoded(uint32_t, CanonOutputT<char16_t>&);

void AppendUtf8Raw(uint32_t code_point, CanonOutputT<char>& out) {
  EncodeUtf8(code_point, [&out](unsigned char b) { out.Push(static_cast<char>(b)); });
}

void AppendEscapedOfClass(const char* text, int32_t n, CharClass char_class,
                          CanonOutputT<char>& out) {
  for (int32_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      uint32_t cp;
      ReadCodePoint(text, &i, n, &cp);
      AppendUtf8PercentEncoded(cp, out);
    } else if (IsCharOfClass(byte, char_class)) {
      out.Push(static_cast<char>(byte));
    } else {
      AppendPercentByte(byte, out);
    }
  }
}

void AppendVisibleForm(const char* text, int32_t begin, int32_t end, CanonOutputT<char>& out) {
  AppendVisibleFormImpl(text, begin, end, out);
}

void AppendVisibleForm(const char16_t* text, int32_t begin, int32_t end, CanonOutputT<char>& out) {
  AppendVisibleFormImpl(text, begin, end, out);
}

bool Utf8ToUtf16(const char* text, int32_t n, CanonOutputT<char16_t>& out) {
  bool success = true;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t cp;
    if (!ReadCodePoint(text, &i, n, &cp)) success = false;
    if (cp <= 0xFFFF) {
      out.Push(static_cast<char16_t>(cp));
    } else {
      // 0xD7C0 is 0xD800 - (0x10000 >> 10), which folds the subtraction of 0x10000 into the
      // constant: 0x1F600 gives 0x7D + 0xD7C0 = 0xD83D, then 0x200 | 0xDC00 = 0xDE00.
      out.Push(static_cast<char16_t>((cp >> 10) + 0xD7C0));
      out.Push(static_cast<char16_t>((cp & 0x3FF) | 0xDC00));
    }
  }
  return success;
}

bool EqualsLowercaseAscii(std::string_view text, std::string_view literal) {
  // Equal sizes keep literal[i] in range below.
  if (text.size() != literal.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != literal[i]) return false;
  }
  return true;
}

}  // namespace url
