/*
 * Builds by hand the parse tables for a test message that holds eight map fields and one lazy
 * submessage. Parsing enters through the message's parse method, which picks one of two tables by
 * a static flag and hands it to the table-driven parse loop. The tables differ in a single fast
 * entry, so the lazy field can go through either its dedicated fast function or the general mini
 * parser. Offsets are measured on a live default instance, which both tables also share as their
 * default message.
 */
#include "tessera/wire/map_parse_fixture_for_testing.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "tessera/wire/generated_message_tctable_impl.h"

namespace tessera {
namespace testing {

namespace fl = internal::field_layout;
using internal::MapAuxInfo;
using internal::MapTypeCard;
using internal::TcFieldData;
using internal::TcParser;
using internal::TcParseTableBase;

bool MapFix::use_fast_lazy = true;

MapFix::MapFix(Arena* arena)
    : MessageLite(arena),
      ints(arena),
      strict(arena),
      enums(arena),
      loose(arena),
      messages(arena),
      zigzag(arena),
      bools(arena),
      unsupported(arena) {}

MapFix::~MapFix() {
  // On an arena the lazy field's storage is not this object's to free, so only a heap-allocated
  // message destroys it.
  if (GetArena() == nullptr) lazy.Destroy();
  _internal_metadata_.Delete<std::string>();
}

void MapFix::Clear() {
  has_bits[0] = 0;
  ints.clear();
  strict.clear();
  enums.clear();
  loose.clear();
  messages.clear();
  lazy.Clear();
  zigzag.clear();
  bools.clear();
  unsupported.clear();
  _internal_metadata_.Clear<std::string>();
}

const char* MapFix::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  // The flag is read on each call, so flipping it between parses switches tables without
  // rebuilding anything.
  return TcParser::ParseLoop(this, ptr, ctx, MapFixTable(use_fast_lazy));
}

const internal::ClassData* MapFix::GetClassData() const {
  // The offset is computed once, from whichever instance calls first; it holds for later callers
  // because the layout is the same in every instance.
  static const internal::ClassDataLite<sizeof("tessera.testing.MapFix")> data = {
      {nullptr, nullptr, nullptr,
       static_cast<uint32_t>(reinterpret_cast<const char*>(&cached_size) -
                             reinterpret_cast<const char*>(this)),
       true},
      "tessera.testing.MapFix"};
  return data.base();
}

namespace {

constexpr int kFields = 9;
constexpr int kAux = 12;
constexpr char kNames[] = "tessera.testing.MapFix";
constexpr const char* kFieldNames[kFields] = {"ints", "strict", "enums", "loose",      "messages",
                                              "lazy", "zigzag", "bools", "unsupported"};
// 16 length bytes followed by room for 96 name characters; the names now take 22 + 54 = 76, so
// longer or additional names must still fit.
constexpr size_t kNameBlock = 16 + 96;

// Closed enum {0, 1, 2, 5}: the run 0..2, no bitmap, 5 in the tree.
constexpr uint32_t kEnumData[] = {0u | 3u << 16, 0u | 1u << 16, 5u};

using Table = internal::TcParseTable<3, kFields, kAux, kNameBlock, 2>;

// M must be the map type of the field being described, since the value offset and node size are
// taken from it.
template <typename M>
uint64_t MapInfo(MapTypeCard key, MapTypeCard value, bool fail_utf8, bool validated) {
  return MapAuxInfo::Make(key, value, true, fail_utf8, validated, M::kValueOffset, M::kNodeSize);
}

void ConstructValue(Arena* arena, void* address) { ::new (address) UnknownOnlyMessage(arena); }

const UnknownOnlyMessage& ValuePrototype() {
  static const UnknownOnlyMessage* const prototype = new UnknownOnlyMessage();
  return *prototype;
}

uint32_t OffsetOf(const MapFix& m, const void* field) {
  return static_cast<uint32_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&m));
}

