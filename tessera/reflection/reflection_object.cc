// The reflection object: locating fields from the layout, presence, listing,
// clearing, swapping, space accounting and the typed, string and message
// accessors.

#include "tessera/reflection/generated_message_reflection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/extension_set_heavy.h"
#include "tessera/reflection/map_field.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection_internal.h"
#include "tessera/reflection/reflection_ops.h"
#include "tessera/reflection/text_format_plan.h"
#include "tessera/reflection/weak_field_map.h"
#include "tessera/reflection/wire_format_plan.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/implicit_weak_message.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {

using internal::ArenaStringPtr;
using internal::ExtensionSet;
using internal::LazyField;
using internal::MapFieldBase;
using internal::StringPieceField;
using internal::WeakFieldMap;

namespace {

// The values must match the raw numbers that the ctype option returns, because CType compares the
// option with them directly.
constexpr int kCtypeString = 0;
constexpr int kCtypeCord = 1;
constexpr int kCtypeStringPiece = 2;

// Indexed by the numeric value of FieldDescriptor::CppType, so the order of the names has to
// follow that enumeration. Slot 0 doubles as the answer for a number outside the table.
const char* const kCppTypeNames[] = {"INVALID_CPPTYPE", "CPPTYPE_INT32",  "CPPTYPE_INT64",
                                     "CPPTYPE_UINT32",  "CPPTYPE_UINT64", "CPPTYPE_DOUBLE",
                                     "CPPTYPE_FLOAT",   "CPPTYPE_BOOL",   "CPPTYPE_ENUM",
                                     "CPPTYPE_STRING",  "CPPTYPE_MESSAGE"};

// Maps a numeric type to its printed name for error messages. The table has 11 entries, so 9 gives
// CPPTYPE_STRING, while 11 or -1 falls outside the range test and gives INVALID_CPPTYPE instead of
// reading past the array.
const char* CppTypeName(int cpp_type) {
  return cpp_type >= 0 && cpp_type <= 10 ? kCppTypeNames[cpp_type] : kCppTypeNames[0];
}

// Builds the common head of the three fatal reports below. A null field is printed as "(null)",
// but descriptor is dereferenced and must not be null.
std::string UsageErrorHead(const Descriptor* descriptor, const FieldDescriptor* field,
                           const char* method) {
  std::string text = "Tessera reflection usage error:\n  Method      : tessera::Reflection::";
  text += method;
  text += "\n  Message type: ";
  text += descriptor->full_name();
  text += "\n  Field       : ";
  text += field != nullptr ? field->full_name() : std::string("(null)");
  return text;
}

// Raw ctype option; anything but CORD and STRING_PIECE is treated as STRING.
int CType(const FieldDescriptor* field) {
  // The result is one of the three constants above, which lets the switches in this file handle
  // Cord and StringPiece by name and leave std::string to the default label.
  const int ctype = field->options().ctype();
  return ctype == kCtypeCord || ctype == kCtypeStringPiece ? ctype : kCtypeString;
}

// Picks the types whose offset word carries a flag in bit 0. GetFieldOffset strips that bit for
// these types and keeps it for the rest, where an odd offset is a real address, as for a bool at
// offset 25.
bool IsStringLikeType(const FieldDescriptor* field) {
  const FieldDescriptor::Type t = field->type();
  return t == FieldDescriptor::TYPE_STRING || t == FieldDescriptor::TYPE_BYTES ||
         t == FieldDescriptor::TYPE_MESSAGE;
}

// Returns null for a field outside a oneof and also for one whose oneof is synthetic. Such fields
// are stored and tracked like plain fields, so the code tests this result and not the mere
// presence of a containing oneof.
const OneofDescriptor* RealOneof(const FieldDescriptor* field) {
  return field->real_containing_oneof();
}

// A map field is a repeated message field whose message type is a map entry. Its storage is a
// MapFieldBase and not a plain pointer container, so code that casts raw storage has to ask this
// first.
bool IsMapEntryField(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && field->is_map_message_type();
}

// Turns a byte offset from the layout into a typed pointer. Nothing checks that a T lives there;
// the caller must pair the offset with the right type.
template <typename T>
T* Offset(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}
template <typename T>
const T* Offset(const void* base, uint32_t offset) {
  return reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

// Stand-in for split repeated containers nobody wrote yet: zeroes read as
// an empty container of any kind.
const void* SharedEmptyContainer() { return internal::kZeroBuffer; }

}  // namespace

namespace internal {

// LOG(FATAL) ends the process once the whole message has been streamed, so callers may rely on
// this not returning and need no fallback value after a failed check.
[[noreturn]] void ReportReflectionUsageError(const Descriptor* descriptor,
                                             const FieldDescriptor* field, const char* method,
                                             const char* problem) {
  LOG(FATAL) << UsageErrorHead(descriptor, field, method) << "\n  Problem     : " << problem;
  __builtin_unreachable();
}

// Both types are printed by name: expected is the one the method was written for, and the other is
// read from the field. The field must not be null here, although the report head would tolerate
// it.
[[noreturn]] void ReportReflectionUsageTypeError(const Descriptor* descriptor,
                                                 const FieldDescriptor* field, const char* method,
                                                 int expected) {
  LOG(FATAL) << UsageErrorHead(descriptor, field, method)
             << "\n  Problem     : Field is not the right type for this message:\n"
                "    Expected  : "
             << CppTypeName(expected) << "\n    Field type: " << CppTypeName(field->cpp_type());
  __builtin_unreachable();
}

// Reports an enum value taken from a different enum type than the field's. It reads
// field->enum_type(), so it fits enum fields.
[[noreturn]] void ReportReflectionUsageEnumTypeError(const Descriptor* descriptor,
                                                     const FieldDescriptor* field,
                                                     const char* method,
                                                     const EnumValueDescriptor* value) {
  LOG(FATAL) << UsageErrorHead(descriptor, field, method)
             << "\n  Problem     : Enum value did not match field type:\n"
                "    Expected  : "
             << field->enum_type()->full_name() << "\n    Actual    : " << value->full_name();
  __builtin_unreachable();
}

}  // namespace internal

// Relies on names at the place of use: descriptor_ from the Reflection and a parameter called
// field. The method name is passed as a bare token and turned into text. The expansion is an if
// without braces, so use it as a statement of its own and not right before an else.
#define USAGE_CHECK(CONDITION, METHOD, PROBLEM) \
  if (!(CONDITION)) internal::ReportReflectionUsageError(descriptor_, field, #METHOD, PROBLEM)
// For an extension, containing_type() is the message being extended, so this one comparison covers
// ordinary fields and extensions alike. Descriptors are compared by address, which refuses a
// message type of the same name from another pool.
#define USAGE_CHECK_MESSAGE_TYPE(METHOD) \
  USAGE_CHECK(field->containing_type() == descriptor_, METHOD, "Field does not match message type.")
#define USAGE_CHECK_SINGULAR(METHOD)         \
  USAGE_CHECK(!field->is_repeated(), METHOD, \
              "Field is repeated; the method requires a singular field.")
#define USAGE_CHECK_REPEATED(METHOD)        \
  USAGE_CHECK(field->is_repeated(), METHOD, \
              "Field is singular; the method requires a repeated field.")
// The type token is pasted onto CPPTYPE_, so INT32 names FieldDescriptor::CPPTYPE_INT32. The match
// is exact: an enum field does not pass as INT32 here, unlike in the raw repeated accessors
// further down.
#define USAGE_CHECK_TYPE(METHOD, CPPTYPE)                               \
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_##CPPTYPE)          \
  internal::ReportReflectionUsageTypeError(descriptor_, field, #METHOD, \
                                           FieldDescriptor::CPPTYPE_##CPPTYPE)
// Runs the checks from general to specific, and the first failure is the one reported.
// USAGE_CHECK_ALL(GetBool, SINGULAR, BOOL) tests ownership of the field, then that it is not
// repeated, then that it is a bool. The storage casts that follow depend on all three.
#define USAGE_CHECK_ALL(METHOD, LABEL, CPPTYPE) \
  USAGE_CHECK_MESSAGE_TYPE(METHOD);             \
  USAGE_CHECK_##LABEL(METHOD);                  \
  USAGE_CHECK_TYPE(METHOD, CPPTYPE)

// ---------------------------------------------------------------- construction

Reflection::Reflection(const Descriptor* descriptor, const internal::ReflectionSchema& schema,
                       const DescriptorPool* pool, MessageFactory* factory)
    : descriptor_(descriptor),
      schema_(schema),
      descriptor_pool_(pool != nullptr ? pool : DescriptorPool::internal_generated_pool()),
      message_factory_(factory),
      last_non_weak_field_index_(-1) {
  // Reflection objects may be built during static initialization, before the initializer at the
  // end of this file has run, so the hooks are put in place here as well. The call is repeated for
  // each Reflection, hence installing has to tolerate repetition.
  internal::InstallReflectionLibrary();
  // Finds the last field that is not weak, scanning from the end. With fields a, b (weak), c, d
  // (weak) the index becomes 2. Whole-message loops stop there, yet they must still skip weak
  // fields inside the range, such as b. If there are no fields or all are weak, it stays -1 and
  // those loops do not run.
  for (int i = descriptor_->field_count() - 1; i >= 0; --i) {
    if (!descriptor_->field(i)->options().weak()) {
      last_non_weak_field_index_ = i;
      break;
    }
  }
  const int n = descriptor_->field_count();
  // One cache slot per field, indexed by field->index() and filled by GetDefaultMessageInstance.
  // At least one slot is allocated even for a message without fields.
  prototypes_.reset(new std::atomic<const Message*>[n > 0 ? n : 1]);
  // The slots are set to null by hand, as a default-constructed atomic need not hold a defined
  // value before C++20. Relaxed order is enough because no other thread can see the object yet.
  for (int i = 0; i < n; ++i) prototypes_[i].store(nullptr, std::memory_order_relaxed);
}

Reflection::~Reflection() {
  // The parse table and the two plans are created on demand by GetTcParseTable, BuildWirePlan and
  // BuildTextPlan, and belong to this object. Pointers returned from those methods end with it.
  internal::DestroyTcParseTable(tcparse_table_);
  delete wire_plan_;
  delete text_plan_;
}

// ---------------------------------------------------------------- locating fields

uint32_t Reflection::OffsetWord(const FieldDescriptor* field) const {
  // The offset table has one word per field, followed by one word per oneof. Members of a oneof
  // share that oneof's word because they share storage. With 5 fields, the oneof of index 1 uses
  // entry 6. Extensions have no entry, so callers must deal with them before coming here.
  const OneofDescriptor* oneof = RealOneof(field);
  const int index = oneof != nullptr ? descriptor_->field_count() + oneof->index() : field->index();
  return schema_.offsets[index];
}

uint32_t Reflection::GetFieldOffset(const FieldDescriptor* field) const {
  // Bit 31 of the word marks a split field, and for strings, bytes and messages bit 0 is a flag as
  // well. A string with word 0x80000019 therefore lies at offset 0x18, while a bool with the same
  // word lies at 0x19.
  const uint32_t word = OffsetWord(field);
  return IsStringLikeType(field) ? word & 0x7FFFFFFEu : word & 0x7FFFFFFFu;
}

bool Reflection::IsSplit(const FieldDescriptor* field) const {
  // A split field lives in a separate block reached through a pointer in the message. Members of a
  // oneof are excluded: their word belongs to the oneof, whose slot is in the message itself.
  return schema_.IsSplit() && RealOneof(field) == nullptr && (OffsetWord(field) & 0x80000000u) != 0;
}

bool Reflection::IsInlined(const FieldDescriptor* field) const {
  const FieldDescriptor::Type t = field->type();
  // Bit 0 has two meanings. For string and bytes fields it says that a std::string is stored in
  // place; for messages it marks a lazy field. The type test must therefore come before the bit is
  // read.
  if (t != FieldDescriptor::TYPE_STRING && t != FieldDescriptor::TYPE_BYTES) return false;
  // Extensions have no offset word, and a oneof member holds an ArenaStringPtr, so neither can be
  // inlined.
  if (field->is_extension() || RealOneof(field) != nullptr) return false;
  return (OffsetWord(field) & 1u) != 0;
}

// Reads bit 0 of the offset word with its meaning for message fields. The extension test precedes
// OffsetWord because that lookup is not valid for an extension.
bool Reflection::IsEagerlyVerifiedLazyField(const FieldDescriptor* field) const {
  return field->type() == FieldDescriptor::TYPE_MESSAGE && !field->is_extension() &&
         (OffsetWord(field) & 1u) != 0;
}

bool Reflection::IsLazilyVerifiedLazyField(const FieldDescriptor* field) const {
  // The unverified_lazy option settles the question without a look at the layout. With the plain
  // lazy option, the layout bit separates the two kinds, so a lazy field is reported as either
  // eagerly or lazily verified, not both.
  if (field->options().unverified_lazy()) return true;
  return field->options().lazy() && !IsEagerlyVerifiedLazyField(field);
}

// Decides whether the storage is a LazyField or a plain Message pointer. Code that reads or writes
// a singular submessage must ask this first, because the two layouts differ and the wrong cast
// would misread the slot.
bool Reflection::IsLazyField(const FieldDescriptor* field) const {
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_extension() ||
      field->is_repeated()) {
    return false;
  }
  return IsLazilyVerifiedLazyField(field) || IsEagerlyVerifiedLazyField(field);
}

// Laziness of an extension depends on how this particular message currently holds it, so the
// extension set is asked by number instead of the descriptor or layout.
bool Reflection::IsLazyExtension(const Message& message, const FieldDescriptor* field) const {
  return field->is_extension() && GetExtensionSet(message).HasLazy(field->number());
}

template <typename T>
const T& Reflection::GetRaw(const Message& message, const FieldDescriptor* field) const {
  const void* base = &message;
  // For a split field, the message holds a pointer to the split block, and the field's offset
  // counts from the start of that block. T must be the stored type, which for Cord, StringPiece
  // and lazy members of a oneof is a pointer. Presence is not looked at.
  if (IsSplit(field)) base = *Offset<const void*>(&message, schema_.split_offset);
  return *Offset<T>(base, GetFieldOffset(field));
}

// Gives the message its own split block before the first write. Until then its pointer equals the
// one in the default instance, and writing through it would change that instance and the other
// messages still sharing the block.
void* Reflection::MutableSplitBlock(Message* message) const {
  void** slot = Offset<void*>(message, schema_.split_offset);
  const void* shared = *Offset<const void*>(schema_.default_instance, schema_.split_offset);
  if (*slot == shared) {
    Arena* arena = message->GetArena();
    // Without an arena the block comes from operator new with the exact size. On an arena the size
    // is rounded up to a multiple of 8, so 20 becomes (20 + 7) & ~7 = 24.
    void* block =
        arena == nullptr
            ? ::operator new(schema_.sizeof_split)
            : arena->AllocateAligned((static_cast<size_t>(schema_.sizeof_split) + 7) & ~size_t{7});
    // The copy is bitwise, so pointers inside the new block still lead to shared defaults. For
    // repeated fields, MutableRawNonOneof replaces such a shared container when it is first
    // written.
    std::memcpy(block, shared, schema_.sizeof_split);
    *slot = block;
  }
  return *slot;
}

template <typename T>
T* Reflection::MutableRaw(Message* message, const FieldDescriptor* field) const {
  // Returns the address for writing and does no more: neither a has-bit nor a oneof case changes,
  // and a previous oneof member is not freed. The methods built on it must do that. For a split
  // field, the call may allocate the block.
  void* base = message;
  if (IsSplit(field)) base = MutableSplitBlock(message);
  return Offset<T>(base, GetFieldOffset(field));
}

// Returns the address of the field's storage, following one more pointer for a split repeated
// field, so callers can cast the result to the container type whether or not the field is split.
const void* Reflection::GetRawNonOneof(const Message& message, const FieldDescriptor* field) const {
  if (!IsSplit(field)) return Offset<void>(&message, GetFieldOffset(field));
  const void* block = *Offset<const void*>(&message, schema_.split_offset);
  const void* at = Offset<void>(block, GetFieldOffset(field));
  // A split repeated field keeps a pointer to its container.
  if (field->is_repeated()) return *static_cast<const void* const*>(at);
  return at;
}

void* Reflection::MutableRawNonOneof(Message* message, const FieldDescriptor* field) const {
  // Outside the split block the container is a part of the message, so its address is the answer
  // and nothing is allocated.
  if (!IsSplit(field)) return Offset<void>(message, GetFieldOffset(field));
  void* at = Offset<void>(MutableSplitBlock(message), GetFieldOffset(field));
  if (!field->is_repeated()) return at;
  // The private split block may still point at the shared empty container, which must not be
  // written. The first mutable access swaps in a fresh container on the message's arena, or on the
  // heap when there is none.
  void** container = static_cast<void**>(at);
  if (*container == SharedEmptyContainer()) {
    Arena* arena = message->GetArena();
    // Chooses between the two container families: messages, std::string and StringPiece use an
    // array of pointers, while numbers and Cord use an array of values. Creating the pointer kind
    // as one of std::string relies on the empty state being the same for the whole family.
    const bool pointer_container =
        field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
        (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && CType(field) != kCtypeCord);
    if (pointer_container) {
      *container = Arena::Create<RepeatedPtrField<std::string>>(arena);
    } else {
      // Every RepeatedField<T> starts as {0, 0, arena}.
      *container = Arena::Create<RepeatedField<int32_t>>(arena);
    }
  }
  return *container;
}

const internal::InternalMetadata& Reflection::GetInternalMetadata(const Message& message) const {
  return *Offset<internal::InternalMetadata>(&message, schema_.metadata_offset);
}
internal::InternalMetadata* Reflection::MutableInternalMetadata(Message* message) const {
  return Offset<internal::InternalMetadata>(message, schema_.metadata_offset);
}
// The offset has a meaning only for a type that has an extension set. Whole-message walks test
// HasExtensionSet() first; the field accessors come here once is_extension() holds for the field.
const ExtensionSet& Reflection::GetExtensionSet(const Message& message) const {
  return *Offset<ExtensionSet>(&message, schema_.extensions_offset);
}
ExtensionSet* Reflection::MutableExtensionSet(Message* message) const {
  return Offset<ExtensionSet>(message, schema_.extensions_offset);
}
// Valid only when schema_.HasWeakFields() holds, as the offset describes nothing otherwise.
const WeakFieldMap& Reflection::GetWeakFieldMap(const Message& message) const {
  return *Offset<WeakFieldMap>(&message, schema_.weak_field_map_offset);
}
WeakFieldMap* Reflection::MutableWeakFieldMap(Message* message) const {
  return Offset<WeakFieldMap>(message, schema_.weak_field_map_offset);
}

// Reading does not create a set: UnknownFieldSet::default_instance is handed over as the source of
// a fallback for a message that has no unknown fields stored.
const UnknownFieldSet& Reflection::GetUnknownFields(const Message& message) const {
  return GetInternalMetadata(message).unknown_fields<UnknownFieldSet>(
      &UnknownFieldSet::default_instance);
}

UnknownFieldSet* Reflection::MutableUnknownFields(Message* message) const {
  return MutableInternalMetadata(message)->mutable_unknown_fields<UnknownFieldSet>();
}

// Returns null at once for a type without an extension set, sparing the pool lookup. The pool is
// the one given at construction, or the generated pool when none was given.
const FieldDescriptor* Reflection::FindKnownExtensionByNumber(int number) const {
  if (!schema_.HasExtensionSet()) return nullptr;
  return descriptor_pool_->FindExtensionByNumber(descriptor_, number);
}

// Searches by printable name, which is the form used when extensions are written as text, and not
// by full_name().
const FieldDescriptor* Reflection::FindKnownExtensionByName(std::string_view name) const {
  if (!schema_.HasExtensionSet()) return nullptr;
  return descriptor_pool_->FindExtensionByPrintableName(descriptor_, name);
}

// ---------------------------------------------------------------- presence

uint32_t Reflection::GetOneofCase(const Message& message, const OneofDescriptor* oneof) const {
  // The case words form an array of uint32_t indexed by oneof, so the oneof of index 2 has its
  // word 8 bytes after the start. A word holds the number of the member that is set, or 0 for
  // none, which works because field numbers start at 1. Synthetic oneofs must not be passed.
  return *Offset<uint32_t>(&message, schema_.oneof_case_offset + 4 * oneof->index());
}

uint32_t* Reflection::MutableOneofCase(Message* message, const OneofDescriptor* oneof) const {
  return Offset<uint32_t>(message, schema_.oneof_case_offset + 4 * oneof->index());
}

// Compares the case word with the field's number. The field must belong to a real oneof, since the
// result of RealOneof is dereferenced on the way.
bool Reflection::HasOneofField(const Message& message, const FieldDescriptor* field) const {
  return GetOneofCase(message, RealOneof(field)) == static_cast<uint32_t>(field->number());
}

void Reflection::SetOneofCase(Message* message, const FieldDescriptor* field) const {
  *MutableOneofCase(message, RealOneof(field)) = static_cast<uint32_t>(field->number());
}

// Clears the oneof only when this very field is the member that is set, so clearing one member
// leaves a sibling's value alone.
void Reflection::ClearOneofField(Message* message, const FieldDescriptor* field) const {
  if (HasOneofField(*message, field)) ClearOneof(message, RealOneof(field));
}

// Presence for a singular field outside a real oneof. With a has-bit the bit decides, whatever the
// value; without one, the stored value is compared with zero or empty.
bool Reflection::HasBit(const Message& message, const FieldDescriptor* field) const {
  const uint32_t index = schema_.HasBitIndex(field->index());
  if (index != 0xFFFFFFFFu) {
    const uint32_t* bits = Offset<uint32_t>(&message, schema_.has_bits_offset);
    // Index 37, for instance, is bit 5 of word 1. The shift binds tighter than the &, so the bit
    // is moved down first and then masked.
    return (bits[index / 32] >> (index % 32) & 1) != 0;
  }
  // Implicit presence: the value differs from zero.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // A lazy field may hold unparsed bytes and no message object, so a null message does not
      // mean absence here. The first test depends on the order of the state values, with those up
      // to kUnparsedFlagged counting as present. A parse error also counts as present.
      if (IsLazyField(field)) {
        const LazyField& lazy = GetRaw<LazyField>(message, field);
        const auto state = lazy.state();
        if (state <= LazyField::kUnparsedFlagged || state == LazyField::kParseError) return true;
        return lazy.message() != nullptr && state != LazyField::kCleared;
      }
      // The default instance's submessage pointers can lead to the prototypes of the field types,
      // as GetDefaultMessageInstance shows. They are not values that were set, so they must not
      // count as present.
      if (IsDefaultInstance(message)) return false;
      return GetRaw<const Message*>(message, field) != nullptr;
    }
    // These four types occupy 4 bytes, so one comparison of the raw bits serves them. A float of
    // -0.0 has its sign bit set and is present.
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      return GetRaw<uint32_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // -0.0 has a bit set, so it counts as present.
      return GetRaw<uint64_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return GetRaw<uint8_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (CType(field)) {
        case kCtypeCord:
          return !GetRaw<keel::Cord>(message, field).empty();
        case kCtypeStringPiece:
          return GetRaw<StringPieceField>(message, field).size() != 0;
        default:
          if (IsInlined(field)) return !GetRaw<std::string>(message, field).empty();
          return !GetRaw<ArenaStringPtr>(message, field).Get().empty();
      }
  }
  LOG(FATAL) << "Reached impossible case in HasBit().";
  return false;
}

