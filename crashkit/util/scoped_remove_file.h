// Removes a file when destroyed or reset, unless disarmed (reset to the
// empty path). Not copyable.
#ifndef CRASHKIT_UTIL_SCOPED_REMOVE_FILE_H_
#define CRASHKIT_UTIL_SCOPED_REMOVE_FILE_H_

#include "minibase/base/file_path.h"

namespace crashkit {

class ScopedRemoveFile {
 public:
  ScopedRemoveFile() = default;
  explicit ScopedRemoveFile(const base::FilePath& path) : file_(path) {}
  ScopedRemoveFile(const ScopedRemoveFile&) = delete;
  ScopedRemoveFile& operator=(const ScopedRemoveFile&) = delete;
  ~ScopedRemoveFile();

  // Removes the file held so far (if any) and arms for path.
  void reset(const base::FilePath& path = base::FilePath());
  // Disarms without removing.
  void release() { file_ = base::FilePath(); }
  const base::FilePath& get() const { return file_; }

 private:
  base::FilePath file_;
};

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_SCOPED_REMOVE_FILE_H_
