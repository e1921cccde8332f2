/*
 * Creates a uniquely named folder, remembers its path, and removes the tree on destruction; two
 * free functions write and read whole files as raw bytes. An empty path marks a failed creation.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace mv_testing {

ScopedTempDir::ScopedTempDir() {
#if defined(_WIN32)
  std::error_code ec;
  const char* root_setting = std::getenv("TEST_TMPDIR");
  const std::filesystem::path root = (root_setting != nullptr && root_setting[0] != '\0')
                                         ? std::filesystem::path(root_setting)
                                         : std::filesystem::temp_directory_path(ec);
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path candidate = root / ("mv_test." + std::to_string(random()));
    // False for a name already taken, so an existing folder is never adopted; the loop then tries
    // another number.
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.generic_string();
  }
  if (path_.empty()) ADD_FAILURE() << "no temporary folder below " << root.string();
#else
  const char* root = std::getenv("TEST_TMPDIR");
  std::string pattern = (root != nullptr && root[0] != '\0') ? root : "/tmp";
  pattern += "/mv_test.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
  if (char* made = ::mkdtemp(pattern.data()); made != nullptr) {
    path_ = made;
  } else {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
#endif
}

ScopedTempDir::~ScopedTempDir() {
  // Nothing was created, so nothing may be removed.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::Join(std::string_view name) const {
  std::string result = path_;
  result += '/';
  result += name;
  return result;
}

bool WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file inserts nothing and sets only the failbit of `text`; the result is still an
  // empty string.
  text << in.rdbuf();
  return text.str();
}

}  // namespace mv_testing
