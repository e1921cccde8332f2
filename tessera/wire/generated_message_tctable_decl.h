// The layout of the parse tables that drive the table-driven parser.
//
// Every generated message class carries one constant table; reflection
// builds tables of the same layout at run time. A table is a 48-byte header
// followed, in this order, by the fast entries, the lookup blocks for field
// numbers above 32, the field entries, the aux entries and the field-name
// block; the header locates each by its byte offset from the table start.
// doc/parse_tables.md describes the layout field by field.
//
// Tables are immutable after construction and may be read from any thread.

#ifndef TESSERA_WIRE_GENERATED_MESSAGE_TCTABLE_DECL_H_
#define TESSERA_WIRE_GENERATED_MESSAGE_TCTABLE_DECL_H_

#include <cstddef>
#include <cstdint>

namespace tessera {

class MessageLite;

namespace internal {

class ParseContext;
struct TcParseTableBase;

// The per-call field data of a parse function: 64 bits in one of three forms.
//   fast:     bits 0-15 coded tag, 16-23 has-bit index (63 = none),
//             24-31 aux index, 48-63 field offset in the message;
//   mini:     bits 0-31 decoded tag, 32-63 offset of the field entry from
//             the start of the table;
//   fallback: bits 0-31 decoded tag.
class TcFieldData {
 public:
  constexpr TcFieldData() : data(0) {}
  explicit constexpr TcFieldData(uint64_t raw) : data(raw) {}

  // Fast form, as stored in a fast entry.
  constexpr TcFieldData(uint16_t coded_tag, uint8_t hasbit_idx, uint8_t aux_idx, uint16_t offset)
      : data(uint64_t{offset} << 48 | uint64_t{aux_idx} << 24 | uint64_t{hasbit_idx} << 16 |
             uint64_t{coded_tag}) {}

  // End-group entries keep the decoded end tag in bits 16-31.
  static constexpr TcFieldData EndGroup(uint16_t coded_tag, uint16_t end_tag) {
    return TcFieldData(uint64_t{end_tag} << 16 | uint64_t{coded_tag});
  }

  // Mini form, built by the field lookup.
  static constexpr TcFieldData Mini(uint32_t tag, uint32_t entry_offset) {
    return TcFieldData(uint64_t{entry_offset} << 32 | uint64_t{tag});
  }

  template <typename TagType = uint16_t>
  constexpr TagType coded_tag() const {
    return static_cast<TagType>(data);
  }
  constexpr uint8_t hasbit_idx() const { return static_cast<uint8_t>(data >> 16); }
  constexpr uint8_t aux_idx() const { return static_cast<uint8_t>(data >> 24); }
  constexpr uint16_t offset() const { return static_cast<uint16_t>(data >> 48); }
  constexpr uint16_t end_tag() const { return static_cast<uint16_t>(data >> 16); }
  constexpr uint32_t tag() const { return static_cast<uint32_t>(data); }
  constexpr uint32_t entry_offset() const { return static_cast<uint32_t>(data >> 32); }

  uint64_t data;
};

// The one signature of every function a table points to. Returns the input
// position after what was consumed, or null when the parse failed.
using TcParseFunction = const char* (*)(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                        TcFieldData data, const TcParseTableBase* table,
                                        uint64_t hasbits);

// The pair of unknown-field writers that a table's fallback hands out when
// it is called with a null position.
struct UnknownFieldOps {
  void (*write_varint)(MessageLite* msg, uint32_t number, int32_t value);
  void (*write_length_delimited)(MessageLite* msg, uint32_t number, const char* data, size_t size);
};

// Bit fields of FieldEntry::type_card.
namespace field_layout {
// Bits 0-2: field kind.
inline constexpr uint16_t kFkMask = 0x7;
inline constexpr uint16_t kFkNone = 0;
inline constexpr uint16_t kFkVarint = 1;
inline constexpr uint16_t kFkPackedVarint = 2;
inline constexpr uint16_t kFkFixed = 3;
inline constexpr uint16_t kFkPackedFixed = 4;
inline constexpr uint16_t kFkString = 5;
inline constexpr uint16_t kFkMessage = 6;
inline constexpr uint16_t kFkMap = 7;
// Bit 3: the field lives in the message's split part.
inline constexpr uint16_t kSplitMask = 0x8;
// Bits 4-5: cardinality.
inline constexpr uint16_t kFcMask = 0x30;
inline constexpr uint16_t kFcSingular = 0x00;
inline constexpr uint16_t kFcOptional = 0x10;
inline constexpr uint16_t kFcRepeated = 0x20;
inline constexpr uint16_t kFcOneof = 0x30;
// Bits 6-8: representation.
inline constexpr uint16_t kRepMask = 0x1C0;
inline constexpr uint16_t kRep8Bits = 0x000;
inline constexpr uint16_t kRep32Bits = 0x080;
inline constexpr uint16_t kRep64Bits = 0x0C0;
inline constexpr uint16_t kRepAString = 0x000;
inline constexpr uint16_t kRepIString = 0x040;
inline constexpr uint16_t kRepCord = 0x080;
inline constexpr uint16_t kRepSPiece = 0x0C0;
inline constexpr uint16_t kRepSString = 0x100;
inline constexpr uint16_t kRepMessage = 0x000;
inline constexpr uint16_t kRepGroup = 0x040;
inline constexpr uint16_t kRepLazy = 0x080;
// Bits 9-10: transform or validation.
inline constexpr uint16_t kTvMask = 0x600;
inline constexpr uint16_t kTvZigZag = 0x200;
inline constexpr uint16_t kTvEnum = 0x400;
inline constexpr uint16_t kTvRange = 0x600;
inline constexpr uint16_t kTvUtf8Debug = 0x200;
inline constexpr uint16_t kTvUtf8 = 0x400;
inline constexpr uint16_t kTvDefault = 0x200;
inline constexpr uint16_t kTvTable = 0x400;
inline constexpr uint16_t kTvWeakPtr = 0x600;
inline constexpr uint16_t kTvEager = 0x200;
inline constexpr uint16_t kTvLazy = 0x400;
// Bits 11-12: number format (not read by the parse functions).
inline constexpr uint16_t kFmtMask = 0x1800;
inline constexpr uint16_t kFmtUnsigned = 0x0800;
inline constexpr uint16_t kFmtSigned = 0x1000;
inline constexpr uint16_t kFmtFloating = 0x1800;
inline constexpr uint16_t kFmtEnum = 0x1800;
inline constexpr uint16_t kFmtUtf8 = 0x0800;
}  // namespace field_layout

// The header of every parse table. Offsets are bytes from the table start.
struct alignas(8) TcParseTableBase {
  uint16_t has_bits_offset;   // 0: the message has no has-bits
  uint16_t extension_offset;  // 0: the message is not extendable
  uint32_t max_field_number;
  uint8_t fast_idx_mask;  // (number of fast entries - 1) << 3
  uint8_t reserved0;
  uint16_t lookup_table_offset;
  uint32_t skipmap32;  // bit i set: field i + 1 has no entry
  uint32_t field_entries_offset;
  uint16_t num_field_entries;
  uint16_t num_aux_entries;
  uint32_t aux_offset;
  // Where a heap message keeps a cleared oneof sub-message for reuse, so
  // that setting a member of its class again (a reparse into a reused
  // message) does not allocate: a MessageLite pointer, null when nothing is
  // kept, never set on an arena. The object may still hold old values:
  // whoever takes it clears it first. 0: the class keeps none.
  uint32_t kept_oneof_offset;
  const MessageLite* default_instance;
  TcParseFunction fallback;

