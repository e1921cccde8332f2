/*
 * Works out the data a table-driven parser needs for one message type, from its descriptor and
 * per-field options. The constructor runs in a fixed order: it reserves leading auxiliary entries,
 * builds one entry per field while filling the auxiliary list, picks the best fast table, then
 * builds the number lookup and the name data. Later steps use the indices and order set by earlier
 * ones, so the steps can't be swapped. Fast slots hold function indices rather than pointers, and
 * the function at the end maps an index to a parser function, so its table and the index choice
 * must agree.
 */
#include "tessera/reflection/generated_message_tctable_gen.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/wire/generated_message_tctable_impl.h"

namespace tessera::internal {

namespace {

namespace fl = field_layout;
using Options = TailCallTableInfo::PerFieldOptions;

// An open enum returns false here and is then handled like a plain 32-bit varint; a closed one
// needs a range or a validator in the auxiliary list.
bool IsClosedEnum(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_ENUM &&
         !cpp::HasPreservingUnknownEnumSemantics(field);
}

bool InRealOneof(const FieldDescriptor* field) { return field->real_containing_oneof() != nullptr; }

bool IsMap(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_map();
}

// Repeated fields and groups are never lazy, whatever lazy_opt says. A map is a repeated field, so
// it doesn't match either.
bool IsLazyKind(const FieldDescriptor* field, const Options& options) {
  return field->type() == FieldDescriptor::TYPE_MESSAGE && !field->is_repeated() &&
         options.lazy_opt != 0;
}

// The default covers the varint types, enums and bool included. A packed field doesn't get its
// wire type here, because this looks at the element type alone; FieldTag handles that.
uint32_t WireTypeOf(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

// Gives the tag as its varint bytes look when read as a little-endian 16-bit number. Field 16 with
// wire type 0 has tag 128: 128 + 128 + 128 = 384 = 0x180, that is the bytes 80 01. This holds only
// for tags below 16384, which fit two bytes, so callers must keep larger ones out.
uint32_t CodedTag(uint32_t tag) { return tag < 128 ? tag : tag + (tag & ~uint32_t{127}) + 128; }

uint32_t FieldTag(const FieldDescriptor* field) {
  // Packed data is length-delimited whatever its elements are: a packed int32 with number 4 gets 4
  // << 3 | 2 = 34, not 32.
  const uint32_t wire = field->is_packed() ? 2 : WireTypeOf(field);
  return static_cast<uint32_t>(field->number()) << 3 | wire;
}

// The callers here compare the result with plain numbers: 0 is strict, 1 is verify and 2 is no
// check. Reordering the enum behind it would silently change type cards, function choice and name
// data.
int Utf8Mode(const FieldDescriptor* field, bool is_lite) {
  return static_cast<int>(cpp::GetUtf8CheckMode(field, is_lite));
}

uint16_t BaseTypeCard(const FieldDescriptor* field, const Options& options, bool is_lite) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return 0x18C3;
    case FieldDescriptor::TYPE_FLOAT:
      return 0x1883;
    case FieldDescriptor::TYPE_INT64:
      return 0x10C1;
    case FieldDescriptor::TYPE_UINT64:
      return 0x08C1;
    case FieldDescriptor::TYPE_INT32:
      return 0x1081;
    case FieldDescriptor::TYPE_FIXED64:
      return 0x08C3;
    case FieldDescriptor::TYPE_FIXED32:
      return 0x0883;
    case FieldDescriptor::TYPE_BOOL:
      return 0x0001;
    case FieldDescriptor::TYPE_UINT32:
      return 0x0881;
    case FieldDescriptor::TYPE_SFIXED32:
      return 0x1083;
    case FieldDescriptor::TYPE_SFIXED64:
      return 0x10C3;
    case FieldDescriptor::TYPE_SINT32:
      return 0x1281;
    case FieldDescriptor::TYPE_SINT64:
      return 0x12C1;
    case FieldDescriptor::TYPE_ENUM: {
      // The same range test picks the card here, the auxiliary entry in MakeFieldEntry and the
      // function in PickFunction, so all three agree on range or validator. Only the yes or no
      // matters here; start and size are dropped.
      if (!IsClosedEnum(field)) return 0x1881;
      int16_t start;
      uint16_t size;
      return GetEnumValidationRange(field->enum_type(), start, size) ? 0x1E81 : 0x1C81;
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      // Starts from the card for bytes. A string with mode 0 or 1 replaces it, while a string with
      // mode 2 keeps it and so ends up with the same card as a bytes field.
      uint16_t card = 0x0805;
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        switch (Utf8Mode(field, is_lite)) {
          case 0:
            card = 0x0C05;
            break;
          case 1:
            card = 0x0A05;
            break;
          default:
            break;
        }
      }
      // The ctype is looked at before repetition and inlining, so a repeated cord takes the cord
      // addition and not the repeated one.
      switch (field->options().ctype()) {
        case FieldOptions::CORD:
          return card + 0x80;
        case FieldOptions::STRING_PIECE:
          return card + 0xC0;
        default:
          if (field->is_repeated()) return card + 0x100;
          if (options.is_string_inlined) return card + 0x40;
          return card;
      }
    }
    case FieldDescriptor::TYPE_GROUP:
      // Weak wins over a direct table, here and for messages below. MakeFieldEntry tests in the
      // same order when it chooses the auxiliary entry type, and the two must stay in step.
      if (options.is_implicitly_weak) return 0x0646;
      return options.use_direct_tcparser_table ? 0x0446 : 0x0246;
    case FieldDescriptor::TYPE_MESSAGE:
      if (IsMap(field)) return 0x0007;
      // IsLazyKind guarantees that lazy_opt is not zero, so the sum differs from the bare base
      // value.
      if (IsLazyKind(field, options)) return 0x0086 + options.lazy_opt;
      if (options.is_implicitly_weak) return 0x0606;
      return options.use_direct_tcparser_table ? 0x0406 : 0x0206;
  }
  return 0;
}

