// Conversions between UTF-8 and UTF-16 text. Wide text is UTF-16 held in
// char16_t. The lossy forms never fail: every ill-formed piece becomes one
// U+FFFD. The Try forms convert all or nothing. All functions are pure and
// safe on any thread.
#ifndef PLATFORM_TEXT_UTF_CONVERSIONS_H_
#define PLATFORM_TEXT_UTF_CONVERSIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8Lossy(std::u16string_view text);
std::string Utf16ToUtf8Lossy(const char16_t* text, size_t length);

// UTF-8 to UTF-16; each maximal ill-formed subpart becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view text);
// The same conversion; wide strings are UTF-16 here.
std::u16string Utf8ToWideLossy(std::string_view text);

// Empty when the input is not well-formed UTF-8 (truncated or overlong
// sequences, encoded surrogates, values above U+10FFFF). Empty input gives
// an empty, present result.
std::optional<std::u16string> TryUtf8ToWide(const std::string& text);
// Empty when the input holds an unpaired surrogate.
std::optional<std::string> TryWideToUtf8(std::u16string_view text);

}  // namespace platform::text

#endif  // PLATFORM_TEXT_UTF_CONVERSIONS_H_
