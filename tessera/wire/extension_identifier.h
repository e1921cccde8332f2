// Typed extension identifiers: the object that generated code defines for
// each extension (its field number, field type, packing and default), and
// the accessors that an extendable class offers for it.
//
//   // In generated code of a schema that extends tessera.FieldOptions:
//   extern const ExtensionIdentifier<::tessera::FieldOptions,
//                                    PrimitiveTypeTraits<bool>, 8, false> is_raw_proto;
//   // In a caller:
//   options.SetExtension(ostrand::is_raw_proto, true);
//   bool raw = options.GetExtension(ostrand::is_raw_proto);
//
// The identifier's extendee type makes a mismatched extension a compile
// error. Its type traits map each accessor onto the untyped ExtensionSet
// operations of the extendee. Identifiers are constant after load (scalar,
// enum and message identifiers are constant-initialised; string identifiers
// construct their default string at load); the accessors act on one message
// and share its thread-safety: one writer at a time.
#ifndef TESSERA_WIRE_EXTENSION_IDENTIFIER_H_
#define TESSERA_WIRE_EXTENSION_IDENTIFIER_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "keel/log/check.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/wire/extension_set.h"

namespace tessera {
namespace internal {

// The container of a repeated extension that must exist (element access by
// index).
template <typename RepeatedType>
RepeatedType* ExistingRepeated(int number, ExtensionSet* set) {
  // Null is passed as the fallback so that an absent extension can be told from a present one. The
  // CHECK catches absence alone; whether the index lies within an existing container is left to
  // that container.
  const void* raw = set->GetRawRepeatedField(number, nullptr);
  CHECK(raw != nullptr) << "Index out-of-bounds (field is empty).";
  // The getter returns a const pointer, but the caller handed in a mutable set, so its container
  // may be written to. The cast from void is unchecked: `RepeatedType` must be the container type
  // that the set keeps for this number.
  return const_cast<RepeatedType*>(static_cast<const RepeatedType*>(raw));
}

// Singular numbers and bools.
template <typename T>
struct PrimitiveTypeTraits {
  using ConstType = T;
  using StorageType = T;
  // One branch survives for a given T and the others are discarded at compile time. The
  // identifier's default travels along on each read, and the set answers with it when the
  // extension is absent: for the `is_raw_proto` example above the call becomes GetBool(8, false).
  static T Get(int number, const ExtensionSet& set, T default_value) {
    if constexpr (std::is_same_v<T, int32_t>) return set.GetInt32(number, default_value);
    if constexpr (std::is_same_v<T, int64_t>) return set.GetInt64(number, default_value);
    if constexpr (std::is_same_v<T, uint32_t>) return set.GetUInt32(number, default_value);
    if constexpr (std::is_same_v<T, uint64_t>) return set.GetUInt64(number, default_value);
    if constexpr (std::is_same_v<T, float>) return set.GetFloat(number, default_value);
    if constexpr (std::is_same_v<T, double>) return set.GetDouble(number, default_value);
    if constexpr (std::is_same_v<T, bool>) return set.GetBool(number, default_value);
  }
  // The field type has to be passed beside T, because T alone does not fix the wire encoding: an
  // int32_t may belong to an int32, sint32 or sfixed32 field, and each is written differently.
  static void Set(int number, uint8_t field_type, T value, ExtensionSet* set) {
    if constexpr (std::is_same_v<T, int32_t>) set->SetInt32(number, field_type, value, nullptr);
    if constexpr (std::is_same_v<T, int64_t>) set->SetInt64(number, field_type, value, nullptr);
    if constexpr (std::is_same_v<T, uint32_t>) set->SetUInt32(number, field_type, value, nullptr);
    if constexpr (std::is_same_v<T, uint64_t>) set->SetUInt64(number, field_type, value, nullptr);
    if constexpr (std::is_same_v<T, float>) set->SetFloat(number, field_type, value, nullptr);
    if constexpr (std::is_same_v<T, double>) set->SetDouble(number, field_type, value, nullptr);
    if constexpr (std::is_same_v<T, bool>) set->SetBool(number, field_type, value, nullptr);
  }
};

// Repeated numbers and bools.
template <typename T>
struct RepeatedPrimitiveTypeTraits {
  using ConstType = T;
  using StorageType = bool;  // repeated extensions have no default
  using RepeatedType = RepeatedField<T>;
  // Goes through GetRepeated, so for an absent extension the index is applied to the shared empty
  // container, where no index is valid.
  static T Get(int number, const ExtensionSet& set, int index) {
    return GetRepeated(number, set).Get(index);
  }
  // Replaces an element that exists and does not grow the field; elements are first made with Add.
  // On an absent extension ExistingRepeated stops the process.
  static void Set(int number, int index, T value, ExtensionSet* set) {
    ExistingRepeated<RepeatedType>(number, set)->Set(index, value);
  }
  // Type and packing come with each call, since this may be the one that creates the container.
  static void Add(int number, uint8_t field_type, bool packed, T value, ExtensionSet* set) {
    MutableRepeated(number, field_type, packed, set)->Add(value);
  }
  static const RepeatedType& GetRepeated(int number, const ExtensionSet& set) {
    // Stands in for an absent extension, so that readers can loop over the result without asking
    // for presence first. It is created once, even under concurrent first calls, and is not
    // deleted, so a reference to it stays valid until the process ends.
    static const RepeatedType* const kEmpty = new RepeatedType();
    return *static_cast<const RepeatedType*>(set.GetRawRepeatedField(number, kEmpty));
  }
  // In contrast to GetRepeated this changes the set: an absent extension gets a container of its
  // own, which the set keeps. The cast holds as long as T matches the field type passed along,
  // because the set itself returns an untyped pointer.
  static RepeatedType* MutableRepeated(int number, uint8_t field_type, bool packed,
                                       ExtensionSet* set) {
    return static_cast<RepeatedType*>(
        set->MutableRawRepeatedField(number, field_type, packed, nullptr));
  }
};

// Singular enums; `is_valid` is the enum's validity function. Setting a
// value outside a closed enum is a caller's mistake that the set stores as
// given (the parser never produces one).
template <typename E, bool (*is_valid)(int)>
struct EnumTypeTraits {
  using ConstType = E;
  using StorageType = E;
  // The set stores enums as int, so the default is converted on the way in and the result on the
  // way out. Neither Get nor Set calls `is_valid`, so a stored number that the enum does not name
  // comes back as an E without a name.
  static E Get(int number, const ExtensionSet& set, E default_value) {
    return static_cast<E>(set.GetEnum(number, static_cast<int>(default_value)));
  }
  static void Set(int number, uint8_t field_type, E value, ExtensionSet* set) {
    set->SetEnum(number, field_type, static_cast<int>(value), nullptr);
  }
};

// Repeated enums. The container is a RepeatedField<int>, not one of E, and whoever takes it whole
// through GetRepeated or MutableRepeated works with plain ints. The accessors for single elements
// do the conversion themselves.
template <typename E, bool (*is_valid)(int)>
struct RepeatedEnumTypeTraits {
  using ConstType = E;
  using StorageType = bool;
  using RepeatedType = RepeatedField<int>;
  // Asks the set for the element directly, without the empty container that GetRepeated falls back
  // on, so the extension must be present and the index in range.
  static E Get(int number, const ExtensionSet& set, int index) {
    return static_cast<E>(set.GetRepeatedEnum(number, index));
  }
  // The element must exist, as for repeated numbers. The cast to int matches the container's
  // element type.
  static void Set(int number, int index, E value, ExtensionSet* set) {
    ExistingRepeated<RepeatedType>(number, set)->Set(index, static_cast<int>(value));
  }
  static void Add(int number, uint8_t field_type, bool packed, E value, ExtensionSet* set) {
    set->AddEnum(number, field_type, packed, static_cast<int>(value), nullptr);
  }
  static const RepeatedType& GetRepeated(int number, const ExtensionSet& set) {
    static const RepeatedType* const kEmpty = new RepeatedType();
    return *static_cast<const RepeatedType*>(set.GetRawRepeatedField(number, kEmpty));
  }
  static RepeatedType* MutableRepeated(int number, uint8_t field_type, bool packed,
                                       ExtensionSet* set) {
    return static_cast<RepeatedType*>(
        set->MutableRawRepeatedField(number, field_type, packed, nullptr));
  }
};

// Singular strings and bytes.
struct StringTypeTraits {
  using ConstType = const std::string&;
  using StorageType = std::string;
  // Returns a reference either into the set or to `default_value` itself, so the default must
  // outlive the result. GetExtension passes the string held by the identifier, which meets this; a
  // temporary would leave the caller with a dangling reference.
  static const std::string& Get(int number, const ExtensionSet& set,
                                const std::string& default_value) {
    return set.GetString(number, default_value);
  }
  // Taken by value and moved on, so a caller that passes a temporary pays for no copy here.
  static void Set(int number, uint8_t field_type, std::string value, ExtensionSet* set) {
    set->SetString(number, field_type, std::move(value), nullptr);
  }
  // Serves to edit the string in place. The set keeps ownership, so the pointer must not be
  // deleted or used after the set is gone.
  static std::string* Mutable(int number, uint8_t field_type, ExtensionSet* set) {
    return set->MutableString(number, field_type, nullptr);
  }
};

// Repeated strings and bytes. There are two ways to add: one returns the new string for the caller
// to fill, the other takes a finished value. They back the two forms of AddExtension, with and
// without a value.
struct RepeatedStringTypeTraits {
  using ConstType = const std::string&;
  using StorageType = bool;
  using RepeatedType = RepeatedPtrField<std::string>;
  static const std::string& Get(int number, const ExtensionSet& set, int index) {
    return set.GetRepeatedString(number, index);
  }
  // Assigns over an existing element, keeping its place in the container.
  static void Set(int number, int index, std::string value, ExtensionSet* set) {
    *ExistingRepeated<RepeatedType>(number, set)->Mutable(index) = std::move(value);
  }
  // Reaches an existing element and does not create one, in contrast to Mutable of a singular
  // string.
  static std::string* Mutable(int number, int index, ExtensionSet* set) {
    return ExistingRepeated<RepeatedType>(number, set)->Mutable(index);
  }
  static std::string* Add(int number, uint8_t field_type, ExtensionSet* set) {
    return set->AddString(number, field_type, nullptr);
  }
  // The packing flag is accepted so that the signature fits the call made by AddExtension, and is
  // then ignored: packing exists for numbers, bools and enums, while strings are written one by
  // one with their lengths.
  static void Add(int number, uint8_t field_type, bool, std::string value, ExtensionSet* set) {
    *set->AddString(number, field_type, nullptr) = std::move(value);
  }
  static const RepeatedType& GetRepeated(int number, const ExtensionSet& set) {
    static const RepeatedType* const kEmpty = new RepeatedType();
    return *static_cast<const RepeatedType*>(set.GetRawRepeatedField(number, kEmpty));
  }
  // The flag is passed on here because the set has one call for containers of all kinds.
  static RepeatedType* MutableRepeated(int number, uint8_t field_type, bool packed,
                                       ExtensionSet* set) {
    return static_cast<RepeatedType*>(
        set->MutableRawRepeatedField(number, field_type, packed, nullptr));
  }
};

// Singular messages and groups. The default is the value type's default
// instance.
template <typename M>
struct MessageTypeTraits {
  using ConstType = const M&;
  using StorageType = const M*;
  // The default is dereferenced before the set is asked, so it must not be null even when the
  // extension is present. A message identifier therefore needs the constructor that takes a
  // default; the one with just a number would leave a null pointer.
  static const M& Get(int number, const ExtensionSet& set, const M* default_value) {
    // The set knows its messages by their base class, and the downcast is unchecked. It is right
    // as long as this number is used with M throughout, which going through the one identifier
    // ensures.
    return static_cast<const M&>(set.GetMessage(number, *default_value));
  }
  // The default instance tells the untyped set which class to create when the extension is absent.
  // These traits have no Set: a singular message is changed through this pointer, and SetExtension
  // on such an identifier does not compile once it is called.
  static M* Mutable(int number, uint8_t field_type, ExtensionSet* set) {
    return static_cast<M*>(set->MutableMessage(number, field_type, M::default_instance(), nullptr));
  }
  // The caller owns the result (on the heap); null when absent.
  static M* Release(int number, ExtensionSet* set) {
    return static_cast<M*>(set->ReleaseMessage(number, M::default_instance()));
  }
};

// Repeated messages. Elements are added empty and then filled through the returned pointer; there
// is no Set and no Add that takes a value, so those accessor forms do not compile for such an
// identifier.
template <typename M>
struct RepeatedMessageTypeTraits {
  using ConstType = const M&;
  using StorageType = bool;
  using RepeatedType = RepeatedPtrField<M>;
  static const M& Get(int number, const ExtensionSet& set, int index) {
    return static_cast<const M&>(set.GetRepeatedMessage(number, index));
  }
  // The element must exist already; Add is what makes new ones.
  static M* Mutable(int number, int index, ExtensionSet* set) {
    return static_cast<M*>(set->MutableRepeatedMessage(number, index));
  }
  // The new element belongs to the set, and the default instance again supplies its class.
  static M* Add(int number, uint8_t field_type, ExtensionSet* set) {
    return static_cast<M*>(set->AddMessage(number, field_type, M::default_instance(), nullptr));
  }
  static const RepeatedType& GetRepeated(int number, const ExtensionSet& set) {
    // The set keeps messages as RepeatedPtrField<MessageLite>, which has the
    // layout of every RepeatedPtrField.
    static const RepeatedPtrField<MessageLite>* const kEmpty = new RepeatedPtrField<MessageLite>();
    // The set's own container and the fallback above are both of the MessageLite kind, so a single
    // cast serves either. It depends on that shared layout: a RepeatedPtrField whose layout varied
    // with its element type would break it.
    return *reinterpret_cast<const RepeatedType*>(set.GetRawRepeatedField(number, kEmpty));
  }
  static RepeatedType* MutableRepeated(int number, uint8_t field_type, bool packed,
                                       ExtensionSet* set) {
    // The same layout assumption, this time for writing. Elements added through the result have to
    // be of class M, as the other accessors cast them back to M unchecked.
    return reinterpret_cast<RepeatedType*>(
        set->MutableRawRepeatedField(number, field_type, packed, nullptr));
  }
};

// One extension of ExtendeeType: number, field type (1..18), packing and
// default value.
template <typename ExtendeeType, typename TypeTraitsType, uint8_t field_type, bool is_packed>
class ExtensionIdentifier {
 public:
  using TypeTraits = TypeTraitsType;
  using Extendee = ExtendeeType;
  // Field type and packing are part of the C++ type, so an accessor deduces them from its argument
  // and hands them to the traits as constants. The number is an ordinary member: two bool
  // extensions of one class, say 8 and 9, with equal type and packing, share a C++ type and one
  // set of instantiated accessors.
  static constexpr uint8_t kFieldType = field_type;
  static constexpr bool kIsPacked = is_packed;

