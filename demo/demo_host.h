// What the demo hosts need of the system they run on, in files named for it
// (demo_host_linux.cc, demo_host_win.cc): a host of the libraries calls the
// system itself, not the libraries' platform layer. Not thread-safe; the
// demos call these from their main thread.
#ifndef DEMO_DEMO_HOST_H_
#define DEMO_DEMO_HOST_H_

#include <string>
#include <vector>

namespace demo {

// Records the program's argv[0] for RunChild (call first in main).
void SetProgram(const char* argv0);

// The user's local data folder, where the crash reporter keeps its
// products' folders: %LOCALAPPDATA% on Windows, $XDG_DATA_HOME when it is an
// absolute path and else ~/.local/share elsewhere. Empty when unknown.
std::string DataFolder();

// The names of the files in folder whose names end in suffix, unsorted.
// False when the folder cannot be read.
bool ListFiles(const std::string& folder, const std::string& suffix,
               std::vector<std::string>* names);

// Runs this program again with arguments, waits for it to end and prints
// how it ended ("crashing child ID ended ..."). False when it could not
// start.
bool RunChild(const std::vector<std::string>& arguments);

}  // namespace demo

#endif  // DEMO_DEMO_HOST_H_
