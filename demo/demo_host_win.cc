/*
 * Windows side of the demo host helpers, built on the Win32 ANSI calls: a wildcard search lists
 * files and CreateProcessA runs the program again. The program's own path comes from
 * GetModuleFileNameA, so SetProgram has nothing to store.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo/demo_host.h"

namespace demo {

void SetProgram(const char*) {}

std::string DataFolder() {
  // The library's folder is below the user's local application data.
  const char* local = getenv("LOCALAPPDATA");
  return local != nullptr ? local : "";
}

bool ListFiles(const std::string& folder, const std::string& suffix,
               std::vector<std::string>* names) {
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((folder + "/*" + suffix).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  // FindFirstFileA has already filled entry with the first match, so the body runs before the next
  // one is fetched.
  do {
    names->push_back(entry.cFileName);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return true;
}

bool RunChild(const std::vector<std::string>& arguments) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  // The child gets one command line, not an array, so each part is quoted to keep a path or
  // argument with spaces in one piece.
  std::string line = std::string("\"") + self + "\"";
  for (const std::string& argument : arguments) line += " \"" + argument + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessA takes the command line as a writable buffer, hence line.data() rather than
  // c_str().
  if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  // The exit code is final only once the process has ended, so the wait comes first. Both handles
  // in info belong to the caller and are closed afterwards.
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  printf("crashing child %lu ended with 0x%lx\n", info.dwProcessId, code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace demo
