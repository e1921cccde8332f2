/*
 * Builds, for a message type, a table of fields that pairs each field with a function to size it
 * and one to write it, then sizes and serializes messages by running that table. WirePlan::Build
 * fills and sorts the table, ChooseCodec picks the functions, and Index adds bit masks that let
 * ForEachPresent jump straight to the present fields in ascending number order. Sizing must come
 * before writing: it stores nested sizes inside the messages, and the writers read them back as
 * length prefixes. A plan does not handle extensions, so Covers has to hold for a message before
 * its plan is used.
 */
#include "tessera/reflection/wire_format_plan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/coded_stream.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/message.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/metadata_lite.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera::internal {
namespace {

using WFL = WireFormatLite;
using Out = io::CodedOutputStream;
using Field = WirePlan::Field;

// Nothing checks the offset or the type: `T` must be what is really stored at `offset` bytes into
// the message, so each caller relies on Build having paired the field's functions with its
// storage.
template <typename T>
const T& At(const Message& message, uint32_t offset) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&message) + offset);
}

size_t VarintSize(uint64_t v) { return Out::VarintSize64(v); }

// How a number is encoded.
enum class Enc { kSignExtended32, kVarint32, kVarint64, kZigZag32, kZigZag64, kFixed32, kFixed64 };

// Size and Write choose their branch from the same E and must agree byte for byte, because lengths
// computed with Size are written ahead of bytes produced by Write.
template <typename T, Enc E>
struct Codec {
  static constexpr WFL::WireType kWireType = E == Enc::kFixed32   ? WFL::WIRETYPE_FIXED32
                                             : E == Enc::kFixed64 ? WFL::WIRETYPE_FIXED64
                                                                  : WFL::WIRETYPE_VARINT;
  static size_t Size(T v) {
    if constexpr (E == Enc::kSignExtended32) {
      // Negative 32-bit values are widened with their sign first, so -1 takes ten bytes, the same
      // as a 64-bit -1, while 1 takes one byte.
      return VarintSize(static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)}));
    } else if constexpr (E == Enc::kZigZag32) {
      // ZigZag maps small negatives to small numbers: -1 becomes 1 and takes one byte instead of
      // ten.
      return VarintSize(WFL::ZigZagEncode32(static_cast<int32_t>(v)));
    } else if constexpr (E == Enc::kZigZag64) {
      return VarintSize(WFL::ZigZagEncode64(static_cast<int64_t>(v)));
    } else if constexpr (E == Enc::kFixed32) {
      return 4;
    } else if constexpr (E == Enc::kFixed64) {
      return 8;
    } else {
      return VarintSize(static_cast<uint64_t>(v));
    }
  }
  static uint8_t* Write(T v, uint8_t* target) {
    if constexpr (E == Enc::kSignExtended32) {
      return Out::WriteVarint32SignExtendedToArray(static_cast<int32_t>(v), target);
    } else if constexpr (E == Enc::kZigZag32) {
      return Out::WriteVarint32ToArray(WFL::ZigZagEncode32(static_cast<int32_t>(v)), target);
    } else if constexpr (E == Enc::kZigZag64) {
      return Out::WriteVarint64ToArray(WFL::ZigZagEncode64(static_cast<int64_t>(v)), target);
    } else if constexpr (E == Enc::kFixed32) {
      uint32_t bits;
      // Copying the bits lets float and the integer types share this branch without a numeric
      // conversion; 1.0f is written as 0x3F800000.
      std::memcpy(&bits, &v, 4);
      return Out::WriteLittleEndian32ToArray(bits, target);
    } else if constexpr (E == Enc::kFixed64) {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return Out::WriteLittleEndian64ToArray(bits, target);
    } else if constexpr (std::is_same_v<T, bool>) {
      *target = v ? 1 : 0;
      return target + 1;
    } else {
      return Out::WriteVarint64ToArray(static_cast<uint64_t>(v), target);
    }
  }
};

// ---------------------------------------------------------------- numbers

template <typename T, Enc E>
size_t SizeSingular(const Field& f, const Message& m) {
  // Reached only for a field already found present, so a zero value is still counted here, for
  // example a has-bit field explicitly set to 0.
  return f.tag_size + Codec<T, E>::Size(At<T>(m, f.offset));
}

