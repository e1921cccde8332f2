/*
 * Takes the zone name from a text file, and from a symbolic link's target when the file cannot be
 * opened or its first line trims to nothing.
 */
#include "platform/time/zone_name.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

std::string SystemTimeZoneNameFrom(const char* timezone_file, const char* localtime_link) {
  if (FILE* f = std::fopen(timezone_file, "re")) {
    char line[256];
    std::string name;
    if (std::fgets(line, sizeof(line), f) != nullptr) name = line;
    std::fclose(f);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
      name.pop_back();
    }
    if (!name.empty()) return name;
  }
  char target[512];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = readlink(localtime_link, target, sizeof(target) - 1);
  if (n > 0) {
    std::string link(target, static_cast<size_t>(n));
    const std::string marker = "zoneinfo/";
    size_t pos = link.rfind(marker);
    // For "/usr/share/zoneinfo/Europe/Berlin" the marker is at 11 and nine characters long, so the
    // name starts at 20. A target that ends with the marker names no zone.
    if (pos != std::string::npos && pos + marker.size() < link.size()) {
      return link.substr(pos + marker.size());
    }
  }
  return std::string();
}

std::string SystemTimeZoneName() {
  return SystemTimeZoneNameFrom("/etc/timezone", "/etc/localtime");
}

}  // namespace platform
