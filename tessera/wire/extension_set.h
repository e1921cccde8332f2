// ExtensionSet: the values of the extension fields set on one extendable
// message, keyed by field number, with everything a generated class does
// for its own fields (typed access, clear, merge, swap, the initialization
// check, parsing, byte size and serialization, MessageSet items).
//
// The set knows no descriptors: each value records its own field type, and
// what a number means on the wire comes from the process-wide extension
// registry (ExtensionInfo, filled at load by RegisterExtension and its two
// siblings; any thread may look up, under a shared lock). Up to 256 numbers the entries
// live in one sorted array found by binary search; beyond that the set
// switches for good to an ordered B-tree map. Everything the set allocates
// lives on its arena when it has one; without one the set owns every value.
//
// A set belongs to its message and has no lock. Const operations may run in
// parallel only while nobody writes; ByteSize writes the cached sizes of
// packed entries. Pointers into the set stay valid only until the next
// operation that creates or erases an entry.
#ifndef TESSERA_WIRE_EXTENSION_SET_H_
#define TESSERA_WIRE_EXTENSION_SET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keel/container/btree_map.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"

namespace tessera {

class Descriptor;
class DescriptorPool;
class FieldDescriptor;
class MessageFactory;
class MessageLite;
class UnknownFieldSet;

namespace io {
class EpsCopyOutputStream;
}  // namespace io

namespace internal {

class InternalMetadata;
class ParseContext;

// Verifies the serialized bytes of a lazily held message; the position
// after them, or null.
using LazyEagerVerifyFnType = const char* (*)(const char* ptr, ParseContext* ctx);

enum class LazyAnnotation : uint8_t { kUndefined = 0, kLazy = 1, kEager = 2 };

// Field types 1..18 as stored in extensions and registrations.
enum ExtensionFieldType : uint8_t {
  kTypeDouble = 1,
  kTypeFloat = 2,
  kTypeInt64 = 3,
  kTypeUInt64 = 4,
  kTypeInt32 = 5,
  kTypeFixed64 = 6,
  kTypeFixed32 = 7,
  kTypeBool = 8,
  kTypeString = 9,
  kTypeGroup = 10,
  kTypeMessage = 11,
  kTypeBytes = 12,
  kTypeUInt32 = 13,
  kTypeEnum = 14,
  kTypeSFixed32 = 15,
  kTypeSFixed64 = 16,
  kTypeSInt32 = 17,
  kTypeSInt64 = 18,
};

// Value kinds of the field types.
enum ExtensionCppType : uint8_t {
  kCppInt32 = 1,
  kCppInt64 = 2,
  kCppUInt32 = 3,
  kCppUInt64 = 4,
  kCppDouble = 5,
  kCppFloat = 6,
  kCppBool = 7,
  kCppEnum = 8,
  kCppString = 9,
  kCppMessage = 10,
};

ExtensionCppType ExtensionTypeToCppType(uint8_t type);
// Wire type of a field type (0 varint, 1 fixed64, 2 length-delimited,
// 3 group, 5 fixed32).
uint32_t ExtensionTypeToWireType(uint8_t type);

// One registration: what (extendee, number) means on the wire.
struct ExtensionInfo {
  using EnumValidityFunc = bool (*)(const void* arg, int number);
  struct EnumValidityCheck {
    EnumValidityFunc func;
    const void* arg;
  };
  struct MessageInfo {
    const MessageLite* prototype;
    const void* tc_table;  // left empty at registration
  };

  const MessageLite* message = nullptr;  // the extendee's default instance
  int number = 0;
  uint8_t type = 0;
  bool is_repeated = false;
  bool is_packed = false;
  LazyAnnotation is_lazy = LazyAnnotation::kUndefined;
  union {
    EnumValidityCheck enum_validity_check;
    MessageInfo message_info;
  };
  const FieldDescriptor* descriptor = nullptr;
  LazyEagerVerifyFnType lazy_eager_verify_func = nullptr;

  ExtensionInfo() : enum_validity_check{nullptr, nullptr} {}
};

class ExtensionSet {
 public:
  // A message value held in serialized form until first read. The holder's
  // implementation belongs to reflection; the set only calls these.
  class LazyMessageExtension {
   public:
    LazyMessageExtension() = default;
    LazyMessageExtension(const LazyMessageExtension&) = delete;
    LazyMessageExtension& operator=(const LazyMessageExtension&) = delete;
    virtual ~LazyMessageExtension() = default;

