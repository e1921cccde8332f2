/*
 * Keeps the extension fields of a message in a container keyed by field number, and clears,
 * merges, measures and writes them. Entries sit in a sorted array until it would need more than
 * 256 slots, then in an ordered map, so walks run in ascending number order either way. Lookups go
 * through FindOrNull; creation goes through Insert, mostly by way of MaybeNewExtension, and yields
 * a zeroed entry whose type the caller fills in. Clearing keeps the entry and its allocations for
 * reuse. Without an arena the set deletes its values itself. Writing relies on an earlier sizing
 * pass, which leaves packed payload lengths in cached_size.
 */
#include "tessera/wire/extension_set.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera {
namespace internal {

namespace {

// Indexed by the declared field type, so the order of the entries matters. Several field types
// share one in-memory type: string and bytes both map to kCppString, group and message both to
// kCppMessage. Code that only handles storage switches on this result, while sizing and writing
// switch on the field type itself, because the encodings differ.
constexpr uint8_t kCppTypeByFieldType[19] = {
    0,          kCppDouble, kCppFloat,  kCppInt64,   kCppUInt64,  kCppInt32,  kCppUInt64,
    kCppUInt32, kCppBool,   kCppString, kCppMessage, kCppMessage, kCppString, kCppUInt32,
    kCppEnum,   kCppInt32,  kCppInt64,  kCppInt32,   kCppInt64,
};
// Indexed like the table above, with the wire type of a single unpacked element. A packed field is
// written as length-delimited whatever its entry here says.
constexpr uint8_t kWireTypeByFieldType[19] = {
    0, 1, 5, 0, 0, 0, 1, 5, 0, 2, 3, 2, 2, 0, 0, 5, 1, 0, 0,
};

// Capacity grows 1, 4, 16, 64, 256, so this limit is reached exactly. The next step would be 1024,
// and GrowCapacity builds the map instead; a set filled one entry at a time converts on its 257th.
constexpr size_t kMaxFlatCapacity = 256;

using WFL = WireFormatLite;
using MessageHandler = GenericTypeHandler<MessageLite>;

ExtensionCppType CppType(uint8_t type) { return ExtensionTypeToCppType(type); }

// The first entry of the sorted array whose number is not below `number`.
template <typename KV>
KV* LowerBound(KV* begin, KV* end, int number) {
  // The binary search needs the numbers to be unique and ascending, which Insert and RemoveEntry
  // preserve. For an absent number the result is the slot where it belongs, possibly `end`, so
  // callers must compare the number before using the entry.
  return std::lower_bound(begin, end, number, [](const KV& kv, int n) { return kv.first < n; });
}

// Reached from the default case of the packed switches, that is for a type with no packed form,
// such as a string or a message. LOG(FATAL) ends the process; the builtin tells the compiler that
// control does not come back.
[[noreturn]] void NonPrimitivePacked() {
  LOG(FATAL) << "Non-primitive types can't be packed.";
  __builtin_unreachable();
}

}  // namespace

// A type of 19 or more yields 0 instead of reading past the table. That is also the entry for type
// 0, which no case of the switches on this result is meant to handle.
ExtensionCppType ExtensionTypeToCppType(uint8_t type) {
  return static_cast<ExtensionCppType>(type < 19 ? kCppTypeByFieldType[type] : 0);
}

uint32_t ExtensionTypeToWireType(uint8_t type) {
  return type < 19 ? kWireTypeByFieldType[type] : 0;
}

// Hook that makes an empty lazy holder on the given arena. It starts out null, and then merging an
// eager message into a new entry makes an eager copy.
ExtensionSet::LazyMessageExtension* (*ExtensionSet::maybe_create_lazy_extension_)(Arena*) = nullptr;

// ---------------------------------------------------------------- storage

ExtensionSet::~ExtensionSet() {
  // With an arena, neither the values nor the array or map are released here: they were allocated
  // on it and go when it does. Freeing them one by one would release memory the heap never handed
  // out.
  if (arena_ != nullptr) return;
  // Values go before their container, because an entry holds plain pointers and destroying the
  // array or map alone would leak what they point to.
  ForEach([](int, Extension& ext) { ext.Free(); });
  if (is_large()) {
    delete map_.large;
  } else {
    ::operator delete(static_cast<void*>(map_.flat));
  }
}

// Counts stored entries, cleared ones included; NumExtensions leaves those out. In map mode
// flat_size_ is only a marker, so the count has to come from the map.
size_t ExtensionSet::Size() const {
  return is_large() ? map_.large->size() : static_cast<size_t>(flat_size_);
}

// The mutable walk visits every entry and ignores what the callback returns, unlike the const one,
// where returning false ends the walk. The callback must not insert or remove entries, since that
// can shift or replace the array being walked.
template <typename F>
void ExtensionSet::ForEach(F&& f) {
  if (is_large()) {
    for (auto& kv : *map_.large) f(kv.first, kv.second);
    return;
  }
  for (KeyValue *it = map_.flat, *end = map_.flat + flat_size_; it != end; ++it) {
    f(it->first, it->second);
  }
}

template <typename F>
void ExtensionSet::ForEach(F&& f) const {
  // The const walk needs a callback that returns bool. Starting at 0 covers the whole set because
  // field numbers are positive.
  ForEachFrom(0, std::forward<F>(f));
}

// Visits entries whose number is at least `start`, in ascending order, until the callback returns
// false. Because of that order a caller can stop at the first number past its range, as
// _InternalSerialize does.
template <typename F>
void ExtensionSet::ForEachFrom(int start, F&& f) const {
  if (is_large()) {
    for (auto it = map_.large->lower_bound(start); it != map_.large->end(); ++it) {
      if (!f(it->first, it->second)) return;
    }
    return;
  }
  const KeyValue* end = map_.flat + flat_size_;
  const KeyValue* it = LowerBound(static_cast<const KeyValue*>(map_.flat), end, start);
  for (; it != end; ++it) {
    if (!f(it->first, it->second)) return;
  }
}

const ExtensionSet::Extension* ExtensionSet::FindOrNull(int number) const {
  // Answers the empty set without searching. The test is also right for a map, even one emptied by
  // erasing, because its flat_size_ holds the 0xFFFF marker and falls through to the lookup.
  if (flat_size_ == 0) return nullptr;
  if (is_large()) {
    auto it = map_.large->find(number);
    return it == map_.large->end() ? nullptr : &it->second;
  }
  const KeyValue* end = map_.flat + flat_size_;
  const KeyValue* it = LowerBound(static_cast<const KeyValue*>(map_.flat), end, number);
  return it != end && it->first == number ? &it->second : nullptr;
}

// Reuses the const lookup. Casting the result is sound because this overload is called on a
// non-const set, so the entry itself is not const.
ExtensionSet::Extension* ExtensionSet::FindOrNull(int number) {
  return const_cast<Extension*>(static_cast<const ExtensionSet*>(this)->FindOrNull(number));
}

// Returns the entry for `number` and whether it was just made. A new entry is all zero bits: not
// repeated, not cleared, not lazy, with null pointers and no type, so the caller must set the type
// and value before anything else reads it. In array mode the pointer holds only until the next
// insertion or removal, which may move entries.
std::pair<ExtensionSet::Extension*, bool> ExtensionSet::Insert(int number) {
  // Goes round again only when the array is full. GrowCapacity may have replaced the array or
  // switched to the map, so the position found before is stale and the search has to start over;
  // the second pass then succeeds.
  for (;;) {
    if (is_large()) {
      Extension zero;
      std::memset(&zero, 0, sizeof(zero));
      auto res = map_.large->try_emplace(number, zero);
      return {&res.first->second, res.second};
    }
    KeyValue* end = map_.flat + flat_size_;
    KeyValue* it = LowerBound(map_.flat, end, number);
    if (it != end && it->first == number) return {&it->second, false};
    if (flat_size_ < flat_capacity_) {
      // Opens a gap at the insertion point by moving the tail up one slot. Inserting 5 into {2, 7,
      // 9} moves 7 and 9 and gives {2, 5, 7, 9}. Raw byte moves are enough because an entry owns
      // its value through a plain pointer, so relocating it runs no constructors.
      std::memmove(static_cast<void*>(it + 1), it,
                   static_cast<size_t>(end - it) * sizeof(KeyValue));
      ++flat_size_;
      it->first = number;
      std::memset(static_cast<void*>(&it->second), 0, sizeof(Extension));
      return {&it->second, true};
    }
    GrowCapacity(static_cast<size_t>(flat_size_) + 1);
  }
}

// Makes room for at least `minimum` entries and does nothing if there already is, or if the set is
// a map. Growth is by factors of four: from capacity 4, a request for 20 goes through 16 to 64.
// Pointers to entries are invalid after a call that grows.
void ExtensionSet::GrowCapacity(size_t minimum) {
  if (is_large() || minimum <= flat_capacity_) return;
  size_t new_capacity = flat_capacity_;
  do {
    new_capacity = new_capacity == 0 ? 1 : new_capacity * 4;
  } while (new_capacity < minimum);

  KeyValue* const begin = map_.flat;
  KeyValue* const end = begin + flat_size_;
  if (new_capacity > kMaxFlatCapacity) {
    LargeMap* large = Arena::Create<LargeMap>(arena_);
    // The array is sorted, so each entry belongs right at the end of the map. Keeping the hint
    // there spares a search per insertion.
    auto hint = large->end();
    for (KeyValue* it = begin; it != end; ++it) {
      hint = large->emplace_hint(hint, it->first, it->second);
      ++hint;
    }
    map_.large = large;
    // Stored only after the copy loop, which needed the real count through `end`. From here on
    // is_large() is true, and removing entries does not bring the array back.
    flat_size_ = -1;  // 0xFFFF: the map, for good
  } else {
    KeyValue* flat = Arena::CreateArray<KeyValue>(arena_, new_capacity);
    if (flat_size_ > 0) {
      std::memcpy(static_cast<void*>(flat), begin,
                  static_cast<size_t>(flat_size_) * sizeof(KeyValue));
    }
    map_.flat = flat;
  }
  // Only the old array is released, not the values: the entries were copied bitwise, so the new
  // storage now owns the same pointers. On the first growth `begin` is null, which operator delete
  // accepts.
  if (arena_ == nullptr) ::operator delete(static_cast<void*>(begin));
  flat_capacity_ = static_cast<uint16_t>(new_capacity);
}

// Drops the entry altogether, unlike ClearExtension, which keeps it for reuse. The value has to be
// freed first, while the entry can still be reached; on an arena its memory simply stays there.
void ExtensionSet::Erase(int number) {
  Extension* ext = FindOrNull(number);
  if (ext == nullptr) return;
  if (arena_ == nullptr) ext->Free();
  RemoveEntry(number);
}

// Takes the entry out without freeing its value, so the caller must already have freed it or taken
// it over. An absent number is ignored.
void ExtensionSet::RemoveEntry(int number) {
  if (is_large()) {
    map_.large->erase(number);
    return;
  }
  KeyValue* end = map_.flat + flat_size_;
  KeyValue* it = LowerBound(map_.flat, end, number);
  if (it == end || it->first != number) return;
  // Closes the gap by moving the tail down one slot: removing 5 from {2, 5, 7, 9} moves 7 and 9.
  // The order is kept and the capacity is unchanged.
  std::memmove(static_cast<void*>(it), it + 1,
               static_cast<size_t>(end - it - 1) * sizeof(KeyValue));
  --flat_size_;
}

// Finds or creates the entry and reports which it was. The descriptor is overwritten on existing
// entries too, so the latest caller's wins, null included. When *is_new is true the caller must
// set the type and value, as Insert left them zero.
ExtensionSet::Extension* ExtensionSet::MaybeNewExtension(int number,
                                                         const FieldDescriptor* descriptor,
                                                         bool* is_new) {
  auto res = Insert(number);
  res.first->descriptor = descriptor;
  *is_new = res.second;
  return res.first;
}

// Finds or creates a repeated entry. The container is allocated on first use only; an existing
// entry keeps its own type and packed flag and the arguments are ignored, so callers must use one
// type consistently for a number.
ExtensionSet::Extension* ExtensionSet::MaybeNewRepeated(int number, uint8_t type, bool packed,
                                                        const FieldDescriptor* descriptor) {
  bool is_new;
  Extension* ext = MaybeNewExtension(number, descriptor, &is_new);
  if (!is_new) return ext;
  ext->type = type;
  ext->is_repeated = true;
  ext->is_packed = packed;
  switch (CppType(type)) {
    case kCppInt32:
    // Enums are stored as int32_t, so both share one container type. The enum accessors reach the
    // same pointer through repeated_enum_value, which therefore must overlap this member.
    case kCppEnum:
      ext->repeated_int32_value = Arena::Create<RepeatedField<int32_t>>(arena_);
      break;
    case kCppInt64:
      ext->repeated_int64_value = Arena::Create<RepeatedField<int64_t>>(arena_);
      break;
    case kCppUInt32:
      ext->repeated_uint32_value = Arena::Create<RepeatedField<uint32_t>>(arena_);
      break;
    case kCppUInt64:
      ext->repeated_uint64_value = Arena::Create<RepeatedField<uint64_t>>(arena_);
      break;
    case kCppDouble:
      ext->repeated_double_value = Arena::Create<RepeatedField<double>>(arena_);
      break;
    case kCppFloat:
      ext->repeated_float_value = Arena::Create<RepeatedField<float>>(arena_);
      break;
    case kCppBool:
      ext->repeated_bool_value = Arena::Create<RepeatedField<bool>>(arena_);
      break;
    case kCppString:
      ext->repeated_string_value = Arena::Create<RepeatedPtrField<std::string>>(arena_);
      break;
    case kCppMessage:
      ext->repeated_message_value = Arena::Create<RepeatedPtrField<MessageLite>>(arena_);
      break;
  }
  return ext;
}

// ---------------------------------------------------------------- presence

bool ExtensionSet::Has(int number) const {
  const Extension* ext = FindOrNull(number);
  return ext != nullptr && !ext->is_cleared();
}

// True only while the present value is held in lazy form. A cleared entry may still keep its lazy
// holder, but counts as absent here.
bool ExtensionSet::HasLazy(int number) const {
  const Extension* ext = FindOrNull(number);
  return ext != nullptr && !ext->is_cleared() && ext->is_lazy();
}

// Counts entries not marked cleared. Extension::Clear empties a repeated entry without marking it,
// so such an entry is still counted when it has no elements.
int ExtensionSet::NumExtensions() const {
  int n = 0;
  ForEach([&n](int, const Extension& ext) {
    if (!ext.is_cleared()) ++n;
    return true;
  });
  return n;
}

// Number of elements of a repeated extension, 0 if it has no entry. The number must not name a
// singular one: GetSize ends the process for that.
int ExtensionSet::ExtensionSize(int number) const {
  const Extension* ext = FindOrNull(number);
  return ext == nullptr ? 0 : ext->GetSize();
}

// Empties the value but leaves the entry in place, so setting it again can reuse its string,
// message or container. Pointers to other entries stay valid.
void ExtensionSet::ClearExtension(int number) {
  Extension* ext = FindOrNull(number);
  if (ext != nullptr) ext->Clear();
}

// ---------------------------------------------------------------- singular

#define TESSERA_EXTENSION_SCALAR(Name, Type, member)                   \
  Type ExtensionSet::Get##Name(int number, Type default_value) const { \
    const Extension* ext = FindOrNull(number);                         \
    if (ext == nullptr || ext->is_cleared()) return default_value;     \
    return ext->member;                                                \
  }                                                                    \
  void ExtensionSet::Set##Name(int number, uint8_t type, Type value,   \
                               const FieldDescriptor* descriptor) {    \
    bool is_new;                                                       \
    Extension* ext = MaybeNewExtension(number, descriptor, &is_new);   \
    if (is_new) {                                                      \
      ext->type = type;                                                \
      ext->is_repeated = false;                                        \
    }                                                                  \
    ext->set_cleared(false);                                           \
    ext->member = value;                                               \
  }