  // 16 bytes: the parse function and its data in fast form.
  struct FastFieldEntry {
    TcParseFunction target;
    TcFieldData bits;
  };

  // 12 bytes, sorted by field number.
  struct FieldEntry {
    uint32_t offset;  // of the field in the message (split part for split fields)
    int32_t has_idx;  // has-bit number from the object start, or the oneof case offset
    uint16_t aux_idx;
    uint16_t type_card;
  };

  // 8 bytes each; which member is live depends on the field using it.
  union FieldAux {
    struct EnumRange {
      int16_t first;
      uint16_t count;
    };

    constexpr FieldAux() : data(0) {}
    constexpr FieldAux(const TcParseTableBase* table) : parse_table(table) {}     // NOLINT
    constexpr FieldAux(const MessageLite* message) : message_default(message) {}  // NOLINT
    constexpr FieldAux(const MessageLite* const* message_p)                       // NOLINT
        : message_default_p(message_p) {}
    constexpr FieldAux(const uint32_t* validation) : enum_data(validation) {}         // NOLINT
    constexpr FieldAux(EnumRange range) : enum_range(range) {}                        // NOLINT
    constexpr FieldAux(bool (*verify)(const char*, size_t)) : verify_func(verify) {}  // NOLINT
    static constexpr FieldAux Offset(uint32_t value) {
      FieldAux aux;
      aux.offset = value;
      return aux;
    }
    static constexpr FieldAux Raw(uint64_t value) {
      FieldAux aux;
      aux.data = value;
      return aux;
    }

    uint64_t data;
    const TcParseTableBase* parse_table;
    const MessageLite* message_default;
    const MessageLite* const* message_default_p;
    const uint32_t* enum_data;
    EnumRange enum_range;
    uint32_t offset;
    bool (*verify_func)(const char*, size_t);
  };

  const FastFieldEntry* fast_entry(size_t index) const {
    return reinterpret_cast<const FastFieldEntry*>(this + 1) + index;
  }
  const uint16_t* field_lookup_begin() const {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const char*>(this) +
                                             lookup_table_offset);
  }
  const FieldEntry* field_entries_begin() const {
    return reinterpret_cast<const FieldEntry*>(reinterpret_cast<const char*>(this) +
                                               field_entries_offset);
  }
  const FieldAux* field_aux(size_t index) const {
    return reinterpret_cast<const FieldAux*>(reinterpret_cast<const char*>(this) + aux_offset) +
           index;
  }
  // The field-name block follows the aux entries.
  const char* name_data() const {
    return reinterpret_cast<const char*>(field_aux(num_aux_entries));
  }
};

static_assert(sizeof(TcParseTableBase) == 48, "the table header is 48 bytes");
static_assert(sizeof(TcParseTableBase::FastFieldEntry) == 16, "fast entries are 16 bytes");
static_assert(sizeof(TcParseTableBase::FieldEntry) == 12, "field entries are 12 bytes");
static_assert(sizeof(TcParseTableBase::FieldAux) == 8, "aux entries are 8 bytes");

// A complete table as generated code defines it. Every array has at least
// one element; the header's counts tell how many are used.
template <size_t kFastTableSizeLog2, size_t kNumFieldEntries, size_t kNumFieldAux,
          size_t kNameTableSize, size_t kFieldLookupSize>
struct TcParseTable {
  TcParseTableBase header;
  TcParseTableBase::FastFieldEntry fast_entries[1 << kFastTableSizeLog2];
  uint16_t field_lookup_table[kFieldLookupSize];
  TcParseTableBase::FieldEntry field_entries[kNumFieldEntries];
  TcParseTableBase::FieldAux aux_entries[kNumFieldAux];
  char field_names[kNameTableSize];
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_GENERATED_MESSAGE_TCTABLE_DECL_H_
