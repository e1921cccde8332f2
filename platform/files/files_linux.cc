/*
 * Carries out the files layer's calls with Linux system calls: a handle is a file descriptor,
 * UTF-16 paths become UTF-8 before each call, and the layer's error codes are errno numbers.
 * Reading, writing, seeking, truncating and locking ask internal::Injected first, so an injected
 * fault ends them before the descriptor is touched. A search is a heap object that FindFirstFile
 * makes, FindNextFile advances and FindClose frees, so a search that was returned must be closed
 * exactly once.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/failure.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/handle_linux.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"

namespace platform::files {

const uint32_t kErrorFileNotFound = ENOENT;
const uint32_t kErrorAlreadyExists = EEXIST;
const uint32_t kErrorBrokenPipe = EPIPE;
// EWOULDBLOCK and EAGAIN are the same number on Linux, so this is also what a refused flock leaves
// in errno.
const uint32_t kErrorLockViolation = EAGAIN;
// readdir has no error of this number, so the end of a listing is distinct.
const uint32_t kErrorNoMoreFiles = ENODATA;

namespace {

using linux_impl::Fd;
using platform::internal::Fail;

// Expects the result of an lstat, so that a link is seen as a link. With a path in native the link
// is also followed, and a link to a folder gets both bits; a dangling link keeps the reparse bit
// alone.
uint32_t AttributesOf(const struct stat& link, const char* native) {
  uint32_t attributes = 0;
  if (S_ISLNK(link.st_mode)) {
    attributes |= kAttributeReparsePoint;
    struct stat target;
    if (native != nullptr && stat(native, &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= kAttributeDirectory;
    }
  } else if (S_ISDIR(link.st_mode)) {
    attributes |= kAttributeDirectory;
  }
  return attributes == 0 ? kAttributeNormal : attributes;
}

// With dir_fd at 0 or above, name is looked up in that open folder; otherwise native is the path.
// On false, errno still holds the reason and both callers read it, so add nothing after the
// failing stat that could change it.
bool FillFindData(int dir_fd, const char* name, const char* native, FindData* data) {
  struct stat link;
  int result =
      dir_fd >= 0 ? fstatat(dir_fd, name, &link, AT_SYMLINK_NOFOLLOW) : lstat(native, &link);
  if (result != 0) return false;
  // Null keeps AttributesOf from following the link, since a listed name is no path of its own;
  // the block below follows it relative to dir_fd instead.
  data->attributes = AttributesOf(link, nullptr);
  if (S_ISLNK(link.st_mode)) {
    struct stat target;
    int target_result = dir_fd >= 0 ? fstatat(dir_fd, name, &target, 0) : stat(native, &target);
    if (target_result == 0 && S_ISDIR(target.st_mode)) data->attributes |= kAttributeDirectory;
  }
  data->reparse_tag = S_ISLNK(link.st_mode) ? kReparseTagSymlink : 0;
  data->file_name = text::Utf8ToUtf16Lossy(name);
  return true;
}

// One search: a directory listing or a single entry already reported.
struct Search {
  // Null for a single entry: FindNextFile then reports the end at once and FindClose has no
  // directory to close.
  DIR* dir = nullptr;
};

}  // namespace

std::string NativePath(std::u16string_view path) { return text::Utf16ToUtf8Lossy(path); }

// Turns access and disposition into open flags, then opens in one of two ways: a descriptor that
// only names the object for backup semantics without write access, an ordinary open for the rest.
Handle CreateFile(std::u16string_view path, uint32_t access, uint32_t disposition, uint32_t flags,
                  CreatePermissions permissions) {
  int open_flags = O_CLOEXEC;
  if ((access & kGenericRead) && (access & kGenericWrite)) {
    open_flags |= O_RDWR;
  } else if (access & kGenericWrite) {
    open_flags |= O_WRONLY;
  } else {
    // Access with neither bit ends up here too, so an ordinary open just for queries still needs
    // read permission.
    open_flags |= O_RDONLY;
  }
  switch (disposition) {
    case kCreateNew:
      // O_EXCL makes the check and the creation one step: of two callers racing for a name, one
      // gets EEXIST, which is kErrorAlreadyExists.
      open_flags |= O_CREAT | O_EXCL;
      break;
    case kCreateAlways:
      open_flags |= O_CREAT | O_TRUNC;
      break;
    case kOpenExisting:
      break;
    case kOpenAlways:
      open_flags |= O_CREAT;
      break;
    default:
      SetLastError(EINVAL);
      return kInvalidHandle;
  }
  if (flags & kFlagOpenReparsePoint) open_flags |= O_NOFOLLOW;
  const std::string native = NativePath(path);
  if (native.empty()) {
    SetLastError(ENOENT);
    return kInvalidHandle;
  }
  // Counts only when the open creates the file, and the umask still takes bits away: 0644 under a
  // umask of 027 gives 0640.
  const mode_t mode = permissions == CreatePermissions::kWorldReadable ? 0644 : 0600;
  // O_RDONLY is zero and can't be tested as a bit, so reading is recognized by the absence of both
  // write flags.
  if ((flags & kFlagBackupSemantics) && !(open_flags & (O_WRONLY | O_RDWR))) {
    // Directories and links open as descriptors that only name the object.
    int fd = open(native.c_str(), (open_flags & O_NOFOLLOW) | O_PATH | O_CLOEXEC);
    if (fd < 0) {
      SetLastErrorFromErrno();
      return kInvalidHandle;
    }
    return fd;
  }
  int fd = open(native.c_str(), open_flags, mode);
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link. The second
  // open then names the link itself; if the loop lies earlier in the path, it fails again and that
  // error is reported.
  if (fd < 0 && errno == ELOOP && (open_flags & O_NOFOLLOW)) {
    fd = open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    SetLastErrorFromErrno();
    return kInvalidHandle;
  }
  struct stat st;
  // Linux lets a folder be opened for reading, so the kind is checked afterwards; opening one for
  // writing has already failed with EISDIR in open.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(flags & kFlagBackupSemantics)) {
    close(fd);
    SetLastError(EISDIR);
    return kInvalidHandle;
  }
  return fd;
}

bool CloseHandle(Handle handle) {
  // Fd cuts the handle to an int, so without the range check 4294967299 (2^32 + 3) would close
  // descriptor 3.
  if (handle < 0 || handle > INT32_MAX) {
    SetLastError(EBADF);
    return false;
  }
  // close() releases the descriptor even when it reports EINTR.
  if (close(Fd(handle)) != 0 && errno != EINTR) return Fail();
  return true;
}

bool ReadFile(Handle handle, void* buffer, uint32_t size, uint32_t* transferred) {
  *transferred = 0;
  if (internal::Injected(FaultPoint::kRead)) return false;
  ssize_t n;
  do {
    n = read(Fd(handle), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail();
  // A read of 0 bytes from a pipe or socket means the other end is closed, which callers see as an
  // error; on a disk file it is the end, reported as true with 0 bytes. A request for 0 bytes
  // proves neither, hence the size test.
  if (n == 0 && size > 0 && GetFileType(handle) == FileType::kPipe) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  *transferred = static_cast<uint32_t>(n);
  return true;
}

// True doesn't mean that everything was written: if 60 of 100 bytes fit, the result is true with
// *transferred at 60, and the caller must send the rest.
bool WriteFile(Handle handle, const void* buffer, uint32_t size, uint32_t* transferred) {
  *transferred = 0;
  if (internal::Injected(FaultPoint::kWrite)) return false;
  ssize_t n;
  do {
    n = write(Fd(handle), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail();
  *transferred = static_cast<uint32_t>(n);
  return true;
}

// kUnknown has two meanings: fstat failed and the last error is set, or the object is of another
// kind and the last error is left as it was.
FileType GetFileType(Handle handle) {
  struct stat st;
  if (fstat(Fd(handle), &st) != 0) {
    SetLastErrorFromErrno();
    return FileType::kUnknown;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FileType::kDisk;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FileType::kPipe;
  if (S_ISCHR(st.st_mode)) return FileType::kChar;
  return FileType::kUnknown;
}

bool SetFilePointerEx(Handle handle, int64_t distance, int whence, int64_t* new_position) {
  if (internal::Injected(FaultPoint::kSeek)) return false;
  // 1 is the current position, 2 the end, and other values count from the start. Distance -10 with
  // whence 2 in a 100-byte file gives position 90.
  const int native_whence = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  off_t result = lseek(Fd(handle), static_cast<off_t>(distance), native_whence);
  if (result < 0) return Fail();
  if (new_position != nullptr) *new_position = result;
  return true;
}

// The handle's position becomes the file's size. In a 100-byte file, position 40 cuts it to 40
// bytes, and position 150 adds 50 zero bytes.
bool SetEndOfFile(Handle handle) {
  if (internal::Injected(FaultPoint::kSetEndOfFile)) return false;
  off_t position = lseek(Fd(handle), 0, SEEK_CUR);
  if (position < 0) return Fail();
  int result;
  do {
    result = ftruncate(Fd(handle), position);
  } while (result != 0 && errno == EINTR);
  return result == 0 || Fail();
}

bool LockFileEx(Handle handle, bool exclusive, bool fail_immediately) {
  if (internal::Injected(FaultPoint::kLock)) return false;
  // flock locks belong to the open file description, as the callers expect:
  // two opens of one file in one process exclude each other, and an
  // exclusive lock needs no write access.
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (fail_immediately ? LOCK_NB : 0);
  int result;
  // Without LOCK_NB flock waits, and a signal handler can interrupt the wait; the loop goes back
  // to waiting.
  do {
    result = flock(Fd(handle), operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  if (errno == EWOULDBLOCK) {
    SetLastError(kErrorLockViolation);
    return false;
  }
  return Fail();
}

bool UnlockFileEx(Handle handle) {
  if (internal::Injected(FaultPoint::kUnlock)) return false;
  if (flock(Fd(handle), LOCK_UN) != 0) return Fail();
  return true;
}

bool GetFileTime(Handle handle, uint64_t* last_write_time) {
  struct stat st;
  if (fstat(Fd(handle), &st) != 0) return Fail();
  // Results count 100 ns units from 1601: one second after the start of 1970 is (1 + 11644473600)
  // * 10000000 = 116444736010000000. A time before 1970 has a negative tv_sec, and the unsigned
  // sum wraps back to the right value.
  constexpr uint64_t kEpochDifference = 11644473600ULL;  // seconds from 1601 to 1970
  *last_write_time = (static_cast<uint64_t>(st.st_mtim.tv_sec) + kEpochDifference) * 10000000ULL +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  return true;
}

uint32_t GetFileAttributes(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat link;
  if (native.empty() || lstat(native.c_str(), &link) != 0) {
    // lstat was skipped for an empty path, so errno would hold an older, unrelated value.
    if (native.empty()) errno = ENOENT;
    SetLastErrorFromErrno();
    return kInvalidFileAttributes;
  }
  return AttributesOf(link, native.c_str());
}

bool CreateDirectory(std::u16string_view path) {
  const std::string native = NativePath(path);
  // Crash reports hold process memory: folders are the user's alone.
  if (mkdir(native.c_str(), 0700) != 0) return Fail();
  return true;
}

// rmdir refuses links, so a link to a folder is unlinked and its target stays. A link to anything
// else, or to nothing, is refused with ENOTDIR; when lstat fails, rmdir reports the reason.
bool RemoveDirectory(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat link;
  if (lstat(native.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    struct stat target;
    if (stat(native.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      SetLastError(ENOTDIR);
      return false;
    }
    return unlink(native.c_str()) == 0 || Fail();
  }
  return rmdir(native.c_str()) == 0 || Fail();
}

bool DeleteFile(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat link;
  if (lstat(native.c_str(), &link) == 0 && S_ISDIR(link.st_mode)) {
    SetLastError(EISDIR);
    return false;
  }
  return unlink(native.c_str()) == 0 || Fail();
}

bool Stat64(std::u16string_view path, uint64_t* size) {
  const std::string native = NativePath(path);
  struct stat st;
  if (stat(native.c_str(), &st) != 0) return Fail();
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

SearchHandle FindFirstFile(std::u16string_view pattern, FindData* data) {
  const bool listing =
      pattern.size() >= 2 && pattern.back() == u'*' && pattern[pattern.size() - 2] == u'/';
  auto* search = new (std::nothrow) Search;
  if (search == nullptr) {
    SetLastError(ENOMEM);
    return kInvalidSearchHandle;
  }
  if (!listing) {
    const std::string native = NativePath(pattern);
    if (native.empty() || !FillFindData(-1, native.c_str(), native.c_str(), data)) {
      if (native.empty()) errno = ENOENT;
      SetLastErrorFromErrno();
      delete search;
      return kInvalidSearchHandle;
    }
    // FillFindData stored the whole path as the name; only the last part is kept, so "/tmp/a"
    // becomes "a".
    const size_t slash = native.find_last_of('/');
    data->file_name =
        text::Utf8ToUtf16Lossy(slash == std::string::npos ? native : native.substr(slash + 1));
    return reinterpret_cast<SearchHandle>(search);
  }
  const std::string native = NativePath(pattern.substr(0, pattern.size() - 2));
  search->dir = opendir(native.empty() ? "/" : native.c_str());
  if (search->dir == nullptr) {
    SetLastErrorFromErrno();
    delete search;
    return kInvalidSearchHandle;
  }
  if (!FindNextFile(reinterpret_cast<SearchHandle>(search), data)) {
    // An empty listing still has "." and ".."; anything else is an error.
    uint32_t error = platform::GetLastError();
    closedir(search->dir);
    delete search;
    SetLastError(error == kErrorNoMoreFiles ? kErrorFileNotFound : error);
    return kInvalidSearchHandle;
  }
  return reinterpret_cast<SearchHandle>(search);
}

bool FindNextFile(SearchHandle handle, FindData* data) {
  auto* search = reinterpret_cast<Search*>(handle);
  if (search == nullptr || search->dir == nullptr) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared in each round because a skipped entry leaves ENOENT behind.
    errno = 0;
    dirent* entry = readdir(search->dir);
    if (entry == nullptr) {
      if (errno != 0) return Fail();
      SetLastError(kErrorNoMoreFiles);
      return false;
    }
    if (FillFindData(dirfd(search->dir), entry->d_name, nullptr, data)) return true;
    // An entry removed between readdir and the stat is skipped.
    if (errno != ENOENT) return Fail();
  }
}

bool FindClose(SearchHandle handle) {
  auto* search = reinterpret_cast<Search*>(handle);
  if (search == nullptr || handle == kInvalidSearchHandle) {
    SetLastError(EBADF);
    return false;
  }
  // The search is freed even when closedir fails, so the handle must not be used again after
  // either result.
  bool ok = search->dir == nullptr || closedir(search->dir) == 0;
  if (!ok) SetLastErrorFromErrno();
  delete search;
  return ok;
}

}  // namespace platform::files