// Does nothing for a field with implicit presence, whose value alone tells whether it is set.
// Callers can therefore call it for any singular field outside a real oneof without testing first.
void Reflection::SetBit(Message* message, const FieldDescriptor* field) const {
  const uint32_t index = schema_.HasBitIndex(field->index());
  if (index == 0xFFFFFFFFu) return;
  uint32_t* bits = Offset<uint32_t>(message, schema_.has_bits_offset);
  bits[index / 32] |= uint32_t{1} << (index % 32);
}

void Reflection::ClearBit(Message* message, const FieldDescriptor* field) const {
  const uint32_t index = schema_.HasBitIndex(field->index());
  if (index == 0xFFFFFFFFu) return;
  uint32_t* bits = Offset<uint32_t>(message, schema_.has_bits_offset);
  bits[index / 32] &= ~(uint32_t{1} << (index % 32));
}

// The order of the tests follows where presence is kept: extension set, oneof case, weak map, then
// has-bit or value. HasBit must come last because its index and offsets do not apply to the
// earlier kinds.
bool Reflection::HasField(const Message& message, const FieldDescriptor* field) const {
  USAGE_CHECK_MESSAGE_TYPE(HasField);
  USAGE_CHECK_SINGULAR(HasField);
  if (field->is_extension()) return GetExtensionSet(message).Has(field->number());
  if (RealOneof(field) != nullptr) return HasOneofField(message, field);
  if (field->options().weak()) {
    // The weak map is asked with the prototype as its fallback. Getting that same address back
    // means the map has no entry, so presence is an address comparison and not a comparison of
    // contents.
    const Message* prototype = GetDefaultMessageInstance(field);
    return schema_.HasWeakFields() &&
           &GetWeakFieldMap(message).Get(field->number(), *prototype) != prototype;
  }
  return HasBit(message, field);
}

bool Reflection::HasOneof(const Message& message, const OneofDescriptor* oneof) const {
  // A synthetic oneof has no case word. Its single field keeps its own presence, so the question
  // is passed on to that field.
  if (oneof->is_synthetic()) return HasField(message, oneof->field(0));
  return GetOneofCase(message, oneof) != 0;
}

int Reflection::FieldSize(const Message& message, const FieldDescriptor* field) const {
  USAGE_CHECK_MESSAGE_TYPE(FieldSize);
  USAGE_CHECK_REPEATED(FieldSize);
  if (field->is_extension()) return GetExtensionSet(message).ExtensionSize(field->number());
  // The shared start of the containers is used here: numeric and Cord containers begin with their
  // int size, so reading an int gives the count without knowing the element type.
  const void* raw = GetRawNonOneof(message, field);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_ENUM:
      return *static_cast<const int*>(raw);
    case FieldDescriptor::CPPTYPE_STRING:
      if (CType(field) == kCtypeCord) return *static_cast<const int*>(raw);
      return static_cast<const internal::RepeatedPtrFieldBase*>(raw)->size();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (IsMapEntryField(field)) {
        const auto* map = static_cast<const MapFieldBase*>(raw);
        // A map field can hold its entries as a map or as a list. While the list is valid, its
        // length is the answer, matching the indexes that GetRepeatedMessage accepts; otherwise
        // the map's own count is used. Neither path converts one form into the other.
        if (map->IsRepeatedFieldValid()) return map->GetRepeatedField().size();
        return map->size();
      }
      return static_cast<const internal::RepeatedPtrFieldBase*>(raw)->size();
  }
  LOG(FATAL) << "Can't get here.";
  return 0;
}

