/*
 * Reads one 32-bit registry value and turns it into a recorder's upload transport.
 * CreateTransportFromRegistry gets the number through a RegistryUtil, builds a transport from it
 * and moves that into the recorder. If either step fails, it logs an error and hands the recorder
 * back with its transport untouched. ReadDword opens and closes its key within one call, so no
 * handle is held between reads.
 */
#include "logging/delegate/registry_util.h"

#include <utility>

#include "keel/log/log.h"
#include "keel/status/status.h"
#include "keel/strings/str_cat.h"
#include "util/task/status_builder.h"

namespace morvane::logging::delegate {
namespace {

namespace reg = platform::registry;

class RegistryUtilImpl final : public RegistryUtil {
 public:
  explicit RegistryUtilImpl(reg::Registry* registry) : registry_(registry) {}

  keel::StatusOr<uint32_t> ReadDword(const RegistryValuePath& path) override {
    reg::Key key = platform::kInvalidHandle;
    // The 64-bit view flag makes a 32-bit process on 64-bit Windows read the same key as a 64-bit
    // one, not the redirected copy.
    const int32_t opened =
        registry_->OpenKey(path.root, path.subkey, 0, reg::kKeyRead | reg::kKeyWow64_64Key, &key);
    if (opened != reg::kSuccess) {
      return keel::Status(util::StatusBuilder(
          keel::NotFoundError(keel::StrCat("Could not open registry key: ", opened))));
    }
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    uint32_t type = reg::kTypeNone;
    const int32_t queried = registry_->QueryValue(key, path.value_name, &type, &value, &size);
    // What the code alone does not say (a values file that is not a file).
    const std::string detail = reg::LastFailureDetail();
    // Closed before the result is checked, so the error returns below cannot leak the key.
    registry_->CloseKey(key);
    if (queried != reg::kSuccess) {
      if (!detail.empty()) LOG(ERROR) << "Registry value unreadable: " << detail;
      return keel::Status(util::StatusBuilder(
          keel::InvalidArgumentError(keel::StrCat("Error querying registry value: ", queried))));
    }
    // A successful query proves only that the data fits: four bytes of binary data get this far
    // too.
    if (type != reg::kTypeDword) {
      return keel::Status(util::StatusBuilder(keel::FailedPreconditionError(
          keel::StrCat("Registry value type was not DWORD: ", type))));
    }
    return value;
  }

 private:
  reg::Registry* const registry_;
};

}  // namespace

const RegistryValuePath& LogSourceRegistryPath() {
  // Never freed, so the returned reference stays valid even for threads still running at process
  // exit.
  static const RegistryValuePath* const path = new RegistryValuePath{
      reg::Root::kLocalMachine, u"SOFTWARE\\Vandrel\\Drelm Orvik", u"LogSource"};
  return *path;
}

std::unique_ptr<RegistryUtil> CreateRegistryUtil(reg::Registry* registry) {
  return std::make_unique<RegistryUtilImpl>(registry);
}

RegistryUtil* GetRegistryUtil() {
  static RegistryUtil* const util = new RegistryUtilImpl(reg::SystemRegistry());
  return util;
}

std::unique_ptr<MorvaneRecorder> CreateTransportFromRegistry(
    RegistryUtil* registry, std::unique_ptr<MorvaneRecorder> recorder) {
  LOG(INFO) << "Creating MirroxTransport from registry";
  keel::StatusOr<uint32_t> value = registry->ReadDword(LogSourceRegistryPath());
  if (!value.ok()) {
    LOG(ERROR) << "Unable to read log source value from registry: " << value.status().ToString();
    return recorder;
  }
  // The bits are kept, so a stored 0xFFFFFFFF becomes -1; range checking is left to the
  // transport's creation, which signals refusal with null.
  const auto log_source = static_cast<int32_t>(*value);
  std::unique_ptr<drelm::orvik::metricsrecorder::TransportInterface> transport =
      CreateMirroxTransportForLogSource(log_source);
  if (transport == nullptr) {
    LOG(ERROR) << "Unable to create MirroxTransport using log source value read from registry: "
               << log_source;
    return recorder;
  }
  recorder->SetTransport(std::move(transport));
  LOG(INFO) << "Successfully created MirroxTransport using log source value read from registry: "
            << log_source;
  return recorder;
}

}  // namespace morvane::logging::delegate