// Builds the card by adding parts to the base: packing, then at most one cardinality, then the
// split mark. A packed repeated int32 becomes 0x1081 + 1 = 0x1082 plus kFcRepeated. A singular
// field outside a real oneof and without a hasbit adds no cardinality at all.
uint16_t TypeCard(const FieldDescriptor* field, const Options& options, bool has_hasbit,
                  bool is_lite) {
  uint16_t card = BaseTypeCard(field, options, is_lite);
  if (field->is_repeated() && field->is_packed()) card += 1;
  if (InRealOneof(field)) {
    card += fl::kFcOneof;
  } else if (field->is_repeated()) {
    card += fl::kFcRepeated;
  } else if (has_hasbit) {
    card += fl::kFcOptional;
  }
  if (options.should_split) card += fl::kSplitMask;
  return card;
}

// The function index for the two-byte tag of `field`, or kNone.
int PickFunction(const FieldDescriptor* field, const Options& options,
                 const TailCallTableInfo::MessageOptions& message_options, uint8_t* aux_byte) {
  // Each family of functions lists singular, repeated and packed in that order, with a one-byte
  // and a two-byte variant of each. That makes the column a step of 2, and each base below the
  // index of the two-byte singular function. A repeated int32 gives 8 + 2 = 10,
  // FastVarint32Repeated2.
  const int column = field->is_packed() ? 4 : field->is_repeated() ? 2 : 0;
  int base = 0;
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
      base = 2;
      break;
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_UINT32:
      base = 8;
      break;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
      base = 14;
      break;
    case FieldDescriptor::TYPE_SINT32:
      base = 20;
      break;
    case FieldDescriptor::TYPE_SINT64:
      base = 26;
      break;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      base = 32;
      break;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      base = 38;
      break;
    case FieldDescriptor::TYPE_ENUM: {
      // Any value of an open enum is accepted, so it shares the base of the 32-bit varints.
      if (!IsClosedEnum(field)) {
        base = 8;
        break;
      }
      int16_t start;
      uint16_t size;
      if (!GetEnumValidationRange(field->enum_type(), start, size)) {
        base = 44;
        break;
      }
      const int last = int{start} + int{size} - 1;
      // A small range starting at 0 or 1 needs no auxiliary entry when parsing: the start is
      // implied by the function and the last value replaces the auxiliary index in aux_byte.
      // Values 0 to 3 give start 0, size 4, last 3, so base 56 and byte 3. Other ranges leave
      // aux_byte alone, since it must still point to the kEnumRange entry.
      if ((start == 0 || start == 1) && last <= 127) {
        base = start == 0 ? 56 : 62;
        *aux_byte = static_cast<uint8_t>(last);
      } else {
        base = 50;
      }
      break;
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      const int mode = field->type() == FieldDescriptor::TYPE_BYTES
                           ? 2
                           : Utf8Mode(field, message_options.is_lite);
      // Turns the mode around to follow the function table, where the unchecked functions come
      // first. A strict string that is neither cord nor inlined gets 68 + 4 * 2 = 76,
      // FastUtf8StringSingular2. The step is 4 for those because they have repeated variants, and
      // 2 for inlined strings and cords, which have none.
      const int by_mode = mode == 2 ? 0 : mode == 1 ? 1 : 2;  // none, verify, strict
      if (field->options().ctype() == FieldOptions::CORD) {
        base = 86 + 2 * by_mode;
      } else if (options.is_string_inlined) {
        base = 80 + 2 * by_mode;
      } else {
        base = 68 + 4 * by_mode;
      }
      // Inlined strings and cords have singular functions only. Adding the repeated column would
      // land on a function of the next mode or family, so the field gets no fast slot instead.
      if (field->is_repeated() && (base >= 80)) return 0;
      break;
    }
    case FieldDescriptor::TYPE_GROUP:
      base = options.use_direct_tcparser_table ? 96 : 92;
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      if (IsLazyKind(field, options)) {
        base = 108;
        break;
      }
      base = options.use_direct_tcparser_table ? 104 : 100;
      break;
  }
  // A type that no case handles would leave base at 0 and, with a column added, silently point at
  // a bool function.
  CHECK(base != 0) << "picked != TcParseFunction::kNone";
  if (column == 4 && (field->type() == FieldDescriptor::TYPE_STRING ||
                      field->type() == FieldDescriptor::TYPE_BYTES ||
                      field->type() == FieldDescriptor::TYPE_MESSAGE ||
                      field->type() == FieldDescriptor::TYPE_GROUP)) {
    return 0;
  }
  if (column != 0 && base >= 80 && base <= 90) return 0;  // inlined and cord: singular only
  if (column != 0 && base == 108) return 0;
  return base + column;
}

