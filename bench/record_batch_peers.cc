/*
 * Encodes and decodes record batches as trees of plain, zero-initialized structs in a caller's
 * arena. One field list per message is expanded by several macro families, which give each message
 * its struct, sizer, writer, decoder and copier; a new field kind needs an entry in every family.
 * A tree comes from wire bytes through DecodePlain or from a generated batch through CopyToPlain.
 * ByteSize then walks it and stores each message's size in its node, and Write reads those sizes
 * for the length prefixes, so ByteSize has to run before Write and again after any change to the
 * tree.
 */
#include "bench/record_batch_peers.h"

#include <cstring>
#include <type_traits>

#include "bench/record_batch_peers_fields.h"

namespace mv_bench {
namespace {

// ---------------------------------------------------------------------------
// Storage.

struct Str {
  // Points at bytes in the arena, without a terminator; all zeros is the empty string.
  const char* data;
  uint32_t size;
};

// Elements stored inline, grown by doubling in the arena.
template <typename T>
struct Array {
  // All zeros is a valid empty array, so clearing the enclosing struct is all the construction it
  // needs.
  T* data;
  int32_t size;
  int32_t capacity;

  // Sets the capacity to exactly n and never shrinks. The old block is not freed but stays in the
  // arena, and pointers to elements go stale when they move.
  void Reserve(int32_t n, tessera::Arena* arena) {
    if (n <= capacity) return;
    T* fresh = static_cast<T*>(arena->AllocateAligned(sizeof(T) * static_cast<size_t>(n)));
    // A new array has a null data pointer, which must not reach memcpy even for zero bytes.
    if (size > 0)
      std::memcpy(static_cast<void*>(fresh), data, sizeof(T) * static_cast<size_t>(size));
    data = fresh;
    capacity = n;
  }
  T* Add(tessera::Arena* arena) {
    // Capacity goes 4, 8, 16 and so on: the fifth Add on an array of 4 reserves 8 and copies four
    // elements.
    if (size == capacity) Reserve(capacity == 0 ? 4 : 2 * capacity, arena);
    T* e = &data[size++];
    // Reserve leaves new slots uncleared, and the decoders and copiers expect has bits, pointers
    // and arrays to start at zero.
    std::memset(static_cast<void*>(e), 0, sizeof(T));
    return e;
  }
  const T* begin() const { return data; }
  const T* end() const { return data + size; }
};

Str CopyString(std::string_view s, tessera::Arena* arena) {
  // Rounds the request up to a multiple of 8: 5 bytes ask for 8, 13 ask for 16, and 0 stays 0. The
  // padding is not cleared and is not counted in size.
  char* data = static_cast<char*>(arena->AllocateAligned((s.size() + 7) & ~size_t{7}));
  std::memcpy(data, s.data(), s.size());
  return {data, static_cast<uint32_t>(s.size())};
}

template <typename T>
T* New(tessera::Arena* arena) {
  // Elements are made by memset and moved by memcpy, with no constructor or destructor run, which
  // only trivially copyable types allow.
  static_assert(std::is_trivially_copyable_v<T>);
  T* p = static_cast<T*>(arena->AllocateAligned((sizeof(T) + 7) & ~size_t{7}));
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  return p;
}

// ---------------------------------------------------------------------------
// Wire helpers.

constexpr uint32_t Tag(uint32_t number, uint32_t wire) { return number << 3 | wire; }
// The wire type takes the low three bits, so one 7-bit group holds numbers up to 15 and two hold
// up to 2047. Field 15 with wire type 2 is tag 122, one byte; field 16 is 130, two bytes.
constexpr size_t TagSize(uint32_t number) { return number < 16 ? 1 : number < 2048 ? 2 : 3; }

// Or-ing in 1 avoids __builtin_clzll(0), which is undefined, and gives zero its one byte. For 300,
// which has 9 bits, (9 + 6) / 7 is 2; a full 64-bit value takes 10.
inline size_t VarintSize(uint64_t v) {
  // One byte per started group of seven bits.
  return static_cast<size_t>((64 - __builtin_clzll(v | 1) + 6) / 7);
}

// Writes seven bits at a time, lowest first, with the high bit set on all but the last byte: 300
// becomes AC 02. There is no bounds check, so the buffer must have been sized beforehand.
inline uint8_t* Varint(uint64_t v, uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The tag is a template argument, so the choice of length is made at compile time. Tag 130 is
// written as 82 01.
template <uint32_t kTag>
inline uint8_t* WriteTag(uint8_t* p) {
  if constexpr (kTag < 0x80) {
    *p = static_cast<uint8_t>(kTag);
    return p + 1;
  } else {
    // Two bytes hold 14 bits, so a field number above 2047 fails to compile here, although TagSize
    // would count three bytes for it.
    static_assert(kTag < (1u << 14));
    p[0] = static_cast<uint8_t>(kTag | 0x80);
    p[1] = static_cast<uint8_t>(kTag >> 7);
    return p + 2;
  }
}

// A cursor over borrowed input. It is passed by value to DecodeTo, so decoding a nested message
// does not move the parent's cursor, which Bytes has already put past the payload.
struct Reader {
  const char* p;
  const char* end;

  bool Varint(uint64_t* out) {
    uint64_t v = 0;
    // Allows ten bytes, with shifts 0 to 63; a tenth byte that still has its high bit set makes
    // the read fail. On failure *out is left alone, but p may have moved.
    for (int shift = 0; shift < 70; shift += 7) {
      if (p >= end) return false;
      const uint8_t b = static_cast<uint8_t>(*p++);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) {
        *out = v;
        return true;
      }
    }
    return false;
  }
  bool Bytes(std::string_view* out) {
    uint64_t n;
    // Compares the length with what is left instead of forming p + n first, since a huge n would
    // overflow the pointer.
    if (!Varint(&n) || n > static_cast<uint64_t>(end - p)) return false;
    *out = std::string_view(p, n);
    p += n;
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The plain types.

#define MV_BIT(kind, n, name, arg) k_##name,
// Pastes the row's kind onto a prefix to choose the macro for it; the size, write, decode and copy
// families dispatch the same way.
#define MV_DECL(kind, n, name, arg) MV_DECL_##kind(name, arg)
#define MV_DECL_I32(name, arg) int32_t name;
#define MV_DECL_ENUM(name, arg) int32_t name;
#define MV_DECL_I64(name, arg) int64_t name;
#define MV_DECL_U32(name, arg) uint32_t name;
#define MV_DECL_U64(name, arg) uint64_t name;
#define MV_DECL_BOOL(name, arg) bool name;
#define MV_DECL_F64(name, arg) double name;
#define MV_DECL_STR(name, arg) Str name;
#define MV_DECL_RSTR(name, arg) Array<Str> name;
// Naming the type as struct arg lets a message point to one that is defined further down.
#define MV_DECL_MSG(name, arg) struct arg* name;
#define MV_DECL_EXT(name, arg) struct arg* name;
#define MV_DECL_RMSG(name, arg) Array<struct arg> name;

// Bits in has follow the order of the list, not the field numbers. Repeated fields take a bit too,
// though none sets it, so a message can have at most 32 rows. cached_size is mutable because
// SizeOf fills it in through a const reference.
#define MV_STRUCT(Plain, Gen, LIST)    \
  struct Plain {                       \
    enum : int { LIST(MV_BIT) kNone }; \
    uint32_t has;                      \
    mutable uint32_t cached_size;      \
    LIST(MV_DECL)                      \
  };
MV_PEER_TYPES(MV_STRUCT)

namespace {

// Reaches the enumerator through the object, so the macro need not know the struct's type; it
// expects a reference named p in scope.
#define MV_HAS(name) ((p.has >> p.k_##name) & 1)

// Sizes.
#define MV_SIZE(kind, n, name, arg) MV_SIZE_##kind(n, name)
// Negative values are sign-extended to 64 bits, so -1 takes ten bytes plus the tag. The writer
// widens in the same way, and the two must agree.
#define MV_SIZE_I32(n, name) \
  if (MV_HAS(name)) total += TagSize(n) + VarintSize(static_cast<uint64_t>(int64_t{p.name}));
#define MV_SIZE_ENUM MV_SIZE_I32
#define MV_SIZE_I64(n, name) \
  if (MV_HAS(name)) total += TagSize(n) + VarintSize(static_cast<uint64_t>(p.name));
#define MV_SIZE_U32 MV_SIZE_I64
#define MV_SIZE_U64 MV_SIZE_I64
#define MV_SIZE_BOOL(n, name) \
  if (MV_HAS(name)) total += TagSize(n) + 1;
#define MV_SIZE_F64(n, name) \
  if (MV_HAS(name)) total += TagSize(n) + 8;
#define MV_SIZE_STR(n, name) \
  if (MV_HAS(name)) total += TagSize(n) + VarintSize(p.name.size) + p.name.size;
// Repeated fields go by their elements, not a has bit; an empty string still costs its tag and a
// zero length byte.
#define MV_SIZE_RSTR(n, name) \
  for (const Str& s : p.name) total += TagSize(n) + VarintSize(s.size) + s.size;
// The recursive call also stores the child's size in the child. A child of 200 bytes in field 5
// adds 1 + 2 + 200 = 203.
#define MV_SIZE_MSG(n, name)                 \
  if (MV_HAS(name)) {                        \
    const size_t s = SizeOf(*p.name);        \
    total += TagSize(n) + VarintSize(s) + s; \
  }
#define MV_SIZE_EXT MV_SIZE_MSG
#define MV_SIZE_RMSG(n, name)                \
  for (const auto& e : p.name) {             \
    const size_t s = SizeOf(e);              \
    total += TagSize(n) + VarintSize(s) + s; \
  }

// Writes.
#define MV_WRITE(kind, n, name, arg) MV_WRITE_##kind(n, name)
#define MV_WRITE_I32(n, name)                                  \
  if (MV_HAS(name)) {                                          \
    out = WriteTag<Tag(n, 0)>(out);                            \
    out = Varint(static_cast<uint64_t>(int64_t{p.name}), out); \
  }
#define MV_WRITE_ENUM MV_WRITE_I32
#define MV_WRITE_I64(n, name)                         \
  if (MV_HAS(name)) {                                 \
    out = WriteTag<Tag(n, 0)>(out);                   \
    out = Varint(static_cast<uint64_t>(p.name), out); \
  }
#define MV_WRITE_U32 MV_WRITE_I64
#define MV_WRITE_U64 MV_WRITE_I64
#define MV_WRITE_BOOL(n, name)      \
  if (MV_HAS(name)) {               \
    out = WriteTag<Tag(n, 0)>(out); \
    *out++ = p.name ? 1 : 0;        \
  }
// Copies the double in host byte order, which is the wire's order on a little-endian machine.
#define MV_WRITE_F64(n, name)       \
  if (MV_HAS(name)) {               \
    out = WriteTag<Tag(n, 1)>(out); \
    std::memcpy(out, &p.name, 8);   \
    out += 8;                       \
  }
#define MV_WRITE_BYTES(n, s)            \
  out = WriteTag<Tag(n, 2)>(out);       \
  out = Varint((s).size, out);          \
  std::memcpy(out, (s).data, (s).size); \
  out += (s).size;
#define MV_WRITE_STR(n, name) \
  if (MV_HAS(name)) {         \
    MV_WRITE_BYTES(n, p.name) \
  }
#define MV_WRITE_RSTR(n, name)  \
  for (const Str& s : p.name) { \
    MV_WRITE_BYTES(n, s)        \
  }
// Uses the size stored by SizeOf rather than measuring the subtree again at each level. If the
// node changed since then, the prefix would not match the bytes that follow.
#define MV_WRITE_MSG(n, name)               \
  if (MV_HAS(name)) {                       \
    out = WriteTag<Tag(n, 2)>(out);         \
    out = Varint(p.name->cached_size, out); \
    out = WriteTo(*p.name, out);            \
  }
#define MV_WRITE_EXT MV_WRITE_MSG
#define MV_WRITE_RMSG(n, name)        \
  for (const auto& e : p.name) {      \
    out = WriteTag<Tag(n, 2)>(out);   \
    out = Varint(e.cached_size, out); \
    out = WriteTo(e, out);            \
  }

// Decoding: one case per field.
#define MV_DECODE(kind, n, name, arg) MV_DECODE_##kind(n, name, arg)
// The has bit is set even for a value of 0, so an explicit zero is written back. A repeated
// occurrence overwrites the earlier one, and the cast to int32_t turns a ten-byte -1 back into -1.
#define MV_DECODE_VARINT(n, name, type)   \
  case Tag(n, 0): {                       \
    uint64_t v;                           \
    if (!r.Varint(&v)) return false;      \
    p->name = static_cast<type>(v);       \
    p->has |= uint32_t{1} << p->k_##name; \
    break;                                \
  }
#define MV_DECODE_I32(n, name, arg) MV_DECODE_VARINT(n, name, int32_t)
#define MV_DECODE_ENUM(n, name, arg) MV_DECODE_VARINT(n, name, int32_t)
#define MV_DECODE_I64(n, name, arg) MV_DECODE_VARINT(n, name, int64_t)
#define MV_DECODE_U32(n, name, arg) MV_DECODE_VARINT(n, name, uint32_t)
#define MV_DECODE_U64(n, name, arg) MV_DECODE_VARINT(n, name, uint64_t)
#define MV_DECODE_BOOL(n, name, arg) MV_DECODE_VARINT(n, name, bool)
#define MV_DECODE_F64(n, name, arg)       \
  case Tag(n, 1):                         \
    if (r.end - r.p < 8) return false;    \
    std::memcpy(&p->name, r.p, 8);        \
    r.p += 8;                             \
    p->has |= uint32_t{1} << p->k_##name; \
    break;
// Copies the bytes into the arena, so the tree does not depend on the input buffer. A second
// occurrence replaces the first, whose copy stays in the arena.
#define MV_DECODE_STR(n, name, arg)       \
  case Tag(n, 2): {                       \
    std::string_view s;                   \
    if (!r.Bytes(&s)) return false;       \
    p->name = CopyString(s, arena);       \
    p->has |= uint32_t{1} << p->k_##name; \
    break;                                \
  }
#define MV_DECODE_RSTR(n, name, arg)            \
  case Tag(n, 2): {                             \
    std::string_view s;                         \
    if (!r.Bytes(&s)) return false;             \
    *p->name.Add(arena) = CopyString(s, arena); \
    break;                                      \
  }
// Reuses an existing node, so a second occurrence merges into the first: its scalars overwrite and
// its repeated fields append.
#define MV_DECODE_MSG(n, name, arg)                                                     \
  case Tag(n, 2): {                                                                     \
    std::string_view s;                                                                 \
    if (!r.Bytes(&s)) return false;                                                     \
    if (p->name == nullptr) p->name = New<arg>(arena);                                  \
    if (!DecodeTo(Reader{s.data(), s.data() + s.size()}, p->name, arena)) return false; \
    p->has |= uint32_t{1} << p->k_##name;                                               \
    break;                                                                              \
  }
#define MV_DECODE_EXT MV_DECODE_MSG
// The pointer from Add stays good during the nested call, because that call fills only the new
// element and its own arrays; the next Add to this array may move it.
#define MV_DECODE_RMSG(n, name, arg)                                                               \
  case Tag(n, 2): {                                                                                \
    std::string_view s;                                                                            \
    if (!r.Bytes(&s)) return false;                                                                \
    if (!DecodeTo(Reader{s.data(), s.data() + s.size()}, p->name.Add(arena), arena)) return false; \
    break;                                                                                         \
  }

// Copies from the generated classes.
#define MV_COPY(kind, n, name, arg) MV_COPY_##kind(name, arg)
#define MV_COPY_NUMBER(name, type)         \
  if (m.has_##name()) {                    \
    p->name = static_cast<type>(m.name()); \
    p->has |= uint32_t{1} << p->k_##name;  \
  }
#define MV_COPY_I32(name, arg) MV_COPY_NUMBER(name, int32_t)
#define MV_COPY_ENUM(name, arg) MV_COPY_NUMBER(name, int32_t)
#define MV_COPY_I64(name, arg) MV_COPY_NUMBER(name, int64_t)
#define MV_COPY_U32(name, arg) MV_COPY_NUMBER(name, uint32_t)
#define MV_COPY_U64(name, arg) MV_COPY_NUMBER(name, uint64_t)
#define MV_COPY_BOOL(name, arg) MV_COPY_NUMBER(name, bool)
#define MV_COPY_F64(name, arg) MV_COPY_NUMBER(name, double)
#define MV_COPY_STR(name, arg)             \
  if (m.has_##name()) {                    \
    p->name = CopyString(m.name(), arena); \
    p->has |= uint32_t{1} << p->k_##name;  \
  }
// Reserves the exact count first, so the Adds that follow never regrow the array or leave old
// blocks in the arena.
#define MV_COPY_RSTR(name, arg)            \
  p->name.Reserve(m.name##_size(), arena); \
  for (const std::string& s : m.name()) *p->name.Add(arena) = CopyString(s, arena);
#define MV_COPY_MSG(name, arg)            \
  if (m.has_##name()) {                   \
    p->name = New<arg>(arena);            \
    CopyInto(m.name(), p->name, arena);   \
    p->has |= uint32_t{1} << p->k_##name; \
  }
// Differs from MSG only in how the generated class is read; once copied, an extension is sized and
// written as an ordinary sub-message.
#define MV_COPY_EXT(name, arg)                                    \
  if (m.HasExtension(MV_PEER_NS_A::name)) {                       \
    p->name = New<arg>(arena);                                    \
    CopyInto(m.GetExtension(MV_PEER_NS_A::name), p->name, arena); \
    p->has |= uint32_t{1} << p->k_##name;                         \
  }
#define MV_COPY_RMSG(name, arg)            \
  p->name.Reserve(m.name##_size(), arena); \
  for (const auto& e : m.name()) CopyInto(e, p->name.Add(arena), arena);

// Declares the four overloads for all messages before any is defined, so that bodies can call
// those of a message listed later.
#define MV_DECLARE(Plain, Gen, LIST)                        \
  size_t SizeOf(const Plain& p);                            \
  uint8_t* WriteTo(const Plain& p, uint8_t* out);           \
  bool DecodeTo(Reader r, Plain* p, tessera::Arena* arena); \
  void CopyInto(const Gen& m, Plain* p, tessera::Arena* arena);
MV_PEER_TYPES(MV_DECLARE)

#define MV_DEFINE(Plain, Gen, LIST)                                           \
  size_t SizeOf(const Plain& p) {                                             \
    size_t total = 0;                                                         \
    LIST(MV_SIZE)                                                             \
    p.cached_size = static_cast<uint32_t>(total);                             \
    return total;                                                             \
  }                                                                           \
  uint8_t* WriteTo(const Plain& p, uint8_t* out) {                            \
    LIST(MV_WRITE)                                                            \
    return out;                                                               \
  }                                                                           \
  bool DecodeTo(Reader r, Plain* p, [[maybe_unused]] tessera::Arena* arena) { \
    while (r.p < r.end) {                                                     \
      uint64_t tag;                                                           \
      if (!r.Varint(&tag)) return false;                                      \
      switch (tag) {                                                          \
        LIST(MV_DECODE)                                                       \
        default:                                                              \
          return false;                                                       \
      }                                                                       \
    }                                                                         \
    return true;                                                              \
  }                                                                           \
  void CopyInto(const Gen& m, Plain* p, [[maybe_unused]] tessera::Arena* arena) { LIST(MV_COPY) }
MV_PEER_TYPES(MV_DEFINE)

}  // namespace

// Strings are copied as well, so the source batch may be a temporary; only the arena has to
// outlive the result.
const PlainBatch* CopyToPlain(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch& batch,
                              tessera::Arena* arena) {
  auto* p = New<PlainBatch>(arena);
  CopyInto(batch, p, arena);
  return p;
}

size_t ByteSize(const PlainBatch& batch) { return SizeOf(batch); }

// Needs room for the number of bytes ByteSize returned, and returns the position just past the
// last one.
uint8_t* Write(const PlainBatch& batch, uint8_t* out) { return WriteTo(batch, out); }

// Returns null on truncated input and on any tag missing from the lists, including a known field
// number with another wire type; unknown fields are not skipped. Empty input gives a batch with
// nothing set, not null. After a failure the partial tree stays in the arena.
const PlainBatch* DecodePlain(std::string_view bytes, tessera::Arena* arena) {
  auto* p = New<PlainBatch>(arena);
  return DecodeTo(Reader{bytes.data(), bytes.data() + bytes.size()}, p, arena) ? p : nullptr;
}

}  // namespace mv_bench
