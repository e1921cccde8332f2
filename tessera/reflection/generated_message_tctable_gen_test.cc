// Parse-table generation: the worked cases of the rules with the options of
// tables built at run time (lite and generated-code flags off), the table
// the reflection lays out from them, and agreement with the schema compiler
// on the table of every compiled-in class.

#include "tessera/reflection/generated_message_tctable_gen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/generated_message_reflection.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection_internal.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera::internal {
namespace {

using Info = TailCallTableInfo;

// Presence 1.0 and nothing else, as the reflection's provider answers for
// types without lazy, inlined or split fields; `direct` tells which
// sub-messages parse through their own table.
class Provider final : public Info::OptionProvider {
 public:
  // With the default `false`, each message field is decided by Direct(); passing `true` makes
  // every message field parse through its own table.
  explicit Provider(bool direct_for_all = false) : direct_(direct_for_all) {}
  Info::PerFieldOptions GetForField(const FieldDescriptor* field) const override {
    // The braces zero the struct, so `lazy_opt` is 0 and the inlined, weak and split flags are
    // false unless set below. Without them, a field kind that sets nothing would hand
    // indeterminate flags to the table builder.
    Info::PerFieldOptions o{};
    o.presence_probability = 1.0f;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
      o.use_direct_tcparser_table = Direct(field);
    return o;
  }

 private:
  // Expects a message field, since it reads `message_type()` without a check; GetForField tests
  // `cpp_type()` first. It looks at the type's own fields and does not descend into sub-messages,
  // so a required field one level further down does not change the answer.
  bool Direct(const FieldDescriptor* field) const {
    if (direct_) return true;
    // The compiler's rule: a type with required fields, the hand-written
    // MessageSet and field-less types parse through their own operation.
    const Descriptor* type = field->message_type();
    if (type->full_name() == "tessera.bridge.MessageSet") return false;
    // A type that declares extension ranges but no fields still counts as having content and keeps
    // its own table.
    if (type->field_count() == 0 && type->extension_range_count() == 0) return false;
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->is_required()) return false;
    }
    return true;
  }
  bool direct_;
};

// Keeps the pool together with the descriptor that lives in it: `type` is a plain pointer, valid
// only while `pool` is. Returning or moving a Built is fine, because the pool object stays at the
// same heap address.
struct Built {
  std::unique_ptr<DescriptorPool> pool;
  const Descriptor* type;
};

// A file "t.proto" with message `name` of fields {number, type, label}.
struct FieldSpec {
  int number;
  FieldDescriptorProto::Type type;
  // Defaults let a plain scalar be written as {number, type}. An enum or message field also needs
  // `type_name`, fully qualified with a leading dot, such as ".p.E".
  FieldDescriptorProto::Label label = FieldDescriptorProto::LABEL_OPTIONAL;
  const char* type_name = nullptr;
  bool packed = false;
  const char* name = nullptr;
};

// Goes through a FileDescriptorProto and a private pool, so tests can reuse the same file and
// message names. The enum is added when `enum_values` is not empty and is named "E" in `package`,
// hence the ".p.E" in the callers. Fields keep the order of `fields` as their index, whatever
// their numbers are.
Built Build(const char* package, const char* name, const std::vector<FieldSpec>& fields,
            const std::string& syntax = "",
            const std::vector<std::pair<const char*, int>>& enum_values = {}) {
  FileDescriptorProto file;
  file.set_name("t.proto");
  file.set_package(package);
  if (!syntax.empty()) file.set_syntax(syntax);
  if (!enum_values.empty()) {
    EnumDescriptorProto* e = file.add_enum_type();
    e->set_name("E");
    for (const auto& [value_name, number] : enum_values) {
      EnumValueDescriptorProto* v = e->add_value();
      v->set_name(value_name);
      v->set_number(number);
    }
  }
  DescriptorProto* m = file.add_message_type();
  m->set_name(name);
  for (const FieldSpec& spec : fields) {
    FieldDescriptorProto* f = m->add_field();
    // An unnamed field is called after its number: number 5 becomes "f5", which keeps names
    // distinct as long as the numbers are.
    f->set_name(spec.name != nullptr ? spec.name : "f" + std::to_string(spec.number));
    f->set_number(spec.number);
    f->set_type(spec.type);
    f->set_label(spec.label);
    if (spec.type_name != nullptr) f->set_type_name(spec.type_name);
    if (spec.packed) f->mutable_options()->set_packed(true);
  }
  Built b;
  b.pool = std::make_unique<DescriptorPool>();
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
  // rejected file is therefore reported here, but the helper carries on to the lookup.
  EXPECT_NE(b.pool->BuildFile(file), nullptr);
  b.type = b.pool->FindMessageTypeByName(std::string(package) + "." + name);
  return b;
}

