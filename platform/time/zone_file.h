// Opening a time-zone data file: a name the host or the environment gives
// can name a FIFO, a device or a folder, whose open or read would block or
// fail strangely, so only regular files are opened, and without blocking.
// Safe on any thread.
#ifndef PLATFORM_TIME_ZONE_FILE_H_
#define PLATFORM_TIME_ZONE_FILE_H_

#include <cstdio>

namespace platform {

// The file at path opened for binary reading, or null when it cannot be
// opened or is not a regular file. The caller closes it with fclose.
std::FILE* OpenZoneFile(const char* path);

}  // namespace platform

#endif  // PLATFORM_TIME_ZONE_FILE_H_
