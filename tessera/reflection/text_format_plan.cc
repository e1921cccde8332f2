/*
 * Turns a message type's descriptor and memory layout into a flat table that text output can
 * follow. Build makes one entry per declared field, with its kind, printed name, offset and way of
 * testing presence, using KindOf and IndexEnum. It then sorts the entries by field number and
 * calls Index, which ties has-bits to positions in the sorted table.
 */
#include "tessera/reflection/text_format_plan.h"

#include <algorithm>

#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/wire_format_plan.h"

namespace tessera::internal {
namespace {

using Kind = TextPlan::Kind;

// Enum types with value numbers spread wider than this look names up as
// they print.
constexpr int64_t kMaxEnumTable = 1024;

// kGeneral marks storage that the typed kinds do not cover: strings with another ctype or held
// inline, maps and lazy fields. Repetition plays no part here; Build records it in presence_kind.
Kind KindOf(const Reflection* reflection, const FieldDescriptor* d) {
  switch (d->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return Kind::kInt32;
    case FieldDescriptor::CPPTYPE_INT64:
      return Kind::kInt64;
    case FieldDescriptor::CPPTYPE_UINT32:
      return Kind::kUInt32;
    case FieldDescriptor::CPPTYPE_UINT64:
      return Kind::kUInt64;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Kind::kDouble;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Kind::kFloat;
    case FieldDescriptor::CPPTYPE_BOOL:
      return Kind::kBool;
    case FieldDescriptor::CPPTYPE_ENUM:
      return Kind::kEnum;
    case FieldDescriptor::CPPTYPE_STRING:
      if (d->options().ctype() != FieldOptions::STRING || reflection->IsInlined(d)) {
        return Kind::kGeneral;
      }
      return Kind::kString;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (d->is_map() || reflection->IsLazyField(d)) return Kind::kGeneral;
      return Kind::kMessage;
  }
  return Kind::kGeneral;
}

// Builds a table from value number to name, indexed by number minus enum_base. Values -1 and 3
// give base -1 and five slots, with 3 in slot 4 and null in the gaps. The slots point at strings
// owned by the descriptors, which must outlive the plan.
void IndexEnum(TextPlan::Field* f) {
  const EnumDescriptor* type = f->descriptor->enum_type();
  f->enum_type = type;
  if (type->value_count() == 0) return;
  // 64-bit arithmetic keeps high - low from overflowing when the numbers span the whole int32
  // range.
  int64_t low = type->value(0)->number();
  int64_t high = low;
  for (int i = 1; i < type->value_count(); ++i) {
    low = std::min<int64_t>(low, type->value(i)->number());
    high = std::max<int64_t>(high, type->value(i)->number());
  }
  // Numbers 0 to 1023 still get a table of 1024 slots; 0 to 1024 leave enum_names empty.
  if (high - low >= kMaxEnumTable) return;
  f->enum_base = static_cast<int32_t>(low);
  f->enum_names.resize(static_cast<size_t>(high - low + 1), nullptr);
  for (int64_t n = low; n <= high; ++n) {
    const EnumValueDescriptor* value = type->FindValueByNumber(static_cast<int>(n));
    if (value == nullptr) continue;
    f->enum_names[static_cast<size_t>(n - low)] = &value->name();
  }
}

}  // namespace

const TextPlan* TextPlan::Build(const Reflection* reflection) {
  const Descriptor* type = reflection->descriptor_;
  const ReflectionSchema& schema = reflection->schema_;
  // A null result means that the type has no plan, so callers must be ready for it.
  if (!PlansModel(type, schema)) return nullptr;
  auto* plan = new TextPlan;
  plan->default_instance_ = schema.default_instance;
  plan->has_bits_offset_ = schema.has_bits_offset;
  plan->extensions_offset_ = schema.extensions_offset;
  plan->metadata_offset_ = schema.metadata_offset;
  plan->is_any_ = type->full_name() == "vandrel.tessera.Any";
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* d = type->field(i);
    Field f{};
    f.descriptor = d;
    f.number = static_cast<uint32_t>(d->number());
    f.kind = KindOf(reflection, d);
    // A group goes by the name of its message type, not by its field name.
    f.name = d->type() == FieldDescriptor::TYPE_GROUP ? d->message_type()->name() : d->name();
    const OneofDescriptor* oneof = d->real_containing_oneof();
    if (d->is_repeated()) {
      f.presence_kind = Presence::kRepeated;
    } else if (schema.HasHasbits() && schema.HasBitIndex(i) != 0xFFFFFFFFu) {
      // As in ListFields, a has-bit alone decides.
      f.presence_kind = Presence::kHasBit;
      // The meaning of `presence` depends on presence_kind: here it is a bit index, for a oneof a
      // byte offset. `i` is the declaration index, which the schema expects; the sort comes later.
      f.presence = schema.HasBitIndex(i);
    } else if (oneof != nullptr) {
      f.presence_kind = Presence::kOneof;
      // Case values are 4 bytes apart: with oneof_case_offset 40, the oneof at index 2 has its
      // case at 48.
      f.presence = static_cast<uint32_t>(schema.oneof_case_offset + 4 * oneof->index());
    } else if (f.kind == Kind::kGeneral) {
      f.presence_kind = Presence::kReflected;
    } else {
      f.presence_kind = Presence::kImplicit;
    }
    f.offset = reflection->GetFieldOffset(d);
    if (f.kind == Kind::kEnum) IndexEnum(&f);
    plan->fields_.push_back(std::move(f));
  }
  // Field numbers are unique in a message, so a plain sort gives the one order.
  std::sort(plan->fields_.begin(), plan->fields_.end(),
            [](const Field& a, const Field& b) { return a.number < b.number; });
  // Must follow the sort, since Index stores positions in fields_.
  plan->Index();
  return plan;
}

// Sets visit_words_ last, so a nonzero value means the index is complete. An early return leaves
// it 0, even though always_ and owned_ may already be partly filled.
void TextPlan::Index() {
  const size_t n = fields_.size();
  if (n > 64 * kMaxVisitWords) return;
  std::vector<uint16_t> field_of_bit;
  for (size_t i = 0; i < n; ++i) {
    const Field& f = fields_[i];
    if (f.presence_kind != Presence::kHasBit) {
      // Without a has-bit, no bit can announce this field, so it is marked for every visit.
      always_[i / 64] |= uint64_t{1} << (i % 64);
      continue;
    }
    if (f.presence >= 32 * kMaxHasBitWords) return;  // visit_words_ stays 0
    if (f.presence >= field_of_bit.size()) field_of_bit.resize(f.presence + 1, 0);
    field_of_bit[f.presence] = static_cast<uint16_t>(i);
    // owned_ tells bits that belong to a field from unused ones, whose field_of_bit entry of 0
    // would look like position 0. Bit 37 sets bit 5 of word 1.
    owned_[f.presence / 32] |= uint32_t{1} << (f.presence % 32);
  }
  // Rounds up to whole words: a highest bit of 37 gives size 38, hence 2 words and a table padded
  // to 64 entries.
  has_bit_words_ = static_cast<int>((field_of_bit.size() + 31) / 32);
  field_of_bit.resize(32 * static_cast<size_t>(has_bit_words_), 0);
  field_of_bit_ = std::move(field_of_bit);
  visit_words_ = static_cast<int>((n + 63) / 64);
}

}  // namespace tessera::internal
