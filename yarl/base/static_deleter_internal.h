// Shared by the static deleter list and the log facility, which together
// make sure that the default log writer is the list's first entry.
#ifndef YARL_BASE_STATIC_DELETER_INTERNAL_H_
#define YARL_BASE_STATIC_DELETER_INTERNAL_H_

#include <mutex>

namespace yarl::base::static_deleter_internal {

// Held while the list or the default log writer is created and registered.
// Recursive: creating the writer registers it, which creates the list, which
// asks for the writer again on the same thread. Never destroyed.
std::recursive_mutex& CreationMutex();

// Creates and registers the default log writer unless it exists or was
// already destroyed at exit (log_entry_writer.cc).
void EnsureDefaultLogEntryWriter();

}  // namespace yarl::base::static_deleter_internal

#endif  // YARL_BASE_STATIC_DELETER_INTERNAL_H_
