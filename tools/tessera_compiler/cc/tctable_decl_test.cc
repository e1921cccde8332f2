// The parse-table layout: header offsets, entry sizes and field-data packing
// are fixed, since generated tables and the parser must agree on them.

#include "tessera/wire/generated_message_tctable_decl.h"

#include <cstddef>
#include <cstdint>

#include "gtest/gtest.h"

namespace tessera::internal {
namespace {

using Table = TcParseTable<2, 3, 2, 16, 6>;

// fallback is the last header member checked, and 40 + 8 = 48 is where fast_entries must start, so
// these numbers hold for eight-byte pointers. A moved member means that generated tables have to
// change too.
TEST(TcParseTableLayoutTest, HeaderFieldsSitAtTheirOffsets) {
  EXPECT_EQ(offsetof(TcParseTableBase, has_bits_offset), 0u);
  EXPECT_EQ(offsetof(TcParseTableBase, extension_offset), 2u);
  EXPECT_EQ(offsetof(TcParseTableBase, max_field_number), 4u);
  EXPECT_EQ(offsetof(TcParseTableBase, fast_idx_mask), 8u);
  EXPECT_EQ(offsetof(TcParseTableBase, lookup_table_offset), 10u);
  EXPECT_EQ(offsetof(TcParseTableBase, skipmap32), 12u);
  EXPECT_EQ(offsetof(TcParseTableBase, field_entries_offset), 16u);
  EXPECT_EQ(offsetof(TcParseTableBase, num_field_entries), 20u);
  EXPECT_EQ(offsetof(TcParseTableBase, num_aux_entries), 22u);
  EXPECT_EQ(offsetof(TcParseTableBase, aux_offset), 24u);
  EXPECT_EQ(offsetof(TcParseTableBase, default_instance), 32u);
  EXPECT_EQ(offsetof(TcParseTableBase, fallback), 40u);
  EXPECT_EQ(offsetof(Table, fast_entries), 48u);
  EXPECT_EQ(alignof(Table), 8u);
}

// The header takes its offsets from the same Table type, so the trailing arrays can be found from
// the header alone. Its values must agree with the template arguments: the mask 0x18 is (4 - 1) <<
// 3 for 1 << 2 fast entries, and the counts 3 and 2 repeat the second and third arguments.
constexpr Table kTable = {
    {8, 0, 40, 0x18, 0, offsetof(Table, field_lookup_table), 0xFFFFFFF8u,
     offsetof(Table, field_entries), 3, 2, offsetof(Table, aux_entries), 0, nullptr, nullptr},
    {},
    {40, 0, 1, 0xFF7F, 2, 0xFFFF},
    {{16, 64, 0, 0x1091}, {20, 65, 1, 0x1E91}, {24, 66, 0, 0x0891}},
    {TcParseTableBase::FieldAux(), TcParseTableBase::FieldAux::EnumRange{1, 3}},
    {3, 0, 0, 0, 0, 0, 0, 0, 'a', '.', 'B'},
};

// Index 1 rather than 0 is used for the fast and aux entries, so that a wrong entry size shows as
// well as a wrong start.
TEST(TcParseTableLayoutTest, AccessorsFollowTheHeaderOffsets) {
  const TcParseTableBase* base = &kTable.header;
  EXPECT_EQ(base->fast_entry(1), &kTable.fast_entries[1]);
  EXPECT_EQ(base->field_lookup_begin(), kTable.field_lookup_table);
  EXPECT_EQ(base->field_entries_begin(), kTable.field_entries);
  EXPECT_EQ(base->field_aux(1), &kTable.aux_entries[1]);
  EXPECT_EQ(base->name_data(), kTable.field_names);
  EXPECT_EQ(base->field_aux(1)->enum_range.first, 1);
  EXPECT_EQ(base->field_aux(1)->enum_range.count, 3);
  // The range sits in the low 32 bits: first, then the count.
  EXPECT_EQ(base->field_aux(1)->data & 0xFFFFFFFFu, 0x00030001u);
}

TEST(TcFieldDataTest, FormsPackTheirParts) {
  constexpr TcFieldData fast(0x0180, 5, 7, 0x28);
  // From the top: offset 0x0028 in bits 48 to 63, then zeros, aux index 07 in bits 24 to 31,
  // hasbit index 05 in bits 16 to 23 and the coded tag 0x0180 in the low 16.
  static_assert(fast.data == 0x0028000007050180u);
  EXPECT_EQ(fast.coded_tag(), 0x0180);
  EXPECT_EQ(fast.hasbit_idx(), 5);
  EXPECT_EQ(fast.aux_idx(), 7);
  EXPECT_EQ(fast.offset(), 0x28);
  constexpr TcFieldData mini = TcFieldData::Mini(0x1A, 0x70);
  EXPECT_EQ(mini.tag(), 0x1Au);
  EXPECT_EQ(mini.entry_offset(), 0x70u);
  constexpr TcFieldData end = TcFieldData::EndGroup(0x1C, 0x1C);
  EXPECT_EQ(end.coded_tag(), 0x1C);
  EXPECT_EQ(end.end_tag(), 0x1C);
}

}  // namespace
}  // namespace tessera::internal
