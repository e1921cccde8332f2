// Enum values by name and names by value, through the enum descriptors of
// the generated pool, and the dense name table of enums whose values form
// a small range.
//
// Thread safety: all safe from any thread. A dense table is built once per
// enum; when threads race, exactly one table is published (compare-and-
// swap) and the others are freed. Tables are never freed.
#ifndef TESSERA_REFLECTION_GENERATED_ENUM_UTIL_H_
#define TESSERA_REFLECTION_GENERATED_ENUM_UTIL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {

class EnumDescriptor;

namespace internal {

// True and *value set when `descriptor` has a value named exactly `name`
// (case-sensitive); false and *value untouched otherwise.
bool ParseNamedEnum(const EnumDescriptor* descriptor, std::string_view name, int* value);

// The name of the first declared value numbered `number`, or the empty
// string.
const std::string& NameOfEnum(const EnumDescriptor* descriptor, int number);

// One static record per enum that uses the dense table.
struct DenseEnumCacheInfo {
  std::atomic<const std::string**> names;
  int32_t min_value;
  int32_t max_value;
  const EnumDescriptor* (*descriptor_getter)();
};

// The name of `value` through `info`'s table (built on first use); the
// empty string outside [min, max] and for numbers without a name.
const std::string& NameOfDenseEnumSlow(int value, DenseEnumCacheInfo* info);

// The inline form: the published table when `value` is in range.
inline const std::string& NameOfDenseEnum(int value, DenseEnumCacheInfo* info) {
  const std::string** names = info->names.load(std::memory_order_acquire);
  if (names != nullptr && value >= info->min_value && value <= info->max_value) {
    return *names[value - info->min_value];
  }
  return NameOfDenseEnumSlow(value, info);
}

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_GENERATED_ENUM_UTIL_H_
