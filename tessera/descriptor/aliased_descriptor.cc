/*
 * Parses, merges, sizes and writes the five aliased descriptor messages. Each class hands
 * ParseLoop a small reader for its own tags; byte fields go through ReadBytes, which can point
 * into the input instead of copying, and whatever the reader turns down is kept as unknown bytes.
 * Writing takes two passes: ByteSizeLong walks the tree and stores each message's size, then
 * _InternalSerialize uses the stored sizes as length prefixes of sub-messages, so nothing may
 * change in between. Both passes decide by has_bits_ which byte and number fields are present.
 */
#include "tessera/descriptor/aliased_descriptor.h"

#include "tessera/io/coded_stream.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera {
namespace internal {
namespace {

constexpr uint32_t kVarint = 0;
constexpr uint32_t kLength = 2;

// The field number sits above the three wire type bits: field 6 as bytes is 6 << 3 | 2 = 50, field
// 17 as a varint is 17 << 3 | 0 = 136. Being constexpr, the result can serve as a case label.
constexpr uint32_t TagOf(uint32_t number, uint32_t wire_type) { return number << 3 | wire_type; }

// A byte field points into the input when the parse aliases and the bytes
// lie in one piece of it; otherwise it owns a copy.
const char* ReadBytes(ParseContext* ctx, const char* ptr, StringPieceField* field) {
  // ReadSize moves ptr past the length prefix, so afterwards ptr stands at the first payload byte.
  // A null ptr reports a bad length, and size must not be used then.
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  // In the aliased case the field holds only a view, so the input has to outlive any use of the
  // field. A null result means the bytes cannot be pointed at, and the copying call below takes
  // over.
  if (const char* aliased = ctx->AliasedBytes(ptr, size)) {
    field->SetAliased(std::string_view(aliased, static_cast<size_t>(size)));
    return ptr + size;
  }
  return ctx->ReadStringPiece(ptr, size, field);
}

// Reads a 64-bit varint and keeps its low 32 bits. A negative int32 travels sign-extended, so -1
// arrives as 0xFFFFFFFFFFFFFFFF and the cast brings it back to -1. On a failed read *out keeps its
// old value.
const char* ReadInt32(const char* ptr, int32_t* out) {
  uint64_t value;
  ptr = VarintParse(ptr, &value);
  if (ptr == nullptr) return nullptr;
  *out = static_cast<int32_t>(value);
  return ptr;
}

// The element is added before it is parsed, so a failed parse leaves a partly filled one at the
// end of the field. Each occurrence on the wire adds an element, unlike the byte fields, where the
// last one wins.
template <typename T>
const char* ReadMessage(ParseContext* ctx, const char* ptr, RepeatedPtrField<T>* field) {
  return ctx->ParseMessage(field->Add(), ptr);
}

const char* ReadUnknown(uint32_t tag, std::string* unknown, const char* ptr, ParseContext* ctx) {
  return UnknownFieldParse(tag, unknown, ptr, ctx);
}

// Counts tag, length prefix and payload: 5 bytes in field 1 take 1 + 1 + 5 = 7. The result has to
// equal what WriteBytes puts out for the same value.
size_t BytesFieldSize(int number, std::string_view value) {
  return WireFormatLite::TagSize(number) + WireFormatLite::LengthDelimitedSize(value.size());
}

uint8_t* WriteBytes(int number, std::string_view value, uint8_t* ptr,
                    io::EpsCopyOutputStream* stream) {
  return stream->WriteString(static_cast<uint32_t>(number), value, ptr);
}

size_t Int32FieldSize(int number, int32_t value) {
  return WireFormatLite::TagSize(number) + WireFormatLite::Int32Size(value);
}

uint8_t* WriteInt32(int number, int32_t value, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
  // WriteInt32ToArray is not given the stream and cannot make room for itself, so the space has to
  // be secured first. ptr is reassigned because EnsureSpace may return a different position.
  ptr = stream->EnsureSpace(ptr);
  return WireFormatLite::WriteInt32ToArray(number, value, ptr);
}

// Calling ByteSizeLong on each element also stores that element's size in it, which WriteRepeated
// depends on later. The tag is counted once per element, since each one is written as a record of
// its own.
template <typename T>
size_t RepeatedFieldSize(int number, const RepeatedPtrField<T>& field) {
  size_t total = 0;
  for (const T& element : field) {
    total += WireFormatLite::TagSize(number) +
             WireFormatLite::LengthDelimitedSize(element.ByteSizeLong());
  }
  return total;
}

template <typename T>
uint8_t* WriteRepeated(int number, const RepeatedPtrField<T>& field, uint8_t* ptr,
                       io::EpsCopyOutputStream* stream) {
  for (const T& element : field) {
    // The cached size goes out as the length prefix. Had the element changed since its last
    // ByteSizeLong, the prefix would not match the bytes behind it.
    ptr =
        WireFormatLite::InternalWriteMessage(number, element, element.GetCachedSize(), ptr, stream);
  }
  return ptr;
}

uint8_t* WriteUnknown(const std::string& unknown, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
  if (unknown.empty()) return ptr;
  return stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()), ptr);
}