// Decides whether a field may compete for a fast slot. Most limits come from the slot's narrow
// members: one byte for the auxiliary or inlined string index, and 16 bits for the tag. A field
// refused here still has its field entry and its place in the number lookup.
bool IsEligible(const FieldDescriptor* field, const TailCallTableInfo::FieldEntryInfo& entry,
                const Options& options, const TailCallTableInfo::MessageOptions& message_options) {
  CHECK(!field->options().weak()) << "!field->options().weak()";
  if (IsMap(field) || InRealOneof(field) || options.is_implicitly_weak || options.should_split) {
    return false;
  }
  // A lazy message needs the auxiliary entries that AddLazyMessageAux makes only with generated
  // code, and only the kTvEager kind is accepted.
  if (IsLazyKind(field, options) &&
      (!message_options.uses_codegen || options.lazy_opt != fl::kTvEager)) {
    return false;
  }
  if (field->type() == FieldDescriptor::TYPE_STRING ||
      field->type() == FieldDescriptor::TYPE_BYTES) {
    const int ctype = field->options().ctype();
    // A plain string may be singular or repeated, but a cord must be singular. Any other ctype is
    // refused.
    if (!(ctype == FieldOptions::STRING ||
          (ctype == FieldOptions::CORD && !field->is_repeated()))) {
      return false;
    }
    if (options.is_string_inlined) {
      CHECK(!field->is_repeated()) << "!field->is_repeated()";
      // FillFastTable puts this index into the slot's single byte in place of the auxiliary index,
      // so 255 is the largest that fits.
      if (entry.inlined_string_idx >= 256) return false;
    }
  }
  // Without generated code an enum, open or closed, takes a fast slot only
  // when its values form a range.
  if (field->type() == FieldDescriptor::TYPE_ENUM && !message_options.uses_codegen) {
    int16_t start;
    uint16_t size;
    if (!GetEnumValidationRange(field->enum_type(), start, size)) return false;
  }
  if (cpp::HasHasbit(field)) {
    CHECK(entry.hasbit_idx >= 0) << "entry.hasbit_idx >= 0 " << field->full_name();
    if (entry.hasbit_idx > 31) return false;
  }
  // Only the low byte of the index reaches the slot, so 256 would be read as 0. 0xFFFF is let
  // through because it marks a field without an auxiliary entry.
  if (entry.aux_idx >= 256 && entry.aux_idx != 0xFFFF) return false;
  // 2047 is the largest number whose tag fits two bytes: 2047 << 3 | 7 = 16383. Number 2048 starts
  // at 16384, which takes three.
  return field->number() < 2048;
}

}  // namespace

// Reports whether the distinct values of an enum form one run without gaps, and if so its start
// and length. The set sorts the values and merges aliases: 0, 1, 2, 2 gives start 0 and size 3,
// while 1, 2, 4 spans 4 numbers with 3 values and fails. On failure start and size are left as
// they were. An enum without values fails the check.
bool GetEnumValidationRange(const EnumDescriptor* enum_type, int16_t& start, uint16_t& size) {
  CHECK(enum_type->value_count() > 0) << "enum_type->value_count() > 0";
  std::set<int> values;
  for (int i = 0; i < enum_type->value_count(); ++i) values.insert(enum_type->value(i)->number());
  // 64 bits are needed because an enum may reach from the lowest to the highest 32-bit value, and
  // that span overflows an int.
  const int64_t first = *values.begin();
  const int64_t last = *values.rbegin();
  if (last - first + 1 != static_cast<int64_t>(values.size())) return false;
  // Only the start must fit 16 signed bits; the last value may lie beyond, since just start and
  // size are stored.
  if (first < INT16_MIN || first > INT16_MAX || values.size() > UINT16_MAX) return false;
  start = static_cast<int16_t>(first);
  size = static_cast<uint16_t>(values.size());
  return true;
}

uint16_t TailCallTableInfo::NumToEntryTable::size16() const {
  // In 16-bit words: first (2), count (1), two per entry; the terminator 2.
  size_t words = 2;
  // One block with 3 entries takes 3 + 2 * 3 = 9 words, 11 with the terminator; without blocks the
  // size is 2. skipmap32 is not counted.
  for (const SkipEntryBlock& block : blocks) words += 3 + 2 * block.entries.size();
  return static_cast<uint16_t>(words);
}

namespace {

using Info = TailCallTableInfo;

// Used twice: the constructor counts with it to reserve entries, and MakeFieldEntry asks again to
// fill them. Both must get the same answer for a field, or CheckHotSubtablesFilled fails.
bool IsHotSubtable(const FieldDescriptor* field, const Options& o) {
  const bool message = field->type() == FieldDescriptor::TYPE_MESSAGE ||
                       field->type() == FieldDescriptor::TYPE_GROUP;
  return message && !IsMap(field) && !IsLazyKind(field, o) && !o.is_implicitly_weak &&
         o.use_direct_tcparser_table && static_cast<double>(o.presence_probability) >= 0.005;
}

// The auxiliary list while field entries are added: entries reserved for
// hot sub-tables are filled in place, the others appended.
class AuxList {
 public:
  explicit AuxList(std::vector<Info::AuxEntry>* entries) : entries_(entries) {}

