/*
 * Writes, sizes and skips unknown fields in two encodings: ordinary tagged fields and MessageSet
 * items. For each encoding the size function mirrors the writer, so a change to what one of them
 * emits, leaves out or converts has to be made in the other too. Writers pass the output position
 * along as a pointer, which may change whenever the stream is asked for space. Reading is a mutual
 * recursion: SkipMessage loops over tags, SkipField handles one field and calls SkipMessage again
 * for a group.
 */
#include "tessera/wire/wire_format.h"

#include <string>

#include "keel/log/log.h"

namespace tessera {
namespace internal {

namespace {

// The largest field number a tag can carry.
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

// ((index of the highest set bit of (x | 1)) * 9 + 73) / 64.
size_t VarintSize32(uint32_t x) {
  // Gives the varint length without a loop. For 127 the highest bit is 6: (54 + 73) / 64 = 1; for
  // 128 it is 7: (63 + 73) / 64 = 2. The | 1 makes zero count as one byte and keeps __builtin_clz
  // away from 0, for which it is undefined.
  return static_cast<size_t>(((31 - __builtin_clz(x | 1)) * 9 + 73) / 64);
}
size_t VarintSize64(uint64_t x) {
  // With bit 63 set this is (567 + 73) / 64 = 10, the longest varint.
  return static_cast<size_t>(((63 - __builtin_clzll(x | 1)) * 9 + 73) / 64);
}

}  // namespace

uint8_t* WireFormat::InternalSerializeUnknownFieldsToArray(const UnknownFieldSet& unknown_fields,
                                                           uint8_t* target,
                                                           io::EpsCopyOutputStream* stream) {
  using WFL = WireFormatLite;
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    // The first number out of range, 2^29, shifted left by three is 2^32, which is 0 in 32 bits.
    // ComputeUnknownFieldsSize leaves out the same records, otherwise the sizes would not match.
    if (field.number() > kMaxFieldNumber) {
      // Only a MessageSet type id reaches this far; as a tag it would wrap.
      LOG(ERROR) << "Unknown field " << field.number()
                 << " is beyond the field-number range and is written only as a MessageSet item.";
      continue;
    }
    const int number = static_cast<int>(field.number());
    // Makes room for the tag and a scalar, at most 5 + 10 bytes. The result must replace target,
    // because the stream may move on to another buffer.
    target = stream->EnsureSpace(target);
    switch (field.type()) {
      case UnknownField::TYPE_VARINT:
        target = WFL::WriteUInt64ToArray(number, field.varint(), target);
        break;
      case UnknownField::TYPE_FIXED32:
        target = WFL::WriteFixed32ToArray(number, field.fixed32(), target);
        break;
      case UnknownField::TYPE_FIXED64:
        target = WFL::WriteFixed64ToArray(number, field.fixed64(), target);
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED: {
        // The conversion has to come before length_delimited() is read below, since the code from
        // there on works with a std::string.
        if (field.type_word() !=
            (UnknownField::TYPE_LENGTH_DELIMITED | UnknownField::kStringPayloadFlag)) {
          // Turning a cord payload into a string does not change the set's
          // contents.
          const_cast<UnknownField&>(field).EnsureStringPayload();
        }
        const std::string& s = field.length_delimited();
        const uint32_t tag = WFL::MakeTag(number, WFL::WIRETYPE_LENGTH_DELIMITED);
        const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(s.size());
        // Below 128 the length prefix is one byte, so the record needs the tag, one byte and the
        // data. With 40 bytes left up to the end of the slop area and a one-byte tag, 38 remain,
        // and strings of up to 38 bytes are copied directly. Longer ones go through the stream,
        // which can spread them over several buffers.
        if (size < 128 && stream->end() + io::EpsCopyOutputStream::kSlopBytes - target -
                                  io::EpsCopyOutputStream::TagSize(tag) - 1 >=
                              size) {
          target = io::CodedOutputStream::WriteVarint32ToArray(tag, target);
          *target++ = static_cast<uint8_t>(size);
          std::memcpy(target, s.data(), static_cast<size_t>(size));
          target += size;
        } else {
          target = stream->WriteStringOutline(field.number(), s, target);
        }
        break;
      }
      case UnknownField::TYPE_GROUP:
        target = WFL::WriteTagToArray(number, WFL::WIRETYPE_START_GROUP, target);
        target = InternalSerializeUnknownFieldsToArray(field.group(), target, stream);
        // The nested records may have used up the space reserved before the start tag, so the end
        // tag needs its own.
        target = stream->EnsureSpace(target);
        target = WFL::WriteTagToArray(number, WFL::WIRETYPE_END_GROUP, target);
        break;
      default:
        break;
    }
  }
  return target;
}

size_t WireFormat::ComputeUnknownFieldsSize(const UnknownFieldSet& unknown_fields) {
  size_t size = 0;
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    if (field.number() > kMaxFieldNumber) continue;  // not written (above)
    // The wire type fills the three low bits and cannot change the length, so the number alone is
    // enough: 15 gives 120 and one byte, 16 gives 128 and two.
    const size_t tag_size = VarintSize32(field.number() << 3);
    switch (field.type()) {
      case UnknownField::TYPE_VARINT:
        size += tag_size + VarintSize64(field.varint());
        break;
      case UnknownField::TYPE_FIXED32:
        size += tag_size + 4;
        break;
      case UnknownField::TYPE_FIXED64:
        size += tag_size + 8;
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED: {
        if ((field.type_word() & UnknownField::kStringPayloadFlag) == 0) {
          const_cast<UnknownField&>(field).EnsureStringPayload();
        }
        const size_t n = field.length_delimited().size();
        size += tag_size + VarintSize32(static_cast<uint32_t>(n)) + n;
        break;
      }
      case UnknownField::TYPE_GROUP:
        // A group has a start and an end tag but no length. Group 5 holding varint 7 in field 1
        // takes 2 * 1 + 2 = 4 bytes.
        size += 2 * tag_size + ComputeUnknownFieldsSize(field.group());
        break;
      default:
        break;
    }
  }
  return size;
}

