/*
 * Wraps the platform's file calls, whose byte counts are 32 bits wide, into operations on whole
 * buffers and whole files. Single transfers go through ReadFile and NativeWriteFile, which do not
 * log. The loops in ReadExactlyInternal and WriteAllInternal repeat them through a virtual Read or
 * Write until the buffer is done, and small adapters bind those loops to a handle. The Logging
 * functions add the message at the outermost point that sees the failure, so the system error is
 * still the one the failed call left.
 */
#include "crashkit/util/file_io.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "minibase/base/logging.h"

namespace crashkit {
namespace {

namespace files = platform::files;

// Sizes are cut to this before they are narrowed to uint32_t. Narrowing 0x100000000 directly would
// give 0, which reads as end of file or as a write that moved nothing.
constexpr size_t kMaxChunk = std::numeric_limits<uint32_t>::max();

FileHandle OpenFile(const base::FilePath& path, uint32_t access, FileWriteMode mode,
                    FilePermissions permissions) {
  return files::CreateFile(path.value(), access, internal::FileWriteModeToDisposition(mode), 0,
                           permissions == FilePermissions::kWorldReadable
                               ? files::CreatePermissions::kWorldReadable
                               : files::CreatePermissions::kOwnerOnly);
}

// The message includes the system error, so call this directly on the result of the open, with
// nothing between that could change that error.
FileHandle LogIfInvalid(FileHandle file, const base::FilePath& path) {
  if (file == kInvalidFileHandle) MB_PLOG(ERROR) << "CreateFile " << path;
  return file;
}

// Binds the ReadExactly loop to a borrowed handle, which it neither opens nor closes.
class FileIOReadExactly final : public internal::ReadExactlyInternal {
 public:
  explicit FileIOReadExactly(FileHandle file) : file_(file) {}

 private:
  FileOperationResult Read(void* buffer, size_t size, bool can_log) override {
    FileOperationResult result = ReadFile(file_, buffer, size);
    if (result < 0 && can_log) MB_PLOG(ERROR) << "ReadFile";
    return result;
  }
  FileHandle file_;
};

class FileIOWriteAll final : public internal::WriteAllInternal {
 public:
  explicit FileIOWriteAll(FileHandle file) : file_(file) {}

