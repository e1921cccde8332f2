// Coded streams: wire-format reading and writing over zero-copy streams.
//
// CodedInputStream is the pull decoder: tags, varints, fixed-width values,
// strings and cords, with nested length limits, a total-bytes limit and a
// recursion budget. EpsCopyOutputStream is the writer under every
// serializer: callers write through a raw pointer and may always write up to
// kSlopBytes (16) bytes past the end they compare against; a 32-byte patch
// buffer absorbs writes that cross chunk boundaries. CodedOutputStream wraps
// it with a current pointer. Each stream belongs to one thread for one parse
// or serialization.
#ifndef TESSERA_IO_CODED_STREAM_H_
#define TESSERA_IO_CODED_STREAM_H_

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessera/io/zero_copy_stream.h"

// For the string writer generated serializers call per field. A build that
// compiles its rarely run code for size keeps one out-of-line copy of an
// inline function for the whole binary, possibly a size-compiled one; the
// speed-compiled code inlines it always, so it never calls that copy.
#ifdef __OPTIMIZE_SIZE__
#define TESSERA_IO_HOT_INLINE
#else
#define TESSERA_IO_HOT_INLINE __attribute__((always_inline))
#endif

namespace tessera {

class DescriptorPool;
class MessageFactory;

namespace io {

class CodedInputStream {
 public:
  // Reads from `input`, which must outlive this object; unread bytes are
  // given back to it on destruction.
  explicit CodedInputStream(ZeroCopyInputStream* input);
  // Reads a flat array of `size` bytes.
  CodedInputStream(const uint8_t* buffer, int size);
  ~CodedInputStream();
  CodedInputStream(const CodedInputStream&) = delete;
  CodedInputStream& operator=(const CodedInputStream&) = delete;

  bool IsFlat() const { return input_ == nullptr; }

  // Skips `count` bytes within the current limits; false at an end or limit.
  bool Skip(int count) {
    if (count < 0) return false;
    const int in_buffer = BufferSize();
    if (count <= in_buffer) {
      Advance(count);
      return true;
    }
    return SkipFallback(count, in_buffer);
  }
  // The unread bytes of the current buffer (refreshed first when empty);
  // false when no byte is left.
  bool GetDirectBufferPointer(const void** data, int* size);
  void GetDirectBufferPointerInline(const void** data, int* size) {
    *data = buffer_;
    *size = static_cast<int>(buffer_end_ - buffer_);
  }

  bool ReadRaw(void* buffer, int size);
  bool ReadString(std::string* buffer, int size) {
    if (size < 0) return false;
    if (BufferSize() >= size) {
      buffer->resize(static_cast<size_t>(size));
      if (size > 0) std::memcpy(buffer->data(), buffer_, static_cast<size_t>(size));
      Advance(size);
      return true;
    }
    return ReadStringFallback(buffer, size);
  }
  // Sets `output` to the next `size` bytes; 512 bytes or more with an input
  // stream are read through its ReadCord (sharing its chunks).
  bool ReadCord(keel::Cord* output, int size);
  bool ReadToByteSink(strings::ByteSink* sink, int size);

  bool ReadLittleEndian32(uint32_t* value) {
    if (BufferSize() >= static_cast<int>(sizeof(*value))) {
      std::memcpy(value, buffer_, sizeof(*value));
      Advance(sizeof(*value));
      return true;
    }
    return ReadLittleEndian32Fallback(value);
  }
  bool ReadLittleEndian64(uint64_t* value) {
    if (BufferSize() >= static_cast<int>(sizeof(*value))) {
      std::memcpy(value, buffer_, sizeof(*value));
      Advance(sizeof(*value));
      return true;
    }
    return ReadLittleEndian64Fallback(value);
  }
  static const uint8_t* ReadLittleEndian32FromArray(const uint8_t* buffer, uint32_t* value) {
    std::memcpy(value, buffer, sizeof(*value));
    return buffer + sizeof(*value);
  }
  static const uint8_t* ReadLittleEndian64FromArray(const uint8_t* buffer, uint64_t* value) {
    std::memcpy(value, buffer, sizeof(*value));
    return buffer + sizeof(*value);
  }