// Resets a field to its default and drops its presence. The branches run in order of storage:
// extension, repeated, oneof, weak, then plain singular fields, which go through HasBit.
void Reflection::ClearField(Message* message, const FieldDescriptor* field) const {
  USAGE_CHECK_MESSAGE_TYPE(ClearField);
  if (field->is_extension()) {
    MutableExtensionSet(message)->ClearExtension(field->number());
    return;
  }
  if (field->is_repeated()) {
    // The write path is needed even for clearing. A split field first gets a private block and
    // container, because setting the size to 0 in the shared empty container would write to shared
    // memory.
    void* raw = MutableRawNonOneof(message, field);
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64:
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_BOOL:
      case FieldDescriptor::CPPTYPE_ENUM:
        // Every numeric container starts with its int32 size.
        *static_cast<int*>(raw) = 0;
        // Only the size is reset. The allocated array stays with the container, so later additions
        // can fill it again.
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        switch (CType(field)) {
          case kCtypeCord:
            static_cast<RepeatedField<keel::Cord>*>(raw)->Clear();
            return;
          case kCtypeStringPiece:
            static_cast<RepeatedPtrField<StringPieceField>*>(raw)->Clear();
            return;
          default:
            static_cast<RepeatedPtrField<std::string>*>(raw)->Clear();
            return;
        }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (IsMapEntryField(field)) {
          static_cast<MapFieldBase*>(raw)->Clear();
        } else {
          static_cast<RepeatedPtrField<Message>*>(raw)->Clear();
        }
        return;
    }
    return;
  }
  if (RealOneof(field) != nullptr) {
    ClearOneofField(message, field);
    return;
  }
  if (field->options().weak()) {
    if (schema_.HasWeakFields()) MutableWeakFieldMap(message)->Clear(field->number());
    return;
  }
  // An absent field is taken to hold its default already, so nothing is written, and a split
  // message keeps sharing its block. The test has to come before ClearBit, which would otherwise
  // hide the value that needs resetting.
  if (!HasBit(*message, field)) return;
  ClearBit(message, field);
  switch (field->cpp_type()) {
#define CLEAR_TYPE(CPPTYPE, TYPE, NAME)                                \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                             \
    *MutableRaw<TYPE>(message, field) = field->default_value_##NAME(); \
    return;
    // Each line expands to a case that stores the descriptor's default value. The assignment goes
    // through MutableRaw with the field's own C++ type, so the width written matches the storage.
    CLEAR_TYPE(INT32, int32_t, int32)
    CLEAR_TYPE(INT64, int64_t, int64)
    CLEAR_TYPE(UINT32, uint32_t, uint32)
    CLEAR_TYPE(UINT64, uint64_t, uint64)
    CLEAR_TYPE(FLOAT, float, float)
    CLEAR_TYPE(DOUBLE, double, double)
    CLEAR_TYPE(BOOL, bool, bool)
#undef CLEAR_TYPE
    case FieldDescriptor::CPPTYPE_ENUM:
      *MutableRaw<int>(message, field) = field->default_value_enum()->number();
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (CType(field)) {
        case kCtypeCord:
          if (field->has_default_value()) {
            *MutableRaw<keel::Cord>(message, field) = field->default_value_string();
          } else {
            MutableRaw<keel::Cord>(message, field)->Clear();
          }
          return;
        // A StringPiece with an explicit default is pointed at the text in the descriptor. That
        // text therefore has to outlive the field's use of it.
        case kCtypeStringPiece: {
          auto* piece = MutableRaw<StringPieceField>(message, field);
          if (field->has_default_value()) {
            piece->SetAliased(field->default_value_string());
          } else {
            piece->ClearAndFreeBuffer();
          }
          return;
        }
        default:
          if (IsInlined(field)) {
            MutableRaw<std::string>(message, field)->clear();
          } else {
            // The string is put back into its default state and the default text is not copied in.
            // Readers see IsDefault() and take the text from the descriptor, so a non-empty
            // default needs no work here.
            auto* str = MutableRaw<ArenaStringPtr>(message, field);
            str->Destroy();
            str->InitDefault();
          }
          return;
      }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The three ways to clear a submessage follow its storage. A LazyField clears itself.
      // Without a has-bit, the pointer is the presence, so it must become null. With a has-bit,
      // the object is kept and emptied for reuse.
      if (IsLazyField(field)) {
        MutableRaw<LazyField>(message, field)->Clear();
      } else if (schema_.HasBitIndex(field->index()) == 0xFFFFFFFFu) {
        Message** slot = MutableRaw<Message*>(message, field);
        // On an arena the old object belongs to the arena and must not be deleted; it is merely
        // disconnected.
        if (message->GetArena() == nullptr) delete *slot;
        *slot = nullptr;
      } else {
        // After this the pointer may be non-null while the has-bit is off. GetMessage can still
        // return the object because it has been emptied, and MutableMessage picks it up again
        // without allocating.
        Message* sub = *MutableRaw<Message*>(message, field);
        if (sub != nullptr) sub->Clear();
      }
      return;
  }
}

// Removes the final element. The field must not be empty: the numeric branch lowers the size
// without a test, and the StringPiece branch indexes at size() - 1.
void Reflection::RemoveLast(Message* message, const FieldDescriptor* field) const {
  USAGE_CHECK_MESSAGE_TYPE(RemoveLast);
  USAGE_CHECK_REPEATED(RemoveLast);
  if (field->is_extension()) {
    MutableExtensionSet(message)->RemoveLast(field->number());
    return;
  }
  void* raw = MutableRawNonOneof(message, field);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_ENUM:
      --*static_cast<int*>(raw);
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (CType(field)) {
        case kCtypeCord:
          static_cast<RepeatedField<keel::Cord>*>(raw)->RemoveLast();
          return;
        case kCtypeStringPiece: {
          auto* pieces = static_cast<RepeatedPtrField<StringPieceField>*>(raw);
          // The pointer is taken while the index is still valid. RemoveLast is expected to keep
          // the object as a cleared element, and its buffer is then freed so that the spare
          // element does not hold on to memory.
          StringPieceField* last = pieces->Mutable(pieces->size() - 1);
          pieces->RemoveLast();
          last->ClearAndFreeBuffer();
          return;
        }
        default:
          static_cast<RepeatedPtrField<std::string>*>(raw)->RemoveLast();
          return;
      }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // A map is edited through its list form, since "last" has a meaning only in a sequence.
      // MutableRepeatedField hands out that list for writing, so the removal applies to the same
      // order that GetRepeatedMessage shows.
      RepeatedPtrField<Message>* messages =
          IsMapEntryField(field) ? reinterpret_cast<RepeatedPtrField<Message>*>(
                                       static_cast<MapFieldBase*>(raw)->MutableRepeatedField())
                                 : static_cast<RepeatedPtrField<Message>*>(raw);
      messages->RemoveLast();
      return;
    }
  }
}

// Collects the fields that are present, in ascending order of field number. Declared fields are
// gathered first and sorted if needed; weak fields and extensions are then appended as batches and
// merged in. Earlier contents of output are discarded.
void Reflection::ListFields(const Message& message,
                            std::vector<const FieldDescriptor*>* output) const {
  output->clear();
  if (IsDefaultInstance(message)) return;
  output->reserve(descriptor_->field_count());
  int last_number = 0;
  bool sorted = true;
  // Notes whether the numbers arrive in order, so the usual case needs no sort. For numbers 1, 5,
  // 3 the third call finds 3 < 5 and clears the flag.
  auto append = [&](const FieldDescriptor* field) {
    if (field->number() < last_number) sorted = false;
    last_number = field->number();
    output->push_back(field);
  };
  const uint32_t* has_bits =
      schema_.HasHasbits() ? Offset<uint32_t>(&message, schema_.has_bits_offset) : nullptr;
  // A has-bit belongs to a singular field outside any real oneof; without
  // weak fields it alone answers, with no further look at the descriptor.
  const bool has_bit_decides = has_bits != nullptr && !schema_.HasWeakFields();
  for (int i = 0; i <= last_non_weak_field_index_; ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    if (field->is_repeated()) {
      // A repeated field has no presence of its own; it is listed when it has at least one
      // element.
      if (FieldSize(message, field) > 0) append(field);
      continue;
    }
    if (has_bit_decides) {
      const uint32_t index = schema_.HasBitIndex(i);
      if (index != 0xFFFFFFFFu) {
        if ((has_bits[index / 32] >> (index % 32) & 1) != 0) append(field);
        continue;
      }
    }
    // Reached for fields whose has-bit did not already settle the matter. The oneof test must come
    // before HasBit, which would read the shared slot as if this field owned it.
    if (RealOneof(field) != nullptr) {
      if (HasOneofField(message, field)) append(field);
      continue;
    }
    // Weak fields before the last ordinary field are passed over here, since they are listed from
    // the weak map below and would otherwise be looked up in storage they do not use.
    if (field->options().weak()) continue;
    const uint32_t index = schema_.HasBitIndex(i);
    if (has_bits != nullptr && index != 0xFFFFFFFFu) {
      if ((has_bits[index / 32] >> (index % 32) & 1) != 0) append(field);
    } else if (HasBit(message, field)) {
      append(field);
    }
  }
  if (!sorted) {
    std::sort(output->begin(), output->end(),
              [](const FieldDescriptor* a, const FieldDescriptor* b) {
                return a->number() < b->number();
              });
  }
  // Merges the tail that begins at start into the sorted head. Both parts must be sorted by
  // themselves, so each batch has to arrive in ascending order. Nothing is done when a part is
  // empty, or when the head's last number is below the tail's first: 1, 4 followed by 7, 9 is in
  // order already.
  auto merge_batch = [&](size_t start) {
    if (start == 0 || start == output->size()) return;
    if ((*output)[start - 1]->number() < (*output)[start]->number()) return;
    std::inplace_merge(output->begin(), output->begin() + static_cast<std::ptrdiff_t>(start),
                       output->end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
                         return a->number() < b->number();
                       });
  };
  // Weak fields go in before extensions, and each batch is merged at once, so the list is sorted
  // again before the next batch is appended.
  if (schema_.HasWeakFields()) {
    const size_t start = output->size();
    GetWeakFieldMap(message).ListFields(descriptor_, output);
    merge_batch(start);
  }
  if (schema_.HasExtensionSet()) {
    const size_t start = output->size();
    GetExtensionSet(message).AppendToList(descriptor_, descriptor_pool_, output);
    merge_batch(start);
  }
}

// ---------------------------------------------------------------- swap

void Reflection::Swap(Message* lhs, Message* rhs) const {
  if (lhs == rhs) return;
  const auto check = [this](const Message* m, const char* which) {
    // Compares the Reflection objects and not the descriptors. Two classes can share a descriptor
    // and still differ in layout, and the swap below works on raw offsets taken from this layout.
    if (m->GetReflection() != this) {
      LOG(FATAL) << which << " argument to Swap() (of type \"" << m->GetDescriptor()->full_name()
                 << "\") is not compatible with this reflection object (which is for type \""
                 << descriptor_->full_name()
                 << "\").  Note that the exact same class is required; not just the same "
                    "descriptor.";
    }
  };
  check(lhs, "First");
  check(rhs, "Second");
  if (lhs->GetArena() == rhs->GetArena()) {
    SwapInPlace(lhs, rhs);
    return;
  }
  // The arenas differ, so at least one is not null, and a becomes a message that has one. The
  // temporary is created on that arena and needs no delete.
  Message* a = lhs->GetArena() != nullptr ? lhs : rhs;
  Message* b = a == lhs ? rhs : lhs;
  Message* temp = static_cast<Message*>(a->New(a->GetArena()));
  // The order matters: b's contents are saved in the temporary before CopyFrom overwrites b with
  // a's. The temporary and a then share an arena, which permits the swap in place that gives a the
  // old contents of b.
  temp->MergeFrom(*b);
  b->CopyFrom(*a);
  SwapInPlace(a, temp);
}

// Swaps one field's storage without copying elements, so pointers change sides and both messages
// must have the same arena. Presence is left alone; SwapInPlace swaps the has-bits separately.
// Members of a real oneof are not handled here, because their slot has to move together with the
// case word.
void Reflection::SwapFieldShallow(Message* lhs, Message* rhs, const FieldDescriptor* field) const {
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
// The container is swapped as a whole, with its size, capacity and array. Because the cast depends
// on the element type, the macro makes one case per numeric type.
#define SWAP_REPEATED(CPPTYPE, TYPE)                                                       \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                                                 \
    static_cast<RepeatedField<TYPE>*>(MutableRawNonOneof(lhs, field))                      \
        ->InternalSwap(static_cast<RepeatedField<TYPE>*>(MutableRawNonOneof(rhs, field))); \
    return;
      SWAP_REPEATED(INT32, int32_t)
      SWAP_REPEATED(INT64, int64_t)
      SWAP_REPEATED(UINT32, uint32_t)
      SWAP_REPEATED(UINT64, uint64_t)
      SWAP_REPEATED(FLOAT, float)
      SWAP_REPEATED(DOUBLE, double)
      SWAP_REPEATED(BOOL, bool)
      SWAP_REPEATED(ENUM, int)
#undef SWAP_REPEATED
      case FieldDescriptor::CPPTYPE_STRING:
        if (CType(field) == kCtypeCord) {
          static_cast<RepeatedField<keel::Cord>*>(MutableRawNonOneof(lhs, field))
              ->InternalSwap(
                  static_cast<RepeatedField<keel::Cord>*>(MutableRawNonOneof(rhs, field)));
        } else {
          // Strings, StringPieces and messages share the same pointer-array base, so the swap
          // needs no knowledge of the element type.
          static_cast<internal::RepeatedPtrFieldBase*>(MutableRawNonOneof(lhs, field))
              ->InternalSwap(
                  static_cast<internal::RepeatedPtrFieldBase*>(MutableRawNonOneof(rhs, field)));
        }
        return;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (IsMapEntryField(field)) {
          static_cast<MapFieldBase*>(MutableRawNonOneof(lhs, field))
              ->UnsafeShallowSwap(static_cast<MapFieldBase*>(MutableRawNonOneof(rhs, field)));
        } else {
          static_cast<internal::RepeatedPtrFieldBase*>(MutableRawNonOneof(lhs, field))
              ->InternalSwap(
                  static_cast<internal::RepeatedPtrFieldBase*>(MutableRawNonOneof(rhs, field)));
        }
        return;
    }
    LOG(FATAL) << "Unimplemented type: " << field->cpp_type();
    return;
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (IsLazyField(field)) {
        MutableRaw<LazyField>(lhs, field)->InternalSwap(MutableRaw<LazyField>(rhs, field));
      } else if (field->options().weak()) {
        // A weak field has no slot of its own in the message. Its entry moves between the two weak
        // maps, and for a type without such a map there is nothing to swap.
        if (schema_.HasWeakFields()) {
          MutableWeakFieldMap(lhs)->SwapField(MutableWeakFieldMap(rhs), field->number());
        }
      } else {
        std::swap(*MutableRaw<Message*>(lhs, field), *MutableRaw<Message*>(rhs, field));
      }
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (CType(field)) {
        case kCtypeCord:
          MutableRaw<keel::Cord>(lhs, field)->swap(*MutableRaw<keel::Cord>(rhs, field));
          return;
        case kCtypeStringPiece:
          MutableRaw<StringPieceField>(lhs, field)
              ->InternalSwap(MutableRaw<StringPieceField>(rhs, field));
          return;
        default:
          if (IsInlined(field)) {
            MutableRaw<std::string>(lhs, field)->swap(*MutableRaw<std::string>(rhs, field));
          } else {
            ArenaStringPtr::InternalSwap(MutableRaw<ArenaStringPtr>(lhs, field),
                                         MutableRaw<ArenaStringPtr>(rhs, field));
          }
          return;
      }
    // Types of equal width are swapped as raw unsigned words. That moves the bits unchanged,
    // including the exact pattern of a float NaN.
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_FLOAT:
      std::swap(*MutableRaw<uint32_t>(lhs, field), *MutableRaw<uint32_t>(rhs, field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      std::swap(*MutableRaw<uint64_t>(lhs, field), *MutableRaw<uint64_t>(rhs, field));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      std::swap(*MutableRaw<bool>(lhs, field), *MutableRaw<bool>(rhs, field));
      return;
  }
  LOG(FATAL) << "Unimplemented type: " << field->cpp_type();
}