    virtual LazyMessageExtension* New(Arena* arena) const = 0;
    virtual const MessageLite& GetMessage(const MessageLite& prototype, Arena* arena) const = 0;
    virtual MessageLite* MutableMessage(const MessageLite& prototype, Arena* arena) = 0;
    virtual void SetAllocatedMessage(MessageLite* message, Arena* arena) = 0;
    virtual void UnsafeArenaSetAllocatedMessage(MessageLite* message, Arena* arena) = 0;
    // The message, parsed if needed, handed out (a heap copy when on an
    // arena; the unsafe form never copies); null when there is none.
    virtual MessageLite* ReleaseMessage(const MessageLite& prototype, Arena* arena) = 0;
    virtual MessageLite* UnsafeArenaReleaseMessage(const MessageLite& prototype, Arena* arena) = 0;
    virtual bool IsInitialized(const MessageLite* prototype, Arena* arena) const = 0;
    // The message size plus the varint size of that size.
    virtual size_t ByteSizeLong() const = 0;
    virtual size_t SpaceUsedLong() const = 0;
    virtual void MergeFrom(const MessageLite* prototype, const LazyMessageExtension& other,
                           Arena* arena) = 0;
    virtual void MergeFromMessage(const MessageLite& message, Arena* arena) = 0;
    virtual void Clear() = 0;
    // Reads one payload (its limit pushed by the caller).
    virtual const char* _InternalParse(const MessageLite& prototype, Arena* arena, const char* ptr,
                                       ParseContext* ctx) = 0;
    virtual uint8_t* WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                                         io::EpsCopyOutputStream* stream) const = 0;
  };

  // Given an arena, a new lazy holder, or null to keep merged messages eager.
  // Installed by reflection; null (no holders) until then.
  static LazyMessageExtension* (*maybe_create_lazy_extension_)(Arena* arena);

  // What reflection adds to the parsing of full messages: the lookup in
  // the parse context's descriptor pool, new lazy holders and the flags
  // that turn lazy storage off. Installed once, before any full message is
  // parsed reflectively; until then the registry alone is used and message
  // extensions are stored eagerly.
  struct ReflectionHooks {
    bool (*find_in_pool)(const MessageLite* extendee, int number, const ParseContext* ctx,
                         ExtensionInfo* out);
    LazyMessageExtension* (*new_lazy)(Arena* arena);
    bool (*eagerly_parse_extensions)();
    bool (*eagerly_parse_message_sets)();
  };
  static void InstallReflectionHooks(const ReflectionHooks* hooks);

  constexpr ExtensionSet() = default;
  explicit ExtensionSet(Arena* arena) : arena_(arena) {}
  ExtensionSet(const ExtensionSet&) = delete;
  ExtensionSet& operator=(const ExtensionSet&) = delete;
  ~ExtensionSet();

  // Registration at load. A second registration of one (extendee, number)
  // ends the process; so does a type that does not match the function.
  static void RegisterExtension(const MessageLite* extendee, int number, uint8_t type,
                                bool is_repeated, bool is_packed);
  static void RegisterEnumExtension(const MessageLite* extendee, int number, uint8_t type,
                                    bool is_repeated, bool is_packed, bool (*is_valid)(int));
  static void RegisterMessageExtension(const MessageLite* extendee, int number, uint8_t type,
                                       bool is_repeated, bool is_packed,
                                       const MessageLite* prototype,
                                       LazyEagerVerifyFnType verify_func, LazyAnnotation is_lazy);
  // Copies the registration of (extendee, number) into *out; false when
  // there is none.
  static bool FindRegisteredExtension(const MessageLite* extendee, int number, ExtensionInfo* out);
  // The prototype for a lazily held message (extendee, number), or null.
  static const MessageLite* GetPrototypeForLazyMessage(const MessageLite* extendee, int number);
  // Every (extendee, number) registered so far, in registration order.
  static std::vector<std::pair<const MessageLite*, int>> RegistrationOrderForTesting();

  Arena* GetArena() const { return arena_; }

  // ---- presence
  bool Has(int number) const;
  bool HasLazy(int number) const;
  int NumExtensions() const;
  int ExtensionSize(int number) const;
  // True when the set has no entries at all (cleared ones included).
  bool empty() const { return flat_size_ == 0; }
  void ClearExtension(int number);