template <typename T, Enc E>
uint8_t* WriteSingular(const Field& f, const Message& m, uint8_t* target,
                       io::EpsCopyOutputStream* stream) {
  // One call makes room for the tag and the value together, at most 5 + 10 bytes.
  target = stream->EnsureSpace(target);
  target = Out::WriteTagToArray(f.tag, target);
  return Codec<T, E>::Write(At<T>(m, f.offset), target);
}

template <typename T, Enc E>
size_t DataSize(const RepeatedField<T>& values) {
  if constexpr (E == Enc::kFixed32 || E == Enc::kFixed64 || std::is_same_v<T, bool>) {
    // Every element has the same size here, so one element is measured and multiplied, with no
    // walk over the list. A bool takes one byte whichever value it holds.
    return static_cast<size_t>(values.size()) * Codec<T, E>::Size(T{});
  } else {
    size_t data = 0;
    for (const T v : values) data += Codec<T, E>::Size(v);
    return data;
  }
}

// Unpacked form repeats the tag before each element. For int32 values 1, 300 and -1 with a
// one-byte tag this is 3 + (1 + 2 + 10) = 16. An empty list gives 0, so it needs no presence test.
template <typename T, Enc E>
size_t SizeRepeated(const Field& f, const Message& m) {
  const auto& values = At<RepeatedField<T>>(m, f.offset);
  return static_cast<size_t>(values.size()) * f.tag_size + DataSize<T, E>(values);
}

template <typename T, Enc E>
uint8_t* WriteRepeated(const Field& f, const Message& m, uint8_t* target,
                       io::EpsCopyOutputStream* stream) {
  for (const T v : At<RepeatedField<T>>(m, f.offset)) {
    // Space is requested per element, since a list can be of any length and one request covers
    // only a tag and a value.
    target = stream->EnsureSpace(target);
    target = Out::WriteTagToArray(f.tag, target);
    target = Codec<T, E>::Write(v, target);
  }
  return target;
}

template <typename T, Enc E>
size_t SizePacked(const Field& f, const Message& m) {
  const auto& values = At<RepeatedField<T>>(m, f.offset);
  // An empty packed list is left out entirely, without even a tag and a zero length. WritePacked
  // makes the same test, and the two must stay in step.
  if (values.empty()) return 0;
  const size_t data = DataSize<T, E>(values);
  // One tag, one length and the data: for int32 values 1, 300 and -1 with a one-byte tag this is 1
  // + 1 + 13 = 15.
  return f.tag_size + VarintSize(data) + data;
}

template <typename T, Enc E>
uint8_t* WritePacked(const Field& f, const Message& m, uint8_t* target,
                     io::EpsCopyOutputStream* stream) {
  const auto& values = At<RepeatedField<T>>(m, f.offset);
  if (values.empty()) return target;
  target = stream->EnsureSpace(target);
  target = Out::WriteTagToArray(f.tag, target);
  // The data length is not kept from the sizing pass, so a list of variable-width values is walked
  // again here before its elements are written.
  target = Out::WriteVarint32ToArray(static_cast<uint32_t>(DataSize<T, E>(values)), target);
  for (const T v : values) {
    target = stream->EnsureSpace(target);
    target = Codec<T, E>::Write(v, target);
  }
  return target;
}

// ---------------------------------------------------------------- strings

const RepeatedPtrFieldBase& Pointers(const Field& f, const Message& m) {
  return At<RepeatedPtrFieldBase>(m, f.offset);
}

uint8_t* WriteString(const Field& f, const std::string& value, uint8_t* target,
                     io::EpsCopyOutputStream* stream) {
  // The result of the check is not used, so the string is written whether or not it is valid
  // UTF-8.
  if (f.verify_utf8) {
    WFL::VerifyUtf8String(value.data(), static_cast<int>(value.size()), WFL::SERIALIZE,
                          f.descriptor->full_name().c_str());
  }
  return stream->WriteString(f.number, value, target);
}

