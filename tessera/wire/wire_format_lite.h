// WireFormatLite: the shared pieces of the binary wire format that generated
// code and the parser call: tags, per-type field writers, sizes, and the
// UTF-8 check of string fields with its rate-limited log line.
//
// A field is a tag (field number << 3 | wire type, as a varint) and a
// value; wire types 0 varint, 1 fixed 64-bit little-endian, 2 length-
// delimited, 3 start group, 4 end group, 5 fixed 32-bit little-endian.
// The "ToArray" writers need room for the whole field at `target` (the
// caller ensured it); the writers onto a CodedOutputStream ensure room
// themselves. Stateless apart from the UTF-8 log's once-per-second state;
// safe from any thread on caller-owned objects.
#ifndef TESSERA_WIRE_WIRE_FORMAT_LITE_H_
#define TESSERA_WIRE_WIRE_FORMAT_LITE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keel/cord/cord.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/message_lite.h"

namespace tessera {
namespace internal {

class WireFormatLite {
 public:
  enum WireType : uint32_t {
    WIRETYPE_VARINT = 0,
    WIRETYPE_FIXED64 = 1,
    WIRETYPE_LENGTH_DELIMITED = 2,
    WIRETYPE_START_GROUP = 3,
    WIRETYPE_END_GROUP = 4,
    WIRETYPE_FIXED32 = 5,
  };
  // What a UTF-8 check was made for, as named in its log line.
  enum Operation { PARSE = 0, SERIALIZE = 1 };

  static constexpr int kTagTypeBits = 3;
  static constexpr uint32_t kTagTypeMask = (1 << kTagTypeBits) - 1;

  static constexpr uint32_t MakeTag(int field_number, WireType type) {
    return (static_cast<uint32_t>(field_number) << kTagTypeBits) | type;
  }
  static constexpr WireType GetTagWireType(uint32_t tag) {
    return static_cast<WireType>(tag & kTagTypeMask);
  }
  static constexpr int GetTagFieldNumber(uint32_t tag) {
    return static_cast<int>(tag >> kTagTypeBits);
  }
  static size_t TagSize(int field_number) {
    return io::CodedOutputStream::VarintSize32(MakeTag(field_number, WIRETYPE_VARINT));
  }

  static constexpr uint32_t ZigZagEncode32(int32_t n) {
    return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
  }
  static constexpr int32_t ZigZagDecode32(uint32_t n) {
    return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
  }
  static constexpr uint64_t ZigZagEncode64(int64_t n) {
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
  }
  static constexpr int64_t ZigZagDecode64(uint64_t n) {
    return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1));
  }

  // Writers onto a coded stream; each returns the new write position.
  static uint8_t* WriteInt32(int field_number, int32_t value, io::CodedOutputStream* output);
  static uint8_t* WriteInt64(int field_number, int64_t value, io::CodedOutputStream* output);
  static uint8_t* WriteUInt32(int field_number, uint32_t value, io::CodedOutputStream* output);
  static uint8_t* WriteUInt64(int field_number, uint64_t value, io::CodedOutputStream* output);
  static uint8_t* WriteSInt32(int field_number, int32_t value, io::CodedOutputStream* output);
  static uint8_t* WriteSInt64(int field_number, int64_t value, io::CodedOutputStream* output);
  static uint8_t* WriteFixed32(int field_number, uint32_t value, io::CodedOutputStream* output);
  static uint8_t* WriteFixed64(int field_number, uint64_t value, io::CodedOutputStream* output);
  static uint8_t* WriteSFixed32(int field_number, int32_t value, io::CodedOutputStream* output);
  static uint8_t* WriteSFixed64(int field_number, int64_t value, io::CodedOutputStream* output);
  static uint8_t* WriteFloat(int field_number, float value, io::CodedOutputStream* output);
  static uint8_t* WriteDouble(int field_number, double value, io::CodedOutputStream* output);
  static uint8_t* WriteBool(int field_number, bool value, io::CodedOutputStream* output);
  static uint8_t* WriteEnum(int field_number, int value, io::CodedOutputStream* output);
  // Fatal for a string longer than INT_MAX.
  static uint8_t* WriteString(int field_number, std::string_view value,
                              io::CodedOutputStream* output);
  static uint8_t* WriteBytes(int field_number, std::string_view value,
                             io::CodedOutputStream* output) {
    return WriteString(field_number, value, output);
  }

  // Writers into room the caller ensured.
  static uint8_t* WriteTagToArray(int field_number, WireType type, uint8_t* target) {
    return io::CodedOutputStream::WriteTagToArray(MakeTag(field_number, type), target);
  }
  static uint8_t* WriteInt32NoTagToArray(int32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint32SignExtendedToArray(value, target);
  }
  static uint8_t* WriteInt64NoTagToArray(int64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(value), target);
  }
  static uint8_t* WriteUInt32NoTagToArray(uint32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint32ToArray(value, target);
  }
  static uint8_t* WriteUInt64NoTagToArray(uint64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint64ToArray(value, target);
  }

