// URL canonicalisation: turns a URL text into its canonical text, with the
// spans of its components, and says whether the URL is valid.
//
// CanonicalizeSpec decides the URL's kind (standard, file, filesystem,
// mailto or opaque), splits it (url_parse.h) and writes it through that
// kind's canonicaliser, which calls the component writers below. Every
// writer appends to an output buffer (url_canon_output.h), sets its output
// span to what it wrote without the delimiter, never stops early and reports
// only a validity flag: invalid characters are escaped or kept as they came.
// Output spans index the output buffer. The output is ASCII except in a ref,
// which keeps well-formed non-ASCII text as UTF-8; it is always well-formed
// UTF-8.
//
// All functions are safe on any thread; the only shared state is the
// standard-scheme list (url_scheme.h) and the UTS #46 object (url_idna.h),
// each set up once.
#ifndef URL_URL_CANON_H_
#define URL_URL_CANON_H_

#include <cstdint>

#include "url/url_canon_output.h"
#include "url/url_component.h"

namespace url {

// ---- Whole URLs ----

// Canonicalises text[0, length) into `out` (appending) and its spans into
// `out_components`. False for an invalid URL; then the text is still written
// in readable form, except for a text without a scheme (no ":" after the
// leading spaces and controls), for which nothing is written.
bool CanonicalizeSpec(const char* text, int32_t length, CanonOutputT<char>& out,
                      ComponentSet& out_components);

// The text to canonicalise: `text` itself when it holds no tab, line feed or
// carriage return, or when it starts with "data:"; otherwise a copy without
// them in `scratch`. *new_length receives the length of the result.
const char* StripTabsAndNewlines(const char* text, int32_t length, CanonOutputT<char>& scratch,
                                 int32_t* new_length);

// The canonicalisers by kind: each writes the whole canonical URL of the
// split `input` (spans into `text`) after what `out` holds and sets every
// span of `output` (absent for what it does not produce).
bool CanonStandardUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                      ComponentSet& output);
bool CanonFileUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                  ComponentSet& output);
bool CanonFileSystemUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                        ComponentSet& output);
bool CanonMailtoUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                    ComponentSet& output);
bool CanonOpaqueUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                    ComponentSet& output);

// The lax writer of opaque URL components: the separator (none when 0),
// then bytes 0x20-0x7F as they are and every other byte as escaped UTF-8.
// False for bad UTF-8; an absent span writes nothing and succeeds.
bool CanonOpaqueComponent(const char* text, ComponentSpan span, char separator,
                          CanonOutputT<char>& out, ComponentSpan& out_span);

// ---- Components ----

// The scheme in lower case and ":". False when empty, when it does not start
// with a letter, or when it holds anything but letters, digits, "+", "-"
// and ".".
bool CanonScheme(const char* text, ComponentSpan scheme, CanonOutputT<char>& out,
                 ComponentSpan& out_span);

// "user:password@" with both escaped; nothing when neither is non-empty; an
// empty password is dropped with its colon. Always true.
bool CanonUserInfo(const char* text, ComponentSpan username, ComponentSpan password,
                   CanonOutputT<char>& out, ComponentSpan& out_username,
                   ComponentSpan& out_password);

// ":" and the port in decimal; nothing when the port is absent, empty or
// equals default_port. An invalid port is written readably and gives false.
bool CanonPort(const char* text, ComponentSpan port, int32_t default_port, CanonOutputT<char>& out,
               ComponentSpan& out_span);

// The path, starting with "/", with "." and ".." segments resolved and
// escapes normalised. False when it holds NUL (raw or escaped).
bool CanonPath(const char* text, ComponentSpan path, CanonOutputT<char>& out,
               ComponentSpan& out_span);

// The body of CanonPath: writes text[path] after `out`'s current end; ".."
// never removes anything at or below the output position path_start.
bool CanonPathSegments(const char* text, ComponentSpan path, int32_t path_start,
                       CanonOutputT<char>& out);

// The path of a file URL: a leading drive letter becomes "/C:", which ".."
// never removes; the rest as CanonPath.
bool CanonFilePath(const char* text, ComponentSpan path, CanonOutputT<char>& out,
                   ComponentSpan& out_span);

// "?" and the query, escaped as UTF-8; nothing when absent.
void CanonQuery(const char* text, ComponentSpan query, CanonOutputT<char>& out,
                ComponentSpan& out_span);

// "#" and the ref: controls escaped, NUL dropped, well-formed non-ASCII text
// kept as UTF-8; nothing when absent.
void CanonRef(const char* text, ComponentSpan ref, CanonOutputT<char>& out,
              ComponentSpan& out_span);

// ---- Hosts ----

// What a host turned out to be.
enum class HostKind {
  kName = 0,     // a host name, or nothing to judge
  kInvalid = 1,  // bad characters, or a malformed address
  kIPv4 = 2,
  kIPv6 = 3,
};

struct HostInfo {
  HostKind kind = HostKind::kName;
  ComponentSpan span;  // the written host in the output
};

// The canonical host: lower-cased and checked ASCII names, decoded escapes,
// international names in their ASCII form, IP addresses in canonical numeric
// form. False when the host is unusable. An absent or empty host writes
// nothing, leaves out_span absent and succeeds.
bool CanonHost(const char* text, ComponentSpan host, CanonOutputT<char>& out,
               ComponentSpan& out_span);

// Checks and writes an ASCII host unit by unit (decoding escapes). Units of
// 0x80 and above are written as they are (as their low byte into 8-bit
// output) and set *saw_non_ascii. False for an invalid character or a bad
// escape.
bool CanonAsciiHost(const char* units, int32_t n, CanonOutputT<char>& out, bool* saw_non_ascii);
bool CanonAsciiHost(const char16_t* units, int32_t n, CanonOutputT<char16_t>& out,
                    bool* saw_non_ascii);
bool CanonAsciiHost(const char16_t* units, int32_t n, CanonOutputT<char>& out, bool* saw_non_ascii);

// A host that holds non-ASCII bytes or escapes.
bool CanonNonAsciiHost(const char* host, int32_t n, bool has_non_ascii, bool has_escape,
                       CanonOutputT<char>& out);

// A UTF-16 host through UTS #46 processing to its ASCII form.
bool CanonIdnHost(const char16_t* units, int32_t n, CanonOutputT<char>& out);

// Recognises an IPv4 or IPv6 address in text[span] and writes its canonical
// form; info.kind says what was found (kName and kInvalid write nothing).
void CanonIPAddress(const char* text, ComponentSpan span, CanonOutputT<char>& out, HostInfo& info);

// An IPv4 address in any of its forms (1 to 4 parts, decimal, octal "0..."
// or hexadecimal "0x..."): kIPv4 with the address and the number of parts,
// kInvalid for an overflowing or out-of-range number, kName for anything
// that is not a number.
HostKind ParseIPv4(const char* text, ComponentSpan span, uint8_t address[4], int32_t* parts);

// A bracketed IPv6 address, with "::" and an embedded IPv4 address.
bool ParseIPv6(const char* text, ComponentSpan span, uint8_t address[16]);

// "a.b.c.d"; the IPv6 text without brackets, the longest run of two or more
// zero groups (the first of equal runs) written as "::".
void AppendIPv4Text(const uint8_t address[4], CanonOutputT<char>& out);
void AppendIPv6Text(const uint8_t address[16], CanonOutputT<char>& out);

}  // namespace url

#endif  // URL_URL_CANON_H_
