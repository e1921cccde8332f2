// Canonicalisation by URL kind.
#include "url/url_canon.h"

#include <cstring>

#include "url/url_canon_util.h"
#include "url/url_parse.h"
#include "url/url_scheme.h"

namespace url {
namespace {

bool IsTabOrNewline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

void ClearAuthority(ComponentSet& output) {
  output.username.reset();
  output.password.reset();
  output.host.reset();
  output.port.reset();
}

}  // namespace

// The result points into either `text` or `scratch`, so both must outlive its use, and component
// spans found in it index that result, not `text`.
const char* StripTabsAndNewlines(const char* text, int32_t length, CanonOutputT<char>& scratch,
                                 int32_t* new_length) {
  // Most texts hold none; three vectorised scans beat one byte loop.
  const size_t n = static_cast<size_t>(length);
  // The length test has to come first: a negative length turns into a huge count in `n`, and
  // memchr would read far past the text.
  const bool found = length > 0 && (std::memchr(text, '\t', n) != nullptr ||
                                    std::memchr(text, '\n', n) != nullptr ||
                                    std::memchr(text, '\r', n) != nullptr);
  // "data:" URLs keep them until the opaque writer escapes them.
  if (!found || (length >= 6 && std::string_view(text, 5) == "data:")) {
    *new_length = length;
    // The prefix must stand in lower case at the very first byte: "data:a\nb" comes back as it is,
    // while "DATA:a\nb" is copied without its line feed.
    return text;
  }
  // The length returned below is that of the whole buffer, so `scratch` has to be empty on entry.
  for (int32_t i = 0; i < length; ++i) {
    if (!IsTabOrNewline(text[i])) scratch.Push(text[i]);
  }
  *new_length = scratch.Length();
  return scratch.Data();
}

bool CanonStandardUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                      ComponentSet& output) {
  output.Clear();
  bool success = CanonScheme(text, input.scheme, out, output.scheme);

  // An empty host with a port or user information still counts as an authority: those parts are
  // written readably, and the URL then fails at the host test below.
  const bool has_authority = input.username.is_present() || input.password.is_present() ||
                             input.host.is_nonempty() || input.port.is_present();
  if (has_authority) {
    if (input.scheme.is_present()) {
      out.Push('/');
      out.Push('/');
    }
    // `&=` does not short-circuit, so each writer runs even after an earlier failure and the rest
    // of the text still comes out.
    success &=
        CanonUserInfo(text, input.username, input.password, out, output.username, output.password);
    success &= CanonHost(text, input.host, out, output.host);
    // CanonHost succeeds on an empty host, so a standard URL without one is rejected here.
    if (!input.host.is_nonempty()) success = false;
    // Looked up in the output, where CanonScheme has already lower-cased the name, so "HTTP" is
    // matched as "http". The pointer into the buffer is used at once, before further writes can
    // move it.
    const int32_t default_port =
        output.scheme.length > 0 && out.Data() != nullptr
            ? DefaultPortOf(out.Data() + output.scheme.begin, output.scheme.length)
            : kPortUnspecified;
    success &= CanonPort(text, input.port, default_port, out, output.port);
    if (input.path.is_present()) {
      success &= CanonPath(text, input.path, out, output.path);
    } else {
      output.path = ComponentSpan(out.Length(), 1);
      out.Push('/');
    }
  } else {
    ClearAuthority(output);
    success = false;
    if (input.path.is_present()) {
      // The URL is already invalid without an authority, so the path's own result is not needed.
      CanonPath(text, input.path, out, output.path);
    } else if (input.query.is_present() || input.ref.is_present()) {
      // A query or ref gets a path to follow; with neither, the path span stays absent and nothing
      // is added.
      output.path = ComponentSpan(out.Length(), 1);
      out.Push('/');
    }
  }
  CanonQuery(text, input.query, out, output.query);
  CanonRef(text, input.ref, out, output.ref);
  return success;
}

bool CanonFileUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                  ComponentSet& output) {
  output.Clear();
  output.scheme = ComponentSpan(out.Length(), 4);
  out.Append("file://", 7);
  bool success = CanonHost(text, input.host, out, output.host);
  success &= CanonFilePath(text, input.path, out, output.path);
  CanonQuery(text, input.query, out, output.query);
  CanonRef(text, input.ref, out, output.ref);
  return success;
}

bool CanonFileSystemUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                        ComponentSet& output) {
  output.Clear();
  output.scheme = ComponentSpan(out.Length(), 10);
  out.Append("filesystem:", 11);

  const ComponentSet* inner = input.inner.get();
  if (inner == nullptr || !inner->scheme.is_present()) return false;

  auto new_inner = std::make_unique<ComponentSet>();
  bool success;
  if (SchemeIs(text, inner->scheme, "file")) {
    new_inner->scheme = ComponentSpan(out.Length(), 4);
    out.Append("file://", 7);
    // The host of an inner file URL is not written. The inner spans index the same output buffer
    // as the outer ones.
    success = CanonPath(text, inner->path, out, new_inner->path);
  } else if (IsStandardScheme(text, inner->scheme)) {
    success = CanonStandardUrl(text, *inner, out, *new_inner);
  } else {
    return false;
  }
  // Measured on the input span: "/temporary" has length 10 and passes, "/" has length 1 and fails.
  success &= inner->path.length > 1;  // the storage type must be more than "/"
  success &= CanonPath(text, input.path, out, output.path);
  CanonQuery(text, input.query, out, output.query);
  CanonRef(text, input.ref, out, output.ref);
  // The inner spans are handed over only for a valid URL; after a failure the inner text may stand
  // in `out` without them.
  if (success) output.inner = std::move(new_inner);
  return success;
}

