// Graphics adapters through DXGI: a factory, adapters by index, each
// adapter's description and its user-mode driver version.
#include "platform/win_api.h"
// dxgi.h needs the COM declarations of windows.h.
#include <dxgi.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/crash/gpu_adapters.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"

namespace platform::crash {
namespace {

// IDXGIFactory1
constexpr GUID kFactory1Id = {
    0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};
// IDXGIDevice: its interface id asks an adapter for the user-mode driver version.
constexpr GUID kDeviceId = {
    0x54ec77fa, 0x1377, 0x44e6, {0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c}};

// Owns one reference to the DXGI adapter: the constructor takes over the caller's without adding
// its own, and the destructor releases it.
class DxgiAdapter final : public GpuAdapter {
 public:
  explicit DxgiAdapter(IDXGIAdapter1* adapter) : adapter_(adapter) {}
  ~DxgiAdapter() override { adapter_->Release(); }

  bool GetDesc(GpuAdapterDesc* desc) override {
    DXGI_ADAPTER_DESC1 native;
    const HRESULT result = adapter_->GetDesc1(&native);
    if (FAILED(result)) {
      // The whole HRESULT is stored as the last error, not a Win32 code.
      SetLastError(static_cast<uint32_t>(result));
      return false;
    }
    // Description is a fixed array of 128 units. Bounding the count keeps a name without a
    // terminator from being read past its end.
    size_t length = 0;
    while (length < 128 && native.Description[length] != 0) ++length;
    desc->description.assign(reinterpret_cast<const char16_t*>(native.Description), length);
    desc->vendor_id = native.VendorId;
    desc->device_id = native.DeviceId;
    desc->sub_sys_id = native.SubSysId;
    desc->revision = native.Revision;
    desc->dedicated_video_memory = native.DedicatedVideoMemory;
    desc->dedicated_system_memory = native.DedicatedSystemMemory;
    desc->shared_system_memory = native.SharedSystemMemory;
    return true;
  }

  bool GetUserModeDriverVersion(uint64_t* version) override {
    LARGE_INTEGER umd;
    if (FAILED(adapter_->CheckInterfaceSupport(kDeviceId, &umd))) return false;
    *version = static_cast<uint64_t>(umd.QuadPart);
    return true;
  }

 private:
  IDXGIAdapter1* const adapter_;
};

class DxgiFactory final : public GpuAdapterFactory {
 public:
  // Takes over the reference that CreateFactory received; it is not counted again here.
  explicit DxgiFactory(IDXGIFactory1* factory) : factory_(factory) {}
  ~DxgiFactory() override { factory_->Release(); }

  std::unique_ptr<GpuAdapter> EnumAdapters(uint32_t index) override {
    IDXGIAdapter1* adapter = nullptr;
    // DXGI reports an index past the last adapter as a failure, so the end of the list and a real
    // error both come back as null.
    if (FAILED(factory_->EnumAdapters1(index, &adapter)) || adapter == nullptr) return nullptr;
    return std::make_unique<DxgiAdapter>(adapter);
  }

 private:
  IDXGIFactory1* const factory_;
};

class DxgiProvider final : public GpuAdapterProvider {
 public:
  std::unique_ptr<GpuAdapterFactory> CreateFactory() override {
    // dxgi.dll is loaded when first needed, from the system folder only.
    using CreateFn = HRESULT(WINAPI*)(REFIID, void**);
    // The module is never unloaded, because the code behind the factory and its adapters lives in
    // it. Further calls only raise its load count.
    HMODULE dxgi = LoadLibraryExW(L"dxgi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(
        dxgi == nullptr ? nullptr : GetProcAddress(dxgi, "CreateDXGIFactory1")));
    // A missing dll and a missing export both end here and are reported with the same code, in
    // HRESULT form because GpuFactoryErrorText prints it as one.
    if (create == nullptr) {
      SetLastError(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
      return nullptr;
    }
    IDXGIFactory1* factory = nullptr;
    // The interface id has to match the type of factory, since the result comes back through an
    // untyped pointer.
    const HRESULT result = create(kFactory1Id, reinterpret_cast<void**>(&factory));
    if (FAILED(result) || factory == nullptr) {
      SetLastError(static_cast<uint32_t>(result));
      return nullptr;
    }
    return std::make_unique<DxgiFactory>(factory);
  }
};

}  // namespace

std::string GpuFactoryErrorText(uint32_t error) {
  char number[32];
  // Eight digits with leading zeros, as in "HRESULT 0x8007007F"; that is 18 characters and fits
  // the buffer.
  snprintf(number, sizeof(number), "HRESULT 0x%08X", static_cast<unsigned>(error));
  // A code the system has no message for says no more than its number.
  const std::string message = text::Utf16ToUtf8Lossy(SystemMessage(error));
  return message.empty() ? std::string(number) : std::string(number) + ": " + message;
}

GpuAdapterProvider& SystemGpuAdapterProvider() {
  // Made on first use and never deleted, so the reference stays valid until the process ends.
  static DxgiProvider* const provider = new DxgiProvider;
  return *provider;
}

}  // namespace platform::crash
