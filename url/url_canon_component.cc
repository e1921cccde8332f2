// The component writers: scheme, user information, port, path, file path,
// query and ref.
#include <array>

#include "url/url_canon.h"
#include "url/url_canon_util.h"
#include "url/url_parse.h"

namespace url {
namespace {

// Treatment of each byte inside a path.
enum PathCharBits : uint8_t {
  // Without this bit CanonPathSegments copies the byte at once and skips its other tests, so a
  // byte that needs treatment must carry it.
  kPathSpecial = 1,   // needs handling beyond copying
  kPathEscape = 2,    // written as an escape
  kPathUnescape = 4,  // an escape of it is decoded
  kPathInvalid = 8,
};

// Entries left at 0, such as "/" and "!", are copied when raw, and their escapes stay escapes:
// decoding "%2F" would add a path separator.
constexpr std::array<uint8_t, 256> BuildPathCharTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0x01; c <= 0x20; ++c) table[static_cast<size_t>(c)] = kPathSpecial | kPathEscape;
  for (int c = 0x7F; c <= 0xFF; ++c) table[static_cast<size_t>(c)] = kPathSpecial | kPathEscape;
  // "%" and "\" are listed to take them off the fast copy path; CanonPathSegments handles both
  // before it reaches its plain escaping branch.
  for (char c : std::string_view("\"#%<>?\\^`{|}")) {
    table[static_cast<unsigned char>(c)] = kPathSpecial | kPathEscape;
  }
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = kPathUnescape;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = kPathUnescape;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = kPathUnescape;
  for (char c : std::string_view("-_~")) table[static_cast<unsigned char>(c)] = kPathUnescape;
  // "." has no kPathUnescape bit because DotLengthAt recognises "%2E" before the general decoding
  // is tried.
  table['.'] = kPathSpecial;
  table[0] = kPathSpecial | kPathInvalid;
  return table;
}

constexpr std::array<uint8_t, 256> kPathCharTable = BuildPathCharTable();

// The length of a dot at text[i] ("." or "%2E" / "%2e"), 0 when none.
int32_t DotLengthAt(const char* text, int32_t i, int32_t end) {
  if (i >= end) return 0;
  if (text[i] == '.') return 1;
  if (text[i] == '%' && i + 2 < end && text[i + 1] == '2' &&
      (text[i + 2] == 'E' || text[i + 2] == 'e')) {
    return 3;
  }
  return 0;
}

// Removes the last segment of the output, which ends with "/": cuts just
// after the previous "/" above path_start, or just after path_start. Nothing
// changes when that final "/" is at path_start.
void RemoveLastSegment(int32_t path_start, CanonOutputT<char>& out, int32_t* last_bare_percent) {
  const int32_t final_slash = out.Length() - 1;
  if (final_slash <= path_start) return;
  // In "/a/b/" with path_start 0, the scan from index 3 finds the "/" at 2 and cuts to "/a/". In
  // "/a/" it finds none above path_start, and the cut at 1 leaves "/".
  int32_t cut = path_start + 1;
  for (int32_t k = final_slash - 1; k > path_start; --k) {
    if (out.At(k) == '/') {
      cut = k + 1;
      break;
    }
  }
  out.SetLength(cut);
  // A bare "%" that was cut away can no longer start an escape.
  if (*last_bare_percent >= cut) *last_bare_percent = -1;
}

// Run after a decoded unreserved byte was written: when it completes an
// escape with an earlier bare "%" ("%%30%30" would otherwise become "%00"),
// that "%" becomes "%25". `next` is the next input position.
void GuardNestedEscape(const char* text, int32_t next, int32_t end, int32_t bare_percent,
                       CanonOutputT<char>& out) {
  // For "%%30%30" the bare "%" is at 0. The first decoded "0" gives "%0", and the "%" that follows
  // in the input completes nothing. The second gives "%00", which is an escape, so "25" goes in
  // after the "%" and the result is "%2500".
  if (bare_percent < 0) return;
  const int32_t length = out.Length();
  if (bare_percent < length - 3) return;
  // A raw next byte is copied without another call to this function, so it has to be tested now:
  // in "%%341" the output "%4" and the coming "1" would form "%41". The "%" is guarded first and
  // the path ends as "%2541".
  if (bare_percent == length - 2 && next < end && static_cast<unsigned char>(text[next]) < 0x80) {
    out.Push(text[next]);  // looked at for the test only
  }
  const bool makes_escape = bare_percent + 2 < out.Length() && out.At(bare_percent) == '%' &&
                            IsCharOfClass(out.At(bare_percent + 1), kHexChar) &&
                            IsCharOfClass(out.At(bare_percent + 2), kHexChar);
  // Takes the looked-at byte off again, since the main loop writes it in its own turn.
  out.SetLength(length);
  if (makes_escape) out.Insert(bare_percent + 1, "25", 2);
}

}  // namespace

