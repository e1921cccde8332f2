/*
 * Linux side of the demo host helpers: finds the data folder from the environment, lists a
 * directory by suffix and runs the program again as a child. The child is started through
 * /proc/self/exe, so the stored program name serves only as its argv[0].
 */
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo/demo_host.h"

namespace demo {
namespace {

// Only the pointer is kept, so the string given to SetProgram must outlive later RunChild calls,
// as main's argv[0] does.
const char* program = "";

}  // namespace

void SetProgram(const char* argv0) { program = argv0; }

std::string DataFolder() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share";
}

bool ListFiles(const std::string& folder, const std::string& suffix,
               std::vector<std::string>* names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The strict size test keeps the subtraction from wrapping and leaves out a name that is
    // nothing but the suffix. For "a.dmp" and ".dmp" the comparison starts at 5 - 4 = 1.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names->push_back(name);
    }
  }
  closedir(dir);
  return true;
}

bool RunChild(const std::vector<std::string>& arguments) {
  // The array borrows the strings in arguments and must end in a null pointer for execv. It is
  // built before the fork, leaving the child nothing to do but exec.
  std::vector<char*> argv = {const_cast<char*>(program)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise print pending output twice; the parent then reports exit code
    // 127.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    printf("crashing child %d ended by signal %d\n", child, WTERMSIG(status));
  } else {
    printf("crashing child %d exited with %d\n", child, WEXITSTATUS(status));
  }
  return true;
}

}  // namespace demo