// Runs the generator the way a caller must: fields sorted by number, has-bit indexes in
// declaration order. The two orders differ when a message declares its fields out of sequence, so
// `has_bits` is filled by field index and not by position in `fields`. The empty last list means
// no inlined strings.
Info Generate(const Descriptor* type, bool codegen = false) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));
  std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  std::vector<int> has_bits(static_cast<size_t>(type->field_count()), -1);
  int next = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    // Has-bits are handed out consecutively in declaration order, and a field without one keeps
    // -1. With an optional, a repeated and another optional field where only the optional ones
    // have a bit, the result is 0, -1, 1.
    if (cpp::HasHasbit(type->field(i))) has_bits[static_cast<size_t>(i)] = next++;
  }
  return Info(type, Info::MessageOptions{false, codegen, false}, Provider(), fields, has_bits, {});
}

// Varint tags are number << 3, so fields 1 to 3 have tags 8, 16 and 24, and the bits above the
// lowest three pick slots 1, 2 and 3 of four. Slot 0 would need field number 0, which does not
// exist, so it stays empty.
TEST(TailCallTableInfoTest, ThreeInt32FieldsTakeSlotsOneToThree) {
  auto b = Build("p", "M",
                 {{1, FieldDescriptorProto::TYPE_INT32},
                  {2, FieldDescriptorProto::TYPE_INT32},
                  {3, FieldDescriptorProto::TYPE_INT32}});
  const Info info = Generate(b.type);
  EXPECT_EQ(info.table_size_log2, 2);
  ASSERT_EQ(info.fast_path_fields.size(), 4u);
  EXPECT_EQ(info.fast_path_fields[0].kind, Info::FastFieldInfo::kEmpty);
  for (int i = 1; i <= 3; ++i) {
    const auto& slot = info.fast_path_fields[static_cast<size_t>(i)];
    EXPECT_EQ(slot.kind, Info::FastFieldInfo::kField);
    // 7 is kFastVarint32Singular2 (8) less one, the form for one-byte tags.
    EXPECT_EQ(slot.func, 7);
    EXPECT_EQ(slot.hasbit_idx, i - 1);
  }
  // A set bit means the number is absent. Bit 0 stands for field 1, so three present fields clear
  // bits 0 to 2: 0xFFFFFFFF becomes 0xFFFFFFF8.
  EXPECT_EQ(info.num_to_entry_table.skipmap32, 0xFFFFFFF8u);
}

// Numbers 1 and 9 are equal modulo 8, so their tags 8 and 72 share a slot at every size up to
// eight and separate only at sixteen. The expected result is a single slot that goes to field 1;
// field 9 gets no fast slot but still belongs to the table.
TEST(TailCallTableInfoTest, CollidingSlotsKeepTheLowerNumberAtSizeOne) {
  auto b = Build("p", "M",
                 {{1, FieldDescriptorProto::TYPE_INT32}, {9, FieldDescriptorProto::TYPE_INT32}});
  const Info info = Generate(b.type);
  EXPECT_EQ(info.table_size_log2, 0);
  ASSERT_EQ(info.fast_path_fields[0].kind, Info::FastFieldInfo::kField);
  EXPECT_EQ(info.fast_path_fields[0].field->number(), 1);
}

// Field 16 has tag 128, the first to need two varint bytes. Field 2048 has tag 16384, which is 2
// to the 14th and needs three, so it gets no fast slot; 2047 is the last number whose tag fits in
// two. The loop searches for the slot, so the test does not depend on the chosen table size.
TEST(TailCallTableInfoTest, TwoByteTagsAndTheFieldNumberLimit) {
  auto b = Build(
      "p", "M", {{16, FieldDescriptorProto::TYPE_INT32}, {2048, FieldDescriptorProto::TYPE_INT32}});
  const Info info = Generate(b.type);
  int fields = 0;
  for (const auto& slot : info.fast_path_fields) {
    if (slot.kind != Info::FastFieldInfo::kField) continue;
    ++fields;
    EXPECT_EQ(slot.field->number(), 16);
    EXPECT_EQ(slot.func, 8);  // even: the two-byte form
  }
  EXPECT_EQ(fields, 1);
}

