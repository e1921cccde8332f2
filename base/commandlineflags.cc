/*
 * Adapts plain global variables to the keel flag interface. RegisterV1Flag wraps a variable and
 * its default in a heap object, picks the type's operations by name, and enters the object in the
 * name registry and in a table keyed by the variable's address. Text settings go through
 * ParseFrom, which parses and validates a scratch copy before it touches the variable; validators
 * arrive through the address table. Saved states use a change counter plus a value comparison to
 * decide whether there is anything to undo. A mutex in each flag covers the values, modification
 * marks, counter and validator.
 */
#include "base/commandlineflags.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "keel/base/raw_logging.h"
#include "keel/flags/commandlineflag.h"
#include "keel/flags/internal/flag.h"
#include "keel/flags/internal/registry.h"
#include "keel/flags/usage_config.h"
#include "keel/synchronization/mutex.h"

namespace base {
namespace {

using keel::flags_internal::FlagFastTypeId;
using keel::flags_internal::FlagOp;
using keel::flags_internal::FlagOpFn;
using keel::flags_internal::FlagSettingMode;
using keel::flags_internal::FlagStateInterface;
using keel::flags_internal::ValueSource;

// Messages of this layer name its original source file and lines.
constexpr char kSourceFile[] = "base/commandlineflags.cc";

// The line is a fixed number chosen by the caller, not the position of the call, so moving code
// here leaves the logged numbers unchanged. The tests compare some of them, such as 232 and 493.
void V1Log(keel::LogSeverity severity, int line, const std::string& message) {
  keel::raw_log_internal::InternalLog(severity, kSourceFile, line, message);
}

enum class V1Type { kBool, kInt32, kInt64, kUint64, kDouble, kString, kPlaceholder };

// A validator with its type erased; called through its real type.
using ErasedValidator = void (*)();

// The operation function of a type the layer does not know: one placeholder
// byte that never parses.
constexpr char kPlaceholderTag = 0;
// Follows the calling convention of FlagOps: v1 is the source, v2 the destination or the object to
// delete. A null result from kParse means failure, which is what makes each setting attempt on
// such a flag fail.
void* PlaceholderOps(FlagOp op, const void* v1, void* v2, void*) {
  switch (op) {
    case FlagOp::kAlloc:
      return new char(0);
    case FlagOp::kDelete:
      delete static_cast<char*>(v2);
      return nullptr;
    case FlagOp::kCopy:
    case FlagOp::kCopyConstruct:
      *static_cast<char*>(v2) = *static_cast<const char*>(v1);
      return nullptr;
    case FlagOp::kSizeof:
      // The size travels in the pointer-typed result, so 1 is a byte count here and not an
      // address.
      return reinterpret_cast<void*>(uintptr_t{1});
    case FlagOp::kFastTypeId:
      // The address of the tag serves as the type's identity; its content does not matter.
      return const_cast<char*>(&kPlaceholderTag);
    case FlagOp::kRuntimeTypeId:
      return const_cast<std::type_info*>(&typeid(char));
    case FlagOp::kParse:
      return nullptr;
    case FlagOp::kUnparse:
      static_cast<std::string*>(v2)->clear();
      return nullptr;
    case FlagOp::kValueOffset:
      return nullptr;
  }
  return nullptr;
}

// The type selects the casts in ValuesDiffer and Validate while op does the copying and parsing,
// so both must describe the same C++ type as the flag's variable.
struct TypeInfo {
  const char* name;
  V1Type type;
  FlagOpFn op;
};

constexpr TypeInfo kTypes[] = {
    {"bool", V1Type::kBool, &keel::flags_internal::FlagOps<bool>},
    {"int32", V1Type::kInt32, &keel::flags_internal::FlagOps<int32_t>},
    {"int64", V1Type::kInt64, &keel::flags_internal::FlagOps<int64_t>},
    {"uint64", V1Type::kUint64, &keel::flags_internal::FlagOps<uint64_t>},
    {"double", V1Type::kDouble, &keel::flags_internal::FlagOps<double>},
    {"string", V1Type::kString, &keel::flags_internal::FlagOps<std::string>},
};

// Matches the part after the last ':' exactly: "std::string" becomes "string" and is found, while
// "util::Duration" becomes "Duration" and falls through to the placeholder. The returned name can
// point into type_name, so that string must live as long as the flag that keeps it.
TypeInfo LookupType(const char* type_name) {
  const char* cut = std::strrchr(type_name, ':');
  const char* name = cut == nullptr ? type_name : cut + 1;
  for (const TypeInfo& t : kTypes) {
    if (std::strcmp(t.name, name) == 0) return t;
  }
  V1Log(keel::LogSeverity::kError, 1259, "Unknown flag type '" + std::string(type_name) + "'");
  return {name, V1Type::kPlaceholder, &PlaceholderOps};
}

// Builds the mutexes of legacy flags on first use.
keel::Mutex& ConstructionMutex() {
  // A function-local static is built at the first call, so the mutex is ready even when another
  // file's static initializer is the first to need it.
  static keel::Mutex mu;
  return mu;
}

class CommandLineV1Flag;

// A snapshot made by SaveState. It owns value_, which was allocated through the same op that
// deletes it, and it keeps a plain pointer to the flag, which must therefore outlive the state.
class V1FlagState final : public FlagStateInterface {
 public:
  V1FlagState(CommandLineV1Flag* flag, int64_t counter, ErasedValidator validator, bool modified,
              bool on_command_line, void* value, FlagOpFn op)
      : flag_(flag),
        counter_(counter),
        validator_(validator),
        modified_(modified),
        on_command_line_(on_command_line),
        value_(value),
        op_(op) {}
  ~V1FlagState() override { op_(FlagOp::kDelete, nullptr, value_, nullptr); }
  void Restore() const override;