// Each line defines a getter and a setter. The getter returns the caller's default when the entry
// is missing or cleared, since a cleared number still holds its old value. The setter records the
// type only on a new entry and lifts the cleared mark, which is what makes a value of 0 count as
// present.
TESSERA_EXTENSION_SCALAR(Int32, int32_t, int32_value)
TESSERA_EXTENSION_SCALAR(Int64, int64_t, int64_value)
TESSERA_EXTENSION_SCALAR(UInt32, uint32_t, uint32_value)
TESSERA_EXTENSION_SCALAR(UInt64, uint64_t, uint64_value)
TESSERA_EXTENSION_SCALAR(Float, float, float_value)
TESSERA_EXTENSION_SCALAR(Double, double, double_value)
TESSERA_EXTENSION_SCALAR(Bool, bool, bool_value)
TESSERA_EXTENSION_SCALAR(Enum, int, enum_value)
#undef TESSERA_EXTENSION_SCALAR

const std::string& ExtensionSet::GetString(int number, const std::string& default_value) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr || ext->is_cleared()) return default_value;
  return *ext->string_value;
}

// The string is allocated once, when the entry is made. After a clear the same object is handed
// out again, already emptied by Extension::Clear, so the caller starts from an empty string rather
// than the old text.
std::string* ExtensionSet::MutableString(int number, uint8_t type,
                                         const FieldDescriptor* descriptor) {
  bool is_new;
  Extension* ext = MaybeNewExtension(number, descriptor, &is_new);
  if (is_new) {
    ext->type = type;
    ext->is_repeated = false;
    ext->string_value = StringTypeHandler::New(arena_);
  }
  ext->set_cleared(false);
  return ext->string_value;
}

