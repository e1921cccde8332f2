// The fmt printers of record_batch_peers.h.

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "bench/record_batch_peers.h"
#include "bench/record_batch_peers_fields.h"
#include "fmt/compile.h"
#include "fmt/format.h"

namespace mv_bench {
namespace {

using Buffer = fmt::memory_buffer;

namespace common {

// Written as fmt is commonly used: the indent appended, then a format
// string per entry, into one memory buffer; strings escaped byte by byte.
using Out = std::back_insert_iterator<Buffer>;

// Returns the iterator so that the call can stand as the first argument of format_to, which then
// continues right after the spaces.
Out Indent(Out out, int indent) {
  for (int i = 0; i < indent; ++i) *out++ = ' ';
  return out;
}

// Takes the iterator by value, yet callers may go on with their own copy: every copy appends to
// the same buffer.
void Escaped(Out out, std::string_view s) {
  *out++ = '"';
  for (const char c : s) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and fail to
    // format as an octal byte.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out = fmt::format_to(out, "\\n");
        break;
      case '\r':
        out = fmt::format_to(out, "\\r");
        break;
      case '\t':
        out = fmt::format_to(out, "\\t");
        break;
      case '"':
      case '\'':
      case '\\':
        *out++ = '\\';
        *out++ = c;
        break;
      default:
        if (u >= 0x20 && u < 0x7F) {
          *out++ = c;
        } else {
          // Always three digits, so that a digit following in the string is not read as part of
          // the escape: 0xC3 is 3 * 64 + 0 * 8 + 3 and prints as \303.
          out = fmt::format_to(out, "\\{:03o}", u);
        }
    }
  }
  *out++ = '"';
}

// SimpleDtoa's text: 15 significant digits, 17 when 15 do not read back.
std::string Double(double v) {
  // Handled first because a NaN never equals itself and would always fall through to the 17-digit
  // form; its sign is dropped here.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 0.1 reads back from "0.1" and stays short. One third gives 0.333333333333333, which reads back
  // as another double, so it is printed again as 0.33333333333333331.
  std::string text = fmt::format("{:.15g}", v);
  double back = 0;
  // The error code needs no check: the largest double rounds up out of range at 15 digits, back
  // then does not equal v, and the 17-digit form is used.
  std::from_chars(text.data(), text.data() + text.size(), back);
  if (back != v) text = fmt::format("{:.17g}", v);
  return text;
}

// Pastes the kind onto MV_PRINT_ to choose the handler; the field number is not needed for text.
// Handlers use m, indent and the output parameter of the PrintTo they expand in, so those
// parameter names are part of the contract.
#define MV_PRINT(kind, n, name, arg) MV_PRINT_##kind(name, arg)
#define MV_PRINT_NUMBER(name, arg) \
  if (m.has_##name()) fmt::format_to(Indent(out, indent), "{}: {}\n", #name, m.name());
// An alias rather than a copy: macros are resolved where they are used, so once MV_PRINT_NUMBER is
// redefined further down, the same alias yields the tuned code.
#define MV_PRINT_I32 MV_PRINT_NUMBER
#define MV_PRINT_I64 MV_PRINT_NUMBER
#define MV_PRINT_U32 MV_PRINT_NUMBER
#define MV_PRINT_U64 MV_PRINT_NUMBER
#define MV_PRINT_BOOL MV_PRINT_NUMBER
#define MV_PRINT_F64(name, arg) \
  if (m.has_##name()) fmt::format_to(Indent(out, indent), "{}: {}\n", #name, Double(m.name()));
// The lookup takes a plain int, so a number the enum does not name can be passed; the empty name
// it gives back selects the numeric form.
#define MV_PRINT_ENUM(name, fn)                                                           \
  if (m.has_##name()) {                                                                   \
    const std::string_view text = fn(static_cast<int>(m.name()));                         \
    if (text.empty()) {                                                                   \
      fmt::format_to(Indent(out, indent), "{}: {}\n", #name, static_cast<int>(m.name())); \
    } else {                                                                              \
      fmt::format_to(Indent(out, indent), "{}: {}\n", #name, text);                       \
    }                                                                                     \
  }
// Expands to several statements without braces, so it may be used only inside a braced body, as
// the STR and RSTR handlers do.
#define MV_PRINT_STRING(name, value)                  \
  fmt::format_to(Indent(out, indent), "{}: ", #name); \
  Escaped(out, value);                                \
  *out++ = '\n';
#define MV_PRINT_STR(name, arg)     \
  if (m.has_##name()) {             \
    MV_PRINT_STRING(name, m.name()) \
  }
#define MV_PRINT_RSTR(name, arg)          \
  for (const std::string& s : m.name()) { \
    MV_PRINT_STRING(name, s)              \
  }
// Doubled braces are fmt's escape for a single one. The overload of PrintTo is chosen by the type
// of sub, and its fields go two columns deeper than the label and the closing brace.
#define MV_PRINT_BLOCK(label, sub)                       \
  fmt::format_to(Indent(out, indent), "{} {{\n", label); \
  PrintTo(sub, indent + 2, out);                         \
  fmt::format_to(Indent(out, indent), "}}\n");
#define MV_PRINT_MSG(name, arg)     \
  if (m.has_##name()) {             \
    MV_PRINT_BLOCK(#name, m.name()) \
  }
// The bracketed full name is how text format marks an extension:
// [dist_proc.aggregation.kll_quantiles_state].
#define MV_PRINT_EXT(name, arg)                                                             \
  if (m.HasExtension(MV_PEER_NS_A::name)) {                                                 \
    MV_PRINT_BLOCK("[dist_proc.aggregation." #name "]", m.GetExtension(MV_PEER_NS_A::name)) \
  }
#define MV_PRINT_RMSG(name, arg)   \
  for (const auto& e : m.name()) { \
    MV_PRINT_BLOCK(#name, e)       \
  }

// One overload of PrintTo per generated type. These are ordinary functions, so a sub-message's
// overload must already be declared when its holder is expanded; the order of MV_PEER_TYPES
// provides that.
#define MV_COMMON_PRINTER(Plain, Gen, LIST) \
  void PrintTo(const Gen& m, int indent, Out out) { LIST(MV_PRINT) }
MV_PEER_TYPES(MV_COMMON_PRINTER)

}  // namespace common

// Written for speed: indent, names and punctuation appended, numbers
// through compiled formats, strings escaped run by run.
namespace tuned {

inline void Append(Buffer* b, std::string_view s) { b->append(s.data(), s.data() + s.size()); }

// Copies from a fixed run of spaces, so indent must not exceed its length. The deepest entries,
// those of a compactor, are at 12; a deeper schema needs a check here.
inline void Indent(Buffer* b, int indent) {
  static constexpr char kSpaces[] = "                                ";
  b->append(kSpaces, kSpaces + indent);
}

// Which bytes print as they are.
struct PlainBytes {
  bool table[256];
  constexpr PlainBytes() : table() {
    // All other entries stay false from the value-initialization, so control bytes, 0x7F and
    // everything from 0x80 up take the escape path.
    for (int c = 0x20; c < 0x7F; ++c) table[c] = c != '"' && c != '\'' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

// Copies each stretch of plain bytes in one append and stops only for a byte that needs escaping:
// for ab, newline, cd it appends ab, then the two characters \n, then cd. The result must match
// common::Escaped byte for byte.
void Escaped(Buffer* b, std::string_view s) {
  b->push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kPlain.table[static_cast<unsigned char>(*p)]) ++p;
    b->append(run, p);
    // The string ended in a plain run; reading *p below would go past its end.
    if (p == end) break;
    const auto u = static_cast<unsigned char>(*p++);
    switch (u) {
      case '\n':
        Append(b, "\\n");
        break;
      case '\r':
        Append(b, "\\r");
        break;
      case '\t':
        Append(b, "\\t");
        break;
      case '"':
      case '\'':
      case '\\': {
        const char two[2] = {'\\', static_cast<char>(u)};
        b->append(two, two + 2);
        break;
      }
      default: {
        // Two, three and three bits of the byte, high to low: 0x7F gives 1, 7, 7 and prints as
        // \177.
        const char octal[4] = {'\\', static_cast<char>('0' + (u >> 6)),
                               static_cast<char>('0' + ((u >> 3) & 7)),
                               static_cast<char>('0' + (u & 7))};
        b->append(octal, octal + 4);
      }
    }
  }
  b->push_back('"');
}

void Double(Buffer* b, double v) {
  if (std::isnan(v)) return Append(b, "nan");
  if (std::isinf(v)) return Append(b, v > 0 ? "inf" : "-inf");
  // The longest text is 24 characters: a sign, 17 digits, a point and an exponent such as e-308.
  // No terminator is written; r.out marks the end.
  char text[32];
  auto r = fmt::format_to_n(text, sizeof text - 1, FMT_COMPILE("{:.15g}"), v);
  double back = 0;
  std::from_chars(text, r.out, back);
  if (back != v) r = fmt::format_to_n(text, sizeof text - 1, FMT_COMPILE("{:.17g}"), v);
  b->append(text, r.out);
}

template <typename T>
inline void Number(Buffer* b, T v) {
  fmt::format_to(std::back_inserter(*b), FMT_COMPILE("{}"), v);
}

#undef MV_PRINT_NUMBER
#undef MV_PRINT_BOOL
#undef MV_PRINT_F64
#undef MV_PRINT_ENUM
#undef MV_PRINT_STRING
#undef MV_PRINT_BLOCK
// Joins name and separator into one literal during preprocessing, so that a single append writes
// both.
#define MV_NAME(name) Append(b, #name ": ")
// From here on the number aliases and the STR, RSTR, MSG, EXT and RMSG handlers defined above
// expand to the tuned versions, which write through b instead of out.
#define MV_PRINT_NUMBER(name, arg) \
  if (m.has_##name()) {            \
    Indent(b, indent);             \
    MV_NAME(name);                 \
    Number(b, m.name());           \
    b->push_back('\n');            \
  }
#define MV_PRINT_BOOL(name, arg)                \
  if (m.has_##name()) {                         \
    Indent(b, indent);                          \
    MV_NAME(name);                              \
    Append(b, m.name() ? "true\n" : "false\n"); \
  }
#define MV_PRINT_F64(name, arg) \
  if (m.has_##name()) {         \
    Indent(b, indent);          \
    MV_NAME(name);              \
    Double(b, m.name());        \
    b->push_back('\n');         \
  }
#define MV_PRINT_ENUM(name, fn)                                   \
  if (m.has_##name()) {                                           \
    Indent(b, indent);                                            \
    MV_NAME(name);                                                \
    const std::string_view text = fn(static_cast<int>(m.name())); \
    if (text.empty()) {                                           \
      Number(b, static_cast<int>(m.name()));                      \
    } else {                                                      \
      Append(b, text);                                            \
    }                                                             \
    b->push_back('\n');                                           \
  }
#define MV_PRINT_STRING(name, value) \
  Indent(b, indent);                 \
  MV_NAME(name);                     \
  Escaped(b, value);                 \
  b->push_back('\n');
// label has to be a string literal, since " {\n" is joined to it by the compiler; the adjacent
// literals of the extension label work too.
#define MV_PRINT_BLOCK(label, sub) \
  Indent(b, indent);               \
  Append(b, label " {\n");         \
  PrintTo(sub, indent + 2, b);     \
  Indent(b, indent);               \
  Append(b, "}\n");

#define MV_TUNED_PRINTER(Plain, Gen, LIST) \
  void PrintTo(const Gen& m, int indent, Buffer* b) { LIST(MV_PRINT) }
MV_PEER_TYPES(MV_TUNED_PRINTER)

}  // namespace tuned

}  // namespace

// A batch with nothing set gives an empty string, as the outermost message has no label or braces
// of its own.
std::string PrintBatch(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch& batch) {
  Buffer buffer;
  common::PrintTo(batch, 0, std::back_inserter(buffer));
  return std::string(buffer.data(), buffer.size());
}

// Must return the same text as PrintBatch; a change to one set of handlers needs its match in the
// other.
std::string PrintBatchTuned(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch& batch) {
  Buffer buffer;
  tuned::PrintTo(batch, 0, &buffer);
  return std::string(buffer.data(), buffer.size());
}

}  // namespace mv_bench
