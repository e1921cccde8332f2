// The reflective wire format of one field: its size, with and without its
// tags, and its bytes, each value read through reflection. The general path
// of WireFormat::ByteSize and _InternalSerialize, and of the per-type plans
// (wire_format_plan.cc) for the fields they do not model; sub-messages are
// sized and written through their own virtual functions.

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "keel/cord/cord.h"
#include "keel/log/log.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/coded_stream.h"
#include "tessera/reflection/map_field.h"
#include "tessera/reflection/message.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/wire_format.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera::internal {

// ---------------------------------------------------------------- sizes

namespace {

using WFL = WireFormatLite;

bool IsMapField(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_map();
}

size_t VarintSize(uint64_t value) { return io::CodedOutputStream::VarintSize64(value); }
// The wire type sits in the low three bits and cannot change the length, so it is left zero here.
// Field 15 gives 120 and one byte; field 16 gives 128 and two.
size_t TagSize(int number) { return VarintSize(static_cast<uint64_t>(number) << 3); }

// True when the field must be written from its message object and not from the bytes held by the
// LazyField: after a parse error, or once a message exists and no unparsed bytes remain.
// InternalSerializeField calls WriteMessageToArray only when this is false, so a state added to
// LazyField takes that path unless it is listed here.
bool IsLazyAuthoritative(const LazyField& lazy) {
  const auto state = lazy.state();
  return state == LazyField::kParseError ||
         ((state == LazyField::kParsed || state == LazyField::kParsedFromFlagged) &&
          lazy.message() != nullptr && lazy.unparsed().empty());
}

// Only a singular message extension of a message_set_wire_format type gets the item encoding;
// other extensions of such a type are written as ordinary fields. FieldByteSize and
// InternalSerializeField both branch on this test, so that size and bytes stay in step.
bool IsMessageSetItem(const FieldDescriptor* field) {
  return field->is_extension() && field->containing_type()->options().message_set_wire_format() &&
         field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated();
}

// Size of a map key without its tag. Each case has to match the encoding WriteMapKey picks for the
// same type, because the entry's length prefix is computed from here before the key is written.
size_t MapKeyDataSize(const FieldDescriptor* field, const MapKey& key) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
      return VarintSize(static_cast<uint64_t>(key.GetInt64Value()));
    case FieldDescriptor::TYPE_UINT64:
      return VarintSize(key.GetUInt64Value());
    case FieldDescriptor::TYPE_INT32:
      // Widening through int64_t sign-extends, as the wire format asks of int32: key 1 takes 1
      // byte, key -1 takes 10.
      return VarintSize(static_cast<uint64_t>(int64_t{key.GetInt32Value()}));
    case FieldDescriptor::TYPE_UINT32:
      return VarintSize(key.GetUInt32Value());
    case FieldDescriptor::TYPE_SINT32:
      // ZigZag maps small negatives to small numbers: -1 becomes 1 and takes 1 byte, -65 becomes
      // 129 and takes 2.
      return VarintSize(WFL::ZigZagEncode32(key.GetInt32Value()));
    case FieldDescriptor::TYPE_SINT64:
      return VarintSize(WFL::ZigZagEncode64(key.GetInt64Value()));
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 8;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 4;
    case FieldDescriptor::TYPE_BOOL:
      return 1;
    case FieldDescriptor::TYPE_STRING:
      return WFL::StringSize(key.GetStringValue());
    default:
      // LOG(FATAL) ends the process, so the return below only satisfies the signature.
      // Floating-point, bytes, enum and message types are not legal map keys and end up here.
      LOG(FATAL) << "Unsupported";
      return 0;
  }
}