 private:
  friend class CommandLineV1Flag;
  CommandLineV1Flag* const flag_;
  const int64_t counter_;
  const ErasedValidator validator_;
  const bool modified_;
  const bool on_command_line_;
  void* const value_;
  const FlagOpFn op_;
};

class CommandLineV1Flag final : public keel::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* filename, const TypeInfo& type, const char* help,
                    void* current, void* defvalue)
      : name_(name),
        filename_(filename),
        op_(type.op),
        type_(type.type),
        type_name_(type.name),
        help_(help == nullptr ? "" : help),
        defvalue_(defvalue),
        current_(current) {}

  // Builds the mutex at its first use, with double-checked locking. The acquire load pairs with
  // the release store below, so a thread that sees true also sees the finished mutex.
  keel::Mutex* DataGuard() const {
    if (initialized_.load(std::memory_order_acquire)) return GuardPtr();
    keel::MutexLock lock(&ConstructionMutex());
    // Two threads can both miss the fast check and queue for the lock. The second one finds this
    // set and does not construct a new mutex over the one that may already be held.
    if (!guard_constructed_) {
      ::new (static_cast<void*>(data_guard_)) keel::Mutex;
      guard_constructed_ = true;
    }
    initialized_.store(true, std::memory_order_release);
    return GuardPtr();
  }

  keel::string_view Name() const override { return name_; }
  std::string Filename() const override {
    return keel::flags_internal::GetUsageConfig().normalize_filename(filename_);
  }
  std::string Help() const override { return help_; }
  bool IsRetired() const override { return false; }
  // Needs the guard although it reads the default, because SET_FLAGS_DEFAULT rewrites that
  // variable.
  std::string DefaultValue() const override {
    keel::MutexLock lock(DataGuard());
    return Unparse(defvalue_);
  }
  std::string CurrentValue() const override {
    keel::MutexLock lock(DataGuard());
    return Unparse(current_);
  }

  bool ParseFrom(keel::string_view value, FlagSettingMode set_mode, ValueSource source,
                 std::string& error) override {
    keel::MutexLock lock(DataGuard());
    // Runs before the mode is looked at, so the mark stays set even if the parse below fails. With
    // default 1 and the variable assigned 5, SET_FLAG_IF_DEFAULT then returns true and leaves 5 in
    // place.
    if (!modified_ && ValuesDiffer(current_, defvalue_)) {
      modified_ = true;  // the defining code assigned the variable
    }
    switch (set_mode) {
      case keel::flags_internal::SET_FLAGS_DEFAULT:
        if (!TryParseAndSet(defvalue_, value, &error)) return false;
        // Carrying the value along keeps variable and default equal; otherwise the next call would
        // take the difference for a direct assignment.
        if (!modified_) op_(FlagOp::kCopy, defvalue_, current_, nullptr);
        return true;
      case keel::flags_internal::SET_FLAG_IF_DEFAULT:
        // Returns success without parsing, so text that is malformed for the type is not reported
        // here.
        if (modified_) return true;
        if (!TryParseAndSet(current_, value, &error)) return false;
        modified_ = true;
        return true;
      case keel::flags_internal::SET_FLAGS_VALUE:
        if (!TryParseAndSet(current_, value, &error)) return false;
        modified_ = true;
        // Later programmatic settings leave this mark set; only RestoreState can clear it.
        if (source == ValueSource::kCommandLine) on_command_line_ = true;
        return true;
    }
    return false;
  }