TEST(TailCallTableInfoTest, PackedRepeatedInt32) {
  auto b = Build(
      "p", "M",
      {{5, FieldDescriptorProto::TYPE_INT32, FieldDescriptorProto::LABEL_REPEATED, nullptr, true}});
  const Info info = Generate(b.type);
  ASSERT_EQ(info.field_entries.size(), 1u);
  // The type card describes the field for the slower lookup through the field entries, so it is
  // checked apart from the fast slot.
  EXPECT_EQ(info.field_entries[0].type_card, 0x10A2);
  bool found = false;
  for (const auto& slot : info.fast_path_fields) {
    if (slot.kind != Info::FastFieldInfo::kField) continue;
    found = true;
    // The tag of a packed field carries wire type 2, not the varint type of its elements: 5 << 3 |
    // 2 is 42, or 0x2A.
    EXPECT_EQ(slot.coded_tag, 0x2A);
    // Lies between the singular varint32 functions (7 and 8) and the varint64 ones; odd, so again
    // the one-byte-tag form.
    EXPECT_EQ(slot.func, 11);
    // 63 marks a slot whose field has no has-bit. A real bit would be index 0 here, as this is the
    // message's sole field.
    EXPECT_EQ(slot.hasbit_idx, 63);
  }
  EXPECT_TRUE(found);
}

// Covers both ways to check a closed enum. Values 1, 2, 3 are contiguous and become a range with
// first value 1 and count 3. Values 0 and 1000 leave a gap, so the auxiliary entry names a
// validator instead and, without generated code, the field loses its fast slot.
TEST(TailCallTableInfoTest, ClosedEnumRangesAndValidators) {
  auto range =
      Build("p", "M",
            {{1, FieldDescriptorProto::TYPE_ENUM, FieldDescriptorProto::LABEL_OPTIONAL, ".p.E"}},
            "", {{"A", 1}, {"B", 2}, {"C", 3}});
  const Info r = Generate(range.type);
  ASSERT_EQ(r.aux_entries.size(), 1u);
  EXPECT_EQ(r.aux_entries[0].type, Info::kEnumRange);
  EXPECT_EQ(r.aux_entries[0].enum_first, 1);
  EXPECT_EQ(r.aux_entries[0].enum_count, 3);
  // One field: the one-slot table already scores as well as any larger one.
  ASSERT_EQ(r.table_size_log2, 0);
  const auto& slot = r.fast_path_fields[0];
  ASSERT_EQ(slot.kind, Info::FastFieldInfo::kField);
  // 61 is the one-byte form of kFastEnumRange1Singular2 (62), the variant for ranges that start at
  // 1.
  EXPECT_EQ(slot.func, 61);
  // Not an index, as the list holds a single entry: for this function the slot carries the range's
  // upper limit, 3, directly.
  EXPECT_EQ(slot.aux_idx, 3);

  auto sparse =
      Build("p", "M",
            {{1, FieldDescriptorProto::TYPE_ENUM, FieldDescriptorProto::LABEL_OPTIONAL, ".p.E"}},
            "", {{"A", 0}, {"B", 1000}});
  const Info s = Generate(sparse.type);
  ASSERT_EQ(s.aux_entries.size(), 1u);
  EXPECT_EQ(s.aux_entries[0].type, Info::kEnumValidator);
  for (const auto& f : s.fast_path_fields) EXPECT_NE(f.kind, Info::FastFieldInfo::kField);
}

