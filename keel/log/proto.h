// The encoding of a log message's streamed pieces: a minimal writer and
// reader of the tessera wire format over fixed buffers. Each function works
// on a span it advances; nothing allocates. Safe to use from any thread on
// buffers the caller owns.
#ifndef KEEL_LOG_PROTO_H_
#define KEEL_LOG_PROTO_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace keel {
namespace log_internal {

enum class WireType : std::uint64_t {
  kVarint = 0,
  k64Bit = 1,
  kLengthDelimited = 2,
  k32Bit = 5,
};

// The bytes the varint of `value` takes.
constexpr std::size_t VarintSize(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

constexpr std::uint64_t MakeTagType(std::uint64_t tag, WireType type) {
  return tag << 3 | static_cast<std::uint64_t>(type);
}

// Writes `value` as a varint padded to exactly `size` bytes (every byte but
// the last has the continuation bit). Bits that do not fit are dropped.
void EncodeRawVarint(std::uint64_t value, std::size_t size, std::span<char>* buf);

// A length-delimited field `tag` holding `value`, the length written with the
// width of min(space, value size). When the header fits but the value does
// not, the value is cut to the space left. When even the header does not
// fit, *buf becomes empty (in place) and the result is false.
bool EncodeStringTruncate(std::uint64_t tag, std::string_view value, std::span<char>* buf);

// Opens a length-delimited field `tag` whose length is not known yet,
// reserving as many bytes as the varint of min(max_size, space) needs. Returns
// the reserved bytes for EncodeMessageLength; when tag and reservation do not
// fit, *buf becomes empty (in place) and the result is an empty span with a
// null data pointer.
std::span<char> EncodeMessageStart(std::uint64_t tag, std::uint64_t max_size, std::span<char>* buf);

// Fills the reservation `msg` with the distance from its end to the start of
// `buf` (what was written since EncodeMessageStart). An empty `msg` is
// ignored.
void EncodeMessageLength(std::span<char> msg, const std::span<char>* buf);

// One field read back from encoded bytes.
class ProtoField final {
 public:
  // Reads the next field and moves `data` past it. A length-delimited field
  // longer than the bytes left is cut to them. Returns false at the end of
  // the data or on an unknown wire type.
  bool DecodeFrom(std::string_view* data);

  std::uint64_t tag() const { return tag_; }
  WireType type() const { return type_; }
  std::uint64_t uint64_value() const { return value_; }
  std::string_view bytes_value() const { return data_; }
  std::string_view string_value() const { return data_; }

 private:
  std::uint64_t tag_ = 0;
  WireType type_ = WireType::kVarint;
  std::uint64_t value_ = 0;
  std::string_view data_;
};

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_PROTO_H_