size_t SizeString(const Field& f, const Message& m) {
  const size_t n = At<ArenaStringPtr>(m, f.offset).Get().size();
  // Tag, length prefix and bytes: "abc" with a one-byte tag gives 1 + 1 + 3 = 5. An empty string
  // that is present, such as an active oneof member, still takes 2.
  return f.tag_size + VarintSize(n) + n;
}

uint8_t* WriteSingularString(const Field& f, const Message& m, uint8_t* target,
                             io::EpsCopyOutputStream* stream) {
  return WriteString(f, At<ArenaStringPtr>(m, f.offset).Get(), target, stream);
}

size_t SizeRepeatedString(const Field& f, const Message& m) {
  const RepeatedPtrFieldBase& values = Pointers(f, m);
  // Tags are counted up front, one per element. Empty strings count too: "" and "ab" with a
  // one-byte tag give 2 + (1 + 0) + (1 + 2) = 6.
  size_t total = static_cast<size_t>(values.size()) * f.tag_size;
  for (int i = 0; i < values.size(); ++i) {
    const size_t n = static_cast<const std::string*>(values.RawElement(i))->size();
    total += VarintSize(n) + n;
  }
  return total;
}

uint8_t* WriteRepeatedString(const Field& f, const Message& m, uint8_t* target,
                             io::EpsCopyOutputStream* stream) {
  const RepeatedPtrFieldBase& values = Pointers(f, m);
  for (int i = 0; i < values.size(); ++i) {
    target = WriteString(f, *static_cast<const std::string*>(values.RawElement(i)), target, stream);
  }
  return target;
}

// ---------------------------------------------------------------- messages

// Whether `sub` has its field's type as the factory makes it; a dynamic
// message tells by its layout, without a virtual call.
[[gnu::always_inline]] inline bool OfFieldType(const Field& f, const Message& sub) {
  if (f.sub_dynamic_type != nullptr) {
    const void* type = DynamicMessage::TypeInfoIfDynamic(sub);
    // For a dynamic message the type pointer settles the question either way. Only a null answer,
    // meaning not dynamic, goes on to the reflection comparison below.
    if (type != nullptr) return type == f.sub_dynamic_type;
  }
  return sub.GetReflection() == f.sub_reflection;
}

// A sub-message's size, through its plan when it has its field's type as
// the factory makes it (no virtual size call, no further checks).
[[gnu::always_inline]] inline size_t SubSize(const Field& f, const Message& sub) {
  if (OfFieldType(f, sub)) {
    const WirePlan* plan = f.sub_reflection->GetWirePlan();
    // The plan is looked up at the time of use and may be null for a type PlansModel refuses.
    // Covers is asked for each message, since two messages of one type can differ in whether they
    // carry extensions.
    if (plan != nullptr && plan->Covers(sub)) return plan->SubByteSizeAndCache(sub);
  }
  return sub.ByteSizeLong();
}

// Makes the same choice as SubSize, plan or virtual path, and writes the length that the sizing
// pass left in the sub-message.
[[gnu::always_inline]] inline uint8_t* WriteSub(const Field& f, const Message& sub, uint8_t* target,
                                                io::EpsCopyOutputStream* stream) {
  if (OfFieldType(f, sub)) {
    const WirePlan* plan = f.sub_reflection->GetWirePlan();
    if (plan != nullptr && plan->Covers(sub)) {
      target = stream->EnsureSpace(target);
      target = Out::WriteTagToArray(f.tag, target);
      // The length is read, not recomputed, which keeps deep nesting from being measured again at
      // each level. If the sub-message changes after sizing, this prefix no longer matches the
      // bytes that follow.
      target = Out::WriteVarint32ToArray(plan->CachedSize(sub), target);
      return plan->SubSerialize(sub, target, stream);
    }
  }
  return WFL::InternalWriteMessage(static_cast<int>(f.number), sub, sub.GetCachedSize(), target,
                                   stream);
}

// Sizing also stores the size in the sub-message and, through its own fields, in everything nested
// below it. The pointer is dereferenced unchecked, so the field must have been found present.
size_t SizeMessage(const Field& f, const Message& m) {
  const size_t n = SubSize(f, *At<const Message*>(m, f.offset));
  return f.tag_size + VarintSize(n) + n;
}

