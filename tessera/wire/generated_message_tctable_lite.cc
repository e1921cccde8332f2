// The table-driven parser: main loop, field lookup, fast and mini-table
// parsers, and the lite fallback.
//
// Where the compiler guarantees tail calls (clang's musttail), a parser
// that finished its field jumps straight to the next field's parser. Other
// optimizing compilers turn those calls into jumps as well but do not
// promise to, so there a chain goes back to ParseLoop after at most
// kMaxChain fields: a long run of fields grows the stack by a bounded amount
// in any case. Unoptimized and sanitizer builds return after every field.
// All do the same work per field.

#include "tessera/wire/generated_message_tctable_impl.h"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "keel/cord/cord.h"
#include "keel/log/log.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_lite.h"
#include "util/coding/utf8.h"

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::musttail)
// With musttail, a call that cannot become a jump is a compile error, and caller and callee must
// have matching signatures. A parser reached through this macro therefore has to take exactly the
// TESSERA_TC_PARAM_DECL parameters.
#define TESSERA_TC_MUSTTAIL [[clang::musttail]]
#define TESSERA_TC_TAILCALLS 1
#endif
#endif
#ifndef TESSERA_TC_MUSTTAIL
#define TESSERA_TC_MUSTTAIL
// Without the attribute the macro above is empty, so the same return statements compile as
// ordinary calls and ToTagDispatch must limit how deep they go.
#define TESSERA_TC_TAILCALLS 0
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Chains are tried just where the optimizer is likely to turn the calls into jumps. With
// sanitizers or without optimization each link would keep a stack frame, so ToTagDispatch returns
// after one field there.
#define TESSERA_TC_BOUNDED_CHAINS 1
#endif
#endif
#ifndef TESSERA_TC_BOUNDED_CHAINS
// With both switches at 0, ToTagDispatch reduces to storing the has-bits and returning, so
// ParseLoop drives the parse field by field.
#define TESSERA_TC_BOUNDED_CHAINS 0
#endif

// The names must match those in TESSERA_TC_PARAM_DECL. A parser assigns its own `ptr`, `data` or
// `hasbits` before using the macro, and the next parser receives the changed values, so the order
// of those assignments matters.
#define TESSERA_TC_PARAM_PASS msg, ptr, ctx, data, table, hasbits

