// Bounds the memory of a process a test starts, so that a fault that
// allocates without end ends that process instead of exhausting the
// machine. Linux only.
//
// A program: call LimitMemoryOfChild in the child between fork and exec,
//   std::vector<std::string> environment = {...};
//   mv_testing::LimitMemoryOfChild(512, &environment);
//   execve(path, argv, envp of environment);
// which limits its address space to megabytes; in sanitizer builds, whose
// shadow memory takes terabytes of address space, the sanitizer's own bound
// on the resident size does it instead (kSanitizerExtraMegabytes more, for
// its shadow and quarantine), through the sanitizer's options variable
// added to *environment.
//
// A forked child that runs test code: LimitMemoryGrowth(megabytes) lets it
// map that much more than it has; in sanitizer builds it does nothing and
// returns false.
#ifndef TESTING_MEMORY_LIMIT_H_
#define TESTING_MEMORY_LIMIT_H_

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/sanitizers.h"

namespace mv_testing {

inline constexpr size_t kSanitizerExtraMegabytes = 1024;

namespace memory_limit_internal {

inline bool LimitAddressSpace(size_t bytes) {
  const struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace memory_limit_internal

inline void LimitMemoryOfChild(size_t megabytes, std::vector<std::string>* environment) {
#if defined(MV_TESTING_ASAN) || defined(MV_TESTING_TSAN)
  // The sanitizer's other options as the environment or this process has
  // them.
#if defined(MV_TESTING_ASAN)
  const std::string name = "ASAN_OPTIONS=";
  const char* inherited = getenv("ASAN_OPTIONS");
#else
  const std::string name = "TSAN_OPTIONS=";
  const char* inherited = getenv("TSAN_OPTIONS");
#endif
  std::string options = inherited != nullptr ? inherited : "";
  for (auto it = environment->begin(); it != environment->end();) {
    if (it->compare(0, name.size(), name) == 0) {
      options = it->substr(name.size());
      it = environment->erase(it);
    } else {
      ++it;
    }
  }
  std::string entry = name;
  if (!options.empty()) entry += options + ":";
  entry += "hard_rss_limit_mb=" + std::to_string(megabytes + kSanitizerExtraMegabytes);
  environment->push_back(entry);
#else
  (void)environment;
  memory_limit_internal::LimitAddressSpace(megabytes << 20);
#endif
}

inline bool LimitMemoryGrowth(size_t megabytes) {
#if defined(MV_TESTING_ASAN) || defined(MV_TESTING_TSAN)
  (void)megabytes;
  return false;
#else
  // The first field of statm: the pages mapped now.
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  const bool read = statm != nullptr && fscanf(statm, "%llu", &pages) == 1;
  if (statm != nullptr) fclose(statm);
  return read && memory_limit_internal::LimitAddressSpace(
                     pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (megabytes << 20));
#endif
}

}  // namespace mv_testing

#endif  // TESTING_MEMORY_LIMIT_H_
