// The base of every full (reflective) message class, and the reflection
// object that reads and writes any field of such a message by descriptor.
//
// A full message is a MessageLite whose metadata word holds, once it has
// unknown fields, a container {arena, UnknownFieldSet}, and which adds one
// virtual operation, GetMetadata (its descriptor and reflection). Generated
// classes implement every operation themselves; the defaults given here
// (clear, initialization check, size, parse and serialize through
// reflection) serve messages laid out at run time.
//
// ZeroFieldsBase is the base of message types without fields: everything
// they parse is kept as unknown fields and written back unchanged.
//
// Reflection: one immutable object per message type, shared by all threads.
// Its accessors take no lock; a message belongs to one writing thread at a
// time, and reading one message from several threads is safe while nobody
// writes it. Misuse (a field of another type, a repeated field given to a
// singular accessor, the wrong value kind) ends the process with the fixed
// usage-error report; nothing is returned in an error state.
//
// MessageFactory: makes prototypes (default instances) of message types by
// descriptor. The generated factory knows every compiled-in type and is safe
// from any thread.

#ifndef TESSERA_REFLECTION_MESSAGE_H_
#define TESSERA_REFLECTION_MESSAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/base/call_once.h"
#include "keel/cord/cord.h"
#include "tessera/wire/message_lite.h"

namespace tessera {

class Arena;
class Descriptor;
class DescriptorPool;
class EnumDescriptor;
class EnumValueDescriptor;
class FieldDescriptor;
class MapIterator;
class MapKey;
class MapValueConstRef;
class MapValueRef;
class Message;
class MessageFactory;
class OneofDescriptor;
class Reflection;
class UnknownFieldSet;
template <typename T>
class RepeatedField;
template <typename T>
class RepeatedPtrField;
template <typename T, typename Enable>
class RepeatedFieldRef;
template <typename T, typename Enable>
class MutableRepeatedFieldRef;

namespace internal {
class ExtensionSet;
class LazyField;
class MapFieldBase;
class ReflectionOps;
class RepeatedFieldAccessor;
class StringPieceField;
class TcParser;
struct TcParseTableBase;
class WeakFieldMap;
class DynamicMapField;
class MapFieldAccessor;
class MapKeySorter;
class ReflectionAccessor;
class ReflectionTestPeer;
class WireFormat;
class TextPlan;
class WirePlan;
struct DescriptorTable;
}  // namespace internal

// What GetMetadata returns; both pointers are owned by the descriptor pool
// (the reflection by whoever built the type's layout).
struct Metadata {
  const Descriptor* descriptor;
  const Reflection* reflection;
};

namespace internal {

// Where one message type keeps its fields: the layout that the schema
// compiler emits for generated classes and the dynamic-message factory
// computes for types built at run time. Offsets of -1 stand for absent
// parts.
struct ReflectionSchema {
  const Message* default_instance;
  // One word per field index, then one per oneof: bit 31 = split, bit 0 of
  // string and message words a flag (inlined string, eagerly verified lazy
  // message); members of a real oneof share the word of their oneof.
  const uint32_t* offsets;
  // Per field index; 0xFFFFFFFF = no has-bit.
  const uint32_t* has_bit_indices;
  int32_t has_bits_offset;
  int32_t metadata_offset;
  int32_t extensions_offset;
  int32_t oneof_case_offset;
  int32_t object_size;
  int32_t weak_field_map_offset;
  const uint32_t* inlined_string_indices;
  int32_t inlined_string_donated_offset;
  int32_t split_offset;
  int32_t sizeof_split;

  bool HasHasbits() const { return has_bits_offset != -1; }
  bool HasExtensionSet() const { return extensions_offset != -1; }
  bool HasWeakFields() const { return weak_field_map_offset > 0; }
  bool IsSplit() const { return split_offset != -1; }
  bool HasInlinedString() const { return inlined_string_donated_offset != -1; }
  uint32_t HasBitIndex(int field_index) const {
    return has_bits_offset == -1 ? 0xFFFFFFFFu : has_bit_indices[field_index];
  }
};

}  // namespace internal

// The reflection object of one message type (see the file comment).
class Reflection final {
 public:
  // `pool` null: the generated pool; `factory` makes sub-messages.
  Reflection(const Descriptor* descriptor, const internal::ReflectionSchema& schema,
             const DescriptorPool* pool, MessageFactory* factory);
  Reflection(const Reflection&) = delete;
  Reflection& operator=(const Reflection&) = delete;
  ~Reflection();

