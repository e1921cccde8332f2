// yarl::base::CEscapeText: makes text printable in a log line the way a C
// string literal writes it, for the response texts that the HTTP client
// bridge logs. Thread-safe (a pure function).
#ifndef YARL_BASE_CESCAPE_H_
#define YARL_BASE_CESCAPE_H_

#include <string>
#include <string_view>

namespace yarl::base {

// A copy of `text` in which the bytes 7 to 13 become "\a", "\b", "\t", "\n",
// "\v", "\f" and "\r", and a backslash is put in front of each double quote,
// apostrophe and backslash. Every other byte (other control bytes, and
// bytes of 128 and above) is copied unchanged.
std::string CEscapeText(std::string_view text);

}  // namespace yarl::base

#endif  // YARL_BASE_CESCAPE_H_
