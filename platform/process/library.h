// System libraries loaded at run time: finding one function of a library
// that may be missing (LoadLibrary and GetProcAddress on the platform the
// crash library was shaped after; dlopen and dlsym here). Safe on any
// thread.
#ifndef PLATFORM_PROCESS_LIBRARY_H_
#define PLATFORM_PROCESS_LIBRARY_H_

namespace platform::process {

// Loads a system library and finds a function in it; null when either is
// missing. The library stays loaded.
void* LoadLibraryFunction(const char16_t* library, const char* name);

}  // namespace platform::process

#endif  // PLATFORM_PROCESS_LIBRARY_H_
