// The machine's registry itself: RegOpenKeyExW, RegQueryValueExW and
// RegCloseKey, with the same access rule as the other stores (reading and
// view bits only). The folder-backed store of the Linux build is not built
// here: its keys would need a second path model, and Windows tests read the
// real registry or the in-memory store.
#include "platform/win_api.h"

#include <string>

#include "platform/registry/registry.h"

namespace platform::registry {
namespace {

constexpr uint32_t kAllowedAccess = kKeyRead | kKeyWow64_64Key | kKeyWow64_32Key;

std::wstring Wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

class WindowsRegistry final : public Registry {
 public:
  int32_t OpenKey(Root root, std::u16string_view subkey, uint32_t options, uint32_t access,
                  Key* key) override {
    if (key == nullptr || options != 0) return kErrorInvalidParameter;
    if ((access & ~kAllowedAccess) != 0) return kErrorAccessDenied;
    HKEY opened = nullptr;
    const LONG result =
        RegOpenKeyExW(root == Root::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                      Wide(subkey).c_str(), 0, access, &opened);
    if (result != ERROR_SUCCESS) return result;
    *key = reinterpret_cast<Key>(opened);
    return kSuccess;
  }

  int32_t QueryValue(Key key, std::u16string_view value_name, uint32_t* type, void* data,
                     uint32_t* size) override {
    if (key == kInvalidHandle || key == 0) return kErrorInvalidHandle;
    if (size == nullptr && data != nullptr) return kErrorInvalidParameter;
    DWORD native_type = 0;
    DWORD native_size = size == nullptr ? 0 : *size;
    const LONG result = RegQueryValueExW(reinterpret_cast<HKEY>(key), Wide(value_name).c_str(),
                                         nullptr, &native_type, static_cast<BYTE*>(data),
                                         size == nullptr ? nullptr : &native_size);
    if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
      if (type != nullptr) *type = native_type;
      if (size != nullptr) *size = native_size;
    }
    return result;
  }

  int32_t CloseKey(Key key) override {
    if (key == kInvalidHandle || key == 0) return kErrorInvalidHandle;
    return RegCloseKey(reinterpret_cast<HKEY>(key));
  }
};

}  // namespace

std::string SystemRegistryRoot() { return "HKEY_LOCAL_MACHINE"; }

Registry* SystemRegistry() {
  static WindowsRegistry* const registry = new WindowsRegistry;
  return registry;
}

int32_t FileRegistry::OpenKey(Root, std::u16string_view, uint32_t, uint32_t, Key*) {
  return kErrorFileNotFound;
}
int32_t FileRegistry::QueryValue(Key, std::u16string_view, uint32_t*, void*, uint32_t*) {
  return kErrorInvalidHandle;
}
int32_t FileRegistry::CloseKey(Key) { return kErrorInvalidHandle; }

}  // namespace platform::registry