// Counterpart of MapKeyDataSize for the value, with the further types a value may have: enum,
// float, double, bytes and message. WriteMapValue must agree with it case by case.
size_t MapValueDataSize(const FieldDescriptor* field, const MapValueConstRef& value) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
      return VarintSize(static_cast<uint64_t>(value.GetInt64Value()));
    case FieldDescriptor::TYPE_UINT64:
      return VarintSize(value.GetUInt64Value());
    case FieldDescriptor::TYPE_INT32:
      return VarintSize(static_cast<uint64_t>(int64_t{value.GetInt32Value()}));
    case FieldDescriptor::TYPE_UINT32:
      return VarintSize(value.GetUInt32Value());
    case FieldDescriptor::TYPE_SINT32:
      return VarintSize(WFL::ZigZagEncode32(value.GetInt32Value()));
    case FieldDescriptor::TYPE_SINT64:
      return VarintSize(WFL::ZigZagEncode64(value.GetInt64Value()));
    case FieldDescriptor::TYPE_ENUM:
      return VarintSize(static_cast<uint64_t>(int64_t{value.GetEnumValue()}));
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 8;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 4;
    case FieldDescriptor::TYPE_BOOL:
      return 1;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return WFL::StringSize(value.GetStringValue());
    case FieldDescriptor::TYPE_MESSAGE: {
      // ByteSizeLong also refreshes the size that WriteMapValue later reads through GetCachedSize,
      // so this call has to come first.
      const size_t m = value.GetMessageValue().ByteSizeLong();
      return VarintSize(m) + m;
    }
    default:
      LOG(FATAL) << "Unsupported";
      return 0;
  }
}

size_t MapEntrySize(const FieldDescriptor* field, const MapKey& key,
                    const MapValueConstRef& value) {
  const Descriptor* entry = field->message_type();
  // The 2 stands for the one-byte tags of key (field 1) and value (field 2). A string key "ab"
  // with an int32 value 300 gives 2 + 3 + 2 = 7; the entry's own tag and length prefix are not
  // included. Key and value are counted even when they hold defaults, since both get written.
  return 2 + MapKeyDataSize(entry->map_key(), key) + MapValueDataSize(entry->map_value(), value);
}

}  // namespace

// Size of the field's values without the field's own tags; length prefixes of strings, messages
// and map entries are included. FieldByteSize adds the tags, and WritePacked uses the result as
// the packed length.
size_t WireFormat::FieldDataOnlyByteSize(const FieldDescriptor* field, const Message& msg) {
  const Reflection* r = msg.GetReflection();
  if (IsMapField(field)) {
    const MapFieldBase* map = r->GetMapData(msg, field);
    // A map whose map form is not current falls through and is sized as repeated entry messages in
    // the TYPE_MESSAGE case, which also sums length prefix and body.
    if (map->IsMapValid()) {
      size_t total = 0;
      Message* mutable_msg = const_cast<Message*>(&msg);
      for (MapIterator it = r->MapBegin(mutable_msg, field), end = r->MapEnd(mutable_msg, field);
           it != end; ++it) {
        const size_t e = MapEntrySize(field, it.GetKey(), it.GetValueRef());
        total += e + VarintSize(e);
      }
      return total;
    }
  }
  size_t count = 0;
  if (field->is_repeated()) {
    count = static_cast<size_t>(r->FieldSize(msg, field));
  } else if (field->containing_type()->options().map_entry() || r->HasField(msg, field)) {
    // Key and value of a map entry count as present even when unset, because an entry is written
    // with both; other singular fields count only when HasField says so.
    count = 1;
  }
  const bool rep = field->is_repeated();
  size_t total = 0;
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return count * 8;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return count * 4;
    case FieldDescriptor::TYPE_BOOL:
      return count;
#define VARINT_SIZE(TYPE, METHOD, EXPR)                                            \
  case FieldDescriptor::TYPE_##TYPE:                                               \
    for (size_t i = 0; i < count; ++i) {                                           \
      const auto v = rep ? r->GetRepeated##METHOD(msg, field, static_cast<int>(i)) \
                         : r->Get##METHOD(msg, field);                             \
      total += VarintSize(EXPR);                                                   \
    }                                                                              \
    return total;
      // v is sign-extended here and for ENUM, so -1 measures 10 bytes, the length the int32 writer
      // produces; going through a 32-bit unsigned value would measure 5.
      VARINT_SIZE(INT32, Int32, static_cast<uint64_t>(int64_t{v}))
      VARINT_SIZE(INT64, Int64, static_cast<uint64_t>(v))
      VARINT_SIZE(UINT32, UInt32, uint64_t{v})
      VARINT_SIZE(UINT64, UInt64, v)
      VARINT_SIZE(SINT32, Int32, WFL::ZigZagEncode32(v))
      VARINT_SIZE(SINT64, Int64, WFL::ZigZagEncode64(v))
      VARINT_SIZE(ENUM, EnumValue, static_cast<uint64_t>(int64_t{v}))
#undef VARINT_SIZE
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      std::string scratch;
      for (size_t i = 0; i < count; ++i) {
        size_t length;
        // Cord fields are measured as cords, without going through a std::string. In the other
        // branch scratch gives the accessor a place for a value it cannot return by reference, and
        // only the length is kept.
        if (field->options().ctype() == FieldOptions::CORD) {
          length = rep ? r->GetRepeatedStringAsCord(msg, field, static_cast<int>(i)).size()
                       : r->GetCord(msg, field).size();
        } else {
          length =
              rep ? r->GetRepeatedStringReference(msg, field, static_cast<int>(i), &scratch).size()
                  : r->GetStringReference(msg, field, &scratch).size();
        }
        total += VarintSize(length) + length;
      }
      return total;
    }
    case FieldDescriptor::TYPE_GROUP:
      for (size_t i = 0; i < count; ++i) {
        // Groups carry no length prefix; their end is marked by a second tag, which FieldByteSize
        // accounts for by doubling the tags.
        total += (rep ? r->GetRepeatedMessage(msg, field, static_cast<int>(i))
                      : r->GetMessage(msg, field))
                     .ByteSizeLong();
      }
      return total;
    case FieldDescriptor::TYPE_MESSAGE:
      for (size_t i = 0; i < count; ++i) {
        const size_t m = (rep ? r->GetRepeatedMessage(msg, field, static_cast<int>(i))
                              : r->GetMessage(msg, field))
                             .ByteSizeLong();
        total += VarintSize(m) + m;
      }
      return total;
  }
  return total;
}

