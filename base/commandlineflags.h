// Legacy flags: flags whose value lives in an ordinary variable of the
// defining code, registered by type name in the same registry as the typed
// flags (keel/flags) and reached through keel::CommandLineFlag. Optional
// validators are attached by the variable's address.
//
//   VANDREL_DEFINE_V1_FLAG(int32, int32_t, retries, 3, "Retries per call.", "my/file.cc");
//   base::RegisterFlagValidator(&FLAGS_retries, &ValidateRetries);
//
// The defining code may read and assign its variable without locking; a
// direct assignment shows as a modification at the next ParseFrom, which
// compares the variable with the default. Every other access holds the
// flag's own mutex. Definitions run while the library loads.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <string>

namespace base {

// Registers the legacy flag `name` of type `type_name` ("bool", "int32",
// "int64", "uint64", "double", "string"; a name with ':' is cut after its
// last ':'; any other type gives an ERROR line and a flag whose parse always
// fails). `current` and `defvalue` point to variables of that type that live
// for the whole run. Returns `registerer`.
class V1FlagRegisterer {};
V1FlagRegisterer* RegisterV1Flag(V1FlagRegisterer* registerer, const char* name,
                                 const char* type_name, const char* help, const char* filename,
                                 void* current, void* defvalue);

// Attaches a validator to the legacy flag whose variable is `flag`. False
// when no legacy flag has that variable or another validator is attached.
bool RegisterFlagValidator(const bool* flag, bool (*validate)(const char*, bool));
bool RegisterFlagValidator(const int32_t* flag, bool (*validate)(const char*, int32_t));
bool RegisterFlagValidator(const int64_t* flag, bool (*validate)(const char*, int64_t));
bool RegisterFlagValidator(const uint64_t* flag, bool (*validate)(const char*, uint64_t));
bool RegisterFlagValidator(const double* flag, bool (*validate)(const char*, double));
bool RegisterFlagValidator(const std::string* flag,
                           bool (*validate)(const char*, const std::string&));

}  // namespace base

// Defines the variable FLAGS_name (type cpp_type, initially `value`) and its
// legacy flag of type `type_name` from file `filename`.
#define VANDREL_DEFINE_V1_FLAG(type_name, cpp_type, name, value, help, filename)                  \
  namespace vandrel_v1_flag_##name {                                                              \
    static cpp_type FLAGS_default_##name = value;                                                 \
    static ::base::V1FlagRegisterer registerer_##name;                                            \
  }                                                                                               \
  cpp_type FLAGS_##name = vandrel_v1_flag_##name::FLAGS_default_##name;                           \
  [[maybe_unused]] static ::base::V1FlagRegisterer* const vandrel_v1_registered_##name =          \
      ::base::RegisterV1Flag(&vandrel_v1_flag_##name::registerer_##name, #name, #type_name, help, \
                             filename, &FLAGS_##name,                                             \
                             &vandrel_v1_flag_##name::FLAGS_default_##name)

#define VANDREL_DECLARE_V1_FLAG(cpp_type, name) extern cpp_type FLAGS_##name

#endif  // BASE_COMMANDLINEFLAGS_H_
