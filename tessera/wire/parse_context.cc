/*
 * Feeds the parser wire bytes from a flat array or a zero-copy stream so that small reads need no
 * bounds check per byte. Input is handed out up to buffer_end_, with 16 readable slop bytes behind
 * it; once the position passes that point, NextBuffer goes on in the next chunk or in
 * patch_buffer_, which joins the tail of one chunk to the head of the next. limit_ is the distance
 * from buffer_end_ to the current limit and must be adjusted when buffer_end_ moves. On top of
 * this, strings are copied, unknown fields re-encoded and packed runs parsed.
 */
#include "tessera/wire/parse_context.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "keel/strings/bytestream.h"
#include "tessera/arena/arena_string_ptr.h"

namespace tessera {
namespace internal {

// Continues a tag whose first two bytes are already summed in `res`. For 80 80 01 they give 128 +
// (127 << 7) = 16384 and the third adds (1 - 1) << 14 = 0. The position is null if the fifth byte
// still has its continuation bit.
std::pair<const char*, uint32_t> ReadTagFallback(const char* p, uint32_t res) {
  // Each byte's continuation bit is cancelled by the "- 1" of the next.
  for (int i = 2; i < 5; ++i) {
    const uint32_t byte = static_cast<uint8_t>(p[i]);
    res += (byte - 1) << (7 * i);
    if (byte < 128) return {p + i + 1, res};
  }
  return {nullptr, 0};
}

std::pair<const char*, uint64_t> VarintParseSlow64(const char* p, uint32_t) {
  return ParseVarint64Word(p);
}

std::pair<const char*, uint32_t> VarintParseSlow32(const char* p, uint32_t) {
  // Bytes past the fifth only have to end the varint: the low 32 bits are
  // those of the whole value.
  const auto [end, value] = ParseVarint64Word(p);
  return {end, static_cast<uint32_t>(value)};
}

// Continues a length whose first byte, continuation bit included, is in `res`: AC 02 enters with
// 172, adds (2 - 1) << 7 and gives 300.
std::pair<const char*, int32_t> ReadSizeFallback(const char* p, uint32_t res) {
  for (int i = 1; i < 4; ++i) {
    const uint32_t byte = static_cast<uint8_t>(p[i]);
    res += (byte - 1) << (7 * i);
    if (byte < 128) return {p + i + 1, static_cast<int32_t>(res)};
  }
  const uint32_t byte = static_cast<uint8_t>(p[4]);
  // The fifth byte supplies bits 28 and up; 8 or more would reach bit 31 and overflow the int32_t
  // result.
  if (byte >= 8) return {nullptr, 0};
  res += (byte - 1) << 28;
  if (res > static_cast<uint32_t>(EpsCopyInputStream::kMaxLengthPrefix)) return {nullptr, 0};
  return {p + 5, static_cast<int32_t>(res)};
}

// Input over 16 bytes is read in place except for its last 16, which NextBuffer moves to the patch
// buffer later: 40 bytes give buffer_end_ at offset 24 and limit_ 16. Shorter input is copied at
// once, because slop reads behind the caller's array would leave its memory. The size must fit in
// an int.
const char* EpsCopyInputStream::InitFrom(std::string_view flat) {
  overall_limit_ = 0;
  const int size = static_cast<int>(flat.size());
  if (size > kSlopBytes) {
    limit_ = kSlopBytes;
    limit_end_ = buffer_end_ = flat.data() + size - kSlopBytes;
    next_chunk_ = patch_buffer_;
    size_ = 0;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return flat.data();
  }
  if (size > 0) std::memcpy(patch_buffer_, flat.data(), static_cast<size_t>(size));
  limit_ = 0;
  limit_end_ = buffer_end_ = patch_buffer_ + size;
  next_chunk_ = nullptr;
  size_ = 0;
  if (aliasing_ == kOnPatch) {
    // The parser sees a copy, so this keeps the distance that leads from a patch-buffer address
    // back to the caller's bytes. Unsigned wraparound makes it work in both directions.
    aliasing_ =
        reinterpret_cast<uintptr_t>(flat.data()) - reinterpret_cast<uintptr_t>(patch_buffer_);
  }
  return patch_buffer_;
}

const char* EpsCopyInputStream::InitFrom(io::ZeroCopyInputStream* zcis) {
  zcis_ = zcis;
  limit_ = INT_MAX;
  const void* data;
  if (NextStreamChunk(&data)) {
    const char* ptr = static_cast<const char*>(data);
    if (size_ > kSlopBytes) {
      // limit_ counts from buffer_end_, so the bytes before that are taken off: 100 for a 116-byte
      // chunk.
      limit_ -= size_ - kSlopBytes;
      limit_end_ = buffer_end_ = ptr + size_ - kSlopBytes;
      next_chunk_ = patch_buffer_;
      if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
      return ptr;
    }
    // A small chunk sits at the end of the patch buffer, past buffer end:
    // the first done test moves it to the front and pulls more.
    limit_end_ = buffer_end_ = patch_buffer_ + kSlopBytes;
    next_chunk_ = patch_buffer_;
    // A 5-byte chunk goes to offset 27, 11 past buffer_end_, so that its end is the end of the
    // 32-byte buffer.
    char* dst = patch_buffer_ + kPatchBufferSize - size_;
    if (size_ > 0) std::memcpy(dst, ptr, static_cast<size_t>(size_));
    return dst;
  }
  overall_limit_ = 0;
  next_chunk_ = nullptr;
  size_ = 0;
  limit_end_ = buffer_end_ = patch_buffer_;
  return patch_buffer_;
}

// overall_limit_ is how many bytes may still be taken from the stream: a chunk spends it and a
// backup refunds it. Chunks may be empty, so callers test size_ too.
bool EpsCopyInputStream::NextStreamChunk(const void** data) {
  if (!zcis_->Next(data, &size_)) {
    size_ = 0;
    return false;
  }
  overall_limit_ -= size_;
  return true;
}

void EpsCopyInputStream::BackUp(const char* ptr) {
  if (zcis_ == nullptr) return;
  int count;
  if (next_chunk_ == patch_buffer_) {
    count = static_cast<int>(buffer_end_ + kSlopBytes - ptr);
  } else {
    // The pending chunk's first byte is at buffer_end_, as its first 16 bytes are the slop. At the
    // end of the input size_ is 0 and the data ends at buffer_end_.
    count = size_ + static_cast<int>(buffer_end_ - ptr);
  }
  if (count > 0) {
    zcis_->BackUp(count);
    overall_limit_ += count;
  }
}

// Scans the 16 bytes at a joint for the message's end: a zero tag, or an end-group tag with no
// scanned or counted group left to close. If it is there, NextBuffer pulls no further chunk,
// because a zero-copy stream takes back bytes of its latest chunk only. Malformed or unfinished
// fields give false and are left to the real parse.
bool EpsCopyInputStream::ParseEndsInSlopRegion(const char* begin, int overrun, int depth) {
  if (overrun >= kSlopBytes) return false;
  const char* ptr = begin + overrun;
  const char* const end = begin + kSlopBytes;
  // Every read starts below `end` and takes at most 10 bytes, so it stays
  // inside the 32-byte patch buffer.
  while (ptr < end) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr || ptr > end) return false;
    if (tag == 0) return true;
    switch (tag & 7) {
      case 0: {
        uint64_t value;
        ptr = VarintParse(ptr, &value);
        if (ptr == nullptr) return false;
        break;
      }
      case 1:
        ptr += 8;
        break;
      case 2: {
        const int32_t size = ReadSize(&ptr);
        if (ptr == nullptr || size > end - ptr) return false;
        ptr += size;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (--depth < 0) return true;
        break;
      case 5:
        ptr += 4;
        break;
      default:
        return false;
    }
  }
  return false;
}

// Moves on to the next stretch of input. The returned pointer stands for the same input byte as
// the old buffer_end_, so callers add their overrun to it. Null means that no input is left.
const char* EpsCopyInputStream::NextBuffer(int overrun, int depth) {
  if (next_chunk_ == nullptr) return nullptr;
  if (next_chunk_ != patch_buffer_) {
    // The chunk's first 16 bytes were read through the patch buffer; now
    // read the chunk in place.
    const char* res = next_chunk_;
    next_chunk_ = patch_buffer_;
    buffer_end_ = res + size_ - kSlopBytes;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return res;
  }
  // The ranges can overlap, hence memmove: after a 5-byte chunk buffer_end_ is at offset 5 of the
  // patch buffer.
  std::memmove(patch_buffer_, buffer_end_, kSlopBytes);
  // A negative depth comes from Next, which is called inside a field's data, where the bytes are
  // not tags to scan.
  if (overall_limit_ > 0 && (depth < 0 || !ParseEndsInSlopRegion(patch_buffer_, overrun, depth))) {
    const void* data;
    while (NextStreamChunk(&data)) {
      if (size_ > kSlopBytes) {
        // Puts the chunk's first 16 bytes behind the old 16, so a field across the joint is
        // contiguous. The next call reads the chunk in place.
        std::memcpy(patch_buffer_ + kSlopBytes, data, kSlopBytes);
        next_chunk_ = static_cast<const char*>(data);
        buffer_end_ = patch_buffer_ + kSlopBytes;
        if (aliasing_ >= kNoDelta) aliasing_ = kOnPatch;
        return patch_buffer_;
      }
      if (size_ > 0) {
        std::memcpy(patch_buffer_ + kSlopBytes, data, static_cast<size_t>(size_));
        next_chunk_ = patch_buffer_;
        buffer_end_ = patch_buffer_ + size_;
        if (aliasing_ >= kNoDelta) aliasing_ = kOnPatch;
        return patch_buffer_;
      }
    }
    overall_limit_ = 0;
  }
  // The input ends with the 16 slop bytes now at the patch buffer's start.
  if (aliasing_ == kNoDelta) {
    // The 16 bytes were read in place until now and buffer_end_ is still their old address, so
    // this must come before the reset below.
    aliasing_ =
        reinterpret_cast<uintptr_t>(buffer_end_) - reinterpret_cast<uintptr_t>(patch_buffer_);
  }
  next_chunk_ = nullptr;
  buffer_end_ = patch_buffer_ + kSlopBytes;
  size_ = 0;
  return patch_buffer_;
}

const char* EpsCopyInputStream::Next() {
  const char* p = NextBuffer(0, -1);
  if (p == nullptr) {
    limit_end_ = buffer_end_;
    SetEndOfStream();
    return nullptr;
  }
  // buffer_end_ moved forward by the length of the new buffer, so the limit is that much nearer:
  // for a 40-byte flat input limit_ goes from 16 to 0.
  limit_ -= static_cast<int>(buffer_end_ - p);
  // The nearer of buffer end and limit; a negative limit_ means that the limit lies inside this
  // buffer.
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return p;
}

std::pair<const char*, bool> EpsCopyInputStream::DoneFallback(int overrun, int depth) {
  if (overrun > limit_) return {nullptr, true};
  const char* p;
  do {
    p = NextBuffer(overrun, depth);
    if (p == nullptr) {
      // The last field ran past the end of the input. With overrun 0 the input ends between two
      // fields, which is a normal end.
      if (overrun != 0) return {nullptr, true};
      limit_end_ = buffer_end_;
      SetEndOfStream();
      return {buffer_end_, true};
    }
    limit_ -= static_cast<int>(buffer_end_ - p);
    // Short chunks can leave the position past the new end: overrun 10 with a 1-byte chunk becomes
    // 9, and the loop goes on.
    p += overrun;
    overrun = static_cast<int>(p - buffer_end_);
  } while (overrun >= 0);
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return {p, false};
}

const char* EpsCopyInputStream::SkipFallback(const char* ptr, int size) {
  return AppendSize(ptr, size, [](const char*, int) {});
}

const char* EpsCopyInputStream::ReadStringFallback(const char* ptr, int size, std::string* s) {
  s->clear();
  return AppendStringFallback(ptr, size, s);
}

const char* EpsCopyInputStream::AppendStringFallback(const char* ptr, int size, std::string* s) {
  // Reserve only what the limit can still deliver, and never a huge block
  // on the word of a length prefix alone.
  if (size <= buffer_end_ - ptr + limit_) {
    s->reserve(s->size() + static_cast<size_t>((std::min)(size, kSafeStringSize)));
  }
  return AppendSize(ptr, size, [s](const char* p, int n) { s->append(p, static_cast<size_t>(n)); });
}

const char* EpsCopyInputStream::ReadStringPiece(const char* ptr, int size,
                                                StringPieceField* field) {
  // Tested before the buffer is requested, so a length beyond the limit allocates nothing.
  if (size > buffer_end_ - ptr + limit_) return nullptr;
  return CopyBytes(ptr, size, field->MutableBuffer(static_cast<size_t>(size)));
}

const char* EpsCopyInputStream::CopyBytes(const char* ptr, int size, char* dst) {
  if (size <= buffer_end_ + kSlopBytes - ptr) {
    if (size > 0) std::memcpy(dst, ptr, static_cast<size_t>(size));
    return ptr + size;
  }
  return AppendSize(ptr, size, [&dst](const char* p, int n) {
    std::memcpy(dst, p, static_cast<size_t>(n));
    dst += n;
  });
}

const char* EpsCopyInputStream::ReadArenaString(const char* ptr, ArenaStringPtr* field,
                                                Arena* arena) {
  return ReadArenaStringImpl(ptr, field, arena, field->IsDefault());
}

const char* EpsCopyInputStream::ReadArenaStringImpl(const char* ptr, ArenaStringPtr* field,
                                                    Arena* arena, bool field_is_default) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  bool presized;
  std::string* s = field->PrepareArenaStringForParse(arena, static_cast<size_t>(size),
                                                     field_is_default, &presized);
  // Too long to size from the prefix alone: grow as the bytes arrive.
  if (!presized) return ReadString(ptr, size, s);
  return CopyBytes(ptr, size, s->data());
}