// Full size of the field on the wire, tags included. It has to equal the bytes
// InternalSerializeField produces for the same message, since an enclosing message's length is
// written before its contents.
size_t WireFormat::FieldByteSize(const FieldDescriptor* field, const Message& msg) {
  const Reflection* r = msg.GetReflection();
  if (IsMessageSetItem(field)) {
    const size_t m = r->GetMessage(msg, field).ByteSizeLong();
    // Four single bytes frame the item: 11, 16, the tag of field 3 and the closing 12. Item number
    // 1000 with a 5-byte message gives 4 + 2 + 1 + 5 = 12. Presence is not tested on this path, so
    // an item passed in is counted whether or not it is set.
    return 4 + VarintSize(static_cast<uint32_t>(field->number())) + VarintSize(m) + m;
  }
  size_t count = 0;
  if (field->is_repeated()) {
    if (IsMapField(field) && r->GetMapData(msg, field)->IsMapValid()) {
      count = static_cast<size_t>(r->MapSize(msg, field));
    } else {
      count = static_cast<size_t>(r->FieldSize(msg, field));
    }
  } else if (field->containing_type()->options().map_entry() || r->HasField(msg, field)) {
    count = 1;
  }
  const size_t data = FieldDataOnlyByteSize(field, msg);
  if (field->is_packed()) {
    // An empty packed field writes nothing, not even a tag. A packed element takes at least one
    // byte, so zero data means zero elements. The int32 values 1 and 300 in field 4 give 3 bytes
    // of data and 1 + 1 + 3 = 5 in total.
    if (data == 0) return 0;
    return TagSize(field->number()) + VarintSize(data) + data;
  }
  size_t tags = count * TagSize(field->number());
  if (field->type() == FieldDescriptor::TYPE_GROUP) tags *= 2;
  return tags + data;
}

// Wire type of one element, taken from the declared type alone: a packed field still yields its
// element's type, although its payload is written length-delimited. bool, enum and the varint
// integers share the default.
uint32_t WireFormat::WireTypeOfField(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WFL::WIRETYPE_FIXED64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WFL::WIRETYPE_FIXED32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WFL::WIRETYPE_LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP:
      return WFL::WIRETYPE_START_GROUP;
    default:
      return WFL::WIRETYPE_VARINT;
  }
}

// ---------------------------------------------------------------- serializing

