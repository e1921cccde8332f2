// Small helpers that generated message classes use: the tag of their
// constant-initialising constructors, and the shared empty string and
// lazily built default strings of string fields.
#ifndef TESSERA_WIRE_GENERATED_MESSAGE_UTIL_H_
#define TESSERA_WIRE_GENERATED_MESSAGE_UTIL_H_

#include "tessera/arena/arena_string_ptr.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace internal {

// Selects the constexpr constructor of a generated class (its default
// instance is constant-initialised, before any static initialiser runs).
struct ConstantInitialized {
  explicit ConstantInitialized() = default;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_GENERATED_MESSAGE_UTIL_H_