Table* Build(bool fast_lazy) {
  static const MapFix* const layout = new MapFix();
  const MapFix& m = *layout;
  auto* t = new Table();
  // Slots not written below, including the padding after the name lengths, rely on being zero.
  std::memset(static_cast<void*>(t), 0, sizeof(Table));
  auto& h = t->header;
  h.has_bits_offset = static_cast<uint16_t>(OffsetOf(m, &m.has_bits));
  h.max_field_number = kFields;
  h.fast_idx_mask = 7 << 3;
  h.lookup_table_offset = static_cast<uint16_t>(reinterpret_cast<char*>(t->field_lookup_table) -
                                                reinterpret_cast<char*>(t));
  // A clear bit means the field exists: with nine fields this is 0xFFFFFE00, leaving bits 0 to 8
  // clear for fields 1 to 9.
  h.skipmap32 = ~((1u << kFields) - 1);
  h.field_entries_offset =
      static_cast<uint32_t>(reinterpret_cast<char*>(t->field_entries) - reinterpret_cast<char*>(t));
  h.num_field_entries = kFields;
  h.num_aux_entries = kAux;
  h.aux_offset =
      static_cast<uint32_t>(reinterpret_cast<char*>(t->aux_entries) - reinterpret_cast<char*>(t));
  h.default_instance = layout;
  h.fallback = &TcParser::GenericFallbackLite;
  for (auto& e : t->fast_entries) e = {&TcParser::MiniParse, TcFieldData()};
  const uint32_t lazy_offset = OffsetOf(m, &m.lazy);
  if (fast_lazy) {
    // The slot follows from the tag: 0x32 is field 6 with wire type 2, and (0x32 & 0x38) >> 3 = 6.
    // The 7 is the field's aux index.
    t->fast_entries[6] = {&TcParser::FastLazyMessageSingular1,
                          TcFieldData(0x32, 0, 7, static_cast<uint16_t>(lazy_offset))};
  }
  t->field_lookup_table[0] = 0xFFFF;
  t->field_lookup_table[1] = 0xFFFF;

  const uint16_t map_card = fl::kFkMap | fl::kFcRepeated;
  const void* fields[kFields] = {&m.ints, &m.strict, &m.enums, &m.loose,      &m.messages,
                                 &m.lazy, &m.zigzag, &m.bools, &m.unsupported};
  // Gaps are deliberate: aux 3, 6 and 8 hold the companion data of the entries just before them,
  // namely enum ranges, value constructor and verify slot.
  const uint16_t aux_of[kFields] = {0, 1, 2, 4, 5, 7, 9, 10, 11};
  for (int i = 0; i < kFields; ++i) {
    t->field_entries[i] = {OffsetOf(m, fields[i]), 0, aux_of[i], map_card};
  }
  // Must follow the loop, which gave every field the map card; index 5 is the lazy message.
  t->field_entries[5].type_card = fl::kFkMessage | fl::kFcOptional | fl::kRepLazy;
  // Counted in bits from the start of the message: has_bits at byte 24 would give 192.
  t->field_entries[5].has_idx = static_cast<int32_t>(OffsetOf(m, &m.has_bits) * 8);

  const auto i32 = MapTypeCard::Make(0, MapTypeCard::k32, false, true);
  const auto text = MapTypeCard::Make(2, MapTypeCard::kString, true, false);
  auto* aux = t->aux_entries;
  aux[0].data = MapInfo<Map<int32_t, int32_t>>(i32, i32, false, false);
  aux[1].data = MapInfo<Map<std::string, std::string>>(text, text, true, false);
  aux[2].data = MapInfo<Map<int32_t, int32_t>>(i32, i32, false, true);
  aux[3].enum_data = kEnumData;
  // Differs from aux 1 only in not failing on bad UTF-8.
  aux[4].data = MapInfo<Map<std::string, std::string>>(text, text, false, false);
  aux[5].data = MapInfo<Map<uint64_t, UnknownOnlyMessage>>(
      MapTypeCard::Make(0, MapTypeCard::k64, false, false),
      MapTypeCard::Make(2, MapTypeCard::kMessage, false, false), false, false);
  aux[6].data = reinterpret_cast<uintptr_t>(&ConstructValue);
  aux[7].message_default = &ValuePrototype();
  aux[8].data = 0;  // no verify function
  aux[9].data = MapInfo<Map<int64_t, uint32_t>>(
      MapTypeCard::Make(0, MapTypeCard::k64, true, true),
      MapTypeCard::Make(5, MapTypeCard::k32, false, false), false, false);
  aux[10].data = MapInfo<Map<bool, uint64_t>>(
      MapTypeCard::Make(0, MapTypeCard::kBool, false, false),
      MapTypeCard::Make(1, MapTypeCard::k64, false, false), false, false);
  // Copies the layout of aux 0, whose map type it shares, with bit 16 cleared.
  aux[11].data = aux[0].data & ~(uint64_t{1} << 16);  // not supported

  char* names = t->field_names;
  names[0] = static_cast<char>(sizeof(kNames) - 1);
  // Byte 0 is the message name's length, so field i's length goes in byte i + 1, in the same order
  // as the characters copied below.
  for (int i = 0; i < kFields; ++i) names[1 + i] = static_cast<char>(std::strlen(kFieldNames[i]));
  char* p = names + 16;
  std::memcpy(p, kNames, sizeof(kNames) - 1);
  p += sizeof(kNames) - 1;
  for (const char* name : kFieldNames) {
    std::memcpy(p, name, std::strlen(name));
    p += std::strlen(name);
  }
  return t;
}

}  // namespace

const TcParseTableBase* MapFixTable(bool fast_lazy) {
  // Both tables are built on the first call, whichever is requested, and live until the process
  // exits.
  static const Table* const with_fast = Build(true);
  static const Table* const mini_only = Build(false);
  return &(fast_lazy ? with_fast : mini_only)->header;
}

}  // namespace testing
}  // namespace tessera