// Gives the typed MergeFrom the untyped signature that the class data stores. The casts check
// nothing, so both messages must really be of class T.
template <typename T>
void MergeTo(MessageLite& to, const MessageLite& from) {
  static_cast<T&>(to).MergeFrom(static_cast<const T&>(from));
}

// The class data of a lite class: merge function, cached-size position and
// the type name right behind the record.
template <typename T, size_t N>
const ClassData* ClassDataFor(const T* self, uint32_t cached_size_offset, const char (&name)[N]) {
  (void)self;
  // Built on the first call for a class and shared by its objects from then on. Later calls do not
  // look at the offset or the name again, so a class has to pass the same ones each time.
  static const ClassDataLite<N> data = [&] {
    ClassDataLite<N> d = {{&MergeTo<T>, nullptr, nullptr, cached_size_offset, true}, {}};
    // N includes the literal's closing null character, so the copied name is null-terminated.
    for (size_t i = 0; i < N; ++i) d.type_name[i] = name[i];
    return d;
  }();
  return data.base();
}

// Distance in bytes from the start of the object to its cached size. It is the same for all
// objects of one class, which is why it can be kept in the shared class data.
template <typename T>
uint32_t CachedSizeOffset(const T* self, const uint32_t* cached_size) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(cached_size) -
                               reinterpret_cast<const char*>(self));
}

}  // namespace

