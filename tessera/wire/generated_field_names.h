// The field names of generated message classes, without descriptors.
//
// Every generated class has one constant MessageFieldNames (its static
// member `_field_names_`): the message's full name and, per declared field
// in field-number order, its number, field type, whether it is repeated, its
// name, the names of its message type and the value names of its enum type.
// With the serialized bytes of a message this is enough to name every known
// field and enum value (text output of records), and to find fields by name.
// Extensions are not listed; MessageSet fields have no nested names.
//
// The tables are constant data, complete before any code runs, and may be
// read from any thread.
#ifndef TESSERA_WIRE_GENERATED_FIELD_NAMES_H_
#define TESSERA_WIRE_GENERATED_FIELD_NAMES_H_

#include <cstdint>
#include <string_view>

namespace tessera {
namespace internal {

struct MessageFieldNames;

struct FieldName {
  int32_t number;
  uint8_t type;  // field type 1..18
  bool repeated;
  const char* name;
  // The message type's names (message and group fields), else null.
  const MessageFieldNames* message;
  // The enum type's name of a value number (enum fields), else null; an
  // empty result for a number without a value.
  std::string_view (*enum_name)(int value);
};

struct MessageFieldNames {
  const char* full_name;
  const FieldName* fields;  // ascending numbers
  int32_t num_fields;

  // The field with `number`, or null.
  const FieldName* FindByNumber(int number) const {
    int lo = 0;
    int hi = num_fields;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (fields[mid].number == number) return &fields[mid];
      if (fields[mid].number < number) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return nullptr;
  }
  // The field named `name` (exactly, case-sensitively), or null.
  const FieldName* FindByName(std::string_view name) const {
    for (int i = 0; i < num_fields; ++i) {
      if (name == fields[i].name) return &fields[i];
    }
    return nullptr;
  }
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_GENERATED_FIELD_NAMES_H_