// Works on the slot as raw bits, which is why it needs no switch on the member type, even when the
// two messages have different members set.
void Reflection::SwapOneof(Message* lhs, Message* rhs, const OneofDescriptor* oneof) const {
  // Same arena: every member lives in the shared 8-byte slot (a value, a
  // string word or a pointer), so the slot and the case words move as one.
  uint32_t* lhs_case = MutableOneofCase(lhs, oneof);
  uint32_t* rhs_case = MutableOneofCase(rhs, oneof);
  // The oneof's entry follows the field entries in the offset table. Both flag bits are masked off
  // whatever the member type, leaving the plain offset of the 8-byte slot.
  const uint32_t slot = schema_.offsets[descriptor_->field_count() + oneof->index()] & 0x7FFFFFFEu;
  uint64_t* a = Offset<uint64_t>(lhs, slot);
  uint64_t* b = Offset<uint64_t>(rhs, slot);
  // With neither oneof set, the slots hold nothing meaningful and are left alone. If just one is
  // set, the swap still has to happen, and the other side receives leftover bits that its case
  // word of 0 marks as unused.
  if (*lhs_case != 0 || *rhs_case != 0) std::swap(*a, *b);
  std::swap(*lhs_case, *rhs_case);
}

// Swaps two messages of this type part by part. The caller must have established that they share
// an arena and this Reflection, as Swap does. Each kind of storage is handled once, since a part
// swapped twice would end up back where it started.
void Reflection::SwapInPlace(Message* lhs, Message* rhs) const {
  MutableInternalMetadata(lhs)->InternalSwap(MutableInternalMetadata(rhs));
  for (int i = 0; i <= last_non_weak_field_index_; ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    if (RealOneof(field) != nullptr || field->options().weak()) continue;
    // Split fields are left out here because the pointer to the whole split block is swapped
    // below. Swapping them here too would undo that, and would also force both messages to
    // allocate private blocks.
    if (schema_.IsSplit() && IsSplit(field)) continue;
    SwapFieldShallow(lhs, rhs, field);
  }
  if (schema_.IsSplit()) {
    std::swap(*Offset<void*>(lhs, schema_.split_offset), *Offset<void*>(rhs, schema_.split_offset));
  }
  if (schema_.HasWeakFields()) MutableWeakFieldMap(lhs)->InternalSwap(MutableWeakFieldMap(rhs));
  // Goes by oneof and not by field, so a shared slot is swapped once however many members it has.
  // Taking the first real_oneof_decl_count() entries relies on the real oneofs being declared
  // before the synthetic ones.
  for (int i = 0; i < descriptor_->real_oneof_decl_count(); ++i) {
    SwapOneof(lhs, rhs, descriptor_->oneof_decl(i));
  }
  if (schema_.HasHasbits()) {
    // As many words as the highest has-bit needs: counting every singular
    // field would run past the words of a type with implicit-presence
    // fields and swap its neighbours back.
    uint32_t max_index = 0;
    bool any = false;
    for (int i = 0; i < descriptor_->field_count(); ++i) {
      // Looks for the highest index in use. Entries of 0xFFFFFFFF mean "no has-bit" and would ruin
      // the maximum, so they are skipped.
      const uint32_t index = schema_.has_bit_indices[i];
      if (index == 0xFFFFFFFFu) continue;
      any = true;
      max_index = std::max(max_index, index);
    }
    if (any) {
      uint32_t* a = Offset<uint32_t>(lhs, schema_.has_bits_offset);
      uint32_t* b = Offset<uint32_t>(rhs, schema_.has_bits_offset);
      // The bound is inclusive: a highest index of 31 swaps word 0, and 32 swaps words 0 and 1.
      for (uint32_t w = 0; w <= max_index / 32; ++w) std::swap(a[w], b[w]);
    }
  }
  if (schema_.HasInlinedString()) {
    uint32_t* a = Offset<uint32_t>(lhs, schema_.inlined_string_donated_offset);
    uint32_t* b = Offset<uint32_t>(rhs, schema_.inlined_string_donated_offset);
    // Bit 0 of the first word must agree in both messages before the words are exchanged. It is
    // not tied to a field, as the word count below makes room for one bit beyond the inlined
    // strings.
    CHECK(((a[0] & 0x1u) == 0) == ((b[0] & 0x1u) == 0))
        << "(lhs_donated_array[0] & 0x1u) == 0 == (rhs_donated_array[0] & 0x1u) == 0";
    int count = 0;
    // Counts the inlined strings of the type, using the same exclusions as IsInlined plus
    // repeated, Cord, StringPiece and weak fields.
    for (int i = 0; i < descriptor_->field_count(); ++i) {
      const FieldDescriptor* field = descriptor_->field(i);
      if (field->is_repeated() || field->is_extension() || RealOneof(field) != nullptr) continue;
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING || CType(field) != kCtypeString) {
        continue;
      }
      if (IsInlined(field) && !field->options().weak()) ++count;
    }
    if (count != 0) {
      // The array has one bit per inlined string and one extra, so 31 strings fit in one word (31
      // / 32 + 1) and 32 strings need two.
      for (int w = 0; w < count / 32 + 1; ++w) std::swap(a[w], b[w]);
    }
  }
  if (schema_.HasExtensionSet()) MutableExtensionSet(lhs)->InternalSwap(MutableExtensionSet(rhs));
}

// ---------------------------------------------------------------- space

size_t Reflection::SpaceUsedLong(const Message& message) const {
  size_t total = static_cast<size_t>(schema_.object_size);
  total += GetUnknownFields(message).SpaceUsedExcludingSelfLong();
  if (schema_.HasExtensionSet()) total += GetExtensionSet(message).SpaceUsedExcludingSelfLong();
  for (int i = 0; i <= last_non_weak_field_index_; ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    if (field->is_repeated()) {
      total += RepeatedFieldSpaceUsed(message, field);
      continue;
    }
    // The slot of a oneof belongs to the member that is set. Reading it for another member would
    // treat foreign bits as a pointer.
    if (RealOneof(field) != nullptr && !HasOneofField(message, field)) continue;
    if (field->options().weak()) continue;
    total += SingularFieldSpaceUsed(message, field);
  }
  if (schema_.HasWeakFields()) total += GetWeakFieldMap(message).SpaceUsedExcludingSelfLong();
  return total;
}

namespace {

// The element array of a pointer container: none while it holds its one
// element inline.
size_t PointerArraySpaceUsed(const internal::RepeatedPtrFieldBase& rep, size_t slot,
                             size_t header) {
  // With capacity 4, a slot of 8 bytes and a header of 8, the result is 4 * 8 + 8 = 40. The
  // elements themselves are added by the callers.
  return rep.using_sso_for_testing() ? 0 : static_cast<size_t>(rep.Capacity()) * slot + header;
}

}  // namespace

size_t Reflection::RepeatedFieldSpaceUsed(const Message& message,
                                          const FieldDescriptor* field) const {
  const void* raw = GetRawNonOneof(message, field);
  switch (field->cpp_type()) {
// Counts the array by capacity and not by size, since unused room is allocated too, and adds 8
// bytes for its header. An int32 field with capacity 8 gives 8 * 4 + 8 = 40 bytes; an empty one
// without an array gives 0.
#define SPACE_REPEATED(CPPTYPE, TYPE)                                                          \
  case FieldDescriptor::CPPTYPE_##CPPTYPE: {                                                   \
    const auto* rep = static_cast<const RepeatedField<TYPE>*>(raw);                            \
    return rep->Capacity() >= 1 ? static_cast<size_t>(rep->Capacity()) * sizeof(TYPE) + 8 : 0; \
  }
    SPACE_REPEATED(INT32, int32_t)
    SPACE_REPEATED(INT64, int64_t)
    SPACE_REPEATED(UINT32, uint32_t)
    SPACE_REPEATED(UINT64, uint64_t)
    SPACE_REPEATED(FLOAT, float)
    SPACE_REPEATED(DOUBLE, double)
    SPACE_REPEATED(BOOL, bool)
    SPACE_REPEATED(ENUM, int)
#undef SPACE_REPEATED
    case FieldDescriptor::CPPTYPE_STRING:
      return RepeatedStringSpaceUsed(raw, field);
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (IsMapEntryField(field)) {
        return static_cast<const MapFieldBase*>(raw)->SpaceUsedExcludingSelfLong();
      }
      const auto* rep = static_cast<const internal::RepeatedPtrFieldBase*>(raw);
      size_t total = PointerArraySpaceUsed(*rep, sizeof(void*), 8);
      // Runs to allocated_size() and not size(), because cleared elements kept for reuse still
      // take up memory.
      for (int k = 0; k < rep->allocated_size(); ++k) {
        total += static_cast<const Message*>(rep->RawElement(k))->SpaceUsedLong();
      }
      return total;
    }
  }
  return 0;
}

size_t Reflection::RepeatedStringSpaceUsed(const void* raw, const FieldDescriptor* field) const {
  if (CType(field) == kCtypeCord) {
    return static_cast<const RepeatedField<keel::Cord>*>(raw)->SpaceUsedExcludingSelfLong();
  }
  const auto* rep = static_cast<const internal::RepeatedPtrFieldBase*>(raw);
  size_t total = PointerArraySpaceUsed(*rep, 8, 16);
  // Elements are separate objects, so the size of the object itself is added to the size of its
  // buffer. Cleared elements are included here as well.
  for (int k = 0; k < rep->allocated_size(); ++k) {
    if (CType(field) == kCtypeStringPiece) {
      total += static_cast<const StringPieceField*>(rep->RawElement(k))->capacity() +
               sizeof(StringPieceField);
    } else {
      total += internal::StringSpaceUsedExcludingSelfLong(
                   *static_cast<const std::string*>(rep->RawElement(k))) +
               sizeof(std::string);
    }
  }
  return total;
}

size_t Reflection::SingularFieldSpaceUsed(const Message& message,
                                          const FieldDescriptor* field) const {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The submessage pointers of a default instance may lead to other prototypes. Those are not
      // part of this message, and following them could go on without end for a type that contains
      // itself.
      if (IsDefaultInstance(message)) return 0;
      if (IsLazyField(field)) {
        const LazyField* lazy = GetLazyField(message, field);
        // An in-place LazyField is already within object_size. In a oneof it is a separate
        // allocation reached by pointer, so its own size has to be added.
        return internal::LazyFieldSpaceUsedExcludingSelfLong(*lazy) +
               (RealOneof(field) != nullptr ? sizeof(LazyField) : 0);
      }
      const Message* sub = GetRaw<const Message*>(message, field);
      return sub != nullptr ? sub->SpaceUsedLong() : 0;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      return SingularStringSpaceUsed(message, field);
    default:
      // Numbers, bools and enums are stored within the object and add nothing.
      return 0;
  }
}

size_t Reflection::SingularStringSpaceUsed(const Message& message,
                                           const FieldDescriptor* field) const {
  const bool in_oneof = RealOneof(field) != nullptr;
  switch (CType(field)) {
    case kCtypeCord:
      if (in_oneof) {
        const keel::Cord* cord = GetRaw<const keel::Cord*>(message, field);
        return cord != nullptr ? cord->EstimatedMemoryUsage() : 0;
      }
      // The in-place Cord is already part of object_size, so its own size is taken off the
      // estimate. In a oneof the Cord is a separate object and counts in full.
      return GetRaw<keel::Cord>(message, field).EstimatedMemoryUsage() - sizeof(keel::Cord);
    case kCtypeStringPiece:
      if (in_oneof) {
        const StringPieceField* piece = GetRaw<const StringPieceField*>(message, field);
        return piece != nullptr ? sizeof(StringPieceField) + piece->capacity() : 0;
      }
      return GetRaw<StringPieceField>(message, field).capacity();
    default: {
      if (IsInlined(field)) {
        // The std::string object lies within the message, so just its outside buffer is counted
        // here. A string behind an ArenaStringPtr adds the object's size too.
        return internal::StringSpaceUsedExcludingSelfLong(GetRaw<std::string>(message, field));
      }
      const ArenaStringPtr& ptr = GetRaw<ArenaStringPtr>(message, field);
      if (ptr.IsDefault() && !in_oneof) return 0;
      return internal::StringSpaceUsedExcludingSelfLong(ptr.Get()) + sizeof(std::string);
    }
  }
}

// ---------------------------------------------------------------- oneofs