bool WireFormat::SkipField(io::CodedInputStream* input, uint32_t tag,
                           UnknownFieldSet* unknown_fields) {
  const uint32_t number = tag >> 3;
  // Field number 0 is invalid on the wire, whatever the wire type.
  if (number == 0) return false;
  switch (WireFormatLite::GetTagWireType(tag)) {
    case WireFormatLite::WIRETYPE_VARINT: {
      uint64_t value;
      // Scalars are read before they are added, so a truncated one leaves no record. Strings and
      // groups are added first and filled in place, so a failure can leave a partial record in the
      // set.
      if (!input->ReadVarint64(&value)) return false;
      if (unknown_fields != nullptr) unknown_fields->AddVarint(number, value);
      return true;
    }
    case WireFormatLite::WIRETYPE_FIXED64: {
      uint64_t value;
      if (!input->ReadLittleEndian64(&value)) return false;
      if (unknown_fields != nullptr) unknown_fields->AddFixed64(number, value);
      return true;
    }
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
      int length;
      if (!input->ReadVarintSizeAsInt(&length)) return false;
      if (unknown_fields == nullptr) return input->Skip(length);
      return input->ReadString(unknown_fields->AddLengthDelimited(number), length);
    }
    case WireFormatLite::WIRETYPE_START_GROUP: {
      // Bounds how deep nested groups can drive the recursion. The depth is given back before the
      // result is looked at, so it is restored on failure too.
      if (!input->IncrementRecursionDepth()) return false;
      const bool ok = SkipMessage(
          input, unknown_fields == nullptr ? nullptr : unknown_fields->AddGroup(number));
      input->DecrementRecursionDepth();
      if (!ok) return false;
      // SkipMessage also returns true at the end of input or at another group's end tag. This
      // check rejects both: a group opened by 0x0B must have ended on 0x0C.
      return input->LastTagWas(
          WireFormatLite::MakeTag(static_cast<int>(number), WireFormatLite::WIRETYPE_END_GROUP));
    }
    case WireFormatLite::WIRETYPE_FIXED32: {
      uint32_t value;
      if (!input->ReadLittleEndian32(&value)) return false;
      if (unknown_fields != nullptr) unknown_fields->AddFixed32(number, value);
      return true;
    }
    default:
      return false;
  }
}

bool WireFormat::SkipMessage(io::CodedInputStream* input, UnknownFieldSet* unknown_fields) {
  while (true) {
    const uint32_t tag = input->ReadTag();
    // Returning true says only that the loop stopped at a boundary. The caller has to check
    // whether it was the right one, as SkipField does for groups.
    if (tag == 0) return true;
    if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP) return true;
    if (!SkipField(input, tag, unknown_fields)) return false;
  }
}

// The number is sized as a plain varint value, not as a tag, so type ids beyond the field-number
// range count here. Type id 1000 with a five-byte payload takes 4 + 2 + (1 + 5) = 12 bytes.
size_t ComputeUnknownMessageSetItemsSize(const UnknownFieldSet& unknown_fields) {
  size_t size = 0;
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    // Start and end group, type id and message tags: one byte each.
    size += 4 + io::CodedOutputStream::VarintSize32(field.number()) +
            WireFormatLite::LengthDelimitedSize(field.length_delimited().size());
  }
  return size;
}

uint8_t* InternalSerializeUnknownMessageSetItemsToArray(const UnknownFieldSet& unknown_fields,
                                                        uint8_t* target,
                                                        io::EpsCopyOutputStream* stream) {
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    // Covers three one-byte tags and a type id of at most five bytes. The bytes open group 1
    // (0x0B), then give field 2 as a varint (0x10) and field 3 as length-delimited (0x1A).
    target = stream->EnsureSpace(target);
    *target++ = 0x0B;
    *target++ = 0x10;
    target = io::CodedOutputStream::WriteVarint32ToArray(field.number(), target);
    *target++ = 0x1A;
    target = field.InternalSerializeLengthDelimitedNoTag(target, stream);
    // The payload may have used up the earlier space, so the closing 0x0C asks again.
    target = stream->EnsureSpace(target);
    *target++ = 0x0C;
  }
  return target;
}

}  // namespace internal
}  // namespace tessera
