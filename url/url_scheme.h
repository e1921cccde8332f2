// URL schemes: the list of standard schemes (those with an authority and a
// hierarchical path) and their default ports. The list is filled once, on
// its first use, even when several threads make that use at the same time;
// afterwards every function here reads it without locking.
#ifndef URL_URL_SCHEME_H_
#define URL_URL_SCHEME_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "url/url_component.h"

namespace url {

// The standard schemes, in list order: "http", "https", "file", "ftp",
// "gopher", "ws", "wss", "filesystem", "quic-transport", "http-so",
// "https-so".
std::span<const std::string_view> StandardSchemes();

// Whether text[scheme] names a standard scheme, ignoring ASCII case. An
// absent or empty span does not.
bool IsStandardScheme(const char* text, ComponentSpan scheme);

// Whether text[scheme] equals the lower-case `literal`, ignoring the case of
// the text. An absent or empty span matches only the empty literal.
bool SchemeIs(const char* text, ComponentSpan scheme, std::string_view literal);

// The default port of a canonical (lower-case) scheme, compared exactly:
// http 80, https 443, ftp 21, gopher 70, ws 80, wss 443, http-so 80,
// https-so 443; kPortUnspecified for every other scheme.
int32_t DefaultPortOf(const char* scheme, int32_t length);

// How many times the standard-scheme list has been filled (1 after first
// use), for tests of the once-only filling.
int StandardSchemeFillCountForTesting();

}  // namespace url

#endif  // URL_URL_SCHEME_H_