// An enum without generated code, open or closed, takes a fast slot only
// when its values form a range; generated code gives one to every enum.
TEST(TailCallTableInfoTest, EnumsTakeAFastSlotOnlyWhenTheirValuesFormARange) {
  struct Case {
    const char* name;
    const char* syntax;
    std::vector<std::pair<const char*, int>> values;
    bool codegen;
    int func;  // of the field's fast slot, 0 for none
    uint16_t type_card;
    std::vector<Info::AuxType> aux;
  };
  // The expected functions are one-byte forms: 7 is plain varint32, used for open enums because
  // they accept any value and so need no auxiliary entry; 55 is the range-from-0 function and 43
  // the validating one. The type card follows the kind of check alone: it is the same with and
  // without generated code, even where the fast slot differs.
  const Case cases[] = {
      {"open range", "tessera3", {{"A", 0}, {"B", 1}, {"C", 2}}, false, 7, 0x1881, {}},
      {"open without a range", "tessera3", {{"A", 0}, {"B", 1000}}, false, 0, 0x1881, {}},
      {"open, generated code", "tessera3", {{"A", 0}, {"B", 1000}}, true, 7, 0x1881, {}},
      {"closed range from 0", "", {{"A", 0}, {"B", 1}}, false, 55, 0x1E91, {Info::kEnumRange}},
      {"closed without a range",
       "",
       {{"A", 0}, {"B", 1000}},
       false,
       0,
       0x1C91,
       {Info::kEnumValidator}},
      {"closed, generated code",
       "",
       {{"A", 0}, {"B", 1000}},
       true,
       43,
       0x1C91,
       {Info::kEnumValidator}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, since the loop runs the same assertions for each of
    // them.
    SCOPED_TRACE(c.name);
    auto b =
        Build("p", "M",
              {{1, FieldDescriptorProto::TYPE_ENUM, FieldDescriptorProto::LABEL_OPTIONAL, ".p.E"}},
              c.syntax, c.values);
    const Info info = Generate(b.type, c.codegen);
    ASSERT_EQ(info.field_entries.size(), 1u);
    EXPECT_EQ(info.field_entries[0].type_card, c.type_card);
    std::vector<Info::AuxType> aux;
    for (const Info::AuxEntry& a : info.aux_entries) aux.push_back(a.type);
    EXPECT_EQ(aux, c.aux);
    // 0 is kNone, so it can stand for "no slot" without clashing with a real function. The message
    // has one field, so at most one function is expected here.
    int func = 0;
    for (const auto& slot : info.fast_path_fields) {
      if (slot.kind == Info::FastFieldInfo::kField) func = slot.func;
    }
    EXPECT_EQ(func, c.func);
  }
}

// The table the reflection lays out for a type without generated code:
// header, fast entries, field entries (an enum checked by a function is
// left to the fallback, its entry and aux zeroed) and the lookup words.
TEST(ReflectiveParseTableTest, LayoutOfATypeWithoutGeneratedCode) {
  // The fields are declared as 5, 1, 3, so their indexes 0, 1, 2 do not follow their numbers.
  // Has-bits and offsets are looked up by field index, while the table's entries run by number;
  // mixing the two orders would show up in the checks below.
  auto b =
      Build("p", "M",
            {{5, FieldDescriptorProto::TYPE_INT32},
             {1, FieldDescriptorProto::TYPE_ENUM, FieldDescriptorProto::LABEL_OPTIONAL, ".p.E"},
             {3, FieldDescriptorProto::TYPE_INT32}},
            "", {{"A", 0}, {"B", 1000}});
  // Declared after `b` and before `m`, so destruction runs message, factory, pool. The prototype
  // and its reflection refer to descriptors in the pool, which therefore has to outlive both.
  DynamicMessageFactory factory(b.pool.get());
  const Message* prototype = factory.GetPrototype(b.type);
  const Reflection* reflection = prototype->GetReflection();
  const ReflectionSchema& schema = reflection->schema();
  const TcParseTableBase* t = reflection->GetTcParseTable();
  ASSERT_NE(t, nullptr);
  const FieldDescriptor* f1 = b.type->FindFieldByNumber(1);
  const FieldDescriptor* f3 = b.type->FindFieldByNumber(3);
  const FieldDescriptor* f5 = b.type->FindFieldByNumber(5);
  auto offset = [&](const FieldDescriptor* f) {
    return ReflectionAccessor::GetFieldOffset(reflection, f);
  };
  // A has-bit index within the message's has-bits. Fast entries store this number as it is, while
  // field entries store it relative to the start of the message.
  auto hasbit = [&](const FieldDescriptor* f) {
    return static_cast<int>(schema.has_bit_indices[f->index()]);
  };

  ASSERT_TRUE(schema.HasHasbits());
  EXPECT_EQ(t->has_bits_offset, schema.has_bits_offset);
  EXPECT_EQ(t->extension_offset, 0);
  EXPECT_EQ(t->max_field_number, 5u);
  // Fields 3 and 5 fill slots 3 and 1 of four; the enum has no slot.
  EXPECT_EQ(t->fast_idx_mask, 24);
  // A 48-byte header followed by four fast entries of 16 bytes puts the lookup table at 112.
  EXPECT_EQ(t->lookup_table_offset, 48 + 4 * 16);
  // 0x15 is binary 10101: bits 0, 2 and 4, for fields 1, 3 and 5, inverted because a clear bit
  // means present.
  EXPECT_EQ(t->skipmap32, ~uint32_t{0x15});
  // The lookup table is just its 4-byte terminator here, so the field entries begin at 116.
  EXPECT_EQ(t->field_entries_offset, 48u + 4 * 16 + 4);
  EXPECT_EQ(t->num_field_entries, 3);
  EXPECT_EQ(t->num_aux_entries, 1);
  EXPECT_EQ(t->aux_offset, 152u);  // 116 + 3 * 12, rounded up to 8
  // The one auxiliary entry takes 8 bytes, from 152 to 160, and the names come right after it.
  EXPECT_EQ(t->name_data(), reinterpret_cast<const char*>(t) + 160);
  EXPECT_EQ(t->default_instance, prototype);
  EXPECT_EQ(t->fallback, &TcParser::ReflectionFallback);

  // Tag 8 of the enum also maps to slot 1, which holds field 5, so nothing claims slots 0 and 2.
  // Empty slots still need a callable target, because the parser jumps through whatever entry the
  // tag selects.
  for (size_t slot : {0u, 2u}) {
    EXPECT_EQ(t->fast_entry(slot)->target, &TcParser::MiniParse) << slot;
    EXPECT_EQ(t->fast_entry(slot)->bits.data, 0u) << slot;
  }
  for (const auto& [slot, field] : {std::pair<size_t, const FieldDescriptor*>{3, f3}, {1, f5}}) {
    const TcParseTableBase::FastFieldEntry* e = t->fast_entry(slot);
    EXPECT_EQ(e->target, ToTcParseFunctionPointer(7)) << slot;
    // Wire type 0 adds nothing to the tag, leaving 24 for field 3 and 40 for field 5.
    EXPECT_EQ(e->bits.coded_tag(), field->number() << 3) << slot;
    EXPECT_EQ(e->bits.hasbit_idx(), hasbit(field)) << slot;
    EXPECT_EQ(e->bits.aux_idx(), 0) << slot;
    EXPECT_EQ(e->bits.offset(), offset(field)) << slot;
  }
  // Numbers up to 32 are covered by `skipmap32`, so there are no blocks and the two 0xFFFF words
  // of the terminator come first.
  const uint16_t* lookup = t->field_lookup_begin();
  EXPECT_EQ(lookup[0], 0xFFFF);
  EXPECT_EQ(lookup[1], 0xFFFF);

  const TcParseTableBase::FieldEntry* entries = t->field_entries_begin();
  // Entry 0 belongs to field 1, the lowest number. It keeps its place although zeroed, since the
  // entry index is derived from the skip map, where field 1 still counts as present; dropping it
  // would shift fields 3 and 5.
  EXPECT_EQ(entries[0].offset, 0u);
  EXPECT_EQ(entries[0].has_idx, 0);
  EXPECT_EQ(entries[0].aux_idx, 0);
  EXPECT_EQ(entries[0].type_card, 0);
  EXPECT_EQ(t->field_aux(0)->data, 0u);
  for (const auto& [k, field] : {std::pair<size_t, const FieldDescriptor*>{1, f3}, {2, f5}}) {
    EXPECT_EQ(entries[k].offset, offset(field));
    // Counted in bits from the start of the message: has-bits at byte 16, for example, with bit 2
    // would give 16 * 8 + 2 = 130.
    EXPECT_EQ(entries[k].has_idx, static_cast<int>(schema.has_bits_offset * 8) + hasbit(field));
    EXPECT_EQ(entries[k].aux_idx, 0);
    EXPECT_EQ(entries[k].type_card, 0x1091);
  }

  // And it parses: the enum through the fallback, an unknown value of it
  // into the unknown fields.
  std::unique_ptr<Message> m(prototype->New());
  // Nine bytes: 08 e8 07 sets field 1 to 1000 (0x68 + 7 * 128), 18 03 and 28 05 set fields 3 and
  // 5, and 08 07 gives field 1 the undeclared value 7. That last value must not overwrite the
  // earlier 1000, and it accounts for the single unknown field.
  ASSERT_TRUE(m->ParseFromString(std::string("\x08\xe8\x07\x18\x03\x28\x05\x08\x07", 9)));
  EXPECT_EQ(reflection->GetEnumValue(*m, f1), 1000);
  EXPECT_EQ(reflection->GetInt32(*m, f3), 3);
  EXPECT_EQ(reflection->GetInt32(*m, f5), 5);
  EXPECT_EQ(reflection->GetUnknownFields(*m).field_count(), 1);
}

// A MessageSet, or a type with a weak field, gets the minimal table: one
// fast entry that takes every tag to the reflective parse loop.
TEST(ReflectiveParseTableTest, MinimalTableForMessageSetsAndWeakFields) {
  FileDescriptorProto set_file;
  set_file.set_name("set.proto");
  set_file.set_package("p");
  DescriptorProto* set = set_file.add_message_type();
  set->set_name("Set");
  set->mutable_options()->set_message_set_wire_format(true);
  DescriptorProto_ExtensionRange* range = set->add_extension_range();
  range->set_start(4);
  // The end of an extension range is exclusive; this is the largest int32.
  range->set_end(2147483647);
  // Weak fields want the empty message beside them.
  FileDescriptorProto empty_file;
  empty_file.set_name("net/tessera/proto/empty.proto");
  empty_file.set_package("tessera");
  empty_file.add_message_type()->set_name("Empty");
  FileDescriptorProto weak_file;
  weak_file.set_name("weak.proto");
  weak_file.set_package("p");
  weak_file.add_dependency("set.proto");
  weak_file.add_dependency("net/tessera/proto/empty.proto");
  // An index into the dependency list, so it depends on "set.proto" having been added first.
  weak_file.add_weak_dependency(0);
  DescriptorProto* weak = weak_file.add_message_type();
  weak->set_name("Weak");
  FieldDescriptorProto* w = weak->add_field();
  w->set_name("w");
  w->set_number(1);
  w->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  w->set_type(FieldDescriptorProto::TYPE_MESSAGE);
  w->set_type_name(".p.Set");
  w->mutable_options()->set_weak(true);
  DescriptorPool pool;
  // Dependencies go in first: weak.proto imports the other two, and BuildFile resolves its imports
  // against what the pool already has.
  ASSERT_NE(pool.BuildFile(set_file), nullptr);
  ASSERT_NE(pool.BuildFile(empty_file), nullptr);
  ASSERT_NE(pool.BuildFile(weak_file), nullptr);
  DynamicMessageFactory factory(&pool);
  for (const char* name : {"p.Set", "p.Weak"}) {
    SCOPED_TRACE(name);
    const Message* prototype = factory.GetPrototype(pool.FindMessageTypeByName(name));
    const TcParseTableBase* t = prototype->GetReflection()->GetTcParseTable();
    ASSERT_NE(t, nullptr);
    // The zeros hold although Weak has an optional field and Set an extension range: the minimal
    // table describes nothing about the type and leaves that work to reflection.
    EXPECT_EQ(t->has_bits_offset, 0);
    EXPECT_EQ(t->extension_offset, 0);
    EXPECT_EQ(t->max_field_number, 0u);
    // With a mask of 0 every tag selects entry 0, which is how a single entry can take them all.
    EXPECT_EQ(t->fast_idx_mask, 0);
    EXPECT_EQ(t->lookup_table_offset, 0);
    EXPECT_EQ(t->skipmap32, 0u);
    EXPECT_EQ(t->field_entries_offset, 0u);
    EXPECT_EQ(t->num_field_entries, 0);
    EXPECT_EQ(t->num_aux_entries, 0);
    EXPECT_EQ(t->aux_offset, 0u);
    EXPECT_EQ(t->default_instance, prototype);
    EXPECT_EQ(t->fallback, nullptr);
    EXPECT_EQ(t->fast_entry(0)->target, &TcParser::ReflectionParseLoop);
    EXPECT_EQ(t->fast_entry(0)->bits.data, 0u);
    // Checks that the eight bytes after the only fast entry are zero. `fast_entry(1)` serves
    // purely as an address here, and memcpy reads the raw bytes without treating them as an entry.
    uint64_t tail;
    std::memcpy(&tail, t->fast_entry(1), sizeof(tail));
    EXPECT_EQ(tail, 0u);
  }
}

// Numbers above 32 leave `skipmap32` full and go into blocks whose entries cover 16 numbers each.
// 33 and 40 share one entry. 200 is 167 past 33, which would take ten more entries in the same
// block, so it starts a block of its own.
TEST(TailCallTableInfoTest, LookupBlocksAboveThirtyTwo) {
  auto b = Build("p", "M",
                 {{33, FieldDescriptorProto::TYPE_INT32},
                  {40, FieldDescriptorProto::TYPE_INT32},
                  {200, FieldDescriptorProto::TYPE_INT32}});
  const Info info = Generate(b.type);
  EXPECT_EQ(info.num_to_entry_table.skipmap32, 0xFFFFFFFFu);
  ASSERT_EQ(info.num_to_entry_table.blocks.size(), 2u);
  const auto& first = info.num_to_entry_table.blocks[0];
  EXPECT_EQ(first.first_fnum, 33u);
  ASSERT_EQ(first.entries.size(), 1u);
  // Bit 0 is field 33 and bit 7 field 40; clearing 0x81 from 0xFFFF gives 0xFF7E.
  EXPECT_EQ(first.entries[0].skipmap, 0xFF7E);
  EXPECT_EQ(first.entries[0].field_entry_offset, 0);
  const auto& second = info.num_to_entry_table.blocks[1];
  EXPECT_EQ(second.first_fnum, 200u);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].skipmap, 0xFFFE);
  // The index of the first field entry this skip map refers to: fields 33 and 40 occupy entries 0
  // and 1.
  EXPECT_EQ(second.entries[0].field_entry_offset, 2);
}