  // ---- singular scalars (int32 also serves uint32 and enum through casts)
  int32_t GetInt32(int number, int32_t default_value) const;
  int64_t GetInt64(int number, int64_t default_value) const;
  uint32_t GetUInt32(int number, uint32_t default_value) const;
  uint64_t GetUInt64(int number, uint64_t default_value) const;
  float GetFloat(int number, float default_value) const;
  double GetDouble(int number, double default_value) const;
  bool GetBool(int number, bool default_value) const;
  int GetEnum(int number, int default_value) const;
  const std::string& GetString(int number, const std::string& default_value) const;

  void SetInt32(int number, uint8_t type, int32_t value, const FieldDescriptor* descriptor);
  void SetInt64(int number, uint8_t type, int64_t value, const FieldDescriptor* descriptor);
  void SetUInt32(int number, uint8_t type, uint32_t value, const FieldDescriptor* descriptor);
  void SetUInt64(int number, uint8_t type, uint64_t value, const FieldDescriptor* descriptor);
  void SetFloat(int number, uint8_t type, float value, const FieldDescriptor* descriptor);
  void SetDouble(int number, uint8_t type, double value, const FieldDescriptor* descriptor);
  void SetBool(int number, uint8_t type, bool value, const FieldDescriptor* descriptor);
  void SetEnum(int number, uint8_t type, int value, const FieldDescriptor* descriptor);
  void SetString(int number, uint8_t type, std::string value, const FieldDescriptor* descriptor);
  std::string* MutableString(int number, uint8_t type, const FieldDescriptor* descriptor);

  // ---- repeated. The GetRepeated forms end the process for an absent
  // number; `index` must lie below the element count.
  int32_t GetRepeatedInt32(int number, int index) const;
  int64_t GetRepeatedInt64(int number, int index) const;
  uint32_t GetRepeatedUInt32(int number, int index) const;
  uint64_t GetRepeatedUInt64(int number, int index) const;
  float GetRepeatedFloat(int number, int index) const;
  double GetRepeatedDouble(int number, int index) const;
  bool GetRepeatedBool(int number, int index) const;
  int GetRepeatedEnum(int number, int index) const;
  const std::string& GetRepeatedString(int number, int index) const;
  const MessageLite& GetRepeatedMessage(int number, int index) const;
  MessageLite* MutableRepeatedMessage(int number, int index);

  void AddInt32(int number, uint8_t type, bool packed, int32_t value,
                const FieldDescriptor* descriptor);
  void AddInt64(int number, uint8_t type, bool packed, int64_t value,
                const FieldDescriptor* descriptor);
  void AddUInt32(int number, uint8_t type, bool packed, uint32_t value,
                 const FieldDescriptor* descriptor);
  void AddUInt64(int number, uint8_t type, bool packed, uint64_t value,
                 const FieldDescriptor* descriptor);
  void AddFloat(int number, uint8_t type, bool packed, float value,
                const FieldDescriptor* descriptor);
  void AddDouble(int number, uint8_t type, bool packed, double value,
                 const FieldDescriptor* descriptor);
  void AddBool(int number, uint8_t type, bool packed, bool value,
               const FieldDescriptor* descriptor);
  void AddEnum(int number, uint8_t type, bool packed, int value, const FieldDescriptor* descriptor);
  std::string* AddString(int number, uint8_t type, const FieldDescriptor* descriptor);
  MessageLite* AddMessage(int number, uint8_t type, const MessageLite& prototype,
                          const FieldDescriptor* descriptor);

  // The repeated container (a RepeatedField<T> or RepeatedPtrField<T>), or
  // `default_value` when absent; a cleared entry still yields it.
  const void* GetRawRepeatedField(int number, const void* default_value) const;
  void* MutableRawRepeatedField(int number, uint8_t type, bool packed,
                                const FieldDescriptor* descriptor);
  void RemoveLast(int number);

  // ---- messages
  // The message, or `default_value` when absent (the cleared flag is not
  // consulted).
  const MessageLite& GetMessage(int number, const MessageLite& default_value) const;
  MessageLite* MutableMessage(int number, uint8_t type, const MessageLite& prototype,
                              const FieldDescriptor* descriptor);
  // The set takes `message` (null clears the entry); no copy is made, so
  // it must live on the set's arena (or the heap without one).
  void UnsafeArenaSetAllocatedMessage(int number, uint8_t type, const FieldDescriptor* descriptor,
                                      MessageLite* message);

  // Takes the message out of the set and erases its entry; the caller owns
  // the result, which is on the heap (a copy when the set has an arena).
  // Null when the number is absent.
  MessageLite* ReleaseMessage(int number, const MessageLite& prototype);

