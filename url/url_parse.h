// The URL splitters: they find where each component of a URL text lies,
// without changing or judging the text, and fill a ComponentSet with spans
// into it. Every splitter accepts any text: a text that is not a URL of the
// expected shape yields absent components, and the canonicaliser
// (url_canon.h) decides validity. Positions are offsets into the text as
// given, leading characters that trimming skipped included.
//
// Trimming drops bytes 0x00 to 0x20 at both ends (never bytes of 0x80 and
// above); "/" and "\" are both slashes. Pure functions, safe on any thread.
#ifndef URL_URL_PARSE_H_
#define URL_URL_PARSE_H_

#include <cstdint>

#include "url/url_component.h"

namespace url {

// Skips trimmable bytes at the front of [*begin, *end), then drops them from
// the end (never past the new begin).
void TrimSpec(const char* text, int32_t* begin, int32_t* end);

// The scheme of text[0, length): from the first untrimmed byte up to the
// first ":" (possibly empty). False when there is no ":" or nothing but
// trimmable bytes.
bool FindScheme(const char* text, int32_t length, ComponentSpan* scheme);

// Standard URLs: scheme, user name, password, host, port, path, query, ref.
// A user name and password end at the authority's last "@"; the port follows
// the last ":" after any "]".
void SplitStandardUrl(const char* text, int32_t length, ComponentSet* parsed);

// What follows a standard URL's scheme, from after_scheme to end.
void SplitAfterScheme(const char* text, int32_t end, int32_t after_scheme, ComponentSet* parsed);

// file URLs, with Windows drive letters ("c:/x", "c|/x") and UNC hosts
// ("\\srv\share"): scheme, host, path, query, ref.
void SplitFileUrl(const char* text, int32_t length, ComponentSet* parsed);

// "filesystem:<inner URL>": scheme, path, query, ref and, when the inner URL
// is a file or standard URL, the inner set (whose path keeps the storage
// type, such as "/temporary").
void SplitFileSystemUrl(const char* text, int32_t length, ComponentSet* parsed);

// mailto URLs: scheme, path (up to the first "?") and query; a "#" belongs
// to the path or the query.
void SplitMailtoUrl(const char* text, int32_t length, ComponentSet* parsed);

// Every other URL: scheme, path, query, ref.
void SplitOpaqueUrl(const char* text, int32_t length, ComponentSet* parsed);

// Splits `span` into path, query (after the first "?") and ref (after the
// first "#"). An absent span makes all three absent.
void SplitPathQueryRef(const char* text, ComponentSpan span, ComponentSpan* path,
                       ComponentSpan* query, ComponentSpan* ref);

// The port in text[port]: 0 to 65535, kPortUnspecified for an absent or
// empty span, kPortInvalid for anything but at most five significant digits
// with a value up to 65535 (leading zeros are skipped).
int32_t ReadPortNumber(const char* text, ComponentSpan port);

// Whether text[begin, end) starts with a Windows drive: an ASCII letter
// followed by ":" or "|".
bool StartsWithDriveLetter(const char* text, int32_t begin, int32_t end);

}  // namespace url

#endif  // URL_URL_PARSE_H_