#define TESSERA_WIRE_FORMAT_TO_ARRAY(Name, Type, WIRETYPE, expr)                        \
  static uint8_t* Write##Name##ToArray(int field_number, Type value, uint8_t* target) { \
    target = WriteTagToArray(field_number, WIRETYPE, target);                           \
    return expr;                                                                        \
  }
  TESSERA_WIRE_FORMAT_TO_ARRAY(Int32, int32_t, WIRETYPE_VARINT,
                               WriteInt32NoTagToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(Int64, int64_t, WIRETYPE_VARINT,
                               WriteInt64NoTagToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(UInt32, uint32_t, WIRETYPE_VARINT,
                               WriteUInt32NoTagToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(UInt64, uint64_t, WIRETYPE_VARINT,
                               WriteUInt64NoTagToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(SInt32, int32_t, WIRETYPE_VARINT,
                               WriteUInt32NoTagToArray(ZigZagEncode32(value), target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(SInt64, int64_t, WIRETYPE_VARINT,
                               WriteUInt64NoTagToArray(ZigZagEncode64(value), target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(Enum, int, WIRETYPE_VARINT, WriteInt32NoTagToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(Bool, bool, WIRETYPE_VARINT, (*target = value ? 1 : 0, target + 1))
  TESSERA_WIRE_FORMAT_TO_ARRAY(Fixed32, uint32_t, WIRETYPE_FIXED32,
                               io::CodedOutputStream::WriteLittleEndian32ToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(
      SFixed32, int32_t, WIRETYPE_FIXED32,
      io::CodedOutputStream::WriteLittleEndian32ToArray(static_cast<uint32_t>(value), target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(
      Float, float, WIRETYPE_FIXED32,
      io::CodedOutputStream::WriteLittleEndian32ToArray(std::bit_cast<uint32_t>(value), target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(Fixed64, uint64_t, WIRETYPE_FIXED64,
                               io::CodedOutputStream::WriteLittleEndian64ToArray(value, target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(
      SFixed64, int64_t, WIRETYPE_FIXED64,
      io::CodedOutputStream::WriteLittleEndian64ToArray(static_cast<uint64_t>(value), target))
  TESSERA_WIRE_FORMAT_TO_ARRAY(
      Double, double, WIRETYPE_FIXED64,
      io::CodedOutputStream::WriteLittleEndian64ToArray(std::bit_cast<uint64_t>(value), target))
#undef TESSERA_WIRE_FORMAT_TO_ARRAY

  // A sub-message: tag, its cached size, then its fields.
  static uint8_t* InternalWriteMessage(int field_number, const MessageLite& value, int cached_size,
                                       uint8_t* target, io::EpsCopyOutputStream* stream) {
    target = stream->EnsureSpace(target);
    target = WriteTagToArray(field_number, WIRETYPE_LENGTH_DELIMITED, target);
    target =
        io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(cached_size), target);
    return value._InternalSerialize(target, stream);
  }
  static uint8_t* InternalWriteGroup(int field_number, const MessageLite& value, uint8_t* target,
                                     io::EpsCopyOutputStream* stream) {
    target = stream->EnsureSpace(target);
    target = WriteTagToArray(field_number, WIRETYPE_START_GROUP, target);
    target = value._InternalSerialize(target, stream);
    target = stream->EnsureSpace(target);
    return WriteTagToArray(field_number, WIRETYPE_END_GROUP, target);
  }

  // Value sizes (without the tag).
  static size_t Int32Size(int32_t value) {
    return io::CodedOutputStream::VarintSize32SignExtended(value);
  }
  static size_t Int64Size(int64_t value) {
    return io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(value));
  }
  static size_t UInt32Size(uint32_t value) { return io::CodedOutputStream::VarintSize32(value); }
  static size_t UInt64Size(uint64_t value) { return io::CodedOutputStream::VarintSize64(value); }
  static size_t SInt32Size(int32_t value) { return UInt32Size(ZigZagEncode32(value)); }
  static size_t SInt64Size(int64_t value) { return UInt64Size(ZigZagEncode64(value)); }
  static size_t EnumSize(int value) { return Int32Size(value); }
  static size_t LengthDelimitedSize(size_t length) {
    return length + io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(length));
  }
  static size_t StringSize(std::string_view value) { return LengthDelimitedSize(value.size()); }
  static size_t BytesSize(std::string_view value) { return LengthDelimitedSize(value.size()); }
  template <typename T>
  static size_t MessageSize(const T& value) {
    return LengthDelimitedSize(value.ByteSizeLong());
  }

  // Payload sizes of repeated fields.
  static size_t Int32Size(const RepeatedField<int32_t>& value);
  static size_t Int64Size(const RepeatedField<int64_t>& value);
  static size_t UInt32Size(const RepeatedField<uint32_t>& value);
  static size_t UInt64Size(const RepeatedField<uint64_t>& value);
  static size_t SInt32Size(const RepeatedField<int32_t>& value);
  static size_t SInt64Size(const RepeatedField<int64_t>& value);
  static size_t EnumSize(const RepeatedField<int>& value) { return Int32Size(value); }

  // Whether the bytes are well-formed UTF-8; on failure logs the UTF-8
  // error line (at most once a second) naming `field_name` (may be null).
  static bool VerifyUtf8String(const char* data, int size, Operation op, const char* field_name);
  // The same for a cord; the log line carries the current stack.
  static bool VerifyUtf8Cord(const keel::Cord& data, Operation op, const char* field_name);
};

// Logs that a string field holds invalid UTF-8 (see VerifyUtf8String).
// `operation_str` is "parsing", "serializing" or empty.
void PrintUTF8ErrorLog(std::string_view message_name, std::string_view field_name,
                       const char* operation_str, bool emit_stacktrace);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_WIRE_FORMAT_LITE_H_