void Reflection::ClearOneof(Message* message, const OneofDescriptor* oneof) const {
  if (oneof->is_synthetic()) {
    // A synthetic oneof has no case word or shared slot. ClearField sees no real oneof for its
    // field and takes the has-bit route, so the two methods do not call each other endlessly.
    ClearField(message, oneof->field(0));
    return;
  }
  uint32_t* oneof_case = MutableOneofCase(message, oneof);
  if (*oneof_case == 0) return;
  // The case word holds a field number, which is looked up to learn the stored type. The
  // descriptor must be fetched before the word is set to 0.
  const FieldDescriptor* field = descriptor_->FindFieldByNumber(static_cast<int>(*oneof_case));
  // Members are deleted only when there is no arena, since otherwise the arena owns them. What has
  // to be freed depends on the representation: messages, lazy fields, Cords and StringPieces are
  // held by pointer, a string sits in an ArenaStringPtr, and numbers own nothing.
  if (message->GetArena() == nullptr) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (IsLazyField(field)) {
          LazyField* lazy = *MutableRaw<LazyField*>(message, field);
          if (lazy != nullptr) {
            lazy->Destroy();
            delete lazy;
          }
        } else {
          delete *MutableRaw<Message*>(message, field);
        }
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        switch (CType(field)) {
          case kCtypeCord:
            delete *MutableRaw<keel::Cord*>(message, field);
            break;
          case kCtypeStringPiece:
            delete *MutableRaw<StringPieceField*>(message, field);
            break;
          default:
            MutableRaw<ArenaStringPtr>(message, field)->Destroy();
            break;
        }
        break;
      default:
        break;
    }
  } else if (IsLazyField(field)) {
    // The arena owns the field; only its bytes' tree reference is dropped.
    LazyField* lazy = *MutableRaw<LazyField*>(message, field);
    if (lazy != nullptr) internal::LazyFieldDropBytes(lazy);
  }
  *oneof_case = 0;
}

const FieldDescriptor* Reflection::GetOneofFieldDescriptor(const Message& message,
                                                           const OneofDescriptor* oneof) const {
  // A synthetic oneof is answered through its field's own presence, as there is no case word to
  // read.
  if (oneof->is_synthetic()) {
    const FieldDescriptor* field = oneof->field(0);
    return HasField(message, field) ? field : nullptr;
  }
  const uint32_t number = GetOneofCase(message, oneof);
  if (number == 0) return nullptr;
  return descriptor_->FindFieldByNumber(static_cast<int>(number));
}

// ---------------------------------------------------------------- scalar storage

void* Reflection::MutableField(Message* message, const FieldDescriptor* field) const {
  if (RealOneof(field) != nullptr) {
    SetOneofCase(message, field);
  } else {
    SetBit(message, field);
  }
  return MutableRaw<char>(message, field);
}

template <typename T>
void Reflection::SetField(Message* message, const FieldDescriptor* field, const T& value) const {
  if (RealOneof(field) != nullptr) {
    // A different member is freed before its slot is overwritten; after that, its pointer would be
    // lost. When this same field is already set, the old value is a plain T and can be overwritten
    // directly.
    if (!HasOneofField(*message, field)) ClearOneof(message, RealOneof(field));
    *MutableRaw<T>(message, field) = value;
    SetOneofCase(message, field);
    return;
  }
  *MutableRaw<T>(message, field) = value;
  // The has-bit is set even when the value equals the default, so for a field with explicit
  // presence, setting 0 makes it present. For implicit presence the call has no effect, and a
  // value of 0 reads as absent.
  SetBit(message, field);
}

// T must be the exact element type of the container, since the raw pointer is cast without a
// check. The public methods ensure that through USAGE_CHECK_ALL.
template <typename T>
void Reflection::AddField(Message* message, const FieldDescriptor* field, const T& value) const {
  static_cast<RepeatedField<T>*>(MutableRawNonOneof(message, field))->Add(value);
}

// The index must lie within [0, FieldSize). The result refers into the container, so it does not
// survive a change that moves or removes elements.
template <typename T>
const T& Reflection::GetRepeatedFieldValue(const Message& message, const FieldDescriptor* field,
                                           int index) const {
  return static_cast<const RepeatedField<T>*>(GetRawNonOneof(message, field))->Get(index);
}

// Stores a ready-made 64-bit string word in the field's slot and marks it present. A different
// oneof member is freed first, but a word this field already holds is overwritten and not
// released, so the caller has to deal with a string it owned.
void Reflection::SetStringWord(Message* message, const FieldDescriptor* field,
                               uint64_t word) const {
  if (RealOneof(field) != nullptr) {
    if (!HasOneofField(*message, field)) ClearOneof(message, RealOneof(field));
    *MutableRaw<uint64_t>(message, field) = word;
    SetOneofCase(message, field);
    return;
  }
  *MutableRaw<uint64_t>(message, field) = word;
  SetBit(message, field);
}