void ExtensionSet::SetString(int number, uint8_t type, std::string value,
                             const FieldDescriptor* descriptor) {
  *MutableString(number, type, descriptor) = std::move(value);
}

// ---------------------------------------------------------------- repeated

namespace {

// Ends the process if the number has no entry; the index itself is left to the container. The
// reference is const, yet callers can still change elements through it, because constness covers
// the stored pointers and not what they point to.
const ExtensionSet::Extension& CheckPresent(const ExtensionSet::Extension* extension) {
  CHECK(extension != nullptr) << "Index out-of-bounds (field is empty).";
  return *extension;
}

}  // namespace

// The getter needs an existing entry and a valid index, while Add creates the entry and its
// container as needed. `type` and `packed` count only for the call that creates the entry.
#define TESSERA_EXTENSION_REPEATED(Name, Type, member)                            \
  Type ExtensionSet::GetRepeated##Name(int number, int index) const {             \
    return CheckPresent(FindOrNull(number)).member->Get(index);                   \
  }                                                                               \
  void ExtensionSet::Add##Name(int number, uint8_t type, bool packed, Type value, \
                               const FieldDescriptor* descriptor) {               \
    MaybeNewRepeated(number, type, packed, descriptor)->member->Add(value);       \
  }

TESSERA_EXTENSION_REPEATED(Int32, int32_t, repeated_int32_value)
TESSERA_EXTENSION_REPEATED(Int64, int64_t, repeated_int64_value)
TESSERA_EXTENSION_REPEATED(UInt32, uint32_t, repeated_uint32_value)
TESSERA_EXTENSION_REPEATED(UInt64, uint64_t, repeated_uint64_value)
TESSERA_EXTENSION_REPEATED(Float, float, repeated_float_value)
TESSERA_EXTENSION_REPEATED(Double, double, repeated_double_value)
TESSERA_EXTENSION_REPEATED(Bool, bool, repeated_bool_value)
TESSERA_EXTENSION_REPEATED(Enum, int, repeated_enum_value)
#undef TESSERA_EXTENSION_REPEATED

const std::string& ExtensionSet::GetRepeatedString(int number, int index) const {
  return CheckPresent(FindOrNull(number)).repeated_string_value->Get(index);
}

const MessageLite& ExtensionSet::GetRepeatedMessage(int number, int index) const {
  return CheckPresent(FindOrNull(number)).repeated_message_value->Get(index);
}

MessageLite* ExtensionSet::MutableRepeatedMessage(int number, int index) {
  return CheckPresent(FindOrNull(number)).repeated_message_value->Mutable(index);
}

std::string* ExtensionSet::AddString(int number, uint8_t type, const FieldDescriptor* descriptor) {
  return MaybeNewRepeated(number, type, false, descriptor)->repeated_string_value->Add();
}

// The prototype supplies the concrete type, since the container knows its elements only as
// MessageLite. The returned message belongs to the container.
MessageLite* ExtensionSet::AddMessage(int number, uint8_t type, const MessageLite& prototype,
                                      const FieldDescriptor* descriptor) {
  Extension* ext = MaybeNewRepeated(number, type, false, descriptor);
  return ext->repeated_message_value->InternalBase().AddMessage(&prototype);
}

// Hands out the container pointer untyped. Reading it through the int32 member works for each
// element type because the repeated pointers share storage; the caller must cast to the container
// that matches the entry's type.
const void* ExtensionSet::GetRawRepeatedField(int number, const void* default_value) const {
  const Extension* ext = FindOrNull(number);
  return ext == nullptr ? default_value : ext->repeated_int32_value;
}

