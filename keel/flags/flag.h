// Process-wide typed flags.
//
//   KEEL_FLAG(int32_t, max_items, 16, "Largest batch.").OnUpdate(ApplyMaxItems);
//   KEEL_DECLARE_FLAG(int32_t, max_items);          // in other files
//   int32_t n = keel::GetFlag(FLAGS_max_items);
//   keel::SetFlag(&FLAGS_max_items, 32);
//
// A definition makes a constant-initialised `keel::Flag<T>` named FLAGS_name
// and a static initialiser that registers it with its defining file and
// installs the update callback, which runs once at once and again after
// every store. No command line is read: a flag holds its default until code
// changes it. Reading a bool or int32 flag is one load and a test for zero.
// GetFlag and SetFlag are thread-safe.
#ifndef KEEL_FLAGS_FLAG_H_
#define KEEL_FLAGS_FLAG_H_

#include <new>
#include <utility>

#include "keel/flags/commandlineflag.h"
#include "keel/flags/internal/flag.h"
#include "keel/flags/internal/registry.h"

namespace keel {

template <typename T>
T GetFlag(const Flag<T>& flag) {
  return flag.Get();
}

template <typename T, typename V>
void SetFlag(Flag<T>* flag, const V& value) {
  const T v = value;
  flag->Set(v);
}

// The type-erased handle of a typed flag.
template <typename T>
const CommandLineFlag& GetFlagReflectionHandle(const Flag<T>& flag) {
  return flag.Reflection();
}
template <typename T>
CommandLineFlag& GetFlagReflectionHandle(Flag<T>& flag) {
  return flag.Reflection();
}

namespace flags_internal {

// What a definition's registrar turns into once registered.
struct FlagRegistrarEmpty {};

template <typename T>
class FlagRegistrar {
 public:
  FlagRegistrar(Flag<T>* flag, const char* filename) : flag_(flag) {
    RegisterCommandLineFlag(flag_->impl_, filename);
  }
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;

  FlagRegistrar&& OnUpdate(FlagCallbackFunc callback) && {
    flag_->impl_.SetCallback(callback);
    return std::move(*this);
  }

  operator FlagRegistrarEmpty() const { return {}; }  // NOLINT(runtime/explicit)

 private:
  Flag<T>* const flag_;
};

}  // namespace flags_internal
}  // namespace keel

// Defines FLAGS_name of type Type with the given default expression (any
// expression of a type convertible to Type; evaluated on first use) and help
// literal, defined in this file.
#define KEEL_FLAG(Type, name, default_value, help) \
  KEEL_FLAG_IN_FILE(__FILE__, Type, name, default_value, help)

// The same with the defining file named explicitly (a string literal).
#define KEEL_FLAG_IN_FILE(file, Type, name, default_value, help)                           \
  extern ::keel::Flag<Type> FLAGS_##name;                                                  \
  namespace keel_flags_internal_##name {                                                   \
    struct DefaultGen {                                                                    \
      Type value = default_value;                                                          \
      static void Gen(void* dst) { ::new (dst) Type(DefaultGen{}.value); }                 \
    };                                                                                     \
  }                                                                                        \
  constinit ::keel::Flag<Type> FLAGS_##name(                                               \
      #name, file, ::keel::flags_internal::FlagHelpArg(help),                              \
      ::keel::flags_internal::DefaultArg<Type, keel_flags_internal_##name::DefaultGen>()); \
  [[maybe_unused]] static const ::keel::flags_internal::FlagRegistrarEmpty                 \
      keel_flags_registrar_##name =                                                        \
          ::keel::flags_internal::FlagRegistrar<Type>(&FLAGS_##name, file)

// Declares a flag defined in another file.
#define KEEL_DECLARE_FLAG(Type, name) extern ::keel::Flag<Type> FLAGS_##name

// Registers `name` as retired: the name stays reserved for its type, and
// every access reports "Accessing retired flag".
#define KEEL_RETIRED_FLAG(Type, name, default_value, explanation)                            \
  namespace keel_flags_internal_##name {                                                     \
    alignas(void*) static char retired_storage[::keel::flags_internal::kRetiredFlagObjSize]; \
    [[maybe_unused]] static const bool retired_registered =                                  \
        (static_cast<void>(sizeof(Type)), static_cast<void>(default_value),                  \
         static_cast<void>(explanation),                                                     \
         ::keel::flags_internal::Retire(#name, ::keel::flags_internal::FastTypeId<Type>(),   \
                                        retired_storage),                                    \
         true);                                                                              \
  }

#endif  // KEEL_FLAGS_FLAG_H_
