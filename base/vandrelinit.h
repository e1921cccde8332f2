// Named initialisers: a process-wide registry of initialisation functions by
// type and name. Registration happens in static initialisers; two
// initialisers of one name, or one object registered twice, end the process.
// Nothing in this library runs the initialisers. Thread-safe.
#ifndef BASE_VANDRELINIT_H_
#define BASE_VANDRELINIT_H_

#include <cstdint>

namespace base {

class NamedInitializer {
 public:
  using Function = void (*)();

  // Registers this object as the initialiser `name` of `type`; the strings
  // and the object must live for the whole run.
  NamedInitializer(const char* type, const char* name, Function function);
  NamedInitializer(const NamedInitializer&) = delete;
  NamedInitializer& operator=(const NamedInitializer&) = delete;

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  Function function() const { return function_; }

 private:
  const char* type_;
  const char* name_;
  Function function_;
  std::intptr_t state_;
};

// The registered initialiser, or null.
const NamedInitializer* FindNamedInitializerForTesting(const char* type, const char* name);
// Marks initialisers of `type` as executed (nothing in the library does).
void MarkInitializersExecutedForTesting(const char* type);

}  // namespace base

#endif  // BASE_VANDRELINIT_H_