  bool ReadVarint32(uint32_t* value) {
    uint32_t first = 0;
    if (buffer_ < buffer_end_) {
      first = *buffer_;
      if (first < 0x80) {
        *value = first;
        Advance(1);
        return true;
      }
    }
    const int64_t result = ReadVarint32Fallback(first);
    *value = static_cast<uint32_t>(result);
    return result >= 0;
  }
  bool ReadVarint64(uint64_t* value) {
    if (buffer_ < buffer_end_ && *buffer_ < 0x80) {
      *value = *buffer_;
      Advance(1);
      return true;
    }
    const std::pair<uint64_t, bool> p = ReadVarint64Slow();
    *value = p.first;
    return p.second;
  }
  // A length: a varint32 of at most INT_MAX.
  bool ReadVarintSizeAsInt(int* value) {
    uint32_t v;
    if (!ReadVarint32(&v) || v > static_cast<uint32_t>(INT_MAX)) return false;
    *value = static_cast<int>(v);
    return true;
  }

  // The next tag, remembered as the last tag; 0 at an end, at a limit or
  // on a malformed tag (ConsumedEntireMessage then tells which).
  uint32_t ReadTag() { return last_tag_ = ReadTagNoLastTag(); }
  uint32_t ReadTagNoLastTag() {
    uint32_t first = 0;
    if (buffer_ < buffer_end_) {
      first = *buffer_;
      if (first < 0x80) {
        Advance(1);
        return first;
      }
    }
    return ReadTagFallback(first);
  }
  // The tag and whether it is at most `cutoff`.
  std::pair<uint32_t, bool> ReadTagWithCutoff(uint32_t cutoff) {
    const uint32_t tag = ReadTag();
    return {tag, tag != 0 && tag <= cutoff};
  }
  bool ExpectTag(uint32_t expected);
  // True at the end of input or of the current limit.
  bool ExpectAtEnd();
  bool LastTagWas(uint32_t expected) const { return last_tag_ == expected; }
  void SetLastTag(uint32_t tag) { last_tag_ = tag; }
  uint32_t last_tag() const { return last_tag_; }
  bool ConsumedEntireMessage() const { return legitimate_message_end_; }
  void SetConsumed() { legitimate_message_end_ = true; }

  using Limit = int;
  // Limits reading to `byte_limit` more bytes (never beyond an outer limit)
  // and returns the previous limit for PopLimit.
  Limit PushLimit(int byte_limit);
  void PopLimit(Limit limit);
  // Bytes up to the current limit, -1 when there is none.
  int BytesUntilLimit() const;
  int CurrentPosition() const {
    return total_bytes_read_ - (BufferSize() + buffer_size_after_limit_);
  }
  void SetTotalBytesLimit(int total_bytes_limit);
  int BytesUntilTotalBytesLimit() const;

  void SetRecursionLimit(int limit) {
    recursion_budget_ += limit - recursion_limit_;
    recursion_limit_ = limit;
  }
  int RecursionBudget() const { return recursion_budget_; }
  // Entering a nested message or group: false when the budget was used up.
  bool IncrementRecursionDepth() {
    --recursion_budget_;
    return recursion_budget_ >= 0;
  }
  void DecrementRecursionDepth() {
    if (recursion_budget_ < recursion_limit_) ++recursion_budget_;
  }
  static int GetDefaultRecursionLimit() { return default_recursion_limit_; }

  void EnableAliasing(bool enabled) { aliasing_enabled_ = enabled; }
  bool aliasing_enabled() const { return aliasing_enabled_; }
  void SetForceEagerParsing(bool eager) { force_eager_parsing_ = eager; }
  bool force_eager_parsing() const { return force_eager_parsing_; }
  void SetExtensionRegistry(const DescriptorPool* pool, MessageFactory* factory) {
    extension_pool_ = pool;
    extension_factory_ = factory;
  }
  const DescriptorPool* GetExtensionPool() const { return extension_pool_; }
  MessageFactory* GetExtensionFactory() const { return extension_factory_; }

  // Out-of-line paths (public for the inline callers elsewhere).
  bool Refresh();
  void BackUpInputToCurrentPosition();
  bool SkipFallback(int count, int original_buffer_size);
  bool ReadStringFallback(std::string* buffer, int size);
  bool ReadLittleEndian32Fallback(uint32_t* value);
  bool ReadLittleEndian64Fallback(uint64_t* value);
  int64_t ReadVarint32Fallback(uint32_t first_byte_or_zero);
  std::pair<uint64_t, bool> ReadVarint64Slow();
  uint32_t ReadTagFallback(uint32_t first_byte_or_zero);