  // Step 1: the donation word of inlined strings (entry 0) and the split
  // part's offset and size (entries 1 and 2).
  void ReserveLeading(bool inlined_strings, bool any_split) {
    // The order of the two resizes matters: the split case grows the list to 3 and keeps entry 0,
    // whereas doing it first would let resize(1) cut its entries off. With a split but no inlined
    // strings, entry 0 stays at its default so that entries 1 and 2 keep their fixed places.
    if (inlined_strings) {
      entries_->resize(1);
      (*entries_)[0].type = Info::kInlinedStringDonatedOffset;
    }
    if (any_split) {
      entries_->resize(3);
      (*entries_)[1].type = Info::kSplitOffset;
      (*entries_)[2].type = Info::kSplitSizeof;
    }
  }

  // Step 2: the entries of likely-present sub-tables come first.
  void ReserveHotSubtables(size_t count) {
    // Must run after ReserveLeading and before the first Add, because the block starts at the
    // current end. With a split part and 2 hot sub-tables, entries 0 to 2 are the leading ones, 3
    // and 4 are reserved, and the next Add returns 5.
    hot_begin_ = hot_next_ = entries_->size();
    hot_count_ = count;
    entries_->resize(entries_->size() + count);
  }

  uint16_t Add(const Info::AuxEntry& entry) {
    entries_->push_back(entry);
    return static_cast<uint16_t>(entries_->size() - 1);
  }
  // Hands out the reserved entries in call order. Nothing here stops it from running past the
  // block into appended entries; the count check after all fields are added detects that.
  uint16_t AddReservedHotSubtable(const Info::AuxEntry& entry) {
    (*entries_)[hot_next_] = entry;
    return static_cast<uint16_t>(hot_next_++);
  }

  void CheckHotSubtablesFilled() const {
    // Too few fills would leave default entries in the block, and too many would have overwritten
    // other fields' entries.
    CHECK(hot_next_ - hot_begin_ == hot_count_)
        << "subtable_aux_idx - subtable_aux_idx_begin == num_non_cold_subtables";
  }

 private:
  std::vector<Info::AuxEntry>* const entries_;
  size_t hot_begin_ = 0;
  size_t hot_next_ = 0;
  size_t hot_count_ = 0;
};

// The auxiliary entries of a map field: its map information, and with
// generated code what its values need.
uint16_t AddMapAux(const FieldDescriptor* field, const Info::MessageOptions& message_options,
                   AuxList& aux) {
  Info::AuxEntry info;
  info.type = Info::kMapAuxInfo;
  info.field = field;
  // Only this index is returned. The entry for the value, if there is one, is appended right after
  // it at index + 1, so nothing may be added in between.
  const uint16_t index = aux.Add(info);
  if (message_options.uses_codegen) {
    const FieldDescriptor* value = field->message_type()->map_value();
    if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
      Info::AuxEntry v;
      v.type = Info::kCreateInArena;
      v.message_type = value->message_type();
      aux.Add(v);
    } else if (IsClosedEnum(value)) {
      Info::AuxEntry v;
      v.type = Info::kEnumValidator;
      v.field = value;
      aux.Add(v);
    }
  }
  return index;
}

// A lazy message: with generated code its default instance and its
// verification function (none for a lazily verified one); without, no entry.
uint16_t AddLazyMessageAux(const FieldDescriptor* field, const Options& o,
                           const Info::MessageOptions& message_options, AuxList& aux) {
  // 0xFFFF means no auxiliary entry. IsEligible lets this value pass its limit, but refuses such a
  // field anyway because there is no generated code.
  if (!message_options.uses_codegen) return 0xFFFF;
  CHECK(o.lazy_opt == fl::kTvEager || o.lazy_opt == fl::kTvLazy)
      << "options.lazy_opt == field_layout::kTvEager || options.lazy_opt == "
         "field_layout::kTvLazy";
  Info::AuxEntry message;
  message.type = Info::kSubMessage;
  message.field = field;
  const uint16_t index = aux.Add(message);
  Info::AuxEntry verify;
  // The second entry is added in both cases, as kNothing for kTvLazy, so a lazy field always takes
  // two consecutive entries and the one at index + 1 is the verification entry.
  verify.type = o.lazy_opt == fl::kTvEager ? Info::kMessageVerifyFunc : Info::kNothing;
  verify.field = o.lazy_opt == fl::kTvEager ? field : nullptr;
  aux.Add(verify);
  return index;
}