// The slot comes from the first tag byte. From number 16 on, that byte has its continuation bit
// set, which confines two-byte tags to slots 16 to 31. Field 32 (bytes 80 02) thus meets field 16
// (80 01) in slot 16 and loses to the lower number, and likewise 33 to 40 against 17 to 24. Slot 0
// remains empty despite the forty fields.
TEST(TailCallTableInfoTest, FortyFieldsFillThirtyTwoSlots) {
  std::vector<FieldSpec> fields;
  for (int i = 1; i <= 40; ++i) fields.push_back({i, FieldDescriptorProto::TYPE_INT32});
  auto b = Build("p", "M", fields);
  const Info info = Generate(b.type);
  EXPECT_EQ(info.table_size_log2, 5);
  EXPECT_EQ(info.fast_path_fields[0].kind, Info::FastFieldInfo::kEmpty);
  for (int i = 1; i <= 31; ++i) {
    ASSERT_EQ(info.fast_path_fields[static_cast<size_t>(i)].kind, Info::FastFieldInfo::kField);
    EXPECT_EQ(info.fast_path_fields[static_cast<size_t>(i)].field->number(), i);
  }
}

TEST(TailCallTableInfoTest, FieldNamesOfCheckedStrings) {
  auto b = Build("a", "B",
                 {{1, FieldDescriptorProto::TYPE_INT32},
                  {2, FieldDescriptorProto::TYPE_STRING, FieldDescriptorProto::LABEL_OPTIONAL,
                   nullptr, false, "name"}},
                 "tessera3");
  const Info info = Generate(b.type);
  // One length byte for the message name and one per field entry, zero-padded to 8: 3 for "a.B", 0
  // for the int32, whose name is not stored, and 4 for "name". The explicit length 8 is required,
  // because the literal contains zero bytes and would otherwise be cut off after the first.
  const std::string expected = std::string("\x03\x00\x04\x00\x00\x00\x00\x00", 8) + "a.Bname";
  EXPECT_EQ(info.field_name_data, expected);
}