  const Descriptor* descriptor() const { return descriptor_; }
  MessageFactory* GetMessageFactory() const { return message_factory_; }

  // ---- the message as a whole
  const UnknownFieldSet& GetUnknownFields(const Message& message) const;
  UnknownFieldSet* MutableUnknownFields(Message* message) const;
  // Bytes used by the message, its heap parts and its sub-messages.
  size_t SpaceUsedLong(const Message& message) const;
  // The set fields in field-number order: declared fields, weak fields and
  // extensions the pool knows. The default instance lists nothing.
  void ListFields(const Message& message, std::vector<const FieldDescriptor*>* output) const;
  // Exchanges the contents; both must be of this reflection's class. Across
  // arenas the contents are copied, each message staying on its arena.
  void Swap(Message* lhs, Message* rhs) const;

  // ---- presence
  bool HasField(const Message& message, const FieldDescriptor* field) const;
  int FieldSize(const Message& message, const FieldDescriptor* field) const;
  void ClearField(Message* message, const FieldDescriptor* field) const;
  void RemoveLast(Message* message, const FieldDescriptor* field) const;
  bool HasOneof(const Message& message, const OneofDescriptor* oneof) const;
  void ClearOneof(Message* message, const OneofDescriptor* oneof) const;
  // The set member, or null.
  const FieldDescriptor* GetOneofFieldDescriptor(const Message& message,
                                                 const OneofDescriptor* oneof) const;

  // ---- singular fields
  int32_t GetInt32(const Message& message, const FieldDescriptor* field) const;
  int64_t GetInt64(const Message& message, const FieldDescriptor* field) const;
  uint32_t GetUInt32(const Message& message, const FieldDescriptor* field) const;
  uint64_t GetUInt64(const Message& message, const FieldDescriptor* field) const;
  float GetFloat(const Message& message, const FieldDescriptor* field) const;
  double GetDouble(const Message& message, const FieldDescriptor* field) const;
  bool GetBool(const Message& message, const FieldDescriptor* field) const;
  std::string GetString(const Message& message, const FieldDescriptor* field) const;
  // The stored string itself, or `scratch` refilled with the value.
  const std::string& GetStringReference(const Message& message, const FieldDescriptor* field,
                                        std::string* scratch) const;
  keel::Cord GetCord(const Message& message, const FieldDescriptor* field) const;
  // A placeholder value for a number the enum does not define.
  const EnumValueDescriptor* GetEnum(const Message& message, const FieldDescriptor* field) const;
  int GetEnumValue(const Message& message, const FieldDescriptor* field) const;
  // The sub-message, or the prototype of its type when there is none.
  // `factory` null: this reflection's factory.
  const Message& GetMessage(const Message& message, const FieldDescriptor* field,
                            MessageFactory* factory = nullptr) const;

  void SetInt32(Message* message, const FieldDescriptor* field, int32_t value) const;
  void SetInt64(Message* message, const FieldDescriptor* field, int64_t value) const;
  void SetUInt32(Message* message, const FieldDescriptor* field, uint32_t value) const;
  void SetUInt64(Message* message, const FieldDescriptor* field, uint64_t value) const;
  void SetFloat(Message* message, const FieldDescriptor* field, float value) const;
  void SetDouble(Message* message, const FieldDescriptor* field, double value) const;
  void SetBool(Message* message, const FieldDescriptor* field, bool value) const;
  void SetString(Message* message, const FieldDescriptor* field, std::string value) const;
  void SetString(Message* message, const FieldDescriptor* field, const keel::Cord& value) const;
  void SetEnum(Message* message, const FieldDescriptor* field,
               const EnumValueDescriptor* value) const;
  // A closed enum keeps a number it does not define as an unknown varint.
  void SetEnumValue(Message* message, const FieldDescriptor* field, int value) const;
  // The sub-message, created (on the message's arena) when absent.
  Message* MutableMessage(Message* message, const FieldDescriptor* field,
                          MessageFactory* factory = nullptr) const;
  // The field takes `sub_message` (null clears it): adopted when it is on
  // the heap or on the message's arena, else copied.
  void SetAllocatedMessage(Message* message, Message* sub_message,
                           const FieldDescriptor* field) const;
  // As above without arena checks: `sub_message` must live on the
  // message's arena (or both on the heap).
  void UnsafeArenaSetAllocatedMessage(Message* message, Message* sub_message,
                                      const FieldDescriptor* field) const;
  // Detaches the sub-message without copying it (null when absent).
  Message* UnsafeArenaReleaseMessage(Message* message, const FieldDescriptor* field,
                                     MessageFactory* factory = nullptr) const;
  // Detaches the sub-message; the caller owns the result, which is on the
  // heap (a copy when the message is on an arena).
  Message* ReleaseMessage(Message* message, const FieldDescriptor* field,
                          MessageFactory* factory = nullptr) const;

