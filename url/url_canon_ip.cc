// IPv4 and IPv6 addresses in hosts.
#include "url/url_canon.h"
#include "url/url_canon_util.h"

namespace url {
namespace {

// Reads one IPv4 part text[begin, end) (non-empty, every byte a kIPv4Char).
// False when a byte is not a digit of the part's base.
bool ReadIPv4Part(const char* text, int32_t begin, int32_t end, uint64_t* value, bool* overflow) {
  int base = 10;
  CharClass digits = kDecimalChar;
  if (end - begin >= 2 && text[begin] == '0' &&
      (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
    base = 16;
    digits = kHexChar;
    begin += 2;
  } else if (end - begin >= 2 && text[begin] == '0') {
    base = 8;
    digits = kOctalChar;
    begin += 1;
  }
  while (begin < end && text[begin] == '0') ++begin;

  // At most 16 significant digits are converted: more always overflow 32
  // bits, and the rest are still checked.
  constexpr int kMaxDigits = 16;
  uint64_t number = 0;
  for (int32_t i = begin; i < end; ++i) {
    if (!IsCharOfClass(text[i], digits)) return false;
    if (i - begin < kMaxDigits)
      number = number * static_cast<uint64_t>(base) + HexDigitValue(text[i]);
  }
  *value = number;
  if (number > 0xFFFFFFFFu) *overflow = true;
  return true;
}

}  // namespace

HostKind ParseIPv4(const char* text, ComponentSpan span, uint8_t address[4], int32_t* parts) {
  if (span.length <= 0) return HostKind::kName;
  const int32_t begin = span.begin;
  int32_t end = span.end();
  for (int32_t i = begin; i < end; ++i) {
    if (!IsCharOfClass(text[i], kIPv4Char)) return HostKind::kName;
  }
  if (text[end - 1] == '.') --end;  // one trailing dot is ignored

  ComponentSpan part_spans[4];
  int32_t count = 0;
  int32_t part_begin = begin;
  for (int32_t i = begin; i <= end; ++i) {
    if (i < end && text[i] != '.') continue;
    if (i == part_begin || count == 4) return HostKind::kName;
    part_spans[count++] = MakeRange(part_begin, i);
    part_begin = i + 1;
  }

  uint64_t values[4] = {};
  bool overflow = false;
  for (int32_t k = 0; k < count; ++k) {
    if (!ReadIPv4Part(text, part_spans[k].begin, part_spans[k].end(), &values[k], &overflow)) {
      return HostKind::kName;
    }
  }
  if (overflow) return HostKind::kInvalid;

  for (int32_t k = 0; k + 1 < count; ++k) {
    if (values[k] > 255) return HostKind::kInvalid;
    address[k] = static_cast<uint8_t>(values[k]);
  }
  const int remaining = 4 - (count - 1);
  const uint64_t last = values[count - 1];
  if (remaining < 8 && last >> (8 * remaining) != 0) return HostKind::kInvalid;
  for (int b = 0; b < remaining; ++b) {
    address[count - 1 + b] = static_cast<uint8_t>(last >> (8 * (remaining - 1 - b)));
  }
  *parts = count;
  return HostKind::kIPv4;
}

bool ParseIPv6(const char* text, ComponentSpan span, uint8_t address[16]) {
  if (span.length < 3 || text[span.begin] != '[' || text[span.end() - 1] != ']') return false;
  const char* s = text + span.begin + 1;
  const int32_t n = span.length - 2;

  ComponentSpan pieces[8];
  int32_t piece_count = 0;
  int32_t contraction = -1;  // number of pieces before the "::"
  ComponentSpan ipv4;

  int32_t i = 0;
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    contraction = 0;
    i = 2;
  }
  while (i < n) {
    const int32_t piece_begin = i;
    while (i < n && IsCharOfClass(s[i], kHexChar)) ++i;
    if (i < n && s[i] != ':') {
      if (!IsCharOfClass(s[i], kIPv4Char)) return false;
      ipv4 = MakeRange(piece_begin, n);
      break;
    }
    const int32_t length = i - piece_begin;
    if (length == 0 || length > 4 || piece_count == 8) return false;
    pieces[piece_count++] = MakeRange(piece_begin, i);
    if (i == n) break;
    ++i;                       // the ":"
    if (i == n) return false;  // a single trailing ":"
    if (s[i] == ':') {
      if (contraction >= 0) return false;
      contraction = piece_count;
      ++i;
    }
  }

  int32_t total = 2 * piece_count;
  uint8_t ipv4_address[4] = {};
  if (ipv4.is_present()) {
    int32_t parts;
    if (ParseIPv4(s, ipv4, ipv4_address, &parts) != HostKind::kIPv4) return false;
    total += 4;
  }
  int32_t zeros = 0;
  if (contraction >= 0) {
    zeros = 16 - total;
    if (zeros < 2) return false;
  } else if (total != 16) {
    return false;
  }

  int32_t out = 0;
  for (int32_t k = 0; k < piece_count; ++k) {
    if (k == contraction) {
      for (int32_t z = 0; z < zeros; ++z) address[out++] = 0;
    }
    uint32_t value = 0;
    for (int32_t j = pieces[k].begin; j < pieces[k].end(); ++j) {
      value = (value << 4) | HexDigitValue(s[j]);
    }
    address[out++] = static_cast<uint8_t>(value >> 8);
    address[out++] = static_cast<uint8_t>(value);
  }
  if (contraction == piece_count) {
    for (int32_t z = 0; z < zeros; ++z) address[out++] = 0;
  }
  if (ipv4.is_present()) {
    for (uint8_t byte : ipv4_address) address[out++] = byte;
  }
  return out == 16;
}

void AppendIPv4Text(const uint8_t address[4], CanonOutputT<char>& out) {
  for (int i = 0; i < 4; ++i) {
    const int value = address[i];
    if (value >= 100) out.Push(static_cast<char>('0' + value / 100));
    if (value >= 10) out.Push(static_cast<char>('0' + value / 10 % 10));
    out.Push(static_cast<char>('0' + value % 10));
    if (i != 3) out.Push('.');
  }
}

void AppendIPv6Text(const uint8_t address[16], CanonOutputT<char>& out) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);

  int run_begin = -1;
  int run_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > run_length) {
      run_begin = i;
      run_length = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == run_begin) {
      out.Push(':');
      if (i == 0) out.Push(':');
      i += run_length - 1;
      continue;
    }
    const uint16_t group = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.Push(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.Push(':');
  }
}

void CanonIPAddress(const char* text, ComponentSpan span, CanonOutputT<char>& out, HostInfo& info) {
  uint8_t v4[4];
  int32_t parts;
  const HostKind kind = ParseIPv4(text, span, v4, &parts);
  if (kind == HostKind::kIPv4) {
    info.span.begin = out.Length();
    AppendIPv4Text(v4, out);
    info.span.length = out.Length() - info.span.begin;
    info.kind = kind;
    return;
  }
  if (kind == HostKind::kInvalid) {
    info.kind = kind;
    return;
  }
  uint8_t v6[16];
  if (ParseIPv6(text, span, v6)) {
    info.span.begin = out.Length();
    out.Push('[');
    AppendIPv6Text(v6, out);
    out.Push(']');
    info.span.length = out.Length() - info.span.begin;
    info.kind = HostKind::kIPv6;
    return;
  }
  info.kind = HostKind::kName;
  for (int32_t i = span.begin; i < span.end(); ++i) {
    if (text[i] == '[' || text[i] == ']' || text[i] == ':') {
      info.kind = HostKind::kInvalid;
      break;
    }
  }
}

}  // namespace url