// Like the const form, but creates the entry and an empty container of the given type when there
// is none, so the result points to a real container.
void* ExtensionSet::MutableRawRepeatedField(int number, uint8_t type, bool packed,
                                            const FieldDescriptor* descriptor) {
  return MaybeNewRepeated(number, type, packed, descriptor)->repeated_int32_value;
}

// The entry must exist, or CheckPresent ends the process. Removing the last element leaves the
// entry and an empty container in place.
void ExtensionSet::RemoveLast(int number) {
  const Extension& ext = CheckPresent(FindOrNull(number));
  switch (CppType(ext.type)) {
    case kCppInt32:
    case kCppEnum:
      ext.repeated_int32_value->RemoveLast();
      break;
    case kCppInt64:
      ext.repeated_int64_value->RemoveLast();
      break;
    case kCppUInt32:
      ext.repeated_uint32_value->RemoveLast();
      break;
    case kCppUInt64:
      ext.repeated_uint64_value->RemoveLast();
      break;
    case kCppDouble:
      ext.repeated_double_value->RemoveLast();
      break;
    case kCppFloat:
      ext.repeated_float_value->RemoveLast();
      break;
    case kCppBool:
      ext.repeated_bool_value->RemoveLast();
      break;
    case kCppString:
      ext.repeated_string_value->RemoveLast();
      break;
    case kCppMessage:
      ext.repeated_message_value->RemoveLast();
      break;
  }
}

// ---------------------------------------------------------------- messages

const MessageLite& ExtensionSet::GetMessage(int number, const MessageLite& default_value) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr) return default_value;
  if (ext->is_lazy()) return ext->lazymessage_value->GetMessage(default_value, arena_);
  return *ext->message_value;
}

// A new entry is made eager from the prototype. An existing one keeps its form: a lazy holder is
// asked for its mutable message, and an eager message is returned as it stands, empty if it had
// been cleared.
MessageLite* ExtensionSet::MutableMessage(int number, uint8_t type, const MessageLite& prototype,
                                          const FieldDescriptor* descriptor) {
  bool is_new;
  Extension* ext = MaybeNewExtension(number, descriptor, &is_new);
  ext->set_cleared(false);
  if (is_new) {
    ext->type = type;
    ext->is_repeated = false;
    ext->set_lazy(false);
    ext->message_value = prototype.New(arena_);
    return ext->message_value;
  }
  if (ext->is_lazy()) return ext->lazymessage_value->MutableMessage(prototype, arena_);
  return ext->message_value;
}

// Stores the caller's pointer itself, without copying. On a set without an arena the message must
// be deletable, because the set will delete it later. A null message clears the extension instead
// of storing null, so entries never gain a null message this way.
void ExtensionSet::UnsafeArenaSetAllocatedMessage(int number, uint8_t type,
                                                  const FieldDescriptor* descriptor,
                                                  MessageLite* message) {
  if (message == nullptr) {
    ClearExtension(number);
    return;
  }
  bool is_new;
  Extension* ext = MaybeNewExtension(number, descriptor, &is_new);
  if (is_new) {
    ext->type = type;
    ext->is_repeated = false;
    ext->set_lazy(false);
    ext->message_value = message;
  } else if (ext->is_lazy()) {
    ext->lazymessage_value->SetAllocatedMessage(message, arena_);
  } else {
    if (arena_ == nullptr) delete ext->message_value;
    ext->message_value = message;
  }
  ext->set_cleared(false);
}

// Removes the extension and gives the caller a heap message to delete, or null when there is no
// entry. Only an eager message on a set without an arena is handed over as is. A lazy value or one
// on an arena is copied to the heap, so the result does not depend on the set's arena.
MessageLite* ExtensionSet::ReleaseMessage(int number, const MessageLite& prototype) {
  Extension* ext = FindOrNull(number);
  if (ext == nullptr) return nullptr;
  MessageLite* released;
  if (ext->is_lazy()) {
    released = prototype.New(nullptr);
    released->CheckTypeAndMergeFrom(*ext->lazymessage_value->MutableMessage(prototype, arena_));
    if (arena_ == nullptr) delete ext->lazymessage_value;
  } else if (arena_ == nullptr) {
    released = ext->message_value;
  } else {
    released = ext->message_value->New(nullptr);
    released->CheckTypeAndMergeFrom(*ext->message_value);
  }
  // RemoveEntry and not Erase, which would free the very message being returned.
  RemoveEntry(number);
  return released;
}

// ---------------------------------------------------------------- whole set

void ExtensionSet::Clear() {
  ForEach([](int, Extension& ext) { ext.Clear(); });
}

// Swaps pointers and counts without copying a value. The arenas must change places along with the
// storage, because arena_ decides whether the destructor frees it.
void ExtensionSet::InternalSwap(ExtensionSet* other) {
  using std::swap;
  swap(arena_, other->arena_);
  swap(flat_capacity_, other->flat_capacity_);
  swap(flat_size_, other->flat_size_);
  swap(map_, other->map_);
}

void ExtensionSet::MergeFrom(const MessageLite* extendee, const ExtensionSet& other) {
  // The first test keeps the set from being walked while it is merged into itself. The second
  // skips an empty array; a map passes it because of its marker value.
  if (&other == this || other.flat_size_ == 0) return;
  if (!is_large()) {
    // Size of the union, so that the array grows (or turns into the map)
    // once instead of entry by entry.
    const KeyValue* mine = map_.flat;
    const KeyValue* const mine_end = map_.flat + flat_size_;
    size_t union_size = 0;
    // Walks both sorted sequences side by side. With 1, 5, 9 here and 5, 7 in the other set, 5
    // counts 1 and the shared 5, 7 adds one more, and the 9 left over is added after the walk,
    // making 4. If 7 were cleared it would not be counted, as merging skips it and makes no entry.
    other.ForEach([&](int number, const Extension& ext) {
      while (mine != mine_end && mine->first < number) {
        ++union_size;
        ++mine;
      }
      if (mine != mine_end && mine->first == number) {
        ++union_size;
        ++mine;
      } else if (!ext.is_cleared()) {
        ++union_size;
      }
      return true;
    });
    union_size += static_cast<size_t>(mine_end - mine);
    GrowCapacity(union_size);
  }
  other.ForEach([&](int number, const Extension& ext) {
    InternalExtensionMergeFrom(extendee, number, ext, other.arena_);
    return true;
  });
}

