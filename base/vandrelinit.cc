/*
 * Keeps the process-wide table of named initialisers, a map from type to name to entry, guarded by
 * one mutex. The NamedInitializer constructor enters its own object there and checks for late or
 * repeated registration. The lookup and the "executed" marking work on the same table under the
 * same lock. The functions of the initialisers are stored in the objects and never called here.
 */
#include "base/vandrelinit.h"

#include <map>
#include <set>
#include <string>

#include "keel/log/log_message.h"
#include "keel/synchronization/mutex.h"

namespace base {
namespace {

struct InitializerData {
  NamedInitializer* initializer_obj = nullptr;
  std::set<std::string> dependencies;  // none are declared here
  // Needed besides the pointer: when one object is constructed twice, the pointer matches and only
  // this flag tells.
  bool initializer_obj_constructed = false;
};

struct TypeData {
  std::map<std::string, InitializerData> initializers;
  bool executed = false;
};

struct Registry {
  keel::Mutex mu;
  std::map<std::string, TypeData> types;  // Guarded by mu.
};

// Created on first use, so static initialisers in any source file can register in any order. It is
// never destroyed, so it also stays usable during process exit.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

NamedInitializer::NamedInitializer(const char* type, const char* name, Function function)
    : type_(type), name_(name), function_(function), state_(0) {
  Registry& r = GetRegistry();
  keel::MutexLock lock(&r.mu);
  TypeData& tdata = r.types[type];
  // Being late is only logged; the registration below still takes place.
  if (tdata.executed) {
    // Fixed locations, here and below: those the lines have always named (readers match them).
    keel::log_internal::LogMessage("base/vandrelinit.cc", 192, keel::LogSeverity::kError)
        << "Registering initializer '" << name << "' too late: some initializers of type '" << type
        << "' have executed";
  }
  InitializerData* idata = &tdata.initializers[name];
  NamedInitializer* const init = this;
  // The first object to claim a name keeps it. A second object finds another address here and
  // fails the next check.
  if (idata->initializer_obj == nullptr) idata->initializer_obj = init;
  if (idata->initializer_obj != init) {
    keel::log_internal::LogMessageFatal("base/vandrelinit.cc", 200,
                                        "idata->initializer_obj == init")
        << "There is more than one initializer with name '" << name << "'";
  }
  if (idata->initializer_obj_constructed) {
    keel::log_internal::LogMessageFatal("base/vandrelinit.cc", 332,
                                        "!idata->initializer_obj_constructed")
        << ": Multiple occurrences of initializer '" << name << "'";
  }
  idata->initializer_obj_constructed = true;
}

// Uses find() rather than operator[], so asking for an unknown type or name leaves no empty entry
// behind.
const NamedInitializer* FindNamedInitializerForTesting(const char* type, const char* name) {
  Registry& r = GetRegistry();
  keel::MutexLock lock(&r.mu);
  const auto t = r.types.find(type);
  if (t == r.types.end()) return nullptr;
  const auto i = t->second.initializers.find(name);
  return i == t->second.initializers.end() ? nullptr : i->second.initializer_obj;
}

void MarkInitializersExecutedForTesting(const char* type) {
  Registry& r = GetRegistry();
  keel::MutexLock lock(&r.mu);
  // Creates the type if it is new, so a type can be marked before anything registers under it.
  r.types[type].executed = true;
}

}  // namespace base