// ---------------------------------------------------------------- agreement

TEST(TailCallTableInfoTest, AgreesWithTheSchemaCompilerOnEveryCompiledInClass) {
  int compared = 0;
  for (const DescriptorTable* table : RegisteredDescriptorTables()) {
    if (table->parse_tables == nullptr) continue;
    // Has to precede the loop, which reads descriptor and reflection out of `file_level_metadata`.
    AssignDescriptorsForTable(table);
    for (int i = 0; i < table->num_messages; ++i) {
      const TcParseTableBase* generated = table->parse_tables[i];
      if (generated == nullptr) continue;
      const Metadata& metadata = table->file_level_metadata[i];
      const Descriptor* type = metadata.descriptor;
      SCOPED_TRACE(type->full_name());
      const ReflectionSchema& schema = metadata.reflection->schema();
      std::vector<const FieldDescriptor*> fields;
      std::vector<int> has_bits;
      for (int k = 0; k < type->field_count(); ++k) {
        fields.push_back(type->field(k));
        // Takes the has-bits the class really uses, where Generate would number them afresh.
        // 0xFFFFFFFF in the schema means no has-bit and becomes the generator's -1. HasHasbits()
        // is tested first, so the index array is not read for a type without has-bits.
        has_bits.push_back(schema.HasHasbits() && schema.has_bit_indices[k] != 0xFFFFFFFFu
                               ? static_cast<int>(schema.has_bit_indices[k])
                               : -1);
      }
      // Only `fields` is sorted; `has_bits` stays in declaration order, as the constructor indexes
      // it by field index.
      std::sort(fields.begin(), fields.end(),
                [](const FieldDescriptor* a, const FieldDescriptor* b) {
                  return a->number() < b->number();
                });
      // The compiler checks tessera2 strings as the lite rule does (not at
      // all), and always emits one aux entry, for the array's sake.
      const Info info(type, Info::MessageOptions{true, true, false}, Provider(), fields, has_bits,
                      {});
      // Header.
      EXPECT_EQ(generated->fast_idx_mask, (8u << info.table_size_log2) - 8);
      EXPECT_EQ(generated->skipmap32, info.num_to_entry_table.skipmap32);
      EXPECT_EQ(generated->num_field_entries, info.field_entries.size());
      EXPECT_EQ(generated->num_aux_entries, std::max<size_t>(1, info.aux_entries.size()));
      // `back()` is the highest number because of the sort above; a type without fields is
      // expected to store 0.
      EXPECT_EQ(generated->max_field_number,
                fields.empty() ? 0u : static_cast<uint32_t>(fields.back()->number()));
      // Fast entries.
      for (size_t s = 0; s < info.fast_path_fields.size(); ++s) {
        const Info::FastFieldInfo& f = info.fast_path_fields[s];
        const TcParseTableBase::FastFieldEntry* e = generated->fast_entry(s);
        // An empty slot has no tag or field to compare, so its target is enough.
        if (f.kind == Info::FastFieldInfo::kEmpty) {
          EXPECT_EQ(e->target, &TcParser::MiniParse) << "slot " << s;
          continue;
        }
        EXPECT_EQ(e->target, ToTcParseFunctionPointer(f.func))
            << "slot " << s << " func " << int{f.func};
        EXPECT_EQ(e->bits.coded_tag(), f.coded_tag) << "slot " << s;
        // Entries that are not for a field, such as an end-group tag, have no has-bit or auxiliary
        // index to compare.
        if (f.kind == Info::FastFieldInfo::kField) {
          EXPECT_EQ(e->bits.hasbit_idx(), f.hasbit_idx) << "slot " << s;
          EXPECT_EQ(e->bits.aux_idx(), f.aux_idx) << "slot " << s;
        }
      }
      // Field entries, aux kinds, lookup table and names.
      const TcParseTableBase::FieldEntry* entries = generated->field_entries_begin();
      for (size_t k = 0; k < info.field_entries.size(); ++k) {
        EXPECT_EQ(entries[k].type_card, info.field_entries[k].type_card)
            << info.field_entries[k].field->name();
        EXPECT_EQ(entries[k].aux_idx, info.field_entries[k].aux_idx)
            << info.field_entries[k].field->name();
      }
      // Runs over the computed entries, so the filler entry of a table that needs none is left
      // out.
      for (size_t k = 0; k < info.aux_entries.size(); ++k) {
        const Info::AuxEntry& a = info.aux_entries[k];
        const TcParseTableBase::FieldAux* g = generated->field_aux(k);
        switch (a.type) {
          case Info::kEnumRange:
            EXPECT_EQ(g->enum_range.first, a.enum_first);
            EXPECT_EQ(g->enum_range.count, a.enum_count);
            break;
          case Info::kSubMessage:
            EXPECT_EQ(g->message_default,
                      MessageFactory::generated_factory()->GetPrototype(a.field->message_type()));
            break;
          case Info::kSubTable:
            EXPECT_NE(g->parse_table, nullptr);
            // Tables carry no type name, so the default instance is what shows that the sub-table
            // belongs to the field's message type.
            EXPECT_EQ(g->parse_table->default_instance,
                      MessageFactory::generated_factory()->GetPrototype(a.field->message_type()));
            break;
          case Info::kEnumValidator:
            EXPECT_NE(g->enum_data, nullptr);
            break;
          // Reports the remaining kinds as failures, so a kind that starts to appear in
          // compiled-in classes needs a case here before the test passes.
          default:
            ADD_FAILURE() << "aux kind " << a.type;
        }
      }
      const uint16_t* lookup = generated->field_lookup_begin();
      // Rebuilds the lookup table as the 16-bit words it has in memory: first number with its low
      // half first, entry count, then a skip map and an offset per entry. A block for field 200
      // alone with two fields before it reads 200, 0, 1, 0xFFFE, 2.
      std::vector<uint16_t> words;
      for (const Info::SkipEntryBlock& block : info.num_to_entry_table.blocks) {
        words.push_back(static_cast<uint16_t>(block.first_fnum & 0xFFFF));
        words.push_back(static_cast<uint16_t>(block.first_fnum >> 16));
        words.push_back(static_cast<uint16_t>(block.entries.size()));
        for (const Info::SkipEntry16& e : block.entries) {
          words.push_back(e.skipmap);
          words.push_back(e.field_entry_offset);
        }
      }
      // The terminator: read as a first number, the two words give 0xFFFFFFFF, above any field
      // number.
      words.push_back(0xFFFF);
      words.push_back(0xFFFF);
      for (size_t w = 0; w < words.size(); ++w) EXPECT_EQ(lookup[w], words[w]) << "word " << w;
      // The table does not record the length of its name block, so the comparison covers as many
      // bytes as the generator produced.
      EXPECT_EQ(std::string(generated->name_data(), info.field_name_data.size()),
                info.field_name_data);
      ++compared;
    }
  }
  // Tables without parse data are skipped silently above; this bound keeps the test from passing
  // when little or nothing was compared.
  EXPECT_GT(compared, 200);
}

}  // namespace
}  // namespace tessera::internal
