/*
 * Answers questions about paths and removes or creates entries through the platform file layer,
 * logging a failure where it happens. Most decisions rest on one attribute read, in which a
 * directory link carries both the directory bit and the reparse-point bit, so the two are tested
 * together or in a fixed order. The size functions build on the kind tests, and directory creation
 * falls back on EnsureDirectory.
 */
#include "crashkit/util/filesystem.h"

#include "crashkit/util/directory_reader.h"
#include "crashkit/util/scoped_handle.h"
#include "minibase/base/logging.h"
#include "platform/files/files.h"

namespace crashkit {
namespace {
namespace files = platform::files;
}  // namespace

timespec FileTimeToTimespec(uint64_t file_time) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  timespec result{};
  // The quotient is made signed before the subtraction, so times before 1970 come out negative: 0
  // gives -11644473600, and 116444736000000000 gives 0.
  result.tv_sec = static_cast<time_t>(static_cast<int64_t>(file_time / kTicksPerSecond) -
                                      kSecondsFrom1601To1970);
  // The remainder is below 10000000, so the result stays under one second and is not negative even
  // when tv_sec is; 9999999 ticks give 999999900.
  result.tv_nsec = static_cast<long>((file_time % kTicksPerSecond) * 100);
  return result;
}

bool FileModificationTime(const base::FilePath& path, timespec* time) {
  // Opens a link itself instead of its target.
  uint32_t flags = files::kFlagOpenReparsePoint;
  // A directory can be opened only with backup semantics, and a link to one counts here too. For a
  // missing path IsDirectory logs its own line before the CreateFile one.
  if (IsDirectory(path, true)) flags |= files::kFlagBackupSemantics;
  ScopedFileHANDLE file(
      files::CreateFile(path.value(), files::kGenericRead, files::kOpenExisting, flags));
  if (!file.is_valid()) {
    MB_PLOG(ERROR) << "CreateFile " << path;
    return false;
  }
  uint64_t file_time = 0;
  // The output is written only after this succeeds, so a caller's value survives a failure.
  if (!files::GetFileTime(file.get(), &file_time)) {
    MB_PLOG(ERROR) << "GetFileTime " << path;
    return false;
  }
  *time = FileTimeToTimespec(file_time);
  return true;
}

bool IsDirectory(const base::FilePath& path, bool allow_symlinks) {
  const uint32_t attributes = files::GetFileAttributes(path.value());
  if (attributes == files::kInvalidFileAttributes) {
    MB_PLOG(ERROR) << "GetFileAttributes " << path;
    return false;
  }
  // Must come before the directory test, which a link to a directory would pass.
  if (!allow_symlinks && (attributes & files::kAttributeReparsePoint)) return false;
  return (attributes & files::kAttributeDirectory) != 0;
}

bool IsDirectoryIfPresent(const base::FilePath& path, bool allow_symlinks) {
  const uint32_t attributes = files::GetFileAttributes(path.value());
  if (attributes == files::kInvalidFileAttributes) {
    // Read straight after the failed call, before another call can replace the error.
    if (platform::GetLastError() != files::kErrorFileNotFound)
      MB_PLOG(ERROR) << "GetFileAttributes " << path;
    return false;
  }
  if (!allow_symlinks && (attributes & files::kAttributeReparsePoint)) return false;
  return (attributes & files::kAttributeDirectory) != 0;
}

bool IsRegularFile(const base::FilePath& path) {
  const uint32_t attributes = files::GetFileAttributes(path.value());
  if (attributes == files::kInvalidFileAttributes) {
    MB_PLOG(ERROR) << "GetFileAttributes " << path;
    return false;
  }
  return (attributes & (files::kAttributeDirectory | files::kAttributeReparsePoint)) == 0;
}

bool LoggingRemoveFile(const base::FilePath& path) {
  const uint32_t attributes = files::GetFileAttributes(path.value());
  const uint32_t directory_link = files::kAttributeDirectory | files::kAttributeReparsePoint;
  // A link to a directory needs RemoveDirectory, which takes away the link and leaves the target.
  // All else goes to DeleteFile, including a path whose attributes could not be read, so that
  // DeleteFile reports the cause.
  if (attributes != files::kInvalidFileAttributes &&
      (attributes & directory_link) == directory_link) {
    if (!files::RemoveDirectory(path.value())) {
      MB_PLOG(ERROR) << "RemoveDirectory " << path;
      return false;
    }
    return true;
  }
  if (!files::DeleteFile(path.value())) {
    MB_PLOG(ERROR) << "DeleteFile " << path;
    return false;
  }
  return true;
}

bool LoggingRemoveDirectory(const base::FilePath& path) {
  files::FindData data;
  ScopedSearchHANDLE search(files::FindFirstFile(path.value(), &data));
  // A failed lookup is logged but does not decide the result; the removal below does.
  if (!search.is_valid()) {
    MB_PLOG(ERROR) << "FindFirstFileEx " << path;
  } else if ((data.attributes & files::kAttributeReparsePoint) &&
             data.reparse_tag == files::kReparseTagSymlink) {
    MB_LOG(ERROR) << "Not a directory " << path;
    return false;
  }
  // Ends the search before the removal instead of at the return.
  search.reset();
  if (!files::RemoveDirectory(path.value())) {
    MB_PLOG(ERROR) << "RemoveDirectory " << path;
    return false;
  }
  return true;
}

uint64_t GetFileSize(const base::FilePath& path) {
  // Directories and links give 0 without a log line, so 0 alone does not tell an empty file from a
  // refusal.
  if (!IsRegularFile(path)) return 0;
  uint64_t size = 0;
  if (!files::Stat64(path.value(), &size)) {
    MB_PLOG(ERROR) << "stat " << path;
    return 0;
  }
  return size;
}

uint64_t GetDirectorySize(const base::FilePath& path) {
  if (!IsDirectoryIfPresent(path, false)) return 0;
  DirectoryReader reader;
  if (!reader.Open(path)) return 0;
  uint64_t total = 0;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    const base::FilePath child = path.Append(name);
    // A link fails IsDirectory and then the regular-file test in GetFileSize, so it adds 0 and a
    // link cycle cannot cause endless recursion.
    total += IsDirectory(child, false) ? GetDirectorySize(child) : GetFileSize(child);
  }
  return total;
}

bool CreateDirectoryIfNecessary(const base::FilePath& path) {
  // Creating first and asking afterwards leaves no gap between a check and the creation. The name
  // may be taken by a file, so EnsureDirectory decides.
  if (files::CreateDirectory(path.value())) return true;
  if (platform::GetLastError() == files::kErrorAlreadyExists) return EnsureDirectory(path);
  MB_PLOG(ERROR) << "CreateDirectory " << path;
  return false;
}

bool EnsureDirectory(const base::FilePath& path) {
  const uint32_t attributes = files::GetFileAttributes(path.value());
  if (attributes == files::kInvalidFileAttributes) {
    MB_PLOG(ERROR) << "GetFileAttributes " << path;
    return false;
  }
  // Only the directory bit is tested, so a link to a directory is accepted.
  if (!(attributes & files::kAttributeDirectory)) {
    MB_LOG(ERROR) << "GetFileAttributes " << path << ": not a directory";
    return false;
  }
  return true;
}

bool IsPlainFileName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set, since a plain literal would end before it.
  // "a/b" is refused, "..a" is accepted.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

}  // namespace crashkit