uint8_t* WriteMessage(const Field& f, const Message& m, uint8_t* target,
                      io::EpsCopyOutputStream* stream) {
  return WriteSub(f, *At<const Message*>(m, f.offset), target, stream);
}

size_t SizeRepeatedMessage(const Field& f, const Message& m) {
  const RepeatedPtrFieldBase& values = Pointers(f, m);
  size_t total = static_cast<size_t>(values.size()) * f.tag_size;
  for (int i = 0; i < values.size(); ++i) {
    const size_t n = SubSize(f, *static_cast<const Message*>(values.RawElement(i)));
    total += VarintSize(n) + n;
  }
  return total;
}

uint8_t* WriteRepeatedMessage(const Field& f, const Message& m, uint8_t* target,
                              io::EpsCopyOutputStream* stream) {
  const RepeatedPtrFieldBase& values = Pointers(f, m);
  for (int i = 0; i < values.size(); ++i) {
    target = WriteSub(f, *static_cast<const Message*>(values.RawElement(i)), target, stream);
  }
  return target;
}

size_t SizeGroup(const Field& f, const Message& m) {
  // A group is closed by an end tag and has no length prefix. Both tags carry the same field
  // number and differ only in the low three bits, so they have the same size.
  return 2 * size_t{f.tag_size} + At<const Message*>(m, f.offset)->ByteSizeLong();
}

uint8_t* WriteGroup(const Field& f, const Message& m, uint8_t* target,
                    io::EpsCopyOutputStream* stream) {
  return WFL::InternalWriteGroup(static_cast<int>(f.number), *At<const Message*>(m, f.offset),
                                 target, stream);
}

size_t SizeRepeatedGroup(const Field& f, const Message& m) {
  const RepeatedPtrFieldBase& values = Pointers(f, m);
  size_t total = 2 * static_cast<size_t>(values.size()) * f.tag_size;
  for (int i = 0; i < values.size(); ++i) {
    total += static_cast<const Message*>(values.RawElement(i))->ByteSizeLong();
  }
  return total;
}

uint8_t* WriteRepeatedGroup(const Field& f, const Message& m, uint8_t* target,
                            io::EpsCopyOutputStream* stream) {
  const RepeatedPtrFieldBase& values = Pointers(f, m);
  for (int i = 0; i < values.size(); ++i) {
    target =
        WFL::InternalWriteGroup(static_cast<int>(f.number),
                                *static_cast<const Message*>(values.RawElement(i)), target, stream);
  }
  return target;
}

// ---------------------------------------------------------------- the general path

size_t SizeGeneral(const Field& f, const Message& m) {
  return WireFormat::FieldByteSize(f.descriptor, m);
}

uint8_t* WriteGeneral(const Field& f, const Message& m, uint8_t* target,
                      io::EpsCopyOutputStream* stream) {
  return WireFormat::InternalSerializeField(f.descriptor, m, target, stream);
}

// ---------------------------------------------------------------- choosing

template <typename T, Enc E>
void Number(Field* f, bool packed) {
  // Reads presence_kind, so Build has to set it before choosing a codec.
  if (f->presence_kind != WirePlan::Presence::kRepeated) {
    f->size = &SizeSingular<T, E>;
    f->write = &WriteSingular<T, E>;
  } else if (packed) {
    f->size = &SizePacked<T, E>;
    f->write = &WritePacked<T, E>;
  } else {
    f->size = &SizeRepeated<T, E>;
    f->write = &WriteRepeated<T, E>;
  }
}

