// Libraries loaded at run time: finding one function of a system library
// that may be missing (LoadLibrary and GetProcAddress on the platform the
// crash library was shaped after; dlopen and dlsym here), and keeping a
// loaded module from being unloaded. Safe on any thread.
#ifndef PLATFORM_PROCESS_LIBRARY_H_
#define PLATFORM_PROCESS_LIBRARY_H_

namespace platform::process {

// Loads a system library and finds a function in it; null when either is
// missing. The library stays loaded.
void* LoadLibraryFunction(const char16_t* library, const char* name);

// Keeps the loaded module (shared library or program) that holds `address`
// loaded until the process ends, whatever its users unload later
// (GetModuleHandleEx with the pin flag there; dlopen with RTLD_NODELETE
// here). For a module that runs threads of its own: unloading it would
// leave them running unmapped code. False when no module holds `address`.
bool PinModuleOfAddress(const void* address);

}  // namespace platform::process

#endif  // PLATFORM_PROCESS_LIBRARY_H_