// Step 3: one field entry with its auxiliary entries.
Info::FieldEntryInfo MakeFieldEntry(const FieldDescriptor* field, const Options& o,
                                    const Info::MessageOptions& message_options,
                                    const std::vector<int>& has_bit_indices,
                                    const std::vector<int>& inlined_string_indices, AuxList& aux) {
  Info::FieldEntryInfo entry{field, -1, -1, 0, 0};
  const bool has_hasbit = cpp::HasHasbit(field);
  // The list is indexed by the field's position in its descriptor, not by its position in
  // ordered_fields. Without a hasbit the index stays -1.
  if (has_hasbit) entry.hasbit_idx = has_bit_indices[static_cast<size_t>(field->index())];
  entry.type_card = TypeCard(field, o, has_hasbit, message_options.is_lite);
  const FieldDescriptor::Type type = field->type();
  if (type == FieldDescriptor::TYPE_ENUM && IsClosedEnum(field)) {
    Info::AuxEntry range;
    // The range is written straight into the auxiliary entry. When the values form no range, the
    // entry names the field so that its validator can be found.
    if (GetEnumValidationRange(field->enum_type(), range.enum_first, range.enum_count)) {
      range.type = Info::kEnumRange;
    } else {
      range.type = Info::kEnumValidator;
      range.field = field;
    }
    entry.aux_idx = aux.Add(range);
  } else if ((type == FieldDescriptor::TYPE_STRING || type == FieldDescriptor::TYPE_BYTES) &&
             o.is_string_inlined) {
    CHECK(!field->is_repeated()) << "!field->is_repeated()";
    entry.inlined_string_idx = inlined_string_indices[static_cast<size_t>(field->index())];
    Info::AuxEntry offset;
    offset.type = Info::kNumericOffset;
    offset.offset = entry.inlined_string_idx;
    entry.aux_idx = aux.Add(offset);
  } else if (IsMap(field)) {
    entry.aux_idx = AddMapAux(field, message_options, aux);
  } else if (IsLazyKind(field, o)) {
    entry.aux_idx = AddLazyMessageAux(field, o, message_options, aux);
  } else if (type == FieldDescriptor::TYPE_MESSAGE || type == FieldDescriptor::TYPE_GROUP) {
    Info::AuxEntry sub;
    sub.type = o.is_implicitly_weak          ? Info::kSubMessageWeak
               : o.use_direct_tcparser_table ? Info::kSubTable
                                             : Info::kSubMessage;
    sub.field = field;
    // The test on sub.type repeats part of IsHotSubtable, so it can't make the number of fills
    // differ from the number reserved.
    if (message_options.cluster_hot_subtables && sub.type == Info::kSubTable &&
        IsHotSubtable(field, o)) {
      entry.aux_idx = aux.AddReservedHotSubtable(sub);
    } else {
      entry.aux_idx = aux.Add(sub);
    }
  }
  return entry;
}

// Step 4: the end-group tag of the first group field of this type (in the
// containing type, else among the file's extensions), or 0.
uint32_t EndGroupTag(const Descriptor* descriptor) {
  auto tag_of = [descriptor](const FieldDescriptor* f) -> uint32_t {
    if (f->type() != FieldDescriptor::TYPE_GROUP || f->message_type() != descriptor) return 0;
    // Wire type 4 ends a group, so a group field with number 5 gives 5 << 3 | 4 = 44.
    return static_cast<uint32_t>(f->number()) << 3 | 4;
  };
  if (const Descriptor* holder = descriptor->containing_type()) {
    for (int i = 0; i < holder->field_count(); ++i) {
      if (const uint32_t tag = tag_of(holder->field(i))) return tag;
    }
    for (int i = 0; i < holder->extension_count(); ++i) {
      if (const uint32_t tag = tag_of(holder->extension(i))) return tag;
    }
  }
  const FileDescriptor* file = descriptor->file();
  for (int i = 0; i < file->extension_count(); ++i) {
    if (const uint32_t tag = tag_of(file->extension(i))) return tag;
  }
  return 0;
}

// Step 6, one candidate: a fast table of `try_size` slots, with the
// presence of the field that holds each slot.
struct FastTableCandidate {
  std::vector<Info::FastFieldInfo> slots;
  std::vector<float> presence;

  // Non-field entries, and fields that are present often enough.
  int Score() const {
    int score = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].kind == Info::FastFieldInfo::kNonField) {
        // A slot held by a field with a presence below 0.05 scores nothing, so a larger table is
        // never chosen just to make room for rare fields.
        ++score;
      } else if (slots[i].kind == Info::FastFieldInfo::kField &&
                 static_cast<double>(presence[i]) >= 0.05) {
        ++score;
      }
    }
    return score;
  }
};

