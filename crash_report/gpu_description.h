// Crash annotations that describe the graphics adapter the host renders on,
// found by its name inside the host's own description text.
#ifndef CRASH_REPORT_GPU_DESCRIPTION_H_
#define CRASH_REPORT_GPU_DESCRIPTION_H_

#include <string>
#include <string_view>

#include "keel/container/flat_hash_map.h"

namespace crash_reporter {

// Always "gpu_vexilo_desc" = description. When an adapter's name is empty
// or appears byte for byte inside description, the first such adapter adds
// "gpu_desc", "gpu_vendor_id", "gpu_device_id", "gpu_vram",
// "gpu_sys_ram_dedicated", "gpu_sys_ram_shared" and "gpu_driver_version"
// ("unknown" when the driver does not tell). Never fails.
keel::flat_hash_map<std::string, std::string> GetGpuAttributes(std::string_view description);

}  // namespace crash_reporter

#endif  // CRASH_REPORT_GPU_DESCRIPTION_H_
