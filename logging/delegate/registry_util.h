// The registry fallback: a recorder used before initialize_recorder takes
// its log source from the DWORD value LogSource of the machine's key
// SOFTWARE\Vandrel\Drelm Orvik (on Linux, the registry store of
// platform/registry/registry.h). When the value cannot be read or names no
// accepted log source, the recorder keeps its debug transport.
//
// RegistryUtil reads one DWORD; GetRegistryUtil is the process's accessor
// over the machine's store, created on first use and never freed. Both are
// thread-safe; nothing here writes to the registry.
#ifndef LOGGING_DELEGATE_REGISTRY_UTIL_H_
#define LOGGING_DELEGATE_REGISTRY_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "keel/status/statusor.h"
#include "logging/morvane_recorder.h"
#include "platform/registry/registry.h"

namespace morvane::logging::delegate {

// The address of one registry value.
struct RegistryValuePath {
  platform::registry::Root root;
  std::u16string subkey;
  std::u16string value_name;
};

// HKEY_LOCAL_MACHINE, "SOFTWARE\Vandrel\Drelm Orvik", "LogSource".
const RegistryValuePath& LogSourceRegistryPath();

class RegistryUtil {
 public:
  virtual ~RegistryUtil() = default;

  // The value at `path` when it is a DWORD. NOT_FOUND "Could not open
  // registry key: <code>" when the key cannot be opened for reading;
  // INVALID_ARGUMENT "Error querying registry value: <code>" when the value
  // is missing (2) or longer than 4 bytes (234); FAILED_PRECONDITION
  // "Registry value type was not DWORD: <type>" for another type of at most
  // 4 bytes.
  virtual keel::StatusOr<uint32_t> ReadDword(const RegistryValuePath& path) = 0;
};

// A RegistryUtil over `registry` (borrowed; it must outlive the result).
std::unique_ptr<RegistryUtil> CreateRegistryUtil(platform::registry::Registry* registry);

// The process's accessor over the machine's store. Never null.
RegistryUtil* GetRegistryUtil();

// Reads the log source and, when it names an accepted one and its upload
// transport can be built, installs that transport in `recorder`; logs what
// happened either way. Returns `recorder`.
std::unique_ptr<MorvaneRecorder> CreateTransportFromRegistry(
    RegistryUtil* registry, std::unique_ptr<MorvaneRecorder> recorder);

}  // namespace morvane::logging::delegate

#endif  // LOGGING_DELEGATE_REGISTRY_UTIL_H_
