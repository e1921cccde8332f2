// Verbose-logging configuration. A VLOG statement logs when its verbosity is
// at or below its file's level: the global level (flag `v`) unless a pattern
// of `vmodule` matches the file name. Each statement owns a VLogSite that
// caches its file's level, so a disabled statement costs one relaxed load
// and a comparison; sites register on first use, and every change of `v` or
// `vmodule` recomputes all registered sites. All functions are thread-safe;
// updates apply one after another.
#ifndef KEEL_LOG_VLOG_CONFIG_H_
#define KEEL_LOG_VLOG_CONFIG_H_

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "keel/strings/string_view.h"

namespace keel {
namespace log_internal {

class VLogSite {
 public:
  // `file` must live for the whole run (a __FILE__ literal).
  explicit constexpr VLogSite(const char* file) : file_(file), v_(kUninitialized), next_(nullptr) {}
  VLogSite(const VLogSite&) = delete;
  VLogSite& operator=(const VLogSite&) = delete;

  // Whether a statement at verbose_level logs.
  bool IsEnabled(int verbose_level) {
    const int stale_v = v_.load(std::memory_order_relaxed);
    if (__builtin_expect(verbose_level > stale_v, 1)) return false;
    return SlowIsEnabled(stale_v, verbose_level);
  }

 private:
  friend int RegisterAndInitialize(VLogSite* site);
  friend void UpdateVLogSites();
  friend class VLogSiteList;

  static constexpr int kUninitialized = INT_MAX;

  bool SlowIsEnabled(int stale_v, int verbose_level);

  const char* const file_;
  std::atomic<int> v_;
  std::atomic<VLogSite*> next_;
};

// One pattern of vmodule.
struct VModuleInfo {
  std::string module_pattern;
  bool module_is_path;  // the pattern has a '/' or '\'
  int vlog_level;       // kUseGlobalVLogLevel: the global level
};
inline constexpr int kUseGlobalVLogLevel = -32768;

// Pushes the site on the site list (once) and caches its file's level;
// returns the level the site holds afterwards.
int RegisterAndInitialize(VLogSite* site);
// The level of a file under the current configuration.
int VLogLevel(string_view file);
// The level of `file` under `entries` and `global_v`.
int VLogLevelForFile(string_view file, const std::vector<VModuleInfo>* entries, int global_v);

// Replaces the patterns by those of "glob=level,glob=level,..."; pieces
// without '=' or with a level that is not a decimal int32 are skipped, and so
// is a glob that an earlier pattern already matches.
void UpdateVModule(string_view vmodule);
// Sets the global level; returns the previous one.
int UpdateGlobalVLogLevel(int v);

// Glob match with '*' and '?'. After a '*', only the first occurrence of
// the following fixed text is tried, so "*ab" does not match "abab".
bool FNMatch(string_view pattern, string_view str);

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_VLOG_CONFIG_H_