// For a stream, buffered bytes are handed back where possible, the cord is read from the stream
// itself, and parsing restarts on a fresh chunk. new_limit carries the rest of the limit across
// that restart.
const char* EpsCopyInputStream::ReadCordFallback(const char* ptr, int size, keel::Cord* cord) {
  if (zcis_ == nullptr) {
    if (size <= buffer_end_ + kSlopBytes - ptr) {
      *cord = std::string_view(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    cord->Clear();
    return AppendSize(ptr, size, [cord](const char* p, int n) {
      cord->Append(std::string_view(p, static_cast<size_t>(n)));
    });
  }
  int new_limit = static_cast<int>(buffer_end_ - ptr) + limit_;
  if (size > new_limit) return nullptr;
  new_limit -= size;
  const int bytes_from_buffer = static_cast<int>(buffer_end_ - ptr) + kSlopBytes;
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  const uintptr_t patch = reinterpret_cast<uintptr_t>(patch_buffer_);
  const bool in_patch_buffer = p >= patch && p < patch + kPatchBufferSize;
  if (bytes_from_buffer > kPatchBufferSize || !in_patch_buffer) {
    // Reading a chunk in place: let the stream hand out the rest again.
    cord->Clear();
    zcis_->BackUp(bytes_from_buffer);
    overall_limit_ += bytes_from_buffer;
  } else if (bytes_from_buffer == kSlopBytes && next_chunk_ != nullptr &&
             next_chunk_ != patch_buffer_) {
    // At the joint: the whole next chunk goes back.
    cord->Clear();
    zcis_->BackUp(size_);
    overall_limit_ += size_;
  } else {
    // These bytes may belong to an older chunk, which the stream cannot take back, so they are
    // copied. All are taken, so `size` must be at least that many.
    size -= bytes_from_buffer;
    *cord = std::string_view(ptr, static_cast<size_t>(bytes_from_buffer));
    if (next_chunk_ == patch_buffer_) {
      // The stream already stands behind these bytes.
    } else if (next_chunk_ == nullptr) {
      SetEndOfStream();
      return nullptr;
    } else {
      zcis_->BackUp(size_ - kSlopBytes);
      overall_limit_ += size_ - kSlopBytes;
    }
  }
  if (size > overall_limit_) return nullptr;
  overall_limit_ -= size;
  if (!zcis_->ReadCord(cord, size)) return nullptr;
  ptr = InitFrom(zcis_);
  // Replaces the limit InitFrom set. With 100 bytes left and a 50-byte chunk, buffer_end_ is 34
  // ahead, so limit_ becomes 66.
  limit_ = new_limit - static_cast<int>(buffer_end_ - ptr);
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return ptr;
}

const char* EpsCopyInputStream::ReadRestToByteSink(const char* ptr, strings::ByteSink* sink) {
  if (zcis_ == nullptr) {
    if (ptr - buffer_end_ > limit_) return nullptr;
    // A limit more than 16 bytes past buffer_end_ lies beyond this buffer. The slop is written
    // along with it, and as the next buffer starts with those 16 bytes, ptr skips them.
    while (limit_ > kSlopBytes) {
      sink->Append(ptr, static_cast<size_t>(buffer_end_ + kSlopBytes - ptr));
      ptr = Next();
      if (ptr == nullptr) return limit_end_;
      ptr += kSlopBytes;
    }
    const char* end = buffer_end_ + limit_;
    sink->Append(ptr, static_cast<size_t>(end - ptr));
    return end;
  }
  const int available =
      static_cast<int>(buffer_end_ - ptr) +
      (next_chunk_ != nullptr ? (std::min)(limit_, kSlopBytes) : (std::min)(limit_, 0));
  int wanted;
  // The patch buffer has 32 bytes, so 512 or more means reading in place, where the bytes belong
  // to the latest chunk and can go back to the stream. Fewer are copied to the sink.
  if (available < 512) {
    if (available < 0) return nullptr;
    sink->Append(ptr, static_cast<size_t>(available));
    ptr += available;
    if (limit_ <= kSlopBytes) return ptr;
    wanted = limit_ - kSlopBytes;
    if (next_chunk_ == patch_buffer_) {
      if (wanted > overall_limit_) return nullptr;
    } else if (next_chunk_ == nullptr) {
      SetEndOfStream();
      return ptr;
    } else {
      zcis_->BackUp(size_ - kSlopBytes);
      overall_limit_ += size_ - kSlopBytes;
    }
  } else {
    const int back = static_cast<int>(buffer_end_ - ptr) + kSlopBytes;
    zcis_->BackUp(back);
    overall_limit_ += back;
    wanted = limit_ + static_cast<int>(buffer_end_ - ptr);
  }
  if (wanted > overall_limit_) return nullptr;
  overall_limit_ -= wanted;
  const int64_t before = zcis_->ByteCount();
  if (!zcis_->ReadToByteSink(sink, wanted)) {
    SetEndOfStream();
    overall_limit_ = 0;
    next_chunk_ = nullptr;
    size_ = 0;
    buffer_end_ = limit_end_ = patch_buffer_;
    limit_ = wanted - static_cast<int>(zcis_->ByteCount() - before);
    return patch_buffer_;
  }
  if (overall_limit_ == 0) {
    next_chunk_ = nullptr;
    size_ = 0;
    buffer_end_ = limit_end_ = patch_buffer_;
    limit_ = 0;
    return patch_buffer_;
  }
  const char* res = InitFrom(zcis_);
  // The read ended at the limit, so the limit is the new chunk's first byte: for 50 bytes limit_
  // is -34 and limit_end_ equals res.
  limit_ = static_cast<int>(res - buffer_end_);
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return res;
}

namespace {

char* EncodeVarint32(uint32_t v, char* p) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

void AppendTag(uint32_t tag, std::string* s) {
  char buf[5];
  s->append(buf, static_cast<size_t>(EncodeVarint32(tag, buf) - buf));
}

// A tag followed by `n` raw bytes, in one append.
void AppendTagAndBytes(uint32_t tag, const void* bytes, size_t n, std::string* s) {
  // Room for a 5-byte tag and 8 value bytes, so `n` must not exceed 8.
  char buf[5 + 8];
  char* p = EncodeVarint32(tag, buf);
  std::memcpy(p, bytes, n);
  s->append(buf, static_cast<size_t>(p - buf) + n);
}

}  // namespace

void WriteVarint(uint32_t number, uint64_t value, std::string* s) {
  // 5 bytes for the tag and 10 for a 64-bit value. Number 1 with 150 gives 08 96 01.
  char buf[15];
  char* p = EncodeVarint32(number << 3, buf);
  while (value >= 0x80) {
    *p++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  s->append(buf, static_cast<size_t>(p - buf));
}

void WriteLengthDelimited(uint32_t number, std::string_view value, std::string* s) {
  char buf[10];
  char* p = EncodeVarint32((number << 3) | 2, buf);
  p = EncodeVarint32(static_cast<uint32_t>(value.size()), p);
  s->append(buf, static_cast<size_t>(p - buf));
  s->append(value);
}

void UnknownFieldLiteSink::AddFixed64(uint32_t number, uint64_t value) {
  // A null unknown_ drops the field. The value is copied as it lies in memory, which is wire order
  // on a little-endian host.
  if (unknown_ != nullptr) AppendTagAndBytes((number << 3) | 1, &value, 8, unknown_);
}

void UnknownFieldLiteSink::AddFixed32(uint32_t number, uint32_t value) {
  if (unknown_ != nullptr) AppendTagAndBytes((number << 3) | 5, &value, 4, unknown_);
}

const char* UnknownFieldLiteSink::ParseLengthDelimited(uint32_t number, const char* ptr,
                                                       ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  if (unknown_ == nullptr) return ctx->Skip(ptr, size);
  // 5 bytes each for tag and length. Both are encoded anew, so an overlong varint in the input
  // comes out in its shortest form.
  char buf[10];
  char* p = EncodeVarint32((number << 3) | 2, buf);
  p = EncodeVarint32(static_cast<uint32_t>(size), p);
  unknown_->append(buf, static_cast<size_t>(p - buf));
  return ctx->AppendString(ptr, size, unknown_);
}

const char* UnknownFieldLiteSink::ParseGroup(uint32_t number, const char* ptr, ParseContext* ctx) {
  const uint32_t start = (number << 3) | 3;
  if (unknown_ != nullptr) AppendTag(start, unknown_);
  // The group's fields go to the same sink and so land between the two tags: number 1 gives 0B,
  // fields, 0C.
  ptr = ctx->ParseGroupInlined(
      ptr, start, [this, ctx](const char* p) { return WireFormatParser(*this, p, ctx); });
  if (ptr == nullptr) return nullptr;
  if (unknown_ != nullptr) AppendTag((number << 3) | 4, unknown_);
  return ptr;
}

template <>
const char* WireFormatParser(UnknownFieldLiteSink& sink, const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    // Takes a run of complete fields in one append. Afterwards the loop returns to Done, because
    // the run may have reached the end of the buffer.
    const char* run_end = ScanVerbatimFields(ptr, ctx->LimitEnd(), [](uint32_t) { return false; });
    if (run_end != ptr) {
      sink.AddVerbatim(ptr, run_end);
      ptr = run_end;
      continue;
    }
    // A field to re-encode, or one that crosses the buffer or the limit.
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // The end of a message or group. The tag is stored so that the caller can check whether it was
    // the expected one.
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = FieldParser(tag, sink, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

const char* UnknownFieldParse(uint32_t tag, std::string* unknown, const char* ptr,
                              ParseContext* ctx) {
  UnknownFieldLiteSink sink(unknown);
  return FieldParser(tag, sink, ptr, ctx);
}

const char* InlineGreedyStringParser(std::string* s, const char* ptr, ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadString(ptr, size, s);
}

namespace {

template <typename T, typename Convert>
const char* PackedVarintInto(void* object, const char* ptr, ParseContext* ctx, Convert convert) {
  auto* field = static_cast<RepeatedField<T>*>(object);
  // Room for the run up front: one element per byte at most, and no more
  // than this buffer can still hold (1024 elements at least).
  const char* p = ptr;
  // Peeks at the length through a copy of ptr, because ReadPackedVarint starts from the length
  // again.
  const int size = ReadSize(&p);
  if (p != nullptr) {
    // With 4000 bytes before LimitEnd, a claimed length of 5 million makes room for 4016 more
    // elements.
    const int64_t available = std::max<int64_t>(1024, ctx->LimitEnd() - p + 16);
    const int64_t want = int64_t{field->size()} + std::min<int64_t>(size, available);
    field->Reserve(static_cast<int>(std::min<int64_t>(want, INT32_MAX)));
  }
  return ctx->ReadPackedVarint(ptr, [field, &convert](uint64_t v) { field->Add(convert(v)); });
}

template <typename T>
const char* PackedFixedInto(void* object, const char* ptr, ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadPackedFixed(ptr, size, static_cast<RepeatedField<T>*>(object));
}

// Maps 0, 1, 2, 3 to 0, -1, 1, -2. For 3, v >> 1 is 1 and the odd bit becomes a mask of all ones,
// so the xor gives -2.
int32_t ZigZagDecode32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
int64_t ZigZagDecode64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

}  // namespace

// A negative int32 travels as a ten-byte, sign-extended varint; the cast keeps the low 32 bits,
// which are the value.
const char* PackedInt32Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<int32_t>(object, ptr, ctx,
                                   [](uint64_t v) { return static_cast<int32_t>(v); });
}
const char* PackedUInt32Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<uint32_t>(object, ptr, ctx,
                                    [](uint64_t v) { return static_cast<uint32_t>(v); });
}
const char* PackedInt64Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<int64_t>(object, ptr, ctx,
                                   [](uint64_t v) { return static_cast<int64_t>(v); });
}
const char* PackedUInt64Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<uint64_t>(object, ptr, ctx, [](uint64_t v) { return v; });
}
const char* PackedSInt32Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<int32_t>(
      object, ptr, ctx, [](uint64_t v) { return ZigZagDecode32(static_cast<uint32_t>(v)); });
}
const char* PackedSInt64Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<int64_t>(object, ptr, ctx, [](uint64_t v) { return ZigZagDecode64(v); });
}
// Stored as int32_t without a check, so numbers the enum does not name are appended too.
const char* PackedEnumParser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedInt32Parser(object, ptr, ctx);
}
// Tests the whole 64-bit value, so 2 and 1 << 32 also count as true.
const char* PackedBoolParser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedVarintInto<bool>(object, ptr, ctx, [](uint64_t v) { return v != 0; });
}
const char* PackedFixed32Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedFixedInto<uint32_t>(object, ptr, ctx);
}
const char* PackedSFixed32Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedFixedInto<int32_t>(object, ptr, ctx);
}
const char* PackedFloatParser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedFixedInto<float>(object, ptr, ctx);
}
const char* PackedFixed64Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedFixedInto<uint64_t>(object, ptr, ctx);
}
const char* PackedSFixed64Parser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedFixedInto<int64_t>(object, ptr, ctx);
}
const char* PackedDoubleParser(void* object, const char* ptr, ParseContext* ctx) {
  return PackedFixedInto<double>(object, ptr, ctx);
}

}  // namespace internal
}  // namespace tessera