namespace {

// Writes a string or bytes value with its tag and length. The UTF-8 check covers string fields
// that ask for it, and its result is not used here: the value is written whatever the check finds.
uint8_t* WriteStringValue(const FieldDescriptor* field, int number, const std::string& value,
                          uint8_t* target, io::EpsCopyOutputStream* stream) {
  if (field->type() == FieldDescriptor::TYPE_STRING && field->requires_utf8_validation()) {
    WFL::VerifyUtf8String(value.data(), static_cast<int>(value.size()), WFL::SERIALIZE,
                          field->full_name().c_str());
  }
  return stream->WriteString(static_cast<uint32_t>(number), value, target);
}

uint8_t* WriteCordValue(const FieldDescriptor* field, int number, const keel::Cord& value,
                        uint8_t* target, io::EpsCopyOutputStream* stream) {
  if (field->type() == FieldDescriptor::TYPE_STRING && field->requires_utf8_validation()) {
    WFL::VerifyUtf8Cord(value, WFL::SERIALIZE, field->full_name().c_str());
  }
  target = stream->EnsureSpace(target);
  target = WFL::WriteTagToArray(number, WFL::WIRETYPE_LENGTH_DELIMITED, target);
  return stream->WriteCordWithSize(value, target);
}

uint8_t* WriteMapKey(const FieldDescriptor* field, const MapKey& key, uint8_t* target,
                     io::EpsCopyOutputStream* stream) {
  // EnsureSpace may move target to another buffer position, so its result must replace the old
  // pointer before raw writes. The scalar cases below rely on this one call for a one-byte tag and
  // at most a ten-byte varint.
  target = stream->EnsureSpace(target);
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
      return WFL::WriteInt64ToArray(1, key.GetInt64Value(), target);
    case FieldDescriptor::TYPE_UINT64:
      return WFL::WriteUInt64ToArray(1, key.GetUInt64Value(), target);
    case FieldDescriptor::TYPE_INT32:
      return WFL::WriteInt32ToArray(1, key.GetInt32Value(), target);
    case FieldDescriptor::TYPE_UINT32:
      return WFL::WriteUInt32ToArray(1, key.GetUInt32Value(), target);
    case FieldDescriptor::TYPE_SINT32:
      return WFL::WriteSInt32ToArray(1, key.GetInt32Value(), target);
    case FieldDescriptor::TYPE_SINT64:
      return WFL::WriteSInt64ToArray(1, key.GetInt64Value(), target);
    case FieldDescriptor::TYPE_FIXED64:
      return WFL::WriteFixed64ToArray(1, key.GetUInt64Value(), target);
    case FieldDescriptor::TYPE_SFIXED64:
      return WFL::WriteSFixed64ToArray(1, key.GetInt64Value(), target);
    case FieldDescriptor::TYPE_FIXED32:
      return WFL::WriteFixed32ToArray(1, key.GetUInt32Value(), target);
    case FieldDescriptor::TYPE_SFIXED32:
      return WFL::WriteSFixed32ToArray(1, key.GetInt32Value(), target);
    case FieldDescriptor::TYPE_BOOL:
      return WFL::WriteBoolToArray(1, key.GetBoolValue(), target);
    case FieldDescriptor::TYPE_STRING:
      return WriteStringValue(field, 1, key.GetStringValue(), target, stream);
    default:
      LOG(FATAL) << "Unsupported";
      return target;
  }
}