// The numeric and bool families: singular read, singular write, repeated
// read, append.
#define DEFINE_PRIMITIVE_ACCESSORS(TYPENAME, TYPE, PASSTYPE, CPPTYPE)                            \
  TYPE Reflection::Get##TYPENAME(const Message& message, const FieldDescriptor* field) const {   \
    USAGE_CHECK_ALL(Get##TYPENAME, SINGULAR, CPPTYPE);                                           \
    if (field->is_extension()) {                                                                 \
      return GetExtensionSet(message).Get##TYPENAME(field->number(),                             \
                                                    field->default_value_##PASSTYPE());          \
    }                                                                                            \
    if (RealOneof(field) != nullptr && !HasOneofField(message, field)) {                         \
      return field->default_value_##PASSTYPE();                                                  \
    }                                                                                            \
    return GetRaw<TYPE>(message, field);                                                         \
  }                                                                                              \
  void Reflection::Set##TYPENAME(Message* message, const FieldDescriptor* field, TYPE value)     \
      const {                                                                                    \
    USAGE_CHECK_ALL(Set##TYPENAME, SINGULAR, CPPTYPE);                                           \
    if (field->is_extension()) {                                                                 \
      MutableExtensionSet(message)->Set##TYPENAME(field->number(), field->type(), value, field); \
      return;                                                                                    \
    }                                                                                            \
    SetField<TYPE>(message, field, value);                                                       \
  }                                                                                              \
  TYPE Reflection::GetRepeated##TYPENAME(const Message& message, const FieldDescriptor* field,   \
                                         int index) const {                                      \
    USAGE_CHECK_ALL(GetRepeated##TYPENAME, REPEATED, CPPTYPE);                                   \
    if (field->is_extension()) {                                                                 \
      return GetExtensionSet(message).GetRepeated##TYPENAME(field->number(), index);             \
    }                                                                                            \
    return GetRepeatedFieldValue<TYPE>(message, field, index);                                   \
  }                                                                                              \
  void Reflection::Add##TYPENAME(Message* message, const FieldDescriptor* field, TYPE value)     \
      const {                                                                                    \
    USAGE_CHECK_ALL(Add##TYPENAME, REPEATED, CPPTYPE);                                           \
    if (field->is_extension()) {                                                                 \
      MutableExtensionSet(message)->Add##TYPENAME(field->number(), field->type(),                \
                                                  field->options().packed(), value, field);      \
      return;                                                                                    \
    }                                                                                            \
    AddField<TYPE>(message, field, value);                                                       \
  }

// Each line produces four methods, such as GetInt32, SetInt32, GetRepeatedInt32 and AddInt32. They
// check usage first, then send extensions to the extension set by field number, and otherwise use
// the field's storage. The singular getter returns the descriptor's default for an unset oneof
// member, because the slot may hold another member's bits.
DEFINE_PRIMITIVE_ACCESSORS(Int32, int32_t, int32, INT32)
DEFINE_PRIMITIVE_ACCESSORS(Int64, int64_t, int64, INT64)
DEFINE_PRIMITIVE_ACCESSORS(UInt32, uint32_t, uint32, UINT32)
DEFINE_PRIMITIVE_ACCESSORS(UInt64, uint64_t, uint64, UINT64)
DEFINE_PRIMITIVE_ACCESSORS(Float, float, float, FLOAT)
DEFINE_PRIMITIVE_ACCESSORS(Double, double, double, DOUBLE)
DEFINE_PRIMITIVE_ACCESSORS(Bool, bool, bool, BOOL)
#undef DEFINE_PRIMITIVE_ACCESSORS

// ---------------------------------------------------------------- enums

int Reflection::GetEnumValue(const Message& message, const FieldDescriptor* field) const {
  USAGE_CHECK_ALL(GetEnumValue, SINGULAR, ENUM);
  if (field->is_extension()) {
    return GetExtensionSet(message).GetEnum(field->number(), field->default_value_enum()->number());
  }
  if (RealOneof(field) != nullptr && !HasOneofField(message, field)) {
    return field->default_value_enum()->number();
  }
  return GetRaw<int>(message, field);
}

const EnumValueDescriptor* Reflection::GetEnum(const Message& message,
                                               const FieldDescriptor* field) const {
  // For a number the enum type does not know, the lookup creates a descriptor instead of returning
  // null, so an unrecognized value still comes back with its number.
  return field->enum_type()->FindValueByNumberCreatingIfUnknown(GetEnumValue(message, field));
}

namespace {

// Whether a closed enum field keeps `value` out of the field.
bool DivertsToUnknown(const FieldDescriptor* field, int value) {
  // All three conditions must hold: the field has not been opened by option, its enum is treated
  // as closed, and the number has no name in the enum type. The lookup by number comes last, so
  // open enums skip it.
  return !field->options().cc_open_enum() && field->legacy_enum_field_treated_as_closed() &&
         field->enum_type()->FindValueByNumber(value) == nullptr;
}

}  // namespace

void Reflection::SetEnumValue(Message* message, const FieldDescriptor* field, int value) const {
  USAGE_CHECK_ALL(SetEnumValue, SINGULAR, ENUM);
  // An unknown number of a closed enum goes to the unknown fields, and the field itself is neither
  // changed nor marked present. A value set earlier therefore stays in place. This comes before
  // the extension branch, so extensions follow the same rule.
  if (DivertsToUnknown(field, value)) {
    // The value is sign-extended to 64 bits before it is stored as a varint, the form negative
    // enum values have on the wire. So -1 becomes 0xFFFFFFFFFFFFFFFF and not 0x00000000FFFFFFFF.
    MutableUnknownFields(message)->AddVarint(static_cast<uint32_t>(field->number()),
                                             static_cast<uint64_t>(int64_t{value}));
    return;
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetEnum(field->number(), field->type(), value, field);
    return;
  }
  SetField<int>(message, field, value);
}

void Reflection::SetEnum(Message* message, const FieldDescriptor* field,
                         const EnumValueDescriptor* value) const {
  // Enum types are compared by identity, so a value with the same name or number from another enum
  // is refused before the message is touched.
  if (value->type() != field->enum_type()) {
    internal::ReportReflectionUsageEnumTypeError(descriptor_, field, "SetEnum", value);
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetEnum(field->number(), field->type(), value->number(), field);
    return;
  }
  SetField<int>(message, field, value->number());
}

// Like the singular form, it returns the stored number without asking whether the enum type names
// it. The index must be within the field's size.
int Reflection::GetRepeatedEnumValue(const Message& message, const FieldDescriptor* field,
                                     int index) const {
  USAGE_CHECK_ALL(GetRepeatedEnumValue, REPEATED, ENUM);
  if (field->is_extension())
    return GetExtensionSet(message).GetRepeatedEnum(field->number(), index);
  return GetRepeatedFieldValue<int>(message, field, index);
}

const EnumValueDescriptor* Reflection::GetRepeatedEnum(const Message& message,
                                                       const FieldDescriptor* field,
                                                       int index) const {
  return field->enum_type()->FindValueByNumberCreatingIfUnknown(
      GetRepeatedEnumValue(message, field, index));
}

void Reflection::AddEnumValue(Message* message, const FieldDescriptor* field, int value) const {
  USAGE_CHECK_ALL(AddEnum, REPEATED, ENUM);
  // A diverted value does not become an element, so FieldSize does not grow and its position among
  // the other values is not kept in the field.
  if (DivertsToUnknown(field, value)) {
    MutableUnknownFields(message)->AddVarint(static_cast<uint32_t>(field->number()),
                                             static_cast<uint64_t>(int64_t{value}));
    return;
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->AddEnum(field->number(), field->type(), field->options().packed(),
                                          value, field);
    return;
  }
  AddField<int>(message, field, value);
}

void Reflection::AddEnum(Message* message, const FieldDescriptor* field,
                         const EnumValueDescriptor* value) const {
  // The check precedes both the extension and the plain path, so neither can store a number taken
  // from a foreign enum type.
  if (value->type() != field->enum_type()) {
    internal::ReportReflectionUsageEnumTypeError(descriptor_, field, "AddEnum", value);
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->AddEnum(field->number(), field->type(), field->options().packed(),
                                          value->number(), field);
    return;
  }
  AddField<int>(message, field, value->number());
}

// ---------------------------------------------------------------- strings

namespace {

// Where a singular string's bytes are, or null for "use the default".
struct StringView {
  const std::string* string = nullptr;  // set when the value is a std::string
  // Set for a Cord field that has a value. When it is set, string stays null, so the getters may
  // test the two pointers in either order.
  const keel::Cord* cord = nullptr;
  // Used for StringPiece fields, when both pointers above are null. An empty view is then a real
  // empty value and does not stand for a default.
  std::string_view bytes;
};

}  // namespace

// Fills out with a reference to the value, without copying. An unset oneof member or a null
// pointer leads to the descriptor's default. Cord and StringPiece are stored in place in ordinary
// fields but by pointer in a oneof, so both read through a type that depends on RealOneof. The
// ArenaStringPtr form is the same in both places.
#define STRING_VIEW_OF(message, field, out)                                                     \
  do {                                                                                          \
    if (field->is_extension()) {                                                                \
      out.string =                                                                              \
          &GetExtensionSet(message).GetString(field->number(), field->default_value_string());  \
    } else if (RealOneof(field) != nullptr && !HasOneofField(message, field)) {                 \
      out.string = &field->default_value_string();                                              \
    } else {                                                                                    \
      switch (CType(field)) {                                                                   \
        case kCtypeCord:                                                                        \
          out.cord = RealOneof(field) != nullptr ? GetRaw<const keel::Cord*>(message, field)    \
                                                 : &GetRaw<keel::Cord>(message, field);         \
          if (out.cord == nullptr) out.string = &field->default_value_string();                 \
          break;                                                                                \
        case kCtypeStringPiece: {                                                               \
          const StringPieceField* piece = RealOneof(field) != nullptr                           \
                                              ? GetRaw<const StringPieceField*>(message, field) \
                                              : &GetRaw<StringPieceField>(message, field);      \
          if (piece == nullptr) {                                                               \
            out.string = &field->default_value_string();                                        \
          } else {                                                                              \
            out.bytes = piece->Get();                                                           \
          }                                                                                     \
          break;                                                                                \
        }                                                                                       \
        default:                                                                                \
          if (IsInlined(field)) {                                                               \
            out.string = &GetRaw<std::string>(message, field);                                  \
          } else {                                                                              \
            const ArenaStringPtr& ptr = GetRaw<ArenaStringPtr>(message, field);                 \
            out.string = ptr.IsDefault() ? &field->default_value_string() : &ptr.Get();         \
          }                                                                                     \
      }                                                                                         \
    }                                                                                           \
  } while (false)

// The result is a copy in all three forms, so it stays valid when the message changes. A Cord is
// flattened into one string on the way.
std::string Reflection::GetString(const Message& message, const FieldDescriptor* field) const {
  USAGE_CHECK_ALL(GetString, SINGULAR, STRING);
  StringView view;
  STRING_VIEW_OF(message, field, view);
  if (view.string != nullptr) return *view.string;
  if (view.cord != nullptr) return std::string(*view.cord);
  return std::string(view.bytes);
}

// Avoids the copy when the value is stored as a std::string: the result then refers to the
// message, the extension set or the descriptor's default, and scratch is untouched. For Cord and
// StringPiece the bytes are written to scratch, which must not be null, and the result is valid
// until scratch is used again.
const std::string& Reflection::GetStringReference(const Message& message,
                                                  const FieldDescriptor* field,
                                                  std::string* scratch) const {
  USAGE_CHECK_ALL(GetStringReference, SINGULAR, STRING);
  StringView view;
  STRING_VIEW_OF(message, field, view);
  if (view.string != nullptr) return *view.string;
  if (view.cord != nullptr) {
    keel::CopyCordToString(*view.cord, scratch);
  } else {
    scratch->assign(view.bytes.data(), view.bytes.size());
  }
  return *scratch;
}

keel::Cord Reflection::GetCord(const Message& message, const FieldDescriptor* field) const {
  USAGE_CHECK_ALL(GetCord, SINGULAR, STRING);
  StringView view;
  STRING_VIEW_OF(message, field, view);
  // A field stored as a Cord is returned as a Cord, without flattening it into a string. The other
  // two forms are turned into a new Cord.
  if (view.cord != nullptr) return *view.cord;
  if (view.string != nullptr) return keel::Cord(*view.string);
  return keel::Cord(view.bytes);
}

#undef STRING_VIEW_OF

namespace {

// Either form of a string argument.
struct StringArg {
  // Exactly one of the two pointers is expected to be set. The code tests this one and otherwise
  // dereferences cord without looking.
  std::string* owned;      // moved from when set
  const keel::Cord* cord;  // else
};

}  // namespace

// Writes either form of argument into a std::string. An owned string is moved, which leaves the
// source without a defined value; a Cord is copied, since the caller still holds it.
static void AssignTo(std::string* target, const StringArg& value) {
  if (value.owned != nullptr) {
    *target = std::move(*value.owned);
  } else {
    keel::CopyCordToString(*value.cord, target);
  }
}

// Stores value and returns from the enclosing method, so code placed after it would not run. If
// another oneof member is set, it is freed, the new holder is created, and then the case word is
// written. A plain string slot gets InitDefault first, because Set must not take the former
// member's bits for a string. The Cord branch also skips assigning a Cord to itself.
#define SET_STRING_BODY(message, field, value)                                                     \
  do {                                                                                             \
    if (field->is_extension()) {                                                                   \
      AssignTo(MutableExtensionSet(message)->MutableString(field->number(), field->type(), field), \
               value);                                                                             \
      return;                                                                                      \
    }                                                                                              \
    Arena* arena = message->GetArena();                                                            \
    const OneofDescriptor* oneof = RealOneof(field);                                               \
    switch (CType(field)) {                                                                        \
      case kCtypeCord: {                                                                           \
        keel::Cord* cord;                                                                          \
        if (oneof != nullptr) {                                                                    \
          if (!HasOneofField(*message, field)) {                                                   \
            ClearOneof(message, oneof);                                                            \
            *MutableRaw<keel::Cord*>(message, field) = Arena::Create<keel::Cord>(arena);           \
            SetOneofCase(message, field);                                                          \
          }                                                                                        \
          cord = *MutableRaw<keel::Cord*>(message, field);                                         \
        } else {                                                                                   \
          SetBit(message, field);                                                                  \
          cord = MutableRaw<keel::Cord>(message, field);                                           \
        }                                                                                          \
        if (value.owned != nullptr) {                                                              \
          *cord = *value.owned;                                                                    \
        } else if (value.cord != cord) {                                                           \
          *cord = *value.cord;                                                                     \
        }                                                                                          \
        return;                                                                                    \
      }                                                                                            \
      case kCtypeStringPiece: {                                                                    \
        StringPieceField* piece;                                                                   \
        if (oneof != nullptr) {                                                                    \
          if (!HasOneofField(*message, field)) {                                                   \
            ClearOneof(message, oneof);                                                            \
            *MutableRaw<StringPieceField*>(message, field) =                                       \
                Arena::Create<StringPieceField>(arena, arena);                                     \
            SetOneofCase(message, field);                                                          \
          }                                                                                        \
          piece = *MutableRaw<StringPieceField*>(message, field);                                  \
        } else {                                                                                   \
          SetBit(message, field);                                                                  \
          piece = MutableRaw<StringPieceField>(message, field);                                    \
        }                                                                                          \
        if (value.owned != nullptr) {                                                              \
          piece->Set(std::string_view(*value.owned));                                              \
        } else {                                                                                   \
          piece->Set(*value.cord);                                                                 \
        }                                                                                          \
        return;                                                                                    \
      }                                                                                            \
      default: {                                                                                   \
        if (IsInlined(field)) {                                                                    \
          AssignTo(static_cast<std::string*>(MutableField(message, field)), value);                \
          return;                                                                                  \
        }                                                                                          \
        if (oneof != nullptr && !HasOneofField(*message, field)) {                                 \
          ClearOneof(message, oneof);                                                              \
          MutableRaw<ArenaStringPtr>(message, field)->InitDefault();                               \
        }                                                                                          \
        auto* ptr = static_cast<ArenaStringPtr*>(MutableField(message, field));                    \
        if (value.owned != nullptr) {                                                              \
          ptr->Set(std::move(*value.owned), arena);                                                \
        } else {                                                                                   \
          ptr->Set(std::string(*value.cord), arena);                                               \
        }                                                                                          \
        return;                                                                                    \
      }                                                                                            \
    }                                                                                              \
  } while (false)

void Reflection::SetString(Message* message, const FieldDescriptor* field,
                           std::string value) const {
  USAGE_CHECK_ALL(SetString, SINGULAR, STRING);
  // The parameter was taken by value, so the argument can point at this local copy and the setter
  // may move out of it.
  const StringArg arg{&value, nullptr};
  SET_STRING_BODY(message, field, arg);
}

void Reflection::SetString(Message* message, const FieldDescriptor* field,
                           const keel::Cord& value) const {
  USAGE_CHECK_ALL(SetString, SINGULAR, STRING);
  // The Cord stays the caller's and is read through a pointer. A Cord field takes it over as a
  // Cord; the string forms receive its bytes.
  const StringArg arg{nullptr, &value};
  SET_STRING_BODY(message, field, arg);
}

#undef SET_STRING_BODY

std::string Reflection::GetRepeatedString(const Message& message, const FieldDescriptor* field,
                                          int index) const {
  USAGE_CHECK_ALL(GetRepeatedString, REPEATED, STRING);
  if (field->is_extension())
    return GetExtensionSet(message).GetRepeatedString(field->number(), index);
  // The three representations use different containers, so the raw pointer must not be cast before
  // CType has been consulted. The same rule holds for the other repeated string methods below.
  const void* raw = GetRawNonOneof(message, field);
  switch (CType(field)) {
    case kCtypeCord:
      return std::string(static_cast<const RepeatedField<keel::Cord>*>(raw)->Get(index));
    case kCtypeStringPiece:
      return std::string(
          static_cast<const RepeatedPtrField<StringPieceField>*>(raw)->Get(index).Get());
    default:
      return static_cast<const RepeatedPtrField<std::string>*>(raw)->Get(index);
  }
}

// Returns a reference to the stored element for std::string fields and extensions. For Cord and
// StringPiece the result is scratch itself, so a second call with the same scratch overwrites what
// the first one returned.
const std::string& Reflection::GetRepeatedStringReference(const Message& message,
                                                          const FieldDescriptor* field, int index,
                                                          std::string* scratch) const {
  USAGE_CHECK_ALL(GetRepeatedStringReference, REPEATED, STRING);
  if (field->is_extension())
    return GetExtensionSet(message).GetRepeatedString(field->number(), index);
  const void* raw = GetRawNonOneof(message, field);
  switch (CType(field)) {
    case kCtypeCord:
      keel::CopyCordToString(static_cast<const RepeatedField<keel::Cord>*>(raw)->Get(index),
                             scratch);
      return *scratch;
    case kCtypeStringPiece: {
      const std::string_view bytes =
          static_cast<const RepeatedPtrField<StringPieceField>*>(raw)->Get(index).Get();
      scratch->assign(bytes.data(), bytes.size());
      return *scratch;
    }
    default:
      return static_cast<const RepeatedPtrField<std::string>*>(raw)->Get(index);
  }
}

keel::Cord Reflection::GetRepeatedStringAsCord(const Message& message, const FieldDescriptor* field,
                                               int index) const {
  USAGE_CHECK_ALL(GetRepeatedStringAsCord, REPEATED, STRING);
  if (field->is_extension()) {
    // Repeated string extensions are read as std::string, whatever the field's ctype says, so a
    // new Cord has to be made from the element.
    return keel::Cord(GetExtensionSet(message).GetRepeatedString(field->number(), index));
  }
  const void* raw = GetRawNonOneof(message, field);
  switch (CType(field)) {
    case kCtypeCord:
      // Returns the stored Cord element by value, with no detour through a flat string.
      return static_cast<const RepeatedField<keel::Cord>*>(raw)->Get(index);
    case kCtypeStringPiece:
      return keel::Cord(
          static_cast<const RepeatedPtrField<StringPieceField>*>(raw)->Get(index).Get());
    default:
      return keel::Cord(static_cast<const RepeatedPtrField<std::string>*>(raw)->Get(index));
  }
}

// Appends a string the method owns. It is moved into the new element when elements are
// std::string; the Cord and StringPiece forms are built from its bytes.
void Reflection::AddString(Message* message, const FieldDescriptor* field,
                           std::string value) const {
  USAGE_CHECK_ALL(AddString, REPEATED, STRING);
  if (field->is_extension()) {
    *MutableExtensionSet(message)->AddString(field->number(), field->type(), field) =
        std::move(value);
    return;
  }
  void* raw = MutableRawNonOneof(message, field);
  switch (CType(field)) {
    case kCtypeCord:
      static_cast<RepeatedField<keel::Cord>*>(raw)->Add(keel::Cord(value));
      return;
    case kCtypeStringPiece:
      static_cast<RepeatedPtrField<StringPieceField>*>(raw)->Add()->Set(std::string_view(value));
      return;
    default:
      *static_cast<RepeatedPtrField<std::string>*>(raw)->Add() = std::move(value);
      return;
  }
}

// The counterpart of AddString for a Cord source. A Cord field receives the Cord directly, and for
// the string forms the bytes are copied straight into the newly added element, without a temporary
// string in between.
void Reflection::AddStringFromCord(Message* message, const FieldDescriptor* field,
                                   const keel::Cord& value) const {
  USAGE_CHECK_ALL(AddStringFromCord, REPEATED, STRING);
  if (field->is_extension()) {
    keel::CopyCordToString(
        value, MutableExtensionSet(message)->AddString(field->number(), field->type(), field));
    return;
  }
  void* raw = MutableRawNonOneof(message, field);
  switch (CType(field)) {
    case kCtypeCord:
      static_cast<RepeatedField<keel::Cord>*>(raw)->Add(value);
      return;
    case kCtypeStringPiece:
      static_cast<RepeatedPtrField<StringPieceField>*>(raw)->Add()->Set(value);
      return;
    default:
      keel::CopyCordToString(value, static_cast<RepeatedPtrField<std::string>*>(raw)->Add());
      return;
  }
}

// ---------------------------------------------------------------- messages

const Message* Reflection::GetDefaultMessageInstance(const FieldDescriptor* field) const {
  if (message_factory_ == MessageFactory::generated_factory() && !field->is_extension()) {
    std::atomic<const Message*>& slot = prototypes_[field->index()];
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the prototype it leads to. Two threads may both find the slot empty and both ask the
    // factory; this needs no lock as long as the factory returns the same prototype for a type.
    const Message* cached = slot.load(std::memory_order_acquire);
    if (cached != nullptr) return cached;
    const Message* prototype = message_factory_->GetPrototype(field->message_type());
    slot.store(prototype, std::memory_order_release);
    return prototype;
  }
  // The default instance can be asked only where its slot is a plain Message pointer. A lazy field
  // stores a LazyField there, a weak field lives in the weak map, members of a oneof share one
  // slot, and extensions have no slot.
  if (!field->is_extension() && !field->options().weak() && !IsLazyField(field) &&
      RealOneof(field) == nullptr) {
    const Message* own = GetRaw<const Message*>(*schema_.default_instance, field);
    if (own != nullptr) return own;
  }
  return message_factory_->GetPrototype(field->message_type());
}

// Hides the two placements of a LazyField: in place for an ordinary field, behind a pointer for a
// oneof member. For a oneof the member must be the one that is set, as the pointer is read without
// a look at the case word.
const LazyField* Reflection::GetLazyField(const Message& message,
                                          const FieldDescriptor* field) const {
  CHECK(IsLazyField(field)) << "IsLazyField(field)";
  if (RealOneof(field) != nullptr) return GetRaw<const LazyField*>(message, field);
  return &GetRaw<LazyField>(message, field);
}

LazyField* Reflection::MutableLazyField(Message* message, const FieldDescriptor* field) const {
  if (RealOneof(field) != nullptr) {
    if (!HasOneofField(*message, field)) {
      // Frees the former member and creates a new LazyField, but leaves the case word at 0. The
      // caller must call SetOneofCase, as MutableMessage and UnsafeArenaSetAllocatedMessage do;
      // until then the new object in the slot counts as absent.
      ClearOneof(message, RealOneof(field));
      *MutableRaw<LazyField*>(message, field) = Arena::Create<LazyField>(message->GetArena());
    }
    return *MutableRaw<LazyField*>(message, field);
  }
  return MutableRaw<LazyField>(message, field);
}

// Returns the submessage, or a prototype when there is none, so the result can be used without a
// null test. Use HasField to tell the two apart. A null factory selects the one given at
// construction.
const Message& Reflection::GetMessage(const Message& message, const FieldDescriptor* field,
                                      MessageFactory* factory) const {
  USAGE_CHECK_ALL(GetMessage, SINGULAR, MESSAGE);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return static_cast<const Message&>(
        GetExtensionSet(message).GetMessage(field->number(), field->message_type(), factory));
  }
  // This test guards the reads further down: both the lazy and the plain path follow a pointer in
  // the slot, which would belong to a different member.
  if (RealOneof(field) != nullptr && !HasOneofField(message, field)) {
    return *GetDefaultMessageInstance(field);
  }
  if (field->options().weak()) {
    if (!schema_.HasWeakFields()) return *GetDefaultMessageInstance(field);
    return GetWeakFieldMap(message).Get(field->number(), *GetDefaultMessageInstance(field));
  }
  if (IsLazyField(field)) {
    return static_cast<const Message&>(internal::LazyFieldGetByDescriptor(
        *GetLazyField(message, field), field->message_type(), factory, message.GetArena()));
  }
  // The pointer decides here and not the has-bit. ClearField may leave an object behind with its
  // has-bit off, and as that object was emptied, returning it reads the same as an unset field.
  const Message* sub = GetRaw<const Message*>(message, field);
  return sub != nullptr ? *sub : *GetDefaultMessageInstance(field);
}