// Places the end-group tag and the eligible fields in a table of try_size slots. try_size must be
// a power of two, as the mask try_size - 1 picks the slot. options[i] must belong to
// field_entries[i].
FastTableCandidate FillFastTable(size_t try_size, uint32_t end_group_tag,
                                 const std::vector<Info::FieldEntryInfo>& field_entries,
                                 const std::vector<Options>& options,
                                 const Info::MessageOptions& message_options) {
  FastTableCandidate candidate{std::vector<Info::FastFieldInfo>(try_size),
                               std::vector<float>(try_size, 0.0f)};
  std::vector<Info::FastFieldInfo>& split_fields = candidate.slots;
  if (end_group_tag != 0) {
    const uint32_t coded = CodedTag(end_group_tag);
    // The end-group tag goes in first, and no field can take its slot afterwards. The slot keeps
    // both the coded form for comparing and the plain tag as data.
    Info::FastFieldInfo& slot = split_fields[(coded >> 3) & (try_size - 1)];
    slot.kind = Info::FastFieldInfo::kNonField;
    slot.func = static_cast<uint8_t>(coded < 128 ? 109 : 110);
    slot.coded_tag = static_cast<uint16_t>(coded);
    slot.nonfield_data = static_cast<uint16_t>(end_group_tag);
  }
  for (size_t i = 0; i < field_entries.size(); ++i) {
    const Info::FieldEntryInfo& entry = field_entries[i];
    const FieldDescriptor* field = entry.field;
    const Options& o = options[i];
    if (!IsEligible(field, entry, o, message_options)) continue;
    // The byte has three possible meanings, set in this order: the low byte of the auxiliary
    // index, the inlined string index, or the last value of a small enum range, which PickFunction
    // writes. The function chosen for the slot determines which one applies.
    uint8_t aux_byte = static_cast<uint8_t>(entry.aux_idx & 0xFF);
    if (o.is_string_inlined) aux_byte = static_cast<uint8_t>(entry.inlined_string_idx);
    int func = PickFunction(field, o, message_options, &aux_byte);
    if (func == 0) continue;
    // Numbers up to 15 have one-byte tags, and the one-byte variant sits just before the two-byte
    // one. A singular int32 with number 3 goes from 8 to 7, FastVarint32Singular1.
    if (field->number() < 16) --func;
    const uint32_t coded = CodedTag(FieldTag(field));
    // With 32 slots this is bits 3 to 7 of the first tag byte. Numbers below 16 land on their own
    // number, but for two-byte tags only the low bits of the number count: 16 codes to 384 and 32
    // to 640, so both give slot 16 and collide at every table size.
    const size_t index = (coded >> 3) & (try_size - 1);
    Info::FastFieldInfo& slot = split_fields[index];
    if (slot.kind == Info::FastFieldInfo::kNonField) continue;
    // On equal presence the earlier field (the lower number) keeps it.
    if (slot.kind == Info::FastFieldInfo::kField &&
        !(o.presence_probability > candidate.presence[index])) {
      continue;
    }
    // Every member a field slot uses is set again, so nothing remains of a less likely field that
    // held the slot before.
    slot.kind = Info::FastFieldInfo::kField;
    slot.func = static_cast<uint8_t>(func);
    slot.coded_tag = static_cast<uint16_t>(coded);
    slot.field = field;
    // 63 marks a field without a hasbit. It can't be mistaken for a real index, because IsEligible
    // refuses those above 31.
    slot.hasbit_idx = static_cast<uint8_t>(entry.hasbit_idx < 0 ? 63 : entry.hasbit_idx);
    slot.aux_idx = aux_byte;
    candidate.presence[index] = o.presence_probability;
  }
  CHECK(split_fields.size() == try_size) << "split_fields.size() == try_size";
  return candidate;
}

// Step 7: the lookup of field entries by number: a bit per number up to 32,
// blocks of 16-number windows above.
Info::NumToEntryTable MakeNumToEntryTable(const std::vector<Info::FieldEntryInfo>& field_entries) {
  Info::NumToEntryTable table;
  uint32_t last_skip_entry_start = 0;
  for (size_t i = 0; i < field_entries.size(); ++i) {
    const uint32_t fnum = static_cast<uint32_t>(field_entries[i].field->number());
    // A cleared bit means that the number is in use; number 1 is bit 0 and number 32 is bit 31.
    if (fnum <= 32) {
      table.skipmap32 &= ~(uint32_t{1} << (fnum - 1));
      continue;
    }
    // The fields must come in ascending order of number. The unsigned subtractions below and the
    // entry index stored for each window both rely on it.
    CHECK(fnum > last_skip_entry_start) << "fnum > last_skip_entry_start";
    // The distance is measured from the start of the last window. Numbers 40, 50, 60 and 200: 40
    // opens a block, 50 is bit 10 of its first window, and 60 is bit 4 of the second, which starts
    // at 56. 200 is 144 past 56 and opens a new block. A distance of up to 96 stays in the block
    // and costs at most five empty windows.
    if (table.blocks.empty() || fnum - last_skip_entry_start > 96) {
      table.blocks.push_back(Info::SkipEntryBlock{fnum, {}});
    }
    Info::SkipEntryBlock& block = table.blocks.back();
    const uint32_t entry_index = (fnum - block.first_fnum) / 16;
    const uint32_t bit = (fnum - block.first_fnum) % 16;
    // Also fills the empty windows that were jumped over. Each stores the index of the first field
    // entry at or after its start, so a field's entry is that index plus the count of cleared bits
    // below its own.
    while (block.entries.size() <= entry_index) {
      block.entries.push_back(Info::SkipEntry16{0xFFFF, static_cast<uint16_t>(i)});
    }
    block.entries[entry_index].skipmap &= static_cast<uint16_t>(~(1u << bit));
    // Keeps the start of the window, not the field's number, as the distance test above works from
    // window starts.
    last_skip_entry_start = fnum - bit;
  }
  return table;
}

