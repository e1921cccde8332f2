// The parse context: the one reader of wire-format bytes.
//
// EpsCopyInputStream presents flat or chunked input as a buffer that may
// always be read kSlopBytes (16) past the current position, so that field
// parsers decode tags and varints without bounds checks. Chunks over 16
// bytes are read in place; small chunks and the joints between chunks go
// through a 32-byte patch buffer that holds the last 16 bytes of one chunk
// followed by the first 16 of the next. Only the out-of-line operations
// cross into the next chunk.
//
// ParseContext adds the stack of nested length limits (as tokens that
// PushLimit returns and PopLimit takes back), the recursion and group
// depths, and the flags that parsers report back to the entry points. The
// end of a parse is read from LastTag: 0 ended at a limit, 1 at the end of
// input, anything else is a zero tag (0xFFFFFFFF) or an end-group tag minus
// one.
//
// A context lives on the caller's stack for one parse and is used by one
// thread. The input must stay unchanged and alive for the parse, and also
// afterwards for fields that alias it. Every failure is a null position;
// nothing is logged.
#ifndef TESSERA_WIRE_PARSE_CONTEXT_H_
#define TESSERA_WIRE_PARSE_CONTEXT_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "keel/cord/cord.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/io/zero_copy_stream.h"

namespace strings {
class ByteSink;
}  // namespace strings

namespace tessera {

class Arena;
class DescriptorPool;
class MessageFactory;

namespace internal {

class ParseContext;
struct ArenaStringPtr;

// Verifies the bytes of one message up to the context's limit (a group: up
// to its end tag); the position after them, or null.
using LazyEagerVerifyFnType = const char* (*)(const char* ptr, ParseContext* ctx);

inline uint64_t UnalignedLoad64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t UnalignedLoad32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A varint of at most 10 bytes at `p` (at least 10 readable), the low 64
// bits kept: {position after it, value}, or {null, 0} when the tenth byte
// still has its high bit set. The first eight bytes are taken at once.
inline std::pair<const char*, uint64_t> ParseVarint64Word(const char* p) {
  uint64_t word = UnalignedLoad64(p);
  const uint64_t stops = ~word & 0x8080808080808080u;
  uint64_t bytes_mask = ~uint64_t{0};
  if (stops != 0) {
    const int bits = __builtin_ctzll(stops) + 1;  // through the last byte's bit 7
    if (bits < 64) bytes_mask = (uint64_t{1} << bits) - 1;
  }
  // The seven low bits of each byte, packed: pairs, pairs of pairs, halves.
  word &= bytes_mask & 0x7f7f7f7f7f7f7f7fu;
  word = (word & 0x007f007f007f007fu) | (word & 0x7f007f007f007f00u) >> 1;
  word = (word & 0x00003fff00003fffu) | (word & 0x3fff00003fff0000u) >> 2;
  word = (word & 0x000000000fffffffu) | (word & 0x0fffffff00000000u) >> 4;
  if (stops != 0) return {p + (__builtin_ctzll(stops) >> 3) + 1, word};
  const uint64_t ninth = static_cast<uint8_t>(p[8]);
  word |= (ninth & 0x7f) << 56;
  if (ninth < 0x80) return {p + 9, word};
  const uint64_t tenth = static_cast<uint8_t>(p[9]);
  if (tenth >= 0x80) return {nullptr, 0};
  return {p + 10, word | tenth << 63};
}

// Decoding slow paths, continuing after the bytes the inline parts took.
// {position after the value, value}; {null, 0} when malformed.
std::pair<const char*, uint32_t> ReadTagFallback(const char* p, uint32_t res);
std::pair<const char*, uint64_t> VarintParseSlow64(const char* p, uint32_t res);
std::pair<const char*, uint32_t> VarintParseSlow32(const char* p, uint32_t res);
std::pair<const char*, int32_t> ReadSizeFallback(const char* p, uint32_t res);

// A tag of at most 5 bytes (a fifth byte with its high bit set fails).
inline const char* ReadTag(const char* p, uint32_t* out) {
  uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 128) {
    *out = res;
    return p + 1;
  }
  const uint32_t second = static_cast<uint8_t>(p[1]);
  res += (second - 1) << 7;
  if (second < 128) {
    *out = res;
    return p + 2;
  }
  const auto tmp = ReadTagFallback(p, res);
  *out = tmp.second;
  return tmp.first;
}

// A varint of at most 10 bytes; the low 64 or 32 bits are kept.
inline const char* VarintParse(const char* p, uint64_t* out) {
  const uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 128) {
    *out = res;
    return p + 1;
  }
  const auto tmp = VarintParseSlow64(p, res);
  *out = tmp.second;
  return tmp.first;
}
inline const char* VarintParse(const char* p, uint32_t* out) {
  const uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 128) {
    *out = res;
    return p + 1;
  }
  const auto tmp = VarintParseSlow32(p, res);
  *out = tmp.second;
  return tmp.first;
}

