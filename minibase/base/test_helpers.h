// Test support for the crash library's tests, over the project's shared
// test kit (testing/): a temporary directory seen as a base::FilePath, and a
// scoped log destination. Never linked into the shared library.
#ifndef MINIBASE_BASE_TEST_HELPERS_H_
#define MINIBASE_BASE_TEST_HELPERS_H_

#include <cstdint>
#include <string>

#include "minibase/base/file_path.h"
#include "minibase/base/logging.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace minibase_testing {

using mv_testing::StderrCapture;

// A fresh directory, removed with everything in it when destroyed.
class ScopedTempDir {
 public:
  ScopedTempDir() = default;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& native() const { return dir_.path(); }
  base::FilePath path() const;
  // The native path of name inside the directory.
  std::string Native(const std::string& name) const { return dir_.Join(name); }

 private:
  mv_testing::ScopedTempDir dir_;
};

// Sets the log destination for a scope.
class LogDestinationScope {
 public:
  explicit LogDestinationScope(uint32_t destination = logging::kLogToStderr);
  ~LogDestinationScope();

 private:
  uint32_t saved_;
};

inline bool WriteFileBytes(const std::string& native_path, const std::string& bytes) {
  return mv_testing::WriteFile(native_path, bytes);
}
// Empty when the file is missing.
inline std::string ReadFileBytes(const std::string& native_path) {
  return mv_testing::ReadFile(native_path);
}
// True when the path names anything, a dangling link included.
bool FileExists(const std::string& native_path);

}  // namespace minibase_testing

#endif  // MINIBASE_BASE_TEST_HELPERS_H_
