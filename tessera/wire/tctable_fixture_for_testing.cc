/*
 * Implements a message with members of many field shapes and builds its parse table by hand at run
 * time, so that tests can change the size of the fast table or leave it empty. BuildFixTable lays
 * the header, fast entries, number lookup, field entries, aux data and names into one buffer.
 * Parsing goes through the static table pointer, which must be set to such a table first. The has
 * bit numbers in the table rows are the same ones the size and serialize methods test, so they
 * have to change together. Dump turns the parsed state into text for comparison, and the helpers
 * at the end encode input fields.
 */
#include "tessera/wire/tctable_fixture_for_testing.h"

#include <cstdio>
#include <deque>
#include <map>

#include "tessera/io/coded_stream.h"
#include "tessera/wire/parse_context.h"

// The table names member offsets of the fixture.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tessera {
namespace testing {

using internal::TcFieldData;
using internal::TcParseFunction;
using internal::TcParser;
using internal::TcParseTableBase;
namespace fl = internal::field_layout;

// Shared by all instances, nested ones included, so changing it switches the table for the whole
// message tree.
const TcParseTableBase* Fix::table = nullptr;

namespace {

// Every message starts out pointing here, so nothing may be written through split while it still
// has this address. The zero buffer in srep marks a repeated field that was never created.
FixSplit kDefaultSplit = {0, 0, const_cast<char*>(internal::kZeroBuffer)};

constexpr internal::ClassDataLite<sizeof("tessera.testing.Fix")> kFixClassData = {
    {nullptr, nullptr, nullptr, static_cast<uint32_t>(offsetof(Fix, cached_size)), true},
    "tessera.testing.Fix"};

// Counts seven bits to a byte, with at least one byte: 0 and 127 take one, 128 takes two. It has
// to agree with PutVarint, or the sizes written for nested messages would be wrong.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Checks no bounds, so the caller must have room for up to ten bytes. Returns the position behind
// the last byte written.
uint8_t* PutVarint(uint64_t v, uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Valid values of e_valid: -1 .. 12 and 14 .. 18.
constexpr uint32_t kValidation[] = {0x000EFFFFu, 0x00000020u, 0x0000003Eu};

}  // namespace

// The repeated members get the arena themselves, because they allocate on their own later. The
// split part costs no allocation until one of its fields is set.
Fix::Fix(Arena* arena)
    : MessageLite(arena),
      children(arena),
      ri32(arena),
      packed(arena),
      renum(arena),
      rf64(arena),
      rstr(arena),
      piece(arena),
      penum(arena),
      rcord(arena),
      rpiece(arena),
      rgroup(arena),
      split(&kDefaultSplit) {}

Fix::~Fix() {
  _internal_metadata_.Delete<std::string>();
  // On an arena the objects below belong to the arena, and deleting them here would free them
  // twice. The unknown fields are dealt with before this return.
  if (GetArena() != nullptr) return;
  str.Destroy();
  utf8.Destroy();
  delete child;
  delete group;
  ClearOneof();
  // Only a split part of the message's own may be freed, never the shared default. Its repeated
  // field goes first, because the raw operator delete runs no destructor and would leave it
  // behind.
  if (split != &kDefaultSplit) {
    if (split->srep != internal::kZeroBuffer)
      delete static_cast<RepeatedField<int32_t>*>(split->srep);
    ::operator delete(split);
  }
}

// The case number is the only record of which member of pick is live, so this must run before
// another member is written. Pointer members are deleted only off the arena. Setting the case to 0
// makes a second call harmless.
void Fix::ClearOneof() {
  const bool heap = GetArena() == nullptr;
  switch (oneof_case) {
    case kOCord:
      if (heap) delete pick.ocord;
      break;
    case kOMsg:
      if (heap) delete pick.omsg;
      break;
    case kOStr:
      pick.ostr.Destroy();
      break;
    case kOPiece:
      if (heap) delete pick.opiece;
      break;
    default:
      break;
  }
  oneof_case = 0;
}

// Child and group are cleared in place and kept for reuse, so a non-null pointer does not mean the
// field is present; the has bit does. The oneof is released instead, since its storage may next
// hold another type.
void Fix::Clear() {
  has_bits[0] = has_bits[1] = 0;
  i32 = 0;
  i64 = 0;
  s32 = 0;
  s64 = 0;
  b = false;
  f32 = 0;
  f64 = 0;
  e_range = e_valid = e_r1 = 0;
  str.ClearToEmpty();
  utf8.ClearToEmpty();
  istr.clear();
  cord.Clear();
  if (child != nullptr) child->Clear();
  children.Clear();
  if (group != nullptr) group->Clear();
  ri32.Clear();
  packed.Clear();
  renum.Clear();
  rf64.Clear();
  rstr.Clear();
  piece.Clear();
  penum.Clear();
  rcord.Clear();
  rpiece.Clear();
  rgroup.Clear();
  far40 = far999 = 0;
  ClearOneof();
  _internal_metadata_.Clear<std::string>();
}

const char* Fix::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  // Nested Fix messages use this same table too, as their aux entry points back at it.
  return TcParser::ParseLoop(this, ptr, ctx, table);
}

// Must count the same fields in the same encoding as _InternalSerialize writes. It also stores the
// result in cached_size, for nested messages as well, and the serializer reads those cached
// values; so call this first and do not change the message in between.
size_t Fix::ByteSizeLong() const {
  size_t n = 0;
  // The leading 1 is the tag byte; fields below add 2 where the number needs a two-byte tag. Sign
  // extension makes a negative i32 cost ten bytes, so -1 adds 11 in all.
  if (has_bits[0] & 1) n += 1 + VarintSize(static_cast<uint64_t>(int64_t{i32}));
  if (has_bits[0] & 2) n += 1 + VarintSize(static_cast<uint64_t>(i64));
  if (has_bits[0] & (1u << 10)) n += 1 + VarintSize(str.Get().size()) + str.Get().size();
  // Bit 14 promises that child is not null, so there is no check before it is used.
  if (has_bits[0] & (1u << 14)) {
    const size_t c = child->ByteSizeLong();
    n += 1 + VarintSize(c) + c;
  }
  for (const Fix& c : children) {
    const size_t s = c.ByteSizeLong();
    n += 2 + VarintSize(s) + s;
  }
  for (int32_t v : ri32) n += 2 + VarintSize(static_cast<uint64_t>(int64_t{v}));
  for (const std::string& s : rstr) n += 2 + VarintSize(s.size()) + s.size();
  n += unknown().size();
  cached_size = static_cast<uint32_t>(n);
  return n;
}

uint8_t* Fix::_InternalSerialize(uint8_t* p, io::EpsCopyOutputStream* stream) const {
  if (has_bits[0] & 1) {
    // PutVarint and the direct byte writes check no bounds, so room has to be made before each tag
    // and value.
    p = stream->EnsureSpace(p);
    *p++ = kI32 << 3;
    p = PutVarint(static_cast<uint64_t>(int64_t{i32}), p);
  }
  if (has_bits[0] & 2) {
    p = stream->EnsureSpace(p);
    *p++ = kI64 << 3;
    p = PutVarint(static_cast<uint64_t>(i64), p);
  }
  if (has_bits[0] & (1u << 10)) p = stream->WriteString(kStr, str.Get(), p);
  if (has_bits[0] & (1u << 14)) {
    p = stream->EnsureSpace(p);
    *p++ = kChild << 3 | 2;
    // This is the length from the last ByteSizeLong. If it differed from what the next call
    // writes, a reader would lose its place.
    p = PutVarint(child->GetCachedSize(), p);
    p = child->_InternalSerialize(p, stream);
  }
  for (const Fix& c : children) {
    p = stream->EnsureSpace(p);
    p = PutVarint(kChildren << 3 | 2, p);
    p = PutVarint(c.GetCachedSize(), p);
    p = c._InternalSerialize(p, stream);
  }
  for (int32_t v : ri32) {
    p = stream->EnsureSpace(p);
    p = PutVarint(kRI32 << 3, p);
    p = PutVarint(static_cast<uint64_t>(int64_t{v}), p);
  }
  for (const std::string& s : rstr) p = stream->WriteString(kRStr, s, p);
  const std::string& u = unknown();
  // Unknown fields are held in encoded form, tags included, so they are copied out unchanged
  // behind the known ones.
  if (!u.empty()) p = stream->WriteRaw(u.data(), static_cast<int>(u.size()), p);
  return p;
}

const internal::ClassData* Fix::GetClassData() const { return kFixClassData.base(); }

const Fix& Fix::default_instance() {
  // Built on first use and never destroyed, so tables that hold its address stay usable until the
  // program ends.
  static const Fix* const kDefault = new Fix();
  return *kDefault;
}

namespace {

template <typename T>
std::string Join(const T& values) {
  std::string out = "[";
  for (const auto& v : values) out += std::to_string(v) + ",";
  return out + "]";
}

// Two digits for each byte keep binary content readable and free of the brackets and commas Dump
// uses. The loop variable is unsigned because a signed 0xFF would be widened and print as
// ffffffff; buf holds two digits and the closing NUL.
std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace

// Both has bit words are printed first, so two messages with equal values but different presence
// still give different text. Nested messages are dumped recursively.
std::string Fix::Dump() const {
  std::string out;
  out += "has=" + std::to_string(has_bits[0]) + "/" + std::to_string(has_bits[1]);
  out += " i32=" + std::to_string(i32) + " i64=" + std::to_string(i64);
  out += " s32=" + std::to_string(s32) + " s64=" + std::to_string(s64);
  out += " b=" + std::to_string(b) + " f32=" + std::to_string(f32) + " f64=" + std::to_string(f64);
  out += " er=" + std::to_string(e_range) + " ev=" + std::to_string(e_valid) +
         " e1=" + std::to_string(e_r1);
  out += " str=" + Hex(str.Get()) + " utf8=" + Hex(utf8.Get()) + " istr=" + Hex(istr);
  out += " cord=" + Hex(std::string(cord));
  // A missing child prints as null and an empty one as its full dump, which keeps the two apart.
  out += " child={" + (child ? child->Dump() : std::string("null")) + "}";
  out += " children=[";
  for (const Fix& c : children) out += "{" + c.Dump() + "}";
  out += "] group={" + (group ? group->Dump() : std::string("null")) + "}";
  out += " ri32=" + Join(ri32) + " packed=" + Join(packed) + " renum=" + Join(renum) +
         " rf64=" + Join(rf64) + " penum=" + Join(penum);
  out += " rstr=[";
  for (const std::string& s : rstr) out += Hex(s) + ",";
  out += "] piece=" + Hex(piece.Get());
  out += " rcord=[";
  for (const keel::Cord& c : rcord) out += Hex(std::string(c)) + ",";
  out += "] rpiece=[";
  for (const internal::StringPieceField& p : rpiece) out += Hex(p.Get()) + ",";
  out += "] rgroup=[";
  for (const Fix& g : rgroup) out += "{" + g.Dump() + "}";
  out += "]";
  out += " far=" + std::to_string(far40) + "," + std::to_string(far999);
  out += " case=" + std::to_string(oneof_case);
  // Reads only the member named by the case, as the others share its storage and hold nothing
  // valid.
  switch (oneof_case) {
    case kOI:
      out += ":" + std::to_string(pick.oi);
      break;
    case kOCord:
      out += ":" + Hex(std::string(*pick.ocord));
      break;
    case kOMsg:
      out += ":{" + pick.omsg->Dump() + "}";
      break;
    case kOStr:
      out += ":" + Hex(pick.ostr.Get());
      break;
    case kOPiece:
      out += ":" + Hex(pick.opiece->Get());
      break;
    default:
      break;
  }
  out += " split=" + std::to_string(split->sv);
  // Either the zero buffer or null means there is no repeated field behind the pointer, and the
  // cast below would be wrong for both.
  if (split->srep != internal::kZeroBuffer && split->srep != nullptr) {
    out += Join(*static_cast<RepeatedField<int32_t>*>(split->srep));
  }
  out += " unknown=" + Hex(unknown());
  return out;
}

namespace {

// One row for each field, in ascending field number. A row's position becomes its index in the
// field entries. fast1 serves one-byte tags and fast2 two-byte tags; both are null for a field
// that is left to the table's slower path.
struct FieldDef {
  uint32_t number;
  size_t offset;
  int hasbit;  // -1: none
  uint16_t card;
  int aux;  // -1: none; otherwise index into the aux list
  TcParseFunction fast1;
  TcParseFunction fast2;
  // The row for kER1 sets this to 3, the second number of its range, where its aux index would be
  // 5.
  int fast_aux = -1;  // aux byte of the fast data when not the aux index
  bool name = false;  // needs its name in the name block
};

#define FIX_OFF(member) offsetof(Fix, member)
// Gives two initializers from one name: FAST(BytesSingular) becomes the addresses of
// FastBytesSingular1 and FastBytesSingular2, filling fast1 and fast2.
#define FAST(shape) &TcParser::Fast##shape##1, &TcParser::Fast##shape##2

// Gives the tag's varint bytes as a little-endian number, the form in which they can be compared
// without decoding. Field 16 with wire type 2 is tag 130, on the wire 82 01; here 130 + 128 + 128
// = 386, or 0x0182. This holds for tags of at most two bytes, that is below 16384.
uint32_t CodedTag(uint32_t tag) { return tag < 128 ? tag : tag + (tag & ~127u) + 128; }

int WireTypeOf(uint16_t card, uint32_t number) {
  switch (card & fl::kFkMask) {
    case fl::kFkVarint:
      return 0;
    case fl::kFkFixed:
      return (card & fl::kRepMask) == fl::kRep64Bits ? 1 : 5;
    case fl::kFkMessage:
      // Groups share the message kind in card, so only the field number tells them apart. 3 is the
      // start tag; end tags are added separately when the fast table is filled.
      return number == kGroup || number == kRGroup ? 3 : 2;
    default:
      return 2;
  }
}

// Owns the memory of every table built and is never freed, so returned pointers stay valid. A
// deque does not move its elements when it grows at the end, and the 64-bit words give the buffer
// 8-byte alignment.
std::deque<std::vector<uint64_t>>& Tables() {
  static auto* tables = new std::deque<std::vector<uint64_t>>();
  return *tables;
}

}  // namespace

const TcParseTableBase* BuildFixTable(TableOptions options) {
  // Has bits are addressed as a bit count from the start of the message. If has_bits were at byte
  // 16, bit 1 would have index 129.
  const int hb = static_cast<int>(FIX_OFF(has_bits)) * 8;
  // Three slots come before those of the fields: 1 holds the offset of split, 2 the size of its
  // struct, and 0 stays empty, since rows without aux data also write index 0. Field data
  // therefore starts at index 3.
  std::vector<TcParseTableBase::FieldAux> aux(3);
  aux[1] = TcParseTableBase::FieldAux::Offset(static_cast<uint32_t>(FIX_OFF(split)));
  aux[2] = TcParseTableBase::FieldAux::Offset(sizeof(FixSplit));
  auto add_aux = [&](TcParseTableBase::FieldAux a) {
    aux.push_back(a);
    return static_cast<int>(aux.size() - 1);
  };
  const int range = add_aux(TcParseTableBase::FieldAux::EnumRange{-1, 3});
  const int validation = add_aux(kValidation);
  const int range1 = add_aux(TcParseTableBase::FieldAux::EnumRange{1, 3});
  // The table's address is not known until the buffer exists, so this slot is only reserved for
  // now. All rows for nested messages and groups share it.
  const int self = add_aux(TcParseTableBase::FieldAux());  // patched to the table
  const int oneof_case = static_cast<int>(FIX_OFF(oneof_case));
  // Keep the numbers ascending, because the lookup below refers to rows by position and takes
  // unsigned differences between neighbours. Oneof members all use the offset of pick, and the two
  // split rows count their offsets from FixSplit.
  const std::vector<FieldDef> defs = {
      {kI32, FIX_OFF(i32), 0, 0x1091, -1, FAST(Varint32Singular)},
      {kI64, FIX_OFF(i64), 1, 0x10D1, -1, FAST(Varint64Singular)},
      {kS32, FIX_OFF(s32), 2, 0x1291, -1, FAST(ZigZag32Singular)},
      {kS64, FIX_OFF(s64), 3, 0x12D1, -1, FAST(ZigZag64Singular)},
      {kB, FIX_OFF(b), 4, 0x0011, -1, FAST(BoolSingular)},
      {kF32, FIX_OFF(f32), 5, 0x0893, -1, FAST(Fixed32Singular)},
      {kF64, FIX_OFF(f64), 6, 0x08D3, -1, FAST(Fixed64Singular)},
      {kERange, FIX_OFF(e_range), 7, 0x1E91, range, FAST(EnumRangeSingular)},
      {kEValid, FIX_OFF(e_valid), 8, 0x1C91, validation, FAST(EnumValidatedSingular)},
      {kER1, FIX_OFF(e_r1), 9, 0x1E91, range1, FAST(EnumRange1Singular), 3},
      {kStr, FIX_OFF(str), 10, 0x0815, -1, FAST(BytesSingular)},
      {kUtf8, FIX_OFF(utf8), 11, 0x0C15, -1, FAST(Utf8StringSingular), -1, true},
      {kIStr, FIX_OFF(istr), 12, 0x0855, -1, FAST(InlinedBytesSingular)},
      {kCord, FIX_OFF(cord), 13, 0x0895, -1, FAST(CordBytesSingular)},
      {kChild, FIX_OFF(child), 14, 0x0416, self, FAST(MessageByTableSingular)},
      {kChildren, FIX_OFF(children), -1, 0x0426, self, FAST(MessageByTableRepeated)},
      {kGroup, FIX_OFF(group), 15, 0x0456, self, FAST(GroupByTableSingular)},
      {kRI32, FIX_OFF(ri32), -1, 0x10A1, -1, FAST(Varint32Repeated)},
      {kPacked, FIX_OFF(packed), -1, 0x10A2, -1, FAST(Varint32Packed)},
      {kREnum, FIX_OFF(renum), -1, 0x1EA1, range, FAST(EnumRangeRepeated)},
      {kRF64, FIX_OFF(rf64), -1, 0x08E3, -1, FAST(Fixed64Repeated)},
      {kRStr, FIX_OFF(rstr), -1, 0x0925, -1, FAST(BytesRepeated)},
      {kPiece, FIX_OFF(piece), 16, 0x08D5, -1, nullptr, nullptr},
      {kOI, FIX_OFF(pick), -1, 0x10B1, -1, nullptr, nullptr},
      {kOCord, FIX_OFF(pick), -1, 0x08B5, -1, nullptr, nullptr},
      {kOMsg, FIX_OFF(pick), -1, 0x0436, self, nullptr, nullptr},
      {kOStr, FIX_OFF(pick), -1, 0x0835, -1, nullptr, nullptr},
      {kOPiece, FIX_OFF(pick), -1, 0x08F5, -1, nullptr, nullptr},
      {kSplitV, offsetof(FixSplit, sv), 17, 0x1099, -1, nullptr, nullptr},
      {kSplitRep, offsetof(FixSplit, srep), -1, 0x10A9, -1, nullptr, nullptr},
      {kPEnum, FIX_OFF(penum), -1, 0x1EA2, range, FAST(EnumRangePacked)},
      {kRCord, FIX_OFF(rcord), -1, 0x08A5, -1, nullptr, nullptr},
      {kRPiece, FIX_OFF(rpiece), -1, 0x08E5, -1, nullptr, nullptr},
      {kRGroup, FIX_OFF(rgroup), -1, 0x0466, self, FAST(GroupByTableRepeated)},
      {kFar40, FIX_OFF(far40), 18, 0x1091, -1, nullptr, nullptr},
      {kFar999, FIX_OFF(far999), 19, 0x1091, -1, nullptr, nullptr},
  };
  const size_t n_fast = size_t{1} << options.fast_log2;
  const size_t n_entries = defs.size();
  // Lookup blocks for the numbers above 32: a new block after a long gap,
  // 16-number windows within a block.
  std::vector<std::pair<uint32_t, std::vector<std::pair<uint16_t, uint16_t>>>> blocks;
  uint32_t last_start = 0;
  for (size_t i = 0; i < n_entries; ++i) {
    const uint32_t n = defs[i].number;
    if (n <= 32) continue;
    // With 40 and then 999, the gap of 959 starts a second block; otherwise all the windows
    // between them would have to be stored.
    if (blocks.empty() || n - last_start > 96) {
      blocks.push_back({n, {}});
      last_start = n;
    }
    auto& [first, windows] = blocks.back();
    // In a block starting at 40, number 57 lies 17 further on: window 1, bit 1. That window's mask
    // goes from 0xFFFF to 0xFFFD, a clear bit meaning present, and last_start becomes 56. Windows
    // added on the way, empty ones included, take the current row as their index.
    const uint32_t w = (n - first) / 16;
    const uint32_t bit = (n - first) % 16;
    while (windows.size() <= w) windows.push_back({0xFFFF, static_cast<uint16_t>(i)});
    windows[w].first = static_cast<uint16_t>(windows[w].first & ~(1u << bit));
    last_start = n - bit;
  }
  std::vector<uint16_t> lookup;
  for (const auto& [first, windows] : blocks) {
    // A block is stored as 16-bit units: the first number in two halves, low half first, then the
    // window count, then a mask and a row index for each window. A lone 40 gives 40, 0, 1, 0xFFFE
    // and its row.
    lookup.push_back(static_cast<uint16_t>(first));
    lookup.push_back(static_cast<uint16_t>(first >> 16));
    lookup.push_back(static_cast<uint16_t>(windows.size()));
    for (const auto& [skip, index] : windows) {
      lookup.push_back(skip);
      lookup.push_back(index);
    }
  }
  // The two halves read as a first number of 0xFFFFFFFF, higher than any field number, so a search
  // through the blocks ends here.
  lookup.push_back(0xFFFF);
  lookup.push_back(0xFFFF);
  // Names: the message name and utf8's.
  std::string names;
  // The name block opens with lengths: 19 for the message name, then one byte for each row, 4 for
  // utf8 and 0 for the rest. With 36 rows that is 37 bytes, padded to 40 before the text. Another
  // named row would need its own length and its text in row order.
  names.push_back(static_cast<char>(sizeof("tessera.testing.Fix") - 1));
  for (const FieldDef& s : defs) names.push_back(s.name ? 4 : 0);
  while (names.size() % 8) names.push_back(0);
  names += "tessera.testing.Fix";
  names += "utf8";

  // The parts follow one another at fixed entry sizes: 16 bytes for a fast entry, 2 for a lookup
  // unit, 12 for a field entry and 8 for an aux entry. Rounding up to 8 after the lookup and the
  // entries keeps the next part aligned, so an end at 50 moves to 56.
  const size_t fast_off = sizeof(TcParseTableBase);
  const size_t lookup_off = fast_off + 16 * n_fast;
  const size_t entries_off = (lookup_off + 2 * lookup.size() + 7) & ~size_t{7};
  const size_t aux_off = (entries_off + 12 * n_entries + 7) & ~size_t{7};
  const size_t names_off = aux_off + 8 * aux.size();
  const size_t total = names_off + names.size();
  // Rounds the byte count up to whole words and adds a spare one; the zero fill covers padding
  // that is not written later.
  Tables().emplace_back((total + 7) / 8 + 1, 0);
  char* base = reinterpret_cast<char*>(Tables().back().data());
  auto* header = reinterpret_cast<TcParseTableBase*>(base);
  header->has_bits_offset = static_cast<uint16_t>(FIX_OFF(has_bits));
  header->extension_offset = 0;
  header->max_field_number = kFar999;
  // The mask has to fit in eight bits, which allows at most 32 fast entries: 31 << 3 is 248. So
  // fast_log2 may be 5 at most.
  header->fast_idx_mask = static_cast<uint8_t>((n_fast - 1) << 3);
  header->lookup_table_offset = static_cast<uint16_t>(lookup_off);
  uint32_t skip = 0xFFFFFFFFu;
  for (const FieldDef& s : defs) {
    // Bit number - 1 is cleared for each field present, so field 1 clears bit 0. Numbers above 32
    // are found through the lookup blocks instead.
    if (s.number <= 32) skip &= ~(1u << (s.number - 1));
  }
  header->skipmap32 = skip;
  header->field_entries_offset = static_cast<uint32_t>(entries_off);
  header->num_field_entries = static_cast<uint16_t>(n_entries);
  header->num_aux_entries = static_cast<uint16_t>(aux.size());
  header->aux_offset = static_cast<uint32_t>(aux_off);
  header->default_instance = &Fix::default_instance();
  header->fallback = &TcParser::GenericFallbackLite;

  auto* fast = reinterpret_cast<TcParseTableBase::FastFieldEntry*>(base + fast_off);
  // Every slot first gets the general parser, so a tag without a fast entry is still handled. With
  // use_fast off, all slots stay this way.
  for (size_t i = 0; i < n_fast; ++i) fast[i] = {&TcParser::MiniParse, TcFieldData()};
  std::vector<bool> taken(n_fast, false);
  // The group's end tag has its own fast entry, as a group's table would.
  auto place = [&](uint32_t coded, TcParseFunction fn, TcFieldData bits) {
    // Uses the same bits as fast_idx_mask. Coded tag 386 gives 48, which lands in slot 16 of 32 or
    // slot 0 of 8.
    const size_t idx = (coded >> 3) & (n_fast - 1);
    // The first row to claim a slot keeps it, so in a small table later fields fall back to the
    // slower path.
    if (taken[idx]) return;
    taken[idx] = true;
    fast[idx] = {fn, bits};
  };
  if (options.use_fast) {
    for (const FieldDef& s : defs) {
      if (s.fast1 == nullptr) continue;
      const uint32_t tag = s.number << 3 | static_cast<uint32_t>(WireTypeOf(s.card, s.number));
      const uint32_t coded = CodedTag(tag);
      const uint8_t aux_byte =
          static_cast<uint8_t>(s.fast_aux >= 0 ? s.fast_aux : (s.aux >= 0 ? s.aux : 0));
      // Numbers below 16 have one-byte tags, which decides the parser variant. A field without a
      // has bit passes 63, an index that no row uses.
      place(coded, s.number < 16 ? s.fast1 : s.fast2,
            TcFieldData(static_cast<uint16_t>(coded),
                        static_cast<uint8_t>(s.hasbit >= 0 ? s.hasbit : 63), aux_byte,
                        static_cast<uint16_t>(s.offset)));
    }
    // End tags come last and so take only slots the fields have left free. The entry holds the
    // coded form as well as the plain tag.
    for (uint32_t number : {kGroup, kRGroup}) {
      const uint32_t end = CodedTag(number << 3 | 4);
      place(end, &TcParser::FastEndGroup2,
            TcFieldData::EndGroup(static_cast<uint16_t>(end),
                                  static_cast<uint16_t>(number << 3 | 4)));
    }
  }
  std::memcpy(base + lookup_off, lookup.data(), 2 * lookup.size());
  auto* entries = reinterpret_cast<TcParseTableBase::FieldEntry*>(base + entries_off);
  for (size_t i = 0; i < n_entries; ++i) {
    const FieldDef& s = defs[i];
    // What this number means depends on the row: the bit index of the has bit for an optional
    // field, the byte offset of oneof_case for a oneof member, and -1 for the rest.
    int32_t has_idx = -1;
    if ((s.card & fl::kFcMask) == fl::kFcOptional) has_idx = hb + s.hasbit;
    if ((s.card & fl::kFcMask) == fl::kFcOneof) has_idx = oneof_case;
    entries[i] = {static_cast<uint32_t>(s.offset), has_idx,
                  static_cast<uint16_t>(s.aux >= 0 ? s.aux : 0), s.card};
  }
  // Has to come before the copy of aux into the buffer just below, or nested fields would be left
  // without a table.
  aux[static_cast<size_t>(self)] = TcParseTableBase::FieldAux(header);
  std::memcpy(base + aux_off, aux.data(), 8 * aux.size());
  std::memcpy(base + names_off, names.data(), names.size());
  // The buffer belongs to Tables(), so the caller must not free the result.
  return header;
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Tag(uint32_t number, int wire_type) {
  return Varint(uint64_t{number} << 3 | static_cast<uint32_t>(wire_type));
}
// Writes v as it is. For a zigzag field the caller passes the mapped value, and for a negative
// int32 the sign-extended one.
std::string VarintField(uint32_t number, uint64_t v) { return Tag(number, 0) + Varint(v); }
// Serves strings, nested messages and packed runs alike. Field 1 with the text ab gives 0A 02 61
// 62.
std::string LenField(uint32_t number, const std::string& bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + bytes;
}
std::string Fixed32Field(uint32_t number, uint32_t v) {
  std::string out = Tag(number, 5);
  // Copies the value in host byte order, which is the wire's order on a little-endian machine.
  // Fixed64Field does the same with eight bytes.
  out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}
std::string Fixed64Field(uint32_t number, uint64_t v) {
  std::string out = Tag(number, 1);
  out.append(reinterpret_cast<const char*>(&v), 8);
  return out;
}

}  // namespace testing
}  // namespace tessera
