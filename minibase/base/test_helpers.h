// Test support for the crash library's tests: a private temporary
// directory, capture of standard error, and whole-file helpers. Never linked
// into the shared library.
#ifndef MINIBASE_BASE_TEST_HELPERS_H_
#define MINIBASE_BASE_TEST_HELPERS_H_

#include <cstdint>
#include <string>

#include "minibase/base/file_path.h"
#include "minibase/base/logging.h"

namespace minibase_testing {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it
// when destroyed.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& native() const { return native_; }
  base::FilePath path() const;
  // The native path of name inside the directory.
  std::string Native(const std::string& name) const {
    return native_ + "/" + name;
  }

 private:
  std::string native_;
};

// Sends fd 2 to a temporary file while alive. Take() ends the capture and
// returns what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Take();

 private:
  void Restore();
  int fd_;
  int saved_;
};

// Sets the log destination for a scope.
class LogDestinationScope {
 public:
  explicit LogDestinationScope(uint32_t destination = logging::kLogToStderr);
  ~LogDestinationScope();

 private:
  uint32_t saved_;
};

bool WriteFileBytes(const std::string& native_path, const std::string& bytes);
// Empty when the file is missing.
std::string ReadFileBytes(const std::string& native_path);
bool FileExists(const std::string& native_path);

}  // namespace minibase_testing

#endif  // MINIBASE_BASE_TEST_HELPERS_H_
