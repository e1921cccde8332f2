/*
 * Writes and reads the tagged fields of the encoded log entry. Encoders write at the front of a
 * span and move it past what they wrote, while decoders do the same with a string view. A nested
 * message is opened with EncodeMessageStart, filled, and closed with EncodeMessageLength. When
 * headers do not fit, the span is emptied, so later fields fail as well.
 */
#include "keel/log/proto.h"

#include <algorithm>
#include <cstring>

namespace keel {
namespace log_internal {
namespace {

// Also accepts padded numbers: 0x85 0x00 gives 5, then adds 0 << 7. If the input ends early, the
// bits read so far are returned.
std::uint64_t DecodeVarint(std::string_view* data) {
  // Tags and short lengths take one byte.
  if (!data->empty() && static_cast<unsigned char>((*data)[0]) < 0x80) {
    const std::uint64_t value = static_cast<unsigned char>((*data)[0]);
    data->remove_prefix(1);
    return value;
  }
  std::uint64_t value = 0;
  int shift = 0;
  std::size_t i = 0;
  while (i < data->size()) {
    const auto byte = static_cast<unsigned char>((*data)[i++]);
    // Shifting by 64 or more is undefined, so further bytes are consumed but add nothing.
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  data->remove_prefix(i);
  return value;
}

// Little-endian; short input leaves the upper bytes zero.
std::uint64_t DecodeFixed(std::string_view* data, std::size_t width) {
  const std::size_t n = std::min(width, data->size());
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>((*data)[i])) << (8 * i);
  }
  data->remove_prefix(n);
  return value;
}

}  // namespace

// Writes exactly `size` bytes, padding if needed: 5 in two bytes is 0x85 0x00. The caller makes
// sure that they fit.
void EncodeRawVarint(std::uint64_t value, std::size_t size, std::span<char>* buf) {
  for (std::size_t i = 0; i < size; ++i) {
    const bool last = i + 1 == size;
    (*buf)[i] = static_cast<char>((value & 0x7f) | (last ? 0 : 0x80));
    value >>= 7;
  }
  *buf = buf->subspan(size);
}

bool EncodeStringTruncate(std::uint64_t tag, std::string_view value, std::span<char>* buf) {
  const std::uint64_t tag_type = MakeTagType(tag, WireType::kLengthDelimited);
  const std::size_t tag_type_size = VarintSize(tag_type);
  const std::uint64_t length_bound = std::min<std::uint64_t>(buf->size(), value.size());
  // Sized before the text is cut, so the length may be padded but never outgrows its bytes.
  const std::size_t length_size = VarintSize(length_bound);
  if (tag_type_size + length_size > buf->size()) {
    *buf = buf->first(0);
    return false;
  }
  // With 8 bytes left, two header bytes leave 6, and a longer value is cut to that.
  const std::size_t space = buf->size() - tag_type_size - length_size;
  if (value.size() > space) value = value.substr(0, space);
  EncodeRawVarint(tag_type, tag_type_size, buf);
  EncodeRawVarint(value.size(), length_size, buf);
  std::memcpy(buf->data(), value.data(), value.size());
  *buf = buf->subspan(value.size());
  return true;
}

std::span<char> EncodeMessageStart(std::uint64_t tag, std::uint64_t max_size,
                                   std::span<char>* buf) {
  const std::uint64_t tag_type = MakeTagType(tag, WireType::kLengthDelimited);
  const std::size_t tag_type_size = VarintSize(tag_type);
  const std::size_t length_size = VarintSize(std::min<std::uint64_t>(max_size, buf->size()));
  if (tag_type_size + length_size > buf->size()) {
    *buf = buf->first(0);
    return std::span<char>();
  }
  EncodeRawVarint(tag_type, tag_type_size, buf);
  // Taken before the write below moves `buf`; EncodeMessageLength fills it in later.
  const std::span<char> reserved = buf->first(length_size);
  EncodeRawVarint(0, length_size, buf);
  return reserved;
}

void EncodeMessageLength(std::span<char> msg, const std::span<char>* buf) {
  if (msg.data() == nullptr || msg.empty()) return;
  // Counts from the end of the reserved bytes to the write position. Emptying the span keeps that
  // position, so a cut message still gets its true length.
  const std::uint64_t length = static_cast<std::uint64_t>(buf->data() - (msg.data() + msg.size()));
  EncodeRawVarint(length, msg.size(), &msg);
}

// Returns false at the end of input or on a wire type not handled here. A length past the end is
// cut to what is there.
bool ProtoField::DecodeFrom(std::string_view* data) {
  if (data->empty()) return false;
  const std::uint64_t tag_type = DecodeVarint(data);
  tag_ = tag_type >> 3;
  type_ = static_cast<WireType>(tag_type & 0x7);
  switch (type_) {
    case WireType::kVarint:
      value_ = DecodeVarint(data);
      data_ = std::string_view();
      return true;
    case WireType::k64Bit:
      value_ = DecodeFixed(data, 8);
      data_ = std::string_view();
      return true;
    case WireType::k32Bit:
      value_ = DecodeFixed(data, 4);
      data_ = std::string_view();
      return true;
    case WireType::kLengthDelimited: {
      value_ = DecodeVarint(data);
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(value_, data->size()));
      data_ = data->substr(0, length);
      data->remove_prefix(length);
      return true;
    }
  }
  return false;
}

}  // namespace log_internal
}  // namespace keel