// Sets the sizer and writer of `f`; false when the general path serves.
bool ChooseCodec(const Reflection* reflection, const FieldDescriptor* d, Field* f) {
  const bool packed = d->is_packed();
  const bool repeated = f->presence_kind == WirePlan::Presence::kRepeated;
  switch (d->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      Number<int32_t, Enc::kSignExtended32>(f, packed);
      return true;
    case FieldDescriptor::TYPE_INT64:
      Number<int64_t, Enc::kVarint64>(f, packed);
      return true;
    case FieldDescriptor::TYPE_UINT32:
      Number<uint32_t, Enc::kVarint32>(f, packed);
      return true;
    case FieldDescriptor::TYPE_UINT64:
      Number<uint64_t, Enc::kVarint64>(f, packed);
      return true;
    case FieldDescriptor::TYPE_SINT32:
      Number<int32_t, Enc::kZigZag32>(f, packed);
      return true;
    case FieldDescriptor::TYPE_SINT64:
      Number<int64_t, Enc::kZigZag64>(f, packed);
      return true;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      // Signed and unsigned fixed-width fields share one instantiation because the codec copies
      // the bits as they are.
      Number<uint32_t, Enc::kFixed32>(f, packed);
      return true;
    case FieldDescriptor::TYPE_FLOAT:
      Number<float, Enc::kFixed32>(f, packed);
      return true;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      Number<uint64_t, Enc::kFixed64>(f, packed);
      return true;
    case FieldDescriptor::TYPE_DOUBLE:
      Number<double, Enc::kFixed64>(f, packed);
      return true;
    case FieldDescriptor::TYPE_BOOL:
      Number<bool, Enc::kVarint32>(f, packed);
      return true;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      // The string functions read ArenaStringPtr or pointers to std::string, so fields stored
      // another way go to the general path. On a false return size and write are still unset, and
      // Build fills them in.
      if (d->options().ctype() != FieldOptions::STRING || reflection->IsInlined(d)) return false;
      f->verify_utf8 = d->type() == FieldDescriptor::TYPE_STRING && d->requires_utf8_validation();
      f->size = repeated ? &SizeRepeatedString : &SizeString;
      f->write = repeated ? &WriteRepeatedString : &WriteSingularString;
      return true;
    case FieldDescriptor::TYPE_MESSAGE:
      // Map and lazy fields are not stored as the plain message pointers that the functions below
      // dereference.
      if (d->is_map() || reflection->IsLazyField(d)) return false;

      f->size = repeated ? &SizeRepeatedMessage : &SizeMessage;
      f->write = repeated ? &WriteRepeatedMessage : &WriteMessage;
      return true;
    case FieldDescriptor::TYPE_GROUP:
      f->size = repeated ? &SizeRepeatedGroup : &SizeGroup;
      f->write = repeated ? &WriteRepeatedGroup : &WriteGroup;
      return true;
  }
  return false;
}

// Whether a singular field without a has-bit holds a value (a oneof's
// case, or a value other than zero, as Reflection::HasField decides).
bool Present(const Field& f, const Message& m) {
  // The oneof's case slot holds the number of its active member, so a member set to zero or to an
  // empty string still counts as present.
  if (f.presence_kind == WirePlan::Presence::kOneof) return At<uint32_t>(m, f.presence) == f.number;
  switch (f.descriptor->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      // Tests the raw bits, not the numeric value: a float of -0.0 has bits 0x80000000, so it
      // counts as present and is written, while +0.0 is not.
      return At<uint32_t>(m, f.offset) != 0;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return At<uint64_t>(m, f.offset) != 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return At<uint8_t>(m, f.offset) != 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return !At<ArenaStringPtr>(m, f.offset).Get().empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return At<const Message*>(m, f.offset) != nullptr;
  }
  return false;
}

}  // namespace

// These kinds of type get no plan at all: Build returns null for them and callers must use another
// path.
bool PlansModel(const Descriptor* type, const ReflectionSchema& schema) {
  return !type->options().map_entry() && !type->options().message_set_wire_format() &&
         !schema.HasWeakFields() && !schema.IsSplit();
}

