// File-system queries and removal that log each failure at ERROR with a
// fixed text and the system error. No state; safe on any thread.
#ifndef CRASHKIT_UTIL_FILESYSTEM_H_
#define CRASHKIT_UTIL_FILESYSTEM_H_

#include <time.h>

#include <cstdint>
#include <string_view>

#include "minibase/base/file_path.h"

namespace crashkit {

// 100-nanosecond units since 1601-01-01 to seconds and nanoseconds since
// 1970-01-01.
timespec FileTimeToTimespec(uint64_t file_time);

// The last write time of path itself (a link is not followed). False after
// "CreateFile <path>" or "GetFileTime <path>".
bool FileModificationTime(const base::FilePath& path, timespec* time);

// True when path is a directory; a link to one counts only when
// allow_symlinks. False after "GetFileAttributes <path>" when unreadable.
bool IsDirectory(const base::FilePath& path, bool allow_symlinks);
// IsDirectory for a path that may well be missing (a report's attachment
// folder): a missing path is false without a log line; other failures are
// logged as by IsDirectory.
bool IsDirectoryIfPresent(const base::FilePath& path, bool allow_symlinks);
// True for anything that is neither a directory nor a link.
bool IsRegularFile(const base::FilePath& path);

// Removes a file or a link ("DeleteFile <path>" / "RemoveDirectory <path>").
bool LoggingRemoveFile(const base::FilePath& path);
// Removes an empty directory; refuses a link ("Not a directory <path>").
bool LoggingRemoveDirectory(const base::FilePath& path);

// The size of a regular file, else 0 ("stat <path>" on failure).
uint64_t GetFileSize(const base::FilePath& path);
// The sizes of every file below path, recursively, links not followed; 0
// unless path is a directory.
uint64_t GetDirectorySize(const base::FilePath& path);

// Creates the directory (its parent must exist) or accepts an existing one.
// False after "CreateDirectory <path>".
bool CreateDirectoryIfNecessary(const base::FilePath& path);
// True when path is an existing directory; false after
// "GetFileAttributes <path>" or "GetFileAttributes <path>: not a directory".
bool EnsureDirectory(const base::FilePath& path);

// True for one plain path component: not empty, not "." or "..", without
// "\" or "/" and without NUL.
bool IsPlainFileName(std::string_view name);

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_FILESYSTEM_H_