  // ---- repeated fields (indexes are not checked: 0 <= index < FieldSize)
  int32_t GetRepeatedInt32(const Message& message, const FieldDescriptor* field, int index) const;
  int64_t GetRepeatedInt64(const Message& message, const FieldDescriptor* field, int index) const;
  uint32_t GetRepeatedUInt32(const Message& message, const FieldDescriptor* field, int index) const;
  uint64_t GetRepeatedUInt64(const Message& message, const FieldDescriptor* field, int index) const;
  float GetRepeatedFloat(const Message& message, const FieldDescriptor* field, int index) const;
  double GetRepeatedDouble(const Message& message, const FieldDescriptor* field, int index) const;
  bool GetRepeatedBool(const Message& message, const FieldDescriptor* field, int index) const;
  std::string GetRepeatedString(const Message& message, const FieldDescriptor* field,
                                int index) const;
  const std::string& GetRepeatedStringReference(const Message& message,
                                                const FieldDescriptor* field, int index,
                                                std::string* scratch) const;
  keel::Cord GetRepeatedStringAsCord(const Message& message, const FieldDescriptor* field,
                                     int index) const;
  const EnumValueDescriptor* GetRepeatedEnum(const Message& message, const FieldDescriptor* field,
                                             int index) const;
  int GetRepeatedEnumValue(const Message& message, const FieldDescriptor* field, int index) const;
  const Message& GetRepeatedMessage(const Message& message, const FieldDescriptor* field,
                                    int index) const;

  void AddInt32(Message* message, const FieldDescriptor* field, int32_t value) const;
  void AddInt64(Message* message, const FieldDescriptor* field, int64_t value) const;
  void AddUInt32(Message* message, const FieldDescriptor* field, uint32_t value) const;
  void AddUInt64(Message* message, const FieldDescriptor* field, uint64_t value) const;
  void AddFloat(Message* message, const FieldDescriptor* field, float value) const;
  void AddDouble(Message* message, const FieldDescriptor* field, double value) const;
  void AddBool(Message* message, const FieldDescriptor* field, bool value) const;
  void AddString(Message* message, const FieldDescriptor* field, std::string value) const;
  void AddStringFromCord(Message* message, const FieldDescriptor* field,
                         const keel::Cord& value) const;
  void AddEnum(Message* message, const FieldDescriptor* field,
               const EnumValueDescriptor* value) const;
  void AddEnumValue(Message* message, const FieldDescriptor* field, int value) const;
  // A new last element: a cleared one kept for reuse, else a new message
  // of the type of the first element (or of the factory's prototype).
  Message* AddMessage(Message* message, const FieldDescriptor* field,
                      MessageFactory* factory = nullptr) const;

  // Typed views of repeated numeric fields (T: int32_t, int64_t, uint32_t,
  // uint64_t, float, double, bool; int32_t also serves enums).
  template <typename T>
  const RepeatedField<T>& GetRepeatedField(const Message& message,
                                           const FieldDescriptor* field) const;
  template <typename T>
  RepeatedField<T>* MutableRepeatedField(Message* message, const FieldDescriptor* field) const;

  // References to a repeated field of any kind (tessera/reflection/reflection.h).
  template <typename T>
  RepeatedFieldRef<T, void> GetRepeatedFieldRef(const Message& message,
                                                const FieldDescriptor* field) const;
  template <typename T>
  MutableRepeatedFieldRef<T, void> GetMutableRepeatedFieldRef(Message* message,
                                                              const FieldDescriptor* field) const;

