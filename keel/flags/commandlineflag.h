// keel::CommandLineFlag: the type-erased view of one process-wide flag, shared
// by the typed flags (keel/flags/flag.h), retired flags and the legacy flags
// of the older base layer. Flag objects are statics that live until the
// process ends and are never destroyed through this interface, so it has no
// virtual destructor. Every operation is thread-safe.
#ifndef KEEL_FLAGS_COMMANDLINEFLAG_H_
#define KEEL_FLAGS_COMMANDLINEFLAG_H_

#include <memory>
#include <string>

#include "keel/strings/string_view.h"

namespace keel {
namespace flags_internal {

// A type tag: the address of a byte that exists once per value type.
using FlagFastTypeId = const void*;

template <typename T>
struct FastTypeTag {
  static constexpr char kTag = 0;
};

template <typename T>
constexpr FlagFastTypeId FastTypeId() {
  return &FastTypeTag<T>::kTag;
}

enum FlagSettingMode {
  // Sets the value.
  SET_FLAGS_VALUE = 0,
  // Sets the value only when the flag was never modified.
  SET_FLAG_IF_DEFAULT = 1,
  // Changes the default (and the value too while the flag is unmodified).
  SET_FLAGS_DEFAULT = 2,
};

enum class ValueSource {
  kCommandLine = 0,
  kProgrammaticChange = 1,
};

// A saved flag state; Restore puts the flag back as it was when saved.
class FlagStateInterface {
 public:
  virtual ~FlagStateInterface() = default;
  virtual void Restore() const = 0;
};

}  // namespace flags_internal

class CommandLineFlag {
 public:
  constexpr CommandLineFlag() = default;
  CommandLineFlag(const CommandLineFlag&) = delete;
  CommandLineFlag& operator=(const CommandLineFlag&) = delete;

  virtual string_view Name() const = 0;
  // The defining file, passed through the usage configuration's
  // file-name normaliser.
  virtual std::string Filename() const = 0;
  virtual std::string Help() const = 0;
  virtual bool IsRetired() const = 0;
  // The default and the current value as text.
  virtual std::string DefaultValue() const = 0;
  virtual std::string CurrentValue() const = 0;

  // Parses `value` and applies it as `set_mode` says. On failure the flag is
  // unchanged, `error` holds the reason and the result is false.
  virtual bool ParseFrom(string_view value, flags_internal::FlagSettingMode set_mode,
                         flags_internal::ValueSource source, std::string& error) = 0;
  virtual flags_internal::FlagFastTypeId TypeId() const = 0;
  // A snapshot of value and state; null for retired flags. Owned by the
  // caller.
  virtual std::unique_ptr<flags_internal::FlagStateInterface> SaveState() = 0;
  // Copies the current value into `dst`, which must hold the flag's type.
  virtual void Read(void* dst) const = 0;
  virtual bool IsKeelFlag() const = 0;
  virtual bool IsModified() const = 0;
  virtual bool CurrentValueIsValid() const = 0;
  virtual bool IsSpecifiedOnCommandLine() const = 0;
  // Whether `value` parses for this flag; the flag is not changed.
  virtual bool ValidateInputValue(string_view value) const = 0;
  // Logs an ERROR when the default's text form does not parse back.
  virtual void CheckDefaultValueParsingRoundtrip() const = 0;

  // Whether the flag's value type is T.
  template <typename T>
  bool IsOfType() const {
    return TypeId() == flags_internal::FastTypeId<T>();
  }

 protected:
  ~CommandLineFlag() = default;
};

}  // namespace keel

#endif  // KEEL_FLAGS_COMMANDLINEFLAG_H_
