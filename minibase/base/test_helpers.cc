#include "minibase/base/test_helpers.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "minibase/base/utf_conversions.h"

namespace minibase_testing {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Read-only folders made by tests are opened up again first.
  chmod(path, 0700);
  return remove(path);
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/sentrel_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  native_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // Children before parents; chmod on the way in keeps read-only folders
  // removable.
  chmod(native_.c_str(), 0700);
  nftw(native_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

base::FilePath ScopedTempDir::path() const {
  return base::FilePath(base::Utf8ToUtf16Lossy(native_));
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char name[] = "/tmp/sentrel_stderr_XXXXXX";
  fd_ = mkstemp(name);
  unlink(name);
  saved_ = dup(2);
  dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
  Restore();
  close(fd_);
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

std::string StderrCapture::Take() {
  Restore();
  std::string text;
  char buffer[4096];
  lseek(fd_, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd_, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

LogDestinationScope::LogDestinationScope(uint32_t destination)
    : saved_(logging::GetLogDestination()) {
  logging::SetLogDestination(logging::LoggingSettings{destination});
}

LogDestinationScope::~LogDestinationScope() {
  logging::SetLogDestination(logging::LoggingSettings{saved_});
}

bool WriteFileBytes(const std::string& native_path, const std::string& bytes) {
  std::ofstream out(native_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadFileBytes(const std::string& native_path) {
  std::ifstream in(native_path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool FileExists(const std::string& native_path) {
  struct stat st;
  return lstat(native_path.c_str(), &st) == 0;
}

}  // namespace minibase_testing