  // ---- map fields (tessera/reflection/map_field.h)
  // Looks `key` up; fills `value` and answers true when present.
  bool LookupMapValue(const Message& message, const FieldDescriptor* field, const MapKey& key,
                      MapValueConstRef* value) const;
  MapIterator MapBegin(Message* message, const FieldDescriptor* field) const;
  MapIterator MapEnd(Message* message, const FieldDescriptor* field) const;
  int MapSize(const Message& message, const FieldDescriptor* field) const;

  // ---- extensions
  // The extension of this type with `number` in this reflection's pool, or
  // null (also for a type without extension ranges).
  const FieldDescriptor* FindKnownExtensionByNumber(int number) const;
  const FieldDescriptor* FindKnownExtensionByName(std::string_view name) const;

  // ---- laziness and storage of a field (for the wire format and tables)
  bool IsLazyExtension(const Message& message, const FieldDescriptor* field) const;
  bool IsLazilyVerifiedLazyField(const FieldDescriptor* field) const;
  bool IsEagerlyVerifiedLazyField(const FieldDescriptor* field) const;
  bool IsLazyField(const FieldDescriptor* field) const;
  bool IsInlined(const FieldDescriptor* field) const;

  // The reflective parse table of the type, built once on first use.
  const internal::TcParseTableBase* GetTcParseTable() const;
  // The reflective wire format's plan of the type (null when it has none),
  // built once on first use.
  const internal::WirePlan* GetWirePlan() const {
    if (wire_plan_built_.load(std::memory_order_acquire)) return wire_plan_;
    return BuildWirePlan();
  }
  // The text printer's plan of the type (null when it has none), built
  // once on first use.
  const internal::TextPlan* GetTextPlan() const {
    if (text_plan_built_.load(std::memory_order_acquire)) return text_plan_;
    return BuildTextPlan();
  }
  // The schema (layout) of the type.
  const internal::ReflectionSchema& schema() const { return schema_; }

 private:
  template <typename T, typename Enable>
  friend class RepeatedFieldRef;
  template <typename T, typename Enable>
  friend class MutableRepeatedFieldRef;
  friend class Message;
  friend class MapIterator;
  friend class internal::DynamicMapField;
  friend class internal::MapFieldAccessor;
  friend class internal::MapKeySorter;
  friend class internal::ReflectionAccessor;
  friend class internal::ReflectionOps;
  friend class internal::TcParser;
  friend class internal::WeakFieldMap;
  friend class internal::ReflectionTestPeer;
  friend class DynamicMessage;
  friend class internal::WireFormat;
  friend class internal::WirePlan;
  friend class internal::TextPlan;
  friend struct internal::TcParseTableBase;

  // The parts of SpaceUsedLong: one field beyond the object itself.
  size_t RepeatedFieldSpaceUsed(const Message& message, const FieldDescriptor* field) const;
  size_t RepeatedStringSpaceUsed(const void* raw, const FieldDescriptor* field) const;
  size_t SingularFieldSpaceUsed(const Message& message, const FieldDescriptor* field) const;
  size_t SingularStringSpaceUsed(const Message& message, const FieldDescriptor* field) const;

  // Locating fields.
  uint32_t OffsetWord(const FieldDescriptor* field) const;
  uint32_t GetFieldOffset(const FieldDescriptor* field) const;
  bool IsSplit(const FieldDescriptor* field) const;
  template <typename T>
  const T& GetRaw(const Message& message, const FieldDescriptor* field) const;
  template <typename T>
  T* MutableRaw(Message* message, const FieldDescriptor* field) const;
  const void* GetRawNonOneof(const Message& message, const FieldDescriptor* field) const;
  void* MutableRawNonOneof(Message* message, const FieldDescriptor* field) const;
  void* MutableSplitBlock(Message* message) const;
  const void* GetRawRepeatedField(const Message& message, const FieldDescriptor* field,
                                  int cpp_type, int ctype, const Descriptor* message_type) const;
  void* MutableRawRepeatedField(Message* message, const FieldDescriptor* field, int cpp_type,
                                int ctype, const Descriptor* message_type) const;
  const void* RepeatedFieldData(const Message& message, const FieldDescriptor* field, int cpp_type,
                                const Descriptor* message_type) const;
  void* RepeatedFieldData(Message* message, const FieldDescriptor* field, int cpp_type,
                          const Descriptor* message_type) const;
  const internal::RepeatedFieldAccessor* RepeatedFieldAccessor(const FieldDescriptor* field) const;

