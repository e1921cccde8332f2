/*
 * Finds and prepares the crash library's folders with POSIX calls, turning UTF-16 paths into
 * native byte strings on the way in and widening the results on the way out. An environment
 * variable counts only when it holds an absolute path; the user database or a fixed default stands
 * behind it. Nothing is cached, so each call sees the environment and file system as they are at
 * that moment.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crash/folders.h"
#include "platform/files/files.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"

namespace platform::crash {
namespace {

bool IsAbsolute(const char* text) { return text != nullptr && text[0] == '/'; }

std::u16string Widen(const std::string& text) { return text::Utf8ToUtf16Lossy(text); }

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (IsAbsolute(home)) return home;
  // getpwuid_r puts the strings of the entry into this buffer, so pw_dir is copied into the
  // returned std::string before the buffer goes away.
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir))
    return found->pw_dir;
  return std::string();
}

}  // namespace

const uint32_t kDirectoryExists = EEXIST;

int32_t GetLocalAppDataFolder(std::u16string* path) {
  path->clear();
  const char* data_home = getenv("XDG_DATA_HOME");
  if (IsAbsolute(data_home)) {
    *path = Widen(data_home);
    return 0;
  }
  const std::string home = HomeFolder();
  if (home.empty()) {
    SetLastError(ENOENT);
    return kFolderNotFoundResult;
  }
  *path = Widen(home + "/.local/share");
  return 0;
}

std::u16string GetTempPath(size_t max_length) {
  const char* tmp = getenv("TMPDIR");
  std::string folder = IsAbsolute(tmp) ? tmp : "/tmp";
  // back() is valid because the folder holds at least the leading separator.
  if (folder.back() != '/') folder.push_back('/');
  std::u16string wide = Widen(folder);
  // One character is kept for a terminator: "/var/tmp/" has 9, so it needs a max_length of at
  // least 10.
  if (wide.size() >= max_length) return std::u16string();
  return wide;
}

uint32_t CreateDirectoryTree(std::u16string_view path) {
  const std::string native = files::NativePath(path);
  if (native.empty()) return ENOENT;
  struct stat info;
  if (stat(native.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? kDirectoryExists : ENOTDIR;
  // Every prefix that ends before a separator, then the whole path.
  for (size_t at = 1; at <= native.size(); ++at) {
    if (at < native.size() && native[at] != '/') continue;
    // Skips the root and doubled separators: "/a//b" makes "/a", then "/a//b".
    if (native[at - 1] == '/') continue;
    const std::string prefix = native.substr(0, at);
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved first, because the stat below may overwrite errno.
    const int error = errno;
    // An existing parent, or a folder another process has just made, is no failure. stat follows
    // links, so a link to a directory counts too.
    if (error == EEXIST && stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    SetLastError(static_cast<uint32_t>(error));
    return error == EEXIST ? ENOTDIR : static_cast<uint32_t>(error);
  }
  return 0;
}

bool ReopenStandardErrorForAppend(std::u16string_view path) {
  const std::string native = files::NativePath(path);
  // Opened first, so a failure leaves standard error as it was.
  const int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Text still buffered belongs to the old target and must go out before the descriptor changes.
  fflush(stderr);
  const bool moved = dup2(fd, STDERR_FILENO) >= 0;
  if (!moved) SetLastErrorFromErrno();
  close(fd);
  return moved;
}

bool GetModuleFileNameForAddress(const void* address, std::u16string* path) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    SetLastError(ENOENT);
    return false;
  }
  char resolved[PATH_MAX];
  // dladdr may give a name relative to the working directory; realpath makes it absolute and
  // resolves links.
  if (realpath(info.dli_fname, resolved) == nullptr) {
    SetLastErrorFromErrno();
    return false;
  }
  *path = Widen(resolved);
  return true;
}

}  // namespace platform::crash