// Returns a new heap object, or null when PlansModel refuses the type. The plan keeps pointers to
// the descriptors, the reflections and the default instance, so these must outlive it.
const WirePlan* WirePlan::Build(const Reflection* reflection) {
  const Descriptor* type = reflection->descriptor_;
  const ReflectionSchema& schema = reflection->schema_;
  if (!PlansModel(type, schema)) return nullptr;
  auto* plan = new WirePlan;
  plan->default_instance_ = schema.default_instance;
  plan->has_bits_offset_ = schema.has_bits_offset;
  plan->extensions_offset_ = schema.extensions_offset;
  plan->metadata_offset_ = schema.metadata_offset;
  // Every message of a reflection's type shares its class data.
  plan->cached_size_offset_ = schema.default_instance->GetClassData()->cached_size_offset;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* d = type->field(i);
    Field f{};
    f.descriptor = d;
    f.number = static_cast<uint32_t>(d->number());
    const OneofDescriptor* oneof = d->real_containing_oneof();
    // The order of these tests matters: a repeated field is settled first, and a oneof member is
    // judged by its case slot before has-bits are considered.
    if (d->is_repeated()) {
      f.presence_kind = Presence::kRepeated;
    } else if (oneof != nullptr) {
      f.presence_kind = Presence::kOneof;
      // Case slots are consecutive 32-bit values, so the oneof with index 2 has its slot 8 bytes
      // past the first.
      f.presence = static_cast<uint32_t>(schema.oneof_case_offset + 4 * oneof->index());
    } else if (schema.HasBitIndex(i) != 0xFFFFFFFFu) {
      f.presence_kind = Presence::kHasBit;
      f.presence = schema.HasBitIndex(i);
    } else {
      f.presence_kind = Presence::kImplicit;
    }
    f.offset = reflection->GetFieldOffset(d);
    const bool packed = d->is_packed();
    const uint32_t wire_type =
        packed ? WFL::WIRETYPE_LENGTH_DELIMITED : WireFormat::WireTypeOfField(d);
    // Field number 5 as a varint gives 5 << 3 | 0 = 40, a one-byte tag; number 16 with a
    // length-delimited type gives 16 << 3 | 2 = 130, which needs two bytes.
    f.tag = f.number << 3 | wire_type;
    f.tag_size = static_cast<uint8_t>(VarintSize(f.tag));
    if (d->type() == FieldDescriptor::TYPE_MESSAGE && !d->is_map() &&
        reflection->message_factory_ != nullptr) {
      const Message* sub_prototype = reflection->GetDefaultMessageInstance(d);
      // Only the nested type's reflection is stored, not its plan. SubSize and WriteSub ask for
      // the plan later, so a type that contains itself does not need its own plan while it is
      // being built.
      f.sub_reflection = sub_prototype->GetReflection();
      f.sub_dynamic_type = DynamicMessage::TypeInfoIfDynamic(*sub_prototype);
    }
    if (!ChooseCodec(reflection, d, &f)) {
      f.size = &SizeGeneral;
      f.write = &WriteGeneral;
      // The general path writes what it is given: presence is decided
      // here, by the reflection where the storage is not plain.
      if (f.presence_kind == Presence::kImplicit) f.presence_kind = Presence::kReflected;
    }
    plan->fields_.push_back(f);
  }
  // Sorting gives the output its ascending field-number order. It must precede Index, which
  // records positions in this vector.
  std::sort(plan->fields_.begin(), plan->fields_.end(),
            [](const Field& a, const Field& b) { return a.number < b.number; });
  plan->Index();
  return plan;
}