// Writes the value as field 2 of the entry, defaults included. The encodings have to follow
// MapValueDataSize, which fixed the entry's length beforehand.
uint8_t* WriteMapValue(const FieldDescriptor* field, const MapValueConstRef& value, uint8_t* target,
                       io::EpsCopyOutputStream* stream) {
  target = stream->EnsureSpace(target);
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
      return WFL::WriteInt64ToArray(2, value.GetInt64Value(), target);
    case FieldDescriptor::TYPE_UINT64:
      return WFL::WriteUInt64ToArray(2, value.GetUInt64Value(), target);
    case FieldDescriptor::TYPE_INT32:
      return WFL::WriteInt32ToArray(2, value.GetInt32Value(), target);
    case FieldDescriptor::TYPE_UINT32:
      return WFL::WriteUInt32ToArray(2, value.GetUInt32Value(), target);
    case FieldDescriptor::TYPE_SINT32:
      return WFL::WriteSInt32ToArray(2, value.GetInt32Value(), target);
    case FieldDescriptor::TYPE_SINT64:
      return WFL::WriteSInt64ToArray(2, value.GetInt64Value(), target);
    case FieldDescriptor::TYPE_ENUM:
      return WFL::WriteEnumToArray(2, value.GetEnumValue(), target);
    case FieldDescriptor::TYPE_FIXED64:
      return WFL::WriteFixed64ToArray(2, value.GetUInt64Value(), target);
    case FieldDescriptor::TYPE_SFIXED64:
      return WFL::WriteSFixed64ToArray(2, value.GetInt64Value(), target);
    case FieldDescriptor::TYPE_DOUBLE:
      return WFL::WriteDoubleToArray(2, value.GetDoubleValue(), target);
    case FieldDescriptor::TYPE_FIXED32:
      return WFL::WriteFixed32ToArray(2, value.GetUInt32Value(), target);
    case FieldDescriptor::TYPE_SFIXED32:
      return WFL::WriteSFixed32ToArray(2, value.GetInt32Value(), target);
    case FieldDescriptor::TYPE_FLOAT:
      return WFL::WriteFloatToArray(2, value.GetFloatValue(), target);
    case FieldDescriptor::TYPE_BOOL:
      return WFL::WriteBoolToArray(2, value.GetBoolValue(), target);
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return WriteStringValue(field, 2, value.GetStringValue(), target, stream);
    case FieldDescriptor::TYPE_MESSAGE: {
      const Message& m = value.GetMessageValue();
      // The cached size is the one MapValueDataSize computed when InternalSerializeMapEntry sized
      // this entry; it becomes the length prefix without a second walk of the message.
      return WFL::InternalWriteMessage(2, m, m.GetCachedSize(), target, stream);
    }
    default:
      LOG(FATAL) << "Unsupported";
      return target;
  }
}

// Writes one map entry straight from key and value, without building an entry message. The order
// is fixed: size first, then tag and length, then key, then value. For field 5 holding "ab" with
// the int32 value 300 the output is 9 bytes: tag, length 7, four bytes for the key and three for
// the value.
uint8_t* InternalSerializeMapEntry(const FieldDescriptor* field, const MapKey& key,
                                   const MapValueConstRef& value, uint8_t* target,
                                   io::EpsCopyOutputStream* stream) {
  const Descriptor* entry = field->message_type();
  const size_t size = MapEntrySize(field, key, value);
  target = stream->EnsureSpace(target);
  target = WFL::WriteTagToArray(field->number(), WFL::WIRETYPE_LENGTH_DELIMITED, target);
  target = io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), target);
  target = WriteMapKey(entry->map_key(), key, target, stream);
  return WriteMapValue(entry->map_value(), value, target, stream);
}

// Orders keys of one map field by their value category.
bool MapKeyLess(const FieldDescriptor* key_field, const MapKey& a, const MapKey& b) {
  switch (key_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return a.GetInt32Value() < b.GetInt32Value();
    case FieldDescriptor::CPPTYPE_INT64:
      return a.GetInt64Value() < b.GetInt64Value();
    case FieldDescriptor::CPPTYPE_UINT32:
      return a.GetUInt32Value() < b.GetUInt32Value();
    case FieldDescriptor::CPPTYPE_UINT64:
      return a.GetUInt64Value() < b.GetUInt64Value();
    case FieldDescriptor::CPPTYPE_BOOL:
      return !a.GetBoolValue() && b.GetBoolValue();
    case FieldDescriptor::CPPTYPE_STRING:
      return a.GetStringValue() < b.GetStringValue();
    default:
      LOG(ERROR) << "Invalid key for map field.";
      return true;
  }
}