// Repeated values are appended and singular scalars and strings overwritten, while singular
// messages are merged field by field. `other` is left as it was and nothing is shared with it
// afterwards: containers, strings and messages are copied onto this set's arena or the heap.
void ExtensionSet::InternalExtensionMergeFrom(const MessageLite* extendee, int number,
                                              const Extension& other, Arena* other_arena) {
  if (other.is_repeated) {
    Extension* ext = MaybeNewRepeated(number, other.type, other.is_packed, other.descriptor);
    switch (CppType(other.type)) {
      case kCppInt32:
      case kCppEnum:
        ext->repeated_int32_value->MergeFrom(*other.repeated_int32_value);
        break;
      case kCppInt64:
        ext->repeated_int64_value->MergeFrom(*other.repeated_int64_value);
        break;
      case kCppUInt32:
        ext->repeated_uint32_value->MergeFrom(*other.repeated_uint32_value);
        break;
      case kCppUInt64:
        ext->repeated_uint64_value->MergeFrom(*other.repeated_uint64_value);
        break;
      case kCppDouble:
        ext->repeated_double_value->MergeFrom(*other.repeated_double_value);
        break;
      case kCppFloat:
        ext->repeated_float_value->MergeFrom(*other.repeated_float_value);
        break;
      case kCppBool:
        ext->repeated_bool_value->MergeFrom(*other.repeated_bool_value);
        break;
      case kCppString:
        ext->repeated_string_value->MergeFrom(*other.repeated_string_value);
        break;
      case kCppMessage: {
        RepeatedPtrField<MessageLite>* to = ext->repeated_message_value;
        const RepeatedPtrField<MessageLite>& from = *other.repeated_message_value;
        for (int i = 0; i < from.size(); ++i) {
          const MessageLite& element = from.Get(i);
          // Each source element doubles as the prototype for its copy, so the new element has the
          // same concrete type and no registry lookup is needed.
          to->InternalBase().AddMessage(&element)->CheckTypeAndMergeFrom(element);
        }
        break;
      }
    }
    return;
  }
  // A cleared singular value counts as absent and must not overwrite or create anything here.
  // Repeated values were dealt with above, where an empty container just adds no elements.
  if (other.is_cleared()) return;
  switch (CppType(other.type)) {
    case kCppInt32:
      SetInt32(number, other.type, other.int32_value, other.descriptor);
      break;
    case kCppEnum:
      SetEnum(number, other.type, other.enum_value, other.descriptor);
      break;
    case kCppInt64:
      SetInt64(number, other.type, other.int64_value, other.descriptor);
      break;
    case kCppUInt32:
      SetUInt32(number, other.type, other.uint32_value, other.descriptor);
      break;
    case kCppUInt64:
      SetUInt64(number, other.type, other.uint64_value, other.descriptor);
      break;
    case kCppDouble:
      SetDouble(number, other.type, other.double_value, other.descriptor);
      break;
    case kCppFloat:
      SetFloat(number, other.type, other.float_value, other.descriptor);
      break;
    case kCppBool:
      SetBool(number, other.type, other.bool_value, other.descriptor);
      break;
    case kCppString:
      SetString(number, other.type, *other.string_value, other.descriptor);
      break;
    case kCppMessage: {
      bool is_new;
      Extension* ext = MaybeNewExtension(number, other.descriptor, &is_new);
      if (is_new) {
        ext->type = other.type;
        ext->is_packed = other.is_packed;
        ext->is_repeated = false;
        if (other.is_lazy()) {
          ext->lazymessage_value = other.lazymessage_value->New(arena_);
          ext->set_lazy(true);
          ext->lazymessage_value->MergeFrom(GetPrototypeForLazyMessage(extendee, number),
                                            *other.lazymessage_value, arena_);
        } else {
          LazyMessageExtension* lazy = maybe_create_lazy_extension_ != nullptr
                                           ? maybe_create_lazy_extension_(arena_)
                                           : nullptr;
          if (lazy != nullptr) {
            ext->lazymessage_value = lazy;
            ext->set_lazy(true);
            lazy->MergeFromMessage(*other.message_value, arena_);
          } else {
            ext->set_lazy(false);
            ext->message_value = other.message_value->New(arena_);
            ext->message_value->CheckTypeAndMergeFrom(*other.message_value);
          }
        }
      } else if (other.is_lazy()) {
        if (ext->is_lazy()) {
          ext->lazymessage_value->MergeFrom(GetPrototypeForLazyMessage(extendee, number),
                                            *other.lazymessage_value, arena_);
        } else {
          ext->message_value->CheckTypeAndMergeFrom(
              other.lazymessage_value->GetMessage(*ext->message_value, other_arena));
        }
      } else if (ext->is_lazy()) {
        ext->lazymessage_value->MutableMessage(*other.message_value, arena_)
            ->CheckTypeAndMergeFrom(*other.message_value);
      } else {
        ext->message_value->CheckTypeAndMergeFrom(*other.message_value);
      }
      // Done last and for each of the paths above. If the destination had been cleared, its
      // message was already empty, so after the merge it holds just the other value's content.
      ext->set_cleared(false);
      break;
    }
  }
}

// Stops at the first extension that is not initialized; an empty set counts as initialized. The
// extendee is passed along because a lazy value needs the registered prototype, which is looked up
// by extendee and number.
bool ExtensionSet::IsInitialized(const MessageLite* extendee) const {
  bool ok = true;
  ForEach([&](int number, const Extension& ext) {
    ok = ext.IsInitialized(this, extendee, number, arena_);
    return ok;
  });
  return ok;
}

// ---------------------------------------------------------------- Extension

void ExtensionSet::Extension::Clear() {
  if (is_repeated) {
    switch (CppType(type)) {
      case kCppInt32:
      case kCppEnum:
        repeated_int32_value->Clear();
        break;
      case kCppInt64:
        repeated_int64_value->Clear();
        break;
      case kCppUInt32:
        repeated_uint32_value->Clear();
        break;
      case kCppUInt64:
        repeated_uint64_value->Clear();
        break;
      case kCppDouble:
        repeated_double_value->Clear();
        break;
      case kCppFloat:
        repeated_float_value->Clear();
        break;
      case kCppBool:
        repeated_bool_value->Clear();
        break;
      case kCppString:
        repeated_string_value->Clear();
        break;
      case kCppMessage:
        repeated_message_value->Clear();
        break;
    }
    return;
  }
  if (is_cleared()) return;
  if (CppType(type) == kCppString) {
    string_value->clear();
  } else if (CppType(type) == kCppMessage) {
    if (is_lazy()) {
      lazymessage_value->Clear();
    } else {
      message_value->Clear();
    }
  }
  // For plain numbers this mark is the whole of clearing: the old value stays in memory and the
  // getters hide it.
  set_cleared(true);
}

// Valid for repeated entries only. A singular one leaves the switch through its break and hits the
// fatal log, as does an unknown type.
int ExtensionSet::Extension::GetSize() const {
  switch (CppType(type)) {
    case kCppInt32:
    case kCppEnum:
      if (is_repeated) return repeated_int32_value->size();
      break;
    case kCppInt64:
      if (is_repeated) return repeated_int64_value->size();
      break;
    case kCppUInt32:
      if (is_repeated) return repeated_uint32_value->size();
      break;
    case kCppUInt64:
      if (is_repeated) return repeated_uint64_value->size();
      break;
    case kCppDouble:
      if (is_repeated) return repeated_double_value->size();
      break;
    case kCppFloat:
      if (is_repeated) return repeated_float_value->size();
      break;
    case kCppBool:
      if (is_repeated) return repeated_bool_value->size();
      break;
    case kCppString:
      if (is_repeated) return repeated_string_value->size();
      break;
    case kCppMessage:
      if (is_repeated) return repeated_message_value->size();
      break;
  }
  LOG(FATAL) << "Can't get here.";
  return 0;
}

