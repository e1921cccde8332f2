// Test support for reflection: a seeded random filler that sets fields of
// any message through reflection, and a field-by-field comparison of two
// messages of one type through their reflections.
//
//   std::mt19937_64 rng(7);
//   tessera::testing::FillRandomly(&message, rng);
//   EXPECT_EQ(tessera::testing::DescribeDifference(a, b), "");
//
// Both work on generated and dynamic messages alike; neither is thread-safe.
#ifndef TESSERA_REFLECTION_REFLECTION_TEST_UTIL_H_
#define TESSERA_REFLECTION_REFLECTION_TEST_UTIL_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera::testing {

// Sets a random subset of the fields of `message` (and of its sub-messages,
// down to `depth` levels), choosing every kind of value: negative and large
// numbers, -0.0, non-ASCII and empty strings, several elements per repeated
// field, oneof members and known extensions. Strings of fields that need
// valid UTF-8 stay valid; undeclared numbers of closed enums are not used.
inline void FillRandomly(Message* message, std::mt19937_64& rng, int depth = 3);

// The pool of testing/reflection_dynamic_test.proto (maps, lazy fields,
// the MessageSet form), plus oneof members with cord and string-piece
// storage and a weak field that the schema compiler does not write.
// Built once; lives for the process. (dynamic_test_pool.cc)
const DescriptorPool& DynamicTestPool();

// "" when every field that `ListFields` reports agrees (values, element
// order, sub-messages recursively) and both list the same fields; else the
// path and values of the first difference. Unknown fields compare by their
// serialized bytes.
inline std::string DescribeDifference(const Message& a, const Message& b);

// ---------------------------------------------------------------- details

namespace internal_testing {

inline std::string RandomBytes(std::mt19937_64& rng, bool utf8) {
  static const char* const kUtf8Pieces[] = {"", "a", "Zürich", "東京", "🙂", "x y", "\t"};
  std::string out;
  const int pieces = static_cast<int>(rng() % 4);
  for (int i = 0; i < pieces; ++i) {
    if (utf8) {
      out += kUtf8Pieces[rng() % (sizeof(kUtf8Pieces) / sizeof(kUtf8Pieces[0]))];
    } else {
      out.push_back(static_cast<char>(rng() & 0xFF));
    }
  }
  return out;
}

inline int64_t RandomInt(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return 0;
    case 1:
      return -1;
    case 2:
      return static_cast<int64_t>(rng());
    case 3:
      return static_cast<int64_t>(rng() % 300);
    default:
      return -static_cast<int64_t>(rng() % 1000);
  }
}

inline double RandomDouble(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return -0.0;
    case 1:
      return 1.5;
    case 2:
      return -1e300;
    default:
      return static_cast<double>(static_cast<int64_t>(rng() % 100000)) / 7.0;
  }
}

inline const EnumValueDescriptor* RandomEnumValue(const EnumDescriptor* type,
                                                  std::mt19937_64& rng) {
  return type->value(static_cast<int>(rng() % static_cast<uint64_t>(type->value_count())));
}

inline void SetRandomValue(Message* message, const FieldDescriptor* field, std::mt19937_64& rng,
                           int depth) {
  const Reflection* r = message->GetReflection();
  const bool utf8 = field->requires_utf8_validation();
  switch (field->cpp_type()) {
#define SET_CASE(CPPTYPE, METHOD, TYPE, EXPR)                  \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                     \
    if (field->is_repeated()) {                                \
      r->Add##METHOD(message, field, static_cast<TYPE>(EXPR)); \
    } else {                                                   \
      r->Set##METHOD(message, field, static_cast<TYPE>(EXPR)); \
    }                                                          \
    break;
    SET_CASE(INT32, Int32, int32_t, RandomInt(rng))
    SET_CASE(INT64, Int64, int64_t, RandomInt(rng))
    SET_CASE(UINT32, UInt32, uint32_t, RandomInt(rng))
    SET_CASE(UINT64, UInt64, uint64_t, RandomInt(rng))
    SET_CASE(DOUBLE, Double, double, RandomDouble(rng))
    SET_CASE(FLOAT, Float, float, RandomDouble(rng) / 1e290)
    SET_CASE(BOOL, Bool, bool, rng() % 2)
#undef SET_CASE
    case FieldDescriptor::CPPTYPE_ENUM:
      if (field->is_repeated()) {
        r->AddEnum(message, field, RandomEnumValue(field->enum_type(), rng));
      } else {
        r->SetEnum(message, field, RandomEnumValue(field->enum_type(), rng));
      }
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      if (field->is_repeated()) {
        r->AddString(message, field, RandomBytes(rng, utf8));
      } else {
        r->SetString(message, field, RandomBytes(rng, utf8));
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub =
          field->is_repeated() ? r->AddMessage(message, field) : r->MutableMessage(message, field);
      FillRandomly(sub, rng, depth - 1);
      break;
    }
  }
}

}  // namespace internal_testing

