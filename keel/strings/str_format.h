// printf-style formatting.
//
//   std::string s = keel::StrFormat("%s has %d items (%.1f%%)", name, n, pct);
//
// The format is a run-time text; each conversion is checked against the
// type of its argument when the call runs. A bad format, a missing
// argument or a conversion the argument's type does not accept fails the
// whole call: StrFormat returns an empty string, StrAppendFormat leaves its
// destination as it was, SNPrintF returns -1 with errno EINVAL. Nothing is
// ever half-printed as a success.
//
// Conversions: c s d i o u x X f F e E g G a A p and v (the natural form of
// the argument: %d for integers, %g for doubles, %s for strings). Flags
// "-+ #0", widths and precisions (also "*"), positional arguments ("%2$s",
// never mixed with sequential ones) and length modifiers (accepted and
// ignored: the argument's type decides) work as in C. Integers print in
// their own signedness; %c takes the low 8 bits; %p takes pointers (also a
// const char*). Types with a `KeelStringify(sink, value)` overload print
// as strings. Thread-safe; nothing allocates except the output string.
#ifndef KEEL_STRINGS_STR_FORMAT_H_
#define KEEL_STRINGS_STR_FORMAT_H_

#include <cstddef>
#include <span>
#include <string>

#include "keel/strings/internal/str_format_core.h"
#include "keel/strings/string_view.h"

namespace keel {

using FormatArg = str_format_internal::FormatArgImpl;
// A destination for FormatUntyped: a std::string* or any T* with an
// overload `void KeelFormatFlush(T*, keel::string_view)`.
using FormatRawSink = str_format_internal::FormatRawSinkImpl;

template <typename... Args>
std::string StrFormat(string_view format, const Args&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(0)};
  return str_format_internal::FormatPack(format,
                                         std::span<const FormatArg>(packed, sizeof...(Args)));
}

template <typename... Args>
std::string& StrAppendFormat(std::string* dst, string_view format, const Args&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(0)};
  return str_format_internal::AppendPack(dst, format,
                                         std::span<const FormatArg>(packed, sizeof...(Args)));
}

// snprintf semantics: writes min(length, size - 1) bytes and a NUL (nothing
// when size is 0) and returns the full length, or -1 (errno EINVAL).
template <typename... Args>
int SNPrintF(char* output, size_t size, string_view format, const Args&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(0)};
  return str_format_internal::SnprintF(output, size, format,
                                       std::span<const FormatArg>(packed, sizeof...(Args)));
}

// Formats into any sink (see FormatRawSink); false on failure, after the
// bytes formatted before the failure have reached the sink.
template <typename Sink, typename... Args>
bool Format(Sink* sink, string_view format, const Args&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(0)};
  return str_format_internal::FormatUntyped(FormatRawSink(sink), format,
                                            std::span<const FormatArg>(packed, sizeof...(Args)));
}

// The engine over an argument list built at run time:
// FormatUntyped(FormatRawSink, format, std::span<const FormatArg>) -> bool.
using str_format_internal::FormatUntyped;

}  // namespace keel

#endif  // KEEL_STRINGS_STR_FORMAT_H_
