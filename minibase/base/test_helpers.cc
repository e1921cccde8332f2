/*
 * Joins the shared test kit to the base library's types: paths become UTF-16 file paths, and a log
 * destination is saved on construction and put back on destruction, so nested scopes unwind in
 * order.
 */
#include "minibase/base/test_helpers.h"

#include <sys/stat.h>

#include "minibase/base/utf_conversions.h"

namespace minibase_testing {

base::FilePath ScopedTempDir::path() const {
  return base::FilePath(base::Utf8ToUtf16Lossy(dir_.path()));
}

LogDestinationScope::LogDestinationScope(uint32_t destination)
    : saved_(logging::GetLogDestination()) {
  logging::SetLogDestination(logging::LoggingSettings{destination});
}

LogDestinationScope::~LogDestinationScope() {
  logging::SetLogDestination(logging::LoggingSettings{saved_});
}

bool FileExists(const std::string& native_path) {
#if defined(_WIN32)
  struct _stat64 st;
  return _stat64(native_path.c_str(), &st) == 0;
#else
  struct stat st;
  // lstat does not follow a link, so one whose target is gone still counts.
  return lstat(native_path.c_str(), &st) == 0;
#endif
}

}  // namespace minibase_testing
