/*
 * Keeps a map from flag name to flag object behind one mutex and settles what happens when a name
 * is registered twice. Ordinary and retired flags both arrive at RegisterFlag, where the first
 * object to claim a name keeps it. A second claim either ends the process or, for two retired
 * flags of the same type, is ignored. Entries are never erased, so lookups can hand out plain
 * pointers after the lock is released. FlagSaver walks the same map to capture flag states and
 * restores them when it is destroyed.
 */
#include "keel/flags/internal/registry.h"

#include <cstdlib>
#include <new>
#include <string>

#include "keel/base/thread_annotations.h"
#include "keel/container/flat_hash_map.h"
#include "keel/flags/reflection.h"
#include "keel/flags/usage_config.h"
#include "keel/synchronization/mutex.h"

namespace keel {
namespace flags_internal {
namespace {

class FlagRegistry {
 public:
  static FlagRegistry& Global() {
    // Built on the first call, so registrations made from static initialisers work in whatever
    // order those run.
    static FlagRegistry* const registry = new FlagRegistry;
    return *registry;
  }

  void RegisterFlag(CommandLineFlag& flag, const char* filename);
  CommandLineFlag* FindFlag(string_view name);
  void ForEach(const std::function<void(CommandLineFlag&)>& visitor);

 private:
  // The keys are views that own no characters, so both a flag and its name must live as long as
  // the registry.
  keel::flat_hash_map<string_view, CommandLineFlag*> flags_ KEEL_GUARDED_BY(lock_);
  keel::Mutex lock_;
};

[[noreturn]] void FatalUsageError(const std::string& message) {
  ReportUsageError(message, true);
  std::exit(1);
}

void FlagRegistry::RegisterFlag(CommandLineFlag& flag, const char* filename) {
  // Retire passes null and skips this check, which would otherwise call Filename on a retired flag
  // and report an access.
  if (filename != nullptr) {
    const std::string normalized = GetUsageConfig().normalize_filename(filename);
    const std::string own = flag.Filename();
    if (normalized != own) {
      FatalUsageError("Inconsistency between flag object and registration for flag '" +
                      std::string(flag.Name()) +
                      "', likely due to duplicate flags or an ODR violation. Relevant files: " +
                      own + " and " + filename);
    }
  }

  CommandLineFlag* old_flag;
  {
    keel::MutexLock l(&lock_);
    // On a duplicate name emplace changes nothing and returns the existing entry, which the checks
    // below compare with the newcomer.
    auto [it, inserted] = flags_.emplace(flag.Name(), &flag);
    if (inserted) return;
    old_flag = it->second;
  }
  // Reported outside the lock: Filename of a retired flag reports a usage
  // error of its own.
  const std::string name(flag.Name());
  // This must come first: exactly one of the two is retired here, and the message takes the file
  // name from the other one.
  if (flag.IsRetired() != old_flag->IsRetired()) {
    FatalUsageError("Retired flag '" + name + "' was defined normally in file '" +
                    (flag.IsRetired() ? old_flag->Filename() : flag.Filename()) + "'.");
  }
  if (flag.TypeId() != old_flag->TypeId()) {
    FatalUsageError("Flag '" + name +
                    "' was defined more than once but with differing types. Defined in files '" +
                    old_flag->Filename() + "' and '" + flag.Filename() + "'.");
  }
  // Both are retired with equal types by now. The first object stays in the map and the second is
  // never found by name.
  if (old_flag->IsRetired()) return;
  const std::string old_file = old_flag->Filename();
  const std::string new_file = flag.Filename();
  if (old_file != new_file) {
    FatalUsageError("Flag '" + name + "' was defined more than once (in files '" + old_file +
                    "' and '" + new_file + "').");
  }
  FatalUsageError("Something is wrong with flag '" + name + "' in file '" + new_file +
                  "'. One possibility: file '" + new_file +
                  "' is being linked both statically and dynamically into this executable. "
                  "e.g. some files listed as srcs to a test and also listed as srcs of some "
                  "shared lib deps of the same test.");
}

CommandLineFlag* FlagRegistry::FindFlag(string_view name) {
  keel::MutexLock l(&lock_);
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

void FlagRegistry::ForEach(const std::function<void(CommandLineFlag&)>& visitor) {
  keel::MutexLock l(&lock_);
  // Runs in hash order with lock_ held, so a visitor must not call FindCommandLineFlag either,
  // since that takes the same lock.
  for (auto& entry : flags_) visitor(*entry.second);
}

// Stands in for a removed flag so that its name stays known. Members that would touch a value
// report a non-fatal usage error and return a neutral result, while Name, IsRetired, TypeId and
// SaveState stay silent because registration and FlagSaver call them routinely.
class RetiredFlagObj final : public CommandLineFlag {
 public:
  constexpr RetiredFlagObj(const char* name, FlagFastTypeId type_id)
      : name_(name), type_id_(type_id) {}

  string_view Name() const override { return name_; }
  std::string Filename() const override {
    ReportAccess();
    return "RETIRED";
  }
  std::string Help() const override {
    ReportAccess();
    return std::string();
  }
  bool IsRetired() const override { return true; }
  std::string DefaultValue() const override {
    ReportAccess();
    return std::string();
  }
  std::string CurrentValue() const override {
    ReportAccess();
    return std::string();
  }
  bool ParseFrom(string_view, FlagSettingMode, ValueSource, std::string&) override {
    ReportAccess();
    return false;
  }
  FlagFastTypeId TypeId() const override { return type_id_; }
  // Null makes FlagSaver skip this flag.
  std::unique_ptr<FlagStateInterface> SaveState() override { return nullptr; }
  void Read(void*) const override { ReportAccess(); }
  bool IsKeelFlag() const override { return true; }
  bool IsModified() const override {
    ReportAccess();
    return false;
  }
  bool CurrentValueIsValid() const override { return true; }
  bool IsSpecifiedOnCommandLine() const override {
    ReportAccess();
    return false;
  }
  bool ValidateInputValue(string_view) const override {
    ReportAccess();
    return true;
  }
  void CheckDefaultValueParsingRoundtrip() const override { ReportAccess(); }

 private:
  void ReportAccess() const {
    ReportUsageError("Accessing retired flag '" + std::string(name_) + "'", false);
  }

  const char* const name_;
  const FlagFastTypeId type_id_;
};

// Retire builds the object in a raw char buffer, so these checks tie the class to the size callers
// reserve. With 8-byte pointers the limit is 24 bytes, which leaves little room for new fields.
static_assert(sizeof(RetiredFlagObj) <= kRetiredFlagObjSize);
static_assert(alignof(RetiredFlagObj) <= alignof(void*));

}  // namespace

bool RegisterCommandLineFlag(CommandLineFlag& flag, const char* filename) {
  FlagRegistry::Global().RegisterFlag(flag, filename);
  return true;
}

void ForEachFlag(const std::function<void(CommandLineFlag&)>& visitor) {
  FlagRegistry::Global().ForEach(visitor);
}

void Retire(const char* name, FlagFastTypeId type_id, char* storage) {
  // The object is never destroyed and keeps the name pointer as given, so storage and name must
  // both last for the rest of the program.
  auto* flag = ::new (static_cast<void*>(storage)) RetiredFlagObj(name, type_id);
  FlagRegistry::Global().RegisterFlag(*flag, nullptr);
}

}  // namespace flags_internal

CommandLineFlag* FindCommandLineFlag(string_view name) {
  if (name.empty()) return nullptr;
  return flags_internal::FlagRegistry::Global().FindFlag(name);
}

FlagSaver::FlagSaver() {
  flags_internal::ForEachFlag([this](CommandLineFlag& flag) {
    if (auto state = flag.SaveState()) states_.push_back(std::move(state));
  });
}

FlagSaver::~FlagSaver() {
  // Runs without the registry lock. Flags registered after the saver was built have no saved state
  // and are left alone.
  for (const auto& state : states_) state->Restore();
}

}  // namespace keel