// Step 8: the lengths, the type's name and the names of the fields whose
// UTF-8 is checked; empty when none is.
std::string FieldNameData(const Descriptor* descriptor,
                          const std::vector<Info::FieldEntryInfo>& field_entries, bool is_lite) {
  std::vector<std::string> names;
  bool any_name = false;
  for (const Info::FieldEntryInfo& entry : field_entries) {
    const bool checked = static_cast<int>(cpp::GetUtf8CheckMode(entry.field, is_lite)) != 2;
    // A field without a check still takes a place, as an empty name with length 0, so the length
    // at position i belongs to field entry i.
    names.push_back(checked ? entry.field->name() : std::string());
    any_name |= checked;
  }
  std::string data;
  if (!any_name) return data;
  std::string full = descriptor->full_name();
  // The first byte is the length of the type name, capped at 255, followed by one length per
  // field. The lengths are padded to a multiple of 8 before the names start: a type with 3 fields
  // has 4 length bytes and 4 zeros.
  data.push_back(static_cast<char>(std::min<size_t>(full.size(), 255)));
  for (const std::string& name : names) data.push_back(static_cast<char>(name.size()));
  while (data.size() % 8 != 0) data.push_back('\0');
  // The shortened name has 126 + 3 + 126 = 255 characters, which matches the capped length byte
  // written above. A name of exactly 255 is kept whole.
  if (full.size() >= 256) full = full.substr(0, 126) + "..." + full.substr(full.size() - 126);
  data += full;
  for (const std::string& name : names) data += name;
  return data;
}

}  // namespace

// ordered_fields must be sorted by ascending field number, which the number lookup needs and the
// fast table uses to settle ties. The two index lists are read by field->index(), so they must
// cover the position of each field with a hasbit or an inlined string.
TailCallTableInfo::TailCallTableInfo(const Descriptor* descriptor,
                                     const MessageOptions& message_options,
                                     const OptionProvider& option_provider,
                                     const std::vector<const FieldDescriptor*>& ordered_fields,
                                     const std::vector<int>& has_bit_indices,
                                     const std::vector<int>& inlined_string_indices) {
  // options[i], ordered_fields[i] and later field_entries[i] all describe the same field, so no
  // field may be skipped or reordered in any of the loops.
  std::vector<Options> options;
  options.reserve(ordered_fields.size());
  bool any_split = false;
  for (const FieldDescriptor* field : ordered_fields) {
    options.push_back(option_provider.GetForField(field));
    any_split |= options.back().should_split;
  }

  // 1-2. Reserved auxiliary entries, hot sub-tables first.
  AuxList aux(&aux_entries);
  aux.ReserveLeading(!inlined_string_indices.empty(), any_split);
  size_t num_non_cold_subtables = 0;
  if (message_options.cluster_hot_subtables) {
    for (size_t i = 0; i < ordered_fields.size(); ++i) {
      num_non_cold_subtables += IsHotSubtable(ordered_fields[i], options[i]);
    }
  }
  aux.ReserveHotSubtables(num_non_cold_subtables);

  // 3. Field entries.
  for (size_t i = 0; i < ordered_fields.size(); ++i) {
    field_entries.push_back(MakeFieldEntry(ordered_fields[i], options[i], message_options,
                                           has_bit_indices, inlined_string_indices, aux));
  }
  aux.CheckHotSubtablesFilled();

  // 4. The end-group tag, when this type is a group's and a fast entry can
  // hold it.
  uint32_t end_group_tag = EndGroupTag(descriptor);
  // From 16384 on, a tag needs three bytes and can't be held in a fast slot. Zero means that the
  // type has no end-group entry.
  if (end_group_tag >= 16384) end_group_tag = 0;

  // 5-6. The fast table: sizes 1 to 32; a larger size only for a strictly
  // better score.
  int best_score = -1;
  for (int log2 = 0; log2 <= 5; ++log2) {
    const size_t try_size = size_t{1} << log2;
    FastTableCandidate candidate =
        FillFastTable(try_size, end_group_tag, field_entries, options, message_options);
    const int score = candidate.Score();
    // Fields 1, 2 and 3, all eligible and likely, score 1 with one slot, 2 with two slots, where 1
    // and 3 collide, and 3 with four slots, so log2 becomes 2. A tie keeps the smaller table.
    if (score > best_score) {
      best_score = score;
      fast_path_fields = std::move(candidate.slots);
      table_size_log2 = log2;
    }
    // Without an end-group tag, the search ends at the first size that exceeds the number of
    // fields, even if some still collide there.
    if (try_size > ordered_fields.size() && end_group_tag == 0) break;
  }

  // 7. Number-to-entry table.
  num_to_entry_table = MakeNumToEntryTable(field_entries);
  CHECK(field_entries.size() == ordered_fields.size())
      << "field_entries.size() == ordered_fields.size()";

  // 8. Field names.
  field_name_data = FieldNameData(descriptor, field_entries, message_options.is_lite);
}

// ---------------------------------------------------------------- functions

