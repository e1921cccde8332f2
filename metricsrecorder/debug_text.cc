/*
 * Turns the bytes of a serialized message into indented text, naming the fields found in the given
 * name table and printing others under their number. Printer::Message reads one tag at a time
 * through a Reader and chooses how to print the value from the table and the wire type.
 * Length-delimited sub-messages get a Reader of their own, while groups go on with the current
 * one, since just their end tag marks where they stop. Text is appended to one buffer and not
 * taken back, so unknown payloads are tried with ReadsAsFields before they are printed.
 */
#include "metricsrecorder/debug_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using tessera::internal::FieldName;
using tessera::internal::MessageFieldNames;

// Wire types.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kStartGroup = 3;
constexpr int kEndGroup = 4;
// The highest wire type that Tag accepts, so it must stay the largest of these.
constexpr int kFixed32 = 5;

// Field types.
enum FieldType : uint8_t {
  // The values must agree with FieldName::type, which is compared with them as a plain number.
  kDouble = 1,
  kFloat = 2,
  kInt64 = 3,
  kUInt64 = 4,
  kInt32 = 5,
  kFixed64Type = 6,
  kFixed32Type = 7,
  kBool = 8,
  kString = 9,
  kGroup = 10,
  kMessage = 11,
  kBytes = 12,
  kUInt32 = 13,
  kEnum = 14,
  kSFixed32 = 15,
  kSFixed64 = 16,
  kSInt32 = 17,
  kSInt64 = 18,
};

// Nesting budget of payloads read as unknown fields, as the text printer.
constexpr int kUnknownBudget = 10;
// Deeper known sub-messages print as unknown bytes.
constexpr int kMaxDepth = 100;

int WireTypeOf(uint8_t type) {
  switch (type) {
    case kDouble:
    case kFixed64Type:
    case kSFixed64:
      return kFixed64;
    case kFloat:
    case kFixed32Type:
    case kSFixed32:
      return kFixed32;
    case kString:
    case kBytes:
    case kMessage:
      return kLengthDelimited;
    case kGroup:
      return kStartGroup;
    // Integers, bools, enums and the zigzag types travel as varints, and so does a type number not
    // listed above.
    default:
      return kVarint;
  }
}

// A cursor over bytes it does not own. A failed read can leave it part-way through a value, so
// callers that report the failure save Rest() first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Seven bits per byte, lowest first, with the top bit meaning that more follow: AC 02 gives 44 +
  // (2 << 7) = 300. Ten bytes are enough for 64 bits; a value still unfinished after them is
  // refused.
  bool Varint(uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const auto byte = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        *value = v;
        return true;
      }
    }
    return false;
  }
  // Builds the value from little-endian bytes by shifting, so the host's byte order plays no part.
  // On failure the cursor has not moved.
  bool Fixed(int bytes, uint64_t* value) {
    if (left() < static_cast<size_t>(bytes)) return false;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(p_[i])) << (8 * i);
    p_ += bytes;
    *value = v;
    return true;
  }
  bool Delimited(std::string_view* payload) {
    uint64_t size;
    // Compared as 64 bits before the size is narrowed or added to the pointer, so an oversized
    // length cannot carry the cursor past the end.
    if (!Varint(&size) || size > left()) return false;
    *payload = std::string_view(p_, static_cast<size_t>(size));
    p_ += size;
    return true;
  }
  // A tag with a field number of 1 or more and a defined wire type.
  bool Tag(uint32_t* number, int* wire_type) {
    uint64_t tag;
    // A tag fits in 32 bits, which limits field numbers to 2^29 - 1. For example, tag 18 is field
    // 2 with wire type 2.
    if (!Varint(&tag) || tag > 0xFFFFFFFFu) return false;
    *number = static_cast<uint32_t>(tag >> 3);
    *wire_type = static_cast<int>(tag & 7);
    return *number != 0 && *wire_type <= kFixed32;
  }
  std::string_view Rest() const { return std::string_view(p_, left()); }

 private:
  const char* p_;
  const char* const end_;
};

