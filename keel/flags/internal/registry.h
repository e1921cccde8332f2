// The process-wide flag registry: flag name → flag, created by the first
// registration and never destroyed. Registration conflicts (the same name
// defined twice, with two types, retired and defined) are fatal usage
// errors: an "ERROR: ..." line on standard error and exit status 1.
// Thread-safe: one mutex guards the map.
#ifndef KEEL_FLAGS_INTERNAL_REGISTRY_H_
#define KEEL_FLAGS_INTERNAL_REGISTRY_H_

#include <functional>

#include "keel/flags/commandlineflag.h"
#include "keel/strings/string_view.h"

namespace keel {
namespace flags_internal {

// Registers `flag`. With a non-null `filename` (the defining file as the
// registering code sees it) the flag's own Filename must agree with it.
// Returns true; conflicts end the process.
bool RegisterCommandLineFlag(CommandLineFlag& flag, const char* filename);

// Calls `visitor` for every registered flag, under the registry's lock (the
// visitor must not register flags).
void ForEachFlag(const std::function<void(CommandLineFlag&)>& visitor);

// Constructs a retired flag in `storage` (static, at least
// kRetiredFlagObjSize bytes, pointer-aligned) and registers it.
inline constexpr size_t kRetiredFlagObjSize = 3 * sizeof(void*);
void Retire(const char* name, FlagFastTypeId type_id, char* storage);

}  // namespace flags_internal
}  // namespace keel

#endif  // KEEL_FLAGS_INTERNAL_REGISTRY_H_