// Returns a submessage for writing, creating it when missing, and marks the field present even if
// the caller then changes nothing. New objects go on the parent's arena, so they share its
// lifetime.
Message* Reflection::MutableMessage(Message* message, const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  USAGE_CHECK_ALL(MutableMessage, SINGULAR, MESSAGE);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return static_cast<Message*>(MutableExtensionSet(message)->MutableMessage(field, factory));
  }
  Arena* arena = message->GetArena();
  if (IsLazyField(field)) {
    // Presence is set after MutableLazyField on purpose: that method reads the case word to decide
    // whether a new LazyField is needed. With the case set first, it would return whatever pointer
    // was in the slot.
    LazyField* lazy = MutableLazyField(message, field);
    if (RealOneof(field) != nullptr) {
      SetOneofCase(message, field);
    } else {
      SetBit(message, field);
    }
    return static_cast<Message*>(
        internal::LazyFieldMutableByDescriptor(lazy, field->message_type(), factory, arena));
  }
  if (field->options().weak()) {
    return MutableWeakFieldMap(message)->Mutable(field->number(),
                                                 *GetDefaultMessageInstance(field));
  }
  Message** slot;
  if (RealOneof(field) != nullptr) {
    if (!HasOneofField(*message, field)) {
      // ClearOneof leaves the old bits in the slot, so the new message is stored unconditionally.
      // Falling through to the null test at the end could take a stale pointer for a live message.
      ClearOneof(message, RealOneof(field));
      SetOneofCase(message, field);
      slot = MutableRaw<Message*>(message, field);
      *slot = static_cast<Message*>(GetDefaultMessageInstance(field)->New(arena));
      return *slot;
    }
    slot = MutableRaw<Message*>(message, field);
  } else {
    SetBit(message, field);
    slot = MutableRaw<Message*>(message, field);
  }
  // An object left behind by ClearField is reused here. A new one is created from the prototype
  // only when the slot is null.
  if (*slot == nullptr) *slot = static_cast<Message*>(GetDefaultMessageInstance(field)->New(arena));
  return *slot;
}

// Hands sub_message to the message without copying and without comparing arenas; the caller must
// ensure that the two match, as SetAllocatedMessage does. A null sub_message clears the field. The
// previous submessage is freed when there is no arena.
void Reflection::UnsafeArenaSetAllocatedMessage(Message* message, Message* sub_message,
                                                const FieldDescriptor* field) const {
  USAGE_CHECK_ALL(SetAllocatedMessage, SINGULAR, MESSAGE);
  if (field->options().weak()) {
    MutableWeakFieldMap(message)->SetAllocated(field->number(), sub_message);
    return;
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->UnsafeArenaSetAllocatedMessage(field->number(), field->type(),
                                                                 field, sub_message);
    return;
  }
  const OneofDescriptor* oneof = RealOneof(field);
  if (oneof != nullptr) {
    // A null message clears the whole oneof, including when a different member is the one set.
    if (sub_message == nullptr) {
      ClearOneof(message, oneof);
      return;
    }
    if (IsLazyField(field)) {
      // MutableLazyField supplies the holder, freeing another member if needed, and the message is
      // then placed inside it. The case word is written last, for the reason given at that method.
      LazyField* lazy = MutableLazyField(message, field);
      lazy->UnsafeArenaSetAllocated(sub_message, message->GetArena());
      SetOneofCase(message, field);
      return;
    }
    // The member the field already holds stays where it is.
    if (HasOneofField(*message, field) && *MutableRaw<Message*>(message, field) == sub_message) {
      return;
    }
    ClearOneof(message, oneof);
    *MutableRaw<Message*>(message, field) = sub_message;
    SetOneofCase(message, field);
    return;
  }
  // Presence follows the argument, so the has-bit and the pointer change together: a null
  // submessage turns the bit off, another one turns it on.
  if (sub_message == nullptr) {
    ClearBit(message, field);
  } else {
    SetBit(message, field);
  }
  if (IsLazyField(field)) {
    MutableRaw<LazyField>(message, field)
        ->UnsafeArenaSetAllocated(sub_message, message->GetArena());
    return;
  }
  Message** slot = MutableRaw<Message*>(message, field);
  // Installing the object the field already holds must not free it.
  if (*slot == sub_message) return;
  // Without an arena the message owns its old submessage and deletes it; a null slot is fine, as
  // deleting null does nothing. On an arena the old object stays with the arena.
  if (message->GetArena() == nullptr) delete *slot;
  *slot = sub_message;
}

// Adds the arena handling that the unchecked version leaves out. With equal arenas, or a null
// submessage, the pointer is installed as it is. Otherwise a heap submessage is given to the
// parent's arena, and in the remaining cases the contents are copied.
void Reflection::SetAllocatedMessage(Message* message, Message* sub_message,
                                     const FieldDescriptor* field) const {
  if (sub_message == nullptr || sub_message->GetArena() == message->GetArena()) {
    UnsafeArenaSetAllocatedMessage(message, sub_message, field);
    return;
  }
  if (sub_message->GetArena() == nullptr) {
    // The arenas differ and the submessage has none, so the parent's arena cannot be null here.
    // Once the arena owns the object, it has the lifetime the parent expects.
    message->GetArena()->Own(sub_message);
    UnsafeArenaSetAllocatedMessage(message, sub_message, field);
    return;
  }
  // Here sub_message lives on an arena that is not the parent's. Its contents are copied, and the
  // original stays with its own arena.
  MutableMessage(message, field)->CopyFrom(*sub_message);
}

// Detaches the submessage and returns it without a copy, or null if there is none. If the parent
// is on an arena, the result still belongs to that arena and the caller must not delete it.
Message* Reflection::UnsafeArenaReleaseMessage(Message* message, const FieldDescriptor* field,
                                               MessageFactory* factory) const {
  USAGE_CHECK_ALL(ReleaseMessage, SINGULAR, MESSAGE);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return static_cast<Message*>(
        MutableExtensionSet(message)->UnsafeArenaReleaseMessage(field, factory));
  }
  const OneofDescriptor* oneof = RealOneof(field);
  // Cleared before the pointer is looked at. Oneof members and weak fields are left out, because
  // their presence is kept in the case word and the weak map.
  if (oneof == nullptr && !field->options().weak()) ClearBit(message, field);
  if (IsLazyField(field)) {
    if (oneof != nullptr) {
      if (!HasOneofField(*message, field)) return nullptr;
      LazyField* lazy = *MutableRaw<LazyField*>(message, field);
      // The message is taken out of the lazy holder first. ClearOneof then disposes of the holder,
      // and in the opposite order it would take the message along.
      Message* result = static_cast<Message*>(internal::LazyFieldReleaseByDescriptor(
          lazy, field->message_type(), factory, message->GetArena()));
      ClearOneof(message, oneof);
      return result;
    }
    return static_cast<Message*>(internal::LazyFieldReleaseByDescriptor(
        MutableRaw<LazyField>(message, field), field->message_type(), factory,
        message->GetArena()));
  }
  if (field->options().weak()) {
    if (!schema_.HasWeakFields()) return nullptr;
    WeakFieldMap* weak = MutableWeakFieldMap(message);
    auto* map = weak->MutableMap();
    auto it = map->find(field->number());
    if (it == map->end()) return nullptr;
    Message* result = it->second;
    // Erasing the entry makes the field absent without deleting the message, whose pointer was
    // copied out just before.
    map->erase(it);
    return result;
  }
  if (oneof != nullptr) {
    // The case word is reset by hand and not through ClearOneof, which would delete the very
    // message that is to be returned.
    if (!HasOneofField(*message, field)) return nullptr;
    *MutableOneofCase(message, oneof) = 0;
  }
  Message** slot = MutableRaw<Message*>(message, field);
  // For an ordinary field the slot alone decides the result, so an emptied object kept by
  // ClearField is handed out as well, although HasField was already false. The slot is set to null
  // so the parent no longer refers to the message.
  Message* result = *slot;
  *slot = nullptr;
  return result;
}

// Gives the caller a message to own in either case. If the parent is on an arena, the detached
// object cannot be handed over, so a heap copy is made with New(nullptr) and the original stays
// with the arena.
Message* Reflection::ReleaseMessage(Message* message, const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  Message* released = UnsafeArenaReleaseMessage(message, field, factory);
  if (released != nullptr && message->GetArena() != nullptr) {
    Message* copy = static_cast<Message*>(released->New(nullptr));
    copy->CopyFrom(*released);
    return copy;
  }
  return released;
}

const Message& Reflection::GetRepeatedMessage(const Message& message, const FieldDescriptor* field,
                                              int index) const {
  USAGE_CHECK_ALL(GetRepeatedMessage, REPEATED, MESSAGE);
  if (field->is_extension()) {
    return static_cast<const Message&>(
        GetExtensionSet(message).GetRepeatedMessage(field->number(), index));
  }
  const void* raw = GetRawNonOneof(message, field);
  if (IsMapEntryField(field)) {
    // Entries have an index only in list form, so the map is read through GetRepeatedField. The
    // index must be within the field's size.
    const auto& repeated = static_cast<const MapFieldBase*>(raw)->GetRepeatedField();
    return *static_cast<const Message*>(repeated.RawElement(index));
  }
  return *static_cast<const Message*>(
      static_cast<const internal::RepeatedPtrFieldBase*>(raw)->RawElement(index));
}

Message* Reflection::AddMessage(Message* message, const FieldDescriptor* field,
                                MessageFactory* factory) const {
  USAGE_CHECK_ALL(AddMessage, REPEATED, MESSAGE);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return static_cast<Message*>(MutableExtensionSet(message)->AddMessage(field, factory));
  }
  void* raw = MutableRawNonOneof(message, field);
  auto* repeated = IsMapEntryField(field)
                       ? reinterpret_cast<RepeatedPtrField<Message>*>(
                             static_cast<MapFieldBase*>(raw)->MutableRepeatedField())
                       : static_cast<RepeatedPtrField<Message>*>(raw);
  auto* base = reinterpret_cast<internal::RepeatedPtrFieldBase*>(repeated);
  // A cleared element waiting at position size is reused before anything
  // is allocated.
  const Message* prototype = nullptr;
  if (base->size() >= base->allocated_size()) {
    // The first existing element serves as prototype when there is one, so new elements have the
    // same class as their neighbours. The factory is needed only for an empty field.
    prototype =
        repeated->size() == 0 ? factory->GetPrototype(field->message_type()) : &repeated->Get(0);
  }
  // The callback runs when no cleared element can be reused, which matches the test above;
  // prototype is null in the other case and must not be used. The new element is created on the
  // container's arena.
  return static_cast<Message*>(
      base->AddInternal([prototype](Arena* arena) -> void* { return prototype->New(arena); }));
}

// ---------------------------------------------------------------- raw repeated

namespace {

// Lets an enum field pass as int32, as enum elements are stored as int. The reverse does not hold:
// asking for ENUM on an int32 field fails.
bool CppTypeMatches(const FieldDescriptor* field, int cpp_type) {
  return field->cpp_type() == cpp_type || (cpp_type == FieldDescriptor::CPPTYPE_INT32 &&
                                           field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM);
}

}  // namespace

// Returns the container for writing after checking the caller's view of it. A negative ctype or a
// null message_type means that this property is not checked. A map field yields its list form, not
// the map object, so the result can be used as a repeated container.
void* Reflection::MutableRawRepeatedField(Message* message, const FieldDescriptor* field,
                                          int cpp_type, int ctype,
                                          const Descriptor* message_type) const {
  if (!field->is_repeated()) {
    internal::ReportReflectionUsageError(
        descriptor_, field, "\"MutableRawRepeatedField\"",
        "Field is singular; the method requires a repeated field.");
  }
  if (!CppTypeMatches(field, cpp_type)) {
    internal::ReportReflectionUsageTypeError(descriptor_, field, "MutableRawRepeatedField",
                                             cpp_type);
  }
  if (ctype >= 0 && !field->is_extension()) {
    CHECK_EQ(field->options().ctype(), ctype) << "subtype mismatch";
  }
  if (message_type != nullptr) {
    CHECK(field->message_type() == message_type) << "wrong submessage type";
  }
  if (field->is_extension()) {
    return MutableExtensionSet(message)->MutableRawRepeatedField(field->number(), field->type(),
                                                                 field->is_packed(), field);
  }
  if (IsMapEntryField(field)) {
    return static_cast<MapFieldBase*>(MutableRawNonOneof(message, field))->MutableRepeatedField();
  }
  return MutableRawNonOneof(message, field);
}