  static constexpr int kMaxVarintBytes = 10;
  static constexpr int kMaxVarint32Bytes = 5;

 private:
  int BufferSize() const { return static_cast<int>(buffer_end_ - buffer_); }
  void Advance(int amount) { buffer_ += amount; }
  void RecomputeBufferLimits();
  void PrintTotalBytesLimitError();
  uint32_t ReadTagSlow();
  template <typename AppendBuffered, typename ReadFromInput>
  bool ReadShared(int size, AppendBuffered append_buffered, ReadFromInput read_from_input);
  bool ReadVarint32Slow(uint32_t* value);

  const uint8_t* buffer_;
  const uint8_t* buffer_end_;
  ZeroCopyInputStream* input_;
  int total_bytes_read_;
  int overflow_bytes_;
  uint32_t last_tag_;
  bool legitimate_message_end_;
  bool aliasing_enabled_;
  bool force_eager_parsing_;
  Limit current_limit_;
  int buffer_size_after_limit_;
  int total_bytes_limit_;
  int recursion_budget_;
  int recursion_limit_;
  const DescriptorPool* extension_pool_;
  MessageFactory* extension_factory_;

  static int default_recursion_limit_;
};

class EpsCopyOutputStream {
 public:
  static constexpr int kSlopBytes = 16;

  // Over a zero-copy stream, starting in the initial state (*pp = the patch
  // buffer): the first write fetches the first chunk.
  EpsCopyOutputStream(ZeroCopyOutputStream* stream, bool deterministic, uint8_t** pp)
      : end_(buffer_), stream_(stream), is_serialization_deterministic_(deterministic) {
    *pp = buffer_;
  }
  // Over a caller's array sized to the serialized size beforehand: needing
  // space at or beyond its end sets the error flag.
  EpsCopyOutputStream(void* data, int size, bool deterministic)
      : end_(static_cast<uint8_t*>(data) + size),
        buffer_end_(nullptr),
        stream_(nullptr),
        is_serialization_deterministic_(deterministic) {}
  // Over a zero-copy stream whose first chunk the caller already took.
  EpsCopyOutputStream(void* data, int size, ZeroCopyOutputStream* stream, bool deterministic,
                      uint8_t** pp)
      : stream_(stream), is_serialization_deterministic_(deterministic) {
    *pp = SetInitialBuffer(data, size);
  }
  EpsCopyOutputStream(const EpsCopyOutputStream&) = delete;
  EpsCopyOutputStream& operator=(const EpsCopyOutputStream&) = delete;

  // Flushes, gives the unused part of the last chunk back to the stream and
  // returns to the initial state. Afterwards the stream's byte count equals
  // the bytes written.
  uint8_t* Trim(uint8_t* ptr);

  // A pointer below end() at which up to kSlopBytes may be written.
  [[nodiscard]] uint8_t* EnsureSpace(uint8_t* ptr) {
    if (__builtin_expect(ptr >= end_, 0)) return EnsureSpaceFallback(ptr);
    return ptr;
  }

  uint8_t* WriteRaw(const void* data, int size, uint8_t* ptr) {
    if (__builtin_expect(end_ - ptr < size, 0)) {
      return WriteRawFallback(data, size, ptr);
    }
    std::memcpy(ptr, data, static_cast<size_t>(size));
    return ptr + size;
  }
  // Bytes that may be passed to the stream by reference when aliasing is on;
  // they must outlive the stream's use of them.
  uint8_t* WriteRawMaybeAliased(const void* data, int size, uint8_t* ptr) {
    if (aliasing_enabled_) return WriteAliasedRaw(data, size, ptr);
    return WriteRaw(data, size, ptr);
  }

