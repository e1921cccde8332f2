// The machine's graphics adapters, as the crash library describes them in
// crash annotations. Shaped after the platform's adapter enumeration (a
// factory, adapters by index, each adapter's description and its user-mode
// driver version); a provider makes factories, so tests can put adapters of
// their own in place of the system's. The Linux provider reads the DRM
// devices the kernel lists under /sys/class/drm. Objects are used by one
// thread at a time; the provider selection is process-wide.
#ifndef PLATFORM_CRASH_GPU_ADAPTERS_H_
#define PLATFORM_CRASH_GPU_ADAPTERS_H_

#include <cstdint>
#include <memory>
#include <string>

namespace platform::crash {

struct GpuAdapterDesc {
  std::u16string description;  // the adapter's name (UTF-16, may be ill-formed)
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint32_t sub_sys_id = 0;
  uint32_t revision = 0;
  uint64_t dedicated_video_memory = 0;   // bytes
  uint64_t dedicated_system_memory = 0;  // bytes
  uint64_t shared_system_memory = 0;     // bytes
};

class GpuAdapter {
 public:
  virtual ~GpuAdapter() = default;
  // False (with the last error set) when the description cannot be read.
  virtual bool GetDesc(GpuAdapterDesc* desc) = 0;
  // The user-mode driver version as one 64-bit value: the high 32 bits hold
  // the first two numbers (16 bits each), the low 32 bits the last two.
  // False when the driver does not tell.
  virtual bool GetUserModeDriverVersion(uint64_t* version) = 0;
};

class GpuAdapterFactory {
 public:
  virtual ~GpuAdapterFactory() = default;
  // The adapter at index (0, 1, ...); null past the last one.
  virtual std::unique_ptr<GpuAdapter> EnumAdapters(uint32_t index) = 0;
};

class GpuAdapterProvider {
 public:
  virtual ~GpuAdapterProvider() = default;
  // Null (with the last error set) when adapters cannot be enumerated.
  virtual std::unique_ptr<GpuAdapterFactory> CreateFactory() = 0;
};

// The reason a failed CreateFactory left in the last error, in words: on
// Windows the HRESULT in hexadecimal and the system's message for it when
// the system has one; on Linux the system's text and the errno value.
std::string GpuFactoryErrorText(uint32_t error);

// The system's provider.
GpuAdapterProvider& SystemGpuAdapterProvider();
// The provider in use: the system's unless a test replaced it.
GpuAdapterProvider& CurrentGpuAdapterProvider();
// Replaces the provider for the rest of the process; null restores the
// system's. The provider must outlive its use.
void SetGpuAdapterProviderForTesting(GpuAdapterProvider* provider);

// The system provider reads its devices below this folder (tests point it
// at a folder of their own); an empty text restores /sys/class/drm.
void SetGpuDeviceRootForTesting(const std::string& root);

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_GPU_ADAPTERS_H_
