/*
 * Describes graphics adapters from the small text files the kernel keeps for each DRM device. The
 * provider lists the card folders once per factory, the factory holds their paths in card-number
 * order, and an adapter reads its files each time a description is asked for. An index therefore
 * keeps naming the same path while its factory lives, and a device that has gone in the meantime
 * shows up as a failed GetDesc. The device root is looked up again for each new factory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crash/gpu_adapters.h"
#include "platform/crash/gpu_adapters_internal.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"

namespace platform::crash {
namespace {

constexpr char kDefaultRoot[] = "/sys/class/drm";

std::string DeviceRoot() {
  std::string root = internal::GpuDeviceRootForTesting();
  return root.empty() ? std::string(kDefaultRoot) : root;
}

// The start of the (small) file `path`, read close-on-exec.
bool ReadSmallFile(const std::string& path, std::string* text) {
  // O_NONBLOCK keeps the open from waiting on something like a pipe, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  // Only a read interrupted by a signal is repeated. A single read is used, so text beyond 4096
  // bytes is dropped.
  while ((n = read(fd, buffer, sizeof(buffer))) < 0 && errno == EINTR) {
  }
  close(fd);
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool ReadLine(const std::string& path, std::string* text) {
  if (!ReadSmallFile(path, text)) return false;
  // Without a newline find returns npos, the largest size_t, and min then keeps the whole text.
  text->resize(std::min(text->find('\n'), text->size()));
  return true;
}

// Base 0 lets the prefix choose, so "0x1002" is read as hexadecimal and "17163091968" as decimal.
// A missing file gives 0, which callers cannot tell from a real zero.
uint64_t ReadNumber(const std::string& path) {
  std::string text;
  if (!ReadLine(path, &text)) return 0;
  return strtoull(text.c_str(), nullptr, 0);
}

// "card" followed by digits only: the devices, not their connectors.
bool IsCardName(const std::string& name) {
  // "card10" passes; "card2-HDMI-A-1" fails at the dash, and a bare "card" is too short.
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class SysfsAdapter : public GpuAdapter {
 public:
  explicit SysfsAdapter(std::string device) : device_(std::move(device)) {}

  bool GetDesc(GpuAdapterDesc* desc) override {
    std::string vendor_text;
    // The vendor file is the only one that must exist. The other numbers fall back to 0, and *desc
    // stays untouched on this failure.
    if (!ReadLine(device_ + "/vendor", &vendor_text)) {
      SetLastError(ENOENT);
      return false;
    }
    *desc = GpuAdapterDesc();
    desc->vendor_id = static_cast<uint32_t>(strtoul(vendor_text.c_str(), nullptr, 0));
    desc->device_id = static_cast<uint32_t>(ReadNumber(device_ + "/device"));
    desc->revision = static_cast<uint32_t>(ReadNumber(device_ + "/revision"));
    // The subsystem device goes into the high 16 bits and its vendor into the low 16: 0x1234 and
    // 0x1043 give 0x12341043.
    desc->sub_sys_id = static_cast<uint32_t>(ReadNumber(device_ + "/subsystem_device") << 16 |
                                             ReadNumber(device_ + "/subsystem_vendor"));
    desc->dedicated_video_memory = ReadNumber(device_ + "/mem_info_vram_total");
    desc->shared_system_memory = ReadNumber(device_ + "/mem_info_gtt_total");
    // Without a name database the kernel offers the driver and the ids.
    std::string driver;
    std::string uevent;
    // The result is ignored on purpose of the fallback below: with no uevent text the driver stays
    // empty and the description is the ids alone.
    ReadSmallFile(device_ + "/uevent", &uevent);
    std::istringstream lines(uevent);
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, 7, "DRIVER=") == 0) driver = line.substr(7);
    char ids[32];
    // Vendor 0x1002 and device 0x73bf become "1002:73bf", and with the driver in front "amdgpu
    // 1002:73bf".
    snprintf(ids, sizeof(ids), "%04x:%04x", desc->vendor_id, desc->device_id);
    desc->description =
        text::Utf8ToUtf16Lossy(driver.empty() ? std::string(ids) : driver + " " + ids);
    return true;
  }

  bool GetUserModeDriverVersion(uint64_t*) override { return false; }

 private:
  std::string device_;
};

class SysfsFactory : public GpuAdapterFactory {
 public:
  explicit SysfsFactory(std::vector<std::string> devices) : devices_(std::move(devices)) {}

  std::unique_ptr<GpuAdapter> EnumAdapters(uint32_t index) override {
    if (index >= devices_.size()) return nullptr;
    return std::make_unique<SysfsAdapter>(devices_[index]);
  }

 private:
  std::vector<std::string> devices_;
};

class SysfsProvider : public GpuAdapterProvider {
 public:
  std::unique_ptr<GpuAdapterFactory> CreateFactory() override {
    const std::string root = DeviceRoot();
    DIR* dir = opendir(root.c_str());
    std::vector<std::string> devices;
    if (dir == nullptr) {
      // A machine without a graphics device has no adapters; anything else
      // means they cannot be listed.
      if (errno != ENOENT) {
        SetLastErrorFromErrno();
        return nullptr;
      }
      return std::make_unique<SysfsFactory>(std::move(devices));
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
      if (IsCardName(entry->d_name)) names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      // Shorter names first gives number order: "card2" comes before "card10", which plain text
      // order would reverse.
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : names) devices.push_back(root + "/" + name + "/device");
    return std::make_unique<SysfsFactory>(std::move(devices));
  }
};

}  // namespace

std::string GpuFactoryErrorText(uint32_t error) {
  const std::string text = text::Utf16ToUtf8Lossy(SystemMessage(error));
  return (text.empty() ? "error" : text) + " (" + std::to_string(error) + ")";
}

GpuAdapterProvider& SystemGpuAdapterProvider() {
  // Never deleted, so references handed out stay valid while the process exits.
  static SysfsProvider* provider = new SysfsProvider();
  return *provider;
}

}  // namespace platform::crash