  const internal::InternalMetadata& GetInternalMetadata(const Message& message) const;
  internal::InternalMetadata* MutableInternalMetadata(Message* message) const;
  const internal::ExtensionSet& GetExtensionSet(const Message& message) const;
  internal::ExtensionSet* MutableExtensionSet(Message* message) const;
  const internal::WeakFieldMap& GetWeakFieldMap(const Message& message) const;
  internal::WeakFieldMap* MutableWeakFieldMap(Message* message) const;

  // Presence.
  bool HasBit(const Message& message, const FieldDescriptor* field) const;
  void SetBit(Message* message, const FieldDescriptor* field) const;
  void ClearBit(Message* message, const FieldDescriptor* field) const;
  uint32_t GetOneofCase(const Message& message, const OneofDescriptor* oneof) const;
  uint32_t* MutableOneofCase(Message* message, const OneofDescriptor* oneof) const;
  bool HasOneofField(const Message& message, const FieldDescriptor* field) const;
  void SetOneofCase(Message* message, const FieldDescriptor* field) const;
  void ClearOneofField(Message* message, const FieldDescriptor* field) const;
  // Records the field as present and returns its writable storage.
  void* MutableField(Message* message, const FieldDescriptor* field) const;
  template <typename T>
  void SetField(Message* message, const FieldDescriptor* field, const T& value) const;
  template <typename T>
  void AddField(Message* message, const FieldDescriptor* field, const T& value) const;
  template <typename T>
  const T& GetRepeatedFieldValue(const Message& message, const FieldDescriptor* field,
                                 int index) const;
  void SetStringWord(Message* message, const FieldDescriptor* field, uint64_t word) const;

  const internal::WirePlan* BuildWirePlan() const;
  const internal::TextPlan* BuildTextPlan() const;

  // Swapping.
  void SwapInPlace(Message* lhs, Message* rhs) const;
  void SwapFieldShallow(Message* lhs, Message* rhs, const FieldDescriptor* field) const;
  void SwapOneof(Message* lhs, Message* rhs, const OneofDescriptor* oneof) const;

  // Messages.
  const Message* GetDefaultMessageInstance(const FieldDescriptor* field) const;
  internal::LazyField* MutableLazyField(Message* message, const FieldDescriptor* field) const;
  const internal::LazyField* GetLazyField(const Message& message,
                                          const FieldDescriptor* field) const;
  const internal::MapFieldBase* GetMapData(const Message& message,
                                           const FieldDescriptor* field) const;
  internal::MapFieldBase* MutableMapData(Message* message, const FieldDescriptor* field) const;

  bool IsDefaultInstance(const Message& message) const {
    return &message == schema_.default_instance;
  }

  const Descriptor* const descriptor_;
  const internal::ReflectionSchema schema_;
  const DescriptorPool* const descriptor_pool_;
  MessageFactory* const message_factory_;
  // Field walks stop here: the index of the last field that is not weak.
  int last_non_weak_field_index_;
  // Prototype of each field's message type, stored on first need (every
  // writer stores the same pointer).
  std::unique_ptr<std::atomic<const Message*>[]> prototypes_;
  mutable keel::once_flag tcparse_table_once_;
  mutable const internal::TcParseTableBase* tcparse_table_ = nullptr;
  mutable keel::once_flag wire_plan_once_;
  mutable const internal::WirePlan* wire_plan_ = nullptr;
  mutable std::atomic<bool> wire_plan_built_{false};
  mutable keel::once_flag text_plan_once_;
  mutable const internal::TextPlan* text_plan_ = nullptr;
  mutable std::atomic<bool> text_plan_built_{false};
};

// Makes prototypes of message types by descriptor.
class MessageFactory {
 public:
  MessageFactory() = default;
  MessageFactory(const MessageFactory&) = delete;
  MessageFactory& operator=(const MessageFactory&) = delete;
  virtual ~MessageFactory();

  // The default instance of `type`, owned by the factory, or null when the
  // factory cannot make it.
  virtual const Message* GetPrototype(const Descriptor* type) = 0;

  // The factory of the compiled-in types (never destroyed).
  static MessageFactory* generated_factory();
};

class Message : public MessageLite {
 public:
  // Slot 9: the descriptor and reflection of the message's type.
  virtual Metadata GetMetadata() const = 0;

