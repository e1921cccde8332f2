/*
 * Opens time zone data as byte streams, either from a file of its own or from one entry inside a
 * bundle. The default opener tries the file first and the bundles second. Both ways hand an
 * already positioned FILE to a source object, which owns it and closes it in its destructor. From
 * then on len_ holds the bytes still allowed, and Read and Skip both draw it down, so a bundle
 * entry ends where its index says even though the file goes on.
 */
#include "keel/time/internal/zone_info_source.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/time/zone_file.h"

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

constexpr char kFilePrefix[] = "file:";

std::string WithoutFilePrefix(const std::string& name) {
  if (name.compare(0, sizeof(kFilePrefix) - 1, kFilePrefix) == 0) {
    return name.substr(sizeof(kFilePrefix) - 1);
  }
  return name;
}

std::unique_ptr<ZoneInfoSource> DefaultFactory(
    const std::string& name,
    const std::function<std::unique_ptr<ZoneInfoSource>(const std::string& name)>& fallback) {
  return fallback(name);
}

// Each byte is widened to uint32_t before the shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
int32_t DecodeBE32(const unsigned char* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

}  // namespace

// The address of a function is a constant initializer, so the slot is filled before any dynamic
// initializer runs and cannot overwrite a factory installed by one.
ZoneInfoSourceFactory zone_info_source_factory = DefaultFactory;

bool ZoneNameEscapesFolder(const std::string& name) {
  if (!name.empty() && name[0] == '/') return false;  // absolute: used as given
  std::size_t start = 0;
  while (start <= name.size()) {
    // Both slash styles end a segment, and only a segment that is exactly ".." counts: "a/../b"
    // and "a\..\b" match, "a..b" and "..a" do not.
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

FileZoneInfoSource::~FileZoneInfoSource() {
  if (fp_ != nullptr) std::fclose(fp_);
}

std::size_t FileZoneInfoSource::Read(void* ptr, std::size_t len) {
  if (len > len_) len = len_;
  const std::size_t n = std::fread(ptr, 1, len, fp_);
  // Only the bytes really read are charged, so a short read leaves the rest of the allowance in
  // place.
  len_ -= n;
  return n;
}

int FileZoneInfoSource::Skip(std::size_t offset) {
  if (offset > len_) offset = len_;
  // fseek takes a long, so a larger distance is refused before the cast could change its value.
  if (offset > static_cast<std::size_t>(std::numeric_limits<long>::max())) return -1;
  const int rc = std::fseek(fp_, static_cast<long>(offset), SEEK_CUR);
  if (rc == 0) len_ -= offset;
  return rc;
}

std::unique_ptr<ZoneInfoSource> FileZoneInfoSource::Open(const std::string& name) {
  const std::string zone = WithoutFilePrefix(name);
  // Tested after the prefix is dropped, so "file:../x" is refused just as "../x" is.
  if (ZoneNameEscapesFolder(zone)) return nullptr;
  std::string path;
  if (zone.empty() || zone[0] != '/') {
    const char* tzdir = std::getenv("TZDIR");
    path = (tzdir != nullptr && *tzdir != '\0') ? tzdir : "/usr/share/zoneinfo";
    path += '/';
  }
  path += zone;
  std::FILE* fp = platform::OpenZoneFile(path.c_str());
  if (fp == nullptr) return nullptr;
  return std::make_unique<FileZoneInfoSource>(fp, kUnlimited);
}

std::unique_ptr<ZoneInfoSource> VistrelZoneInfoSource::OpenBundle(const std::string& path,
                                                                  const std::string& name) {
  std::FILE* fp = platform::OpenZoneFile(path.c_str());
  if (fp == nullptr) return nullptr;
  unsigned char hdr[24];
  if (std::fread(hdr, 1, sizeof(hdr), fp) != sizeof(hdr) || std::memcmp(hdr, "tzdata", 6) != 0) {
    std::fclose(fp);
    return nullptr;
  }
  std::string version;
  // The version is the five bytes after "tzdata" and is taken only when a NUL follows them;
  // otherwise it stays empty and the bundle is still used.
  if (hdr[11] == '\0') version.assign(reinterpret_cast<const char*>(hdr) + 6, 5);
  const int32_t index_offset = DecodeBE32(hdr + 12);
  const int32_t data_offset = DecodeBE32(hdr + 16);
  constexpr int32_t kEntrySize = 52;
  // Requiring a whole number of entries makes the loop below land exactly on data_offset, so pos
  // never steps past it or overflows.
  if (index_offset < static_cast<int32_t>(sizeof(hdr)) || data_offset < index_offset ||
      (data_offset - index_offset) % kEntrySize != 0 ||
      std::fseek(fp, index_offset, SEEK_SET) != 0) {
    std::fclose(fp);
    return nullptr;
  }
  for (int32_t pos = index_offset; pos < data_offset; pos += kEntrySize) {
    unsigned char entry[kEntrySize];
    if (std::fread(entry, 1, sizeof(entry), fp) != sizeof(entry)) break;
    const char* entry_name = reinterpret_cast<const char*>(entry);
    // A name that fills all 40 bytes has no terminator, hence the bounded length.
    const std::size_t entry_name_len = strnlen(entry_name, 40);
    if (name.size() != entry_name_len ||
        name.compare(0, entry_name_len, entry_name, entry_name_len) != 0) {
      continue;
    }
    const int32_t offset = DecodeBE32(entry + 40);
    const int32_t length = DecodeBE32(entry + 44);
    if (offset < 0 || length < 0 ||
        std::fseek(fp, static_cast<long>(data_offset) + offset, SEEK_SET) != 0) {
      break;
    }
    // The new source takes over fp, which now stands at the entry's first byte; the paths that
    // leave the loop without a source close it below.
    return std::make_unique<VistrelZoneInfoSource>(fp, static_cast<std::size_t>(length),
                                                   std::move(version));
  }
  std::fclose(fp);
  return nullptr;
}

std::unique_ptr<ZoneInfoSource> VistrelZoneInfoSource::Open(const std::string& name) {
  static const char* const kBundles[] = {
      "/apex/com.vistrel.tzdata/etc/tz/tzdata",
      "/data/misc/zoneinfo/current/tzdata",
      "/system/usr/share/zoneinfo/tzdata",
  };
  const std::string zone = WithoutFilePrefix(name);
  // Order matters: the first bundle that holds the zone wins, and later ones are consulted only
  // when it is absent or cannot be opened.
  for (const char* bundle : kBundles) {
    if (auto source = OpenBundle(bundle, zone)) return source;
  }
  return nullptr;
}

std::unique_ptr<ZoneInfoSource> DefaultZoneInfoSource(const std::string& name) {
  if (auto source = FileZoneInfoSource::Open(name)) return source;
  return VistrelZoneInfoSource::Open(name);
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