  // Repeated extensions have no default.
  explicit constexpr ExtensionIdentifier(int number) : number_(number), default_value_() {}
  // D is deduced from the argument, so it may differ from the stored type: a string identifier can
  // be given a literal and builds its std::string from it. StorageType applies where nothing can
  // be deduced, as for an argument of {}.
  template <typename D = typename TypeTraits::StorageType>
  constexpr ExtensionIdentifier(int number, D default_value)
      : number_(number), default_value_(std::move(default_value)) {}
  // References to `default_value_` are handed out to callers, so an identifier must stay where it
  // is; one read through a short-lived copy could leave such a reference dangling.
  ExtensionIdentifier(const ExtensionIdentifier&) = delete;
  ExtensionIdentifier& operator=(const ExtensionIdentifier&) = delete;

  constexpr int number() const { return number_; }
  // Returned by reference because StringTypeTraits::Get may pass that very reference on to its
  // caller.
  const typename TypeTraits::StorageType& default_value() const { return default_value_; }

 private:
  // The key under which the set finds the extension. The set itself knows nothing of the
  // identifier, so two identifiers of one class with the same number would reach the same entry.
  const int number_;
  // What is kept depends on the traits: the number, bool or enum itself, an owned string, a
  // pointer to a message that is not owned, or for repeated extensions a bool that carries no
  // meaning.
  const typename TypeTraits::StorageType default_value_;
};

}  // namespace internal
}  // namespace tessera

