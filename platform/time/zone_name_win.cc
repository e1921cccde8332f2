// The zone name from the system's calendar service, reached through
// combase.dll (loaded from the system folder only) at run time.
#include "platform/win_api.h"
// IUnknown.
#include <unknwn.h>

#include <cstdio>
#include <string>

#include "platform/time/zone_name.h"

namespace platform {
namespace {

using HStringHandle = void*;
// Storage the caller lends to WindowsCreateStringReference. The handle made there refers to it, so
// it must live as long as that handle is in use.
struct HStringHeader {
  void* reserved[3];
};
using RoInitializeFn = HRESULT(WINAPI*)(int);
using RoUninitializeFn = void(WINAPI*)();
using RoActivateInstanceFn = HRESULT(WINAPI*)(HStringHandle, IUnknown**);
using CreateStringReferenceFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, HStringHeader*,
                                                 HStringHandle*);
using DeleteStringFn = HRESULT(WINAPI*)(HStringHandle);
using GetStringRawBufferFn = const wchar_t*(WINAPI*)(HStringHandle, UINT32*);

// ITimeZoneOnCalendar: IInspectable's six slots, then GetTimeZone.
struct TimeZoneOnCalendar {
  // The order of the slots is the binary interface: a call goes through a slot's position, not its
  // name. Slots that are not called stay as plain pointers to keep release third and get_time_zone
  // seventh.
  struct VTable {
    void* query_interface;
    void* add_ref;
    ULONG(WINAPI* release)(TimeZoneOnCalendar*);
    void* get_iids;
    void* get_runtime_class_name;
    void* get_trust_level;
    HRESULT(WINAPI* get_time_zone)(TimeZoneOnCalendar*, HStringHandle*);
  };
  const VTable* vtable;
};

constexpr GUID kTimeZoneOnCalendarId = {
    0xBB3C25E5, 0x46CF, 0x4317, {0xA3, 0xF5, 0x02, 0x62, 0x1A, 0xD5, 0x44, 0x78}};
// RoInitialize returns this when the thread was already initialized with a different threading
// model.
constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);

// Looks up each entry point by name, activates the calendar object, asks it for its time-zone
// interface and converts the string it returns to UTF-8. A failure at any step leaves the name
// empty, while whatever was acquired before it is still released on the way out.
std::string CalendarZoneName(HMODULE combase) {
  auto ro_initialize = reinterpret_cast<RoInitializeFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "RoInitialize")));
  auto ro_uninitialize = reinterpret_cast<RoUninitializeFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "RoUninitialize")));
  if (ro_initialize == nullptr || ro_uninitialize == nullptr) return std::string();
  const HRESULT init = ro_initialize(1);
  // A thread already set up in another mode can still activate objects, so that one failure is let
  // through.
  if (FAILED(init) && init != kChangedMode) return std::string();
  std::string name;
  auto activate = reinterpret_cast<RoActivateInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "RoActivateInstance")));
  auto create_reference = reinterpret_cast<CreateStringReferenceFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "WindowsCreateStringReference")));
  auto delete_string = reinterpret_cast<DeleteStringFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "WindowsDeleteString")));
  auto raw_buffer = reinterpret_cast<GetStringRawBufferFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "WindowsGetStringRawBuffer")));
  if (activate != nullptr && create_reference != nullptr && delete_string != nullptr &&
      raw_buffer != nullptr) {
    static constexpr wchar_t kClass[] = L"Windows.Globalization.Calendar";
    HStringHeader header;
    HStringHandle class_name = nullptr;
    IUnknown* calendar = nullptr;
    // 30 is the length of the class name without its terminator. The reference borrows kClass
    // instead of copying it, so class_name is not deleted afterwards, unlike the value received
    // below.
    if (SUCCEEDED(create_reference(kClass, 30, &header, &class_name)) &&
        SUCCEEDED(activate(class_name, &calendar)) && calendar != nullptr) {
      TimeZoneOnCalendar* zone = nullptr;
      if (SUCCEEDED(
              calendar->QueryInterface(kTimeZoneOnCalendarId, reinterpret_cast<void**>(&zone))) &&
          zone != nullptr) {
        HStringHandle value = nullptr;
        if (SUCCEEDED(zone->vtable->get_time_zone(zone, &value))) {
          UINT32 length = 0;
          const wchar_t* text = raw_buffer(value, &length);
          if (text != nullptr && length > 0) {
            // The first call only measures. Because the length is passed explicitly, n counts no
            // terminator: "Europe/Berlin" gives 13, and the string is resized to exactly that.
            const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr,
                                              0, nullptr, nullptr);
            if (n > 0) {
              name.resize(static_cast<size_t>(n));
              WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), name.data(), n,
                                  nullptr, nullptr);
            }
          }
          // The getter hands over ownership of the string, so it is deleted here, after its text
          // has been copied out.
          delete_string(value);
        }
        // QueryInterface added a reference of its own for zone, separate from the one calendar
        // holds, so both are released.
        zone->vtable->release(zone);
      }
      calendar->Release();
    }
  }
  // Balances only an initialization that succeeded; the changed-mode case added nothing to undo.
  // It comes after the objects are released, since they must not outlive the runtime's
  // initialization.
  if (SUCCEEDED(init)) ro_uninitialize();
  return name;
}

}  // namespace

// Only the file counts here; the link path is ignored. SystemTimeZoneName does not come through
// this function but asks the calendar service.
std::string SystemTimeZoneNameFrom(const char* timezone_file, const char* /*localtime_link*/) {
  std::string name;
  if (FILE* f = std::fopen(timezone_file, "rb")) {
    char line[256];
    if (std::fgets(line, sizeof(line), f) != nullptr) name = line;
    std::fclose(f);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
    name.pop_back();
  }
  return name;
}

std::string SystemTimeZoneName() {
  HMODULE combase = LoadLibraryExA("combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (combase == nullptr) return std::string();
  std::string name = CalendarZoneName(combase);
  // The name is an ordinary string with its own storage, and the objects were released inside the
  // call, so nothing still needs the library.
  FreeLibrary(combase);
  return name;
}

}  // namespace platform
