/*
 * Parses a printf-style format and writes the result through a buffered sink. FormatInto copies
 * literal text and, at each '%', fills an UnboundConversion, which ConvertOne resolves against the
 * arguments and hands to the chosen argument's Convert. The counter next_arg is shared by all
 * conversions of one format: it counts arguments taken in order, and -1 means the format uses
 * numbered arguments, so the two styles cannot be mixed. The entry points at the end differ in
 * their destination and in how they undo or report a failure.
 */
#include "keel/strings/internal/str_format_core.h"

#include <cerrno>
#include <climits>

namespace keel {
namespace str_format_internal {
namespace {

using Conv = FormatConversionCharInternal;

// Per format byte: a conversion code (0-18), 0xC0 | a flag bit, 0x80 | a
// length code, or 0xFF.
constexpr uint8_t kNotSpecial = 0xFF;
struct ConvTable {
  uint8_t entry[256];
};
constexpr ConvTable MakeConvTable() {
  ConvTable t{};
  for (int i = 0; i < 256; ++i) t.entry[i] = kNotSpecial;
  const char* letters = "csdiouxXfFeEgGaAnpv";
  // The position of a letter in this string is cast straight to the conversion enum, so the order
  // must match the enumerators: 'd' is at index 2 and must be Conv's value 2.
  for (int i = 0; letters[i] != '\0'; ++i)
    t.entry[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(i);
  t.entry[static_cast<unsigned char>('-')] = 0xC0 | kLeft;
  t.entry[static_cast<unsigned char>('+')] = 0xC0 | kShowPos;
  t.entry[static_cast<unsigned char>(' ')] = 0xC0 | kSignCol;
  t.entry[static_cast<unsigned char>('#')] = 0xC0 | kAlt;
  t.entry[static_cast<unsigned char>('0')] = 0xC0 | kZero;
  t.entry[static_cast<unsigned char>('h')] = 0x80 | 0;
  t.entry[static_cast<unsigned char>('l')] = 0x80 | 2;
  t.entry[static_cast<unsigned char>('L')] = 0x80 | 4;
  t.entry[static_cast<unsigned char>('j')] = 0x80 | 5;
  t.entry[static_cast<unsigned char>('z')] = 0x80 | 6;
  t.entry[static_cast<unsigned char>('t')] = 0x80 | 7;
  t.entry[static_cast<unsigned char>('q')] = 0x80 | 8;
  return t;
}
constexpr ConvTable kConvTable = MakeConvTable();

inline uint8_t Entry(char c) { return kConvTable.entry[static_cast<unsigned char>(c)]; }
inline bool IsConvLetter(uint8_t e) { return e < 19; }
// kNotSpecial also has both top bits set, so it has to be excluded by name.
inline bool IsFlag(uint8_t e) { return (e & 0xC0) == 0xC0 && e != kNotSpecial; }
inline bool IsLength(uint8_t e) { return (e & 0xC0) == 0x80; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the current digit and at most eight more into *value; the byte
// after the last digit read becomes *c. False when the format ends.
inline bool ParseDigits(char* c, const char** p, const char* end, int* value) {
  int v = *c - '0';
  int digits = 1;
  for (;;) {
    // A number can't end a conversion, since a letter has to follow, so running out of input here
    // is an error.
    if (*p >= end) return false;
    *c = *(*p)++;
    // Nine digits give at most 999999999, which fits an int without an overflow check. A tenth
    // digit is left in *c, where no caller accepts a digit, so the format is rejected.
    if (!IsDigit(*c) || digits == 9) break;
    v = v * 10 + (*c - '0');
    ++digits;
  }
  *value = v;
  return true;
}

// Length modifier and conversion letter, shared by both numberings.
inline const char* ConsumeLengthAndConversion(char c, const char* p, const char* end,
                                              UnboundConversion* conv) {
  uint8_t e = Entry(c);
  if (IsConvLetter(e)) {
    // v allows no flags, width or precision; the last two are caught here because they set
    // kNonBasic.
    if (static_cast<Conv>(e) == Conv::v && conv->flags != 0) return nullptr;
    conv->conv = static_cast<Conv>(e);
    return p;
  }
  if (!IsLength(e)) return nullptr;
  uint8_t length = e & 0x3F;
  if (p >= end) return nullptr;
  char next = *p++;
  // A doubled letter has its own code: hh is 1 and ll is 3, against 0 and 2 for the single ones.
  if ((c == 'h' || c == 'l') && next == c) {
    length = c == 'h' ? 1 : 3;
    if (p >= end) return nullptr;
    next = *p++;
  }
  e = Entry(next);
  if (!IsConvLetter(e) || static_cast<Conv>(e) == Conv::v) return nullptr;
  // The length is recorded, but ConvertOne does not pass it on: the argument's own type decides
  // how it is read.
  conv->length = length;
  conv->conv = static_cast<Conv>(e);
  return p;
}

#define KEEL_GET_CHAR()           \
  do {                            \
    if (p >= end) return nullptr; \
    c = *p++;                     \
  } while (0)

// Parses the part after '%' in the numbered style, such as 2$-*1$.3f. Returns the position after
// the conversion letter, or null when the text is malformed, in which case *conv may be partly
// filled. Each '*' must name its argument too.
const char* ConsumePositional(const char* p, const char* end, UnboundConversion* conv) {
  char c;
  KEEL_GET_CHAR();
  if (c < '1' || c > '9') return nullptr;
  if (!ParseDigits(&c, &p, end, &conv->arg_position)) return nullptr;
  if (c != '$') return nullptr;
  KEEL_GET_CHAR();
  // All flag characters sort below '1', so the cheap comparison skips the table lookup for the
  // usual letter or digit. '0' counts as a flag here, which is why a width starts at '1'.
  while (c < '1' && IsFlag(Entry(c))) {
    conv->flags |= Entry(c) & 0x3F;
    KEEL_GET_CHAR();
  }
  if (c >= '1' && c <= '9') {
    if (!ParseDigits(&c, &p, end, &conv->width)) return nullptr;
    // ConvertOne looks at width and precision only when flags is nonzero, so a width without this
    // bit would be ignored.
    conv->flags |= kNonBasic;
  } else if (c == '*') {
    KEEL_GET_CHAR();
    if (c < '1' || c > '9') return nullptr;
    int n;
    if (!ParseDigits(&c, &p, end, &n) || c != '$') return nullptr;
    // Argument n is stored as -1 - n, so argument 1 becomes -2. That keeps it apart from real
    // widths (0 and up) and from -1, which means unset.
    conv->width = -1 - n;
    conv->flags |= kNonBasic;
    KEEL_GET_CHAR();
  }
  if (c == '.') {
    conv->flags |= kNonBasic;
    KEEL_GET_CHAR();
    if (IsDigit(c)) {
      if (!ParseDigits(&c, &p, end, &conv->precision)) return nullptr;
    } else if (c == '*') {
      KEEL_GET_CHAR();
      if (c < '1' || c > '9') return nullptr;
      int n;
      if (!ParseDigits(&c, &p, end, &n) || c != '$') return nullptr;
      conv->precision = -1 - n;
      KEEL_GET_CHAR();
    } else {
      // A '.' with no number means precision 0. The character in c is left for the length and
      // letter step.
      conv->precision = 0;
    }
  }
  return ConsumeLengthAndConversion(c, p, end, conv);
}

const char* ConsumeSequential(const char* p, const char* end, UnboundConversion* conv,
                              int* next_arg) {
  const char* const start = p;
  char c;
  KEEL_GET_CHAR();
  while (c < '1' && IsFlag(Entry(c))) {
    conv->flags |= Entry(c) & 0x3F;
    KEEL_GET_CHAR();
  }
  if (c >= '1' && c <= '9') {
    int n;
    if (!ParseDigits(&c, &p, end, &n)) return nullptr;
    if (c == '$') {
      // A '$' shows that the number was an argument position. That is allowed only if no argument
      // has been taken in order yet; the text is then parsed again from its start into a fresh
      // conv.
      if (*next_arg != 0) return nullptr;
      *next_arg = -1;
      *conv = UnboundConversion();
      return ConsumePositional(start, end, conv);
    }
    conv->width = n;
    conv->flags |= kNonBasic;
  } else if (c == '*') {
    // Each '*' takes the next argument ahead of the value itself. For %*.*f at the start of a
    // format, width is -2 (argument 1), precision is -3 (argument 2) and the value is argument 3.
    conv->width = -1 - (*next_arg + 1);
    ++*next_arg;
    conv->flags |= kNonBasic;
    KEEL_GET_CHAR();
  }
  if (c == '.') {
    conv->flags |= kNonBasic;
    KEEL_GET_CHAR();
    if (IsDigit(c)) {
      if (!ParseDigits(&c, &p, end, &conv->precision)) return nullptr;
    } else if (c == '*') {
      conv->precision = -1 - (*next_arg + 1);
      ++*next_arg;
      KEEL_GET_CHAR();
    } else {
      conv->precision = 0;
    }
  }
  p = ConsumeLengthAndConversion(c, p, end, conv);
  if (p == nullptr) return nullptr;
  conv->arg_position = ++*next_arg;
  return p;
}

#undef KEEL_GET_CHAR

// The int value of argument `index` (1-based) for a '*'.
bool BindInt(std::span<const FormatArgImpl> args, int index, int* out) {
  if (index < 1 || static_cast<size_t>(index) > args.size()) return false;
  FormatConversionSpecImpl spec{Conv::kNone, 0, -1, -1};
  // With kNone, Convert stores an int in `out` instead of printing. It returns false for types
  // that cannot serve as one, such as double or a string.
  return args[static_cast<size_t>(index - 1)].Convert(spec, out);
}

bool ConvertOne(const UnboundConversion& conv, std::span<const FormatArgImpl> args,
                FormatSinkImpl* sink) {
  // Fails when the format asks for more arguments than were passed. Surplus arguments are not
  // reported.
  if (conv.arg_position < 1 || static_cast<size_t>(conv.arg_position) > args.size()) return false;
  FormatConversionSpecImpl spec{conv.conv, conv.flags, -1, -1};
  if (conv.flags != 0) {
    spec.width = conv.width;
    if (conv.width < -1) {
      int w;
      if (!BindInt(args, -1 - conv.width, &w)) return false;
      if (w < 0) {
        spec.flags |= kLeft;
        // A negative '*' width means left alignment with its absolute value. INT_MIN has no
        // positive counterpart in int, so it becomes INT_MAX.
        w = w == INT_MIN ? INT_MAX : -w;
      }
      spec.width = w;
    }
    spec.precision = conv.precision;
    if (conv.precision < -1) {
      int prec;
      if (!BindInt(args, -1 - conv.precision, &prec)) return false;
      // A negative '*' precision counts as none given.
      spec.precision = prec < 0 ? -1 : prec;
    }
  }
  return args[static_cast<size_t>(conv.arg_position - 1)].Convert(spec, sink);
}

}  // namespace

void FormatSinkImpl::Append(size_t count, char c) {
  if (count == 0) return;
  // The whole count is added once here; the pieces below are written straight to the buffer and
  // must not be counted again.
  size_ += count;
  if (count < Avail()) {
    std::memset(pos_, c, count);
    pos_ += count;
    return;
  }
  size_t first = Avail();
  std::memset(pos_, c, first);
  pos_ += first;
  count -= first;
  Flush();
  // Long runs go out in full buffers. At most one buffer's worth is left for the final memset, so
  // it cannot overrun.
  while (count > sizeof(buf_)) {
    std::memset(buf_, c, sizeof(buf_));
    pos_ = buf_ + sizeof(buf_);
    count -= sizeof(buf_);
    Flush();
  }
  std::memset(pos_, c, count);
  pos_ += count;
}

bool FormatSinkImpl::PutPaddedString(string_view v, int width, int precision, bool left) {
  // Cuts the text before the fill is worked out: "hello" with %5.2s becomes "he" after three
  // spaces.
  if (precision >= 0 && static_cast<size_t>(precision) < v.size())
    v = v.substr(0, static_cast<size_t>(precision));
  size_t fill = width > 0 && static_cast<size_t>(width) > v.size()
                    ? static_cast<size_t>(width) - v.size()
                    : 0;
  if (!left) Append(fill, ' ');
  Append(v);
  if (left) Append(fill, ' ');
  return true;
}

const char* ConsumeUnboundConversion(const char* p, const char* end, UnboundConversion* conv,
                                     int* next_arg) {
  if (*next_arg < 0) return ConsumePositional(p, end, conv);
  return ConsumeSequential(p, end, conv, next_arg);
}

namespace {

bool FormatInto(FormatSinkImpl& sink, string_view format, std::span<const FormatArgImpl> args) {
  const char* p = format.data();
  const char* const end = p + format.size();
  int next_arg = 0;
  while (p < end) {
    const char* percent =
        static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (percent == nullptr) {
      sink.Append(string_view(p, static_cast<size_t>(end - p)));
      return true;
    }
    if (percent > p) sink.Append(string_view(p, static_cast<size_t>(percent - p)));
    p = percent + 1;
    // A lone '%' at the end of the format is an error, not literal text.
    if (p >= end) return false;
    uint8_t e = Entry(*p);
    UnboundConversion conv;
    if (IsConvLetter(e)) {
      // A letter right after '%': a basic conversion, no parsing.
      if (next_arg < 0) return false;
      conv.arg_position = ++next_arg;
      conv.conv = static_cast<Conv>(e);
      ++p;
    } else if (*p == '%') {
      sink.Append(string_view("%", 1));
      ++p;
      continue;
    } else {
      p = ConsumeUnboundConversion(p, end, &conv, &next_arg);
      if (p == nullptr) return false;
    }
    if (!ConvertOne(conv, args, &sink)) return false;
  }
  return true;
}

}  // namespace

bool FormatUntyped(FormatRawSinkImpl raw, string_view format, std::span<const FormatArgImpl> args) {
  FormatSinkImpl sink(raw);
  bool ok = FormatInto(sink, format, args);
  // Flushed here rather than only in the destructor, so that an exception
  // from the raw sink (an allocation failure) reaches the caller; the
  // destructor flushes what is left when one is already under way.
  sink.Flush();
  return ok;
}

std::string FormatPack(string_view format, std::span<const FormatArgImpl> args) {
  std::string out;
  if (!FormatUntyped(FormatRawSinkImpl(&out), format, args)) out.clear();
  return out;
}

// On failure the string is cut back to its old length, so no partial output remains.
std::string& AppendPack(std::string* out, string_view format, std::span<const FormatArgImpl> args) {
  size_t old = out->size();
  if (!FormatUntyped(FormatRawSinkImpl(out), format, args)) out->resize(old);
  return *out;
}

int SnprintF(char* output, size_t size, string_view format, std::span<const FormatArgImpl> args) {
  // One byte is held back for the terminating NUL. Size 0 is tested first because size - 1 would
  // wrap around.
  BufferRawSink buffer{output, size == 0 ? 0 : size - 1, 0};
  if (!FormatUntyped(FormatRawSinkImpl(&buffer, &BufferRawSink::Write), format, args)) {
    errno = EINVAL;
    return -1;
  }
  if (size != 0) *buffer.next = '\0';
  // The result is an int, so a larger total is reported as EOVERFLOW, after the buffer has already
  // been filled and terminated.
  if (buffer.total > static_cast<size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(buffer.total);
}

}  // namespace str_format_internal
}  // namespace keel