template <typename ReadField>
const char* AliasedMessageBase::ParseLoop(const char* ptr, ParseContext* ctx,
                                          ReadField read_field) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // Tag 0 or an end-group tag (wire type 4, such as 1 << 3 | 4 = 12) stops this message without
    // reporting an error. The tag is recorded in ctx, so the code that started the parse can judge
    // whether such an end was allowed there.
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    // The reader moves ptr itself, so when it returns false it must have left ptr alone: the
    // unknown field is read from that same place. A failed read of a declared field returns true
    // with ptr null, and the check that follows covers both paths.
    if (!read_field(tag, ptr)) ptr = ReadUnknown(tag, mutable_unknown_fields(), ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

// --- AliasedFieldDescriptorProto -------------------------------------------

AliasedFieldDescriptorProto::AliasedFieldDescriptorProto(Arena* arena)
    : AliasedMessageBase(arena), name_(arena), extendee_(arena), type_name_(arena) {}

// Delegating first sets up the members on the arena, and only then is `from` merged in. The merge
// goes through Set, so the new message holds copies and does not depend on input that `from` may
// point into.
AliasedFieldDescriptorProto::AliasedFieldDescriptorProto(Arena* arena,
                                                         const AliasedFieldDescriptorProto& from)
    : AliasedFieldDescriptorProto(arena) {
  MergeFrom(from);
}

// The value accessors do not consult has_bits_, so the values have to be reset along with the
// bits. Otherwise number() would still return the old number after Clear.
void AliasedFieldDescriptorProto::Clear() {
  name_.Clear();
  extendee_.Clear();
  type_name_.Clear();
  number_ = label_ = type_ = 0;
  tessera3_optional_ = false;
  has_bits_ = 0;
  ClearUnknown();
}

// Only fields present in `from` overwrite. Merging a message with just number 7 into one with a
// name and number 1 gives the same name and number 7, with both presence bits set.
void AliasedFieldDescriptorProto::MergeFrom(const AliasedFieldDescriptorProto& from) {
  if (from.has_name()) name_.Set(from.name());
  if (from.has_extendee()) extendee_.Set(from.extendee());
  if (from.has_type_name()) type_name_.Set(from.type_name());
  if (from.has_number()) number_ = from.number_;
  if (from.has_label()) label_ = from.label_;
  if (from.has_type()) type_ = from.type_;
  if (from.has_tessera3_optional()) tessera3_optional_ = from.tessera3_optional_;
  has_bits_ |= from.has_bits_;
  MergeUnknown(from);
}

size_t AliasedFieldDescriptorProto::ByteSizeLong() const {
  size_t total = 0;
  if (has_name()) total += BytesFieldSize(1, name());
  if (has_extendee()) total += BytesFieldSize(2, extendee());
  if (has_number()) total += Int32FieldSize(3, number_);
  if (has_label()) total += Int32FieldSize(4, label_);
  if (has_type()) total += Int32FieldSize(5, type_);
  if (has_type_name()) total += BytesFieldSize(6, type_name());
  // Tag 136 does not fit in the 7 bits of one varint byte, so it takes two, and the bool takes one
  // more.
  if (has_tessera3_optional()) total += 3;
  total += unknown_fields().size();
  // Stored only after the unknown bytes are added, because a parent writes this figure as the
  // length prefix of everything _InternalSerialize puts out.
  cached_size_ = static_cast<uint32_t>(total);
  return total;
}

// Fields go out in ascending field number, whatever the order of the members, and unknown bytes
// come last. A message that was read with an unknown field between known ones is therefore written
// back in a different order.
uint8_t* AliasedFieldDescriptorProto::_InternalSerialize(uint8_t* ptr,
                                                         io::EpsCopyOutputStream* stream) const {
  if (has_name()) ptr = WriteBytes(1, name(), ptr, stream);
  if (has_extendee()) ptr = WriteBytes(2, extendee(), ptr, stream);
  if (has_number()) ptr = WriteInt32(3, number_, ptr, stream);
  if (has_label()) ptr = WriteInt32(4, label_, ptr, stream);
  if (has_type()) ptr = WriteInt32(5, type_, ptr, stream);
  if (has_type_name()) ptr = WriteBytes(6, type_name(), ptr, stream);
  if (has_tessera3_optional()) {
    ptr = stream->EnsureSpace(ptr);
    ptr = WireFormatLite::WriteBoolToArray(17, tessera3_optional_, ptr);
  }
  return WriteUnknown(unknown_fields(), ptr, stream);
}

const char* AliasedFieldDescriptorProto::_InternalParse(const char* ptr, ParseContext* ctx) {
  // The masks set here must match the has_ accessors; they do not follow the field numbers, as
  // type_name is field 6 but bit 0x04. A declared number with another wire type, such as tag 8 for
  // field 1 as a varint, falls to the default case and is kept as unknown.
  return ParseLoop(ptr, ctx, [&](uint32_t tag, const char*& at) {
    switch (tag) {
      case TagOf(1, kLength):
        at = ReadBytes(ctx, at, &name_);
        has_bits_ |= 0x01;
        return true;
      case TagOf(2, kLength):
        at = ReadBytes(ctx, at, &extendee_);
        has_bits_ |= 0x02;
        return true;
      case TagOf(6, kLength):
        at = ReadBytes(ctx, at, &type_name_);
        has_bits_ |= 0x04;
        return true;
      case TagOf(3, kVarint):
        at = ReadInt32(at, &number_);
        has_bits_ |= 0x08;
        return true;
      case TagOf(4, kVarint):
        at = ReadInt32(at, &label_);
        has_bits_ |= 0x10;
        return true;
      case TagOf(5, kVarint):
        at = ReadInt32(at, &type_);
        has_bits_ |= 0x20;
        return true;
      case TagOf(17, kVarint): {
        // Starts at 0 because value is used below even if VarintParse fails. Any nonzero varint
        // counts as true.
        uint64_t value = 0;
        at = VarintParse(at, &value);
        tessera3_optional_ = value != 0;
        has_bits_ |= 0x40;
        return true;
      }
      default:
        return false;
    }
  });
}

const ClassData* AliasedFieldDescriptorProto::GetClassData() const {
  return ClassDataFor(this, CachedSizeOffset(this, &cached_size_),
                      "tessera.internal.AliasedFieldDescriptorProto");
}

// --- AliasedEnumDescriptorProto --------------------------------------------

AliasedEnumDescriptorProto::AliasedEnumDescriptorProto(Arena* arena)
    : AliasedMessageBase(arena),
      name_(arena),
      value_(arena),
      options_(arena),
      reserved_range_(arena),
      reserved_name_(arena) {}

AliasedEnumDescriptorProto::AliasedEnumDescriptorProto(Arena* arena,
                                                       const AliasedEnumDescriptorProto& from)
    : AliasedEnumDescriptorProto(arena) {
  MergeFrom(from);
}

// Maps a field number to its member so that the other methods can loop over 1 to 5. A further byte
// field needs a case here, and the upper bound in those loops and in the parser's check has to
// grow with it.
StringPieceField* AliasedEnumDescriptorProto::Bytes(int number) {
  switch (number) {
    case 1:
      return &name_;
    case 2:
      return &value_;
    case 3:
      return &options_;
    case 4:
      return &reserved_range_;
    case 5:
      return &reserved_name_;
    default:
      return nullptr;
  }
}

std::string_view AliasedEnumDescriptorProto::raw(int number) const {
  // Bytes is not const because parsing and merging write through its result. Here the pointer is
  // only read, so the cast does not lead to a change of the object.
  const StringPieceField* field = const_cast<AliasedEnumDescriptorProto*>(this)->Bytes(number);
  return field == nullptr ? std::string_view() : field->Get();
}

void AliasedEnumDescriptorProto::Clear() {
  for (int n = 1; n <= 5; ++n) Bytes(n)->Clear();
  has_bits_ = 0;
  ClearUnknown();
}

// Byte fields are replaced even where they stand for a repeated field: if both messages have field
// 2, the result holds only the bytes from `from`.
void AliasedEnumDescriptorProto::MergeFrom(const AliasedEnumDescriptorProto& from) {
  for (int n = 1; n <= 5; ++n) {
    if (from.has_raw(n)) Bytes(n)->Set(from.raw(n));
  }
  has_bits_ |= from.has_bits_;
  MergeUnknown(from);
}

size_t AliasedEnumDescriptorProto::ByteSizeLong() const {
  size_t total = 0;
  for (int n = 1; n <= 5; ++n) {
    if (has_raw(n)) total += BytesFieldSize(n, raw(n));
  }
  total += unknown_fields().size();
  cached_size_ = static_cast<uint32_t>(total);
  return total;
}

uint8_t* AliasedEnumDescriptorProto::_InternalSerialize(uint8_t* ptr,
                                                        io::EpsCopyOutputStream* stream) const {
  for (int n = 1; n <= 5; ++n) {
    if (has_raw(n)) ptr = WriteBytes(n, raw(n), ptr, stream);
  }
  return WriteUnknown(unknown_fields(), ptr, stream);
}

const char* AliasedEnumDescriptorProto::_InternalParse(const char* ptr, ParseContext* ctx) {
  return ParseLoop(ptr, ctx, [&](uint32_t tag, const char*& at) {
    const uint32_t number = tag >> 3;
    // The range check keeps Bytes from returning null. Tag 42 is number 5 with wire type 2, so it
    // fills reserved_name_ and sets bit 1 << 4; tag 50 is number 6 and goes to the unknown bytes.
    if ((tag & 7) != kLength || number < 1 || number > 5) return false;
    at = ReadBytes(ctx, at, Bytes(static_cast<int>(number)));
    has_bits_ |= 1u << (number - 1);
    return true;
  });
}

const ClassData* AliasedEnumDescriptorProto::GetClassData() const {
  return ClassDataFor(this, CachedSizeOffset(this, &cached_size_),
                      "tessera.internal.AliasedEnumDescriptorProto");
}

// --- AliasedServiceDescriptorProto -----------------------------------------

AliasedServiceDescriptorProto::AliasedServiceDescriptorProto(Arena* arena)
    : AliasedMessageBase(arena), name_(arena), method_(arena), options_(arena) {}

AliasedServiceDescriptorProto::AliasedServiceDescriptorProto(
    Arena* arena, const AliasedServiceDescriptorProto& from)
    : AliasedServiceDescriptorProto(arena) {
  MergeFrom(from);
}

// Numbers 1 to 3 have no gaps, so the loops of this class use the result without a null test. Only
// raw can be handed an outside number, and it does test.
StringPieceField* AliasedServiceDescriptorProto::Bytes(int number) {
  switch (number) {
    case 1:
      return &name_;
    case 2:
      return &method_;
    case 3:
      return &options_;
    default:
      return nullptr;
  }
}

std::string_view AliasedServiceDescriptorProto::raw(int number) const {
  const StringPieceField* field = const_cast<AliasedServiceDescriptorProto*>(this)->Bytes(number);
  return field == nullptr ? std::string_view() : field->Get();
}

void AliasedServiceDescriptorProto::Clear() {
  for (int n = 1; n <= 3; ++n) Bytes(n)->Clear();
  has_bits_ = 0;
  ClearUnknown();
}

void AliasedServiceDescriptorProto::MergeFrom(const AliasedServiceDescriptorProto& from) {
  for (int n = 1; n <= 3; ++n) {
    if (from.has_raw(n)) Bytes(n)->Set(from.raw(n));
  }
  has_bits_ |= from.has_bits_;
  MergeUnknown(from);
}

size_t AliasedServiceDescriptorProto::ByteSizeLong() const {
  size_t total = 0;
  for (int n = 1; n <= 3; ++n) {
    // Presence counts, not content: a field that was sent empty still takes its tag and a zero
    // length, and is written back that way.
    if (has_raw(n)) total += BytesFieldSize(n, raw(n));
  }
  total += unknown_fields().size();
  cached_size_ = static_cast<uint32_t>(total);
  return total;
}

uint8_t* AliasedServiceDescriptorProto::_InternalSerialize(uint8_t* ptr,
                                                           io::EpsCopyOutputStream* stream) const {
  for (int n = 1; n <= 3; ++n) {
    if (has_raw(n)) ptr = WriteBytes(n, raw(n), ptr, stream);
  }
  return WriteUnknown(unknown_fields(), ptr, stream);
}

const char* AliasedServiceDescriptorProto::_InternalParse(const char* ptr, ParseContext* ctx) {
  return ParseLoop(ptr, ctx, [&](uint32_t tag, const char*& at) {
    const uint32_t number = tag >> 3;
    if ((tag & 7) != kLength || number < 1 || number > 3) return false;
    at = ReadBytes(ctx, at, Bytes(static_cast<int>(number)));
    has_bits_ |= 1u << (number - 1);
    return true;
  });
}

const ClassData* AliasedServiceDescriptorProto::GetClassData() const {
  return ClassDataFor(this, CachedSizeOffset(this, &cached_size_),
                      "tessera.internal.AliasedServiceDescriptorProto");
}

// --- AliasedDescriptorProto ------------------------------------------------

AliasedDescriptorProto::AliasedDescriptorProto(Arena* arena)
    : AliasedMessageBase(arena),
      name_(arena),
      field_(arena),
      enum_type_(arena),
      extension_range_(arena),
      options_(arena),
      oneof_decl_(arena),
      reserved_range_(arena),
      reserved_name_(arena),
      nested_type_(arena),
      extension_(arena) {}

AliasedDescriptorProto::AliasedDescriptorProto(Arena* arena, const AliasedDescriptorProto& from)
    : AliasedDescriptorProto(arena) {
  MergeFrom(from);
}

// There is no byte member for 3 and 6, which are kept as parsed elements. Loops over 1 to 10 get
// null for them and must step over them.
StringPieceField* AliasedDescriptorProto::Bytes(int number) {
  switch (number) {
    case 1:
      return &name_;
    case 2:
      return &field_;
    case 4:
      return &enum_type_;
    case 5:
      return &extension_range_;
    case 7:
      return &options_;
    case 8:
      return &oneof_decl_;
    case 9:
      return &reserved_range_;
    case 10:
      return &reserved_name_;
    default:
      return nullptr;
  }
}

std::string_view AliasedDescriptorProto::raw(int number) const {
  const StringPieceField* field = const_cast<AliasedDescriptorProto*>(this)->Bytes(number);
  return field == nullptr ? std::string_view() : field->Get();
}

void AliasedDescriptorProto::Clear() {
  for (int n = 1; n <= 10; ++n) {
    if (StringPieceField* f = Bytes(n)) f->Clear();
  }
  nested_type_.Clear();
  extension_.Clear();
  has_bits_ = 0;
  ClearUnknown();
}

void AliasedDescriptorProto::MergeFrom(const AliasedDescriptorProto& from) {
  for (int n = 1; n <= 10; ++n) {
    StringPieceField* f = Bytes(n);
    if (f != nullptr && from.has_raw(n)) f->Set(from.raw(n));
  }
  // Repeated messages are appended, so 2 nested messages here and 3 in `from` make 5, while the
  // byte fields above are replaced.
  nested_type_.MergeFrom(from.nested_type_);
  extension_.MergeFrom(from.extension_);
  has_bits_ |= from.has_bits_;
  MergeUnknown(from);
}

size_t AliasedDescriptorProto::ByteSizeLong() const {
  size_t total = 0;
  for (int n = 1; n <= 10; ++n) {
    // Numbers 3 and 6 take their turn among the byte fields, in step with the loop in
    // _InternalSerialize. Sizing nested_type_ calls this method again for each nested message,
    // down to the deepest level.
    if (n == 3) total += RepeatedFieldSize(3, nested_type_);
    if (n == 6) total += RepeatedFieldSize(6, extension_);
    if (n != 3 && n != 6 && has_raw(n)) total += BytesFieldSize(n, raw(n));
  }
  total += unknown_fields().size();
  cached_size_ = static_cast<uint32_t>(total);
  return total;
}

uint8_t* AliasedDescriptorProto::_InternalSerialize(uint8_t* ptr,
                                                    io::EpsCopyOutputStream* stream) const {
  for (int n = 1; n <= 10; ++n) {
    if (n == 3) ptr = WriteRepeated(3, nested_type_, ptr, stream);
    if (n == 6) ptr = WriteRepeated(6, extension_, ptr, stream);
    if (n != 3 && n != 6 && has_raw(n)) ptr = WriteBytes(n, raw(n), ptr, stream);
  }
  return WriteUnknown(unknown_fields(), ptr, stream);
}

const char* AliasedDescriptorProto::_InternalParse(const char* ptr, ParseContext* ctx) {
  return ParseLoop(ptr, ctx, [&](uint32_t tag, const char*& at) {
    // Fields 3 and 6 must be caught before the general path, as they also pass its check but have
    // no byte member to read into. They set no presence bit; the element count tells whether any
    // came.
    if (tag == TagOf(3, kLength)) {
      at = ReadMessage(ctx, at, &nested_type_);
      return true;
    }
    if (tag == TagOf(6, kLength)) {
      at = ReadMessage(ctx, at, &extension_);
      return true;
    }
    const uint32_t number = tag >> 3;
    if ((tag & 7) != kLength || number < 1 || number > 10) return false;
    at = ReadBytes(ctx, at, Bytes(static_cast<int>(number)));
    has_bits_ |= 1u << (number - 1);
    return true;
  });
}

const ClassData* AliasedDescriptorProto::GetClassData() const {
  return ClassDataFor(this, CachedSizeOffset(this, &cached_size_),
                      "tessera.internal.AliasedDescriptorProto");
}

// --- AliasedFileDescriptorProto --------------------------------------------

AliasedFileDescriptorProto::AliasedFileDescriptorProto(Arena* arena)
    : AliasedMessageBase(arena),
      name_(arena),
      package_(arena),
      dependency_(arena),
      options_(arena),
      syntax_(arena),
      message_type_(arena),
      enum_type_(arena),
      service_(arena),
      extension_(arena) {}

// The byte field numbers have gaps, so the methods below name them in lists instead of running
// over a range. A number added here also belongs in those lists and in the parser's cases.
StringPieceField* AliasedFileDescriptorProto::Bytes(int number) {
  switch (number) {
    case 1:
      return &name_;
    case 2:
      return &package_;
    case 3:
      return &dependency_;
    case 8:
      return &options_;
    case 12:
      return &syntax_;
    default:
      return nullptr;
  }
}

std::string_view AliasedFileDescriptorProto::raw(int number) const {
  const StringPieceField* field = const_cast<AliasedFileDescriptorProto*>(this)->Bytes(number);
  return field == nullptr ? std::string_view() : field->Get();
}

void AliasedFileDescriptorProto::Clear() {
  for (int n : {1, 2, 3, 8, 12}) Bytes(n)->Clear();
  message_type_.Clear();
  enum_type_.Clear();
  service_.Clear();
  extension_.Clear();
  public_dependency_ = 0;
  has_bits_ = 0;
  ClearUnknown();
}

void AliasedFileDescriptorProto::MergeFrom(const AliasedFileDescriptorProto& from) {
  for (int n : {1, 2, 3, 8, 12}) {
    if (from.has_raw(n)) Bytes(n)->Set(from.raw(n));
  }
  message_type_.MergeFrom(from.message_type_);
  enum_type_.MergeFrom(from.enum_type_);
  service_.MergeFrom(from.service_);
  extension_.MergeFrom(from.extension_);
  if (from.has_public_dependency()) public_dependency_ = from.public_dependency_;
  has_bits_ |= from.has_bits_;
  MergeUnknown(from);
}

size_t AliasedFileDescriptorProto::ByteSizeLong() const {
  size_t total = 0;
  for (int n : {1, 2, 3}) {
    if (has_raw(n)) total += BytesFieldSize(n, raw(n));
  }
  // This descends through the whole tree, so one call on the file leaves a stored size in every
  // sub-message before writing starts.
  total += RepeatedFieldSize(4, message_type_) + RepeatedFieldSize(5, enum_type_) +
           RepeatedFieldSize(6, service_) + RepeatedFieldSize(7, extension_);
  if (has_raw(8)) total += BytesFieldSize(8, raw(8));
  if (has_public_dependency()) total += Int32FieldSize(10, public_dependency_);
  if (has_raw(12)) total += BytesFieldSize(12, raw(12));
  total += unknown_fields().size();
  cached_size_ = static_cast<uint32_t>(total);
  return total;
}

uint8_t* AliasedFileDescriptorProto::_InternalSerialize(uint8_t* ptr,
                                                        io::EpsCopyOutputStream* stream) const {
  for (int n : {1, 2, 3}) {
    if (has_raw(n)) ptr = WriteBytes(n, raw(n), ptr, stream);
  }
  // Placed between 3 and 8 to keep the output in ascending field order. The prefixes written here
  // come from the latest ByteSizeLong.
  ptr = WriteRepeated(4, message_type_, ptr, stream);
  ptr = WriteRepeated(5, enum_type_, ptr, stream);
  ptr = WriteRepeated(6, service_, ptr, stream);
  ptr = WriteRepeated(7, extension_, ptr, stream);
  if (has_raw(8)) ptr = WriteBytes(8, raw(8), ptr, stream);
  if (has_public_dependency()) ptr = WriteInt32(10, public_dependency_, ptr, stream);
  if (has_raw(12)) ptr = WriteBytes(12, raw(12), ptr, stream);
  return WriteUnknown(unknown_fields(), ptr, stream);
}

const char* AliasedFileDescriptorProto::_InternalParse(const char* ptr, ParseContext* ctx) {
  return ParseLoop(ptr, ctx, [&](uint32_t tag, const char*& at) {
    const uint32_t number = tag >> 3;
    switch (tag) {
      // The byte fields share one path because number picks both the member and the bit: tag 98 is
      // number 12, which fills syntax_ and sets bit 1 << 11.
      case TagOf(1, kLength):
      case TagOf(2, kLength):
      case TagOf(3, kLength):
      case TagOf(8, kLength):
      case TagOf(12, kLength):
        at = ReadBytes(ctx, at, Bytes(static_cast<int>(number)));
        has_bits_ |= 1u << (number - 1);
        return true;
      case TagOf(4, kLength):
        at = ReadMessage(ctx, at, &message_type_);
        return true;
      case TagOf(5, kLength):
        at = ReadMessage(ctx, at, &enum_type_);
        return true;
      case TagOf(6, kLength):
        at = ReadMessage(ctx, at, &service_);
        return true;
      case TagOf(7, kLength):
        at = ReadMessage(ctx, at, &extension_);
        return true;
      // A later occurrence overwrites an earlier one. Only the varint form is read: a packed
      // occurrence has wire type 2, hence tag 82, and is kept as unknown bytes.
      case TagOf(10, kVarint):
        at = ReadInt32(at, &public_dependency_);
        has_bits_ |= 1u << 9;
        return true;
      default:
        return false;
    }
  });
}

const ClassData* AliasedFileDescriptorProto::GetClassData() const {
  return ClassDataFor(this, CachedSizeOffset(this, &cached_size_),
                      "tessera.internal.AliasedFileDescriptorProto");
}

}  // namespace internal
}  // namespace tessera