const void* Reflection::GetRawRepeatedField(const Message& message, const FieldDescriptor* field,
                                            int cpp_type, int ctype,
                                            const Descriptor* message_type) const {
  if (!field->is_repeated()) {
    internal::ReportReflectionUsageError(
        descriptor_, field, "\"GetRawRepeatedField\"",
        "Field is singular; the method requires a repeated field.");
  }
  if (!CppTypeMatches(field, cpp_type)) {
    internal::ReportReflectionUsageTypeError(descriptor_, field, "GetRawRepeatedField", cpp_type);
  }
  if (ctype >= 0) {
    CHECK_EQ(field->options().ctype(), ctype) << "subtype mismatch";
  }
  if (message_type != nullptr) {
    CHECK(field->message_type() == message_type) << "wrong submessage type";
  }
  if (field->is_extension()) {
    // An extension that is not present has no container. The shared zeroed buffer is passed as the
    // answer for that case, so the caller gets an empty container to read and not a null pointer.
    return GetExtensionSet(message).GetRawRepeatedField(field->number(), SharedEmptyContainer());
  }
  if (IsMapEntryField(field)) {
    return &static_cast<const MapFieldBase*>(GetRawNonOneof(message, field))->GetRepeatedField();
  }
  return GetRawNonOneof(message, field);
}

template <typename T>
const RepeatedField<T>& Reflection::GetRepeatedField(const Message& message,
                                                     const FieldDescriptor* field) const {
  // The element type is checked at run time through CppTypeFor<T>, and the cast relies on that
  // check. The -1 and null arguments skip the ctype and message type checks, which have no meaning
  // for numbers. An enum field is reached with int32_t.
  return *static_cast<const RepeatedField<T>*>(
      GetRawRepeatedField(message, field, internal::CppTypeFor<T>(), -1, nullptr));
}

template <typename T>
RepeatedField<T>* Reflection::MutableRepeatedField(Message* message,
                                                   const FieldDescriptor* field) const {
  return static_cast<RepeatedField<T>*>(
      MutableRawRepeatedField(message, field, internal::CppTypeFor<T>(), -1, nullptr));
}

#define INSTANTIATE_TYPED_VIEWS(T)                                                                 \
  template const RepeatedField<T>& Reflection::GetRepeatedField<T>(const Message&,                 \
                                                                   const FieldDescriptor*) const;  \
  template RepeatedField<T>* Reflection::MutableRepeatedField<T>(Message*, const FieldDescriptor*) \
      const;
// The two templates are defined in this source file, so other files can link only against the
// types instantiated here. A new element type needs a line of its own.
INSTANTIATE_TYPED_VIEWS(int32_t)
INSTANTIATE_TYPED_VIEWS(int64_t)
INSTANTIATE_TYPED_VIEWS(uint32_t)
INSTANTIATE_TYPED_VIEWS(uint64_t)
INSTANTIATE_TYPED_VIEWS(float)
INSTANTIATE_TYPED_VIEWS(double)
INSTANTIATE_TYPED_VIEWS(bool)
#undef INSTANTIATE_TYPED_VIEWS

const void* Reflection::RepeatedFieldData(const Message& message, const FieldDescriptor* field,
                                          int cpp_type, const Descriptor* message_type) const {
  CHECK(field->is_repeated()) << "field->is_repeated()";
  CHECK(field->cpp_type() == cpp_type || (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
                                          cpp_type == FieldDescriptor::CPPTYPE_INT32))
      << "field->cpp_type() == cpp_type || (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM "
         "&& cpp_type == FieldDescriptor::CPPTYPE_INT32): "
      << "The type parameter T in RepeatedFieldRef<T> API doesn't match "
      << "the actual field type (for enums T should be the generated enum "
      << "type or int32_t).";
  if (message_type != nullptr) {
    CHECK(message_type == field->message_type()) << "message_type == field->message_type()";
  }
  if (field->is_extension()) {
    return GetExtensionSet(message).GetRawRepeatedField(field->number(), SharedEmptyContainer());
  }
  return GetRawNonOneof(message, field);
}

void* Reflection::RepeatedFieldData(Message* message, const FieldDescriptor* field, int cpp_type,
                                    const Descriptor* message_type) const {
  CHECK(field->is_repeated()) << "field->is_repeated()";
  CHECK(field->cpp_type() == cpp_type || (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
                                          cpp_type == FieldDescriptor::CPPTYPE_INT32))
      << "field->cpp_type() == cpp_type || (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM "
         "&& cpp_type == FieldDescriptor::CPPTYPE_INT32): "
      << "The type parameter T in RepeatedFieldRef<T> API doesn't match "
      << "the actual field type (for enums T should be the generated enum "
      << "type or int32_t).";
  if (message_type != nullptr) {
    CHECK(message_type == field->message_type()) << "message_type == field->message_type()";
  }
  // An extension gets its container through the mutable path, with the type and packing from the
  // descriptor, while the const overload falls back to a shared empty container.
  if (field->is_extension()) {
    return MutableExtensionSet(message)->MutableRawRepeatedField(field->number(), field->type(),
                                                                 field->is_packed(), field);
  }
  return MutableRawNonOneof(message, field);
}

// Picks the accessor that knows the container type of a field. The accessors are singletons that
// hold no field, so the data pointer from RepeatedFieldData has to be passed along with each use.
// Enum fields share the int32_t accessor.
const internal::RepeatedFieldAccessor* Reflection::RepeatedFieldAccessor(
    const FieldDescriptor* field) const {
  CHECK(field->is_repeated()) << "field->is_repeated()";
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<int32_t>>();
    case FieldDescriptor::CPPTYPE_INT64:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<int64_t>>();
    case FieldDescriptor::CPPTYPE_UINT32:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<uint32_t>>();
    case FieldDescriptor::CPPTYPE_UINT64:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<uint64_t>>();
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<double>>();
    case FieldDescriptor::CPPTYPE_FLOAT:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<float>>();
    case FieldDescriptor::CPPTYPE_BOOL:
      return internal::Singleton<internal::RepeatedFieldPrimitiveAccessor<bool>>();
    case FieldDescriptor::CPPTYPE_STRING:
      switch (CType(field)) {
        case kCtypeCord:
          return internal::Singleton<internal::RepeatedFieldCordAccessor>();
        case kCtypeStringPiece:
          return internal::Singleton<internal::RepeatedPtrFieldStringPieceAccessor>();
        default:
          return internal::Singleton<internal::RepeatedPtrFieldStringAccessor>();
      }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The map test comes first, because a map field is also a message field by type and its
      // storage would be misread by the pointer-container accessor.
      if (IsMapEntryField(field)) return internal::Singleton<internal::MapFieldAccessor>();
      return internal::Singleton<internal::RepeatedPtrFieldMessageAccessor>();
  }
  LOG(FATAL) << "Should not reach here.";
  return nullptr;
}

// ---------------------------------------------------------------- maps

namespace {

// The map methods have no USAGE_CHECK_ALL; this is their test before raw storage is cast to
// MapFieldBase. It does not compare the field's containing type, so the caller must pass a field
// of the same message type.
void CheckMapField(const Descriptor* descriptor, const FieldDescriptor* field, const char* method) {
  if (field->type() != FieldDescriptor::TYPE_MESSAGE || !field->is_map()) {
    internal::ReportReflectionUsageError(descriptor, field, method, "Field is not a map field.");
  }
}

}  // namespace

const MapFieldBase* Reflection::GetMapData(const Message& message,
                                           const FieldDescriptor* field) const {
  CheckMapField(descriptor_, field, "\"GetMapData\"");
  return static_cast<const MapFieldBase*>(GetRawNonOneof(message, field));
}

// The write path gives a split map field a private block before the map object is returned.
MapFieldBase* Reflection::MutableMapData(Message* message, const FieldDescriptor* field) const {
  CheckMapField(descriptor_, field, "\"GetMapData\"");
  return static_cast<MapFieldBase*>(MutableRawNonOneof(message, field));
}

bool Reflection::LookupMapValue(const Message& message, const FieldDescriptor* field,
                                const MapKey& key, MapValueConstRef* value) const {
  CheckMapField(descriptor_, field, "\"LookupMapValue\"");
  // The value's type comes from the map entry descriptor and is set before the lookup, so the
  // reference knows its type by the time the map fills it in.
  value->SetType(field->message_type()->map_value()->cpp_type());
  return static_cast<const MapFieldBase*>(GetRawNonOneof(message, field))
      ->LookupMapValue(key, value);
}

MapIterator Reflection::MapBegin(Message* message, const FieldDescriptor* field) const {
  CheckMapField(descriptor_, field, "\"MapBegin\"");
  // The iterator is first bound to the message and field and then positioned by the map itself,
  // since only the map knows its own first entry. MapEnd works in the same two steps.
  MapIterator it(message, field);
  it.map_->MapBegin(&it);
  return it;
}

MapIterator Reflection::MapEnd(Message* message, const FieldDescriptor* field) const {
  CheckMapField(descriptor_, field, "\"MapEnd\"");
  MapIterator it(message, field);
  it.map_->MapEnd(&it);
  return it;
}

int Reflection::MapSize(const Message& message, const FieldDescriptor* field) const {
  CheckMapField(descriptor_, field, "\"MapSize\"");
  // Asks the map for its size directly. FieldSize, in contrast, prefers the list form while that
  // is valid.
  return static_cast<const MapFieldBase*>(GetRawNonOneof(message, field))->size();
}

// ---------------------------------------------------------------- parse table

const internal::TcParseTableBase* Reflection::GetTcParseTable() const {
  // Built on first use and kept for the life of this object. The once flag makes other threads
  // wait for the first builder, so they all return the same finished table. Building must not call
  // this method for the same Reflection, because it would enter the once call that is still
  // running.
  keel::call_once(tcparse_table_once_,
                  [this] { tcparse_table_ = internal::CreateTcParseTable(this); });
  return tcparse_table_;
}

const internal::WirePlan* Reflection::BuildWirePlan() const {
  keel::call_once(wire_plan_once_, [this] {
    wire_plan_ = internal::WirePlan::Build(this);
    // The flag is raised after the pointer has been stored, with release order. A thread that
    // reads it with acquire order and sees true may use wire_plan_ without going through the once
    // call.
    wire_plan_built_.store(true, std::memory_order_release);
  });
  return wire_plan_;
}

const internal::TextPlan* Reflection::BuildTextPlan() const {
  keel::call_once(text_plan_once_, [this] {
    text_plan_ = internal::TextPlan::Build(this);
    // Follows the same order as the wire plan: pointer first, then the flag with release order, so
    // the flag cannot be seen before the plan is ready.
    text_plan_built_.store(true, std::memory_order_release);
  });
  return text_plan_;
}

// The template's body is in this file, so an explicit instantiation is needed for other files to
// link against GetRaw<int32_t>.
template const int32_t& Reflection::GetRaw<int32_t>(const Message&, const FieldDescriptor*) const;

}  // namespace tessera

// ---------------------------------------------------------------- installation

namespace tessera::internal {

namespace {

// These adapters give the reflection routines the plain function signatures that the operations
// table expects.
void ClearOp(Message* message) { ReflectionOps::Clear(message); }
bool IsInitializedOp(const Message& message) { return ReflectionOps::IsInitialized(message); }
void MergeOp(const Message& from, Message* to) { ReflectionOps::Merge(from, to); }
// Refuses a copy between different types, compared by descriptor address, before the target is
// changed. Two classes with the same descriptor pass, as copying goes through reflection and not
// through the layout.
void CopyOp(const Message& from, Message* to) {
  const Descriptor* descriptor = to->GetDescriptor();
  CHECK(from.GetDescriptor() == descriptor)
      << "from.GetDescriptor() == descriptor: Tried to copy from a message with a different "
         "type. to: "
      << descriptor->full_name() << ", from: " << from.GetDescriptor()->full_name();
  ReflectionOps::Copy(from, to);
}
void FindErrorsOp(const Message& message, const std::string& prefix,
                  std::vector<std::string>* errors) {
  ReflectionOps::FindInitializationErrors(message, prefix, errors);
}
size_t SpaceUsedOp(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  CHECK(reflection != nullptr) << "reflection != nullptr";
  return reflection->SpaceUsedLong(message);
}
// Tolerates a message without a descriptor by returning an empty name, whereas SpaceUsedOp stops
// the process when there is no reflection.
std::string TypeNameOp(const Message& message) {
  const Descriptor* descriptor = message.GetDescriptor();
  return descriptor == nullptr ? std::string() : descriptor->full_name();
}

// Filled by position, so the entries must follow the member order of ReflectiveMessageOps. MergeOp
// and CopyOp have the same signature, and the compiler would not notice if they changed places.
const ReflectiveMessageOps kReflectiveOps = {
    &ClearOp, &IsInitializedOp, &ReflectiveByteSize, &ReflectiveParse, &ReflectiveSerialize,
    &MergeOp, &CopyOp,          &FindErrorsOp,       &SpaceUsedOp,     &TypeNameOp,
};

}  // namespace

// Registers the table by address, so it must live as long as the program, which a namespace-level
// constant does. It may run several times: once from the initializer below and again from each
// Reflection constructor.
void InstallReflectionLibrary() {
  InstallReflectiveMessageOps(&kReflectiveOps);
  InstallExtensionReflectionHooks();
}

namespace {
// Linked in with every generated class (its GetMetadata reaches this file
// through the descriptor assignment), before any message is used.
[[maybe_unused]] const bool reflection_installed = (InstallReflectionLibrary(), true);
}  // namespace

}  // namespace tessera::internal