// Does the work of MapKeyLess for entries held as messages. Both must be of the same entry type,
// since a's reflection also reads b.
bool EntryLess(const FieldDescriptor* key_field, const Message& a, const Message& b) {
  const Reflection* r = a.GetReflection();
  switch (key_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(a, key_field) < r->GetInt32(b, key_field);
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(a, key_field) < r->GetInt64(b, key_field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(a, key_field) < r->GetUInt32(b, key_field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(a, key_field) < r->GetUInt64(b, key_field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(a, key_field) && r->GetBool(b, key_field);
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(a, key_field) < r->GetString(b, key_field);
    default:
      LOG(ERROR) << "Invalid key for map field.";
      return true;
  }
}

// Writes one value with its tag. index selects a repeated element; a negative index means the
// field is singular and is read through the plain getter. Sub-messages are expected to have been
// sized already.
uint8_t* WriteElement(const FieldDescriptor* field, const Message& msg, int index, uint8_t* target,
                      io::EpsCopyOutputStream* stream) {
  const Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  const int number = field->number();
  switch (field->type()) {
// The value is read with the getter of its C++ type (METHOD) and encoded by the writer of its wire
// encoding (WRITER), hence SINT32 pairs Int32 with SInt32. Space is secured for one tag and one
// scalar at a time.
#define WRITE_SCALAR(TYPE, METHOD, WRITER)                                                       \
  case FieldDescriptor::TYPE_##TYPE: {                                                           \
    const auto v = rep ? r->GetRepeated##METHOD(msg, field, index) : r->Get##METHOD(msg, field); \
    target = stream->EnsureSpace(target);                                                        \
    return WFL::Write##WRITER##ToArray(number, v, target);                                       \
  }
    WRITE_SCALAR(INT32, Int32, Int32)
    WRITE_SCALAR(INT64, Int64, Int64)
    WRITE_SCALAR(UINT32, UInt32, UInt32)
    WRITE_SCALAR(UINT64, UInt64, UInt64)
    WRITE_SCALAR(SINT32, Int32, SInt32)
    WRITE_SCALAR(SINT64, Int64, SInt64)
    WRITE_SCALAR(FIXED32, UInt32, Fixed32)
    WRITE_SCALAR(FIXED64, UInt64, Fixed64)
    WRITE_SCALAR(SFIXED32, Int32, SFixed32)
    WRITE_SCALAR(SFIXED64, Int64, SFixed64)
    WRITE_SCALAR(FLOAT, Float, Float)
    WRITE_SCALAR(DOUBLE, Double, Double)
    WRITE_SCALAR(BOOL, Bool, Bool)
    WRITE_SCALAR(ENUM, EnumValue, Enum)
#undef WRITE_SCALAR
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      if (field->options().ctype() == FieldOptions::CORD) {
        const keel::Cord value =
            rep ? r->GetRepeatedStringAsCord(msg, field, index) : r->GetCord(msg, field);
        return WriteCordValue(field, number, value, target, stream);
      }
      // scratch must outlive value, which may refer to it, so it is declared in the same scope
      // ahead of it.
      std::string scratch;
      const std::string& value = rep ? r->GetRepeatedStringReference(msg, field, index, &scratch)
                                     : r->GetStringReference(msg, field, &scratch);
      return WriteStringValue(field, number, value, target, stream);
    }
    case FieldDescriptor::TYPE_GROUP: {
      const Message& sub =
          rep ? r->GetRepeatedMessage(msg, field, index) : r->GetMessage(msg, field);
      return WFL::InternalWriteGroup(number, sub, target, stream);
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      const Message& sub =
          rep ? r->GetRepeatedMessage(msg, field, index) : r->GetMessage(msg, field);
      // The length prefix comes from the last sizing pass; changing the sub-message between sizing
      // and writing would make the prefix disagree with the body.
      return WFL::InternalWriteMessage(number, sub, sub.GetCachedSize(), target, stream);
    }
  }
  return target;
}

// Writes the field as a single tag, one length and the bare values. The caller has ruled out a
// count of 0, for which a tag and a zero length would come out where FieldByteSize reports 0
// bytes.
uint8_t* WritePacked(const FieldDescriptor* field, const Message& msg, int count, uint8_t* target,
                     io::EpsCopyOutputStream* stream) {
  const Reflection* r = msg.GetReflection();
  // The values are walked twice, here for the length prefix and below for the bytes, so each case
  // below must encode exactly as the size switch measured.
  const size_t data = WireFormat::FieldDataOnlyByteSize(field, msg);
  target = stream->EnsureSpace(target);
  target = WFL::WriteTagToArray(field->number(), WFL::WIRETYPE_LENGTH_DELIMITED, target);
  target = io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(data), target);
  for (int i = 0; i < count; ++i) {
    // Asked again for each element, because a long run of values does not fit the space one call
    // guarantees.
    target = stream->EnsureSpace(target);
    switch (field->type()) {
#define PACKED(TYPE, METHOD, WRITER)                                \
  case FieldDescriptor::TYPE_##TYPE:                                \
    target = WRITER(r->GetRepeated##METHOD(msg, field, i), target); \
    break;
      // Enums go through the int32 writer, which sign-extends them just as the size computation
      // does.
      PACKED(INT32, Int32, WFL::WriteInt32NoTagToArray)
      PACKED(INT64, Int64, WFL::WriteInt64NoTagToArray)
      PACKED(UINT32, UInt32, WFL::WriteUInt32NoTagToArray)
      PACKED(UINT64, UInt64, WFL::WriteUInt64NoTagToArray)
      PACKED(ENUM, EnumValue, WFL::WriteInt32NoTagToArray)
#undef PACKED
      case FieldDescriptor::TYPE_SINT32:
        target = WFL::WriteUInt32NoTagToArray(
            WFL::ZigZagEncode32(r->GetRepeatedInt32(msg, field, i)), target);
        break;
      case FieldDescriptor::TYPE_SINT64:
        target = WFL::WriteUInt64NoTagToArray(
            WFL::ZigZagEncode64(r->GetRepeatedInt64(msg, field, i)), target);
        break;
      case FieldDescriptor::TYPE_FIXED32:
        target = io::CodedOutputStream::WriteLittleEndian32ToArray(
            r->GetRepeatedUInt32(msg, field, i), target);
        break;
      case FieldDescriptor::TYPE_SFIXED32:
        target = io::CodedOutputStream::WriteLittleEndian32ToArray(
            static_cast<uint32_t>(r->GetRepeatedInt32(msg, field, i)), target);
        break;
      case FieldDescriptor::TYPE_FLOAT:
        // bit_cast keeps the float's bit pattern; a numeric conversion would turn 1.5 into 1.
        target = io::CodedOutputStream::WriteLittleEndian32ToArray(
            std::bit_cast<uint32_t>(r->GetRepeatedFloat(msg, field, i)), target);
        break;
      case FieldDescriptor::TYPE_FIXED64:
        target = io::CodedOutputStream::WriteLittleEndian64ToArray(
            r->GetRepeatedUInt64(msg, field, i), target);
        break;
      case FieldDescriptor::TYPE_SFIXED64:
        target = io::CodedOutputStream::WriteLittleEndian64ToArray(
            static_cast<uint64_t>(r->GetRepeatedInt64(msg, field, i)), target);
        break;
      case FieldDescriptor::TYPE_DOUBLE:
        target = io::CodedOutputStream::WriteLittleEndian64ToArray(
            std::bit_cast<uint64_t>(r->GetRepeatedDouble(msg, field, i)), target);
        break;
      case FieldDescriptor::TYPE_BOOL:
        *target++ = r->GetRepeatedBool(msg, field, i) ? 1 : 0;
        break;
      default:
        LOG(FATAL) << "Invalid descriptor";
    }
  }
  return target;
}

}  // namespace