  FlagFastTypeId TypeId() const override {
    return op_(FlagOp::kFastTypeId, nullptr, nullptr, nullptr);
  }

  std::unique_ptr<FlagStateInterface> SaveState() override {
    keel::MutexLock lock(DataGuard());
    // kAlloc gives storage and kCopyConstruct builds the value in it. The V1FlagState takes over
    // the copy and deletes it.
    void* copy = op_(FlagOp::kAlloc, nullptr, nullptr, nullptr);
    op_(FlagOp::kCopyConstruct, current_, copy, nullptr);
    return std::make_unique<V1FlagState>(this, counter_, validator_, modified_, on_command_line_,
                                         copy, op_);
  }

  void Read(void* dst) const override {
    keel::ReaderMutexLock lock(DataGuard());
    op_(FlagOp::kCopyConstruct, current_, dst, nullptr);
  }

  bool IsKeelFlag() const override { return false; }
  bool IsModified() const override {
    keel::MutexLock lock(DataGuard());
    return modified_;
  }
  // A modified flag returns true without running the validator. An unmodified one is judged by its
  // default, so a default of -1 under a validator that refuses negatives gives false.
  bool CurrentValueIsValid() const override {
    keel::MutexLock lock(DataGuard());
    return modified_ || Validate(defvalue_);
  }
  bool IsSpecifiedOnCommandLine() const override {
    keel::MutexLock lock(DataGuard());
    return on_command_line_;
  }

  // Works on a scratch copy, so neither the variable nor the counter moves. The validator runs
  // only after a successful parse, and the copy is deleted on both outcomes.
  bool ValidateInputValue(keel::string_view value) const override {
    keel::MutexLock lock(DataGuard());
    void* copy = MakeDefaultCopy();
    std::string error;
    const bool ok = op_(FlagOp::kParse, &value, copy, &error) != nullptr && Validate(copy);
    op_(FlagOp::kDelete, nullptr, copy, nullptr);
    return ok;
  }

  void CheckDefaultValueParsingRoundtrip() const override {}

  bool SetValidator(ErasedValidator validator) {
    keel::MutexLock lock(DataGuard());
    return SetValidatorLocked(validator);
  }

  // Puts the marks back in any case, but the value and validator only if something changed since
  // the save. The counter is increased rather than set back to the saved number, so other states
  // saved earlier still notice that the flag moved.
  void RestoreState(const V1FlagState& state) {
    bool restored = false;
    {
      keel::MutexLock lock(DataGuard());
      modified_ = state.modified_;
      on_command_line_ = state.on_command_line_;
      // The counter catches stored parses and validator changes, even if the value ended up the
      // same. The comparison catches direct assignments, which do not move the counter.
      if (counter_ != state.counter_ || ValuesDiffer(current_, state.value_)) {
        op_(FlagOp::kCopy, state.value_, current_, nullptr);
        ++counter_;
        // A state saved without a validator removes the present one, since a null argument is
        // accepted.
        SetValidatorLocked(state.validator_);
        restored = true;
      }
    }
    if (!restored) return;
    // CurrentValue and ValidateInputValue take the data guard themselves, so they must run after
    // the block above has released it.
    const std::string current = CurrentValue();
    // A failed check only adds a warning; the saved value is already back in the variable and
    // stays there.
    if (!ValidateInputValue(current)) {
      V1Log(keel::LogSeverity::kWarning, 323,
            "Saved value " + current + " did not pass validation for flag " + name_);
    }
    V1Log(keel::LogSeverity::kInfo, 493,
          "Restore saved value of " + std::string(name_) + " to: " + current);
  }

  V1Type type() const { return type_; }

 private:
  keel::Mutex* GuardPtr() const {
    return std::launder(reinterpret_cast<keel::Mutex*>(data_guard_));
  }

  std::string Unparse(const void* value) const {
    std::string out;
    op_(FlagOp::kUnparse, value, &out, nullptr);
    return out;
  }

  // The caller holds the data guard and must release the result with kDelete.
  void* MakeDefaultCopy() const {
    void* copy = op_(FlagOp::kAlloc, nullptr, nullptr, nullptr);
    op_(FlagOp::kCopyConstruct, defvalue_, copy, nullptr);
    return copy;
  }

