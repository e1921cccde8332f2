// Host canonicalisation: ASCII names, escapes, international names and IP
// addresses.
#include <array>

#include "url/url_canon.h"
#include "url/url_canon_util.h"
#include "url/url_idna.h"

namespace url {
namespace {

// What the host table gives for an ASCII byte: invalid, escaped, or the
// canonical character itself.
constexpr char kHostInvalid = 0;
constexpr char kHostEscaped = 1;

constexpr std::array<char, 128> BuildHostCharTable() {
  std::array<char, 128> table{};  // 0x00-0x1F and the rest below: invalid
  for (char c : std::string_view(" !\"#$&'()*,<=>@`{|}")) {
    table[static_cast<size_t>(c)] = kHostEscaped;
  }
  for (char c : std::string_view("+-.:[]_")) table[static_cast<size_t>(c)] = c;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = c;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = c;
  for (char c = 'A'; c <= 'Z'; ++c)
    table[static_cast<size_t>(c)] = static_cast<char>(c - 'A' + 'a');
  // Invalid: "%", "/", ";", "?", "\", "^", "~" and 0x7F keep the zero entry.
  return table;
}

constexpr std::array<char, 128> kHostCharTable = BuildHostCharTable();

template <typename In, typename Out>
bool CanonAsciiHostImpl(const In* units, int32_t n, CanonOutputT<Out>& out, bool* saw_non_ascii) {
  bool success = true;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t unit = static_cast<std::make_unsigned_t<In>>(units[i]);
    if (unit == '%') {
      unsigned char decoded;
      if (DecodePercent(units, &i, n, &decoded)) {
        unit = decoded;
      } else {
        out.Push(static_cast<Out>('%'));
        out.Push(static_cast<Out>('2'));
        out.Push(static_cast<Out>('5'));
        success = false;
        continue;
      }
    }
    if (unit < 0x80) {
      const char canonical = kHostCharTable[unit];
      if (canonical == kHostInvalid) {
        AppendPercentByte(static_cast<unsigned char>(unit), out);
        success = false;
      } else if (canonical == kHostEscaped) {
        AppendPercentByte(static_cast<unsigned char>(unit), out);
      } else {
        out.Push(static_cast<Out>(canonical));
      }
    } else {
      // Into 8-bit output a 16-bit unit is written as its low byte; callers
      // replace such output.
      out.Push(static_cast<Out>(unit));
      *saw_non_ascii = true;
    }
  }
  return success;
}

bool HasNonAscii(const char* text, int32_t begin, int32_t end) {
  for (int32_t i = begin; i < end; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// Replaces out[begin, end) with its readable form (AppendVisibleForm).
void RewriteVisibly(CanonOutputT<char>& out, int32_t begin) {
  RawCanonOutput<1024> copy;
  copy.Append(out.Data() + begin, out.Length() - begin);
  out.SetLength(begin);
  AppendVisibleForm(copy.Data(), 0, copy.Length(), out);
}

}  // namespace

bool CanonAsciiHost(const char* units, int32_t n, CanonOutputT<char>& out, bool* saw_non_ascii) {
  return CanonAsciiHostImpl(units, n, out, saw_non_ascii);
}

bool CanonAsciiHost(const char16_t* units, int32_t n, CanonOutputT<char16_t>& out,
                    bool* saw_non_ascii) {
  return CanonAsciiHostImpl(units, n, out, saw_non_ascii);
}

bool CanonAsciiHost(const char16_t* units, int32_t n, CanonOutputT<char>& out,
                    bool* saw_non_ascii) {
  return CanonAsciiHostImpl(units, n, out, saw_non_ascii);
}

bool CanonIdnHost(const char16_t* units, int32_t n, CanonOutputT<char>& out) {
  const int32_t start = out.Length();

  // Decode escapes, lower-case and escape ASCII; non-ASCII units stay.
  RawCanonOutputW<1024> escaped;
  bool saw_non_ascii = false;
  CanonAsciiHost(units, n, escaped, &saw_non_ascii);

  RawCanonOutputW<1024> converted;
  if (!Uts46ToAscii(escaped.Data(), escaped.Length(), converted)) {
    AppendVisibleForm(escaped.Data(), 0, escaped.Length(), out);
    return false;
  }

  saw_non_ascii = false;
  const bool success = CanonAsciiHost(converted.Data(), converted.Length(), out, &saw_non_ascii);
  if (saw_non_ascii) {
    out.SetLength(start);
    AppendVisibleForm(converted.Data(), 0, converted.Length(), out);
    return false;
  }
  return success;
}

bool CanonNonAsciiHost(const char* host, int32_t n, bool /*has_non_ascii*/, bool has_escape,
                       CanonOutputT<char>& out) {
  const int32_t start = out.Length();
  const char* utf8 = host;
  int32_t utf8_length = n;
  if (has_escape) {
    bool saw_non_ascii = false;
    if (!CanonAsciiHost(host, n, out, &saw_non_ascii)) {
      // What was written may hold raw non-ASCII bytes (decoded or as they
      // came, possibly not UTF-8); keep the failed host readable and ASCII.
      if (HasNonAscii(out.Data(), start, out.Length())) RewriteVisibly(out, start);
      return false;
    }
    if (!HasNonAscii(out.Data(), start, out.Length())) return true;
    utf8 = out.Data() + start;
    utf8_length = out.Length() - start;
  }

  RawCanonOutputW<1024> utf16;
  if (!Utf8ToUtf16(utf8, utf8_length, utf16)) {
    RawCanonOutput<1024> copy;
    copy.Append(utf8, utf8_length);
    out.SetLength(start);
    AppendVisibleForm(copy.Data(), 0, copy.Length(), out);
    return false;
  }
  out.SetLength(start);
  return CanonIdnHost(utf16.Data(), utf16.Length(), out);
}

bool CanonHost(const char* text, ComponentSpan host, CanonOutputT<char>& out,
               ComponentSpan& out_span) {
  if (host.length <= 0) {
    out_span.reset();
    return true;
  }
  const char* units = text + host.begin;
  bool has_non_ascii = false;
  bool has_escape = false;
  for (int32_t i = 0; i < host.length; ++i) {
    if (static_cast<unsigned char>(units[i]) >= 0x80) has_non_ascii = true;
    if (units[i] == '%') has_escape = true;
  }

  const int32_t start = out.Length();
  bool success;
  if (!has_non_ascii && !has_escape) {
    bool saw_non_ascii = false;
    success = CanonAsciiHost(units, host.length, out, &saw_non_ascii);
  } else {
    success = CanonNonAsciiHost(units, host.length, has_non_ascii, has_escape, out);
  }

  HostInfo info;
  if (!success) {
    info.kind = HostKind::kInvalid;
  } else {
    RawCanonOutput<64> address;
    CanonIPAddress(out.Data(), MakeRange(start, out.Length()), address, info);
    if (info.kind == HostKind::kIPv4 || info.kind == HostKind::kIPv6) {
      out.SetLength(start);
      out.Append(address.Data(), address.Length());
    }
  }
  out_span = MakeRange(start, out.Length());
  return info.kind != HostKind::kInvalid;
}

}  // namespace url