// Writes the field in whichever form it is held, trying the forms in order: a lazy field's bytes,
// a MessageSet item, a map, then repeated or singular values. The order matters, since a
// MessageSet item or a map is also a message field that step 7 would accept. An ordinary field
// that is unset or empty reaches the last steps with count 0 and leaves target as it was.
uint8_t* WireFormat::InternalSerializeField(const FieldDescriptor* field, const Message& msg,
                                            uint8_t* target, io::EpsCopyOutputStream* stream) {
  const Reflection* r = msg.GetReflection();
  // 1. Lazy fields write their stored bytes while those are authoritative.
  if (!field->is_extension() && !field->is_repeated() &&
      field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && r->IsLazyField(field)) {
    const LazyField* lazy = r->GetLazyField(msg, field);
    // A lazy field with a null holder, or with a message that now speaks for it, goes on to step 7
    // and is written there like other sub-messages.
    if (lazy != nullptr && !IsLazyAuthoritative(*lazy)) {
      return lazy->WriteMessageToArray(r->GetDefaultMessageInstance(field), field->number(), target,
                                       stream);
    }
  }
  // 2. MessageSet items.
  if (IsMessageSetItem(field)) {
    target = stream->EnsureSpace(target);
    *target++ = 11;
    *target++ = 16;
    target =
        io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(field->number()), target);
    if (r->IsLazyExtension(msg, field)) {
      // The holder writes field 3 itself.
      const Message& prototype = *r->GetMessageFactory()->GetPrototype(field->message_type());
      const ExtensionSet& set = r->GetExtensionSet(msg);
      const Message& sub = static_cast<const Message&>(set.GetMessage(field->number(), prototype));
      target = WFL::InternalWriteMessage(3, sub, sub.GetCachedSize(), target, stream);
    } else {
      const Message& sub = r->GetMessage(msg, field);
      target = WFL::InternalWriteMessage(3, sub, sub.GetCachedSize(), target, stream);
    }
    // The body may have used up the space secured earlier, so it is asked for again before the
    // closing byte.
    target = stream->EnsureSpace(target);
    *target++ = 12;
    return target;
  }
  // 3. Maps in map form.
  if (IsMapField(field) && r->GetMapData(msg, field)->IsMapValid()) {
    Message* mutable_msg = const_cast<Message*>(&msg);
    // Without the deterministic flag the entries go out in the map's iteration order, which saves
    // copying and sorting the keys.
    if (!stream->IsSerializationDeterministic()) {
      for (MapIterator it = r->MapBegin(mutable_msg, field), end = r->MapEnd(mutable_msg, field);
           it != end; ++it) {
        target = InternalSerializeMapEntry(field, it.GetKey(), it.GetValueRef(), target, stream);
      }
      return target;
    }
    std::vector<MapKey> keys;
    for (MapIterator it = r->MapBegin(mutable_msg, field), end = r->MapEnd(mutable_msg, field);
         it != end; ++it) {
      keys.push_back(it.GetKey());
    }
    const FieldDescriptor* key_field = field->message_type()->map_key();
    // Keys in a map are unique, so a plain sort already gives one fixed order.
    std::sort(keys.begin(), keys.end(), [key_field](const MapKey& a, const MapKey& b) {
      return MapKeyLess(key_field, a, b);
    });
    for (const MapKey& key : keys) {
      MapValueConstRef value;
      // The key was just collected from this map, so the lookup finds it; the map must not change
      // in between.
      r->LookupMapValue(msg, field, key, &value);
      target = InternalSerializeMapEntry(field, key, value, target, stream);
    }
    return target;
  }
  // 4. The count.
  int count = 0;
  if (field->is_repeated()) {
    count = r->FieldSize(msg, field);
  } else if (field->containing_type()->options().map_entry() || r->HasField(msg, field)) {
    // The same rule as in the size functions: an entry's key and value are written even when
    // unset, or the entry would come out shorter than its length prefix.
    count = 1;
  }
  // 5. Entries in repeated form, sorted for deterministic output.
  if (count >= 2 && IsMapField(field) && stream->IsSerializationDeterministic()) {
    std::vector<const Message*> entries;
    for (int i = 0; i < count; ++i) entries.push_back(&r->GetRepeatedMessage(msg, field, i));
    const FieldDescriptor* key_field = field->message_type()->map_key();
    // The repeated form may hold the same key twice, and a parser keeps the last one. The stable
    // sort preserves the order of such duplicates, so the same entry wins after reading back.
    std::stable_sort(
        entries.begin(), entries.end(),
        [key_field](const Message* a, const Message* b) { return EntryLess(key_field, *a, *b); });
    for (const Message* entry : entries) {
      target = WFL::InternalWriteMessage(field->number(), *entry, entry->GetCachedSize(), target,
                                         stream);
    }
    return target;
  }
  // 6. Packed.
  if (field->is_packed()) {
    if (count == 0) return target;
    return WritePacked(field, msg, count, target, stream);
  }
  // 7. One tag per element.
  for (int i = 0; i < count; ++i) {
    // Singular fields have a count of 0 or 1 and pass -1, which makes WriteElement use the plain
    // getter.
    target = WriteElement(field, msg, field->is_repeated() ? i : -1, target, stream);
  }
  return target;
}

}  // namespace tessera::internal