namespace tessera {
namespace internal {

// The address matters as well as the content: ContainerOf takes a split slot that points here to
// mean that no container exists yet. The block is shared and const, so nothing may be added
// through such a pointer.
alignas(8) const char kZeroBuffer[64] = {};

namespace {

using FieldEntry = TcParseTableBase::FieldEntry;
namespace fl = field_layout;

// Gives typed access to a byte offset from the parse table. Nothing checks the type or the offset,
// so the table and the message layout have to agree.
template <typename T>
T& RefAt(void* base, size_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}
template <typename T>
const T& RefAt(const void* base, size_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

// The bytes come as they stand in the input, not decoded, and memcpy allows any alignment.
// sizeof(T) bytes are read however short the tag is, so two bytes must be readable even where a
// one-byte tag ends the data.
template <typename T>
T LoadTag(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Null means that the message lives on the heap. The callers use this to choose between arena
// allocation and plain new, and ChangeOneof uses it to decide whether old storage must be deleted.
Arena* MessageArena(MessageLite* msg) { return msg->GetArena(); }

// A varint of at most 10 bytes; a tenth byte gives only its bit 0 (as bit
// 63) and fails when its continuation bit is set.
inline const char* ParseVarint(const char* p, uint64_t* out) {
  // The cast to an unsigned byte comes first because char may be signed: 0x96 would otherwise
  // become negative and pass the test for one-byte values.
  const uint64_t first = static_cast<uint8_t>(p[0]);
  if (first < 0x80) {
    *out = first;
    return p + 1;
  }
  // Longer varints are decoded by the word reader. The bytes 96 01 give 0x16 + (1 << 7) = 150. On
  // failure the returned end is null, so callers test the pointer before they use the value.
  const auto [end, value] = ParseVarint64Word(p);
  *out = value;
  return end;
}

// Without a population-count instruction in the baseline instruction set
// std::popcount becomes a library call; the field lookup runs for every
// field without a fast entry.
inline uint32_t Popcount32(uint32_t x) {
  // Counts bits in pairs, then nibbles, then bytes. For 0b1011 the first step gives 0b0110, pair
  // counts 1 and 2; the second gives 3; the multiplication adds the four byte counts into the top
  // byte, which the shift brings down as 3.
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  return (((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Cuts the varint to 32 bits before decoding. The low bit is the sign: 4 gives 2 ^ 0 = 2, and 3
// gives 1 ^ 0xFFFFFFFF = 0xFFFFFFFE, which is -2 in two's complement.
inline uint32_t ZigZag32(uint64_t v) {
  const uint32_t n = static_cast<uint32_t>(v);
  return (n >> 1) ^ (~(n & 1) + 1);
}
// The same mapping over the full 64 bits. Using the 32-bit form for a 64-bit field would lose the
// upper half of the value.
inline uint64_t ZigZag64(uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

// kKind of the varint templates.
enum : int { kPlain = 0, kZigZag = 1, kBool = 2 };
// kRule of the enum templates.
enum : int { kEnumRange = 0, kEnumValidated = 1, kEnumRange0 = 2, kEnumRange1 = 3 };

// Turns a decoded varint into the stored type, with the choice made at compile time so that each
// parser instance carries a single conversion.
template <typename FieldType, int kKind>
inline FieldType ConvertVarint(uint64_t v) {
  if constexpr (kKind == kBool) {
    // Tests the whole 64-bit value, so 0x100 is true although its low byte is zero.
    return v != 0;
  } else if constexpr (kKind == kZigZag) {
    if constexpr (sizeof(FieldType) == 4) {
      return static_cast<FieldType>(ZigZag32(v));
    } else {
      return static_cast<FieldType>(ZigZag64(v));
    }
  } else {
    // A narrowing cast keeps the low 32 bits. A negative int32 that was sign-extended to ten bytes
    // comes back right: 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF, which is -1.
    return static_cast<FieldType>(v);
  }
}

// Accepts `count` consecutive values from `first`: first = -1 and count = 3 accept -1, 0 and 1.
// The upper end is summed in 64 bits so that it cannot wrap.
inline bool InEnumRange(int32_t v, TcParseTableBase::FieldAux aux) {
  const int32_t first = aux.enum_range.first;
  return v >= first && static_cast<int64_t>(v) < int64_t{first} + aux.enum_range.count;
}

// The decoded tag at `p` (one or two bytes, or longer).
inline uint32_t DecodedTagAt(const char* p) {
  // The end pointer of ReadTag is dropped, so a malformed tag would go unnoticed here. The fast
  // parsers call this after the coded tag has matched their table entry.
  uint32_t tag;
  ReadTag(p, &tag);
  return tag;
}

// Fast parsers collect presence in `hasbits` and write it once at the end of a chain. An offset of
// 0 means that the table has no has-bits word. The cast drops bits 32 and up, and the OR keeps
// presence stored earlier, so a second call with the same bits changes nothing.
inline void SyncHasbits(MessageLite* msg, uint64_t hasbits, const TcParseTableBase* table) {
  const uint32_t offset = table->has_bits_offset;
  if (offset != 0) RefAt<uint32_t>(msg, offset) |= static_cast<uint32_t>(hasbits);
}

// The mini-table way to record presence: straight into the message, not through the pending
// `hasbits`. `has_idx` counts bits from the start of the message, so 67 means the word at byte (67
// >> 5) * 4 = 8, bit 3.
inline void SetHas(const FieldEntry& entry, MessageLite* msg) {
  const auto idx = static_cast<uint32_t>(entry.has_idx);
  RefAt<uint32_t>(msg, (idx >> 5) * 4) |= uint32_t{1} << (idx & 31);
}

// Valid just for `data` built by MiniParse, which stores the entry's byte distance from the start
// of the table. On the fast path the same bits mean something else.
inline const FieldEntry& EntryOf(const TcParseTableBase* table, TcFieldData data) {
  return RefAt<FieldEntry>(table, data.entry_offset());
}

// The prototype supplies New for a sub-message. The entry's transform tells which member of the
// aux union is set, so reading another one would misread a pointer.
inline const MessageLite* PrototypeOf(const TcParseTableBase::FieldAux* aux, uint16_t card) {
  switch (card & fl::kTvMask) {
    case fl::kTvTable:
      return aux->parse_table->default_instance;
    case fl::kTvDefault:
      return aux->message_default;
    default:
      // One more indirection than the case above: the aux entry holds the address of a pointer,
      // which is read when the field is parsed.
      return *aux->message_default_p;
  }
}

// Where a field lives: the message, or its split part, which is copied
// from the default instance's on first write.
void* FieldBase(MessageLite* msg, bool is_split, const TcParseTableBase* table) {
  if (!is_split) return msg;
  // For a table with split fields, aux entries 1 and 2 are reserved: the offset of the split
  // pointer in the message, and the size of the block it points to.
  const uint32_t split_offset = table->field_aux(1)->offset;
  const uint32_t split_size = table->field_aux(2)->offset;
  void*& split = RefAt<void*>(msg, split_offset);
  void* const default_split = RefAt<void*>(table->default_instance, split_offset);
  // An equal pointer means that this message still shares the default instance's block. Writing
  // there would change that field in the default instance and in the other messages that still
  // share it, so a private copy comes first.
  if (split == default_split) {
    Arena* arena = MessageArena(msg);
    // The storage is raw and no constructor runs; the memcpy below gives it its whole content.
    // Pointers in the default block are thus copied as they are, which is why ContainerOf can
    // still find kZeroBuffer in a fresh copy.
    void* fresh =
        arena != nullptr ? arena->AllocateAligned(split_size) : ::operator new(split_size);
    std::memcpy(fresh, default_split, split_size);
    // The message takes over the copy here, so later fields of the split part find a differing
    // pointer and write to the same block.
    split = fresh;
  }
  return split;
}

// A repeated container of a field: inline in the message, or by pointer in
// the split part (created when it still designates the zero block).
template <typename Container>
Container& ContainerOf(MessageLite* msg, void* base, const FieldEntry& entry, bool is_split) {
  // `base` must come from FieldBase with the same `is_split`, or the offset would be applied to
  // the wrong block.
  if (!is_split) return RefAt<Container>(base, entry.offset);
  void*& slot = RefAt<void*>(base, entry.offset);
  // The zero block stands for an empty container shared by messages that have no elements. The
  // first access by a parser replaces it with a container of the message's own.
  if (slot == static_cast<const void*>(kZeroBuffer)) {
    Arena* arena = MessageArena(msg);
    Container* c;
    if (arena == nullptr) {
      c = new Container();
    } else {
      c = new (arena->AllocateAligned(sizeof(Container))) Container(arena);
      // Placement new into arena memory registers no destructor. Cords may hold references to data
      // outside the arena, so the container of cords is registered to be destroyed with the arena.
      if constexpr (std::is_same_v<Container, RepeatedField<keel::Cord>>) {
        arena->OwnDestructor(c);
      }
    }
    slot = c;
  }
  return *static_cast<Container*>(slot);
}

// A string piece points into the caller's input when the parse aliases and
// the bytes lie in one piece of it; otherwise it owns a copy.
const char* ReadStringPiece(ParseContext* ctx, const char* ptr, int size, StringPieceField* field) {
  // `ptr` must stand after the length prefix. An aliased field refers to the input bytes without
  // copying them, so that input has to outlive the field's use of it.
  if (const char* aliased = ctx->AliasedBytes(ptr, size)) {
    field->SetAliased(std::string_view(aliased, static_cast<size_t>(size)));
    return ptr + size;
  }
  return ctx->ReadStringPiece(ptr, size, field);
}

// Room for a packed run before its elements are read: one element per byte
// of its length at most, and never more than the bytes this buffer can
// still hold (1024 elements at least), so that a length prefix alone cannot
// reserve much.
template <typename T>
void ReserveForPackedRun(RepeatedField<T>* field, const char* ptr, const ParseContext* ctx) {
  // Works on a copy because the packed readers called afterwards read the length prefix themselves
  // from the caller's `ptr`.
  const char* p = ptr;
  const int size = ReadSize(&p);
  // A malformed length is not reported here: the packed reader meets the same bytes next and fails
  // there.
  if (p == nullptr) return;
  // The 16 leaves room beyond the limit end. With a claimed length of 1,000,000,000 and 100 bytes
  // up to the limit end, this gives max(1024, 116) = 1024, so at most 1024 further elements are
  // reserved. A longer genuine run grows as its elements are added.
  const int64_t available = std::max<int64_t>(1024, ctx->LimitEnd() - p + 16);
  const int64_t want = int64_t{field->size()} + std::min<int64_t>(size, available);
  // The sum is formed in 64 bits and capped before the cast, since the present size plus the run
  // could exceed the range of int.
  field->Reserve(static_cast<int>(std::min<int64_t>(want, INT32_MAX)));
}

// The overloads let the string parsers share one check for the different representations. The cord
// version takes the cord itself, so its content need not be flattened first by the caller.
bool ValidUtf8(const std::string& s) { return utf8::IsStructurallyValid(s); }
bool ValidUtf8(const keel::Cord& c) { return utf8::IsStructurallyValidCord(c); }
bool ValidUtf8(const StringPieceField& p) { return utf8::IsStructurallyValid(p.Get()); }

}  // namespace

// ---------------------------------------------------------------------------
// Enum validation.

bool ValidateEnum(int value, const uint32_t* data) {
  // Layout of `data`: word 0 holds the signed minimum in its low half and the length of the
  // accepted run in its high half; word 1 holds the number of bitmap bits and the number of tree
  // values; then come the bitmap and the tree.
  const int16_t min = static_cast<int16_t>(data[0] & 0xFFFF);
  const uint32_t run = data[0] >> 16;
  // The difference is taken in 64 bits and made unsigned, so a value below the minimum becomes a
  // huge number, misses the run and the bitmap, and is looked for in the tree.
  const uint64_t d = static_cast<uint64_t>(int64_t{value} - min);
  if (d < run) return true;
  const uint64_t e = d - run;
  const uint32_t bits = data[1] & 0xFFFF;
  const uint32_t count = data[1] >> 16;
  // The bitmap continues where the run ends. With minimum 1 and run 3, the values 1 to 3 are
  // accepted above; value 5 has d = 4 and e = 1, so bit 1 of data[2] decides.
  if (e < bits) return (data[2 + e / 32] >> (e % 32)) & 1;
  // The tree starts after bits / 32 bitmap words, so the number of bitmap bits has to be a
  // multiple of 32.
  const int32_t* tree = reinterpret_cast<const int32_t*>(data + 2 + bits / 32);
  uint32_t i = 0;
  // A binary search tree laid out in an array: the smaller child of i is at 2i + 1, the larger at
  // 2i + 2. In {10, 5, 20} a search for 20 goes from index 0 to index 2. Leaving the array means
  // that the value is not in the enum.
  while (i < count) {
    if (tree[i] == value) return true;
    i = tree[i] > value ? 2 * i + 1 : 2 * i + 2;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Loop, dispatch, lookup.

inline const char* TcParser::ParseLoopInlined(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                              const TcParseTableBase* table) {
  // Done gets the address of `ptr` because it may move it on to another buffer. This is where
  // buffer ends and limits are handled, which is why parsers come back here once DataAvailable
  // says no.
  while (!ctx->Done(&ptr)) {
    // Has-bits start at zero for a new chain. The chain has to store what it collected before it
    // returns, because the value is not handed back.
    ptr = TagDispatch(msg, ptr, ctx, TcFieldData(), table, 0);
    if (ptr == nullptr) break;
    // A nonzero last tag shows that an end-group tag stopped the message. The caller compares it
    // with the tag it expects, so the loop does not treat it as an error.
    if (ctx->LastTag() != 0) break;
  }
  return ptr;
}

// The out-of-line form, for callers that need an address or do not want the loop copied into them.
// ParseMessageByTable uses the inlined form instead.
const char* TcParser::ParseLoop(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                const TcParseTableBase* table) {
  return ParseLoopInlined(msg, ptr, ctx, table);
}

inline const char* TcParser::TagDispatch(TESSERA_TC_PARAM_DECL) {
  // Two bytes are read even for a one-byte tag; the second is then the first byte of the value,
  // which the one-byte bool parser uses.
  const uint16_t coded = LoadTag<uint16_t>(ptr);
  // Prefetching is a hint and does not fault, so these addresses may lie past the end of the
  // buffer.
  __builtin_prefetch(ptr + 64);
  __builtin_prefetch(ptr + 128);
  // The mask selects tag bits above the wire type, and the shift turns them into an index. With a
  // mask of 0x38, tag byte 0x10 picks slot 2. Different tags can share a slot, so the chosen
  // parser must still check the tag.
  const auto* entry = table->fast_entry((coded & table->fast_idx_mask) >> 3);
  // The XOR makes the tag bytes zero when they match and leaves the entry's upper bits alone. With
  // entry tag 0x08 and input 08 01, the low 16 bits become 0x0100: the tag byte matches, and the
  // value byte is still there for the bool parser.
  data = TcFieldData(entry->bits.data ^ coded);
  TESSERA_TC_MUSTTAIL return entry->target(msg, ptr, ctx, data, table, hasbits);
}

#if TESSERA_TC_BOUNDED_CHAINS
namespace {
// Chains without guaranteed tail calls count their length in bits 48-55 of
// the pending has-bits: fast entries only ever set bits 0-31 and 63, and
// only bits 0-31 are stored.
constexpr uint64_t kChainStep = uint64_t{1} << 48;
// The count stops at kMaxChain, far below the 255 that eight bits can hold, so it cannot spill
// into the neighbouring bits.
constexpr uint64_t kChainMask = uint64_t{0xFF} << 48;
// Bounds the stack if the compiler did not turn the calls into jumps. A larger value means fewer
// returns to ParseLoop but more possible frames.
constexpr uint64_t kMaxChain = 32;
}  // namespace
#endif

// The common end of a parsed field: go on with the next one if this buffer has data, else store
// presence and return. `ptr` must stand at a tag. `data` may hold anything, since TagDispatch sets
// it anew.
inline const char* TcParser::ToTagDispatch(TESSERA_TC_PARAM_DECL) {
  (void)ctx;
  (void)data;
#if TESSERA_TC_TAILCALLS
  if (ctx->DataAvailable(ptr)) {
    TESSERA_TC_MUSTTAIL return TagDispatch(TESSERA_TC_PARAM_PASS);
  }
#elif TESSERA_TC_BOUNDED_CHAINS
  // At the 32nd link the test fails and the chain ends below. ParseLoop then starts a new chain
  // with hasbits 0, which also resets the count.
  if (ctx->DataAvailable(ptr) && (hasbits & kChainMask) < kMaxChain * kChainStep) {
    hasbits += kChainStep;
    return TagDispatch(TESSERA_TC_PARAM_PASS);
  }
#endif
  // Has to happen before returning: the pending bits exist just in this parameter, and fields
  // parsed in this chain would otherwise look absent.
  SyncHasbits(msg, hasbits, table);
  return ptr;
}

// Ends the chain without asking for more data. The repeated parsers use it after DataAvailable has
// said no, so that the question is not asked twice.
inline const char* TcParser::ToParseLoop(TESSERA_TC_PARAM_DECL) {
  (void)ctx;
  (void)data;
  SyncHasbits(msg, hasbits, table);
  return ptr;
}

// Stores the presence collected so far even on failure, so that the partly parsed message agrees
// with the fields already written to it.
const char* TcParser::Error(TESSERA_TC_PARAM_DECL) {
  (void)ptr;
  (void)ctx;
  (void)data;
  SyncHasbits(msg, hasbits, table);
  return nullptr;
}

// Expects `data` to hold the decoded tag and `ptr` to stand just after it, as MiniParse leaves
// them. The mini parsers come here when the wire type does not suit the field.
const char* TcParser::MpFallback(TESSERA_TC_PARAM_DECL) {
  TESSERA_TC_MUSTTAIL return table->fallback(TESSERA_TC_PARAM_PASS);
}

// Finds the entry of a field number, or null if the table does not know it. Entries are sorted by
// number without gaps, so an index is the number's position minus the absent numbers below it.
const FieldEntry* TcParser::FindFieldEntry(const TcParseTableBase* table, uint32_t field_num) {
  const FieldEntry* const entries = table->field_entries_begin();
  // Number 0 wraps to 0xFFFFFFFF here and so takes the lookup list below instead of shifting by a
  // negative amount.
  const uint32_t adj = field_num - 1;
  if (adj < 32) {
    const uint32_t bit = uint32_t{1} << adj;
    // A set bit in the skip map means an absent field. With fields 2 and 3 absent the map is
    // 0b0110; field 4 has adj = 3, two set bits below it, and so entry 3 - 2 = 1.
    if (table->skipmap32 & bit) return nullptr;
    return entries + (adj - Popcount32(table->skipmap32 & (bit - 1)));
  }
  const uint16_t* p = table->field_lookup_begin();
  for (;;) {
    // A block starts with its first field number in two 16-bit halves and its number of windows.
    // Blocks are in ascending order, and the list has to end with one whose first number is above
    // every possible field number, since nothing else stops the loop.
    const uint32_t first = uint32_t{p[0]} | uint32_t{p[1]} << 16;
    if (first > field_num) return nullptr;
    const uint32_t windows = p[2];
    p += 3;
    // A window covers 16 numbers. With first = 100 and field 121 the distance is 21, so window 1
    // and bit 5 apply.
    const uint32_t w = (field_num - first) >> 4;
    if (w < windows) {
      // A window is a pair: its skip map, then the index of its first entry. The entry is that
      // index plus the bit position, less the absent fields below it.
      const uint16_t skip = p[2 * w];
      const uint32_t j = (field_num - first) & 15;
      if (skip & (1u << j)) return nullptr;
      const uint32_t below = Popcount32(uint32_t{skip} & ((1u << j) - 1));
      return entries + p[2 * w + 1] + j - below;
    }
    // The number lies beyond this block, so step over its pairs to the header of the next one.
    p += 2 * windows;
  }
}

// The general path for a field without a usable fast entry. It reads the tag again from the start,
// so a fast parser that gives up must pass `ptr` still at the tag.
const char* TcParser::MiniParse(TESSERA_TC_PARAM_DECL) {
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  const FieldEntry* entry = FindFieldEntry(table, tag >> 3);
  // For a field the table does not know, `data` carries just the decoded tag, which is the form
  // that the fallback reads.
  if (entry == nullptr) {
    data = TcFieldData(tag);
    TESSERA_TC_MUSTTAIL return table->fallback(TESSERA_TC_PARAM_PASS);
  }
  // From here on `data` holds the decoded tag and the entry's offset from the table. The mini
  // parsers depend on both through data.tag() and EntryOf.
  data = TcFieldData::Mini(tag, static_cast<uint32_t>(reinterpret_cast<const char*>(entry) -
                                                      reinterpret_cast<const char*>(table)));
  // Indexed by the low four bits of the type card: the lower three are the field kind, and bit 3
  // marks the split part. The order must follow the kind values in field_layout. Maps use one
  // parser for both halves, and index 8, split without a kind, is an error.
  static constexpr TcParseFunction kMiniDispatch[16] = {
      &MpFallback,
      &MpVarint,
      &MpPackedVarint,
      &MpFixed,
      &MpPackedFixed,
      &MpString,
      &MpMessage,
      &MpMap,
      &Error,
      &MpVarintSplit,
      &MpPackedVarintSplit,
      &MpFixedSplit,
      &MpPackedFixedSplit,
      &MpStringSplit,
      &MpMessageSplit,
      &MpMap,
  };
  TESSERA_TC_MUSTTAIL return kMiniDispatch[entry->type_card & 15](TESSERA_TC_PARAM_PASS);
}

// ---------------------------------------------------------------------------
// Fallback and unknown fields of lite messages.

std::string* TcParser::MutableUnknownString(MessageLite* msg) {
  // Creates the unknown-field string if the message has none yet, so this is called when there is
  // something to add.
  return msg->_internal_metadata_.mutable_unknown_fields<std::string>();
}

// Handles what the table does not: end tags, extensions and unknown fields. It also answers the
// query that AddUnknownEnum makes through the same function pointer.
const char* TcParser::GenericFallbackLite(TESSERA_TC_PARAM_DECL) {
  static constexpr UnknownFieldOps kOps = {&WriteVarintToUnknownString,
                                           &WriteLengthDelimitedToUnknownString};
  // A null `ptr` asks for the writer functions instead of a parse. This test has to stay first,
  // because `msg`, `ctx` and `table` are null in that call. It also means that a parse failure
  // must not be passed on to the fallback.
  if (ptr == nullptr) return reinterpret_cast<const char*>(&kOps);
  // The returns below bypass ToTagDispatch, so pending presence is stored here.
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  // Wire type 4 ends a group. The tag is left in the context for the group parser to compare, and
  // the input is not consumed further.
  if (tag == 0 || (tag & 7) == 4) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  // With extensions, a number unknown to the table goes to the extension set, which also receives
  // the metadata where unknown fields are kept.
  if (table->extension_offset != 0) {
    return RefAt<ExtensionSet>(msg, table->extension_offset)
        .ParseField(tag, ptr, table->default_instance, &msg->_internal_metadata_, ctx);
  }
  std::string* const unknown = MutableUnknownString(msg);
  ptr = UnknownFieldParse(tag, unknown, ptr, ctx);
  if (ptr == nullptr) return nullptr;
  // Further fields that the table does not know join the same bytes at once
  // when they already stand in the form that re-encoding them would give.
  const char* const run_end = ScanVerbatimFields(ptr, ctx->LimitEnd(), [table](uint32_t number) {
    return FindFieldEntry(table, number) != nullptr;
  });
  // When nothing qualifies, `run_end` equals `ptr`, an empty range is appended, and ParseLoop goes
  // on with the next tag.
  unknown->append(ptr, static_cast<size_t>(run_end - ptr));
  return run_end;
}

void TcParser::WriteVarintToUnknownString(MessageLite* msg, uint32_t number, int32_t value) {
  // Widening through int64_t keeps the sign: -1 is written as a ten-byte varint, the usual
  // encoding of a negative enum value, not as the five bytes of 0xFFFFFFFF.
  WriteVarint(number, static_cast<uint64_t>(int64_t{value}), MutableUnknownString(msg));
}

void TcParser::WriteLengthDelimitedToUnknownString(MessageLite* msg, uint32_t number,
                                                   const char* data, size_t size) {
  WriteLengthDelimited(number, std::string_view(data, size), MutableUnknownString(msg));
}

// Counterpart of ReadArenaString for heap messages. Both expect `ptr` at the length prefix, so
// callers can choose between them without reading the size first.
const char* TcParser::ReadStringNoArena(const char* ptr, ParseContext* ctx, ArenaStringPtr* field) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadString(ptr, size, field->MutableForParse(nullptr));
}

// Stores an enum value that the closed enum does not know as an unknown field. Asking the table's
// own fallback for the writer puts it in the form which that message uses, so this code need not
// know it.
void TcParser::AddUnknownEnum(MessageLite* msg, const TcParseTableBase* table, uint32_t tag,
                              int32_t value) {
  // Depends on the fallback's convention that a null `ptr` returns its UnknownFieldOps cast to a
  // char pointer. A fallback without that answer could not be used with closed enums.
  const auto* ops = reinterpret_cast<const UnknownFieldOps*>(
      table->fallback(nullptr, nullptr, nullptr, TcFieldData(), nullptr, 0));
  ops->write_varint(msg, tag >> 3, value);
}

// The name block starts with one length byte for the message and one per field, padded to a
// multiple of 8; the names follow without separators. With 3 entries, (1 + 3 + 7) & ~7 = 8, so the
// message name starts at byte 8.
std::string_view TcParser::MessageName(const TcParseTableBase* table) {
  const char* names = table->name_data();
  return std::string_view(names + ((1 + table->num_field_entries + 7) & ~7u),
                          static_cast<uint8_t>(names[0]));
}

std::string_view TcParser::FieldName(const TcParseTableBase* table, const FieldEntry* entry) {
  const char* names = table->name_data();
  const size_t index = static_cast<size_t>(entry - table->field_entries_begin());
  size_t pos = ((1 + table->num_field_entries + 7) & ~size_t{7}) + static_cast<uint8_t>(names[0]);
  // Field names follow the message name in entry order, so the start is found by adding the
  // lengths before it. That takes time linear in the index, which is acceptable because the caller
  // is an error report.
  for (size_t k = 0; k < index; ++k) pos += static_cast<uint8_t>(names[1 + k]);
  return std::string_view(names + pos, static_cast<uint8_t>(names[1 + index]));
}

// Builds the names for the log line. A missing name block or an unknown number leaves the
// corresponding names empty and still produces the report.
void TcParser::ReportFastUtf8Error(uint32_t decoded_tag, const TcParseTableBase* table) {
  // A table without a name block has a zero where its first length byte
  // would be (a full name is never empty).
  std::string_view field_name;
  std::string_view message_name;
  if (table->name_data()[0] != 0) {
    message_name = MessageName(table);
    const FieldEntry* entry = FindFieldEntry(table, decoded_tag >> 3);
    if (entry != nullptr) field_name = FieldName(table, entry);
  }
  PrintUTF8ErrorLog(message_name, field_name, "parsing", false);
}

// Takes over from a fast enum parser that rejected a value. `ptr` must be back at the tag: fast
// `data` holds XORed bits instead of a decoded tag, so the tag is read again here.
const char* TcParser::FastUnknownEnumFallback(TESSERA_TC_PARAM_DECL) {
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  uint64_t value;
  ptr = ParseVarint(ptr, &value);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  AddUnknownEnum(msg, table, tag, static_cast<int32_t>(value));
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// The mini-table counterpart: `ptr` stands at the value, and the tag is still in `data`. Parsing
// resumes with the next field, so a rejected value does not fail the message.
const char* TcParser::MpUnknownEnumFallback(TESSERA_TC_PARAM_DECL) {
  uint64_t value;
  ptr = ParseVarint(ptr, &value);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  AddUnknownEnum(msg, table, data.tag(), static_cast<int32_t>(value));
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// ---------------------------------------------------------------------------
// Fast parsers: numbers.

template <typename FieldType, typename TagType, int kKind>
const char* TcParser::SingularVarint(TESSERA_TC_PARAM_DECL) {
  // In the low 16 bits of `data` the first byte is zero for a matching tag and the second is the
  // value byte. The mask 0xFEFF lets bit 8 alone be set, so a single comparison covers both.
  if constexpr (kKind == kBool && sizeof(TagType) == 1) {
    // Only the bytes 0 and 1 are taken here: tag and value in one test.
    if ((data.data & 0xFEFF) != 0) {
      // A bool sent as 2 or as a longer varint also lands here. `ptr` has not moved, so MiniParse
      // can read the field from its tag, and it stores any nonzero value as true.
      TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
    }
    // Index 63 falls outside the 32 stored bits, so a field without a has-bit needs no branch
    // here. The mask keeps the shift within the width of the type.
    hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
    RefAt<bool>(msg, data.offset()) = static_cast<bool>(data.data >> 8 & 1);
    ptr += 2;
    TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
  } else {
    if (data.coded_tag<TagType>() != 0) {
      TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
    }
    ptr += sizeof(TagType);
    hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
    const uint8_t first = static_cast<uint8_t>(*ptr);
    if (first >= 0x80) {
      // The has-bit is already pending, and `ptr` is past the tag, where SingularVarBigint expects
      // it.
      TESSERA_TC_MUSTTAIL return SingularVarBigint<FieldType, kKind>(TESSERA_TC_PARAM_PASS);
    }
    RefAt<FieldType>(msg, data.offset()) = ConvertVarint<FieldType, kKind>(first);
    ptr += 1;
    TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
  }
}

// The second half of SingularVarint for values of two or more bytes, kept apart so that the
// one-byte path stays small. It does not check the tag again.
template <typename FieldType, int kKind>
const char* TcParser::SingularVarBigint(TESSERA_TC_PARAM_DECL) {
  uint64_t value;
  ptr = ParseVarint(ptr, &value);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  RefAt<FieldType>(msg, data.offset()) = ConvertVarint<FieldType, kKind>(value);
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Reads a run of unpacked elements in one loop. Neighbouring elements normally repeat the same tag
// bytes, so comparing them raw saves a dispatch per element.
template <typename FieldType, typename TagType, int kKind>
const char* TcParser::RepeatedVarint(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  auto& field = RefAt<RepeatedField<FieldType>>(msg, data.offset());
  // Taken from the input because `data` no longer holds the tag: the XOR has turned it into zero.
  const TagType expected = LoadTag<TagType>(ptr);
  do {
    ptr += sizeof(TagType);
    uint64_t value;
    ptr = ParseVarint(ptr, &value);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    field.Add(ConvertVarint<FieldType, kKind>(value));
    // Must come before the loop condition, which reads a tag at `ptr`; at the end of the data
    // there is none to read.
    if (!ctx->DataAvailable(ptr)) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
  } while (LoadTag<TagType>(ptr) == expected);
  // Another tag follows and data is available, so the chain goes on directly.
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Reads a length-prefixed run, converting each value as it is added. Elements append to what the
// field already holds, so several packed runs of one field join together.
template <typename FieldType, typename TagType, int kKind>
const char* TcParser::PackedVarint(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  ptr += sizeof(TagType);
  // The result of ReadPackedVarint goes straight back to ParseLoop without passing ToTagDispatch,
  // so earlier fields' presence has to be stored now.
  SyncHasbits(msg, hasbits, table);
  auto* field = &RefAt<RepeatedField<FieldType>>(msg, data.offset());
  // Done before reading so that a long run does not grow the array step by step. `ptr` still
  // stands at the length prefix afterwards.
  ReserveForPackedRun(field, ptr, ctx);
  return ctx->ReadPackedVarint(
      ptr, [field](uint64_t v) { field->Add(ConvertVarint<FieldType, kKind>(v)); });
}

// Copies the value bytes without conversion, which fits a little-endian machine because fixed
// values are little-endian on the wire. Float and double fields can share this code, as just the
// width matters.
template <typename FieldType, typename TagType>
const char* TcParser::SingularFixed(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
  std::memcpy(&RefAt<FieldType>(msg, data.offset()), ptr + sizeof(TagType), sizeof(FieldType));
  ptr += sizeof(TagType) + sizeof(FieldType);
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

template <typename FieldType, typename TagType>
const char* TcParser::RepeatedFixed(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  auto& field = RefAt<RepeatedField<FieldType>>(msg, data.offset());
  const TagType expected = LoadTag<TagType>(ptr);
  do {
    FieldType value;
    // memcpy rather than a typed load, since the value follows a one- or two-byte tag and so has
    // no particular alignment.
    std::memcpy(&value, ptr + sizeof(TagType), sizeof(FieldType));
    field.Add(value);
    ptr += sizeof(TagType) + sizeof(FieldType);
    if (!ctx->DataAvailable(ptr)) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
  } while (LoadTag<TagType>(ptr) == expected);
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Unlike PackedVarint, the length is read here, because ReadPackedFixed takes it as an argument.
template <typename FieldType, typename TagType>
const char* TcParser::PackedFixed(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  ptr += sizeof(TagType);
  SyncHasbits(msg, hasbits, table);
  const int size = ReadSize(&ptr);
  // A plain null is enough: the has-bits were stored above, so Error would have nothing left to
  // do.
  if (ptr == nullptr) return nullptr;
  return ctx->ReadPackedFixed(ptr, size, &RefAt<RepeatedField<FieldType>>(msg, data.offset()));
}

// ---------------------------------------------------------------------------
// Fast parsers: closed enums.

namespace {

// The range and validated rules look up an aux entry. The two small rules use the aux index itself
// as the largest accepted value, so no table data is read: with 3, they accept 0 to 3 and 1 to 3.
template <int kRule>
inline bool EnumAccepts(int32_t v, TcFieldData data, const TcParseTableBase* table) {
  if constexpr (kRule == kEnumRange) {
    return InEnumRange(v, *table->field_aux(data.aux_idx()));
  } else if constexpr (kRule == kEnumValidated) {
    return ValidateEnum(v, table->field_aux(data.aux_idx())->enum_data);
  } else if constexpr (kRule == kEnumRange0) {
    return v >= 0 && v <= data.aux_idx();
  } else {
    return v >= 1 && v <= data.aux_idx();
  }
}

}  // namespace

// Reads one closed enum value. A value that the rule rejects must change neither the field nor its
// presence, so both are written after the check.
template <typename TagType, int kRule>
const char* TcParser::SingularEnum(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  const char* const tag_start = ptr;
  ptr += sizeof(TagType);
  if constexpr (kRule == kEnumRange0 || kRule == kEnumRange1) {
    const uint8_t v = static_cast<uint8_t>(*ptr);
    // For the range from 1, subtracting as an unsigned byte turns 0 into 255, so one comparison
    // rejects both ends. The limit may be at most 127; above that, the first byte of a longer
    // varint could pass as a value.
    const bool ok =
        kRule == kEnumRange0 ? v <= data.aux_idx() : static_cast<uint8_t>(v - 1) < data.aux_idx();
    if (!ok) {
      // Also every longer varint: the mini path applies the entry's range.
      ptr = tag_start;
      TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
    }
    hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
    RefAt<int32_t>(msg, data.offset()) = v;
    ptr += 1;
  } else {
    uint64_t value;
    ptr = ParseVarint(ptr, &value);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    const int32_t v = static_cast<int32_t>(value);
    if (!EnumAccepts<kRule>(v, data, table)) {
      // FastUnknownEnumFallback reads the tag itself, so `ptr` goes back to it.
      ptr = tag_start;
      TESSERA_TC_MUSTTAIL return FastUnknownEnumFallback(TESSERA_TC_PARAM_PASS);
    }
    hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
    RefAt<int32_t>(msg, data.offset()) = v;
  }
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Accepted values are added until the tag changes. A rejected value leaves the loop to be kept as
// an unknown field, and the rest of the run is picked up again by the following dispatch.
template <typename TagType, int kRule>
const char* TcParser::RepeatedEnum(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  auto& field = RefAt<RepeatedField<int32_t>>(msg, data.offset());
  const TagType expected = LoadTag<TagType>(ptr);
  do {
    const char* const tag_start = ptr;
    ptr += sizeof(TagType);
    uint64_t value;
    ptr = ParseVarint(ptr, &value);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    const int32_t v = static_cast<int32_t>(value);
    if (!EnumAccepts<kRule>(v, data, table)) {
      // Elements added before this one stay in the field, so stepping back to this tag reads the
      // rejected element alone a second time.
      ptr = tag_start;
      if constexpr (kRule == kEnumRange0 || kRule == kEnumRange1) {
        // The small rules know just a narrow range, so a rejection here is not final; the mini
        // path checks the value against the full rule of the entry.
        TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
      } else {
        TESSERA_TC_MUSTTAIL return FastUnknownEnumFallback(TESSERA_TC_PARAM_PASS);
      }
    }
    field.Add(v);
    if (!ctx->DataAvailable(ptr)) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
  } while (LoadTag<TagType>(ptr) == expected);
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

template <typename TagType, int kRule>
const char* TcParser::PackedEnum(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  // Decoded before `ptr` moves past the tag. Rejected values in the run need the field number to
  // be stored as unknown fields.
  const uint32_t tag = DecodedTagAt(ptr);
  ptr += sizeof(TagType);
  SyncHasbits(msg, hasbits, table);
  auto* field = &RefAt<RepeatedField<int32_t>>(msg, data.offset());
  if constexpr (kRule == kEnumRange0 || kRule == kEnumRange1) {
    // Room for the run up front, bounded by the bytes that can be there.
    ReserveForPackedRun(field, ptr, ctx);
  }
  return ctx->ReadPackedVarint(ptr, [=](uint64_t value) {
    const int32_t v = static_cast<int32_t>(value);
    if (EnumAccepts<kRule>(v, data, table)) {
      field->Add(v);
    } else {
      // Rejected values leave the field and go to the unknown fields one by one, without the
      // packed form, so their position among the accepted ones is not kept.
      AddUnknownEnum(msg, table, tag, v);
    }
  });
}

// ---------------------------------------------------------------------------
// Fast parsers: strings.

template <typename TagType, int kRep, bool kUtf8>
const char* TcParser::SingularString(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  const char* const tag_start = ptr;
  ptr += sizeof(TagType);
  hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
  bool valid = true;
  if constexpr (kRep == fl::kRepAString) {
    auto& field = RefAt<ArenaStringPtr>(msg, data.offset());
    Arena* arena = MessageArena(msg);
    const int short_size = static_cast<uint8_t>(*ptr);
    // Needs an arena, a length that fits in one byte, a field still at its default, and the whole
    // value in this buffer. Without the last condition the memcpy below would run past the buffer;
    // without the third, an existing string would be abandoned instead of reused.
    if (ArenaStringPtr::kFixedSizeStrings && arena != nullptr && short_size < 0x80 &&
        field.IsDefault() && ctx->InBuffer(ptr + 1, short_size)) {
      // The common case of a first value with a one-byte length: object and
      // bytes in one arena allocation, filled in place.
      std::string* s = ArenaStringPtr::NewFixedSizeArenaString(arena, short_size);
      std::memcpy(s->data(), ptr + 1, static_cast<size_t>(short_size));
      field.tagged_ptr_.SetFixedSizeArena(s);
      ptr += 1 + short_size;
    } else {
      // Both readers take the length prefix themselves, so `ptr` is handed over just after the
      // tag.
      ptr = arena != nullptr ? ctx->ReadArenaString(ptr, &field, arena)
                             : ReadStringNoArena(ptr, ctx, &field);
    }
    // The check runs on the stored string, not on the input, because the value may have been put
    // together from several buffers.
    if (kUtf8 && ptr != nullptr) valid = ValidUtf8(field.Get());
  } else {
    // These representations use readers that take the size as an argument, unlike the branch
    // above.
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    if constexpr (kRep == fl::kRepIString) {
      auto& field = RefAt<std::string>(msg, data.offset());
      ptr = ctx->ReadString(ptr, size, &field);
      if (kUtf8 && ptr != nullptr) valid = ValidUtf8(field);
    } else {
      auto& field = RefAt<keel::Cord>(msg, data.offset());
      ptr = ctx->ReadCord(ptr, size, &field);
      if (kUtf8 && ptr != nullptr) valid = ValidUtf8(field);
    }
  }
  // Tested before `valid`: after a failed read the UTF-8 check was skipped, and a truncated string
  // must not be reported as bad text.
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  if (!valid) {
    ReportFastUtf8Error(DecodedTagAt(tag_start), table);
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Appends strings while the same tag bytes follow. The element is added before it is read, so
// after a failure the field can end with an incomplete string.
template <typename TagType, bool kUtf8>
const char* TcParser::RepeatedString(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  auto& field = RefAt<RepeatedPtrField<std::string>>(msg, data.offset());
  const TagType expected = LoadTag<TagType>(ptr);
  do {
    const char* const tag_start = ptr;
    ptr += sizeof(TagType);
    std::string* s = field.Add();
    // Takes the length prefix and the bytes together, so `ptr` has to stand directly after the
    // tag.
    ptr = InlineGreedyStringParser(s, ptr, ctx);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    if (kUtf8 && !ValidUtf8(*s)) {
      ReportFastUtf8Error(DecodedTagAt(tag_start), table);
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    if (!ctx->DataAvailable(ptr)) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
  } while (LoadTag<TagType>(ptr) == expected);
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// ---------------------------------------------------------------------------
// Sub-messages and groups.

namespace {

// A length-delimited sub-message through its own table.
const char* ParseMessageByTable(MessageLite* sub, const char* ptr, ParseContext* ctx,
                                const TcParseTableBase* inner) {
  int old;
  // Narrows the limit to the sub-message and takes one level from the recursion depth. Null means
  // a bad length or no depth left, and the parse is then abandoned as a whole.
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &old);
  if (ptr == nullptr) return nullptr;
  // The loop in place: one call less per sub-message.
  ptr = TcParser::ParseLoopInlined(sub, ptr, ctx, inner);
  // Returns the level taken above. Without it, sibling sub-messages would use up the depth as if
  // they were nested.
  ctx->set_depth(ctx->depth() + 1);
  // Fails when the sub-message did not end at its own limit, as with a stray end-group tag inside
  // it. A null `ptr` from the loop is passed on by the return below.
  if (!ctx->PopLimit(old)) return nullptr;
  return ptr;
}

// A group (start tag already read) up to its own end tag.
const char* ParseGroupBody(MessageLite* sub, const char* ptr, ParseContext* ctx,
                           const TcParseTableBase* inner, uint32_t start_tag) {
  // A group has no length; it ends at the matching end tag. The start tag is passed so that
  // ParseGroupInlined can check the match. Without a table, the sub-message's own virtual parse
  // runs instead.
  return ctx->ParseGroupInlined(ptr, start_tag, [&](const char* p) {
    return inner != nullptr ? TcParser::ParseLoop(sub, p, ctx, inner) : sub->_InternalParse(p, ctx);
  });
}

// Picks one of three routes at compile time. `start_tag` is used for groups alone, and `inner`
// just when parsing by table, so callers may pass 0 or null for the others.
template <bool kGroup, bool kByTable>
const char* ParseSubMessage(MessageLite* sub, const char* ptr, ParseContext* ctx,
                            const TcParseTableBase* inner, uint32_t start_tag) {
  if constexpr (kGroup) {
    return ParseGroupBody(sub, ptr, ctx, kByTable ? inner : nullptr, start_tag);
  } else if constexpr (kByTable) {
    return ParseMessageByTable(sub, ptr, ctx, inner);
  } else {
    return ctx->ParseMessage(sub, ptr);
  }
}

}  // namespace

// Parses into the existing sub-message if there is one, so a field that occurs twice is merged, as
// the wire format asks, and not replaced.
template <typename TagType, bool kGroup, bool kByTable>
const char* TcParser::SingularMessage(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  // Only a group needs its start tag, to match the end tag.
  const uint32_t start_tag = kGroup ? DecodedTagAt(ptr) : 0;
  ptr += sizeof(TagType);
  hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
  // The result returns to ParseLoop directly, so the has-bits cannot wait for the end of a chain.
  SyncHasbits(msg, hasbits, table);
  const auto* aux = table->field_aux(data.aux_idx());
  const TcParseTableBase* inner = kByTable ? aux->parse_table : nullptr;
  MessageLite*& field = RefAt<MessageLite*>(msg, data.offset());
  if (field == nullptr) {
    const MessageLite* prototype = kByTable ? inner->default_instance : aux->message_default;
    // Created on the arena of the parent, so that both have the same lifetime; without an arena
    // the parent holds a heap object.
    field = prototype->New(MessageArena(msg));
  }
  return ParseSubMessage<kGroup, kByTable>(field, ptr, ctx, inner, start_tag);
}

// Adds an element for each occurrence of the tag and parses into it. Table and prototype are
// looked up once, before the loop.
template <typename TagType, bool kGroup, bool kByTable>
const char* TcParser::RepeatedMessage(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  const auto* aux = table->field_aux(data.aux_idx());
  const TcParseTableBase* inner = kByTable ? aux->parse_table : nullptr;
  const MessageLite* prototype = kByTable ? inner->default_instance : aux->message_default;
  auto& field = RefAt<RepeatedPtrFieldBase>(msg, data.offset());
  const TagType expected = LoadTag<TagType>(ptr);
  const uint32_t start_tag = kGroup ? DecodedTagAt(ptr) : 0;
  do {
    ptr += sizeof(TagType);
    // The prototype tells the type-erased container which class of element to create.
    MessageLite* sub = field.AddMessage(prototype);
    ptr = ParseSubMessage<kGroup, kByTable>(sub, ptr, ctx, inner, start_tag);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    if (!ctx->DataAvailable(ptr)) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
  } while (LoadTag<TagType>(ptr) == expected);
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Ends the current message's loop: the nonzero last tag makes ParseLoop stop, and the group parser
// that started the loop compares it with its start tag.
template <typename TagType>
const char* TcParser::EndGroup(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<TagType>() != 0) {
    TESSERA_TC_MUSTTAIL return MiniParse(TESSERA_TC_PARAM_PASS);
  }
  ctx->SetLastTag(data.end_tag());
  SyncHasbits(msg, hasbits, table);
  return ptr + sizeof(TagType);
}

// ---------------------------------------------------------------------------
// The named fast parsers.

#define TESSERA_TC_DEFINE(name, ...)                               \
  const char* TcParser::name(TESSERA_TC_PARAM_DECL) {              \
    TESSERA_TC_MUSTTAIL return __VA_ARGS__(TESSERA_TC_PARAM_PASS); \
  }

// Generates the six parsers of a shape: singular, repeated and packed, for tags of one and two
// bytes. The parentheses around a template name keep its commas from splitting the macro
// arguments.
#define TESSERA_TC_DEFINE_VARINT(shape, type, kind)                                 \
  TESSERA_TC_DEFINE(Fast##shape##Singular1, (SingularVarint<type, uint8_t, kind>))  \
  TESSERA_TC_DEFINE(Fast##shape##Singular2, (SingularVarint<type, uint16_t, kind>)) \
  TESSERA_TC_DEFINE(Fast##shape##Repeated1, (RepeatedVarint<type, uint8_t, kind>))  \
  TESSERA_TC_DEFINE(Fast##shape##Repeated2, (RepeatedVarint<type, uint16_t, kind>)) \
  TESSERA_TC_DEFINE(Fast##shape##Packed1, (PackedVarint<type, uint8_t, kind>))      \
  TESSERA_TC_DEFINE(Fast##shape##Packed2, (PackedVarint<type, uint16_t, kind>))

// Unsigned types serve signed fields of the same width too, since the stored bits are those of the
// two's complement value.
TESSERA_TC_DEFINE_VARINT(Bool, bool, kBool)
TESSERA_TC_DEFINE_VARINT(Varint32, uint32_t, kPlain)
TESSERA_TC_DEFINE_VARINT(Varint64, uint64_t, kPlain)
TESSERA_TC_DEFINE_VARINT(ZigZag32, uint32_t, kZigZag)
TESSERA_TC_DEFINE_VARINT(ZigZag64, uint64_t, kZigZag)

#define TESSERA_TC_DEFINE_FIXED(shape, type)                                 \
  TESSERA_TC_DEFINE(Fast##shape##Singular1, (SingularFixed<type, uint8_t>))  \
  TESSERA_TC_DEFINE(Fast##shape##Singular2, (SingularFixed<type, uint16_t>)) \
  TESSERA_TC_DEFINE(Fast##shape##Repeated1, (RepeatedFixed<type, uint8_t>))  \
  TESSERA_TC_DEFINE(Fast##shape##Repeated2, (RepeatedFixed<type, uint16_t>)) \
  TESSERA_TC_DEFINE(Fast##shape##Packed1, (PackedFixed<type, uint8_t>))      \
  TESSERA_TC_DEFINE(Fast##shape##Packed2, (PackedFixed<type, uint16_t>))

TESSERA_TC_DEFINE_FIXED(Fixed32, uint32_t)
TESSERA_TC_DEFINE_FIXED(Fixed64, uint64_t)

#define TESSERA_TC_DEFINE_ENUM(shape, rule)                                 \
  TESSERA_TC_DEFINE(Fast##shape##Singular1, (SingularEnum<uint8_t, rule>))  \
  TESSERA_TC_DEFINE(Fast##shape##Singular2, (SingularEnum<uint16_t, rule>)) \
  TESSERA_TC_DEFINE(Fast##shape##Repeated1, (RepeatedEnum<uint8_t, rule>))  \
  TESSERA_TC_DEFINE(Fast##shape##Repeated2, (RepeatedEnum<uint16_t, rule>)) \
  TESSERA_TC_DEFINE(Fast##shape##Packed1, (PackedEnum<uint8_t, rule>))      \
  TESSERA_TC_DEFINE(Fast##shape##Packed2, (PackedEnum<uint16_t, rule>))

TESSERA_TC_DEFINE_ENUM(EnumRange, kEnumRange)
TESSERA_TC_DEFINE_ENUM(EnumValidated, kEnumValidated)
TESSERA_TC_DEFINE_ENUM(EnumRange0, kEnumRange0)
TESSERA_TC_DEFINE_ENUM(EnumRange1, kEnumRange1)

TESSERA_TC_DEFINE(FastBytesSingular1, (SingularString<uint8_t, fl::kRepAString, false>))
TESSERA_TC_DEFINE(FastBytesSingular2, (SingularString<uint16_t, fl::kRepAString, false>))
TESSERA_TC_DEFINE(FastUtf8StringSingular1, (SingularString<uint8_t, fl::kRepAString, true>))
TESSERA_TC_DEFINE(FastUtf8StringSingular2, (SingularString<uint16_t, fl::kRepAString, true>))
TESSERA_TC_DEFINE(FastInlinedBytesSingular1, (SingularString<uint8_t, fl::kRepIString, false>))
TESSERA_TC_DEFINE(FastInlinedBytesSingular2, (SingularString<uint16_t, fl::kRepIString, false>))
TESSERA_TC_DEFINE(FastInlinedUtf8StringSingular1, (SingularString<uint8_t, fl::kRepIString, true>))
TESSERA_TC_DEFINE(FastInlinedUtf8StringSingular2, (SingularString<uint16_t, fl::kRepIString, true>))
TESSERA_TC_DEFINE(FastCordBytesSingular1, (SingularString<uint8_t, fl::kRepCord, false>))
TESSERA_TC_DEFINE(FastCordBytesSingular2, (SingularString<uint16_t, fl::kRepCord, false>))
TESSERA_TC_DEFINE(FastCordUtf8StringSingular1, (SingularString<uint8_t, fl::kRepCord, true>))
TESSERA_TC_DEFINE(FastCordUtf8StringSingular2, (SingularString<uint16_t, fl::kRepCord, true>))
TESSERA_TC_DEFINE(FastBytesRepeated1, (RepeatedString<uint8_t, false>))
TESSERA_TC_DEFINE(FastBytesRepeated2, (RepeatedString<uint16_t, false>))
TESSERA_TC_DEFINE(FastUtf8StringRepeated1, (RepeatedString<uint8_t, true>))
TESSERA_TC_DEFINE(FastUtf8StringRepeated2, (RepeatedString<uint16_t, true>))

TESSERA_TC_DEFINE(FastMessageByDefaultSingular1, (SingularMessage<uint8_t, false, false>))
TESSERA_TC_DEFINE(FastMessageByDefaultSingular2, (SingularMessage<uint16_t, false, false>))
TESSERA_TC_DEFINE(FastMessageByTableSingular1, (SingularMessage<uint8_t, false, true>))
TESSERA_TC_DEFINE(FastMessageByTableSingular2, (SingularMessage<uint16_t, false, true>))
TESSERA_TC_DEFINE(FastGroupByDefaultSingular1, (SingularMessage<uint8_t, true, false>))
TESSERA_TC_DEFINE(FastGroupByDefaultSingular2, (SingularMessage<uint16_t, true, false>))
TESSERA_TC_DEFINE(FastGroupByTableSingular1, (SingularMessage<uint8_t, true, true>))
TESSERA_TC_DEFINE(FastGroupByTableSingular2, (SingularMessage<uint16_t, true, true>))
TESSERA_TC_DEFINE(FastMessageByDefaultRepeated1, (RepeatedMessage<uint8_t, false, false>))
TESSERA_TC_DEFINE(FastMessageByDefaultRepeated2, (RepeatedMessage<uint16_t, false, false>))
TESSERA_TC_DEFINE(FastMessageByTableRepeated1, (RepeatedMessage<uint8_t, false, true>))
TESSERA_TC_DEFINE(FastMessageByTableRepeated2, (RepeatedMessage<uint16_t, false, true>))
TESSERA_TC_DEFINE(FastGroupByDefaultRepeated1, (RepeatedMessage<uint8_t, true, false>))
TESSERA_TC_DEFINE(FastGroupByDefaultRepeated2, (RepeatedMessage<uint16_t, true, false>))
TESSERA_TC_DEFINE(FastGroupByTableRepeated1, (RepeatedMessage<uint8_t, true, true>))
TESSERA_TC_DEFINE(FastGroupByTableRepeated2, (RepeatedMessage<uint16_t, true, true>))
TESSERA_TC_DEFINE(FastEndGroup1, EndGroup<uint8_t>)
TESSERA_TC_DEFINE(FastEndGroup2, EndGroup<uint16_t>)

// ---------------------------------------------------------------------------
// Oneofs.

bool TcParser::ChangeOneof(const TcParseTableBase* table, const FieldEntry& entry,
                           uint32_t field_num, MessageLite* msg) {
  // For a oneof member `has_idx` is the byte offset of the case word, not a bit index as in
  // SetHas.
  uint32_t& oneof_case = RefAt<uint32_t>(msg, static_cast<uint32_t>(entry.has_idx));
  const uint32_t current = oneof_case;
  // The case is set before the old member is released, so the caller must go on to initialise the
  // storage when the result is true.
  oneof_case = field_num;
  if (current == 0) return true;
  // The same member again: its storage stays as it is, so a repeated sub-message is merged and a
  // string reader reuses the string.
  if (current == field_num) return false;
  // The old member's entry tells how to release it, as the slot itself carries no type.
  const FieldEntry* old = FindFieldEntry(table, current);
  if (old == nullptr) return true;
  Arena* arena = MessageArena(msg);
  const uint16_t card = old->type_card;
  const uint16_t rep = card & fl::kRepMask;
  switch (card & fl::kFkMask) {
    case fl::kFkString:
      switch (rep) {
        case fl::kRepAString:
          RefAt<ArenaStringPtr>(msg, old->offset).Destroy();
          break;
        case fl::kRepCord:
          // Oneof cords and string pieces are held by pointer. With an arena they are left to it,
          // since deleting arena memory would be an error.
          if (arena == nullptr) delete RefAt<keel::Cord*>(msg, old->offset);
          break;
        case fl::kRepSPiece:
          if (arena == nullptr) delete RefAt<StringPieceField*>(msg, old->offset);
          break;
        default:
          LOG(ERROR) << "string rep not handled: " << (rep >> 6);
          break;
      }
      break;
    case fl::kFkMessage:
      switch (rep) {
        case fl::kRepMessage:
        case fl::kRepGroup:
          if (arena == nullptr) {
            MessageLite* sub = RefAt<MessageLite*>(msg, old->offset);
            // A heap message can be parked instead of deleted, provided the table has a slot for
            // it. TakeKeptOneofMessage may reuse it, which saves an allocation when a oneof
            // changes between messages of one class.
            if (table->kept_oneof_offset != 0 && sub != nullptr) {
              MessageLite*& kept = RefAt<MessageLite*>(msg, table->kept_oneof_offset);
              if (kept == nullptr) {
                kept = sub;
                // Leaves the inner switch before the delete: the message now belongs to the slot.
                // If the slot was already filled, the old message is deleted below.
                break;
              }
            }
            delete sub;
          }
          break;
        default:
          LOG(ERROR) << "message rep not handled: " << (rep >> 6);
          break;
      }
      break;
    // Numbers and bools live in the slot itself, so there is nothing to release.
    default:
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Mini-table parsers.

namespace {

// The presence step of singular fields; true when a oneof member's storage
// must be created.
inline bool PresenceStep(const TcParseTableBase* table, const FieldEntry& entry, uint32_t tag,
                         MessageLite* msg) {
  // Optional fields write their bit into the message at once, without the pending `hasbits`.
  // Fields of other kinds record nothing and need no storage.
  switch (entry.type_card & fl::kFcMask) {
    case fl::kFcOptional:
      SetHas(entry, msg);
      return false;
    case fl::kFcOneof:
      return TcParser::ChangeOneof(table, entry, tag >> 3, msg);
    default:
      return false;
  }
}

// The cleared oneof member that the message kept, cleared, when it is of
// the class of `prototype`; else null.
inline MessageLite* TakeKeptOneofMessage(const TcParseTableBase* table, MessageLite* msg,
                                         const MessageLite* prototype) {
  if (table->kept_oneof_offset == 0) return nullptr;
  MessageLite*& kept = RefAt<MessageLite*>(msg, table->kept_oneof_offset);
  // A parked message of another class stays where it is, for a later member that suits it.
  if (kept == nullptr || kept->GetClassData() != prototype->GetClassData()) return nullptr;
  MessageLite* sub = kept;
  // Emptying the slot hands ownership to the caller; otherwise two places would own the same
  // object.
  kept = nullptr;
  // The message was parked with its old content, which would otherwise be merged with the new
  // value.
  sub->Clear();
  return sub;
}

// Chooses the test by the entry's transform. Callers have already made sure that it is one of the
// two enum transforms, so the other one needs no test.
inline bool MpEnumAccepts(int32_t v, const FieldEntry& entry, const TcParseTableBase* table) {
  const auto* aux = table->field_aux(entry.aux_idx);
  if ((entry.type_card & fl::kTvMask) == fl::kTvRange) return InEnumRange(v, *aux);
  return ValidateEnum(v, aux->enum_data);
}

// What follows a repeated element of a mini-table loop.
enum class Next { kSameTag, kOtherTag, kLimit, kMalformed };

// At kSameTag `ptr` moves past the repeated tag; otherwise it stays.
inline Next NextElement(ParseContext* ctx, const char*& ptr, uint32_t tag) {
  // First of all, because the tag read below needs data at `ptr`. The caller ends its chain on
  // this result.
  if (!ctx->DataAvailable(ptr)) return Next::kLimit;
  uint32_t next;
  const char* after = ReadTag(ptr, &next);
  if (after == nullptr) return Next::kMalformed;
  // `ptr` still stands at the foreign tag, so the dispatch can read it again from its start.
  if (next != tag) return Next::kOtherTag;
  ptr = after;
  return Next::kSameTag;
}

}  // namespace

// Handles singular varint fields, plain or split. The value is read and checked in full before
// presence, oneof case or split storage change, so a rejected enum value leaves the message's
// fields untouched.
template <bool kSplit>
const char* TcParser::MpVarintT(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    TESSERA_TC_MUSTTAIL return MpRepeatedVarint<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  // A known number with an unsuitable wire type is treated like an unknown field, not as an error.
  if ((data.tag() & 7) != 0) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  const char* const value_start = ptr;
  uint64_t value;
  ptr = ParseVarint(ptr, &value);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  const uint16_t rep = card & fl::kRepMask;
  const uint16_t xform = card & fl::kTvMask;
  if (rep == fl::kRep64Bits) {
    if (xform == fl::kTvZigZag) value = ZigZag64(value);
  } else if (rep == fl::kRep32Bits) {
    if (xform == fl::kTvEnum || xform == fl::kTvRange) {
      if (!MpEnumAccepts(static_cast<int32_t>(value), entry, table)) {
        // MpUnknownEnumFallback reads the value itself, so `ptr` returns to its first byte. The
        // tag is still in `data`.
        ptr = value_start;
        TESSERA_TC_MUSTTAIL return MpUnknownEnumFallback(TESSERA_TC_PARAM_PASS);
      }
    } else if (xform == fl::kTvZigZag) {
      value = ZigZag32(value);
    }
  }
  // The result can be ignored: a number in a oneof lives in the slot and is overwritten below, so
  // there is no storage to create.
  PresenceStep(table, entry, data.tag(), msg);
  // Comes late on purpose: for a split field this may allocate a copy of the split part, which a
  // rejected value should not cause.
  void* base = FieldBase(msg, kSplit, table);
  if (rep == fl::kRep64Bits) {
    RefAt<uint64_t>(base, entry.offset) = value;
  } else if (rep == fl::kRep32Bits) {
    RefAt<uint32_t>(base, entry.offset) = static_cast<uint32_t>(value);
  } else {
    RefAt<bool>(base, entry.offset) = value != 0;
  }
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

namespace {

// Shared loop of the three element widths. `convert` adds the value or returns false to reject it.
// `ptr` is a reference, so on rejection the caller finds it at the value and not at the tag.
template <typename T, typename Convert>
const char* RepeatedVarintLoop(const char*& ptr, ParseContext* ctx, RepeatedField<T>& field,
                               uint32_t tag, Convert convert, bool* rejected) {
  // Returns the position of the next tag (or the limit end), or null.
  for (;;) {
    const char* const value_start = ptr;
    uint64_t value;
    ptr = ParseVarint(ptr, &value);
    if (ptr == nullptr) return nullptr;
    if (!convert(value, &field)) {
      *rejected = true;
      // Back to the start of the value, where MpUnknownEnumFallback expects it.
      ptr = value_start;
      return ptr;
    }
    switch (NextElement(ctx, ptr, tag)) {
      case Next::kSameTag:
        break;
      case Next::kMalformed:
        return nullptr;
      default:
        return ptr;
    }
  }
}

}  // namespace

// Reads unpacked elements, and passes a packed run to MpPackedVarintT. Both forms are accepted
// whichever one the field declares, and the two functions cannot bounce a field back and forth,
// since each decides by the wire type.
template <bool kSplit>
const char* TcParser::MpRepeatedVarint(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  const uint32_t wire = data.tag() & 7;
  if (wire == 2) {
    TESSERA_TC_MUSTTAIL return MpPackedVarintT<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  if (wire != 0) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  void* base = FieldBase(msg, kSplit, table);
  const uint16_t rep = card & fl::kRepMask;
  const uint16_t xform = card & fl::kTvMask;
  const uint32_t tag = data.tag();
  bool rejected = false;
  const char* res;
  if (rep == fl::kRep64Bits) {
    auto& field = ContainerOf<RepeatedField<uint64_t>>(msg, base, entry, kSplit);
    // For 64-bit elements ZigZag is the one transform considered, so a nonzero value stands for
    // it.
    const bool zz = xform != 0;
    res = RepeatedVarintLoop(
        ptr, ctx, field, tag,
        [zz](uint64_t v, RepeatedField<uint64_t>* f) {
          f->Add(zz ? ZigZag64(v) : v);
          return true;
        },
        &rejected);
  } else if (rep == fl::kRep32Bits) {
    auto& field = ContainerOf<RepeatedField<uint32_t>>(msg, base, entry, kSplit);
    res = RepeatedVarintLoop(
        ptr, ctx, field, tag,
        [&](uint64_t v, RepeatedField<uint32_t>* f) {
          if (xform == fl::kTvZigZag) {
            f->Add(ZigZag32(v));
          } else if (xform == fl::kTvEnum || xform == fl::kTvRange) {
            if (!MpEnumAccepts(static_cast<int32_t>(v), entry, table)) {
              // Stops the loop with this element not added; those before it stay in the field.
              return false;
            }
            f->Add(static_cast<uint32_t>(v));
          } else {
            f->Add(static_cast<uint32_t>(v));
          }
          return true;
        },
        &rejected);
  } else {
    auto& field = ContainerOf<RepeatedField<bool>>(msg, base, entry, kSplit);
    res = RepeatedVarintLoop(
        ptr, ctx, field, tag,
        [](uint64_t v, RepeatedField<bool>* f) {
          f->Add(v != 0);
          return true;
        },
        &rejected);
  }
  if (res == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  ptr = res;
  // The fallback stores this one value as unknown and then dispatches the next tag, so the
  // remaining elements come back to this parser.
  if (rejected) {
    TESSERA_TC_MUSTTAIL return MpUnknownEnumFallback(TESSERA_TC_PARAM_PASS);
  }
  // The loop does not tell whether it stopped at the limit or at another tag, and ParseLoop
  // handles both.
  TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
}

template <bool kSplit>
const char* TcParser::MpPackedVarintT(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if ((data.tag() & 7) != 2) {
    TESSERA_TC_MUSTTAIL return MpRepeatedVarint<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  // The packed readers return straight to ParseLoop, so this is the last chance to store the
  // pending has-bits.
  SyncHasbits(msg, hasbits, table);
  void* base = FieldBase(msg, kSplit, table);
  const uint16_t rep = card & fl::kRepMask;
  const uint16_t xform = card & fl::kTvMask;
  if (rep == fl::kRep64Bits) {
    auto* field = &ContainerOf<RepeatedField<uint64_t>>(msg, base, entry, kSplit);
    return xform == 0 ? ReadPackedVarintInt64(ctx, ptr, field)
                      : ReadPackedVarintSInt64(ctx, ptr, field);
  }
  if (rep == fl::kRep32Bits) {
    auto* field = &ContainerOf<RepeatedField<uint32_t>>(msg, base, entry, kSplit);
    if (xform == fl::kTvEnum || xform == fl::kTvRange) {
      const uint32_t tag = data.tag();
      ReserveForPackedRun(field, ptr, ctx);
      // Capturing by reference is fine here because ReadPackedVarint finishes with the callback
      // before this function returns.
      return ctx->ReadPackedVarint(ptr, [&](uint64_t value) {
        const int32_t v = static_cast<int32_t>(value);
        if (MpEnumAccepts(v, entry, table)) {
          field->Add(static_cast<uint32_t>(v));
        } else {
          AddUnknownEnum(msg, table, tag, v);
        }
      });
    }
    // Plain int32 and uint32 values share one reader, since both keep the low 32 bits.
    return xform == fl::kTvZigZag ? ReadPackedVarintSInt32(ctx, ptr, field)
                                  : ReadPackedVarintInt32(ctx, ptr, field);
  }
  return ReadPackedVarintBool(ctx, ptr,
                              &ContainerOf<RepeatedField<bool>>(msg, base, entry, kSplit));
}

// `field` is untyped, so the caller must pass a container of exactly the element type cast to
// here. This holds for the four readers below as well, and `ptr` must stand at the length prefix.
const char* TcParser::ReadPackedVarintBool(ParseContext* ctx, const char* ptr, void* field) {
  auto* f = static_cast<RepeatedField<bool>*>(field);
  ReserveForPackedRun(f, ptr, ctx);
  return ctx->ReadPackedVarint(ptr, [f](uint64_t v) { f->Add(v != 0); });
}
const char* TcParser::ReadPackedVarintInt32(ParseContext* ctx, const char* ptr, void* field) {
  auto* f = static_cast<RepeatedField<uint32_t>*>(field);
  ReserveForPackedRun(f, ptr, ctx);
  return ctx->ReadPackedVarint(ptr, [f](uint64_t v) { f->Add(static_cast<uint32_t>(v)); });
}
const char* TcParser::ReadPackedVarintInt64(ParseContext* ctx, const char* ptr, void* field) {
  auto* f = static_cast<RepeatedField<uint64_t>*>(field);
  ReserveForPackedRun(f, ptr, ctx);
  return ctx->ReadPackedVarint(ptr, [f](uint64_t v) { f->Add(v); });
}
// Decodes ZigZag per element, after the value is cut to 32 bits: the bytes 01 02 03 add -1, 1 and
// -2.
const char* TcParser::ReadPackedVarintSInt32(ParseContext* ctx, const char* ptr, void* field) {
  auto* f = static_cast<RepeatedField<uint32_t>*>(field);
  ReserveForPackedRun(f, ptr, ctx);
  return ctx->ReadPackedVarint(ptr, [f](uint64_t v) { f->Add(ZigZag32(v)); });
}
const char* TcParser::ReadPackedVarintSInt64(ParseContext* ctx, const char* ptr, void* field) {
  auto* f = static_cast<RepeatedField<uint64_t>*>(field);
  ReserveForPackedRun(f, ptr, ctx);
  return ctx->ReadPackedVarint(ptr, [f](uint64_t v) { f->Add(ZigZag64(v)); });
}

// Copies a singular fixed value after matching its wire type to the width: type 1 for 8 bytes,
// type 5 for 4. A mismatch goes to the fallback, because copying the wrong width would overwrite a
// neighbouring field or leave `ptr` inside the value.
template <bool kSplit>
const char* TcParser::MpFixedT(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    TESSERA_TC_MUSTTAIL return MpRepeatedFixed<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  const bool is64 = (card & fl::kRepMask) == fl::kRep64Bits;
  if ((data.tag() & 7) != (is64 ? 1u : 5u)) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  PresenceStep(table, entry, data.tag(), msg);
  void* base = FieldBase(msg, kSplit, table);
  const size_t n = is64 ? 8 : 4;
  std::memcpy(static_cast<char*>(base) + entry.offset, ptr, n);
  ptr += n;
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

namespace {

// Starts at a value, with its tag already read. `at_limit` tells the caller which of the two
// normal ends occurred; on null it is left unset.
template <typename T>
const char* RepeatedFixedLoop(const char* ptr, ParseContext* ctx, RepeatedField<T>& field,
                              uint32_t tag, bool* at_limit) {
  for (;;) {
    T value;
    std::memcpy(&value, ptr, sizeof(T));
    field.Add(value);
    ptr += sizeof(T);
    switch (NextElement(ctx, ptr, tag)) {
      case Next::kSameTag:
        break;
      case Next::kMalformed:
        return nullptr;
      case Next::kLimit:
        *at_limit = true;
        return ptr;
      case Next::kOtherTag:
        return ptr;
    }
  }
}

}  // namespace

// Unpacked form of fixed elements. A packed run is sent to MpPackedFixedT, and one whose wire type
// does not fit the width goes to the fallback before any storage is created.
template <bool kSplit>
const char* TcParser::MpRepeatedFixed(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  const uint32_t wire = data.tag() & 7;
  if (wire == 2) {
    TESSERA_TC_MUSTTAIL return MpPackedFixedT<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  const bool is64 = (card & fl::kRepMask) == fl::kRep64Bits;
  if (wire != (is64 ? 1u : 5u)) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  void* base = FieldBase(msg, kSplit, table);
  bool at_limit = false;
  const char* res =
      is64 ? RepeatedFixedLoop(ptr, ctx,
                               ContainerOf<RepeatedField<uint64_t>>(msg, base, entry, kSplit),
                               data.tag(), &at_limit)
           : RepeatedFixedLoop(ptr, ctx,
                               ContainerOf<RepeatedField<uint32_t>>(msg, base, entry, kSplit),
                               data.tag(), &at_limit);
  if (res == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  ptr = res;
  // At the limit there is no tag to dispatch, so the chain ends; otherwise the next tag is known
  // to be in the buffer.
  if (at_limit) {
    TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
  }
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Unlike the packed varint parser, it ends through ToTagDispatch or Error, and both store the
// has-bits, so no early store is needed.
template <bool kSplit>
const char* TcParser::MpPackedFixedT(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if ((data.tag() & 7) != 2) {
    TESSERA_TC_MUSTTAIL return MpRepeatedFixed<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  void* base = FieldBase(msg, kSplit, table);
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  if ((card & fl::kRepMask) == fl::kRep64Bits) {
    ptr = ctx->ReadPackedFixed(ptr, size,
                               &ContainerOf<RepeatedField<uint64_t>>(msg, base, entry, kSplit));
  } else {
    ptr = ctx->ReadPackedFixed(ptr, size,
                               &ContainerOf<RepeatedField<uint32_t>>(msg, base, entry, kSplit));
  }
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

template <bool kSplit>
const char* TcParser::MpStringT(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  // Checked before the repeated case, so MpRepeatedString can rely on a length-delimited tag and
  // does not test it again.
  if ((data.tag() & 7) != 2) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    TESSERA_TC_MUSTTAIL return MpRepeatedString<kSplit>(TESSERA_TC_PARAM_PASS);
  }
  const uint16_t rep = card & fl::kRepMask;
  const bool is_oneof = (card & fl::kFcMask) == fl::kFcOneof;
  if (is_oneof && rep == fl::kRepIString) {
    // No table places an inlined string in a oneof.
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  // True when another oneof member, or none, was set before. The slot then holds leftover bits,
  // which must be initialised before they are read as a string.
  const bool need_init = PresenceStep(table, entry, data.tag(), msg);
  void* base = FieldBase(msg, kSplit, table);
  Arena* arena = MessageArena(msg);
  // The string readers take the length prefix themselves.
  int size = 0;
  // Cords, inlined strings and string pieces need the size up front; reading it for an
  // ArenaStringPtr as well would consume the prefix twice.
  if (rep != fl::kRepAString) {
    size = ReadSize(&ptr);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
  }
  bool valid = true;
  const bool check = (card & fl::kTvMask) == fl::kTvUtf8;
  switch (rep) {
    case fl::kRepAString: {
      auto& field = RefAt<ArenaStringPtr>(base, entry.offset);
      // Puts the default in place of the earlier member's bits; the readers look at the present
      // state of the field to decide whether to reuse a string.
      if (need_init) field.InitDefault();
      ptr = arena != nullptr ? ctx->ReadArenaString(ptr, &field, arena)
                             : ReadStringNoArena(ptr, ctx, &field);
      if (check && ptr != nullptr) valid = ValidUtf8(field.Get());
      break;
    }
    case fl::kRepIString: {
      auto& field = RefAt<std::string>(base, entry.offset);
      ptr = ctx->ReadString(ptr, size, &field);
      if (check && ptr != nullptr) valid = ValidUtf8(field);
      break;
    }
    case fl::kRepCord: {
      keel::Cord* field;
      // In a oneof the slot holds a pointer to the cord; elsewhere the cord lies in the message.
      // ChangeOneof relies on the same difference when it deletes the old member.
      if (is_oneof) {
        keel::Cord*& slot = RefAt<keel::Cord*>(base, entry.offset);
        if (need_init) slot = Arena::Create<keel::Cord>(arena);
        field = slot;
      } else {
        field = &RefAt<keel::Cord>(base, entry.offset);
      }
      ptr = ctx->ReadCord(ptr, size, field);
      if (check && ptr != nullptr) valid = ValidUtf8(*field);
      break;
    }
    case fl::kRepSPiece: {
      StringPieceField* field;
      if (is_oneof) {
        StringPieceField*& slot = RefAt<StringPieceField*>(base, entry.offset);
        if (need_init) slot = StringPieceTypeHandler::New(arena);
        field = slot;
      } else {
        field = &RefAt<StringPieceField>(base, entry.offset);
      }
      // May keep a reference to the input instead of a copy, so the check below reads whichever
      // bytes the field ends up with.
      ptr = ReadStringPiece(ctx, ptr, size, field);
      if (check && ptr != nullptr) valid = ValidUtf8(*field);
      break;
    }
    default:
      TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  if (ptr == nullptr) {
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  if (!valid) {
    ReportFastUtf8Error(data.tag(), table);
    TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
  }
  TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
}

// Reads elements until the tag changes. `rep` is tested for each element, and ContainerOf finds on
// later rounds the container that it created on the first.
template <bool kSplit>
const char* TcParser::MpRepeatedString(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  const uint16_t rep = card & fl::kRepMask;
  const bool check = (card & fl::kTvMask) == fl::kTvUtf8;
  void* base = FieldBase(msg, kSplit, table);
  const uint32_t tag = data.tag();
  for (;;) {
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    bool valid = true;
    switch (rep) {
      case fl::kRepSString: {
        auto& field = ContainerOf<RepeatedPtrField<std::string>>(msg, base, entry, kSplit);
        // Added before the read, so the new string is filled in place; the failing element stays
        // in the field when the parse stops.
        std::string* s = field.Add();
        ptr = ctx->ReadString(ptr, size, s);
        if (check && ptr != nullptr) valid = ValidUtf8(*s);
        break;
      }
      case fl::kRepCord: {
        auto& field = ContainerOf<RepeatedField<keel::Cord>>(msg, base, entry, kSplit);
        keel::Cord* c = field.Add();
        ptr = ctx->ReadCord(ptr, size, c);
        if (check && ptr != nullptr) valid = ValidUtf8(*c);
        break;
      }
      case fl::kRepSPiece: {
        auto& field = ContainerOf<RepeatedPtrField<StringPieceField>>(msg, base, entry, kSplit);
        StringPieceField* p = field.Add();
        ptr = ReadStringPiece(ctx, ptr, size, p);
        if (check && ptr != nullptr) valid = ValidUtf8(*p);
        break;
      }
      default:
        TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
    }
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    if (!valid) {
      ReportFastUtf8Error(tag, table);
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    const Next next = NextElement(ctx, ptr, tag);
    // NextElement has already moved past the repeated tag, so the loop starts again at the next
    // length.
    if (next == Next::kSameTag) continue;
    if (next == Next::kLimit) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
    if (next == Next::kMalformed) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
  }
}

namespace {

// One sub-message or group element by the entry's transform: through the
// aux table, or through the element's own parse.
const char* MpParseSub(MessageLite* sub, const char* ptr, ParseContext* ctx, uint16_t card,
                       const TcParseTableBase::FieldAux* aux, bool is_group, uint32_t tag) {
  // Null for the transforms without a parse table; ParseGroupBody and ParseMessage then use the
  // sub-message's own parse.
  const TcParseTableBase* inner = (card & fl::kTvMask) == fl::kTvTable ? aux->parse_table : nullptr;
  if (is_group) return ParseGroupBody(sub, ptr, ctx, inner, tag);
  if (inner != nullptr) return ParseMessageByTable(sub, ptr, ctx, inner);
  return ctx->ParseMessage(sub, ptr);
}

}  // namespace

// Sorts singular message fields by representation and wire type, creates the sub-message if needed
// and parses into it. Repeated fields are handed on to MpRepeatedMessageOrGroup.
template <bool kSplit>
const char* TcParser::MpMessageT(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  const uint16_t rep = card & fl::kRepMask;
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    if (rep == fl::kRepMessage || rep == fl::kRepGroup) {
      TESSERA_TC_MUSTTAIL return MpRepeatedMessageOrGroup<kSplit>(TESSERA_TC_PARAM_PASS);
    }
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  const uint32_t wire = data.tag() & 7;
  if (rep == fl::kRepLazy && wire == 2) {
    TESSERA_TC_MUSTTAIL return MpLazyMessage(TESSERA_TC_PARAM_PASS);
  }
  // Just two pairs fit: a message with wire type 2 and a group with wire type 3. Other
  // combinations are kept by the fallback.
  if (!((rep == fl::kRepMessage && wire == 2) || (rep == fl::kRepGroup && wire == 3))) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  const bool need_init = PresenceStep(table, entry, data.tag(), msg);
  // The sub-message's result is returned without another dispatch, so presence from this chain is
  // stored first.
  SyncHasbits(msg, hasbits, table);
  void* base = FieldBase(msg, kSplit, table);
  const auto* aux = table->field_aux(entry.aux_idx);
  MessageLite*& field = RefAt<MessageLite*>(base, entry.offset);
  // `need_init` also covers a slot that is not null: after a change of oneof member it still holds
  // the old member's bits, which must not be followed as a pointer.
  if (need_init || field == nullptr) {
    const MessageLite* prototype = PrototypeOf(aux, card);
    // ChangeOneof may have parked the old message a moment ago. Switching from one member to
    // another of the same class thus takes the same heap object back, cleared, instead of
    // allocating a new one.
    field = need_init ? TakeKeptOneofMessage(table, msg, prototype) : nullptr;
    if (field == nullptr) field = prototype->New(MessageArena(msg));
  }
  return MpParseSub(field, ptr, ctx, card, aux, rep == fl::kRepGroup, data.tag());
}

// One loop for messages and groups; they differ in the expected wire type and in how MpParseSub
// finds the end of an element.
template <bool kSplit>
const char* TcParser::MpRepeatedMessageOrGroup(TESSERA_TC_PARAM_DECL) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  const bool is_group = (card & fl::kRepMask) == fl::kRepGroup;
  if ((data.tag() & 7) != (is_group ? 3u : 2u)) {
    TESSERA_TC_MUSTTAIL return MpFallback(TESSERA_TC_PARAM_PASS);
  }
  void* base = FieldBase(msg, kSplit, table);
  const auto* aux = table->field_aux(entry.aux_idx);
  const MessageLite* prototype = PrototypeOf(aux, card);
  auto& field = ContainerOf<RepeatedPtrFieldBase>(msg, base, entry, kSplit);
  // Kept for two uses: to recognise the next element, and as the start tag that a group's end tag
  // must match.
  const uint32_t tag = data.tag();
  for (;;) {
    MessageLite* sub = field.AddMessage(prototype);
    ptr = MpParseSub(sub, ptr, ctx, card, aux, is_group, tag);
    if (ptr == nullptr) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    // Asked after the element is complete, when its limit has been popped, so the answer refers to
    // the enclosing message.
    const Next next = NextElement(ctx, ptr, tag);
    if (next == Next::kSameTag) continue;
    if (next == Next::kLimit) {
      TESSERA_TC_MUSTTAIL return ToParseLoop(TESSERA_TC_PARAM_PASS);
    }
    if (next == Next::kMalformed) {
      TESSERA_TC_MUSTTAIL return Error(TESSERA_TC_PARAM_PASS);
    }
    TESSERA_TC_MUSTTAIL return ToTagDispatch(TESSERA_TC_PARAM_PASS);
  }
}

// Names the two variants of each mini parser for the dispatch table in MiniParse: false works on
// the message itself, true on its split part through FieldBase.
TESSERA_TC_DEFINE(MpVarint, MpVarintT<false>)
TESSERA_TC_DEFINE(MpPackedVarint, MpPackedVarintT<false>)
TESSERA_TC_DEFINE(MpFixed, MpFixedT<false>)
TESSERA_TC_DEFINE(MpPackedFixed, MpPackedFixedT<false>)
TESSERA_TC_DEFINE(MpString, MpStringT<false>)
TESSERA_TC_DEFINE(MpMessage, MpMessageT<false>)
TESSERA_TC_DEFINE(MpVarintSplit, MpVarintT<true>)
TESSERA_TC_DEFINE(MpPackedVarintSplit, MpPackedVarintT<true>)
TESSERA_TC_DEFINE(MpFixedSplit, MpFixedT<true>)
TESSERA_TC_DEFINE(MpPackedFixedSplit, MpPackedFixedT<true>)
TESSERA_TC_DEFINE(MpStringSplit, MpStringT<true>)
TESSERA_TC_DEFINE(MpMessageSplit, MpMessageT<true>)

}  // namespace internal
}  // namespace tessera
