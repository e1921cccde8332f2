// The portable half of the graphics adapter layer: the provider a test put
// in place of the system's, and the device folder of the tests.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/crash/gpu_adapters.h"
#include "platform/crash/gpu_adapters_internal.h"

namespace platform::crash {
namespace {

constinit std::atomic<GpuAdapterProvider*> g_provider{nullptr};

std::mutex& RootMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::string& Root() {
  static std::string* root = new std::string;
  return *root;
}

}  // namespace

GpuAdapterProvider& CurrentGpuAdapterProvider() {
  GpuAdapterProvider* provider = g_provider.load(std::memory_order_acquire);
  return provider != nullptr ? *provider : SystemGpuAdapterProvider();
}

void SetGpuAdapterProviderForTesting(GpuAdapterProvider* provider) {
  g_provider.store(provider, std::memory_order_release);
}

void SetGpuDeviceRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> lock(RootMutex());
  Root() = root;
}

std::string internal::GpuDeviceRootForTesting() {
  std::lock_guard<std::mutex> lock(RootMutex());
  return Root();
}

}  // namespace platform::crash
