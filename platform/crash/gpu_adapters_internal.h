// What the system halves of the graphics adapter layer share with its
// portable half (gpu_adapters.cc), which holds the provider in use and the
// test's device folder.
#ifndef PLATFORM_CRASH_GPU_ADAPTERS_INTERNAL_H_
#define PLATFORM_CRASH_GPU_ADAPTERS_INTERNAL_H_

#include <string>

namespace platform::crash::internal {

// The folder SetGpuDeviceRootForTesting named; empty for the system's own.
// Only the Linux provider reads devices from a folder (DXGI has none; tests
// replace the provider there).
std::string GpuDeviceRootForTesting();

}  // namespace platform::crash::internal

#endif  // PLATFORM_CRASH_GPU_ADAPTERS_INTERNAL_H_