  // Reads both pointers as the type in type_, with the data guard held by the caller. Placeholder
  // values never count as different, so a direct assignment to such a variable goes unnoticed.
  bool ValuesDiffer(const void* a, const void* b) const {
    switch (type_) {
      case V1Type::kBool:
        return *static_cast<const bool*>(a) != *static_cast<const bool*>(b);
      case V1Type::kInt32:
        return *static_cast<const int32_t*>(a) != *static_cast<const int32_t*>(b);
      case V1Type::kInt64:
        return *static_cast<const int64_t*>(a) != *static_cast<const int64_t*>(b);
      case V1Type::kUint64:
        return *static_cast<const uint64_t*>(a) != *static_cast<const uint64_t*>(b);
      case V1Type::kDouble:
        // By value, so a NaN always differs.
        return !(*static_cast<const double*>(a) == *static_cast<const double*>(b));
      case V1Type::kString:
        return *static_cast<const std::string*>(a) != *static_cast<const std::string*>(b);
      case V1Type::kPlaceholder:
        return false;
    }
    return false;
  }

  // Casts the erased pointer back to its real signature; this is valid because AddValidator
  // attaches a validator only when its type equals type_. The validator runs with the data guard
  // held, so it must not call methods of the same flag that take the guard.
  bool Validate(const void* value) const {
    if (validator_ == nullptr) return true;
    switch (type_) {
      case V1Type::kBool:
        return reinterpret_cast<bool (*)(const char*, bool)>(validator_)(
            name_, *static_cast<const bool*>(value));
      case V1Type::kInt32:
        return reinterpret_cast<bool (*)(const char*, int32_t)>(validator_)(
            name_, *static_cast<const int32_t*>(value));
      case V1Type::kInt64:
        return reinterpret_cast<bool (*)(const char*, int64_t)>(validator_)(
            name_, *static_cast<const int64_t*>(value));
      case V1Type::kUint64:
        return reinterpret_cast<bool (*)(const char*, uint64_t)>(validator_)(
            name_, *static_cast<const uint64_t*>(value));
      case V1Type::kDouble:
        return reinterpret_cast<bool (*)(const char*, double)>(validator_)(
            name_, *static_cast<const double*>(value));
      case V1Type::kString:
        return reinterpret_cast<bool (*)(const char*, const std::string&)>(validator_)(
            name_, *static_cast<const std::string*>(value));
      case V1Type::kPlaceholder:
        break;
    }
    V1Log(keel::LogSeverity::kFatal, 427,
          "Flag '" + std::string(name_) + "' of encapsulated type should not have a validator");
    return false;
  }

  // Attaching the same function again succeeds and changes nothing, null clears the slot, and a
  // different function is refused while one is set. The caller holds the data guard.
  bool SetValidatorLocked(ErasedValidator validator) {
    if (validator == validator_) return true;
    if (validator != nullptr && validator_ != nullptr) {
      V1Log(keel::LogSeverity::kWarning, 232,
            "Ignoring SetValidator() for flag '" + std::string(name_) +
                "': validate-fn already registered");
      return false;
    }
    validator_ = validator;
    // Lets RestoreState see a validator change when the value is equal: saved at 0, a validator
    // attached makes it 1, and restoring then removes the validator again.
    ++counter_;
    return true;
  }

  // Parses text into a copy of the default and, when it passes the
  // validator, stores it into target.
  bool TryParseAndSet(void* target, keel::string_view text, std::string* error) {
    // Parsing into a copy keeps the target untouched when the text is malformed or the validator
    // refuses it.
    void* copy = MakeDefaultCopy();
    std::string parse_error;
    bool ok = false;
    if (op_(FlagOp::kParse, &text, copy, &parse_error) == nullptr) {
      *error = "Illegal value '" + std::string(text) + "' specified for" +
               (type_ == V1Type::kPlaceholder ? std::string() : " " + std::string(type_name_)) +
               " flag '" + name_ + "'";
      if (!parse_error.empty()) *error += "; " + parse_error;
    } else if (!Validate(copy)) {
      *error = "Failed validation of new value '" + Unparse(copy) + "' for flag '" + name_ + "'";
    } else {
      // Counts stored defaults as well as stored values, and also a store of an equal value.
      // Failed attempts do not reach this line.
      ++counter_;
      op_(FlagOp::kCopy, copy, target, nullptr);
      ok = true;
    }
    op_(FlagOp::kDelete, nullptr, copy, nullptr);
    return ok;
  }