// A length prefix: at most 5 bytes and at most kMaxLengthPrefix. Sets *pp
// to null when invalid.
inline int32_t ReadSize(const char** pp) {
  const char* p = *pp;
  const uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 128) {
    *pp = p + 1;
    return static_cast<int32_t>(res);
  }
  const auto tmp = ReadSizeFallback(p, res);
  *pp = tmp.first;
  return tmp.second;
}

class EpsCopyInputStream {
 public:
  static constexpr int kSlopBytes = 16;
  static constexpr int kPatchBufferSize = 2 * kSlopBytes;
  // INT_MAX - 16: longer length prefixes are invalid.
  static constexpr int kMaxLengthPrefix = 0x7fffffef;
  // Strings are reserved in advance only up to this many bytes.
  static constexpr int kSafeStringSize = 50000000;

  explicit EpsCopyInputStream(bool enable_aliasing)
      : aliasing_(enable_aliasing ? kOnPatch : kNoAliasing) {}
  EpsCopyInputStream(const EpsCopyInputStream&) = delete;
  EpsCopyInputStream& operator=(const EpsCopyInputStream&) = delete;

  // Gives the bytes after `ptr` that were taken from the stream back to it.
  void BackUp(const char* ptr);

  // Limits the parse to `limit` bytes from `ptr`; the token for PopLimit.
  int PushLimit(const char* ptr, int limit) {
    limit += static_cast<int>(ptr - buffer_end_);
    limit_end_ = buffer_end_ + (std::min)(0, limit);
    const int old_limit = limit_;
    limit_ = limit;
    return old_limit - limit;
  }
  // Restores the enclosing limit; false unless the parse ended at the limit.
  [[nodiscard]] bool PopLimit(int delta) {
    limit_ += delta;
    if (!EndedAtLimit()) return false;
    limit_end_ = buffer_end_ + (std::min)(0, limit_);
    return true;
  }