  // A new default message of the same type, on `arena` or the heap.
  Message* New(Arena* arena) const override = 0;
  Message* New() const { return New(nullptr); }

  const Descriptor* GetDescriptor() const { return GetMetadata().descriptor; }
  const Reflection* GetReflection() const { return GetMetadata().reflection; }

  // The message as tessera text (tessera/text/text_format.h, which defines them):
  // one entry per line, two spaces of indentation per level, Any payloads
  // expanded; the empty text for a message with nothing set.
  // ShortDebugString gives the same on one line without a trailing space.
  std::string DebugString() const;
  std::string ShortDebugString() const;

  // Reflective defaults of the lite operations; generated classes define
  // their own.
  void Clear() override;
  bool IsInitialized() const override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* target, io::EpsCopyOutputStream* stream) const override;

  // Slot 4 of every full class: merges `other`, which must be a message of
  // the same type.
  void CheckTypeAndMergeFrom(const MessageLite& other) final {
    MergeFrom(static_cast<const Message&>(other));
  }

  // Merges `from` into this message: through the class's own merge when
  // both share one class, else through reflection (which must agree on the
  // type, or the process ends).
  void MergeFrom(const Message& from);
  // Replaces the contents by a copy of `from`; copying a message into
  // itself does nothing. A message of another type ends the process.
  void CopyFrom(const Message& from);

  // Appends the paths of the missing required fields ("a.b", "items[2].b",
  // "(pkg.ext).b").
  void FindInitializationErrors(std::vector<std::string>* errors) const;
  // Those paths joined by ", ".
  std::string InitializationErrorString() const;
  // The full name of the message's type.
  std::string GetTypeName() const;
  // Bytes used by the message and everything it owns.
  size_t SpaceUsedLong() const;

  // The unknown fields (the shared empty set when there is no container).
  const UnknownFieldSet& unknown_fields() const;
  UnknownFieldSet* mutable_unknown_fields();

  // The tail of every generated ByteSizeLong: adds the wire size of the
  // unknown fields to `total_size`, stores the result (low 32 bits) in
  // `cached_size` and returns it.
  static size_t ComputeUnknownFieldsSize(const Message& msg, size_t total_size,
                                         uint32_t* cached_size);

  // The type name and missing-field text of full classes, read by the lite
  // base through the class data.
  static const internal::DescriptorMethods kDescriptorMethods;

  // The ClassData merge of classes that merge only through reflection.
  static void MergeImplViaReflection(MessageLite& to, const MessageLite& from);

 protected:
  constexpr Message() = default;
  explicit Message(Arena* arena) : MessageLite(arena) {}
};

namespace internal {

// The base of generated message types that declare no fields.
class ZeroFieldsBase : public Message {
 public:
  void Clear() final;
  bool IsInitialized() const final { return true; }
  size_t ByteSizeLong() const final;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) final;
  const ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(uint8_t* target, io::EpsCopyOutputStream* stream) const final;

  static void MergeImpl(MessageLite& to, const MessageLite& from);

 protected:
  constexpr ZeroFieldsBase() = default;
  explicit ZeroFieldsBase(Arena* arena) : Message(arena) {}
  ~ZeroFieldsBase() override;

  mutable uint32_t _cached_size_ = 0;
};

// The reflection of `message`, or the process ends with "Message does not
// support reflection (type ...)."
const Reflection* GetReflectionOrDie(const Message& message);

// What the reflection library supplies to the message base: the reflective
// defaults and the operations between different classes. It installs them
// when it is linked in (before any reflection object exists); without it
// these operations end the process with a clear report.
struct ReflectiveMessageOps {
  void (*clear)(Message* message);
  bool (*is_initialized)(const Message& message);
  size_t (*byte_size)(const Message& message);
  const char* (*parse)(Message* message, const char* ptr, ParseContext* ctx);
  uint8_t* (*serialize)(const Message& message, uint8_t* target, io::EpsCopyOutputStream* stream);
  void (*merge)(const Message& from, Message* to);
  void (*copy)(const Message& from, Message* to);
  void (*find_initialization_errors)(const Message& message, const std::string& prefix,
                                     std::vector<std::string>* errors);
  size_t (*space_used)(const Message& message);
  std::string (*type_name)(const Message& message);
};
void InstallReflectiveMessageOps(const ReflectiveMessageOps* ops);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_MESSAGE_H_
