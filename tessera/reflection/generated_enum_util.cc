/*
 * Resolves enum names and numbers through descriptors, and builds the dense tables behind the
 * inline lookup. A dense table is an array of string pointers indexed by value minus min_value.
 * The first caller that finds none builds it and publishes it with one atomic exchange. A number
 * without a name gives the shared empty string, never null.
 */
#include "tessera/reflection/generated_enum_util.h"

#include <string>

#include "tessera/arena/arena_string_ptr.h"
#include "tessera/descriptor/descriptor.h"

namespace tessera::internal {

bool ParseNamedEnum(const EnumDescriptor* descriptor, std::string_view name, int* value) {
  const EnumValueDescriptor* found = descriptor->FindValueByName(name);
  if (found == nullptr) return false;
  *value = found->number();
  return true;
}

const std::string& NameOfEnum(const EnumDescriptor* descriptor, int number) {
  const EnumValueDescriptor* found = descriptor->FindValueByNumber(number);
  return found == nullptr ? GetEmptyStringAlreadyInited() : found->name();
}

const std::string& NameOfDenseEnumSlow(int value, DenseEnumCacheInfo* info) {
  if (value < info->min_value || value > info->max_value) return GetEmptyStringAlreadyInited();
  const std::string** published = info->names.load(std::memory_order_acquire);
  if (published == nullptr) {
    const EnumDescriptor* descriptor = info->descriptor_getter();
    // Widened to 64 bits so that the subtraction cannot overflow. A range of -1 to 18 gives 20
    // slots.
    const size_t count =
        static_cast<size_t>(int64_t{info->max_value} - int64_t{info->min_value} + 1);
    const std::string** table = new const std::string*[count]();
    for (int i = 0; i < descriptor->value_count(); ++i) {
      const EnumValueDescriptor* v = descriptor->value(i);
      if (v->number() < info->min_value || v->number() > info->max_value) continue;
      const std::string*& slot = table[v->number() - info->min_value];
      // The first declared name wins for aliases.
      if (slot == nullptr) slot = &v->name();
    }
    for (size_t i = 0; i < count; ++i) {
      // Fills the gaps, so the dereference at the end never meets a null slot.
      if (table[i] == nullptr) table[i] = &GetEmptyStringAlreadyInited();
    }
    if (info->names.compare_exchange_strong(published, table, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      published = table;
    } else {
      // Another thread published first. The failed exchange has already put its table into
      // published, so only this copy of the array is freed.
      delete[] table;
    }
  }
  return *published[value - info->min_value];
}

}  // namespace tessera::internal