inline void FillRandomly(Message* message, std::mt19937_64& rng, int depth) {
  const Descriptor* descriptor = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  std::vector<const FieldDescriptor*> extensions;
  r->descriptor()->file()->pool()->FindAllExtensions(descriptor, &extensions);
  for (const FieldDescriptor* ext : extensions) fields.push_back(ext);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth <= 0) continue;
    if (rng() % 3 == 0) continue;
    const int count = field->is_repeated() ? static_cast<int>(rng() % 4) : 1;
    for (int i = 0; i < count; ++i) internal_testing::SetRandomValue(message, field, rng, depth);
  }
}

namespace internal_testing {

inline std::string Name(const std::string& path, const FieldDescriptor* field, int index) {
  std::string out = path + (field->is_extension() ? "(" + field->full_name() + ")" : field->name());
  if (index >= 0) out += "[" + std::to_string(index) + "]";
  return out;
}

inline std::string CompareValue(const Message& a, const Message& b, const FieldDescriptor* field,
                                int index, const std::string& where);

}  // namespace internal_testing

inline std::string DescribeDifferenceAt(const Message& a, const Message& b,
                                        const std::string& path) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  std::vector<const FieldDescriptor*> fa, fb;
  ra->ListFields(a, &fa);
  rb->ListFields(b, &fb);
  if (fa.size() != fb.size()) {
    return path + ": " + std::to_string(fa.size()) + " set fields vs " + std::to_string(fb.size());
  }
  for (size_t i = 0; i < fa.size(); ++i) {
    if (fa[i] != fb[i]) return path + ": field " + fa[i]->name() + " vs " + fb[i]->name();
    const FieldDescriptor* field = fa[i];
    if (field->is_repeated()) {
      const int na = ra->FieldSize(a, field);
      const int nb = rb->FieldSize(b, field);
      if (na != nb) {
        return internal_testing::Name(path, field, -1) + ": " + std::to_string(na) + " vs " +
               std::to_string(nb) + " elements";
      }
      for (int k = 0; k < na; ++k) {
        std::string d = internal_testing::CompareValue(a, b, field, k, path);
        if (!d.empty()) return d;
      }
    } else {
      std::string d = internal_testing::CompareValue(a, b, field, -1, path);
      if (!d.empty()) return d;
    }
  }
  std::string ua, ub;
  ra->GetUnknownFields(a).SerializeToString(&ua);
  rb->GetUnknownFields(b).SerializeToString(&ub);
  if (ua != ub) return path + ": unknown fields differ";
  return "";
}

inline std::string DescribeDifference(const Message& a, const Message& b) {
  return DescribeDifferenceAt(a, b, "");
}

namespace internal_testing {

inline std::string CompareValue(const Message& a, const Message& b, const FieldDescriptor* field,
                                int index, const std::string& where) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const std::string name = Name(where, field, index);
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
#define CMP_CASE(CPPTYPE, METHOD)                                                               \
  case FieldDescriptor::CPPTYPE_##CPPTYPE: {                                                    \
    const auto va = rep ? ra->GetRepeated##METHOD(a, field, index) : ra->Get##METHOD(a, field); \
    const auto vb = rep ? rb->GetRepeated##METHOD(b, field, index) : rb->Get##METHOD(b, field); \
    if (!(va == vb) && !(va != va && vb != vb)) return name + ": values differ";                \
    return "";                                                                                  \
  }
    CMP_CASE(INT32, Int32)
    CMP_CASE(INT64, Int64)
    CMP_CASE(UINT32, UInt32)
    CMP_CASE(UINT64, UInt64)
    CMP_CASE(DOUBLE, Double)
    CMP_CASE(FLOAT, Float)
    CMP_CASE(BOOL, Bool)
    CMP_CASE(ENUM, EnumValue)
    CMP_CASE(STRING, String)
#undef CMP_CASE
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sa = rep ? ra->GetRepeatedMessage(a, field, index) : ra->GetMessage(a, field);
      const Message& sb = rep ? rb->GetRepeatedMessage(b, field, index) : rb->GetMessage(b, field);
      return DescribeDifferenceAt(sa, sb, name + ".");
    }
  }
  return "";
}

}  // namespace internal_testing
}  // namespace tessera::testing

#endif  // TESSERA_REFLECTION_REFLECTION_TEST_UTIL_H_