// Whether `bytes` read as unknown fields to the end (groups closed by their
// own number) within `budget` levels.
bool ReadsAsFields(Reader* r, int budget, uint32_t group) {
  while (!r->done()) {
    uint32_t number;
    int wire;
    if (!r->Tag(&number, &wire)) return false;
    uint64_t v;
    std::string_view payload;
    switch (wire) {
      case kVarint:
        if (!r->Varint(&v)) return false;
        break;
      case kFixed64:
        if (!r->Fixed(8, &v)) return false;
        break;
      case kFixed32:
        if (!r->Fixed(4, &v)) return false;
        break;
      case kLengthDelimited:
        // The payload is skipped, not looked into; whether it reads as fields is decided when it
        // is printed.
        if (!r->Delimited(&payload)) return false;
        break;
      case kStartGroup:
        if (budget <= 0 || !ReadsAsFields(r, budget - 1, number)) return false;
        break;
      case kEndGroup:
        // At the top level `group` is 0 and tags have numbers of 1 or more, so a stray end tag
        // fails here.
        return number == group;
    }
  }
  // Running out of bytes is a proper end for a message, but not inside a group that is still open.
  return group == 0;
}

bool ReadsAsFields(std::string_view bytes, int budget) {
  // Empty bytes would read as a message without fields; refusing them makes them print as an empty
  // quoted string.
  if (bytes.empty() || budget < 1) return false;
  Reader r(bytes);
  return ReadsAsFields(&r, budget - 1, 0);
}

std::string DoubleText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::general, 15);
  // 15 digits keep 0.1 as "0.1". A value that does not read back the same, such as 0.1 + 0.2, is
  // printed again with 17 digits, which is enough for every double.
  if (std::strtod(std::string(buffer, end).c_str(), nullptr) != v) {
    end = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::general, 17).ptr;
  }
  (void)ec;
  return std::string(buffer, end);
}

std::string FloatText(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buffer[64];
  // Uses the float overload, so 0.1f prints as 0.1 and not with the extra digits of its double
  // value.
  auto* end = std::to_chars(buffer, buffer + sizeof(buffer), v).ptr;  // shortest round trip
  return std::string(buffer, end);
}

class Printer {
 public:
  // Moves the text out, so it is called once, when printing is done.
  std::string Take() { return std::move(out_); }

  // Prints the fields of one message up to the end of the bytes, or up to
  // the end of group `group` (0: a length-delimited message). Bytes that do
  // not read print as one unreadable line, and false is returned.
  bool Message(Reader* r, const MessageFieldNames* names, int depth, uint32_t group) {
    while (!r->done()) {
      // Taken before the tag, so the size in an unreadable line includes the tag of the field that
      // failed.
      const std::string_view before = r->Rest();
      uint32_t number;
      int wire;
      if (!r->Tag(&number, &wire)) return Unreadable(before);
      if (wire == kEndGroup) return number == group || Unreadable(before);
      const FieldName* field =
          names != nullptr ? names->FindByNumber(static_cast<int>(number)) : nullptr;
      Result result;
      // A field whose wire type disagrees with the table is not forced into its declared type.
      // Unless it is a packed list, it prints as unknown, under its number.
      if (field != nullptr && wire == WireTypeOf(field->type)) {
        result = KnownValue(r, *field, depth);
      } else if (field != nullptr && field->repeated && wire == kLengthDelimited &&
                 WireTypeOf(field->type) != kLengthDelimited &&
                 WireTypeOf(field->type) != kStartGroup) {
        result = Packed(r, *field);
      } else {
        result = UnknownValue(r, number, wire, kUnknownBudget);
      }
      if (result == Result::kBad) return Unreadable(before);
      if (result == Result::kReported) return false;
    }
    // The bytes ended inside a group.
    return group == 0 || Unreadable({});
  }

 private:
  enum class Result {
    kOk,
    kBad,       // nothing printed for the value; the caller reports
    kReported,  // a nested part printed its unreadable line; stop
  };