// Deletes what the entry points to and leaves the pointers dangling, so the entry must be removed
// or its storage dropped right after. It may be called only when the set has no arena, as the
// destructor and Erase check first. Plain numbers own nothing.
void ExtensionSet::Extension::Free() {
  if (is_repeated) {
    switch (CppType(type)) {
      case kCppInt32:
      case kCppEnum:
        delete repeated_int32_value;
        break;
      case kCppInt64:
        delete repeated_int64_value;
        break;
      case kCppUInt32:
        delete repeated_uint32_value;
        break;
      case kCppUInt64:
        delete repeated_uint64_value;
        break;
      case kCppDouble:
        delete repeated_double_value;
        break;
      case kCppFloat:
        delete repeated_float_value;
        break;
      case kCppBool:
        delete repeated_bool_value;
        break;
      case kCppString:
        delete repeated_string_value;
        break;
      case kCppMessage:
        // Cleared elements beyond the size are deleted too.
        repeated_message_value->InternalBase().DestroyProtos<MessageLite>();
        delete repeated_message_value;
        break;
    }
    return;
  }
  if (CppType(type) == kCppString) {
    delete string_value;
  } else if (CppType(type) == kCppMessage) {
    if (is_lazy()) {
      delete lazymessage_value;
    } else {
      delete message_value;
    }
  }
}

// Only messages can lack required fields, so other types pass at once, as does a cleared message.
// A repeated field passes when each element does, which makes an empty one pass.
bool ExtensionSet::Extension::IsInitialized(const ExtensionSet*, const MessageLite* extendee,
                                            int number, Arena* arena) const {
  if (CppType(type) != kCppMessage) return true;
  if (is_repeated) {
    for (int i = 0; i < repeated_message_value->size(); ++i) {
      if (!repeated_message_value->Get(i).IsInitialized()) return false;
    }
    return true;
  }
  if (is_cleared()) return true;
  if (is_lazy()) {
    return lazymessage_value->IsInitialized(GetPrototypeForLazyMessage(extendee, number), arena);
  }
  return message_value->IsInitialized();
}

// ---------------------------------------------------------------- sizes

namespace {

// Fixed-width elements take as many bytes on the wire as in memory, so the payload is count times
// size: five doubles make 40 bytes.
template <typename T>
size_t FixedPayload(const RepeatedField<T>& r) {
  return static_cast<size_t>(r.size()) * sizeof(T);
}

size_t VarintSize(uint64_t v) { return io::CodedOutputStream::VarintSize64(v); }

}  // namespace

// Size of the whole field including tags. For packed fields it also stores the payload length that
// SerializePacked reads, so it must run after the last change and before writing.
size_t ExtensionSet::Extension::ByteSize(int number) const {
  const size_t tag_size = WFL::TagSize(number);
  if (is_repeated) return is_packed ? PackedByteSize(tag_size) : RepeatedByteSize(tag_size);
  if (is_cleared()) return 0;
  return SingularByteSize(tag_size);
}

size_t ExtensionSet::Extension::PackedByteSize(size_t tag_size) const {
  size_t payload = 0;
  // Switches on the field type, not the in-memory type: int32, sint32 and sfixed32 share one
  // container but encode to different lengths.
  switch (type) {
    case kTypeInt32:
      payload = WFL::Int32Size(*repeated_int32_value);
      break;
    case kTypeEnum:
      payload = WFL::EnumSize(*repeated_enum_value);
      break;
    case kTypeSInt32:
      payload = WFL::SInt32Size(*repeated_int32_value);
      break;
    case kTypeUInt32:
      payload = WFL::UInt32Size(*repeated_uint32_value);
      break;
    case kTypeInt64:
      payload = WFL::Int64Size(*repeated_int64_value);
      break;
    case kTypeSInt64:
      payload = WFL::SInt64Size(*repeated_int64_value);
      break;
    case kTypeUInt64:
      payload = WFL::UInt64Size(*repeated_uint64_value);
      break;
    case kTypeFixed32:
      payload = FixedPayload(*repeated_uint32_value);
      break;
    case kTypeSFixed32:
      payload = FixedPayload(*repeated_int32_value);
      break;
    case kTypeFloat:
      payload = FixedPayload(*repeated_float_value);
      break;
    case kTypeFixed64:
      payload = FixedPayload(*repeated_uint64_value);
      break;
    case kTypeSFixed64:
      payload = FixedPayload(*repeated_int64_value);
      break;
    case kTypeDouble:
      payload = FixedPayload(*repeated_double_value);
      break;
    case kTypeBool:
      payload = static_cast<size_t>(repeated_bool_value->size());
      break;
    default:
      NonPrimitivePacked();
  }
  // Stored even when it is 0, since SerializePacked takes 0 as the sign to write nothing and an
  // old length must not survive.
  cached_size = static_cast<int>(payload);
  // One tag and one length cover all elements. Three fixed32 values under a one-byte tag take 1 +
  // 1 + 12 = 14 bytes. An empty field takes none, not even a tag.
  return payload > 0 ? tag_size + VarintSize(payload) + payload : 0;
}

size_t ExtensionSet::Extension::RepeatedByteSize(size_t tag_size) const {
  const int n = GetSize();
  // Unpacked elements each carry their own tag, and a group has an end tag as well, hence the
  // factor of two. Three fixed32 values under a one-byte tag come to 3 + 12 = 15 bytes, and an
  // empty field to 0.
  size_t result = tag_size * static_cast<size_t>(n) * (type == kTypeGroup ? 2 : 1);
  switch (type) {
    case kTypeInt32:
      result += WFL::Int32Size(*repeated_int32_value);
      break;
    case kTypeEnum:
      result += WFL::EnumSize(*repeated_enum_value);
      break;
    case kTypeSInt32:
      result += WFL::SInt32Size(*repeated_int32_value);
      break;
    case kTypeUInt32:
      result += WFL::UInt32Size(*repeated_uint32_value);
      break;
    case kTypeInt64:
      result += WFL::Int64Size(*repeated_int64_value);
      break;
    case kTypeSInt64:
      result += WFL::SInt64Size(*repeated_int64_value);
      break;
    case kTypeUInt64:
      result += WFL::UInt64Size(*repeated_uint64_value);
      break;
    case kTypeFixed32:
    case kTypeSFixed32:
    case kTypeFloat:
      result += 4 * static_cast<size_t>(n);
      break;
    case kTypeFixed64:
    case kTypeSFixed64:
    case kTypeDouble:
      result += 8 * static_cast<size_t>(n);
      break;
    case kTypeBool:
      result += static_cast<size_t>(n);
      break;
    case kTypeString:
    case kTypeBytes:
      for (const std::string& s : *repeated_string_value) result += WFL::StringSize(s);
      break;
    case kTypeGroup:
      for (const MessageLite& m : *repeated_message_value) result += m.ByteSizeLong();
      break;
    case kTypeMessage:
      for (const MessageLite& m : *repeated_message_value) result += WFL::MessageSize(m);
      break;
  }
  return result;
}

