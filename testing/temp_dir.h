// A temporary directory for one test, removed with everything in it when the
// object goes away. Created below $TEST_TMPDIR when set, else below /tmp.
// Not thread-safe; one owner.
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace mv_testing {

class ScopedTempDir {
 public:
  // Creates the directory; a failure fails the current test and leaves
  // path() empty.
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `contents` to `path`, replacing the file. Returns false on failure.
bool WriteFile(const std::string& path, std::string_view contents);
// The contents of `path`; an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace mv_testing

#endif  // TESTING_TEMP_DIR_H_
