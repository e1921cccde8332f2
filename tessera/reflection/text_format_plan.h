// The text printer's plan of one message type: its fields in field-number
// order (the order Reflection::ListFields gives), each with the name it
// prints under, how its presence is read and where its value lives. The
// printer walks it instead of listing the fields and asking the reflection
// for each value, and prints the same text.
//
// A plan is built once per Reflection (Reflection::GetTextPlan) and only
// read afterwards, by any number of threads. Types whose layout the plan
// does not model (map entries, MessageSet, weak fields, split layouts) get
// no plan; fields it does not model (maps, lazy fields, Cord, string-piece
// and inlined strings) are kGeneral and take the printer's per-field path.
#ifndef TESSERA_REFLECTION_TEXT_FORMAT_PLAN_H_
#define TESSERA_REFLECTION_TEXT_FORMAT_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/wire/extension_set.h"
#include "tessera/wire/metadata_lite.h"

namespace tessera {

class EnumDescriptor;
class FieldDescriptor;
class Message;
class Reflection;

namespace internal {

class TextPlan {
 public:
  // The plan of `reflection`'s type, or null when the type has none. The
  // caller owns the result.
  static const TextPlan* Build(const Reflection* reflection);

  // The value's storage, by C++ type; kGeneral: ask the reflection.
  enum class Kind : uint8_t {
    kInt32,
    kInt64,
    kUInt32,
    kUInt64,
    kDouble,
    kFloat,
    kBool,
    kEnum,
    kString,
    kMessage,
    kGeneral,
  };
  // kReflected: a singular field without a has-bit whose presence the
  // reflection decides.
  enum class Presence : uint8_t { kRepeated, kHasBit, kOneof, kImplicit, kReflected };

  struct Field {
    const FieldDescriptor* descriptor;
    // Enum fields: the value names of the numbers from enum_base on, as
    // FindValueByNumber gives them (null where it finds none); numbers
    // outside ask enum_type.
    const EnumDescriptor* enum_type;
    std::vector<const std::string*> enum_names;
    int32_t enum_base;
    uint32_t number;
    uint32_t offset;    // the value, or its container
    uint32_t presence;  // has-bit index, or the offset of the oneof's case word
    Kind kind;
    Presence presence_kind;
    std::string name;  // as printed: a group by its type's name
  };

  const std::vector<Field>& fields() const { return fields_; }
  const Message* default_instance() const { return default_instance_; }
  // The type is vandrel.tessera.Any (whose payload the printer may expand).
  bool is_any() const { return is_any_; }

  const uint32_t* has_bits(const Message& message) const {
    return has_bits_offset_ == -1 ? nullptr : &At<uint32_t>(message, has_bits_offset_);
  }
  // Extensions are listed among the fields: a message holding some is
  // printed by the general path.
  bool HasExtensions(const Message& message) const {
    return extensions_offset_ != -1 && !At<ExtensionSet>(message, extensions_offset_).empty();
  }
  bool HasUnknownFields(const Message& message) const {
    return At<InternalMetadata>(message, metadata_offset_).have_unknown_fields();
  }

  template <typename T>
  static const T& At(const Message& message, int64_t offset) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&message) + offset);
  }

  // Calls fn(field) in field-number order for each field that may have
  // values: a field with a has-bit only when the bit is set, every other
  // field always (fn decides).
  template <typename Fn>
  void ForEachCandidate(const Message& message, Fn fn) const {
    const uint32_t* bits = has_bits(message);
    if (visit_words_ == 0) {
      for (const Field& f : fields_) {
        if (f.presence_kind == Presence::kHasBit &&
            (bits[f.presence / 32] >> (f.presence % 32) & 1) == 0) {
          continue;
        }
        fn(f);
      }
      return;
    }
    uint64_t visit[kMaxVisitWords];
    for (int w = 0; w < visit_words_; ++w) visit[w] = always_[w];
    for (int w = 0; w < has_bit_words_; ++w) {
      for (uint32_t set = bits[w] & owned_[w]; set != 0; set &= set - 1) {
        const uint32_t at = field_of_bit_[32 * static_cast<uint32_t>(w) +
                                          static_cast<uint32_t>(__builtin_ctz(set))];
        visit[at / 64] |= uint64_t{1} << (at % 64);
      }
    }
    for (int w = 0; w < visit_words_; ++w) {
      for (uint64_t set = visit[w]; set != 0; set &= set - 1) {
        fn(fields_[64 * static_cast<size_t>(w) + static_cast<size_t>(__builtin_ctzll(set))]);
      }
    }
  }

 private:
  static constexpr int kMaxVisitWords = 4;
  static constexpr int kMaxHasBitWords = 8;

  TextPlan() = default;
  void Index();

  std::vector<Field> fields_;
  const Message* default_instance_ = nullptr;
  int32_t has_bits_offset_ = -1;
  int32_t extensions_offset_ = -1;
  int32_t metadata_offset_ = 0;
  bool is_any_ = false;
  // For ForEachCandidate, in types of at most 64 * kMaxVisitWords fields
  // and 32 * kMaxHasBitWords has-bits (visit_words_ 0: every field is
  // looked at): by position in fields_, those without a has-bit (always_);
  // by has-bit, the position of the field that owns it (owned_,
  // field_of_bit_).
  int visit_words_ = 0;
  int has_bit_words_ = 0;
  uint64_t always_[kMaxVisitWords] = {};
  uint32_t owned_[kMaxHasBitWords] = {};
  std::vector<uint16_t> field_of_bit_;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_TEXT_FORMAT_PLAN_H_
