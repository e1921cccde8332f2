// The string view of the base library: a pointer and a length, not
// NUL-terminated. Text is taken as a view and returned as std::string.
#ifndef KEEL_STRINGS_STRING_VIEW_H_
#define KEEL_STRINGS_STRING_VIEW_H_

#include <string_view>

namespace keel {
using string_view = std::string_view;
}  // namespace keel

#endif  // KEEL_STRINGS_STRING_VIEW_H_