  // ---- by descriptor (reflection; extension_set_heavy.cc)
  // A present extension's message, else the factory's prototype of `type`.
  const MessageLite& GetMessage(int number, const Descriptor* type, MessageFactory* factory) const;
  MessageLite* MutableMessage(const FieldDescriptor* descriptor, MessageFactory* factory);
  // Hands out the message without copying and erases the number (null
  // when absent).
  MessageLite* UnsafeArenaReleaseMessage(const FieldDescriptor* descriptor,
                                         MessageFactory* factory);
  MessageLite* AddMessage(const FieldDescriptor* descriptor, MessageFactory* factory);
  // Appends the descriptors of the present extensions in number order; an
  // extension the pool does not know is left out (it still serializes).
  void AppendToList(const Descriptor* extendee, const DescriptorPool* pool,
                    std::vector<const FieldDescriptor*>* output) const;
  size_t SpaceUsedExcludingSelfLong() const;

  // ---- whole set
  void Erase(int number);
  void Clear();
  void MergeFrom(const MessageLite* extendee, const ExtensionSet& other);
  void InternalSwap(ExtensionSet* other);
  bool IsInitialized(const MessageLite* extendee) const;

  // ---- wire format
  // One field whose tag the caller read, of a lite message (unknown fields
  // as bytes) or a full one (an UnknownFieldSet). Unregistered numbers and
  // wire-type mismatches go to the unknown fields. Null on a malformed
  // field; what was stored before stays.
  const char* ParseField(uint64_t tag, const char* ptr, const MessageLite* extendee,
                         InternalMetadata* metadata, ParseContext* ctx);
  const char* ParseFieldWithPool(uint64_t tag, const char* ptr, const MessageLite* extendee,
                                 InternalMetadata* metadata, ParseContext* ctx);
  // The MessageSet loop: items and ordinary fields until the limit, a zero
  // tag or an end-group tag (which becomes the context's last tag).
  const char* ParseMessageSet(const char* ptr, const MessageLite* extendee,
                              InternalMetadata* metadata, ParseContext* ctx);
  // One item whose start-group tag was read; the end-group tag becomes the
  // context's last tag.
  const char* ParseMessageSetItem(const char* ptr, const MessageLite* extendee,
                                  InternalMetadata* metadata, ParseContext* ctx);

  // Serialized size; stores the payload sizes of packed entries.
  size_t ByteSize() const;
  // Entries with start <= number < end in ascending order; ByteSize first.
  uint8_t* _InternalSerialize(const MessageLite* extendee, int start, int end, uint8_t* target,
                              io::EpsCopyOutputStream* stream) const;
  size_t MessageSetByteSize() const;
  uint8_t* InternalSerializeMessageSetWithCachedSizes(const MessageLite* extendee, uint8_t* target,
                                                      io::EpsCopyOutputStream* stream) const;

  // For tests: the flat capacity and whether the set has switched to the map.
  uint16_t FlatCapacityForTesting() const { return flat_capacity_; }
  bool is_large() const { return flat_size_ < 0; }

  struct Extension;

 private:
  struct KeyValue;
  using LargeMap = keel::btree_map<int, Extension>;

  const Extension* FindOrNull(int number) const;
  Extension* FindOrNull(int number);
  // The entry for `number` and whether it was created.
  std::pair<Extension*, bool> Insert(int number);
  // Removes the entry without freeing its value.
  void RemoveEntry(int number);
  void GrowCapacity(size_t minimum);
  size_t Size() const;
  // Calls f(number, extension) in ascending number order.
  template <typename F>
  void ForEach(F&& f);
  template <typename F>
  void ForEach(F&& f) const;
  // Entries from the first whose number is not below `start`.
  template <typename F>
  void ForEachFrom(int start, F&& f) const;
  // Calls f(number, extension) for every entry (cleared ones too).
  template <typename F>
  void VisitAll(F&& f) const;

  Extension* MaybeNewExtension(int number, const FieldDescriptor* descriptor, bool* is_new);
  Extension* MaybeNewRepeated(int number, uint8_t type, bool packed,
                              const FieldDescriptor* descriptor);
  void InternalExtensionMergeFrom(const MessageLite* extendee, int number, const Extension& other,
                                  Arena* other_arena);