  // A length-delimited field: tag, length, bytes.
  TESSERA_IO_HOT_INLINE uint8_t* WriteStringMaybeAliased(uint32_t num, const std::string& s,
                                                         uint8_t* ptr) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(s.size());
    if (__builtin_expect(size >= 128 || end_ - ptr + 16 - TagSize(num << 3) - 1 < size, 0)) {
      return WriteStringMaybeAliasedOutline(num, s, ptr);
    }
    ptr = UnsafeVarint((num << 3) | 2, ptr);
    *ptr++ = static_cast<uint8_t>(size);
    std::memcpy(ptr, s.data(), static_cast<size_t>(size));
    return ptr + size;
  }
  uint8_t* WriteBytesMaybeAliased(uint32_t num, const std::string& s, uint8_t* ptr) {
    return WriteStringMaybeAliased(num, s, ptr);
  }
  uint8_t* WriteString(uint32_t num, std::string_view s, uint8_t* ptr) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(s.size());
    if (__builtin_expect(size >= 128 || end_ - ptr + 16 - TagSize(num << 3) - 1 < size, 0)) {
      return WriteStringViewOutline(num, s, ptr);
    }
    ptr = UnsafeVarint((num << 3) | 2, ptr);
    *ptr++ = static_cast<uint8_t>(size);
    std::memcpy(ptr, s.data(), static_cast<size_t>(size));
    return ptr + size;
  }
  uint8_t* WriteString(uint32_t num, const std::string& s, uint8_t* ptr) {
    return WriteString(num, std::string_view(s), ptr);
  }
  uint8_t* WriteBytes(uint32_t num, std::string_view s, uint8_t* ptr) {
    return WriteString(num, s, ptr);
  }

  uint8_t* WriteAliasedRaw(const void* data, int size, uint8_t* ptr);
  uint8_t* WriteStringMaybeAliasedOutline(uint32_t num, const std::string& s, uint8_t* ptr);
  uint8_t* WriteStringOutline(uint32_t num, const std::string& s, uint8_t* ptr);
  uint8_t* WriteStringViewOutline(uint32_t num, std::string_view s, uint8_t* ptr);
  // The cord's bytes (the caller wrote tag and length).
  uint8_t* WriteCordOutline(const keel::Cord& cord, uint8_t* ptr);
  // The cord's size as a varint32, then its bytes (the caller wrote the tag).
  uint8_t* WriteCordWithSize(const keel::Cord& cord, uint8_t* ptr);

  // Packed repeated fields whose payload size the caller computed. The
  // container needs data() and size().
  template <typename Container>
  uint8_t* WriteInt32Packed(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteVarintPacked(num, r, size, ptr, [](int32_t v) {
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    });
  }
  template <typename Container>
  uint8_t* WriteUInt32Packed(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteVarintPacked(num, r, size, ptr,
                             [](uint32_t v) { return static_cast<uint64_t>(v); });
  }
  template <typename Container>
  uint8_t* WriteSInt32Packed(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteVarintPacked(num, r, size, ptr, [](int32_t v) {
      return static_cast<uint64_t>((static_cast<uint32_t>(v) << 1) ^
                                   static_cast<uint32_t>(v >> 31));
    });
  }
  template <typename Container>
  uint8_t* WriteInt64Packed(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteVarintPacked(num, r, size, ptr, [](int64_t v) { return static_cast<uint64_t>(v); });
  }
  template <typename Container>
  uint8_t* WriteUInt64Packed(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteVarintPacked(num, r, size, ptr, [](uint64_t v) { return v; });
  }
  template <typename Container>
  uint8_t* WriteSInt64Packed(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteVarintPacked(num, r, size, ptr, [](int64_t v) {
      return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    });
  }
  template <typename Container>
  uint8_t* WriteEnumPacked(int num, const Container& r, int size, uint8_t* ptr) {
    return WriteInt32Packed(num, r, size, ptr);
  }
  template <typename Container>
  uint8_t* WriteFixedPacked(int num, const Container& r, uint8_t* ptr) {
    ptr = EnsureSpace(ptr);
    const int bytes = static_cast<int>(r.size() * sizeof(*r.data()));
    ptr = WriteLengthDelim(num, static_cast<uint32_t>(bytes), ptr);
    return WriteRaw(r.data(), bytes, ptr);
  }