bool CanonMailtoUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                    ComponentSet& output) {
  output.Clear();
  output.scheme = ComponentSpan(out.Length(), 6);
  out.Append("mailto:", 7);

  bool success = true;
  if (input.path.is_present()) {
    output.path.begin = out.Length();
    const int32_t end = input.path.end();
    for (int32_t i = input.path.begin; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // "%" is among the copied characters, so escapes pass through undecoded while a space is
      // escaped: "a b%41" becomes "a%20b%41".
      if (c >= 0x21 && c <= 0x7E && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' &&
          c != '|' && c != '}') {
        out.Push(static_cast<char>(c));
      } else {
        uint32_t cp;
        if (!ReadCodePoint(text, &i, end, &cp)) success = false;
        AppendUtf8PercentEncoded(cp, out);
      }
    }
    output.path.length = out.Length() - output.path.begin;
  }
  CanonQuery(text, input.query, out, output.query);
  return success;
}

bool CanonOpaqueComponent(const char* text, ComponentSpan span, char separator,
                          CanonOutputT<char>& out, ComponentSpan& out_span) {
  if (!span.is_present()) {
    out_span.reset();
    return true;
  }
  if (separator != 0) out.Push(separator);
  out_span.begin = out.Length();
  bool success = true;
  // For an empty but present span the loop does not run: the separator is written alone and the
  // output span has length 0, which keeps "a:b?" distinct from "a:b".
  const int32_t end = span.length > 0 ? span.end() : span.begin;
  for (int32_t i = span.begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c <= 0x7F) {
      out.Push(static_cast<char>(c));
    } else {
      // Line breaks that StripTabsAndNewlines left in a "data:" URL are escaped here: "data:a\nb"
      // becomes "data:a%0Ab".
      uint32_t cp;
      if (!ReadCodePoint(text, &i, end, &cp)) success = false;
      AppendUtf8PercentEncoded(cp, out);
    }
  }
  out_span.length = out.Length() - out_span.begin;
  return success;
}

bool CanonOpaqueUrl(const char* text, const ComponentSet& input, CanonOutputT<char>& out,
                    ComponentSet& output) {
  output.Clear();
  bool success = CanonScheme(text, input.scheme, out, output.scheme);
  success &= CanonOpaqueComponent(text, input.path, 0, out, output.path);
  success &= CanonOpaqueComponent(text, input.query, '?', out, output.query);
  success &= CanonOpaqueComponent(text, input.ref, '#', out, output.ref);
  return success;
}

bool CanonicalizeSpec(const char* text, int32_t length, CanonOutputT<char>& out,
                      ComponentSet& out_components) {
  if (length < 0) length = 0;
  out.ReserveAtLeast(length);

  // Lives as long as the function because `spec` may point into it until the canonicaliser
  // returns.
  RawCanonOutput<1024> scratch;
  int32_t n;
  const char* spec = StripTabsAndNewlines(text, length, scratch, &n);

  ComponentSet parsed;
  // Has to come before FindScheme, which would take the drive letter of "C:\a" for a scheme.
  if (n >= 2 && ((IsSlash(spec[0]) && IsSlash(spec[1])) || StartsWithDriveLetter(spec, 0, n))) {
    SplitFileUrl(spec, n, &parsed);
    return CanonFileUrl(spec, parsed, out, out_components);
  }

  ComponentSpan scheme;
  if (!FindScheme(spec, n, &scheme)) {
    out_components.Clear();
    return false;
  }
  if (scheme.length > 0 && SchemeIs(spec, scheme, "file")) {
    SplitFileUrl(spec, n, &parsed);
    return CanonFileUrl(spec, parsed, out, out_components);
  }
  if (scheme.length > 0 && SchemeIs(spec, scheme, "filesystem")) {
    SplitFileSystemUrl(spec, n, &parsed);
    return CanonFileSystemUrl(spec, parsed, out, out_components);
  }
  // Asked after "file" and "filesystem", so those two keep their own layouts whatever the standard
  // list holds.
  if (IsStandardScheme(spec, scheme)) {
    SplitStandardUrl(spec, n, &parsed);
    return CanonStandardUrl(spec, parsed, out, out_components);
  }
  if (SchemeIs(spec, scheme, "mailto")) {
    SplitMailtoUrl(spec, n, &parsed);
    return CanonMailtoUrl(spec, parsed, out, out_components);
  }
  SplitOpaqueUrl(spec, n, &parsed);
  return CanonOpaqueUrl(spec, parsed, out, out_components);
}

}  // namespace url