  template <typename Unknown>
  const char* ParseFieldImpl(uint64_t tag, const char* ptr, const MessageLite* extendee,
                             InternalMetadata* metadata, ParseContext* ctx);
  template <typename Unknown>
  const char* ParseFieldWithExtensionInfo(int number, bool was_packed_on_wire,
                                          const ExtensionInfo& info, InternalMetadata* metadata,
                                          const char* ptr, ParseContext* ctx);
  // Finds `number` for a full message: in the context's pool for a
  // reflective parse, else in the registry.
  static bool FindExtensionForPool(const MessageLite* extendee, int number, const ParseContext* ctx,
                                   ExtensionInfo* out);
  // One singular message payload (position at the length), stored lazily
  // when the info, the context and the flags allow it.
  const char* ParseMessageFieldMaybeLazily(int number, const ExtensionInfo& info,
                                           bool is_message_set_item, const char* ptr,
                                           ParseContext* ctx);
  // The message field of a MessageSet item whose type id came first
  // (position at the length).
  const char* ParseMessageSetExtensionField(uint32_t number, const char* ptr,
                                            const MessageLite* extendee, InternalMetadata* metadata,
                                            ParseContext* ctx);
  // A payload read before its type id, parsed eagerly.
  bool ParseMessageSetPayload(uint32_t number, const std::string& payload,
                              const MessageLite* extendee, InternalMetadata* metadata,
                              ParseContext* ctx);

  Arena* arena_ = nullptr;
  uint16_t flat_capacity_ = 0;
  int16_t flat_size_ = 0;  // negative: the map is in use for good
  union AllocatedData {
    KeyValue* flat;
    LargeMap* large;
  } map_ = {nullptr};
};

struct ExtensionSet::Extension {
  union {
    int32_t int32_value;
    int64_t int64_value;
    uint32_t uint32_value;
    uint64_t uint64_value;
    float float_value;
    double double_value;
    bool bool_value;
    int enum_value;
    std::string* string_value;
    MessageLite* message_value;
    LazyMessageExtension* lazymessage_value;
    RepeatedField<int32_t>* repeated_int32_value;
    RepeatedField<int64_t>* repeated_int64_value;
    RepeatedField<uint32_t>* repeated_uint32_value;
    RepeatedField<uint64_t>* repeated_uint64_value;
    RepeatedField<float>* repeated_float_value;
    RepeatedField<double>* repeated_double_value;
    RepeatedField<bool>* repeated_bool_value;
    RepeatedField<int>* repeated_enum_value;
    RepeatedPtrField<std::string>* repeated_string_value;
    RepeatedPtrField<MessageLite>* repeated_message_value;
  };
  uint8_t type;
  bool is_repeated;
  // Low four bits: cleared (tested on bit 0); high four: lazy (bit 4).
  uint8_t flags;
  bool is_packed;
  // Packed entries: the payload size of the last ByteSize.
  mutable int cached_size;
  const FieldDescriptor* descriptor;

  bool is_cleared() const { return (flags & 0x01) != 0; }
  bool is_lazy() const { return (flags & 0x10) != 0; }
  void set_cleared(bool v) { flags = static_cast<uint8_t>((flags & 0xF0) | (v ? 1 : 0)); }
  void set_lazy(bool v) { flags = static_cast<uint8_t>((flags & 0x0F) | (v ? 0x10 : 0)); }

  void Clear();
  int GetSize() const;
  void Free();
  size_t ByteSize(int number) const;
  // ByteSize of each form, with the size of the field's tag.
  size_t PackedByteSize(size_t tag_size) const;
  size_t RepeatedByteSize(size_t tag_size) const;
  size_t SingularByteSize(size_t tag_size) const;
  size_t MessageSetItemByteSize(int number) const;
  uint8_t* InternalSerializeFieldWithCachedSizes(const MessageLite* extendee,
                                                 const ExtensionSet* set, int number,
                                                 uint8_t* target,
                                                 io::EpsCopyOutputStream* stream) const;
  // InternalSerializeFieldWithCachedSizes of each form.
  uint8_t* SerializePacked(int number, uint8_t* target, io::EpsCopyOutputStream* stream) const;
  uint8_t* SerializeRepeated(int number, uint8_t* target, io::EpsCopyOutputStream* stream) const;
  uint8_t* SerializeSingular(const MessageLite* extendee, int number, uint8_t* target,
                             io::EpsCopyOutputStream* stream) const;
  uint8_t* InternalSerializeMessageSetItemWithCachedSizes(const MessageLite* extendee,
                                                          const ExtensionSet* set, int number,
                                                          uint8_t* target,
                                                          io::EpsCopyOutputStream* stream) const;
  bool IsInitialized(const ExtensionSet* set, const MessageLite* extendee, int number,
                     Arena* arena) const;
};

struct ExtensionSet::KeyValue {
  int first;
  Extension second;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_EXTENSION_SET_H_