  bool HadError() const { return had_error_; }
  void EnableAliasing(bool enabled);
  void SetSerializationDeterministic(bool value) { is_serialization_deterministic_ = value; }
  bool IsSerializationDeterministic() const { return is_serialization_deterministic_; }
  // Lets a serializer skip its check that the written size matches the
  // computed one.
  void set_skip_check_consistency(bool skip) { skip_check_consistency_ = skip; }
  bool skip_check_consistency() const { return skip_check_consistency_; }
  // Bytes written to the stream so far, counting those up to `ptr`.
  int64_t ByteCount(uint8_t* ptr) const;
  // Flushes what was written and restarts on the rest of the current chunk.
  uint8_t* FlushAndResetBuffer(uint8_t* ptr);
  // Starts writing into a chunk: directly when it exceeds kSlopBytes, else
  // through the patch buffer.
  uint8_t* SetInitialBuffer(void* data, int size) {
    auto* p = static_cast<uint8_t*>(data);
    if (size > kSlopBytes) {
      end_ = p + size - kSlopBytes;
      buffer_end_ = nullptr;
      return p;
    }
    end_ = buffer_ + size;
    buffer_end_ = p;
    return buffer_;
  }

  uint8_t* EnsureSpaceFallback(uint8_t* ptr);
  uint8_t* WriteRawFallback(const void* data, int size, uint8_t* ptr);

  uint8_t* end() const { return end_; }

  // Varint writing with room guaranteed by the caller.
  template <typename T>
  static uint8_t* UnsafeVarint(T value, uint8_t* ptr) {
    static_assert(std::is_unsigned<T>::value, "varints are written unsigned");
    while (value >= 0x80) {
      *ptr++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *ptr++ = static_cast<uint8_t>(value);
    return ptr;
  }
  static uint8_t* UnsafeWriteSize(uint32_t value, uint8_t* ptr) { return UnsafeVarint(value, ptr); }
  static constexpr int TagSize(uint32_t tag) {
    return tag < (1u << 7)    ? 1
           : tag < (1u << 14) ? 2
           : tag < (1u << 21) ? 3
           : tag < (1u << 28) ? 4
                              : 5;
  }

 private:
  std::ptrdiff_t GetSize(uint8_t* ptr) const { return end_ - ptr + kSlopBytes; }
  uint8_t* Next();
  uint8_t* Error() {
    had_error_ = true;
    end_ = buffer_ + kSlopBytes;
    return buffer_;
  }
  int Flush(uint8_t* ptr);
  uint8_t* WriteLengthDelim(int num, uint32_t size, uint8_t* ptr) {
    ptr = UnsafeVarint((static_cast<uint32_t>(num) << 3) | 2, ptr);
    return UnsafeWriteSize(size, ptr);
  }
  template <typename Container, typename Encode>
  uint8_t* WriteVarintPacked(int num, const Container& r, int size, uint8_t* ptr, Encode encode) {
    ptr = EnsureSpace(ptr);
    ptr = WriteLengthDelim(num, static_cast<uint32_t>(size), ptr);
    auto it = r.data();
    const auto end = it + r.size();
    while (it < end) {
      ptr = EnsureSpace(ptr);
      ptr = UnsafeVarint(encode(*it++), ptr);
    }
    return ptr;
  }

  uint8_t* end_;
  uint8_t* buffer_end_ = buffer_;  // none (null) while writing straight into a chunk
  uint8_t buffer_[2 * kSlopBytes];
  ZeroCopyOutputStream* stream_;
  bool had_error_ = false;
  bool aliasing_enabled_ = false;
  bool is_serialization_deterministic_;
  bool skip_check_consistency_ = false;
};

class CodedOutputStream {
 public:
  // Takes the first chunk of `stream` at once when `do_eager_refresh`.
  explicit CodedOutputStream(ZeroCopyOutputStream* stream, bool do_eager_refresh = true);
  ~CodedOutputStream() { Trim(); }
  CodedOutputStream(const CodedOutputStream&) = delete;
  CodedOutputStream& operator=(const CodedOutputStream&) = delete;

  // Gives the unused part of the current chunk back to the stream.
  void Trim() { cur_ = impl_.Trim(cur_); }

