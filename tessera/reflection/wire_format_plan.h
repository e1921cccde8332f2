// The reflective wire format's plan of one message type: its fields in
// field-number order, each with a sizer and a writer chosen once for its
// storage, value kind and cardinality, and what they read (offset, has-bit,
// tag). WireFormat::ByteSize and WireFormat::_InternalSerialize walk it
// instead of listing the fields and asking the reflection for each value,
// and get the same sizes and bytes.
//
// A plan is built once per Reflection (Reflection::GetWirePlan) and only
// read afterwards, by any number of threads. Types whose layout the plan
// does not model (map entries, MessageSet, weak fields, split layouts) get
// no plan; fields it does not model (lazy, Cord, string-piece and inlined
// strings, maps) take the general per-field path inside the walk.
#ifndef TESSERA_REFLECTION_WIRE_FORMAT_PLAN_H_
#define TESSERA_REFLECTION_WIRE_FORMAT_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessera {

class Descriptor;
class FieldDescriptor;
class Message;
class Reflection;
struct ReflectionSchema;

namespace io {
class EpsCopyOutputStream;
}  // namespace io

namespace internal {

// Whether the per-type plans (this one and the text printer's) can model a
// type of this layout; map entries, MessageSet, weak fields and split
// layouts keep the per-field paths.
bool PlansModel(const Descriptor* type, const ReflectionSchema& schema);

class WirePlan {
 public:
  // The plan of `reflection`'s type, or null when the type has none. The
  // caller owns the result.
  static const WirePlan* Build(const Reflection* reflection);

  // Whether the plan covers `message` (of the plan's type) as it is now:
  // false when it holds extensions, which the general path merges in.
  bool Covers(const Message& message) const;

  // As WireFormat::ByteSize and WireFormat::_InternalSerialize (which
  // call these when Covers is true).
  size_t ByteSize(const Message& message) const;
  // ByteSize, also stored as the message's cached size.
  size_t ByteSizeAndCache(const Message& message) const;
  // The size that ByteSizeAndCache stored.
  uint32_t CachedSize(const Message& message) const;
  uint8_t* Serialize(const Message& message, uint8_t* target,
                     io::EpsCopyOutputStream* stream) const;
  // The same for sub-messages met in a walk: a small type (every field
  // with a has-bit, all in one word) is walked in place. Defined where the
  // walks are.
  size_t SubByteSizeAndCache(const Message& message) const;
  uint8_t* SubSerialize(const Message& message, uint8_t* target,
                        io::EpsCopyOutputStream* stream) const;

  // kReflected: a singular field of the general path without a has-bit,
  // whose presence the reflection decides.
  enum class Presence : uint8_t { kRepeated, kHasBit, kOneof, kImplicit, kReflected };
  struct Field;
  // The size of a field's values with their tags; its writer. A field with
  // a has-bit is only sized and written when the bit is set.
  using SizeFn = size_t (*)(const Field& f, const Message& message);
  using WriteFn = uint8_t* (*)(const Field& f, const Message& message, uint8_t* target,
                               io::EpsCopyOutputStream* stream);
  struct Field {
    SizeFn size;
    WriteFn write;
    const FieldDescriptor* descriptor;
    // Message fields: the reflection of the field's type as the factory
    // makes it; sub-messages with it are walked by its plan directly.
    const Reflection* sub_reflection;
    // The same type's layout when the factory makes dynamic messages.
    const void* sub_dynamic_type;
    uint32_t number;
    uint32_t tag;       // of one value (the whole packed run for packed fields)
    uint32_t offset;    // the value, its container, or the oneof's slot
    uint32_t presence;  // has-bit index, or the offset of the oneof's case word
    Presence presence_kind;
    uint8_t tag_size;
    bool verify_utf8;
  };

 private:
  static constexpr int kMaxVisitWords = 8;
  static constexpr int kMaxHasBitWords = 16;

  WirePlan() = default;
  void Index();
  bool HasUnknownFields(const Message& message) const;
  // Calls fn(field) for each field that may have values, in number order.
  template <typename Fn>
  void ForEachPresent(const Message& message, Fn fn) const;

  std::vector<Field> fields_;
  const Message* default_instance_ = nullptr;
  int32_t has_bits_offset_ = -1;
  int32_t extensions_offset_ = -1;
  int32_t metadata_offset_ = 0;
  uint32_t cached_size_offset_ = 0;
  // Walks visit only fields that may have values (types of at most
  // 64 * kMaxVisitWords fields and 32 * kMaxHasBitWords has-bits; others
  // are walked field by field): those without a has-bit (always_), and by
  // has-bit number the field that owns each bit (owned_, field_of_bit_).
  // by_bits_: every field has a has-bit, in field-number order.
  int visit_words_ = 0;
  int has_bit_words_ = 0;
  bool by_bits_ = false;
  bool small_ = false;  // by_bits_ with one word of has-bits
  uint64_t always_[kMaxVisitWords] = {};
  uint32_t owned_[kMaxHasBitWords] = {};
  std::vector<uint16_t> field_of_bit_;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_WIRE_FORMAT_PLAN_H_
