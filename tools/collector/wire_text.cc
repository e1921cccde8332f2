/*
 * Turns serialized bytes into indented text in one pass from front to back. AppendMessageText
 * starts AppendFields, which reads a tag, looks its number up in the name table, lets the wire
 * type decide how many bytes to take and the field's type how to print them. The Read helpers
 * advance the string_view they are given, so that view is the parser's position. A nested message
 * recurses on a view of its own payload, a group on the caller's view until its end tag. Output is
 * appended along the way, so text decoded before an error stays.
 */
#include "tools/collector/wire_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace collector {
namespace {

using tessera::internal::FieldName;
using tessera::internal::MessageFieldNames;

// Field types of the schema language.
enum : uint8_t {
  // These values are compared with the type stored in FieldName, so they must stay equal to the
  // numbers in the generated tables.
  kDouble = 1,
  kFloat = 2,
  kInt64 = 3,
  kUint64 = 4,
  kInt32 = 5,
  kFixed64 = 6,
  kFixed32 = 7,
  kBool = 8,
  kString = 9,
  kGroup = 10,
  kMessage = 11,
  kBytes = 12,
  kUint32 = 13,
  kEnum = 14,
  kSfixed32 = 15,
  kSfixed64 = 16,
  kSint32 = 17,
  kSint64 = 18,
};

// Counts raw bytes before escaping, so the printed text can be longer.
constexpr size_t kBytesShown = 256;

// Takes seven bits per byte, lowest group first, until a byte without the high bit: 0x96 0x01
// gives 0x16 + (1 << 7) = 150. The shift limit allows ten bytes. On failure the value is left
// unset, but the bytes read are already gone from the view.
bool ReadVarint(std::string_view* in, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// Fills the low bytes of a zeroed 64-bit value, so a 4-byte field has its bits in the lower half,
// where ScalarText looks for them. Short input leaves both the view and the value unchanged.
bool ReadFixed(std::string_view* in, size_t size, uint64_t* value) {
  if (in->size() < size) return false;
  uint64_t result = 0;
  std::memcpy(&result, in->data(), size);  // little-endian hosts only
  in->remove_prefix(size);
  *value = result;
  return true;
}

std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Non-ASCII bytes are escaped one by one, so a two-byte UTF-8 character 0xC3 0xA9 prints
        // as \303\251. Three digits are always written, which keeps a digit that follows in the
        // text from joining the escape.
        if (c < 0x20 || c >= 0x7F) {
          char octal[5];
          std::snprintf(octal, sizeof(octal), "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Quoted(std::string_view bytes, bool cut) {
  // The cut comes before escaping, so it can't split an escape sequence; the count printed after
  // it is the full, uncut size.
  if (cut && bytes.size() > kBytesShown) {
    return "\"" + Escape(bytes.substr(0, kBytesShown)) + "\"... (" + std::to_string(bytes.size()) +
           " bytes)";
  }
  return "\"" + Escape(bytes) + "\"";
}

std::string DoubleText(double value) {
  char text[32];
  // Seventeen significant digits are enough to read the same double back, at the price of output
  // such as 0.10000000000000001 for 0.1.
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

// The text of one scalar of a known field, given its wire value.
std::string ScalarText(const FieldName* field, uint64_t value) {
  switch (field->type) {
    case kDouble: {
      double d;
      std::memcpy(&d, &value, sizeof(d));
      return DoubleText(d);
    }
    case kFloat: {
      float f;
      const uint32_t bits = static_cast<uint32_t>(value);
      std::memcpy(&f, &bits, sizeof(f));
      return DoubleText(f);
    }
    case kInt64:
    case kSfixed64:
      return std::to_string(static_cast<int64_t>(value));
    case kInt32:
    case kSfixed32:
      // A negative int32 travels sign-extended to 64 bits; keeping the low 32 bits gives the
      // number back.
      return std::to_string(static_cast<int32_t>(value));
    case kUint32:
    case kFixed32:
      return std::to_string(static_cast<uint32_t>(value));
    case kBool:
      return value != 0 ? "true" : "false";
    case kSint32: {
      const uint32_t bits = static_cast<uint32_t>(value);
      // Undoes zigzag coding: the low bit selects the sign and the rest the size. For 3, 1 ^
      // 0xFFFFFFFF is 0xFFFFFFFE, which is -2; for 4, 2 ^ 0 is 2.
      return std::to_string(static_cast<int32_t>((bits >> 1) ^ (~(bits & 1) + 1)));
    }
    case kSint64:
      return std::to_string(static_cast<int64_t>((value >> 1) ^ (~(value & 1) + 1)));
    case kEnum: {
      const int number = static_cast<int>(static_cast<int32_t>(value));
      if (field->enum_name != nullptr) {
        const std::string_view name = field->enum_name(number);
        if (!name.empty()) return std::string(name);
      }
      return std::to_string(number);
    }
    // Besides the unsigned 64-bit types, this takes a field whose table type is not a scalar
    // although its wire type is, such as a string field sent as a varint.
    default:
      return std::to_string(value);
  }
}

bool IsPackable(uint8_t type) {
  return type != kString && type != kBytes && type != kMessage && type != kGroup;
}

// Zero means the type is packed as varints, not that it has no size.
size_t FixedSize(uint8_t type) {
  switch (type) {
    case kDouble:
    case kFixed64:
    case kSfixed64:
      return 8;
    case kFloat:
    case kFixed32:
    case kSfixed32:
      return 4;
    default:
      return 0;
  }
}

// Appends the fields of `in` up to its end (or to the end group of
// `group_number`); false when the bytes are malformed.
bool AppendFields(const MessageFieldNames* names, std::string_view* in, int group_number,
                  const std::string& indent, const BytesDecoder& decoder, std::string* out) {
  while (!in->empty()) {
    uint64_t tag;
    // A tag is the field number shifted left by three, plus the wire type: 0x08 is field 1 as a
    // varint. Number 0 and numbers above 2^29 - 1 are not valid in the format.
    if (!ReadVarint(in, &tag) || tag >> 3 == 0 || tag >> 3 > 0x1FFFFFFF) return false;
    const int number = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    const FieldName* field = names != nullptr ? names->FindByNumber(number) : nullptr;
    const std::string label = field != nullptr ? field->name : std::to_string(number);
    uint64_t value;
    switch (wire) {
      case 0:
        if (!ReadVarint(in, &value)) return false;
        *out += indent + label + ": " +
                (field != nullptr ? ScalarText(field, value) : std::to_string(value)) + "\n";
        break;
      case 1:
      case 5:
        if (!ReadFixed(in, wire == 1 ? 8 : 4, &value)) return false;
        *out += indent + label + ": " +
                (field != nullptr ? ScalarText(field, value) : std::to_string(value)) + "\n";
        break;
      case 2: {
        uint64_t length;
        // The length must be checked here, since substr would quietly shorten the payload and
        // remove_prefix must not go past the end.
        if (!ReadVarint(in, &length) || length > in->size()) return false;
        const std::string_view payload = in->substr(0, length);
        in->remove_prefix(length);
        const MessageFieldNames* nested = nullptr;
        if (field != nullptr && field->type == kMessage) nested = field->message;
        // A non-null field implies non-null names, so both can be dereferenced. An empty decoder
        // is skipped, and a null answer leads to the quoted form below.
        if (field != nullptr && field->type == kBytes && decoder) nested = decoder(*names, *field);
        if (nested != nullptr || (field != nullptr && field->type == kMessage)) {
          *out += indent + label + " {\n";
          std::string_view body = payload;
          // The payload's end is known, so damage inside it is marked in this block and the outer
          // message goes on with its next field.
          const bool ok = AppendFields(nested, &body, 0, indent + "  ", decoder, out);
          *out += indent + "}\n";
          if (!ok) *out += indent + "<malformed>\n";
        } else if (field != nullptr && IsPackable(field->type)) {
          std::string_view packed = payload;
          // A packed payload prints one line per element: an int32 field holding 03 8E 02 gives 3
          // and 270. An empty payload prints nothing.
          while (!packed.empty()) {
            const size_t size = FixedSize(field->type);
            const bool ok =
                size != 0 ? ReadFixed(&packed, size, &value) : ReadVarint(&packed, &value);
            if (!ok) return false;
            *out += indent + label + ": " + ScalarText(field, value) + "\n";
          }
        } else {
          // Only fields known to be strings print in full; bytes and unknown fields are cut.
          const bool is_text = field != nullptr && field->type == kString;
          *out += indent + label + ": " + Quoted(payload, !is_text) + "\n";
        }
        break;
      }
      case 3: {
        *out += indent + label + " {\n";
        const MessageFieldNames* nested = field != nullptr ? field->message : nullptr;
        // A group carries no length, so after an error inside it there is no place to resume and
        // the enclosing level fails too.
        if (!AppendFields(nested, in, number, indent + "  ", decoder, out)) return false;
        *out += indent + "}\n";
        break;
      }
      case 4:
        // Field numbers start at 1, so an end tag outside a group, where group_number is 0, counts
        // as malformed.
        return number == group_number;
      default:
        return false;
    }
  }
  // Running out of bytes is a proper end for a message, but not for a group still waiting for its
  // end tag.
  return group_number == 0;
}

}  // namespace

void AppendMessageText(const MessageFieldNames& names, std::string_view bytes,
                       const std::string& indent, const BytesDecoder& decoder, std::string* out) {
  if (!AppendFields(&names, &bytes, 0, indent, decoder, out)) *out += indent + "<malformed>\n";
}

}  // namespace collector
