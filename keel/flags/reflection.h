// Looking flags up by name, and saving and restoring all of them.
//
//   keel::FlagSaver saver;        // saves every registered flag
//   keel::SetFlag(&FLAGS_v, 3);
//   ...                           // the destructor puts every flag back
//
// Thread-safe; a FlagSaver itself belongs to one thread.
#ifndef KEEL_FLAGS_REFLECTION_H_
#define KEEL_FLAGS_REFLECTION_H_

#include <memory>
#include <vector>

#include "keel/flags/commandlineflag.h"
#include "keel/strings/string_view.h"

namespace keel {

// The flag registered under `name` (retired flags included), or null.
CommandLineFlag* FindCommandLineFlag(string_view name);

// Saves the state of every registered flag at construction and restores
// each one that changed since at destruction (one INFO line per flag put
// back).
class FlagSaver {
 public:
  FlagSaver();
  ~FlagSaver();
  FlagSaver(const FlagSaver&) = delete;
  FlagSaver& operator=(const FlagSaver&) = delete;

 private:
  std::vector<std::unique_ptr<flags_internal::FlagStateInterface>> states_;
};

}  // namespace keel

#endif  // KEEL_FLAGS_REFLECTION_H_
