// Folders over the known-folder query, GetTempPathW, SHCreateDirectoryExW,
// _wfreopen and GetModuleFileNameW.
#include "platform/win_api.h"
// The shell's declarations need windows.h first.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "platform/crash/folders.h"
#include "platform/last_error.h"

namespace platform::crash {
namespace {

// wchar_t and char16_t are both 16 bits wide here, so the units are copied unconverted and
// ill-formed text passes through unchanged. The copy also supplies the terminator that a
// string_view need not have.
std::wstring Wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}
std::u16string Narrow16(const wchar_t* text, size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

}  // namespace

const uint32_t kDirectoryExists = ERROR_ALREADY_EXISTS;

int32_t GetLocalAppDataFolder(std::u16string* path) {
  path->clear();
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    // The shell allocates this text and the caller frees it, on the failure path as well as after
    // the copy below.
    if (folder != nullptr) CoTaskMemFree(folder);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FAILED(result) ? static_cast<int32_t>(result) : kFolderNotFoundResult;
  }
  *path = Narrow16(folder, wcslen(folder));
  CoTaskMemFree(folder);
  return 0;
}

std::u16string GetTempPath(size_t max_length) {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // On success n excludes the terminator; when the buffer is too small it is the size needed,
  // hence the check against MAX_PATH + 1. Requiring n below max_length leaves the caller room for
  // a terminator.
  if (n == 0 || n > MAX_PATH + 1 || n >= max_length) return std::u16string();
  return Narrow16(buffer, n);
}

uint32_t CreateDirectoryTree(std::u16string_view path) {
  const std::wstring native = Wide(path);
  const int result = SHCreateDirectoryExW(nullptr, native.c_str(), nullptr);
  if (result == ERROR_SUCCESS) return 0;
  // These codes can also mean that a file holds the name, so the attributes decide between an
  // existing folder and ERROR_DIRECTORY.
  if (result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS) {
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return kDirectoryExists;
    }
    return ERROR_DIRECTORY;
  }
  SetLastError(static_cast<uint32_t>(result));
  return static_cast<uint32_t>(result);
}

bool ReopenStandardErrorForAppend(std::u16string_view path) {
  const std::wstring native = Wide(path);
  // Opened once first, so that a failure leaves standard error as it was.
  HANDLE probe = CreateFileW(native.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  std::fflush(stderr);
  // _wfreopen closes the old stream before it opens the new file, which is why the probe above has
  // to succeed first.
  if (_wfreopen(native.c_str(), L"a", stderr) == nullptr) {
    SetLastError(ERROR_OPEN_FAILED);
    return false;
  }
  return true;
}

bool GetModuleFileNameForAddress(const void* address, std::u16string* path) {
  HMODULE module = nullptr;
  // The flags look the module up by an address inside it and leave its reference count alone, so
  // the handle is borrowed and must not be freed.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return false;
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return false;
    // A result equal to the buffer size means the path was cut off. The buffer then doubles from
    // 260 up to 33280 characters, and a path that does not fit even there is an error.
    if (n < buffer.size()) {
      *path = Narrow16(buffer.data(), n);
      return true;
    }
    if (buffer.size() >= 32768) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform::crash