TcParseFunction ToTcParseFunctionPointer(int index) {
  using P = TcParser;
  // The position in this list is the index that PickFunction and FillFastTable compute, so entries
  // can't be moved or inserted without changing the bases there. Modes without a function of their
  // own repeat the bytes functions, as with 71 to 74, to keep the steps between modes even.
  static const TcParseFunction kFunctions[] = {
      nullptr,
      // 1-6: bool
      &P::FastBoolSingular1,
      &P::FastBoolSingular2,
      &P::FastBoolRepeated1,
      &P::FastBoolRepeated2,
      &P::FastBoolPacked1,
      &P::FastBoolPacked2,
      // 7-12: 32-bit varints
      &P::FastVarint32Singular1,
      &P::FastVarint32Singular2,
      &P::FastVarint32Repeated1,
      &P::FastVarint32Repeated2,
      &P::FastVarint32Packed1,
      &P::FastVarint32Packed2,
      // 13-18: 64-bit varints
      &P::FastVarint64Singular1,
      &P::FastVarint64Singular2,
      &P::FastVarint64Repeated1,
      &P::FastVarint64Repeated2,
      &P::FastVarint64Packed1,
      &P::FastVarint64Packed2,
      // 19-24: sint32
      &P::FastZigZag32Singular1,
      &P::FastZigZag32Singular2,
      &P::FastZigZag32Repeated1,
      &P::FastZigZag32Repeated2,
      &P::FastZigZag32Packed1,
      &P::FastZigZag32Packed2,
      // 25-30: sint64
      &P::FastZigZag64Singular1,
      &P::FastZigZag64Singular2,
      &P::FastZigZag64Repeated1,
      &P::FastZigZag64Repeated2,
      &P::FastZigZag64Packed1,
      &P::FastZigZag64Packed2,
      // 31-36: fixed 32
      &P::FastFixed32Singular1,
      &P::FastFixed32Singular2,
      &P::FastFixed32Repeated1,
      &P::FastFixed32Repeated2,
      &P::FastFixed32Packed1,
      &P::FastFixed32Packed2,
      // 37-42: fixed 64
      &P::FastFixed64Singular1,
      &P::FastFixed64Singular2,
      &P::FastFixed64Repeated1,
      &P::FastFixed64Repeated2,
      &P::FastFixed64Packed1,
      &P::FastFixed64Packed2,
      // 43-48: enums validated by function
      &P::FastEnumValidatedSingular1,
      &P::FastEnumValidatedSingular2,
      &P::FastEnumValidatedRepeated1,
      &P::FastEnumValidatedRepeated2,
      &P::FastEnumValidatedPacked1,
      &P::FastEnumValidatedPacked2,
      // 49-54: enums by range
      &P::FastEnumRangeSingular1,
      &P::FastEnumRangeSingular2,
      &P::FastEnumRangeRepeated1,
      &P::FastEnumRangeRepeated2,
      &P::FastEnumRangePacked1,
      &P::FastEnumRangePacked2,
      // 55-60: ranges from 0
      &P::FastEnumRange0Singular1,
      &P::FastEnumRange0Singular2,
      &P::FastEnumRange0Repeated1,
      &P::FastEnumRange0Repeated2,
      &P::FastEnumRange0Packed1,
      &P::FastEnumRange0Packed2,
      // 61-66: ranges from 1
      &P::FastEnumRange1Singular1,
      &P::FastEnumRange1Singular2,
      &P::FastEnumRange1Repeated1,
      &P::FastEnumRange1Repeated2,
      &P::FastEnumRange1Packed1,
      &P::FastEnumRange1Packed2,
      // 67-78: strings (bytes, verified, strict; singular and repeated)
      &P::FastBytesSingular1,
      &P::FastBytesSingular2,
      &P::FastBytesRepeated1,
      &P::FastBytesRepeated2,
      &P::FastBytesSingular1,
      &P::FastBytesSingular2,
      &P::FastBytesRepeated1,
      &P::FastBytesRepeated2,
      &P::FastUtf8StringSingular1,
      &P::FastUtf8StringSingular2,
      &P::FastUtf8StringRepeated1,
      &P::FastUtf8StringRepeated2,
      // 79-84: inlined strings
      &P::FastInlinedBytesSingular1,
      &P::FastInlinedBytesSingular2,
      &P::FastInlinedBytesSingular1,
      &P::FastInlinedBytesSingular2,
      &P::FastInlinedUtf8StringSingular1,
      &P::FastInlinedUtf8StringSingular2,
      // 85-90: cords
      &P::FastCordBytesSingular1,
      &P::FastCordBytesSingular2,
      &P::FastCordBytesSingular1,
      &P::FastCordBytesSingular2,
      &P::FastCordUtf8StringSingular1,
      &P::FastCordUtf8StringSingular2,
      // 91-98: groups
      &P::FastGroupByDefaultSingular1,
      &P::FastGroupByDefaultSingular2,
      &P::FastGroupByDefaultRepeated1,
      &P::FastGroupByDefaultRepeated2,
      &P::FastGroupByTableSingular1,
      &P::FastGroupByTableSingular2,
      &P::FastGroupByTableRepeated1,
      &P::FastGroupByTableRepeated2,
      // 99-106: messages
      &P::FastMessageByDefaultSingular1,
      &P::FastMessageByDefaultSingular2,
      &P::FastMessageByDefaultRepeated1,
      &P::FastMessageByDefaultRepeated2,
      &P::FastMessageByTableSingular1,
      &P::FastMessageByTableSingular2,
      &P::FastMessageByTableRepeated1,
      &P::FastMessageByTableRepeated2,
      // 107-108: lazy messages
      &P::FastLazyMessageSingular1,
      &P::FastLazyMessageSingular2,
      // 109-110: end of group
      &P::FastEndGroup1,
      &P::FastEndGroup2,
  };
  // Catches a missing or extra entry, but not two that have changed places.
  static_assert(sizeof(kFunctions) / sizeof(kFunctions[0]) == 111);
  // Index 0 means no function and gives null, as does any index outside the list.
  if (index < 1 || index > 110) return nullptr;
  return kFunctions[index];
}

}  // namespace tessera::internal
