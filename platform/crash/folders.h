// Where the crash library keeps its files, and the few process services its
// exports need: the user's local application data folder, the temporary
// directory, creating a folder with its missing parents, reopening the
// standard error stream on a file, and the file of the module that holds an
// address. Each operation maps to one call of the platform the crash library
// was shaped after (the known-folder query, GetTempPath,
// SHCreateDirectoryEx, _wfreopen, GetModuleFileName); this is the Linux
// version. Paths are UTF-16 text with the platform's separators (files.h). Safe on
// any thread.
#ifndef PLATFORM_CRASH_FOLDERS_H_
#define PLATFORM_CRASH_FOLDERS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::crash {

// The result of a failed known-folder query: the file-not-found error in
// the platform's 32-bit result form, negative.
inline constexpr int32_t kFolderNotFoundResult = static_cast<int32_t>(0x80070002u);

// The user's local application data folder: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share (the home folder from the user
// database when HOME is unset). 0 and *path on success, otherwise
// kFolderNotFoundResult and *path left empty.
int32_t GetLocalAppDataFolder(std::u16string* path);

// The temporary directory with a trailing separator ($TMPDIR when it is an
// absolute path, else /tmp/). Empty when it does not fit in max_length
// characters.
std::u16string GetTempPath(size_t max_length);

// Creates path and its missing parents, each new folder readable by the
// user only. 0 when created, kDirectoryExists when it already is a
// directory, otherwise the system error code.
extern const uint32_t kDirectoryExists;
uint32_t CreateDirectoryTree(std::u16string_view path);

// Points the standard error stream at the end of the file at path, created
// when missing. False (with the last error set) when the file cannot be
// opened; standard error is then unchanged.
bool ReopenStandardErrorForAppend(std::u16string_view path);

// The file of the loaded module (the shared library or program) that
// contains address, as an absolute path. False when none does.
bool GetModuleFileNameForAddress(const void* address, std::u16string* path);

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_FOLDERS_H_