  [[nodiscard]] const char* Skip(const char* ptr, int size) {
    if (size <= buffer_end_ + kSlopBytes - ptr) return ptr + size;
    return SkipFallback(ptr, size);
  }
  [[nodiscard]] const char* ReadString(const char* ptr, int size, std::string* s) {
    if (size <= buffer_end_ + kSlopBytes - ptr) {
      s->assign(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return ReadStringFallback(ptr, size, s);
  }
  [[nodiscard]] const char* AppendString(const char* ptr, int size, std::string* s) {
    if (size <= buffer_end_ + kSlopBytes - ptr) {
      s->append(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return AppendStringFallback(ptr, size, s);
  }
  [[nodiscard]] const char* ReadCord(const char* ptr, int size, keel::Cord* cord) {
    if (size <= std::min<int>(static_cast<int>(buffer_end_ + kSlopBytes - ptr), 512)) {
      *cord = std::string_view(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return ReadCordFallback(ptr, size, cord);
  }
  [[nodiscard]] const char* ReadStringPiece(const char* ptr, int size, StringPieceField* field);
  // A length prefix and its bytes into a string field of a message on
  // `arena` (not null). A mutable string with enough capacity is reused;
  // otherwise a new arena string is installed and the old one left to the
  // arena. Payloads up to kSafeStringSize are sized from the prefix at once.
  [[nodiscard]] const char* ReadArenaString(const char* ptr, ArenaStringPtr* field, Arena* arena);
  [[nodiscard]] const char* ReadArenaStringImpl(const char* ptr, ArenaStringPtr* field,
                                                Arena* arena, bool field_is_default);
  // Appends every byte up to the current limit to `sink`.
  [[nodiscard]] const char* ReadRestToByteSink(const char* ptr, strings::ByteSink* sink);

  template <typename T>
  [[nodiscard]] const char* ReadPackedFixed(const char* ptr, int size, RepeatedField<T>* out);
  // Reads a length prefix and the varints up to exactly that length,
  // passing each (as uint64_t) to `add`.
  template <typename Add>
  [[nodiscard]] const char* ReadPackedVarint(const char* ptr, Add add);

  // The last tag minus one (see the file comment).
  uint32_t LastTag() const { return last_tag_minus_1_; }
  bool ConsumeEndGroup(uint32_t start_tag) {
    const bool res = last_tag_minus_1_ == start_tag;
    last_tag_minus_1_ = 0;
    return res;
  }
  bool EndedAtLimit() const { return last_tag_minus_1_ == 0; }
  bool EndedAtEndOfStream() const { return last_tag_minus_1_ == 1; }
  void SetLastTag(uint32_t tag) { last_tag_minus_1_ = tag - 1; }
  void SetEndOfStream() { last_tag_minus_1_ = 1; }
  bool IsExceedingLimit(const char* ptr) const {
    return ptr > limit_end_ && (next_chunk_ == nullptr || ptr - buffer_end_ > limit_);
  }
  bool AliasingEnabled() const { return aliasing_ != kNoAliasing; }
  // Bytes from `ptr` to the current limit.
  int BytesUntilLimit(const char* ptr) const {
    return limit_ + static_cast<int>(buffer_end_ - ptr);
  }
  bool DataAvailable(const char* ptr) const { return ptr < limit_end_; }
  // Whether `size` bytes from `ptr` can be read from the buffer as it is.
  bool InBuffer(const char* ptr, int size) const { return size <= buffer_end_ + kSlopBytes - ptr; }
  // The end of what lies both in the current buffer and within the current
  // limit: bytes before it can be read without the done test.
  const char* LimitEnd() const { return limit_end_; }
  // For aliasing parses: the caller's copy of the bytes at `ptr`.
  const char* AliasedPointer(const char* ptr) const {
    if (aliasing_ == kNoDelta) return ptr;
    // The delta is an address difference taken modulo 2^64 (the copy may
    // lie below the patch buffer): added as an integer, not as a pointer
    // offset that would have to stay within one object.
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(ptr) + aliasing_);
  }
  // For aliasing parses: the caller's copy of the `size` bytes at `ptr`
  // when they lie in the buffer and within the limit; else null.
  const char* AliasedBytes(const char* ptr, int size) const {
    if (aliasing_ < kNoDelta || size > buffer_end_ + kSlopBytes - ptr ||
        size > BytesUntilLimit(ptr)) {
      return nullptr;
    }
    return AliasedPointer(ptr);
  }

 protected:
  // The done test of the parse loops; may set *ptr to null (input ended
  // before the limit).
  bool DoneWithCheck(const char** ptr, int depth) {
    if (*ptr < limit_end_) return false;
    const int overrun = static_cast<int>(*ptr - buffer_end_);
    if (overrun == limit_) {
      if (overrun > 0 && next_chunk_ == nullptr) *ptr = nullptr;
      return true;
    }
    const auto res = DoneFallback(overrun, depth);
    *ptr = res.first;
    return res.second;
  }

  const char* InitFrom(std::string_view flat);
  const char* InitFrom(io::ZeroCopyInputStream* zcis);

 private:
  enum : uintptr_t { kNoAliasing = 0, kOnPatch = 1, kNoDelta = 2 };

  std::pair<const char*, bool> DoneFallback(int overrun, int depth);
  // The next buffer, or null at the end of the input (leaving limits alone).
  const char* NextBuffer(int overrun, int depth);
  // The next buffer with the limits moved on; null at the end of input.
  const char* Next();
  bool NextStreamChunk(const void** data);
  // Whether the message visibly ends within the 16 bytes at `begin`.
  static bool ParseEndsInSlopRegion(const char* begin, int overrun, int depth);

  const char* SkipFallback(const char* ptr, int size);
  const char* ReadStringFallback(const char* ptr, int size, std::string* s);
  const char* AppendStringFallback(const char* ptr, int size, std::string* s);
  const char* ReadCordFallback(const char* ptr, int size, keel::Cord* cord);
  // Copies `size` bytes, across chunks when needed, to `dst`.
  const char* CopyBytes(const char* ptr, int size, char* dst);
  // Consumes `size` bytes across chunks, handing each piece to `append`.
  template <typename A>
  const char* AppendSize(const char* ptr, int size, const A& append);
  // Takes a fresh first chunk after bytes were read from the stream directly.
  const char* InitFromStreamAfterDirectRead();

  template <typename Add>
  static const char* ReadPackedVarintArray(const char* ptr, const char* end, Add add) {
    while (ptr < end) {
      uint64_t varint;
      ptr = VarintParse(ptr, &varint);
      if (ptr == nullptr) return nullptr;
      add(varint);
    }
    return ptr;
  }

  const char* limit_end_;
  const char* buffer_end_;
  const char* next_chunk_;
  int size_;
  int limit_;
  io::ZeroCopyInputStream* zcis_ = nullptr;
  char patch_buffer_[kPatchBufferSize] = {};
  uintptr_t aliasing_;
  uint32_t last_tag_minus_1_ = 0;
  int overall_limit_ = INT_MAX;
};

template <typename A>
const char* EpsCopyInputStream::AppendSize(const char* ptr, int size, const A& append) {
  int chunk_size = static_cast<int>(buffer_end_ + kSlopBytes - ptr);
  do {
    if (next_chunk_ == nullptr) return nullptr;
    append(ptr, chunk_size);
    ptr += chunk_size;
    size -= chunk_size;
    if (limit_ <= kSlopBytes) return nullptr;
    ptr = Next();
    if (ptr == nullptr) return nullptr;
    ptr += kSlopBytes;
    chunk_size = static_cast<int>(buffer_end_ + kSlopBytes - ptr);
  } while (size > chunk_size);
  append(ptr, size);
  return ptr + size;
}

template <typename T>
const char* EpsCopyInputStream::ReadPackedFixed(const char* ptr, int size, RepeatedField<T>* out) {
  if (ptr == nullptr) return nullptr;
  constexpr int kElem = static_cast<int>(sizeof(T));
  int nbytes = static_cast<int>(buffer_end_ + kSlopBytes - ptr);
  while (size > nbytes) {
    const int num = nbytes / kElem;
    const int block_size = num * kElem;
    if (num > 0) {
      out->Reserve(out->size() + num);
      std::memcpy(out->AddNAlreadyReserved(num), ptr, static_cast<size_t>(block_size));
    }
    size -= block_size;
    if (limit_ <= kSlopBytes) return nullptr;
    ptr = Next();
    if (ptr == nullptr) return nullptr;
    ptr += kSlopBytes - (nbytes - block_size);
    nbytes = static_cast<int>(buffer_end_ + kSlopBytes - ptr);
  }
  const int num = size / kElem;
  const int block_size = num * kElem;
  if (num > 0) {
    out->Reserve(out->size() + num);
    std::memcpy(out->AddNAlreadyReserved(num), ptr, static_cast<size_t>(block_size));
  }
  ptr += block_size;
  if (size != block_size) return nullptr;
  return ptr;
}

template <typename Add>
const char* EpsCopyInputStream::ReadPackedVarint(const char* ptr, Add add) {
  int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  int chunk_size = static_cast<int>(buffer_end_ - ptr);
  while (size > chunk_size) {
    ptr = ReadPackedVarintArray(ptr, buffer_end_, add);
    if (ptr == nullptr) return nullptr;
    const int overrun = static_cast<int>(ptr - buffer_end_);
    if (size - chunk_size <= kSlopBytes) {
      // The rest lies in the slop bytes: decode it from a zero-padded copy
      // so that a varint running past the length cannot read further.
      char buf[kSlopBytes + 10] = {};
      std::memcpy(buf, buffer_end_, kSlopBytes);
      const char* end = buf + (size - chunk_size);
      const char* res = ReadPackedVarintArray(buf + overrun, end, add);
      if (res == nullptr || res != end) return nullptr;
      return buffer_end_ + (res - buf);
    }
    size -= overrun + chunk_size;
    if (limit_ <= kSlopBytes) return nullptr;
    ptr = Next();
    if (ptr == nullptr) return nullptr;
    ptr += overrun;
    chunk_size = static_cast<int>(buffer_end_ - ptr);
  }
  const char* end = ptr + size;
  ptr = ReadPackedVarintArray(ptr, end, add);
  return end == ptr ? ptr : nullptr;
}

class ParseContext : public EpsCopyInputStream {
 public:
  struct Data {
    const DescriptorPool* pool = nullptr;
    MessageFactory* factory = nullptr;
  };

  // Lazy-parse modes.
  enum LazyParseMode : int32_t { kLazyDefault = 0, kEagerParsing = 1, kLazyNested = 2 };

  // Over flat bytes or a zero-copy stream; *start receives the first
  // position to parse from.
  template <typename... T>
  ParseContext(int depth, bool aliasing, const char** start, T&&... args)
      : EpsCopyInputStream(aliasing), depth_(depth) {
    *start = InitFrom(std::forward<T>(args)...);
  }

  bool Done(const char** ptr) { return DoneWithCheck(ptr, group_depth_); }

  int depth() const { return depth_; }
  void set_depth(int depth) { depth_ = depth; }
  int group_depth() const { return group_depth_; }
  // Turns on the slop-region end test (coded-stream parses).
  void TrackCorrectEnding() { group_depth_ = 0; }

  Data& data() { return data_; }
  const Data& data() const { return data_; }

  LazyEagerVerifyFnType lazy_eager_verify_func() const { return lazy_eager_verify_func_; }
  void set_lazy_eager_verify_func(LazyEagerVerifyFnType func) { lazy_eager_verify_func_ = func; }
  bool check_required_fields() const { return check_required_fields_; }
  void set_check_required_fields(bool check) { check_required_fields_ = check; }
  bool missing_required_fields() const { return missing_required_fields_; }
  void SetMissingRequiredFields() { missing_required_fields_ = true; }
  bool lazy_flag() const { return lazy_flag_; }
  void set_lazy_flag(bool flag) { lazy_flag_ = flag; }
  bool non_canonical() const { return non_canonical_; }
  void SetNonCanonical() { non_canonical_ = true; }
  int32_t lazy_parse_mode() const { return lazy_parse_mode_; }
  void set_lazy_parse_mode(int32_t mode) { lazy_parse_mode_ = mode; }

  // Reads a length prefix, pushes it as the limit and takes one unit of
  // depth; null when the prefix is invalid or the depth is used up.
  [[nodiscard]] const char* ReadSizeAndPushLimitAndDepth(const char* ptr, int* old_limit) {
    const int size = ReadSize(&ptr);
    if (ptr == nullptr || depth_ <= 0) return nullptr;
    *old_limit = PushLimit(ptr, size);
    --depth_;
    return ptr;
  }

  // A length-delimited sub-message: its _InternalParse within the pushed
  // limit. Works for any class with _InternalParse(ptr, ctx).
  template <typename T>
  [[nodiscard]] const char* ParseMessage(T* msg, const char* ptr) {
    int old;
    ptr = ReadSizeAndPushLimitAndDepth(ptr, &old);
    if (ptr == nullptr) return nullptr;
    ptr = msg->_InternalParse(ptr, this);
    ++depth_;
    if (!PopLimit(old)) return nullptr;
    return ptr;
  }

  // A group whose start tag was read: `func` parses its body.
  template <typename Func>
  [[nodiscard]] const char* ParseGroupInlined(const char* ptr, uint32_t start_tag, Func&& func) {
    if (--depth_ < 0) {
      ++depth_;
      return nullptr;
    }
    ++group_depth_;
    ptr = func(ptr);
    --group_depth_;
    ++depth_;
    if (!ConsumeEndGroup(start_tag)) return nullptr;
    return ptr;
  }
  template <typename T>
  [[nodiscard]] const char* ParseGroup(T* msg, const char* ptr, uint32_t start_tag) {
    return ParseGroupInlined(ptr, start_tag,
                             [&](const char* p) { return msg->_InternalParse(p, this); });
  }

 private:
  int32_t depth_;
  int32_t group_depth_ = INT_MIN;
  Data data_;
  LazyEagerVerifyFnType lazy_eager_verify_func_ = nullptr;
  bool check_required_fields_ = true;
  bool missing_required_fields_ = false;
  bool lazy_flag_ = false;
  bool non_canonical_ = false;
  int32_t lazy_parse_mode_ = kLazyDefault;
};

// Append a field (tag number << 3 | wire type, then the value) in wire
// format to a string.
void WriteVarint(uint32_t number, uint64_t value, std::string* s);
void WriteLengthDelimited(uint32_t number, std::string_view value, std::string* s);

// The unknown fields of a lite message: their raw bytes appended to a
// string, or skipped when the string is null.
class UnknownFieldLiteSink {
 public:
  explicit UnknownFieldLiteSink(std::string* unknown) : unknown_(unknown) {}

  void AddVarint(uint32_t number, uint64_t value) {
    if (unknown_ != nullptr) WriteVarint(number, value, unknown_);
  }
  // Fields whose bytes are kept as they stand.
  void AddVerbatim(const char* begin, const char* end) {
    if (unknown_ != nullptr) unknown_->append(begin, static_cast<size_t>(end - begin));
  }
  void AddFixed64(uint32_t number, uint64_t value);
  void AddFixed32(uint32_t number, uint32_t value);
  const char* ParseLengthDelimited(uint32_t number, const char* ptr, ParseContext* ctx);
  const char* ParseGroup(uint32_t number, const char* ptr, ParseContext* ctx);

 private:
  std::string* unknown_;
};

// One field whose tag was read, by wire type, into `field_parser` (which has
// AddVarint, AddFixed64, AddFixed32, ParseLengthDelimited and ParseGroup).
// End-group tags never arrive here: WireFormatParser stops on them.
template <typename T>
const char* FieldParser(uint64_t tag, T& field_parser, const char* ptr, ParseContext* ctx) {
  const uint32_t number = static_cast<uint32_t>(tag >> 3);
  if (number == 0) return nullptr;
  switch (tag & 7) {
    case 0: {
      uint64_t value;
      ptr = VarintParse(ptr, &value);
      if (ptr == nullptr) return nullptr;
      field_parser.AddVarint(number, value);
      return ptr;
    }
    case 1:
      field_parser.AddFixed64(number, UnalignedLoad64(ptr));
      return ptr + 8;
    case 2:
      return field_parser.ParseLengthDelimited(number, ptr, ctx);
    case 3:
      return field_parser.ParseGroup(number, ptr, ctx);
    case 5:
      field_parser.AddFixed32(number, UnalignedLoad32(ptr));
      return ptr + 4;
    default:
      return nullptr;
  }
}

// Fields until the done test, a zero tag or an end-group tag (which becomes
// the last tag).
template <typename T>
const char* WireFormatParser(T& field_parser, const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = FieldParser(tag, field_parser, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

// A run of unknown fields of a lite message into their bytes: each field
// is kept in the form that decoding and re-encoding it would give, so fields
// already in that form are copied as they stand, many at once.
template <>
const char* WireFormatParser(UnknownFieldLiteSink& sink, const char* ptr, ParseContext* ctx);

// The fields from `ptr` on that end by `end` and are in the form
// re-encoding would give (tags and lengths of one or two bytes, minimal
// varints), stopping at the first that is not, at a group or end-group tag,
// or at a field number for which `stop(number)` holds. Returns the position
// after the last such field (`ptr` when there is none). Reads at most 12
// bytes past a field's start, so `end` must lie at least that far before the
// end of readable memory (the parse context's limit end does).
namespace scan_internal {
// Per wire type: the size of a fixed-width value, and whether the type may
// stand in a run (varint, fixed64, length-delimited, fixed32).
inline constexpr uint8_t kFixedSize[8] = {0, 8, 0, 0, 0, 4, 0, 0};
inline constexpr uint8_t kNotInRun[8] = {0, 0, 0, 1, 1, 0, 1, 1};
}  // namespace scan_internal

template <typename Stop>
inline const char* ScanVerbatimFields(const char* ptr, const char* end, Stop stop) {
  // Each field's length and form are worked out for every wire type at once
  // and the right ones kept by masks, so that a mix of fields costs no
  // mispredicted branch; only a field that ends the run branches.
  const auto mask = [](uint64_t b) { return uint64_t{0} - b; };
  while (ptr < end) {
    const uint64_t b0 = static_cast<uint8_t>(ptr[0]);
    const uint64_t b1 = static_cast<uint8_t>(ptr[1]);
    const uint64_t tag_two = b0 >> 7;
    const uint64_t wire_type = b0 & 7;
    // Field number 0, a second tag byte of 0, or a third tag byte.
    uint64_t bad = (b0 < 8) | (tag_two & ((b1 - 1) >= 0x7f)) | scan_internal::kNotInRun[wire_type];
    const char* const v = ptr + 1 + tag_two;
    // As a varint: up to eight bytes from the word, nine or ten otherwise;
    // the last byte of a longer one must not be zero, and a tenth may only
    // hold bit 63. The word is read at both places a value can start, so
    // that no load waits for the tag's length.
    const uint64_t word1 = UnalignedLoad64(ptr + 1);
    const uint64_t word2 = UnalignedLoad64(ptr + 2);
    const uint64_t word = tag_two != 0 ? word2 : word1;
    const uint64_t stops = ~word & 0x8080808080808080u;
    const uint64_t ninth = static_cast<uint8_t>(v[8]);
    const uint64_t beyond_eight = stops == 0;
    const uint64_t ten = beyond_eight & (ninth >> 7);
    const int stop_bit = __builtin_ctzll(stops | uint64_t{1} << 63);
    const uint64_t varint_size = static_cast<uint64_t>(stop_bit >> 3) + 1 + beyond_eight + ten;
    const uint64_t last =
        (ninth & mask(beyond_eight)) | ((word >> (stop_bit - 7)) & 0x7f & ~mask(beyond_eight));
    const uint64_t varint_bad =
        ((stop_bit > 7) & (last == 0)) | (ten & (static_cast<uint8_t>(v[9]) != 1));
    // As a length prefix of one or two bytes and its payload.
    const uint64_t l0 = word & 0xff;
    const uint64_t l1 = (word >> 8) & 0xff;
    const uint64_t length_two = l0 >> 7;
    const uint64_t length_size = 1 + length_two + l0 + (((l1 << 7) - 0x80) & mask(length_two));
    const uint64_t length_bad = length_two & ((l1 - 1) >= 0x7f);
    const uint64_t is_varint = wire_type == 0;
    const uint64_t is_length = wire_type == 2;
    bad |= (is_varint & varint_bad) | (is_length & length_bad);
    const uint64_t size = (varint_size & mask(is_varint)) | (length_size & mask(is_length)) |
                          scan_internal::kFixedSize[wire_type];
    if ((bad | (v > end) | (static_cast<uint64_t>(end - v) < size)) != 0 ||
        stop(static_cast<uint32_t>(((b0 & 0x7f) | ((b1 << 7) & mask(tag_two))) >> 3))) {
      break;
    }
    ptr = v + size;
  }
  return ptr;
}

// One field of a lite message into its unknown-field bytes (null: skipped).
const char* UnknownFieldParse(uint32_t tag, std::string* unknown, const char* ptr,
                              ParseContext* ctx);

const char* InlineGreedyStringParser(std::string* s, const char* ptr, ParseContext* ctx);

// Packed repeated fields, each reading its own length prefix.
const char* PackedInt32Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedUInt32Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedInt64Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedUInt64Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedSInt32Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedSInt64Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedEnumParser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedBoolParser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedFixed32Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedSFixed32Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedFloatParser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedFixed64Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedSFixed64Parser(void* object, const char* ptr, ParseContext* ctx);
const char* PackedDoubleParser(void* object, const char* ptr, ParseContext* ctx);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_PARSE_CONTEXT_H_
