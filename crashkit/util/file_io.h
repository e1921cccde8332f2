// File operations that log each failure once, at ERROR, under a fixed text
// with the system error, and report it by their result. Whole-buffer reads
// and writes, whole-file locks, positions and truncation. The functions keep
// no state; a handle is used by one thread at a time. Paths in messages are
// UTF-8.
#ifndef CRASHKIT_UTIL_FILE_IO_H_
#define CRASHKIT_UTIL_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "minibase/base/file_path.h"
#include "platform/files/files.h"

namespace crashkit {

using FileHandle = platform::files::Handle;
inline constexpr FileHandle kInvalidFileHandle = platform::files::kInvalidHandle;

// A byte count; -1 for an error, 0 for end of file.
using FileOperationResult = int64_t;
using FileOffset = int64_t;

// How an open treats an existing or missing file.
enum class FileWriteMode : int {
  kOpenExisting = 0,  // fails when missing
  kOpenAlways = 1,    // creates when missing
  kCreateAlways = 2,  // creates, or empties an existing file
  kCreateNew = 3,     // fails when it exists
};

// Who may read a file an open creates.
enum class FilePermissions : int { kOwnerOnly, kWorldReadable };

enum class FileLocking : int { kShared = 0, kExclusive = 1 };
enum class FileLockingBlocking : int { kBlocking = 0, kNonBlocking = 1 };
enum class FileLockingResult : int { kSuccess = 0, kWouldBlock = 1, kError = 2 };

struct WritableIoVec {
  const void* iov_base;
  size_t iov_len;
};

namespace internal {

// The platform's disposition for mode; 0 for a value outside the enum.
uint32_t FileWriteModeToDisposition(FileWriteMode mode);

// One write of at most 0xFFFFFFFF bytes: the count written, or -1 (no
// message).
FileOperationResult NativeWriteFile(FileHandle file, const void* buffer, size_t size);

// Reads until size bytes arrived, a read gives end of file, or a read fails.
class ReadExactlyInternal {
 public:
  // True exactly when all size bytes arrived. With can_log a short read logs
  // "ReadExactly: expected <size>, observed <count>".
  bool ReadExactly(void* buffer, size_t size, bool can_log);

 protected:
  ReadExactlyInternal() = default;
  ~ReadExactlyInternal() = default;

 private:
  virtual FileOperationResult Read(void* buffer, size_t size, bool can_log) = 0;
};

// Writes until every byte is written or a write fails.
class WriteAllInternal {
 public:
  bool WriteAll(const void* buffer, size_t size);

 protected:
  WriteAllInternal() = default;
  ~WriteAllInternal() = default;

 private:
  virtual FileOperationResult Write(const void* buffer, size_t size) = 0;
};

}  // namespace internal

// Opens. On failure: "CreateFile <path>" and kInvalidFileHandle.
FileHandle LoggingOpenFileForRead(const base::FilePath& path);
FileHandle LoggingOpenFileForWrite(const base::FilePath& path, FileWriteMode mode,
                                   FilePermissions permissions);
FileHandle LoggingOpenFileForReadAndWrite(const base::FilePath& path, FileWriteMode mode,
                                          FilePermissions permissions);
// As the previous one, without a message.
FileHandle OpenFileForReadAndWrite(const base::FilePath& path, FileWriteMode mode,
                                   FilePermissions permissions);

// One read of at most 0xFFFFFFFF bytes: the count, 0 at end of file (also
// for a pipe whose writer has gone), -1 for an error. No message.
FileOperationResult ReadFile(FileHandle file, void* buffer, size_t size);

bool LoggingReadFileExactly(FileHandle file, void* buffer, size_t size);
bool ReadFileExactly(FileHandle file, void* buffer, size_t size);
// "WriteFile" on failure.
bool LoggingWriteFile(FileHandle file, const void* buffer, size_t size);

// Locks the whole file. A lock that would block under kNonBlocking gives
// kWouldBlock without a message; other failures log "LockFileEx".
FileLockingResult LoggingLockFile(FileHandle file, FileLocking locking,
                                  FileLockingBlocking blocking);
// "UnlockFileEx" on failure.
bool LoggingUnlockFile(FileHandle file);

// whence: SEEK_CUR (1), SEEK_END (2), anything else from the start. The new
// position, or -1 after "SetFilePointerEx".
FileOffset LoggingSeekFile(FileHandle file, FileOffset offset, int whence);
// Empties the file whatever the position; "SetEndOfFile" on failure.
bool LoggingTruncateFile(FileHandle file);

// "CloseHandle" on failure.
bool LoggingCloseFile(FileHandle file);
// A failed close ends the process.
void CheckedCloseFile(FileHandle file);

// The bytes from the current position to the end; empty at the end or on
// any failure.
std::string ReadRestOfFileAsString(FileHandle file);

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_FILE_IO_H_
