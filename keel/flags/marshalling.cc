/*
 * Converts flag values to and from text, with one parse and one unparse overload per supported
 * type. A parser returns whether it accepted the text; only the LogSeverity overload writes an
 * error message. Integer types share one template that picks the base from the prefix, and
 * floating types share one that picks the shortest adequate precision. Numbers, booleans and
 * severities are trimmed of ASCII whitespace first, whereas strings and lists are taken exactly as
 * given.
 */
#include "keel/flags/marshalling.h"

#include <cmath>
#include <limits>

#include "keel/strings/ascii.h"
#include "keel/strings/numbers.h"
#include "keel/strings/str_format.h"
#include "keel/strings/str_join.h"
#include "keel/strings/str_split.h"

namespace keel {
namespace flags_internal {
namespace {

// 16 for "0x..." after an optional sign (and at least two characters past
// the sign); 10 otherwise.
int NumericBase(string_view text) {
  // Doubles as the index of the first character after the sign. For "-0x1F" it is 1, so positions
  // 1 and 2 are tested and the base is 16. "010" has no x and stays decimal, not octal.
  const size_t sign = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.size() >= sign + 2 && text[sign] == '0' &&
      (text[sign + 1] == 'x' || text[sign + 1] == 'X')) {
    return 16;
  }
  return 10;
}

template <typename T>
bool ParseIntegerFlag(string_view text, T* dst) {
  // Trimming has to precede NumericBase, which looks at the first characters: " 0x10" would
  // otherwise be taken as base 10.
  text = StripAsciiWhitespace(text);
  return numbers_internal::ParseInteger(text, dst, NumericBase(text));
}

template <typename T>
std::string UnparseInteger(T v) {
  // The text is delimited by the returned end pointer, so no terminator is relied on.
  char buf[numbers_internal::kFastToBufferSize];
  char* end = numbers_internal::FastIntToBuffer(v, buf);
  return std::string(buf, end);
}

// "%.*g" with `digits`, or with `max_digits` when that text does not read
// back as the same value.
template <typename T>
std::string UnparseFloating(T v, int digits, int max_digits) {
  // For a float, digits is 6 and max_digits 9. 0.1f prints as "0.1", which reads back equal and is
  // kept. One third prints as "0.333333", which reads back as a different float, so the 9-digit
  // "0.333333343" is returned instead.
  std::string text = StrFormat("%.*g", digits, static_cast<double>(v));
  // NaN never compares equal to itself, so it would always fail the read-back test below.
  if (!std::isfinite(v)) return text;
  double back = 0;
  // The cast back to T matters for float: the double nearest to 0.1 differs from 0.1f widened to
  // double, and only narrowing makes them equal.
  if (SimpleAtod(text, &back) && static_cast<T>(back) == v) return text;
  return StrFormat("%.*g", max_digits, static_cast<double>(v));
}

}  // namespace

// The whole word must match, in any letter case. Other text, including empty text, is refused and
// leaves the destination untouched.
bool KeelParseFlag(string_view text, bool* dst, std::string*) {
  static constexpr const char* kTrue[] = {"1", "t", "true", "y", "yes"};
  static constexpr const char* kFalse[] = {"0", "f", "false", "n", "no"};
  text = StripAsciiWhitespace(text);
  for (const char* word : kTrue) {
    if (EqualsIgnoreCase(text, word)) {
      *dst = true;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (EqualsIgnoreCase(text, word)) {
      *dst = false;
      return true;
    }
  }
  return false;
}

bool KeelParseFlag(string_view text, short* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}
bool KeelParseFlag(string_view text, unsigned short* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}
bool KeelParseFlag(string_view text, int* dst, std::string*) { return ParseIntegerFlag(text, dst); }
bool KeelParseFlag(string_view text, unsigned int* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}
bool KeelParseFlag(string_view text, long* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}
bool KeelParseFlag(string_view text, unsigned long* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}
bool KeelParseFlag(string_view text, long long* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}
bool KeelParseFlag(string_view text, unsigned long long* dst, std::string*) {
  return ParseIntegerFlag(text, dst);
}

bool KeelParseFlag(string_view text, float* dst, std::string*) {
  double v = 0;
  if (!SimpleAtod(StripAsciiWhitespace(text), &v)) return false;
  // Refuses finite values a float cannot hold, such as 1e39, because converting them would be
  // undefined. Infinity and NaN pass through to the cast.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
  *dst = static_cast<float>(v);
  return true;
}

bool KeelParseFlag(string_view text, double* dst, std::string*) {
  return SimpleAtod(StripAsciiWhitespace(text), dst);
}

bool KeelParseFlag(string_view text, std::string* dst, std::string*) {
  // Copies by length, so surrounding spaces and embedded null characters survive.
  dst->assign(text.data(), text.size());
  return true;
}

bool KeelParseFlag(string_view text, std::vector<std::string>* dst, std::string*) {
  // The new text replaces the old list instead of adding to it, and empty text gives an empty
  // list.
  dst->clear();
  if (text.empty()) return true;
  for (string_view piece : StrSplit(text, ',')) dst->emplace_back(piece);
  return true;
}

std::string KeelUnparseFlag(bool v) { return v ? "true" : "false"; }
std::string KeelUnparseFlag(short v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(unsigned short v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(int v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(unsigned int v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(long v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(unsigned long v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(long long v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(unsigned long long v) { return UnparseInteger(v); }
std::string KeelUnparseFlag(float v) {
  return UnparseFloating(v, std::numeric_limits<float>::digits10,
                         std::numeric_limits<float>::max_digits10);
}
std::string KeelUnparseFlag(double v) {
  return UnparseFloating(v, std::numeric_limits<double>::digits10,
                         std::numeric_limits<double>::max_digits10);
}
std::string KeelUnparseFlag(const std::string& v) { return v; }
// Commas are not escaped, so a single element "a,b" prints the same as the two elements "a" and
// "b" and reads back as two.
std::string KeelUnparseFlag(const std::vector<std::string>& v) { return StrJoin(v, ","); }

}  // namespace flags_internal

// Tries the debug-fatal aliases, then the level names, then an integer, and sets the error only
// when all of them fail.
bool KeelParseFlag(string_view text, LogSeverity* dst, std::string* error) {
  text = StripAsciiWhitespace(text);
  if (text.empty()) {
    *error = "no value provided";
    return false;
  }
  // The fatal-in-debug level is ERROR in this build.
  if (EqualsIgnoreCase(text, "dfatal") || EqualsIgnoreCase(text, "klogdebugfatal")) {
    *dst = LogSeverity::kError;
    return true;
  }
  string_view name = text;
  // Lets "kInfo" match as "Info". Indexing is valid because empty text has already returned, and
  // text itself stays whole for the integer attempt.
  if (name[0] == 'k' || name[0] == 'K') name.remove_prefix(1);
  static constexpr struct {
    const char* name;
    LogSeverity severity;
  } kNames[] = {{"info", LogSeverity::kInfo},
                {"warning", LogSeverity::kWarning},
                {"error", LogSeverity::kError},
                {"fatal", LogSeverity::kFatal}};
  for (const auto& entry : kNames) {
    if (EqualsIgnoreCase(name, entry.name)) {
      *dst = entry.severity;
      return true;
    }
  }
  // There is no range check, so "7" is stored as severity 7 even though no name matches it;
  // hexadecimal works too.
  int value = 0;
  if (flags_internal::KeelParseFlag(text, &value, error)) {
    *dst = static_cast<LogSeverity>(value);
    return true;
  }
  *error = "only integers, keel::LogSeverity enumerators, and DFATAL are accepted";
  return false;
}

std::string KeelUnparseFlag(LogSeverity v) {
  switch (v) {
    case LogSeverity::kInfo:
    case LogSeverity::kWarning:
    case LogSeverity::kError:
    case LogSeverity::kFatal:
      return LogSeverityName(v);
  }
  // Values without a name are written as numbers, which the integer step of the parser reads back:
  // 7 becomes "7" and then 7 again.
  return flags_internal::KeelUnparseFlag(static_cast<int>(v));
}

}  // namespace keel