// Leaves visit_words_ at 0 when the masks cannot be used, which sends ForEachPresent to its plain
// loop.
void WirePlan::Index() {
  const size_t n = fields_.size();
  if (n > 64 * kMaxVisitWords) return;  // walked field by field
  // Rounds up to whole words: 70 fields need (70 + 63) / 64 = 2.
  visit_words_ = static_cast<int>((n + 63) / 64);
  bool all_have_bits = true;
  std::vector<uint16_t> field_of_bit;
  for (size_t i = 0; i < n; ++i) {
    const Field& f = fields_[i];
    if (f.presence_kind != Presence::kHasBit) {
      // A field without a has-bit is marked for every walk and tested when visited. Position 66,
      // for example, is bit 2 of word 1.
      always_[i / 64] |= uint64_t{1} << (i % 64);
      all_have_bits = false;
      continue;
    }
    if (f.presence >= 32 * kMaxHasBitWords) {  // a very wide type: no mask
      visit_words_ = 0;
      return;
    }
    if (f.presence >= field_of_bit.size()) field_of_bit.resize(f.presence + 1, 0);
    field_of_bit[f.presence] = static_cast<uint16_t>(i);
    // owned_ marks the has-bits that belong to a field. Unclaimed bits keep a 0 in field_of_bit,
    // so without this mask a stray set bit would visit field 0.
    owned_[f.presence / 32] |= uint32_t{1} << (f.presence % 32);
  }
  has_bit_words_ = static_cast<int>((field_of_bit.size() + 31) / 32);
  field_of_bit_ = field_of_bit;
  // Has-bits in field-number order need no mask: the set bits are the
  // fields to visit, in order.
  by_bits_ = all_have_bits;
  uint16_t last = 0;
  for (size_t b = 0; by_bits_ && b < field_of_bit.size(); ++b) {
    if ((owned_[b / 32] >> (b % 32) & 1) == 0) continue;
    // Bits are in order only if their field positions never go down. Positions 1, 2, 0 for bits 0,
    // 1, 2 fail at bit 2, and the walk then reorders through the visit mask.
    if (field_of_bit[b] < last) by_bits_ = false;
    last = field_of_bit[b];
  }
  // Marks types whose whole presence state is one masked word; SubByteSizeAndCache and
  // SubSerialize handle these with a short inline loop.
  small_ = by_bits_ && has_bit_words_ == 1;
}

bool WirePlan::HasUnknownFields(const Message& message) const {
  return At<InternalMetadata>(message, static_cast<uint32_t>(metadata_offset_))
      .have_unknown_fields();
}

// An offset of -1 means the type has no extension set. ByteSize and Serialize do not make this
// check themselves and would leave extensions out, so callers have to.
bool WirePlan::Covers(const Message& message) const {
  return extensions_offset_ == -1 ||
         At<ExtensionSet>(message, static_cast<uint32_t>(extensions_offset_)).empty();
}

// Calls `fn` for the present fields, and for repeated ones even when empty, in ascending number
// order. Sizing and writing both go through here, which keeps them agreeing on which fields are
// included.
template <typename Fn>
void WirePlan::ForEachPresent(const Message& message, Fn fn) const {
  const auto visit_field = [&](const Field& f) {
    switch (f.presence_kind) {
      case Presence::kRepeated:  // its sizer and writer see an empty field
      case Presence::kHasBit:    // visited only when its bit is set
        fn(f);
        break;
      case Presence::kOneof:
      case Presence::kImplicit:
        if (Present(f, message)) fn(f);
        break;
      case Presence::kReflected:
        if (message.GetReflection()->HasField(message, f.descriptor)) fn(f);
        break;
    }
  };
  // A null pointer here is not dereferenced: a type without has-bits has no kHasBit fields and a
  // has_bit_words_ of 0.
  const uint32_t* has_bits = has_bits_offset_ == -1
                                 ? nullptr
                                 : &At<uint32_t>(message, static_cast<uint32_t>(has_bits_offset_));
  if (visit_words_ == 0) {
    for (const Field& f : fields_) {
      if (f.presence_kind == Presence::kHasBit &&
          (has_bits[f.presence / 32] >> (f.presence % 32) & 1) == 0) {
        continue;
      }
      visit_field(f);
    }
    return;
  }
  const uint16_t* field_of_bit = field_of_bit_.data();
  if (by_bits_) {
    if (has_bit_words_ == 1) {  // the common small type
      // Each step takes the lowest set bit and `word & (word - 1)` clears it: 0b10100 yields bit
      // 2, then bit 4. The cost follows the number of present fields, not the size of the type.
      for (uint32_t word = has_bits[0] & owned_[0]; word != 0; word &= word - 1) {
        fn(fields_[field_of_bit[std::countr_zero(word)]]);
      }
      return;
    }
    for (int w = 0; w < has_bit_words_; ++w) {
      for (uint32_t word = has_bits[w] & owned_[w]; word != 0; word &= word - 1) {
        fn(fields_[field_of_bit[32 * w + std::countr_zero(word)]]);
      }
    }
    return;
  }
  // The fields to visit: those without a has-bit, and those whose has-bit
  // is set. Most fields of a wide type are absent, and the set bits are
  // found a word at a time.
  uint64_t visit[kMaxVisitWords];
  visit[0] = always_[0];  // most types have at most 64 fields
  for (int w = 1; w < visit_words_; ++w) visit[w] = always_[w];
  for (int w = 0; w < has_bit_words_; ++w) {
    for (uint32_t word = has_bits[w] & owned_[w]; word != 0; word &= word - 1) {
      const uint16_t i = field_of_bit[32 * w + std::countr_zero(word)];
      // Translates a has-bit into the field's position, so that the pass below runs in number
      // order even when the bits do not.
      visit[i / 64] |= uint64_t{1} << (i % 64);
    }
  }
  for (int w = 0; w < visit_words_; ++w) {
    for (uint64_t word = visit[w]; word != 0; word &= word - 1) {
      visit_field(fields_[64 * static_cast<size_t>(w) + std::countr_zero(word)]);
    }
  }
}