size_t ExtensionSet::Extension::SingularByteSize(size_t tag_size) const {
  size_t result = tag_size;
  switch (type) {
    case kTypeInt32:
      result += WFL::Int32Size(int32_value);
      break;
    case kTypeEnum:
      result += WFL::EnumSize(enum_value);
      break;
    case kTypeSInt32:
      result += WFL::SInt32Size(int32_value);
      break;
    case kTypeUInt32:
      result += WFL::UInt32Size(uint32_value);
      break;
    case kTypeInt64:
      result += WFL::Int64Size(int64_value);
      break;
    case kTypeSInt64:
      result += WFL::SInt64Size(int64_value);
      break;
    case kTypeUInt64:
      result += WFL::UInt64Size(uint64_value);
      break;
    case kTypeFixed32:
    case kTypeSFixed32:
    case kTypeFloat:
      result += 4;
      break;
    case kTypeFixed64:
    case kTypeSFixed64:
    case kTypeDouble:
      result += 8;
      break;
    case kTypeBool:
      result += 1;
      break;
    case kTypeString:
    case kTypeBytes:
      result += WFL::StringSize(*string_value);
      break;
    case kTypeGroup:
      // One tag is already in the result; this adds the end tag. A group is delimited by its tags
      // and has no length prefix.
      result += tag_size + message_value->ByteSizeLong();
      break;
    case kTypeMessage:
      result += is_lazy() ? lazymessage_value->ByteSizeLong() : WFL::MessageSize(*message_value);
      break;
  }
  return result;
}

size_t ExtensionSet::Extension::MessageSetItemByteSize(int number) const {
  // The same test as in the message set writer, so an entry that cannot be an item is both
  // measured and written as an ordinary field.
  if (type != kTypeMessage || is_repeated) return ByteSize(number);
  if (is_cleared()) return 0;
  // Start and end group, type id and message tags: one byte each.
  size_t size = 4 + VarintSize(static_cast<uint32_t>(number));
  size += is_lazy() ? lazymessage_value->ByteSizeLong() : WFL::MessageSize(*message_value);
  return size;
}

size_t ExtensionSet::ByteSize() const {
  size_t total = 0;
  ForEach([&total](int number, const Extension& ext) {
    total += ext.ByteSize(number);
    return true;
  });
  return total;
}

// Sizing pass for the message set format; it belongs with
// InternalSerializeMessageSetWithCachedSizes, as ByteSize belongs with _InternalSerialize. The
// totals differ, so the pairs must not be mixed.
size_t ExtensionSet::MessageSetByteSize() const {
  size_t total = 0;
  ForEach([&total](int number, const Extension& ext) {
    total += ext.MessageSetItemByteSize(number);
    return true;
  });
  return total;
}

// ---------------------------------------------------------------- writing

namespace {

// Writes elements through a raw pointer. `write` gets no stream and cannot make room itself, so
// EnsureSpace runs before each element, and the pointer it returns must replace the old one.
template <typename T, typename W>
uint8_t* WriteElements(const RepeatedField<T>& r, W write, uint8_t* target,
                       io::EpsCopyOutputStream* stream) {
  for (const T& v : r) {
    target = stream->EnsureSpace(target);
    target = write(v, target);
  }
  return target;
}

}  // namespace

// Writes one field and returns the advanced position. The sizes must come from a sizing pass over
// the same, unchanged values. A cleared value writes nothing, matching its size of 0.
uint8_t* ExtensionSet::Extension::InternalSerializeFieldWithCachedSizes(
    const MessageLite* extendee, const ExtensionSet*, int number, uint8_t* target,
    io::EpsCopyOutputStream* stream) const {
  if (is_repeated) {
    return is_packed ? SerializePacked(number, target, stream)
                     : SerializeRepeated(number, target, stream);
  }
  if (is_cleared()) return target;
  return SerializeSingular(extendee, number, target, stream);
}

uint8_t* ExtensionSet::Extension::SerializePacked(int number, uint8_t* target,
                                                  io::EpsCopyOutputStream* stream) const {
  using IO = io::CodedOutputStream;
  // An empty field leaves no trace in the output. The zero comes from PackedByteSize, so a field
  // that was never measured would be dropped here too.
  if (cached_size == 0) return target;
  target = stream->EnsureSpace(target);
  target = WFL::WriteTagToArray(number, WFL::WIRETYPE_LENGTH_DELIMITED, target);
  // The length goes out before the elements and cannot be corrected later. If elements changed
  // after sizing, the prefix would not match the bytes that follow.
  target = IO::WriteVarint32ToArray(static_cast<uint32_t>(cached_size), target);
  switch (type) {
// Makes one case per type: the elements are written back to back without tags, `expr` encoding the
// value v at t and returning the position after it. Signed types with zigzag encoding, fixed-width
// types and floats are converted to unsigned bits first.
#define TESSERA_PACKED(TYPE, member, expr) \
  case TYPE:                               \
    return WriteElements(                  \
        *member, [](auto v, uint8_t* t) { return expr; }, target, stream);
    TESSERA_PACKED(kTypeInt32, repeated_int32_value, WFL::WriteInt32NoTagToArray(v, t))
    TESSERA_PACKED(kTypeEnum, repeated_enum_value, WFL::WriteInt32NoTagToArray(v, t))
    TESSERA_PACKED(kTypeSInt32, repeated_int32_value,
                   WFL::WriteUInt32NoTagToArray(WFL::ZigZagEncode32(v), t))
    TESSERA_PACKED(kTypeUInt32, repeated_uint32_value, WFL::WriteUInt32NoTagToArray(v, t))
    TESSERA_PACKED(kTypeInt64, repeated_int64_value, WFL::WriteInt64NoTagToArray(v, t))
    TESSERA_PACKED(kTypeSInt64, repeated_int64_value,
                   WFL::WriteUInt64NoTagToArray(WFL::ZigZagEncode64(v), t))
    TESSERA_PACKED(kTypeUInt64, repeated_uint64_value, WFL::WriteUInt64NoTagToArray(v, t))
    TESSERA_PACKED(kTypeFixed32, repeated_uint32_value, IO::WriteLittleEndian32ToArray(v, t))
    TESSERA_PACKED(kTypeSFixed32, repeated_int32_value,
                   IO::WriteLittleEndian32ToArray(static_cast<uint32_t>(v), t))
    TESSERA_PACKED(kTypeFloat, repeated_float_value,
                   IO::WriteLittleEndian32ToArray(std::bit_cast<uint32_t>(v), t))
    TESSERA_PACKED(kTypeFixed64, repeated_uint64_value, IO::WriteLittleEndian64ToArray(v, t))
    TESSERA_PACKED(kTypeSFixed64, repeated_int64_value,
                   IO::WriteLittleEndian64ToArray(static_cast<uint64_t>(v), t))
    TESSERA_PACKED(kTypeDouble, repeated_double_value,
                   IO::WriteLittleEndian64ToArray(std::bit_cast<uint64_t>(v), t))
    TESSERA_PACKED(kTypeBool, repeated_bool_value, (*t = v ? 1 : 0, t + 1))
#undef TESSERA_PACKED
    default:
      NonPrimitivePacked();
  }
  return target;
}

