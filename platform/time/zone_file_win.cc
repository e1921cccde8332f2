#include "platform/win_api.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/text/utf_conversions.h"
#include "platform/time/zone_file.h"

namespace platform {

std::FILE* OpenZoneFile(const char* path) {
  const std::u16string wide = text::Utf8ToUtf16Lossy(path);
  // Only a regular disk file: a named pipe or a device could block.
  HANDLE file =
      CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "rb");
  if (stream == nullptr) _close(fd);
  return stream;
}

// The C runtime reads its zone from TZ as a rule, never from a file.
bool CLibraryZoneIsSafe() { return true; }

// The C runtime's broken-down time has no zone fields.
void SetCalendarTimeZone(std::tm*, int32_t, const char*) {}

// The C library of Windows has no tm_gmtoff: the offset is the calendar
// time read as UTC less the instant.
int64_t CalendarTimeOffset(const std::tm& local, std::time_t t) {
  auto days = [](int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  };
  const int64_t as_utc =
      days(int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return as_utc - static_cast<int64_t>(t);
}

const char* CalendarTimeAbbreviation(const std::tm& local) {
  return _tzname[local.tm_isdst > 0 ? 1 : 0];
}

}  // namespace platform
