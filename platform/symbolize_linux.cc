#include "platform/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process/dlopen_note.h"

namespace platform {
namespace {

PLATFORM_DLOPEN_NOTE(dw_note,
                     R"([{"feature":"symbolize","description":"function names in stack traces",)"
                     R"("priority":"recommended","soname":["libdw.so.1"]}])");

// libdw, loaded when a first address needs its module's symbol table:
// only fatal paths symbolize, and loading it costs every host that never
// gets there start-up time and memory.
struct LibDw {
  decltype(&dwfl_begin) begin = nullptr;
  decltype(&dwfl_report_begin) report_begin = nullptr;
  decltype(&dwfl_linux_proc_report) linux_proc_report = nullptr;
  decltype(&dwfl_report_end) report_end = nullptr;
  decltype(&dwfl_addrmodule) addrmodule = nullptr;
  decltype(&dwfl_module_addrinfo) module_addrinfo = nullptr;
  decltype(&dwfl_linux_proc_find_elf) linux_proc_find_elf = nullptr;
  decltype(&dwfl_standard_find_debuginfo) standard_find_debuginfo = nullptr;

  // False when the library or one of its functions is missing; lookups then
  // find no names.
  bool Load() {
    void* library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      // Once per process (the first lookup), on standard error: this
      // layer has no log, and a stack trace without names needs the why.
      const char* reason = dlerror();
      const char* parts[] = {"stack traces name no functions: ",
                             reason != nullptr ? reason : "libdw.so.1 cannot be loaded", "\n"};
      for (const char* part : parts) {
        if (write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
      }
      return false;
    }
    return Bind(library, "dwfl_begin", &begin) &&
           Bind(library, "dwfl_report_begin", &report_begin) &&
           Bind(library, "dwfl_linux_proc_report", &linux_proc_report) &&
           Bind(library, "dwfl_report_end", &report_end) &&
           Bind(library, "dwfl_addrmodule", &addrmodule) &&
           Bind(library, "dwfl_module_addrinfo", &module_addrinfo) &&
           Bind(library, "dwfl_linux_proc_find_elf", &linux_proc_find_elf) &&
           Bind(library, "dwfl_standard_find_debuginfo", &standard_find_debuginfo);
  }

 private:
  template <typename F>
  static bool Bind(void* library, const char* name, F* function) {
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
  }
};

// One view of this process's modules for all lookups, made on first use
// and read again when an address lies in a module loaded since. libdw
// reads each module's full symbol table (hidden functions are there) or
// its separate debug file.
class ProcessModules {
 public:
  // Null when the lock is held, which a fault inside a lookup would leave
  // so: a crash report then goes without names rather than hang.
  static ProcessModules* TryLock() {
    static ProcessModules* modules = new ProcessModules();
    return modules->mu_.try_lock() ? modules : nullptr;
  }
  void Unlock() { mu_.unlock(); }

  Dwfl_Module* ModuleAt(uintptr_t address) {
    if (dwfl_ == nullptr) return nullptr;
    if (Dwfl_Module* module = dw_.addrmodule(dwfl_, address)) return module;
    Report();
    return dw_.addrmodule(dwfl_, address);
  }
  const LibDw& dw() const { return dw_; }

 private:
  ProcessModules() {
    if (!dw_.Load()) return;
    static char* debuginfo_path = nullptr;
    static Dwfl_Callbacks callbacks = {};
    callbacks.find_elf = dw_.linux_proc_find_elf;
    callbacks.find_debuginfo = dw_.standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    dwfl_ = dw_.begin(&callbacks);
    Report();
  }
  void Report() {
    if (dwfl_ == nullptr) return;
    dw_.report_begin(dwfl_);
    dw_.linux_proc_report(dwfl_, getpid());
    dw_.report_end(dwfl_, nullptr, nullptr);
  }

  LibDw dw_;
  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
};

void CopyDemangled(const char* text, char* name, std::size_t max_name_length) {
  int status = -1;
  char* demangled = abi::__cxa_demangle(text, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) text = demangled;
  std::size_t length = std::strlen(text);
  if (length > max_name_length) length = max_name_length;
  std::memcpy(name, text, length);
  name[length] = '\0';
  std::free(demangled);
}

}  // namespace

bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length) {
  std::uintptr_t displacement = 0;
  return SymbolFromAddress(address, name, max_name_length, &displacement);
}

bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length,
                       std::uintptr_t* displacement) {
  if (name == nullptr || displacement == nullptr) return false;
  // An exported function goes by its exported name (an alias the symbol
  // table may hold beside it is not what callers know).
  Dl_info info;
  if (dladdr(address, &info) != 0 && info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
    CopyDemangled(info.dli_sname, name, max_name_length);
    *displacement = reinterpret_cast<std::uintptr_t>(address) -
                    reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    return true;
  }
  ProcessModules* modules = ProcessModules::TryLock();
  if (modules == nullptr) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  bool found = false;
  if (Dwfl_Module* module = modules->ModuleAt(at)) {
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char* text =
        modules->dw().module_addrinfo(module, at, &offset, &symbol, nullptr, nullptr, nullptr);
    if (text != nullptr && text[0] != '\0') {
      CopyDemangled(text, name, max_name_length);
      *displacement = static_cast<std::uintptr_t>(offset);
      found = true;
    }
  }
  modules->Unlock();
  return found;
}

}  // namespace platform