 private:
  // Stays silent on failure: LoggingWriteFile logs once for the whole buffer.
  FileOperationResult Write(const void* buffer, size_t size) override {
    return internal::NativeWriteFile(file_, buffer, size);
  }
  FileHandle file_;
};

}  // namespace

namespace internal {

uint32_t FileWriteModeToDisposition(FileWriteMode mode) {
  switch (mode) {
    case FileWriteMode::kOpenExisting:
      return files::kOpenExisting;
    case FileWriteMode::kOpenAlways:
      return files::kOpenAlways;
    case FileWriteMode::kCreateAlways:
      return files::kCreateAlways;
    case FileWriteMode::kCreateNew:
      return files::kCreateNew;
  }
  // Reached only by a value cast into the enum, such as 9. FileIoTest.WriteModes expects an open
  // with such a mode to fail.
  return 0;
}

FileOperationResult NativeWriteFile(FileHandle file, const void* buffer, size_t size) {
  uint32_t written = 0;
  if (!files::WriteFile(file, buffer, static_cast<uint32_t>(std::min(size, kMaxChunk)), &written)) {
    return -1;
  }
  return written;
}

bool ReadExactlyInternal::ReadExactly(void* buffer, size_t size, bool can_log) {
  auto* out = static_cast<char*>(buffer);
  size_t total = 0;
  while (total < size) {
    FileOperationResult n = Read(out + total, size - total, can_log);
    // No message here: Read has already logged the failure if can_log is set.
    if (n < 0) return false;
    // End of file leaves the loop for the comparison below. Asking 10 bytes of a 4-byte file reads
    // 4, then 0, and is reported as expected 10, observed 4.
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total != size) {
    if (can_log) MB_LOG(ERROR) << "ReadExactly: expected " << size << ", observed " << total;
    return false;
  }
  return true;
}

// A size of 0 succeeds without any write. A partial write continues behind the bytes already
// taken: 0x100000001 bytes need at least two rounds, 0xFFFFFFFF and then 2. After a failure the
// part written so far stays in the file.
bool WriteAllInternal::WriteAll(const void* buffer, size_t size) {
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    FileOperationResult n = Write(in, size);
    // A write that moves nothing would repeat for ever.
    if (n <= 0) return false;
    in += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace internal

FileHandle LoggingOpenFileForRead(const base::FilePath& path) {
  // Opens existing files only, so there are no permissions to pass on.
  return LogIfInvalid(files::CreateFile(path.value(), files::kGenericRead, files::kOpenExisting, 0),
                      path);
}

FileHandle LoggingOpenFileForWrite(const base::FilePath& path, FileWriteMode mode,
                                   FilePermissions permissions) {
  return LogIfInvalid(OpenFile(path, files::kGenericWrite, mode, permissions), path);
}

FileHandle LoggingOpenFileForReadAndWrite(const base::FilePath& path, FileWriteMode mode,
                                          FilePermissions permissions) {
  return LogIfInvalid(OpenFileForReadAndWrite(path, mode, permissions), path);
}

FileHandle OpenFileForReadAndWrite(const base::FilePath& path, FileWriteMode mode,
                                   FilePermissions permissions) {
  return OpenFile(path, files::kGenericRead | files::kGenericWrite, mode, permissions);
}

FileOperationResult ReadFile(FileHandle file, void* buffer, size_t size) {
  // A request for nothing must not reach the loop: on a pipe, a count of 0 is taken for an empty
  // message and the read is repeated.
  if (size == 0) return 0;
  const uint32_t chunk = static_cast<uint32_t>(std::min(size, kMaxChunk));
  for (;;) {
    uint32_t read = 0;
    if (!files::ReadFile(file, buffer, chunk, &read)) {
      // A pipe whose writer has gone reports its end as an error, which is turned into the 0 that
      // callers expect at end of file.
      return platform::GetLastError() == files::kErrorBrokenPipe ? 0 : -1;
    }
    if (read > 0) return read;
    // An empty message on a pipe is not its end.
    if (files::GetFileType(file) != files::FileType::kPipe) return 0;
  }
}

bool LoggingReadFileExactly(FileHandle file, void* buffer, size_t size) {
  FileIOReadExactly reader(file);
  return reader.ReadExactly(buffer, size, true);
}

bool ReadFileExactly(FileHandle file, void* buffer, size_t size) {
  FileIOReadExactly reader(file);
  return reader.ReadExactly(buffer, size, false);
}

bool LoggingWriteFile(FileHandle file, const void* buffer, size_t size) {
  FileIOWriteAll writer(file);
  if (!writer.WriteAll(buffer, size)) {
    MB_PLOG(ERROR) << "WriteFile";
    return false;
  }
  return true;
}

FileLockingResult LoggingLockFile(FileHandle file, FileLocking locking,
                                  FileLockingBlocking blocking) {
  if (files::LockFileEx(file, locking == FileLocking::kExclusive,
                        blocking == FileLockingBlocking::kNonBlocking)) {
    return FileLockingResult::kSuccess;
  }
  // The same error under kBlocking is not an expected answer, so it falls through to the message
  // and kError.
  if (platform::GetLastError() == files::kErrorLockViolation &&
      blocking == FileLockingBlocking::kNonBlocking) {
    return FileLockingResult::kWouldBlock;
  }
  MB_PLOG(ERROR) << "LockFileEx";
  return FileLockingResult::kError;
}

bool LoggingUnlockFile(FileHandle file) {
  if (!files::UnlockFileEx(file)) {
    MB_PLOG(ERROR) << "UnlockFileEx";
    return false;
  }
  return true;
}

FileOffset LoggingSeekFile(FileHandle file, FileOffset offset, int whence) {
  const int method = whence == SEEK_CUR ? 1 : whence == SEEK_END ? 2 : 0;
  int64_t position = 0;
  if (!files::SetFilePointerEx(file, offset, method, &position)) {
    MB_PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position;
}

bool LoggingTruncateFile(FileHandle file) {
  // SetEndOfFile cuts at the current position, so the position has to be 0 first; at position 5
  // the first five bytes would survive. The position stays at 0 afterwards.
  if (LoggingSeekFile(file, 0, SEEK_SET) != 0) return false;
  if (!files::SetEndOfFile(file)) {
    MB_PLOG(ERROR) << "SetEndOfFile";
    return false;
  }
  return true;
}

bool LoggingCloseFile(FileHandle file) {
  if (!files::CloseHandle(file)) {
    MB_PLOG(ERROR) << "CloseHandle";
    return false;
  }
  return true;
}

// The close is itself the checked expression, so the CloseHandle message comes out before the
// process ends.
void CheckedCloseFile(FileHandle file) { MB_CHECK(LoggingCloseFile(file)); }

std::string ReadRestOfFileAsString(FileHandle file) {
  // Measures the rest by seeking to the end, then returns to the starting position so that the
  // read begins there. After a successful read the position is at the end, and a second call gives
  // an empty string.
  const FileOffset current = LoggingSeekFile(file, 0, SEEK_CUR);
  const FileOffset end = LoggingSeekFile(file, 0, SEEK_END);
  const FileOffset back = LoggingSeekFile(file, current, SEEK_SET);
  // A position beyond the end also gives an empty string; without that test the negative
  // difference would become a huge size. At position 4 of a 10-byte file the string gets 6 bytes.
  if (current < 0 || end < 0 || back < 0 || current == end || end < current) return std::string();
  std::string contents(static_cast<size_t>(end - current), '\0');
  // Bytes appended after the end was measured are not returned, and a file that has become shorter
  // since then gives an empty string rather than a part.
  if (!ReadFileExactly(file, contents.data(), contents.size())) return std::string();
  return contents;
}

}  // namespace crashkit