  void Indent() { out_.append(static_cast<size_t>(2 * indent_), ' '); }

  // One scalar, string or bytes value per line; repeated fields simply repeat the name.
  void Line(std::string_view name, std::string_view value) {
    Indent();
    keel::StrAppend(&out_, name, ": ", value, "\n");
  }

  void Open(std::string_view name) {
    Indent();
    keel::StrAppend(&out_, name, " {\n");
    ++indent_;
  }

  void Close() {
    --indent_;
    Indent();
    out_ += "}\n";
  }

  // Returns false so that a caller can report and fail in one statement.
  bool Unreadable(std::string_view rest) {
    Indent();
    keel::StrAppend(&out_, "<unreadable: ", rest.size(), " bytes>\n");
    return false;
  }

  static std::string Quoted(std::string_view bytes) {
    // Escaping turns newlines and quotes into escape sequences, so a value stays on its own line.
    return keel::StrCat("\"", keel::CEscape(bytes), "\"");
  }

  // `v` holds the raw bits as read from the wire; the declared type decides how they are
  // understood.
  static std::string ScalarText(const FieldName& field, uint64_t v) {
    switch (field.type) {
      case kDouble: {
        double d;
        std::memcpy(&d, &v, sizeof(d));
        return DoubleText(d);
      }
      case kFloat: {
        const auto bits = static_cast<uint32_t>(v);
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return FloatText(f);
      }
      case kInt64:
      case kSFixed64:
        return keel::StrCat(static_cast<int64_t>(v));
      case kInt32:
      case kSFixed32:
        // A negative int32 is sent as a sign-extended 64-bit varint; its low 32 bits hold the
        // value.
        return keel::StrCat(static_cast<int32_t>(static_cast<uint32_t>(v)));
      case kUInt32:
      case kFixed32Type:
        return keel::StrCat(static_cast<uint32_t>(v));
      case kBool:
        return v != 0 ? "true" : "false";
      case kSInt32: {
        const auto u = static_cast<uint32_t>(v);
        // Undoes zigzag coding, where the lowest bit is the sign: 3 gives 1 ^ 0xFFFFFFFF, which is
        // -2, and 4 gives 2.
        return keel::StrCat(static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1)));
      }
      case kSInt64:
        return keel::StrCat(static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)));
      case kEnum: {
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(v));
        // A number the enum does not name prints as the number itself, so it is not lost.
        if (field.enum_name != nullptr) {
          const std::string_view name = field.enum_name(value);
          if (!name.empty()) return std::string(name);
        }
        return keel::StrCat(value);
      }
      default:  // uint64, fixed64
        return keel::StrCat(v);
    }
  }

  static bool ReadScalar(Reader* r, int wire, uint64_t* v) {
    switch (wire) {
      case kVarint:
        return r->Varint(v);
      case kFixed64:
        return r->Fixed(8, v);
      case kFixed32:
        return r->Fixed(4, v);
    }
    return false;
  }

  Result KnownValue(Reader* r, const FieldName& field, int depth) {
    const int wire = WireTypeOf(field.type);
    if (field.type == kGroup) {
      // A group prints under its type's name.
      std::string_view name = field.message != nullptr ? field.message->full_name : field.name;
      if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name.remove_prefix(dot + 1);
      }
      Open(name);
      // The group's fields follow in the same Reader. If one fails, the end of the group is
      // unknown, so the enclosing message must stop as well.
      const bool ok = Message(r, field.message, depth + 1, static_cast<uint32_t>(field.number));
      Close();
      return ok ? Result::kOk : Result::kReported;
    }
    if (wire != kLengthDelimited) {
      uint64_t v;
      if (!ReadScalar(r, wire, &v)) return Result::kBad;
      Line(field.name, ScalarText(field, v));
      return Result::kOk;
    }
    std::string_view payload;
    if (!r->Delimited(&payload)) return Result::kBad;
    if (field.type == kMessage && depth < kMaxDepth) {
      Open(field.name);
      Reader sub(payload);
      // The result is dropped on purpose: the payload's length is known, so after an unreadable
      // line inside it the parent goes on with its next field.
      Message(&sub, field.message, depth + 1, 0);
      Close();
      return Result::kOk;
    }
    Line(field.name, Quoted(payload));
    return Result::kOk;
  }

  // Prints a packed list as if it had been sent unpacked, one line per value. A value that does
  // not read ends the list with an unreadable line, and the enclosing message carries on.
  Result Packed(Reader* r, const FieldName& field) {
    std::string_view payload;
    if (!r->Delimited(&payload)) return Result::kBad;
    Reader values(payload);
    const int wire = WireTypeOf(field.type);
    while (!values.done()) {
      const std::string_view rest = values.Rest();
      uint64_t v;
      if (!ReadScalar(&values, wire, &v)) {
        Unreadable(rest);
        break;
      }
      Line(field.name, ScalarText(field, v));
    }
    return Result::kOk;
  }

  Result UnknownValue(Reader* r, uint32_t number, int wire, int budget) {
    const std::string name = keel::StrCat(number);
    uint64_t v;
    switch (wire) {
      case kVarint:
        if (!r->Varint(&v)) return Result::kBad;
        Line(name, keel::StrCat(v));
        return Result::kOk;
      case kFixed32:
      case kFixed64: {
        const int bytes = wire == kFixed32 ? 4 : 8;
        if (!r->Fixed(bytes, &v)) return Result::kBad;
        // Filled from the last digit backwards over zeros, so the width stays fixed: a 4-byte 1
        // prints as 0x00000001.
        std::string hex(static_cast<size_t>(2 * bytes), '0');
        for (int i = 2 * bytes - 1; i >= 0; --i, v >>= 4) {
          hex[static_cast<size_t>(i)] = "0123456789abcdef"[v & 15];
        }
        Line(name, keel::StrCat("0x", hex));
        return Result::kOk;
      }
      case kLengthDelimited: {
        std::string_view payload;
        if (!r->Delimited(&payload)) return Result::kBad;
        // The wire does not say whether this is text or a message. Bytes that read as fields to
        // the end print as a block, others as a quoted string, and so does everything once the
        // budget is used up.
        if (ReadsAsFields(payload, budget)) {
          Open(name);
          Reader sub(payload);
          UnknownFields(&sub, budget - 1);
          Close();
        } else {
          Line(name, Quoted(payload));
        }
        return Result::kOk;
      }
      case kStartGroup: {
        // Checked first, so that a broken group prints nothing half-way.
        Reader probe(r->Rest());
        // The probe stops at the group's own end tag, so what follows the group does not matter,
        // and `r` has not moved yet.
        if (!ReadsAsFields(&probe, kMaxDepth, number)) return Result::kBad;
        Open(name);
        // Advances `r` itself past the fields and the end tag, leaving it at whatever follows the
        // group.
        UnknownFields(r, budget - 1);
        Close();
        return Result::kOk;
      }
    }
    return Result::kBad;
  }

  // Fields known to read (ReadsAsFields), up to the end or an end-group tag.
  void UnknownFields(Reader* r, int budget) {
    while (!r->done()) {
      uint32_t number;
      int wire;
      // The end-group tag has been consumed at this point, so the caller must not read it again.
      if (!r->Tag(&number, &wire) || wire == kEndGroup) return;
      if (UnknownValue(r, number, wire, budget) != Result::kOk) return;
    }
  }

  std::string out_;
  // Nesting level shared by the whole recursion; each Open needs its Close, even after a failure
  // inside.
  int indent_ = 0;
};

}  // namespace

std::string DebugTextOfSerialized(std::string_view bytes, const MessageFieldNames& names) {
  Printer printer;
  Reader r(bytes);
  // The result is not needed, because broken input already shows in the text as an unreadable line
  // after the fields read before it.
  printer.Message(&r, &names, 0, 0);
  return printer.Take();
}

}  // namespace drelm::orvik::metricsrecorder
