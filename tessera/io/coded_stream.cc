/*
 * Decodes varints, tags, strings and cords from a flat array or a chunked input, and encodes
 * output into chunks lent by an output stream. The reader consumes the window from buffer_ to
 * buffer_end_; Refresh brings the next chunk, and RecomputeBufferLimits hides bytes behind the
 * nearer limit, so decoders need only watch buffer_end_. Limits nest: the value PushLimit returns
 * goes back through PopLimit. The writer may run up to kSlopBytes past end_, and Next carries that
 * overrun into the next chunk through a patch buffer. Trim or FlushAndResetBuffer must settle the
 * last bytes before the stream is used directly.
 */
#include "tessera/io/coded_stream.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "keel/cord/cord.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/strings/bytestream.h"
#include "tessera/io/zero_copy_stream.h"

namespace tessera {
namespace io {

namespace {

constexpr int kDefaultTotalBytesLimit = INT_MAX;
// Strings and cords below this size are copied rather than shared.
constexpr int kMinSharedSize = 512;

// An empty chunk is not the end of the input, so Next is asked again until it yields bytes or
// fails.
bool NextNonEmpty(ZeroCopyInputStream* input, const void** data, int* size) {
  bool ok;
  do {
    ok = input->Next(data, size);
  } while (ok && *size == 0);
  return ok;
}

// A varint of exactly N bytes (N from 6 to 10) at `p`: each byte shifted by
// 7 times its index, minus the continuation bits of all but the last.
template <int N>
uint64_t DecodeVarint64Fixed(const uint8_t* p) {
  uint64_t value = 0;
  uint64_t continuation = 0;
  for (int i = 0; i < N; ++i) {
    value += static_cast<uint64_t>(p[i]) << (7 * i);
    // The last byte ends the varint, so its top bit is clear and nothing may be subtracted for it.
    if (i < N - 1) continuation += uint64_t{0x80} << (7 * i);
  }
  return value - continuation;
}

// Decodes a varint that is known to end within the readable bytes or within
// 10 bytes. Returns the position after it, or null for an 11th byte.
const uint8_t* DecodeVarint64InPlace(const uint8_t* p, uint64_t* value) {
  int length = 0;
  while (length < CodedInputStream::kMaxVarintBytes && (p[length] & 0x80)) ++length;
  // Ten bytes that all carry the continuation bit call for an eleventh. The value is left
  // unwritten then.
  if (length == CodedInputStream::kMaxVarintBytes) return nullptr;
  ++length;
  switch (length) {
    case 6:
      *value = DecodeVarint64Fixed<6>(p);
      break;
    case 7:
      *value = DecodeVarint64Fixed<7>(p);
      break;
    case 8:
      *value = DecodeVarint64Fixed<8>(p);
      break;
    case 9:
      *value = DecodeVarint64Fixed<9>(p);
      break;
    case 10:
      *value = DecodeVarint64Fixed<10>(p);
      break;
    default: {
      uint64_t v = 0;
      for (int i = 0; i < length; ++i) v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
      *value = v;
    }
  }
  return p + length;
}

// The low 32 bits of a varint from up to 5 bytes; bytes 6 to 10 are skipped
// while they carry the continuation bit; an 11th byte fails.
const uint8_t* ReadVarint32FromArray(uint32_t first_byte, const uint8_t* buffer, uint32_t* value) {
  const uint8_t* ptr = buffer;
  uint32_t b = first_byte;
  uint32_t result = b;
  ++ptr;
  if (!(b & 0x80)) goto done;
  // The byte was added together with its continuation bit, which is taken off once another byte is
  // known to follow. For AC 02, result starts at 172, drops to 44 here, and adding 2 << 7 gives
  // 300.
  result -= 0x80;
  b = *ptr++;
  result += b << 7;
  if (!(b & 0x80)) goto done;
  result -= 0x80 << 7;
  b = *ptr++;
  result += b << 14;
  if (!(b & 0x80)) goto done;
  result -= 0x80 << 14;
  b = *ptr++;
  result += b << 21;
  if (!(b & 0x80)) goto done;
  result -= 0x80 << 21;
  b = *ptr++;
  // Only the low 4 bits of the fifth byte fit into 32. Unsigned arithmetic drops the others, the
  // continuation bit among them, so no subtraction follows this step.
  result += b << 28;
  if (!(b & 0x80)) goto done;
  // More than 32 bits: skip the rest of a 64-bit varint.
  for (int i = 0; i < CodedInputStream::kMaxVarintBytes - CodedInputStream::kMaxVarint32Bytes;
       ++i) {
    b = *ptr++;
    if (!(b & 0x80)) goto done;
  }
  return nullptr;
done:
  *value = result;
  return ptr;
}

}  // namespace

// Copied into each stream when it is constructed, so a change reaches only streams built
// afterwards.
int CodedInputStream::default_recursion_limit_ = 100;

CodedInputStream::CodedInputStream(ZeroCopyInputStream* input)
    : buffer_(nullptr),
      buffer_end_(nullptr),
      input_(input),
      total_bytes_read_(0),
      overflow_bytes_(0),
      last_tag_(0),
      legitimate_message_end_(false),
      aliasing_enabled_(false),
      force_eager_parsing_(false),
      current_limit_(INT_MAX),
      buffer_size_after_limit_(0),
      total_bytes_limit_(kDefaultTotalBytesLimit),
      recursion_budget_(default_recursion_limit_),
      recursion_limit_(default_recursion_limit_),
      extension_pool_(nullptr),
      extension_factory_(nullptr) {
  // Fetches the first chunk, which needs the counts and limits set above. A failure is not
  // reported here; it leaves the buffer empty and shows at the first read.
  Refresh();
}

// The array is the only buffer, and its size is also the current limit, so ReadTagFallback takes
// its end for a legitimate message end. All bytes count as read from the start, and the position
// is that count less what is still unread. A negative size gives an empty stream.
CodedInputStream::CodedInputStream(const uint8_t* buffer, int size)
    : buffer_(buffer),
      buffer_end_(buffer + (size > 0 ? size : 0)),
      input_(nullptr),
      total_bytes_read_(size > 0 ? size : 0),
      overflow_bytes_(0),
      last_tag_(0),
      legitimate_message_end_(false),
      aliasing_enabled_(false),
      force_eager_parsing_(false),
      current_limit_(size > 0 ? size : 0),
      buffer_size_after_limit_(0),
      total_bytes_limit_(kDefaultTotalBytesLimit),
      recursion_budget_(default_recursion_limit_),
      recursion_limit_(default_recursion_limit_),
      extension_pool_(nullptr),
      extension_factory_(nullptr) {}

CodedInputStream::~CodedInputStream() {
  if (input_ != nullptr) BackUpInputToCurrentPosition();
}

void CodedInputStream::BackUpInputToCurrentPosition() {
  const int backup_bytes = BufferSize() + buffer_size_after_limit_ + overflow_bytes_;
  if (backup_bytes > 0) {
    input_->BackUp(backup_bytes);
    // Overflow bytes were never added to total_bytes_read_, so they are handed back but not
    // subtracted. With 30 bytes unread and 40 behind a limit, 70 are backed up and the count falls
    // by 70 to the current position.
    total_bytes_read_ -= BufferSize() + buffer_size_after_limit_;
    buffer_end_ = buffer_;
    buffer_size_after_limit_ = 0;
    overflow_bytes_ = 0;
  }
}

// The bytes hidden earlier are given back first, or a widened limit could not uncover them. With
// total_bytes_read_ at 100 and the nearer limit at 60, 40 bytes are hidden; after a pop to 90 only
// 10 are.
void CodedInputStream::RecomputeBufferLimits() {
  buffer_end_ += buffer_size_after_limit_;
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  if (closest_limit < total_bytes_read_) {
    buffer_size_after_limit_ = total_bytes_read_ - closest_limit;
    buffer_end_ -= buffer_size_after_limit_;
  } else {
    buffer_size_after_limit_ = 0;
  }
}

// At position 10, PushLimit(50) sets the limit to 60, but if 40 was in force it stays 40, since a
// nested message may not reach beyond the one around it. The old limit is returned for PopLimit.
CodedInputStream::Limit CodedInputStream::PushLimit(int byte_limit) {
  const int current_position = CurrentPosition();
  const Limit old_limit = current_limit_;
  if (byte_limit >= 0 && byte_limit <= INT_MAX - current_position) {
    current_limit_ = current_position + byte_limit;
  } else {
    // A negative or overflowing limit is no limit of its own.
    current_limit_ = INT_MAX;
  }
  current_limit_ = std::min(current_limit_, old_limit);
  RecomputeBufferLimits();
  return old_limit;
}

void CodedInputStream::PopLimit(Limit limit) {
  current_limit_ = limit;
  RecomputeBufferLimits();
  // An end found under the inner limit says nothing about the outer message.
  legitimate_message_end_ = false;
}

int CodedInputStream::BytesUntilLimit() const {
  // -1 means no limit, as 0 already means that the limit is reached.
  if (current_limit_ == INT_MAX) return -1;
  return current_limit_ - CurrentPosition();
}

void CodedInputStream::SetTotalBytesLimit(int total_bytes_limit) {
  // The limit may not lie before what was already read.
  const int current_position = CurrentPosition();
  total_bytes_limit_ = std::max(current_position, total_bytes_limit);
  RecomputeBufferLimits();
}

int CodedInputStream::BytesUntilTotalBytesLimit() const {
  if (total_bytes_limit_ == INT_MAX) return -1;
  return total_bytes_limit_ - CurrentPosition();
}

void CodedInputStream::PrintTotalBytesLimitError() {
  LOG(ERROR) << "A protocol message was rejected because it was too big (more "
                "than "
             << total_bytes_limit_
             << " bytes).  To increase the limit (or to disable these "
                "warnings), see CodedInputStream::SetTotalBytesLimit() in "
                "third_party/tessera/io/coded_stream.";
}

bool CodedInputStream::Refresh() {
  // To be called only with the window used up, because buffer_ is replaced. Each of these
  // conditions forbids more input: bytes hidden behind a limit, bytes beyond INT_MAX, or a current
  // limit exactly at the end of the chunk.
  if (buffer_size_after_limit_ > 0 || overflow_bytes_ > 0 || total_bytes_read_ == current_limit_) {
    // A limit is reached: either the current one or the total one.
    if (total_bytes_read_ - buffer_size_after_limit_ >= total_bytes_limit_ &&
        total_bytes_limit_ != current_limit_) {
      // Logged only if the total limit alone stopped the read. Where the current limit lies at the
      // same place, the message simply ends there.
      PrintTotalBytesLimitError();
    }
    return false;
  }
  if (input_ == nullptr) return false;
  const void* void_buffer;
  int buffer_size;
  if (!NextNonEmpty(input_, &void_buffer, &buffer_size)) {
    buffer_ = nullptr;
    buffer_end_ = nullptr;
    return false;
  }
  CHECK(buffer_size >= 0);
  buffer_ = static_cast<const uint8_t*>(void_buffer);
  buffer_end_ = buffer_ + buffer_size;
  if (total_bytes_read_ <= INT_MAX - buffer_size) {
    total_bytes_read_ += buffer_size;
  } else {
    // Keep the count from overflowing; the excess goes back at the end.
    overflow_bytes_ = total_bytes_read_ - (INT_MAX - buffer_size);
    // With total_bytes_read_ at INT_MAX - 10 and a chunk of 30 bytes, 20 overflow and the window
    // keeps 10.
    buffer_end_ -= overflow_bytes_;
    total_bytes_read_ = INT_MAX;
  }
  RecomputeBufferLimits();
  return true;
}

// Drops the buffered bytes and lets the input skip the rest itself: to skip 100 with 30 buffered,
// the input skips 70.
bool CodedInputStream::SkipFallback(int count, int original_buffer_size) {
  if (buffer_size_after_limit_ > 0) {
    // The limit lies within this chunk: skipping past it fails.
    Advance(original_buffer_size);
    return false;
  }
  count -= original_buffer_size;
  buffer_ = nullptr;
  buffer_end_ = buffer_;
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  const int bytes_until_limit = closest_limit - total_bytes_read_;
  if (bytes_until_limit < count) {
    // The position moves up to the limit before the call fails, so the stream stands at the limit
    // and not somewhere before it.
    if (bytes_until_limit > 0) {
      total_bytes_read_ = closest_limit;
      input_->Skip(bytes_until_limit);
    }
    return false;
  }
  if (input_ == nullptr) return false;
  if (!input_->Skip(count)) {
    // A failed Skip may have passed over some of the bytes. Only the input knows how many, so the
    // position is taken from its count.
    total_bytes_read_ = static_cast<int>(input_->ByteCount());
    return false;
  }
  total_bytes_read_ += count;
  return true;
}

bool CodedInputStream::GetDirectBufferPointer(const void** data, int* size) {
  if (BufferSize() == 0 && !Refresh()) return false;
  *data = buffer_;
  *size = BufferSize();
  return true;
}

// Of 10 bytes wanted with 4 buffered, 4 are copied from this chunk and 6 from what Refresh brings.
// On failure the bytes copied so far stay in the caller's buffer and count as consumed.
bool CodedInputStream::ReadRaw(void* buffer, int size) {
  if (size < 0) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  int in_buffer;
  while ((in_buffer = BufferSize()) < size) {
    if (in_buffer > 0) std::memcpy(out, buffer_, static_cast<size_t>(in_buffer));
    out += in_buffer;
    size -= in_buffer;
    Advance(in_buffer);
    if (!Refresh()) return false;
  }
  // buffer_ can be null after a failed Refresh, and memcpy must not get a null pointer even for 0
  // bytes.
  if (size > 0) std::memcpy(out, buffer_, static_cast<size_t>(size));
  Advance(size);
  return true;
}

// Without a limit nothing is reserved, and the string grows only with bytes that really arrive. On
// failure it keeps the part read so far.
bool CodedInputStream::ReadStringFallback(std::string* buffer, int size) {
  buffer->clear();
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  if (closest_limit != INT_MAX) {
    // Reserve only what a limit vouches for, so that a corrupt length
    // cannot force a large allocation.
    const int bytes_to_limit = closest_limit - CurrentPosition();
    if (bytes_to_limit > 0 && size > 0 && size <= bytes_to_limit) {
      buffer->reserve(static_cast<size_t>(size));
    }
  }
  int in_buffer;
  while ((in_buffer = BufferSize()) < size) {
    if (in_buffer != 0) {
      buffer->append(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(in_buffer));
    }
    size -= in_buffer;
    Advance(in_buffer);
    if (!Refresh()) return false;
  }
  buffer->append(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(size));
  Advance(size);
  return true;
}

// The shared shape of ReadCord and ReadToByteSink: below kMinSharedSize (or
// without an input) the buffered bytes are copied; the rest is read through
// the input stream, which may share its chunks, up to the nearest limit.
template <typename AppendBuffered, typename ReadFromInput>
bool CodedInputStream::ReadShared(int size, AppendBuffered append_buffered,
                                  ReadFromInput read_from_input) {
  if (input_ == nullptr || size < kMinSharedSize) {
    const int bytes = std::min(size, BufferSize());
    append_buffered(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(bytes));
    Advance(bytes);
    size -= bytes;
    if (size == 0) return true;
    // Hidden bytes in the chunk mean that the rest lies behind a limit, so the input must not be
    // touched.
    if (input_ == nullptr || buffer_size_after_limit_ + overflow_bytes_ > 0) {
      return false;
    }
  }
  // The input stands behind the current chunk, so unread bytes go back before it reads by itself.
  // Afterwards total_bytes_read_ is the position. After the copying branch nothing is left to
  // return.
  BackUpInputToCurrentPosition();
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  const int available = closest_limit - total_bytes_read_;
  if (size > available) {
    // With 800 bytes wanted and 600 before the limit, the 600 are still delivered, but the result
    // is false.
    if (available > 0) read_from_input(available);
    total_bytes_read_ = closest_limit;
    return false;
  }
  total_bytes_read_ += size;
  return read_from_input(size);
}

bool CodedInputStream::ReadCord(keel::Cord* output, int size) {
  output->Clear();
  if (size < 0) return false;
  return ReadShared(
      size, [output](const char* data, size_t n) { output->Append(std::string_view(data, n)); },
      [this, output](int n) { return input_->ReadCord(output, n); });
}

bool CodedInputStream::ReadToByteSink(strings::ByteSink* sink, int size) {
  if (size < 0) return false;
  return ReadShared(
      size, [sink](const char* data, size_t n) { sink->Append(data, n); },
      [this, sink](int n) { return input_->ReadToByteSink(sink, n); });
}

bool CodedInputStream::ReadLittleEndian32Fallback(uint32_t* value) {
  uint8_t bytes[sizeof(*value)];
  if (!ReadRaw(bytes, sizeof(bytes))) return false;
  std::memcpy(value, bytes, sizeof(*value));
  return true;
}

bool CodedInputStream::ReadLittleEndian64Fallback(uint64_t* value) {
  uint8_t bytes[sizeof(*value)];
  if (!ReadRaw(bytes, sizeof(bytes))) return false;
  std::memcpy(value, bytes, sizeof(*value));
  return true;
}

// -1 reports failure. The result is 64 bits wide so that the valid value 0xFFFFFFFF stays distinct
// from it.
int64_t CodedInputStream::ReadVarint32Fallback(uint32_t first_byte_or_zero) {
  // Either condition lets the array decoder run without bounds checks: ten bytes are enough for
  // any varint, and if the last buffered byte has no continuation bit, a varint starting here ends
  // there at the latest.
  if (BufferSize() >= kMaxVarintBytes || (buffer_end_ > buffer_ && !(buffer_end_[-1] & 0x80))) {
    uint32_t value;
    const uint8_t* end = ReadVarint32FromArray(first_byte_or_zero, buffer_, &value);
    if (end == nullptr) return -1;
    buffer_ = end;
    return value;
  }
  uint32_t value;
  return ReadVarint32Slow(&value) ? static_cast<int64_t>(value) : -1;
}

bool CodedInputStream::ReadVarint32Slow(uint32_t* value) {
  // Read at full width, so that a ten-byte varint, the usual form of a negative int32, is consumed
  // whole before it is cut to 32 bits.
  const std::pair<uint64_t, bool> p = ReadVarint64Slow();
  *value = static_cast<uint32_t>(p.first);
  return p.second;
}

std::pair<uint64_t, bool> CodedInputStream::ReadVarint64Slow() {
  if (BufferSize() >= kMaxVarintBytes || (buffer_end_ > buffer_ && !(buffer_end_[-1] & 0x80))) {
    uint64_t value = 0;
    const uint8_t* end = DecodeVarint64InPlace(buffer_, &value);
    if (end == nullptr) return {0, false};
    buffer_ = end;
    return {value, true};
  }
  // Byte by byte across chunks; the tenth byte contributes bit 63 only.
  uint64_t result = 0;
  int count = 0;
  uint32_t b;
  do {
    if (count == kMaxVarintBytes) return {0, false};
    // A loop, because Refresh can succeed and leave nothing readable: if the total limit falls
    // exactly at the end of the old chunk, the new one is hidden whole, and the next Refresh
    // fails.
    while (buffer_ == buffer_end_) {
      if (!Refresh()) return {0, false};
    }
    b = *buffer_;
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * count);
    Advance(1);
    ++count;
  } while (b & 0x80);
  return {result, true};
}

uint32_t CodedInputStream::ReadTagFallback(uint32_t first_byte_or_zero) {
  const int buf_size = BufferSize();
  if (buf_size >= kMaxVarintBytes || (buf_size > 0 && !(buffer_end_[-1] & 0x80))) {
    // A zero byte is consumed and yields the same 0 as an end or a failure.
    // legitimate_message_end_ is not set here, which tells it from a proper end.
    if (first_byte_or_zero == 0) {
      ++buffer_;
      return 0;
    }
    uint32_t tag;
    const uint8_t* end = ReadVarint32FromArray(first_byte_or_zero, buffer_, &tag);
    if (end == nullptr) return 0;
    buffer_ = end;
    return tag;
  }
  // At a limit below the total-bytes limit the message ends legitimately.
  if (buf_size == 0 && (buffer_size_after_limit_ > 0 || total_bytes_read_ == current_limit_) &&
      total_bytes_read_ - buffer_size_after_limit_ < total_bytes_limit_) {
    // The total limit is kept out of this shortcut so that ReadTagSlow runs Refresh, which logs
    // the error.
    legitimate_message_end_ = true;
    return 0;
  }
  return ReadTagSlow();
}

uint32_t CodedInputStream::ReadTagSlow() {
  if (buffer_ == buffer_end_) {
    if (!Refresh()) {
      const int current_position = total_bytes_read_ - buffer_size_after_limit_;
      if (current_position >= total_bytes_limit_) {
        // Hitting the total limit is a legitimate end only when it is also
        // the current limit.
        legitimate_message_end_ = current_limit_ == total_bytes_limit_;
      } else {
        // The input or the current limit ended before the first byte of another tag, so no field
        // was cut short.
        legitimate_message_end_ = true;
      }
      return 0;
    }
  }
  if (buffer_ < buffer_end_ && *buffer_ < 0x80) {
    const uint32_t tag = *buffer_;
    Advance(1);
    return tag;
  }
  uint64_t result = 0;
  if (!ReadVarint64(&result)) return 0;
  return static_cast<uint32_t>(result);
}

bool CodedInputStream::ExpectTag(uint32_t expected) {
  if (expected < (1u << 7)) {
    if (buffer_ < buffer_end_ && buffer_[0] == expected) {
      Advance(1);
      return true;
    }
    return false;
  }
  const uint32_t tag = ReadTagNoLastTag();
  return tag == expected;
}

// Looks only at the window and the limits and never fetches a chunk, so the end of an input
// without a limit is not recognised here.
bool CodedInputStream::ExpectAtEnd() {
  if (buffer_ == buffer_end_ &&
      ((buffer_size_after_limit_ != 0) || (total_bytes_read_ == current_limit_))) {
    last_tag_ = 0;
    legitimate_message_end_ = true;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// EpsCopyOutputStream

uint8_t* EpsCopyOutputStream::Next() {
  if (stream_ == nullptr) return Error();
  if (buffer_end_ != nullptr) {
    // Writing into the patch buffer: its bytes belong at buffer_end_.
    std::memcpy(buffer_end_, buffer_, static_cast<size_t>(end_ - buffer_));
    uint8_t* ptr;
    int size;
    do {
      void* data;
      if (!stream_->Next(&data, &size) || size < 0) return Error();
      ptr = static_cast<uint8_t*>(data);
    } while (size == 0);
    if (size > kSlopBytes) {
      // The bytes behind end_ are the overrun written past the patched part, and they open the new
      // chunk. The new end_ stays kSlopBytes short of the chunk's real end, so later overruns
      // still land inside it.
      std::memcpy(ptr, end_, kSlopBytes);
      end_ = ptr + size - kSlopBytes;
      buffer_end_ = nullptr;
      return ptr;
    }
    // A chunk this small is composed in the patch buffer instead: with size 5, end_ is buffer_ +
    // 5, and the next call copies those 5 bytes out. Both ranges may overlap within buffer_, hence
    // memmove.
    std::memmove(buffer_, end_, kSlopBytes);
    buffer_end_ = ptr;
    end_ = buffer_ + size;
    return buffer_;
  }
  // Leaving a chunk that was written directly: its last kSlopBytes, perhaps partly written, move
  // to the patch buffer, and buffer_end_ remembers where they belong.
  std::memcpy(buffer_, end_, kSlopBytes);
  buffer_end_ = end_;
  end_ = buffer_ + kSlopBytes;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::EnsureSpaceFallback(uint8_t* ptr) {
  do {
    if (__builtin_expect(had_error_, 0)) return buffer_;
    // Next carries the overrun along, so ptr keeps its distance from the new start. With 3 bytes
    // of overrun and a chunk of 2, ptr is again past end_ and the loop goes on.
    const std::ptrdiff_t overrun = ptr - end_;
    ptr = Next() + overrun;
  } while (ptr >= end_);
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteRawFallback(const void* data, int size, uint8_t* ptr) {
  auto* p = static_cast<const uint8_t*>(data);
  std::ptrdiff_t room = GetSize(ptr);
  while (room < size) {
    std::memcpy(ptr, p, static_cast<size_t>(room));
    size -= static_cast<int>(room);
    p += room;
    ptr = EnsureSpaceFallback(ptr + room);
    room = GetSize(ptr);
  }
  std::memcpy(ptr, p, static_cast<size_t>(size));
  return ptr + size;
}

// Brings the written bytes into the stream's chunk and returns how many bytes of that chunk are
// unused. An overrun past end_ belongs to a further chunk, hence the loop. Afterwards buffer_end_
// points behind the last written byte.
int EpsCopyOutputStream::Flush(uint8_t* ptr) {
  while (buffer_end_ != nullptr && ptr > end_) {
    const std::ptrdiff_t overrun = ptr - end_;
    ptr = Next() + overrun;
    if (had_error_) return 0;
  }
  int unused;
  if (buffer_end_ != nullptr) {
    std::memcpy(buffer_end_, buffer_, static_cast<size_t>(ptr - buffer_));
    buffer_end_ += ptr - buffer_;
    unused = static_cast<int>(end_ - ptr);
  } else {
    // A chunk written directly reaches kSlopBytes beyond end_, and those count as unused too: with
    // ptr 4 before end_, the result is kSlopBytes + 4.
    unused = static_cast<int>(end_ + kSlopBytes - ptr);
    buffer_end_ = ptr;
  }
  return unused;
}

uint8_t* EpsCopyOutputStream::Trim(uint8_t* ptr) {
  if (had_error_ || stream_ == nullptr) return ptr;
  const int unused = Flush(ptr);
  if (had_error_) return buffer_;
  stream_->BackUp(unused);
  // Back to the initial state: the next write fetches a new chunk.
  buffer_end_ = end_ = buffer_;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::FlushAndResetBuffer(uint8_t* ptr) {
  if (had_error_ || stream_ == nullptr) return ptr;
  const int unused = Flush(ptr);
  if (had_error_) return buffer_;
  // Unlike Trim, this keeps the rest of the chunk, and writing resumes right behind the last byte.
  return SetInitialBuffer(buffer_end_, unused);
}

void EpsCopyOutputStream::EnableAliasing(bool enabled) {
  aliasing_enabled_ = enabled && stream_ != nullptr && stream_->AllowsAliasing();
}

int64_t EpsCopyOutputStream::ByteCount(uint8_t* ptr) const {
  if (stream_ == nullptr) return 0;
  // Bytes of the stream's chunks not written yet.
  const std::ptrdiff_t unwritten = buffer_end_ != nullptr ? end_ - ptr : end_ + kSlopBytes - ptr;
  return stream_->ByteCount() - unwritten;
}

uint8_t* EpsCopyOutputStream::WriteAliasedRaw(const void* data, int size, uint8_t* ptr) {
  // Handing over data by reference costs a Trim of the current chunk, so short data that fits is
  // copied: with 700 bytes free, 100 are copied and 600 are aliased.
  if (!aliasing_enabled_ || (size < kMinSharedSize && size < GetSize(ptr))) {
    return WriteRaw(data, size, ptr);
  }
  if (had_error_) return buffer_;
  ptr = Trim(ptr);
  if (had_error_) return buffer_;
  if (!stream_->WriteAliasedRaw(data, size)) return Error();
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteStringMaybeAliasedOutline(uint32_t num, const std::string& s,
                                                             uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = WriteLengthDelim(static_cast<int>(num), static_cast<uint32_t>(s.size()), ptr);
  return WriteRawMaybeAliased(s.data(), static_cast<int>(s.size()), ptr);
}

uint8_t* EpsCopyOutputStream::WriteStringOutline(uint32_t num, const std::string& s, uint8_t* ptr) {
  return WriteStringViewOutline(num, s, ptr);
}

uint8_t* EpsCopyOutputStream::WriteStringViewOutline(uint32_t num, std::string_view s,
                                                     uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = WriteLengthDelim(static_cast<int>(num), static_cast<uint32_t>(s.size()), ptr);
  return WriteRaw(s.data(), static_cast<int>(s.size()), ptr);
}

uint8_t* EpsCopyOutputStream::WriteCordOutline(const keel::Cord& cord, uint8_t* ptr) {
  const size_t size = cord.size();
  // Without a stream the caller's array ends exactly at end_: no slop room.
  const std::ptrdiff_t room = stream_ == nullptr ? end_ - ptr : GetSize(ptr);
  // A flat array may be filled to its last byte by a cord of any size. With a stream, only cords
  // below kMinSharedSize are copied; others go to WriteCord.
  if (static_cast<std::ptrdiff_t>(size) <= room &&
      (stream_ == nullptr || size < static_cast<size_t>(kMinSharedSize))) {
    for (std::string_view chunk : cord.Chunks()) {
      std::memcpy(ptr, chunk.data(), chunk.size());
      ptr += chunk.size();
    }
    return ptr;
  }
  if (stream_ == nullptr) return Error();
  if (had_error_) return buffer_;
  // What was written before must reach the stream ahead of the cord, or the output would be out of
  // order.
  ptr = Trim(ptr);
  if (had_error_) return buffer_;
  if (!stream_->WriteCord(cord)) return Error();
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteCordWithSize(const keel::Cord& cord, uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = UnsafeWriteSize(static_cast<uint32_t>(cord.size()), ptr);
  return WriteCordOutline(cord, ptr);
}

// ---------------------------------------------------------------------------
// CodedOutputStream

std::atomic<bool> CodedOutputStream::default_serialization_deterministic_{false};

CodedOutputStream::CodedOutputStream(ZeroCopyOutputStream* stream, bool do_eager_refresh)
    : impl_(stream, IsDefaultSerializationDeterministic(), &cur_),
      start_count_(stream->ByteCount()) {
  // start_count_ was taken before this Next, which may raise the stream's count. A failure here is
  // not recorded; cur_ just keeps the value it had.
  if (do_eager_refresh) {
    void* data;
    int size;
    if (stream->Next(&data, &size) && size > 0) {
      cur_ = impl_.SetInitialBuffer(data, size);
    }
  }
  impl_.EnableAliasing(stream->AllowsAliasing());
}

}  // namespace io
}  // namespace tessera