// The extension accessors of an extendable class whose ExtensionSet member
// is `set_member`. Every accessor takes an identifier of this class.
#define TESSERA_EXTENSION_ACCESSORS(CLASSNAME, set_member)                                       \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  using ExtensionIdentifierOf_ =                                                                 \
      ::tessera::internal::ExtensionIdentifier<CLASSNAME, TypeTraits, kFt, kPacked>;             \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  bool HasExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) const {          \
    return set_member.Has(id.number());                                                          \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  void ClearExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) {              \
    set_member.ClearExtension(id.number());                                                      \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  int ExtensionSize(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) const {          \
    return set_member.ExtensionSize(id.number());                                                \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  typename TypeTraits::ConstType GetExtension(                                                   \
      const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) const {                        \
    return TypeTraits::Get(id.number(), set_member, id.default_value());                         \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  typename TypeTraits::ConstType GetExtension(                                                   \
      const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id, int index) const {             \
    return TypeTraits::Get(id.number(), set_member, index);                                      \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  auto MutableExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) {            \
    return TypeTraits::Mutable(id.number(), kFt, &set_member);                                   \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  auto MutableExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id, int index) { \
    return TypeTraits::Mutable(id.number(), index, &set_member);                                 \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked, typename V>                          \
  void SetExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id, V&& value) {     \
    TypeTraits::Set(id.number(), kFt, std::forward<V>(value), &set_member);                      \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked, typename V>                          \
  void SetExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id, int index,       \
                    V&& value) {                                                                 \
    TypeTraits::Set(id.number(), index, std::forward<V>(value), &set_member);                    \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  auto AddExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) {                \
    return TypeTraits::Add(id.number(), kFt, &set_member);                                       \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked, typename V>                          \
  void AddExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id, V&& value) {     \
    TypeTraits::Add(id.number(), kFt, kPacked, std::forward<V>(value), &set_member);             \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  const typename TypeTraits::RepeatedType& GetRepeatedExtension(                                 \
      const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) const {                        \
    return TypeTraits::GetRepeated(id.number(), set_member);                                     \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  typename TypeTraits::RepeatedType* MutableRepeatedExtension(                                   \
      const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) {                              \
    return TypeTraits::MutableRepeated(id.number(), kFt, kPacked, &set_member);                  \
  }                                                                                              \
  template <typename TypeTraits, uint8_t kFt, bool kPacked>                                      \
  auto ReleaseExtension(const ExtensionIdentifierOf_<TypeTraits, kFt, kPacked>& id) {            \
    return TypeTraits::Release(id.number(), &set_member);                                        \
  }

#endif  // TESSERA_WIRE_EXTENSION_IDENTIFIER_H_
