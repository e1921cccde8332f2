// Files over the kernel's own calls; paths are UTF-16 already.
#include "platform/win_api.h"

#include <new>
#include <string>

#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/handle_win.h"
#include "platform/last_error.h"
#include "platform/security_win.h"
#include "platform/text/utf_conversions.h"

namespace platform::files {

// These are the system's own numbers, so errors left by the calls below compare equal without
// translation.
const uint32_t kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const uint32_t kErrorAlreadyExists = ERROR_ALREADY_EXISTS;
const uint32_t kErrorBrokenPipe = ERROR_BROKEN_PIPE;
const uint32_t kErrorLockViolation = ERROR_LOCK_VIOLATION;
const uint32_t kErrorNoMoreFiles = ERROR_NO_MORE_FILES;

namespace {

using win_impl::H;

// wchar_t has 16 bits on Windows, so the units are copied as they are. The copy also adds the
// closing NUL that the system calls need and a string_view doesn't promise.
std::wstring Wide(std::u16string_view path) {
  return std::wstring(reinterpret_cast<const wchar_t*>(path.data()), path.size());
}

void Fill(const WIN32_FIND_DATAW& found, FindData* data) {
  data->attributes = found.dwFileAttributes;
  // dwReserved0 holds a tag only when the reparse attribute is set; otherwise its content is
  // undefined.
  data->reparse_tag =
      (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
  data->file_name = reinterpret_cast<const char16_t*>(found.cFileName);
}

}  // namespace

std::string NativePath(std::u16string_view path) { return text::Utf16ToUtf8Lossy(path); }

Handle CreateFile(std::u16string_view path, uint32_t access, uint32_t disposition, uint32_t flags,
                  CreatePermissions permissions) {
  // The system reads the path up to its first NUL, so "a", NUL, "b" would open "a" instead of
  // failing.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidHandle;
  }
  // Disposition and access go to the system unchanged, so the layer's constants must keep the
  // numbers Windows gives them.
  if (disposition < kCreateNew || disposition > kOpenAlways) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  // Declared outside the if because security points into it and it must live until CreateFileW
  // returns.
  win_impl::OwnerOnlySecurity owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (permissions == CreatePermissions::kOwnerOnly && disposition != kOpenExisting) {
    // Crash reports hold process memory: new files are the user's alone.
    security = owner_only.attributes();
  }
  DWORD native_flags = FILE_ATTRIBUTE_NORMAL;
  if (flags & kFlagOpenReparsePoint) native_flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & kFlagBackupSemantics) native_flags |= FILE_FLAG_BACKUP_SEMANTICS;
  // Sharing all three kinds of access lets others read, write, rename or delete the file while
  // this handle is open, as on Linux.
  HANDLE file = ::CreateFileW(Wide(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                              disposition, native_flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
  return reinterpret_cast<Handle>(file);
}

bool CloseHandle(Handle handle) {
  // Both values have to be caught: CreateFileW fails with -1, while some other system calls fail
  // with null.
  if (handle == kInvalidHandle || handle == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The leading :: matters: without it the name would find this function again and call itself
  // without end.
  return ::CloseHandle(H(handle)) != FALSE;
}

bool ReadFile(Handle handle, void* buffer, uint32_t size, uint32_t* transferred) {
  *transferred = 0;
  if (internal::Injected(FaultPoint::kRead)) return false;
  // DWORD and uint32_t are different types to the compiler, so the count goes through a local. A
  // pipe whose writer is gone fails here with ERROR_BROKEN_PIPE by itself, so no check of the file
  // type is needed.
  DWORD n = 0;
  if (!::ReadFile(H(handle), buffer, size, &n, nullptr)) return false;
  *transferred = n;
  return true;
}

bool WriteFile(Handle handle, const void* buffer, uint32_t size, uint32_t* transferred) {
  *transferred = 0;
  if (internal::Injected(FaultPoint::kWrite)) return false;
  DWORD n = 0;
  if (!::WriteFile(H(handle), buffer, size, &n, nullptr)) return false;
  *transferred = n;
  return true;
}

// A failing system call also gives FILE_TYPE_UNKNOWN, so kUnknown covers errors as well as
// unfamiliar kinds.
FileType GetFileType(Handle handle) {
  switch (::GetFileType(H(handle))) {
    case FILE_TYPE_DISK:
      return FileType::kDisk;
    case FILE_TYPE_CHAR:
      return FileType::kChar;
    case FILE_TYPE_PIPE:
      return FileType::kPipe;
    default:
      return FileType::kUnknown;
  }
}

bool SetFilePointerEx(Handle handle, int64_t distance, int whence, int64_t* new_position) {
  if (internal::Injected(FaultPoint::kSeek)) return false;
  const DWORD method = whence == 1 ? FILE_CURRENT : whence == 2 ? FILE_END : FILE_BEGIN;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER result;
  if (!::SetFilePointerEx(H(handle), move, &result, method)) return false;
  if (new_position != nullptr) *new_position = result.QuadPart;
  return true;
}

bool SetEndOfFile(Handle handle) {
  if (internal::Injected(FaultPoint::kSetEndOfFile)) return false;
  // Cuts or extends the file to the handle's current position, so callers seek first.
  return ::SetEndOfFile(H(handle)) != FALSE;
}

bool LockFileEx(Handle handle, bool exclusive, bool fail_immediately) {
  if (internal::Injected(FaultPoint::kLock)) return false;
  // The zeroed structure sets the start of the range to offset 0; with the largest possible length
  // the lock covers the whole file, including bytes appended later.
  OVERLAPPED overlapped{};
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                      (fail_immediately ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (::LockFileEx(H(handle), flags, 0, MAXDWORD, MAXDWORD, &overlapped)) return true;
  // A pending lock was not granted, so contention gets the one code that callers test for.
  if (::GetLastError() == ERROR_IO_PENDING) SetLastError(ERROR_LOCK_VIOLATION);
  return false;
}

bool UnlockFileEx(Handle handle) {
  if (internal::Injected(FaultPoint::kUnlock)) return false;
  // Unlocking must name exactly the range that LockFileEx locked; change the two together.
  OVERLAPPED overlapped{};
  return ::UnlockFileEx(H(handle), 0, MAXDWORD, MAXDWORD, &overlapped) != FALSE;
}

// The system already counts 100 ns units from 1601, so the two halves only need joining: high 1
// and low 5 give 4294967301.
bool GetFileTime(Handle handle, uint64_t* last_write_time) {
  FILETIME written;
  if (!::GetFileTime(H(handle), nullptr, nullptr, &written)) return false;
  *last_write_time = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return true;
}

uint32_t GetFileAttributes(std::u16string_view path) {
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidFileAttributes;
  }
  return ::GetFileAttributesW(Wide(path).c_str());
}

bool CreateDirectory(std::u16string_view path) {
  win_impl::OwnerOnlySecurity owner_only;
  return ::CreateDirectoryW(Wide(path).c_str(), owner_only.attributes()) != FALSE;
}

// Applied to a link to a folder, this removes the link and leaves the target.
bool RemoveDirectory(std::u16string_view path) {
  return ::RemoveDirectoryW(Wide(path).c_str()) != FALSE;
}

bool DeleteFile(std::u16string_view path) { return ::DeleteFileW(Wide(path).c_str()) != FALSE; }

bool Stat64(std::u16string_view path, uint64_t* size) {
  // Used only when the file can't be opened, for instance because another process shares nothing.
  // The size then comes from the directory entry, which for a link describes the link itself.
  WIN32_FILE_ATTRIBUTE_DATA data;
  // GetFileAttributesEx does not follow links; open the target for its size.
  HANDLE file =
      ::CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
  }
  LARGE_INTEGER file_size;
  const bool ok = GetFileSizeEx(file, &file_size) != FALSE;
  // Saved before the handle is closed, because closing may replace the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  *size = static_cast<uint64_t>(file_size.QuadPart);
  return true;
}

SearchHandle FindFirstFile(std::u16string_view pattern, FindData* data) {
  WIN32_FIND_DATAW found;
  // FindExInfoBasic leaves out the short 8.3 names, which Fill doesn't use. The system matches the
  // wildcards, so patterns such as "*.txt" work here.
  HANDLE search = FindFirstFileExW(Wide(pattern).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return kInvalidSearchHandle;
  Fill(found, data);
  return reinterpret_cast<SearchHandle>(search);
}

bool FindNextFile(SearchHandle search, FindData* data) {
  if (search == kInvalidSearchHandle) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  WIN32_FIND_DATAW found;
  // At the end of the listing the system sets ERROR_NO_MORE_FILES itself. Since the result goes to
  // a local first, *data keeps the previous entry on failure.
  if (!FindNextFileW(H(search), &found)) return false;
  Fill(found, data);
  return true;
}

bool FindClose(SearchHandle search) {
  if (search == kInvalidSearchHandle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Search handles are released with FindClose; the system's CloseHandle doesn't accept them.
  return ::FindClose(H(search)) != FALSE;
}

}  // namespace platform::files
