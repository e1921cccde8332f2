// The UTF-8/UTF-16 codec lives in the platform layer; these are its names
// in the crash library's base layer.
#ifndef MINIBASE_BASE_UTF_CONVERSIONS_H_
#define MINIBASE_BASE_UTF_CONVERSIONS_H_

#include "platform/text/utf_conversions.h"

namespace base {
using platform::text::Utf16ToUtf8Lossy;
using platform::text::Utf8ToUtf16Lossy;
using platform::text::Utf8ToWideLossy;
}  // namespace base
using platform::text::TryUtf8ToWide;
using platform::text::TryWideToUtf8;

#endif  // MINIBASE_BASE_UTF_CONVERSIONS_H_