uint8_t* ExtensionSet::Extension::SerializeRepeated(int number, uint8_t* target,
                                                    io::EpsCopyOutputStream* stream) const {
  switch (type) {
// Makes one case per scalar type. Unlike the packed form, the writer puts out the tag along with
// each value, so the field number is captured by the lambda.
#define TESSERA_REPEATED(TYPE, member, Name)                                                       \
  case TYPE:                                                                                       \
    return WriteElements(                                                                          \
        *member, [number](auto v, uint8_t* t) { return WFL::Write##Name##ToArray(number, v, t); }, \
        target, stream);
    TESSERA_REPEATED(kTypeInt32, repeated_int32_value, Int32)
    TESSERA_REPEATED(kTypeEnum, repeated_enum_value, Enum)
    TESSERA_REPEATED(kTypeSInt32, repeated_int32_value, SInt32)
    TESSERA_REPEATED(kTypeUInt32, repeated_uint32_value, UInt32)
    TESSERA_REPEATED(kTypeInt64, repeated_int64_value, Int64)
    TESSERA_REPEATED(kTypeSInt64, repeated_int64_value, SInt64)
    TESSERA_REPEATED(kTypeUInt64, repeated_uint64_value, UInt64)
    TESSERA_REPEATED(kTypeFixed32, repeated_uint32_value, Fixed32)
    TESSERA_REPEATED(kTypeSFixed32, repeated_int32_value, SFixed32)
    TESSERA_REPEATED(kTypeFloat, repeated_float_value, Float)
    TESSERA_REPEATED(kTypeFixed64, repeated_uint64_value, Fixed64)
    TESSERA_REPEATED(kTypeSFixed64, repeated_int64_value, SFixed64)
    TESSERA_REPEATED(kTypeDouble, repeated_double_value, Double)
    TESSERA_REPEATED(kTypeBool, repeated_bool_value, Bool)
#undef TESSERA_REPEATED
    case kTypeString:
    case kTypeBytes:
      for (const std::string& s : *repeated_string_value) {
        target = stream->EnsureSpace(target);
        target = stream->WriteString(static_cast<uint32_t>(number), s, target);
      }
      return target;
    case kTypeGroup:
      for (const MessageLite& m : *repeated_message_value) {
        target = WFL::InternalWriteGroup(number, m, target, stream);
      }
      return target;
    case kTypeMessage:
      for (const MessageLite& m : *repeated_message_value) {
        // Uses the size the message cached when it was measured, so nested messages are not
        // measured again at each level.
        target = WFL::InternalWriteMessage(number, m, m.GetCachedSize(), target, stream);
      }
      return target;
  }
  return target;
}

uint8_t* ExtensionSet::Extension::SerializeSingular(const MessageLite* extendee, int number,
                                                    uint8_t* target,
                                                    io::EpsCopyOutputStream* stream) const {
  // One call is enough for a tag and a number. Strings, groups and messages can be longer, so
  // their writers are given the stream to make room themselves.
  target = stream->EnsureSpace(target);
  switch (type) {
    case kTypeInt32:
      return WFL::WriteInt32ToArray(number, int32_value, target);
    case kTypeEnum:
      return WFL::WriteEnumToArray(number, enum_value, target);
    case kTypeSInt32:
      return WFL::WriteSInt32ToArray(number, int32_value, target);
    case kTypeUInt32:
      return WFL::WriteUInt32ToArray(number, uint32_value, target);
    case kTypeInt64:
      return WFL::WriteInt64ToArray(number, int64_value, target);
    case kTypeSInt64:
      return WFL::WriteSInt64ToArray(number, int64_value, target);
    case kTypeUInt64:
      return WFL::WriteUInt64ToArray(number, uint64_value, target);
    case kTypeFixed32:
      return WFL::WriteFixed32ToArray(number, uint32_value, target);
    case kTypeSFixed32:
      return WFL::WriteSFixed32ToArray(number, int32_value, target);
    case kTypeFloat:
      return WFL::WriteFloatToArray(number, float_value, target);
    case kTypeFixed64:
      return WFL::WriteFixed64ToArray(number, uint64_value, target);
    case kTypeSFixed64:
      return WFL::WriteSFixed64ToArray(number, int64_value, target);
    case kTypeDouble:
      return WFL::WriteDoubleToArray(number, double_value, target);
    case kTypeBool:
      return WFL::WriteBoolToArray(number, bool_value, target);
    case kTypeString:
    case kTypeBytes:
      return stream->WriteString(static_cast<uint32_t>(number), *string_value, target);
    case kTypeGroup:
      return WFL::InternalWriteGroup(number, *message_value, target, stream);
    case kTypeMessage:
      if (is_lazy()) {
        return lazymessage_value->WriteMessageToArray(GetPrototypeForLazyMessage(extendee, number),
                                                      number, target, stream);
      }
      return WFL::InternalWriteMessage(number, *message_value, message_value->GetCachedSize(),
                                       target, stream);
  }
  return target;
}

// Writes one message set item: a group numbered 1 that holds the type id as field 2 and the
// message as field 3. A tag byte is the field number shifted left by three plus the wire type, so
// the group starts with 8 + 3 = 0x0B and ends with 8 + 4 = 0x0C.
uint8_t* ExtensionSet::Extension::InternalSerializeMessageSetItemWithCachedSizes(
    const MessageLite* extendee, const ExtensionSet* set, int number, uint8_t* target,
    io::EpsCopyOutputStream* stream) const {
  // An entry that is not a singular message has no item form. It is logged and written as a normal
  // field, for which MessageSetItemByteSize reserved the matching size.
  if (type != kTypeMessage || is_repeated) {
    LOG(WARNING) << "Invalid message set extension.";
    return InternalSerializeFieldWithCachedSizes(extendee, set, number, target, stream);
  }
  if (is_cleared()) return target;
  target = stream->EnsureSpace(target);
  *target++ = 0x0B;  // item: start group 1
  *target++ = 0x10;  // type id: field 2, varint
  target = io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(number), target);
  if (is_lazy()) {
    target = lazymessage_value->WriteMessageToArray(GetPrototypeForLazyMessage(extendee, number), 3,
                                                    target, stream);
  } else {
    target = WFL::InternalWriteMessage(3, *message_value, message_value->GetCachedSize(), target,
                                       stream);
  }
  // Room is asked for again because the message in between may have used up what the first call
  // secured.
  target = stream->EnsureSpace(target);
  *target++ = 0x0C;  // end group 1
  return target;
}

// Writes the extensions numbered from `start` up to but not including `end`, so a caller can place
// ranges between its own fields. With 100 and 200, number 100 is written and 200 is not.
uint8_t* ExtensionSet::_InternalSerialize(const MessageLite* extendee, int start, int end,
                                          uint8_t* target, io::EpsCopyOutputStream* stream) const {
  ForEachFrom(start, [&](int number, const Extension& ext) {
    // Entries come in ascending order, so the first number at or past `end` finishes the walk.
    if (number >= end) return false;
    target = ext.InternalSerializeFieldWithCachedSizes(extendee, this, number, target, stream);
    return true;
  });
  return target;
}

// Writes the entries as message set items in ascending order of number. MessageSetByteSize must
// have run first on the same values, as the cached message sizes are used here.
uint8_t* ExtensionSet::InternalSerializeMessageSetWithCachedSizes(
    const MessageLite* extendee, uint8_t* target, io::EpsCopyOutputStream* stream) const {
  ForEach([&](int number, const Extension& ext) {
    target =
        ext.InternalSerializeMessageSetItemWithCachedSizes(extendee, this, number, target, stream);
    return true;
  });
  return target;
}

}  // namespace internal
}  // namespace tessera