  void WriteRaw(const void* buffer, int size) { cur_ = impl_.WriteRaw(buffer, size, cur_); }
  void WriteRawMaybeAliased(const void* data, int size) {
    cur_ = impl_.WriteRawMaybeAliased(data, size, cur_);
  }
  void WriteString(const std::string& str) { WriteRaw(str.data(), static_cast<int>(str.size())); }
  void WriteAliasedRaw(const void* data, int size) {
    cur_ = impl_.WriteAliasedRaw(data, size, cur_);
  }
  void WriteCord(const keel::Cord& cord) { cur_ = impl_.WriteCordOutline(cord, cur_); }
  void WriteLittleEndian32(uint32_t value) {
    cur_ = WriteLittleEndian32ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteLittleEndian64(uint64_t value) {
    cur_ = WriteLittleEndian64ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteVarint32(uint32_t value) {
    cur_ = WriteVarint32ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteVarint64(uint64_t value) {
    cur_ = WriteVarint64ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteVarint32SignExtended(int32_t value) {
    WriteVarint64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  void WriteTag(uint32_t value) { WriteVarint32(value); }

  static uint8_t* WriteVarint32ToArray(uint32_t value, uint8_t* target) {
    return EpsCopyOutputStream::UnsafeVarint(value, target);
  }
  static uint8_t* WriteVarint64ToArray(uint64_t value, uint8_t* target) {
    return EpsCopyOutputStream::UnsafeVarint(value, target);
  }
  static uint8_t* WriteVarint32SignExtendedToArray(int32_t value, uint8_t* target) {
    return WriteVarint64ToArray(static_cast<uint64_t>(static_cast<int64_t>(value)), target);
  }
  static uint8_t* WriteTagToArray(uint32_t value, uint8_t* target) {
    return WriteVarint32ToArray(value, target);
  }
  static uint8_t* WriteLittleEndian32ToArray(uint32_t value, uint8_t* target) {
    std::memcpy(target, &value, sizeof(value));
    return target + sizeof(value);
  }
  static uint8_t* WriteLittleEndian64ToArray(uint64_t value, uint8_t* target) {
    std::memcpy(target, &value, sizeof(value));
    return target + sizeof(value);
  }
  static uint8_t* WriteRawToArray(const void* data, int size, uint8_t* target) {
    std::memcpy(target, data, static_cast<size_t>(size));
    return target + size;
  }
  static uint8_t* WriteStringToArray(const std::string& str, uint8_t* target) {
    return WriteRawToArray(str.data(), static_cast<int>(str.size()), target);
  }
  static uint8_t* WriteStringWithSizeToArray(const std::string& str, uint8_t* target) {
    target = WriteVarint32ToArray(static_cast<uint32_t>(str.size()), target);
    return WriteStringToArray(str, target);
  }

  static size_t VarintSize32(uint32_t value) {
    // (bit width * 9 + 64) / 64 is the number of 7-bit groups.
    const int bits = 32 - __builtin_clz(value | 1);
    return static_cast<size_t>((bits * 9 + 64) / 64);
  }
  static size_t VarintSize64(uint64_t value) {
    const int bits = 64 - __builtin_clzll(value | 1);
    return static_cast<size_t>((bits * 9 + 64) / 64);
  }
  static size_t VarintSize32SignExtended(int32_t value) {
    return value < 0 ? 10 : VarintSize32(static_cast<uint32_t>(value));
  }

  // Bytes written through this object.
  int64_t ByteCount() const { return impl_.ByteCount(cur_) - start_count_; }
  // Flushes, then answers whether any write failed.
  bool HadError() {
    cur_ = impl_.FlushAndResetBuffer(cur_);
    return impl_.HadError();
  }
  void EnableAliasing(bool enabled) { impl_.EnableAliasing(enabled); }
  void SetSerializationDeterministic(bool value) { impl_.SetSerializationDeterministic(value); }
  bool IsSerializationDeterministic() const { return impl_.IsSerializationDeterministic(); }
  static bool IsDefaultSerializationDeterministic() {
    return default_serialization_deterministic_.load(std::memory_order_relaxed);
  }
  static void SetDefaultSerializationDeterministic() {
    default_serialization_deterministic_.store(true, std::memory_order_relaxed);
  }

  // The raw interface for generated serializers.
  uint8_t* Cur() const { return cur_; }
  void SetCur(uint8_t* ptr) { cur_ = ptr; }
  EpsCopyOutputStream* EpsCopy() { return &impl_; }

 private:
  EpsCopyOutputStream impl_;
  uint8_t* cur_;
  int64_t start_count_;

  static std::atomic<bool> default_serialization_deterministic_;
};

}  // namespace io
}  // namespace tessera

#endif  // TESSERA_IO_CODED_STREAM_H_
