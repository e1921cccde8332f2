// Symbols through DbgHelp, whose functions are not thread-safe: the
// process's one DbgHelp lock around every call.
#include "platform/win_api.h"
// DbgHelp needs the declarations of windows.h first.
#include <dbghelp.h>

#include <cstring>
#include <mutex>

#include "platform/dbghelp_lock_win.h"
#include "platform/symbolize.h"

namespace platform {

// Never destroyed: a crash path may symbolize during the exit.
std::mutex& DbgHelpLock() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

namespace {

bool EnsureInitialized() {
  static const bool ok = [] {
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  return ok;
}

}  // namespace

bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length,
                       std::uintptr_t* displacement) {
  if (address == nullptr || name == nullptr || max_name_length == 0) return false;
  std::lock_guard<std::mutex> lock(DbgHelpLock());
  if (!EnsureInitialized()) return false;
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  std::memset(symbol, 0, sizeof(SYMBOL_INFO));
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = MAX_SYM_NAME;
  DWORD64 offset = 0;
  if (!SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &offset, symbol)) {
    return false;
  }
  const std::size_t n = std::min<std::size_t>(symbol->NameLen, max_name_length - 1);
  std::memcpy(name, symbol->Name, n);
  name[n] = '\0';
  if (displacement != nullptr) *displacement = static_cast<std::uintptr_t>(offset);
  return true;
}

bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length) {
  return SymbolFromAddress(address, name, max_name_length, nullptr);
}

}  // namespace platform
