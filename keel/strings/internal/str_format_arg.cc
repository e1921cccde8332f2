// The argument dispatchers: the run-time type check of each conversion and
// the integer, character, string and pointer conversions.
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "keel/strings/internal/float_conversion.h"
#include "keel/strings/internal/str_format_core.h"
#include "keel/strings/numbers.h"

namespace keel {
namespace str_format_internal {
namespace {

using Conv = FormatConversionCharInternal;
using Data = FormatArgImpl::Data;

// Bit set of accepted conversions.
constexpr uint32_t Bit(Conv c) { return uint32_t{1} << static_cast<int>(c); }
// No set here holds n, so %n parses as a conversion letter but is then refused by every dispatcher
// below.
constexpr uint32_t kIntegral = Bit(Conv::c) | Bit(Conv::d) | Bit(Conv::i) | Bit(Conv::o) |
                               Bit(Conv::u) | Bit(Conv::x) | Bit(Conv::X);
constexpr uint32_t kFloating = Bit(Conv::f) | Bit(Conv::F) | Bit(Conv::e) | Bit(Conv::E) |
                               Bit(Conv::g) | Bit(Conv::G) | Bit(Conv::a) | Bit(Conv::A);
// Plain char leaves out v, while unsigned char goes by kIntAccepts and takes it.
constexpr uint32_t kCharAccepts = kIntegral | kFloating;
constexpr uint32_t kIntAccepts = kIntegral | kFloating | Bit(Conv::v);
constexpr uint32_t kDoubleAccepts = kFloating | Bit(Conv::v);
constexpr uint32_t kCStringAccepts = Bit(Conv::s) | Bit(Conv::p);
constexpr uint32_t kStringAccepts = Bit(Conv::s) | Bit(Conv::v);

// kNone is refused first because it is no conversion: the dispatchers get it when the value of a
// '*' is wanted and answer it separately.
inline bool Accepts(uint32_t set, Conv c) { return c != Conv::kNone && (set & Bit(c)) != 0; }

// "00" ... "ff", two digits per byte.
struct HexPairs {
  char text[512];
};
// Runs at compile time. Byte b has its high digit at text[2 * b] and its low digit at the next
// index, so 0xAB is stored as 'a' at 342 and 'b' at 343. There is no terminating NUL.
constexpr HexPairs MakeHexPairs() {
  HexPairs t{};
  for (int i = 0; i < 256; ++i) {
    t.text[2 * i] = "0123456789abcdef"[i >> 4];
    t.text[2 * i + 1] = "0123456789abcdef"[i & 15];
  }
  return t;
}
constexpr HexPairs kHexPairs = MakeHexPairs();

// Digits of an unsigned value, written backwards from `end`.
char* LowerHex(uint64_t v, char* end) {
  // The body runs at least once, so 0 still yields a digit. 0xABC writes "bc", then "0a" in front
  // of it, and the trim below leaves "abc". The caller must leave 16 bytes before `end` for a
  // 64-bit value.
  do {
    end -= 2;
    std::memcpy(end, &kHexPairs.text[2 * (v & 0xFF)], 2);
    v >>= 8;
  } while (v != 0);
  if (*end == '0') ++end;  // one leading '0' of the top pair
  return end;
}

char* UpperHex(uint64_t v, char* end) {
  do {
    *--end = "0123456789ABCDEF"[v & 15];
    v >>= 4;
  } while (v != 0);
  return end;
}

// A 64-bit value needs up to 22 octal digits, the longest output of the three backward writers,
// and the caller's buffer must have room for them.
char* Octal(uint64_t v, char* end) {
  do {
    *--end = static_cast<char>('0' + (v & 7));
    v >>= 3;
  } while (v != 0);
  return end;
}

bool ConvertCharImpl(char c, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  // The character itself takes one column, so %5c gets four spaces. An unset width (-1), 0 and 1
  // all give no fill. Precision and the '0' flag play no part.
  size_t fill = spec.width > 1 ? static_cast<size_t>(spec.width - 1) : 0;
  if (!spec.has_left_flag()) sink->Append(fill, ' ');
  sink->Append(string_view(&c, 1));
  if (spec.has_left_flag()) sink->Append(fill, ' ');
  return true;
}

// One integer conversion: T is the argument's own type (8-bit values are
// unsigned), U its unsigned counterpart.
template <typename T>
bool ConvertIntArg(T v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type of the same size keeps negative values at their own width: an
  // int of -1 prints as ffffffff with %x, not as sixteen digits.
  const U bits = static_cast<U>(v);
  // Decimal text is written forwards from `buf`, the other bases backwards from `end`, so a case
  // must use the matching pair of pointers.
  char buf[32];
  char* const end = buf + sizeof(buf);
  char* begin;
  bool negative = false;
  switch (spec.conv) {
    case Conv::d:
    case Conv::i:
    case Conv::v: {
      char* stop = numbers_internal::FastIntToBuffer(v, buf);
      if (spec.is_basic()) {
        sink->Append(string_view(buf, static_cast<size_t>(stop - buf)));
        return true;
      }
      // The text in `buf` already carries its '-'. The slow path strips that and puts the sign
      // back from this flag, so that zeros can go between sign and digits. The most negative value
      // needs no negation here.
      if constexpr (std::is_signed_v<T>) negative = v < 0;
      return ConvertIntImplInnerSlow(string_view(buf, static_cast<size_t>(stop - buf)), negative,
                                     v == 0, spec, sink);
    }
    case Conv::u: {
      // Formats `bits` rather than `v`, so a negative argument prints as its modular value: an int
      // of -1 gives 4294967295.
      char* stop = numbers_internal::FastIntToBuffer(bits, buf);
      if (spec.is_basic()) {
        sink->Append(string_view(buf, static_cast<size_t>(stop - buf)));
        return true;
      }
      return ConvertIntImplInnerSlow(string_view(buf, static_cast<size_t>(stop - buf)), false,
                                     v == 0, spec, sink);
    }
    case Conv::o:
      begin = Octal(bits, end);
      break;
    case Conv::x:
      begin = LowerHex(bits, end);
      break;
    case Conv::X:
      begin = UpperHex(bits, end);
      break;
    case Conv::c:
      // Only the low eight bits survive the cast, so 321 prints as 'A' (321 - 256 = 65).
      return ConvertCharImpl(static_cast<char>(bits), spec, sink);
    default:
      // The dispatchers check the accepted set first, so just the floating-point letters get here.
      // A 64-bit integer beyond 2^53 may be rounded by the cast to double.
      return FormatConvertImpl(static_cast<double>(v), spec, sink);
  }
  string_view digits(begin, static_cast<size_t>(end - begin));
  if (spec.is_basic()) {
    sink->Append(digits);
    return true;
  }
  return ConvertIntImplInnerSlow(digits, false, v == 0, spec, sink);
}

bool ConvertPointer(const void* p, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  // Returns before any padding is worked out, so width and flags have no effect on a null pointer.
  if (p == nullptr) {
    sink->Append(string_view("(nil)", 5));
    return true;
  }
  char buf[20];
  char* end = buf + sizeof(buf);
  char* begin = LowerHex(reinterpret_cast<uintptr_t>(p), end);
  spec.conv = Conv::p;
  // Null has been dealt with, so zero_value is false and the "0x" prefix is added even without the
  // '#' flag.
  return ConvertIntImplInnerSlow(string_view(begin, static_cast<size_t>(end - begin)), false, false,
                                 spec, sink);
}

bool ConvertStringView(string_view text, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  if (spec.is_basic()) {
    sink->Append(text);
    return true;
  }
  // An unset precision arrives as -1, which PutPaddedString takes as no limit.
  return sink->PutPaddedString(text, spec.width, spec.precision, spec.has_left_flag());
}

// A null pointer is printed as an empty string, still padded: %5s gives five spaces. With a
// precision the text need not be NUL-terminated, provided that many bytes are readable.
bool ConvertCString(const char* s, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  size_t len = 0;
  if (s != nullptr) {
    // With a precision, no byte beyond it is read.
    len = spec.precision >= 0 ? strnlen(s, static_cast<size_t>(spec.precision)) : std::strlen(s);
  }
  return ConvertStringView(string_view(s, len), spec, sink);
}

inline FormatSinkImpl* Sink(void* out) { return static_cast<FormatSinkImpl*>(out); }
inline void SetInt(void* out, int v) { *static_cast<int*>(out) = v; }

// Brings a wider '*' argument into the range of int. Both tests are made in T, before narrowing:
// 5000000000 becomes INT_MAX, where a bare cast would wrap to 705032704. The lower test is
// compiled for signed types only, since INT_MIN cast to an unsigned T would be a large positive
// number.
template <typename T>
int ClampToInt(T v) {
  if constexpr (std::is_signed_v<T>) {
    if (v < static_cast<T>(INT_MIN)) return INT_MIN;
  }
  if (v > static_cast<T>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

}  // namespace

// Lays out an integer as spaces, sign, prefix, zeros, digits, spaces. `fill` starts as the width
// and loses the size of each part; what remains becomes padding. For 42 with %+8.5d: 8 - 2 digits
// - 1 sign - 3 zeros = 2, giving "  +00042".
bool ConvertIntImplInnerSlow(string_view digits, bool negative, bool zero_value,
                             FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  // A leading '0' occurs only for the value zero. Dropping it leaves no digits, and the default
  // precision of 1 puts one zero back, while %.0d of zero prints nothing.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '0')) digits.remove_prefix(1);
  const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  // Signed, because digits, prefix and zeros may together exceed the width; an unsigned count
  // would wrap to a huge padding.
  long long fill = static_cast<long long>(width) - static_cast<long long>(digits.size());

  string_view sign;
  if (spec.conv == Conv::d || spec.conv == Conv::i) {
    if (negative) {
      sign = "-";
    } else if (spec.has_show_pos_flag()) {
      sign = "+";
    } else if (spec.has_sign_col_flag()) {
      sign = " ";
    }
  }
  fill -= static_cast<long long>(sign.size());

  string_view prefix;
  if (!zero_value && (spec.conv == Conv::p ||
                      ((spec.conv == Conv::x || spec.conv == Conv::X) && spec.has_alt_flag()))) {
    prefix = spec.conv == Conv::X ? "0X" : "0x";
  }
  fill -= static_cast<long long>(prefix.size());

  const bool precision_given = spec.precision >= 0;
  size_t precision = precision_given ? static_cast<size_t>(spec.precision) : 1;
  // '#' with o makes sure of a leading 0 by raising the precision: 8 has the digits "10", so
  // precision becomes 3 and "010" is printed. For zero the digits are empty and a single "0"
  // results, even with %#.0o.
  if (spec.conv == Conv::o && spec.has_alt_flag() && (digits.empty() || digits[0] != '0')) {
    precision = std::max(precision, digits.size() + 1);
  }
  size_t zeros = precision > digits.size() ? precision - digits.size() : 0;
  fill -= static_cast<long long>(zeros);

  size_t spaces = fill > 0 ? static_cast<size_t>(fill) : 0;
  size_t left_spaces = spec.has_left_flag() ? 0 : spaces;
  size_t right_spaces = spec.has_left_flag() ? spaces : 0;
  // An explicit precision cancels the '0' flag. With '-' set, left_spaces is already 0, so '0'
  // changes nothing there either. Otherwise the spaces turn into zeros after the prefix: 255 with
  // %#08x gives "0x0000ff".
  if (!precision_given && spec.has_zero_flag()) {
    zeros += left_spaces;
    left_spaces = 0;
  }
  sink->Append(left_spaces, ' ');
  sink->Append(sign);
  sink->Append(prefix);
  sink->Append(zeros, '0');
  sink->Append(digits);
  sink->Append(right_spaces, ' ');
  return true;
}

// As in the other integer dispatchers, spec.conv decides what `out` points to: an int to fill in
// for kNone, a FormatSinkImpl for a real conversion. The kNone branch must therefore come before
// any use of Sink(out).
template <>
bool FormatArgImpl::Dispatch<char>(Data arg, FormatConversionSpecImpl spec, void* out) {
  unsigned char v = static_cast<unsigned char>(arg.char_value);
  if (spec.conv == Conv::kNone) {
    SetInt(out, v);
    return true;
  }
  if (!Accepts(kCharAccepts, spec.conv)) return false;
  return ConvertIntArg(v, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<unsigned char>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone) {
    SetInt(out, arg.uchar_value);
    return true;
  }
  if (!Accepts(kIntAccepts, spec.conv)) return false;
  return ConvertIntArg(arg.uchar_value, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<int>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone) {
    SetInt(out, arg.int_value);
    return true;
  }
  if (!Accepts(kIntAccepts, spec.conv)) return false;
  return ConvertIntArg(arg.int_value, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<unsigned int>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone) {
    SetInt(out, ClampToInt(arg.uint_value));
    return true;
  }
  if (!Accepts(kIntAccepts, spec.conv)) return false;
  return ConvertIntArg(arg.uint_value, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<long long>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone) {
    SetInt(out, ClampToInt(arg.ll_value));
    return true;
  }
  if (!Accepts(kIntAccepts, spec.conv)) return false;
  return ConvertIntArg(arg.ll_value, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<unsigned long long>(Data arg, FormatConversionSpecImpl spec,
                                                 void* out) {
  if (spec.conv == Conv::kNone) {
    SetInt(out, ClampToInt(arg.ull_value));
    return true;
  }
  if (!Accepts(kIntAccepts, spec.conv)) return false;
  return ConvertIntArg(arg.ull_value, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<double>(Data arg, FormatConversionSpecImpl spec, void* out) {
  // A double cannot supply a '*' width or precision, so kNone fails instead of truncating the
  // value.
  if (spec.conv == Conv::kNone || !Accepts(kDoubleAccepts, spec.conv)) return false;
  if (spec.conv == Conv::v) spec.conv = Conv::g;
  return FormatConvertImpl(arg.double_value, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<const char*>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone || !Accepts(kCStringAccepts, spec.conv)) return false;
  // %p prints the address and never reads the characters, so the pointer need not refer to a
  // string.
  if (spec.conv == Conv::p) return ConvertPointer(arg.c_str, spec, Sink(out));
  return ConvertCString(arg.c_str, spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<std::string>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone || !Accepts(kStringAccepts, spec.conv)) return false;
  // `arg.ptr` refers to a std::string object that is read here, so it must still be alive when the
  // conversion runs.
  return ConvertStringView(*static_cast<const std::string*>(arg.ptr), spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<string_view>(Data arg, FormatConversionSpecImpl spec, void* out) {
  if (spec.conv == Conv::kNone || !Accepts(kStringAccepts, spec.conv)) return false;
  return ConvertStringView(*static_cast<const string_view*>(arg.ptr), spec, Sink(out));
}

template <>
bool FormatArgImpl::Dispatch<VoidPtr>(Data arg, FormatConversionSpecImpl spec, void* out) {
  // This one test also turns away kNone, so a pointer cannot serve as a '*' value.
  if (spec.conv != Conv::p) return false;
  return ConvertPointer(arg.ptr, spec, Sink(out));
}

}  // namespace str_format_internal
}  // namespace keel
