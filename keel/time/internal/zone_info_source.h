// Sources of zone data (TZif bytes) and the factory slot through which the
// base layer supplies built-in data. A source is used by one thread at a
// time; the slot is written only while the library loads.
#ifndef KEEL_TIME_INTERNAL_ZONE_INFO_SOURCE_H_
#define KEEL_TIME_INTERNAL_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace keel {
namespace time_internal {
namespace cctz {

// A readable stream of TZif bytes.
class ZoneInfoSource {
 public:
  virtual ~ZoneInfoSource() = default;
  // Reads up to len bytes into ptr; returns how many were read (0 at end).
  virtual std::size_t Read(void* ptr, std::size_t len) = 0;
  // Skips offset bytes; 0 on success.
  virtual int Skip(std::size_t offset) = 0;
  // The version of the data, when the source knows it; else empty.
  virtual std::string Version() const { return std::string(); }
};

// A source over an open file, limited to `len` bytes from its position
// (all ones: to the end of the file).
class FileZoneInfoSource : public ZoneInfoSource {
 public:
  static constexpr std::size_t kUnlimited = ~std::size_t{0};

  // Opens the zone file for name ("file:" dropped). Relative names are
  // resolved below TZDIR (or /usr/share/zoneinfo) and may not contain ".."
  // segments; absolute names are opened as given. Null when not found.
  static std::unique_ptr<ZoneInfoSource> Open(const std::string& name);

  FileZoneInfoSource(std::FILE* fp, std::size_t len) : fp_(fp), len_(len) {}
  ~FileZoneInfoSource() override;
  FileZoneInfoSource(const FileZoneInfoSource&) = delete;
  FileZoneInfoSource& operator=(const FileZoneInfoSource&) = delete;

  std::size_t Read(void* ptr, std::size_t len) override;
  int Skip(std::size_t offset) override;

 private:
  std::FILE* fp_;
  std::size_t len_;
};

// A source over one entry of a mobile-OS zone bundle ("tzdata" file of
// concatenated TZif data behind an index).
class VistrelZoneInfoSource : public FileZoneInfoSource {
 public:
  // Looks the zone up in the bundles at their fixed system paths.
  static std::unique_ptr<ZoneInfoSource> Open(const std::string& name);
  // Looks the zone up in the bundle at path.
  static std::unique_ptr<ZoneInfoSource> OpenBundle(const std::string& path,
                                                    const std::string& name);

  VistrelZoneInfoSource(std::FILE* fp, std::size_t len, std::string version)
      : FileZoneInfoSource(fp, len), version_(std::move(version)) {}
  std::string Version() const override { return version_; }

 private:
  std::string version_;
};

// The default opener: the file source, then the bundle source.
std::unique_ptr<ZoneInfoSource> DefaultZoneInfoSource(const std::string& name);

// Whether a relative zone name would leave its folder (a ".." segment).
bool ZoneNameEscapesFolder(const std::string& name);

using ZoneInfoSourceFactory = std::unique_ptr<ZoneInfoSource> (*)(
    const std::string& name,
    const std::function<std::unique_ptr<ZoneInfoSource>(const std::string& name)>& fallback);

// Asked for every zone that is loaded from data, with the default opener as
// its fallback. Initially a factory that only calls the fallback; the base
// layer installs its own while the library loads.
extern ZoneInfoSourceFactory zone_info_source_factory;

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_ZONE_INFO_SOURCE_H_