// Does not store the size of `message` itself, though nested messages get theirs stored through
// the sizers. The default instance is treated as having no present fields, and Serialize makes the
// same exception.
size_t WirePlan::ByteSize(const Message& message) const {
  size_t total = 0;
  if (&message != default_instance_) {
    ForEachPresent(message, [&](const Field& f) { total += f.size(f, message); });
  }
  if (!HasUnknownFields(message)) return total;
  return total +
         WireFormat::ComputeUnknownFieldsSize(message.GetReflection()->GetUnknownFields(message));
}

// The stored copy is narrowed to 32 bits while the full size is returned. The write goes through a
// const_cast, so sizing a const message still modifies it.
size_t WirePlan::ByteSizeAndCache(const Message& message) const {
  const size_t size = ByteSize(message);
  *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(const_cast<Message*>(&message)) +
                               cached_size_offset_) = static_cast<uint32_t>(size);
  return size;
}

uint32_t WirePlan::CachedSize(const Message& message) const {
  return At<uint32_t>(message, cached_size_offset_);
}

[[gnu::always_inline]] inline size_t WirePlan::SubByteSizeAndCache(const Message& message) const {
  // The inline loop below counts fields only, so a default instance or a message with unknown
  // fields takes the full route.
  if (!small_ || &message == default_instance_ || HasUnknownFields(message)) {
    return ByteSizeAndCache(message);
  }
  const uint32_t set = At<uint32_t>(message, static_cast<uint32_t>(has_bits_offset_)) & owned_[0];
  size_t total = 0;
  for (uint32_t word = set; word != 0; word &= word - 1) {
    const Field& f = fields_[field_of_bit_[std::countr_zero(word)]];
    total += f.size(f, message);
  }
  *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(const_cast<Message*>(&message)) +
                               cached_size_offset_) = static_cast<uint32_t>(total);
  return total;
}

// Writes the body only; WriteSub has already written the tag and length. Its conditions and bit
// order mirror SubByteSizeAndCache, and a change to one must be made in the other or the length
// prefix will be wrong.
[[gnu::always_inline]] inline uint8_t* WirePlan::SubSerialize(
    const Message& message, uint8_t* target, io::EpsCopyOutputStream* stream) const {
  if (!small_ || &message == default_instance_ || HasUnknownFields(message)) {
    return Serialize(message, target, stream);
  }
  const uint32_t set = At<uint32_t>(message, static_cast<uint32_t>(has_bits_offset_)) & owned_[0];
  for (uint32_t word = set; word != 0; word &= word - 1) {
    const Field& f = fields_[field_of_bit_[std::countr_zero(word)]];
    target = f.write(f, message, target, stream);
  }
  return target;
}

uint8_t* WirePlan::Serialize(const Message& message, uint8_t* target,
                             io::EpsCopyOutputStream* stream) const {
  if (&message != default_instance_) {
    ForEachPresent(message, [&](const Field& f) { target = f.write(f, message, target, stream); });
  }
  // Unknown fields follow all known ones, whatever their numbers, and ByteSize adds their size
  // under the same test.
  if (!HasUnknownFields(message)) return target;
  return WireFormat::InternalSerializeUnknownFieldsToArray(
      message.GetReflection()->GetUnknownFields(message), target, stream);
}

}  // namespace tessera::internal
