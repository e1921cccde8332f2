// File-system operations of the crash library, one per call of the platform
// it was shaped after: handles, reads and writes, positions, whole-file
// locks, attributes, directories, removal and directory search. Paths are
// UTF-16 text with the platform's own separators (kPathSeparators: only "/"
// here, where "\" is an ordinary file-name character); the Linux version
// passes them on as UTF-8. Failures return the value named
// below and set the thread's last error (platform/last_error.h).
// Handles are plain values; every operation is safe on any thread, and one
// handle is used by one thread at a time.
#ifndef PLATFORM_FILES_FILES_H_
#define PLATFORM_FILES_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace platform::files {

// The characters that separate path components, the first being the one to
// insert; and whether "X:" at the start of a path names a drive.
#if defined(_WIN32)
inline constexpr char16_t kPathSeparators[] = u"\\/";
inline constexpr bool kPathsHaveDrives = true;
#else
inline constexpr char16_t kPathSeparators[] = u"/";
inline constexpr bool kPathsHaveDrives = false;
#endif

using platform::Handle;
using platform::kInvalidHandle;

// Error codes the callers tell apart.
extern const uint32_t kErrorFileNotFound;
extern const uint32_t kErrorAlreadyExists;
extern const uint32_t kErrorBrokenPipe;
extern const uint32_t kErrorLockViolation;
extern const uint32_t kErrorNoMoreFiles;

// Access bits.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

// Dispositions.
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;

// Open flags.
inline constexpr uint32_t kFlagOpenReparsePoint = 0x00200000;  // do not follow a final link
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000;   // allows opening a directory

// Who may read a file that an open creates.
enum class CreatePermissions { kOwnerOnly, kWorldReadable };

// The invalid handle on failure. Opening a directory needs
// kFlagBackupSemantics. Handles are not inherited by child programs.
Handle CreateFile(std::u16string_view path, uint32_t access, uint32_t disposition, uint32_t flags,
                  CreatePermissions permissions = CreatePermissions::kOwnerOnly);
bool CloseHandle(Handle handle);

// At most size bytes; *transferred receives the count (0 at end of file).
// Reading a pipe whose writer has gone fails with kErrorBrokenPipe.
bool ReadFile(Handle handle, void* buffer, uint32_t size, uint32_t* transferred);
bool WriteFile(Handle handle, const void* buffer, uint32_t size, uint32_t* transferred);

enum class FileType { kUnknown, kDisk, kChar, kPipe };
FileType GetFileType(Handle handle);

// whence: 0 from the start, 1 from the current position, 2 from the end.
bool SetFilePointerEx(Handle handle, int64_t distance, int whence, int64_t* new_position);
// Cuts the file at the current position.
bool SetEndOfFile(Handle handle);

// Locks the whole file for this handle, shared or exclusive. With
// fail_immediately a lock held elsewhere fails with kErrorLockViolation;
// otherwise the call waits. Locks of two handles of one process contend.
bool LockFileEx(Handle handle, bool exclusive, bool fail_immediately);
bool UnlockFileEx(Handle handle);

// The last write time in 100-nanosecond units since 1601-01-01 UTC.
bool GetFileTime(Handle handle, uint64_t* last_write_time);

inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeReparsePoint = 0x400;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;

// Attributes of the path itself (a final link is not followed; a link to a
// directory has both the directory and the reparse-point bit), or
// kInvalidFileAttributes.
uint32_t GetFileAttributes(std::u16string_view path);

// Creates the last component only; its parent must exist.
bool CreateDirectory(std::u16string_view path);
// Removes an empty directory, or a link to a directory.
bool RemoveDirectory(std::u16string_view path);
// Removes a file or a link; never a directory.
bool DeleteFile(std::u16string_view path);
// Size of what the path names, following links.
bool Stat64(std::u16string_view path, uint64_t* size);

struct FindData {
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;
  std::u16string file_name;
};
using SearchHandle = Handle;
inline constexpr SearchHandle kInvalidSearchHandle = kInvalidHandle;

// pattern is either a directory followed by "\*", which lists every entry
// including "." and "..", or a path, which finds that entry alone.
SearchHandle FindFirstFile(std::u16string_view pattern, FindData* data);
// False with kErrorNoMoreFiles after the last entry.
bool FindNextFile(SearchHandle search, FindData* data);
bool FindClose(SearchHandle search);

// The native form of path (UTF-8 here).
std::string NativePath(std::u16string_view path);

// Test seam: makes calls of one operation fail with error. The first `skip`
// calls after the injection succeed, the next `count` fail, later ones
// succeed again. One fault per operation; process-wide.
enum class FaultPoint { kRead, kWrite, kSeek, kSetEndOfFile, kLock, kUnlock, kCount };
void InjectFaultForTesting(FaultPoint point, uint32_t error, int skip = 0, int count = 1);
void ClearFaultsForTesting();

}  // namespace platform::files

#endif  // PLATFORM_FILES_FILES_H_