bool CanonScheme(const char* text, ComponentSpan scheme, CanonOutputT<char>& out,
                 ComponentSpan& out_span) {
  out_span.begin = out.Length();
  if (scheme.length <= 0) {
    out_span.length = 0;
    out.Push(':');
    return false;
  }
  bool success = true;
  const int32_t end = scheme.end();
  for (int32_t i = scheme.begin; i < end; ++i) {
    const char c = text[i];
    if (IsAsciiAlpha(c)) {
      out.Push(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (i != scheme.begin && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      out.Push(c);
    } else if (c == '%') {
      // Kept as it came, so that an escape in a bad scheme is not escaped a second time.
      out.Push(c);
      success = false;
    } else {
      uint32_t cp;
      ReadCodePoint(text, &i, end, &cp);
      AppendUtf8PercentEncoded(cp, out);
      success = false;
    }
  }
  out_span.length = out.Length() - out_span.begin;
  out.Push(':');
  return success;
}

bool CanonUserInfo(const char* text, ComponentSpan username, ComponentSpan password,
                   CanonOutputT<char>& out, ComponentSpan& out_username,
                   ComponentSpan& out_password) {
  if (!username.is_nonempty() && !password.is_nonempty()) {
    out_username.reset();
    out_password.reset();
    return true;
  }
  out_username.begin = out.Length();
  if (username.is_nonempty()) {
    AppendEscapedOfClass(text + username.begin, username.length, kUserInfoChar, out);
  }
  // With a password but no user name the user name span is present with length 0, and the text
  // reads ":password@".
  out_username.length = out.Length() - out_username.begin;
  if (password.is_nonempty()) {
    out.Push(':');
    out_password.begin = out.Length();
    AppendEscapedOfClass(text + password.begin, password.length, kUserInfoChar, out);
    out_password.length = out.Length() - out_password.begin;
  } else {
    out_password.reset();
  }
  out.Push('@');
  return true;
}

bool CanonPort(const char* text, ComponentSpan port, int32_t default_port, CanonOutputT<char>& out,
               ComponentSpan& out_span) {
  const int32_t number = ReadPortNumber(text, port);
  // An invalid port is a value of its own and passes this test, so it is written below instead of
  // being dropped like an absent one.
  if (number == kPortUnspecified || number == default_port) {
    out_span.reset();
    return true;
  }
  out.Push(':');
  out_span.begin = out.Length();
  if (number == kPortInvalid) {
    AppendVisibleForm(text, port.begin, port.end(), out);
    out_span.length = out.Length() - out_span.begin;
    return false;
  }
  // Five places are enough only while a valid number stays at or below 65535.
  char digits[5];
  int count = 0;
  int32_t rest = number;
  // Digits come out last first: 8081 is stored as 1, 8, 0, 8 and pushed in reverse. The test at
  // the end lets port 0 write its single "0".
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest > 0);
  while (count > 0) out.Push(digits[--count]);
  out_span.length = out.Length() - out_span.begin;
  return true;
}

bool CanonPathSegments(const char* text, ComponentSpan path, int32_t path_start,
                       CanonOutputT<char>& out) {
  bool success = true;
  int32_t last_bare_percent = -1;
  const int32_t end = path.end();
  for (int32_t i = path.begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const uint8_t flags = kPathCharTable[c];
    if (!(flags & kPathSpecial)) {
      out.Push(static_cast<char>(c));
      continue;
    }

    if (const int32_t dot = DotLengthAt(text, i, end); dot > 0) {
      const int32_t length = out.Length();
      // A dot can be a whole segment only right after a "/" in the output. In "a.b" the test fails
      // and the dot is copied; a "\" counts too, since it was written as "/".
      if (length > path_start && out.At(length - 1) == '/') {
        const int32_t after = i + dot;
        if (after == end || IsSlash(text[after])) {
          // `i` lands on the slash, or on `end` for a trailing dot, and the loop's ++i steps past
          // it. The output already ends with "/", so "/a/./b" gives "/a/b" and "/a/." gives "/a/".
          i = after;  // the current segment: drop the dot and its slash
          continue;
        }
        // Either dot may be escaped: "/a/%2e%2E/b" drops "a" and gives "/b".
        if (const int32_t second = DotLengthAt(text, after, end); second > 0) {
          const int32_t after_second = after + second;
          if (after_second == end || IsSlash(text[after_second])) {
            RemoveLastSegment(path_start, out, &last_bare_percent);
            i = after_second;
            continue;
          }
        }
      }
      out.Push('.');
      // Skips the rest of an escaped dot: 2 more bytes for "%2e", none for ".".
      i += dot - 1;
      continue;
    }

    if (c == '\\') {
      out.Push('/');
    } else if (c == '%') {
      unsigned char decoded;
      int32_t last = i;
      if (DecodePercent(text, &last, end, &decoded)) {
        // Only unreserved characters are decoded, so "%41" becomes "A". Other escapes are copied
        // with the case of their hex digits unchanged.
        if (kPathCharTable[decoded] & kPathUnescape) {
          out.Push(static_cast<char>(decoded));
          GuardNestedEscape(text, last + 1, end, last_bare_percent, out);
        } else {
          out.Append(text + i, 3);
          if (decoded == 0) success = false;
        }
        i = last;
      } else {
        // The output position is remembered because bytes decoded later could turn this "%" into
        // the start of an escape.
        last_bare_percent = out.Length();
        out.Push('%');
      }
    } else if (flags & kPathInvalid) {
      out.Append("%00", 3);
      success = false;
    } else {
      // Bytes of 0x80 and above are escaped one by one without a UTF-8 check, so malformed text
      // does not fail a path.
      AppendPercentByte(c, out);
    }
  }
  return success;
}

bool CanonPath(const char* text, ComponentSpan path, CanonOutputT<char>& out,
               ComponentSpan& out_span) {
  out_span.begin = out.Length();
  bool success = true;
  if (path.length <= 0) {
    out.Push('/');
  } else {
    const int32_t path_start = out.Length();
    // Either way the first "/" stands at path_start, where ".." cannot remove it: "../a" becomes
    // "/a".
    if (!IsSlash(text[path.begin])) out.Push('/');
    success = CanonPathSegments(text, path, path_start, out);
  }
  out_span.length = out.Length() - out_span.begin;
  return success;
}

bool CanonFilePath(const char* text, ComponentSpan path, CanonOutputT<char>& out,
                   ComponentSpan& out_span) {
  out_span.begin = out.Length();
  int32_t begin = path.begin;
  const int32_t end = path.length > 0 ? path.end() : path.begin;
  int32_t after_slashes = begin;
  while (after_slashes < end && IsSlash(text[after_slashes])) ++after_slashes;
  // Slashes before a drive letter collapse into one, so "//c:/x" gives "/C:/x". Without a drive
  // letter `begin` has not moved and the leading slashes all stay.
  if (StartsWithDriveLetter(text, after_slashes, end)) {
    const char letter = text[after_slashes];
    out.Push('/');
    out.Push(letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter);
    out.Push(':');
    begin = after_slashes + 2;
  }
  bool success = true;
  if (begin < end) {
    // CanonPath starts after the drive, so its path_start protects "/C:" and "/c:/../x" gives
    // "/C:/x". It also adds the "/" missing from "c:x". `written` omits the drive and is dropped.
    ComponentSpan written;
    success = CanonPath(text, MakeRange(begin, end), out, written);
  } else {
    out.Push('/');
  }
  out_span.length = out.Length() - out_span.begin;
  return success;
}

void CanonQuery(const char* text, ComponentSpan query, CanonOutputT<char>& out,
                ComponentSpan& out_span) {
  if (!query.is_present()) {
    out_span.reset();
    return;
  }
  out.Push('?');
  out_span.begin = out.Length();
  // An empty but present query keeps its "?" and a span of length 0.
  if (query.length > 0) AppendEscapedOfClass(text + query.begin, query.length, kQueryChar, out);
  out_span.length = out.Length() - out_span.begin;
}

void CanonRef(const char* text, ComponentSpan ref, CanonOutputT<char>& out,
              ComponentSpan& out_span) {
  if (!ref.is_present()) {
    out_span.reset();
    return;
  }
  out.Push('#');
  out_span.begin = out.Length();
  const int32_t end = ref.length > 0 ? ref.end() : ref.begin;
  for (int32_t i = ref.begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    if (c < 0x20) {
      AppendPercentByte(c, out);
    } else if (c < 0x80) {
      out.Push(static_cast<char>(c));
    } else {
      uint32_t cp;
      // The validity result is ignored, as a ref cannot fail a URL; whatever code point comes back
      // is written as UTF-8.
      ReadCodePoint(text, &i, end, &cp);
      AppendUtf8Raw(cp, out);
    }
  }
  out_span.length = out.Length() - out_span.begin;
}

}  // namespace url
