// The process-wide side of the library's exports: the one crash handler
// object and its mutex, the folders under the user's data folder, copying
// results into caller buffers, and the guard every export body runs in.
#ifndef CRASH_REPORT_PROCESS_SETUP_H_
#define CRASH_REPORT_PROCESS_SETUP_H_

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/crash_handler.h"
#include "keel/container/flat_hash_map.h"
#include "keel/synchronization/mutex.h"
#include "platform/crash/crash_signals.h"

namespace crash_reporter {

// Guards the handler pointer and every call made through it.
extern keel::Mutex g_crash_handler_mutex;

// The handler while g_crash_handler_mutex is held; null before the first
// register or attach call.
CrashHandler* GetCrashHandlerLocked();

// Creates the handler on the first call (product folder, crash folder,
// logging to standard error); later calls ignore their arguments. Returns
// the handler after releasing the mutex.
CrashHandler& InitCrashHandler(std::u16string_view product, std::u16string_view version,
                               const keel::flat_hash_map<std::string, std::string>& annotations,
                               std::vector<std::u16string> attachments);

// Deletes the handler under the mutex and clears the pointer (at exit).
void DestroyGlobalCrashHandler();

// True when name may be one folder or file name below the data folder: no
// separator, "..", NUL or drive prefix, and not ".". An empty name passes.
bool IsSafeName(std::u16string_view name);

// <base>\Vandrel\<product>, created with its parents; when it cannot be
// made under the local data folder (a home that does not exist or cannot
// be written), the same under the temporary folder, with one WARNING that
// names both. Empty on failure.
std::u16string LocalAppDataPath(std::u16string_view product);
// The text of that path for a base folder; empty for an empty base.
std::u16string ProductFolderPath(std::u16string_view base, std::u16string_view product);

// Creates path and its parents; an existing folder counts as success.
bool CreateDirectoryW(std::u16string_view path);

// Copies at most size - 1 bytes of text and a NUL into buffer (size > 0),
// logging a truncation.
void CopyString(char* buffer, size_t size, const std::string& text);

// Runs body; an exception that leaves it is reported on standard error with
// the export's name and thrown on.
template <typename Body>
auto RunGuarded(const char* export_name, Body&& body) -> decltype(body()) {
  // Every thread that calls in gets an alternate signal stack, so that a
  // stack overflow on it later is still reported.
  platform::crash::EnsureAlternateSignalStack();
  try {
    return body();
  } catch (const std::exception& e) {
    fprintf(stderr, "Sentrel: exception in %s: %s\n", export_name, e.what());
    fflush(stderr);
    throw;
  } catch (...) {
    fprintf(stderr, "Sentrel: exception in %s\n", export_name);
    fflush(stderr);
    throw;
  }
}

}  // namespace crash_reporter

#endif  // CRASH_REPORT_PROCESS_SETUP_H_