  // Name and file name are kept as pointers and not copied, so the strings passed at registration
  // must outlive the flag; the help text is copied.
  const char* const name_;
  const char* const filename_;
  const FlagOpFn op_;
  const V1Type type_;
  const char* const type_name_;
  const std::string help_;
  // Raw storage for the mutex that DataGuard constructs; nothing may use it as a mutex before
  // that.
  alignas(keel::Mutex) mutable unsigned char data_guard_[sizeof(keel::Mutex)] = {};
  mutable bool guard_constructed_ = false;  // under ConstructionMutex()
  mutable std::atomic<bool> initialized_{false};
  // Guarded by the data guard.
  bool modified_ = false;
  bool on_command_line_ = false;
  void* const defvalue_;
  void* const current_;
  int64_t counter_ = 0;
  ErasedValidator validator_ = nullptr;
};

void V1FlagState::Restore() const { flag_->RestoreState(*this); }

// Legacy flags by the address of their variable.
class FlagsByAddress {
 public:
  // Does not look for duplicates. If one variable is registered twice, both entries stay and Find
  // returns the earlier one.
  void Add(const void* address, CommandLineV1Flag* flag) {
    keel::MutexLock lock(&mu_);
    buckets_[Bucket(address)].emplace_back(address, flag);
  }
  // The result is used after mu_ is released, which works because registered flags are not
  // deleted.
  CommandLineV1Flag* Find(const void* address) {
    keel::MutexLock lock(&mu_);
    for (const auto& [a, flag] : buckets_[Bucket(address)]) {
      if (a == address) return flag;
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kBuckets = 163;
  // Spreads addresses by remainder: 4096 % 163 is 21, so that address goes to bucket 21. Find
  // still compares full addresses within the bucket.
  static std::size_t Bucket(const void* address) {
    return reinterpret_cast<uintptr_t>(address) % kBuckets;
  }

  keel::Mutex mu_;
  std::array<std::vector<std::pair<const void*, CommandLineV1Flag*>>, kBuckets> buckets_;
};

// Built at the first call, so registrations from static initializers of other files find it ready.
// It is never destroyed and stays usable while the process exits.
FlagsByAddress& ByAddress() {
  static FlagsByAddress* const table = new FlagsByAddress;
  return *table;
}

template <typename Validator>
bool AddValidator(const void* flag_address, V1Type type, Validator validate) {
  CommandLineV1Flag* flag = ByAddress().Find(flag_address);
  // The type check keeps a validator from being called through the wrong signature, for example
  // when the address of an int32 variable is passed as a bool pointer.
  if (flag == nullptr || flag->type() != type) return false;
  return flag->SetValidator(reinterpret_cast<ErasedValidator>(validate));
}

}  // namespace

V1FlagRegisterer* RegisterV1Flag(V1FlagRegisterer* registerer, const char* name,
                                 const char* type_name, const char* help, const char* filename,
                                 void* current, void* defvalue) {
  // The flag is never deleted, because the registry and the address table both keep referring to
  // it. Validators can be attached only after the Add below.
  auto* flag =
      new CommandLineV1Flag(name, filename, LookupType(type_name), help, current, defvalue);
  keel::flags_internal::RegisterCommandLineFlag(*flag, nullptr);
  ByAddress().Add(current, flag);
  return registerer;
}

// These overloads tie the validator's parameter type to the V1Type that Validate later uses for
// its cast, so pointer type, signature and enum value must stay in step.
bool RegisterFlagValidator(const bool* flag, bool (*validate)(const char*, bool)) {
  return AddValidator(flag, V1Type::kBool, validate);
}
bool RegisterFlagValidator(const int32_t* flag, bool (*validate)(const char*, int32_t)) {
  return AddValidator(flag, V1Type::kInt32, validate);
}
bool RegisterFlagValidator(const int64_t* flag, bool (*validate)(const char*, int64_t)) {
  return AddValidator(flag, V1Type::kInt64, validate);
}
bool RegisterFlagValidator(const uint64_t* flag, bool (*validate)(const char*, uint64_t)) {
  return AddValidator(flag, V1Type::kUint64, validate);
}
bool RegisterFlagValidator(const double* flag, bool (*validate)(const char*, double)) {
  return AddValidator(flag, V1Type::kDouble, validate);
}
bool RegisterFlagValidator(const std::string* flag,
                           bool (*validate)(const char*, const std::string&)) {
  return AddValidator(flag, V1Type::kString, validate);
}

}  // namespace base
