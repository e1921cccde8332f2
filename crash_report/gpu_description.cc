#include "crash_report/gpu_description.h"

#include <memory>
#include <optional>

#include "keel/strings/numbers.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/gpu_adapters.h"
#include "platform/last_error.h"

namespace crash_reporter {
namespace {

template <typename T>
std::string Decimal(T value) {
  char buffer[32];
  char* end = keel::numbers_internal::FastIntToBuffer(value, buffer);
  return std::string(buffer, end);
}

std::u16string_view UpToNul(const std::u16string& text) {
  std::u16string_view view(text);
  return view.substr(0, view.find(u'\0'));
}

std::string DriverVersionText(uint64_t version) {
  const uint32_t high = static_cast<uint32_t>(version >> 32);
  const uint32_t low = static_cast<uint32_t>(version);
  return Decimal(high >> 16) + "." + Decimal(high & 0xFFFF) + "." + Decimal(low >> 16) + "." +
         Decimal(low & 0xFFFF);
}

}  // namespace

keel::flat_hash_map<std::string, std::string> GetGpuAttributes(std::string_view description) {
  keel::flat_hash_map<std::string, std::string> attributes;
  attributes["gpu_vexilo_desc"] = std::string(description);

  std::unique_ptr<platform::crash::GpuAdapterFactory> factory =
      platform::crash::CurrentGpuAdapterProvider().CreateFactory();
  if (!factory) {
    const uint32_t error = platform::GetLastError();
    MB_LOG(ERROR) << "Failed to create DXGI factory.: "
                  << platform::crash::GpuFactoryErrorText(error);
    return attributes;
  }
  std::unique_ptr<platform::crash::GpuAdapter> chosen;
  for (uint32_t index = 0;; ++index) {
    std::unique_ptr<platform::crash::GpuAdapter> adapter = factory->EnumAdapters(index);
    if (!adapter) break;
    platform::crash::GpuAdapterDesc desc;
    if (!adapter->GetDesc(&desc)) continue;
    const std::optional<std::string> name = TryWideToUtf8(UpToNul(desc.description));
    if (!name) continue;
    if (name->empty() || description.find(*name) != std::string_view::npos) {
      chosen = std::move(adapter);
      break;
    }
  }
  if (!chosen) return attributes;

  platform::crash::GpuAdapterDesc desc;
  if (chosen->GetDesc(&desc)) {
    const std::optional<std::string> name = TryWideToUtf8(UpToNul(desc.description));
    attributes["gpu_desc"] = name ? *name : std::string("[failed]");
    attributes["gpu_vendor_id"] = Decimal(desc.vendor_id);
    attributes["gpu_device_id"] = Decimal(desc.device_id);
    attributes["gpu_vram"] = Decimal(desc.dedicated_video_memory);
    attributes["gpu_sys_ram_dedicated"] = Decimal(desc.dedicated_system_memory);
    attributes["gpu_sys_ram_shared"] = Decimal(desc.shared_system_memory);
  }
  uint64_t version = 0;
  attributes["gpu_driver_version"] = chosen->GetUserModeDriverVersion(&version)
                                         ? DriverVersionText(version)
                                         : std::string("unknown");
  return attributes;
}

}  // namespace crash_reporter
