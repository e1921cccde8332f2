// Helpers shared by the Linux implementations of the platform layers (only
// *_linux.cc files include this): a Handle's descriptor and opening a file
// that must be a regular one.
#ifndef PLATFORM_HANDLE_LINUX_H_
#define PLATFORM_HANDLE_LINUX_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"

namespace platform::linux_impl {

inline int Fd(Handle handle) { return static_cast<int>(handle); }

// What a file of mode `mode` is, for a line that refuses it.
inline const char* FileKindText(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opens `name` (relative to the folder `dir`, AT_FDCWD for the working
// folder) for reading, close-on-exec and without blocking, and keeps it only
// when it is a regular file: a FIFO would make the open, or a read, wait for
// a writer for ever, and a device may never end. The descriptor, or -1 with
// errno set; for a file of another kind errno is EINVAL and *kind (when not
// null) names what it is.
inline int OpenRegularFile(int dir, const char* name, const char** kind) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    if (kind != nullptr) *kind = FileKindText(st.st_mode);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace platform::linux_impl

#endif  // PLATFORM_HANDLE_LINUX_H_
