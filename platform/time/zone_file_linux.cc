#include "platform/time/zone_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

std::FILE* OpenZoneFile(const char* path) {
  // O_NONBLOCK keeps the open of a FIFO without writer from waiting for one.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

bool CLibraryZoneIsSafe() {
  // The file the C library opens, by its own rules: an empty TZ is read as
  // "Universal", and a name it cannot open is parsed as a rule instead.
  const char* tz = std::getenv("TZ");
  std::string name = tz == nullptr ? "/etc/localtime" : *tz == '\0' ? "Universal" : tz;
  if (name[0] == ':') name.erase(0, 1);
  if (name.empty()) return true;
  if (name[0] != '/') {
    const char* dir = std::getenv("TZDIR");
    name = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
  }
  // stat opens nothing, so a FIFO is seen without waiting for a writer.
  struct stat info;
  return stat(name.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

void SetCalendarTimeZone(std::tm* tm, int32_t offset_seconds, const char* abbreviation) {
  tm->tm_gmtoff = offset_seconds;
  tm->tm_zone = abbreviation;
}

int64_t CalendarTimeOffset(const std::tm& local, std::time_t) { return local.tm_gmtoff; }

const char* CalendarTimeAbbreviation(const std::tm& local) { return local.tm_zone; }

}  // namespace platform
