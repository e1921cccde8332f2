/*
 * Works out the verbosity level of VLOG sites from a global level and an ordered list of file
 * patterns, and keeps the cached levels current. A site's first check goes through SlowIsEnabled
 * to RegisterAndInitialize, which links the site into a lock-free list and looks its level up. An
 * update changes the shared settings under the spin lock and then calls UpdateVLogSites, which
 * walks the list and overwrites the cached levels. The spin lock is taken first and the
 * site-update mutex second; that order must be kept.
 */
#include "keel/log/vlog_config.h"

#include <utility>

#include "keel/base/spinlock.h"
#include "keel/strings/numbers.h"
#include "keel/synchronization/mutex.h"

namespace keel {
namespace log_internal {

// The site list ends in a sentinel rather than null: a site's next pointer
// is null exactly while the site is not on the list, so two threads reaching
// a new site at once push it only once (the first site included).
class VLogSiteList {
 public:
  static VLogSite* End() { return &end_; }
  static std::atomic<VLogSite*>& Head() { return head_; }

 private:
  // Compared by address to end a walk; the walk never follows its next_.
  static VLogSite end_;
  static std::atomic<VLogSite*> head_;
};
// Constant initialization puts the sentinel and the head in place before any dynamic initializer
// runs, so a VLOG in a static constructor finds a valid, empty list.
constinit VLogSite VLogSiteList::end_("");
constinit std::atomic<VLogSite*> VLogSiteList::head_{&VLogSiteList::end_};

namespace {

// Guards global_v and vmodule_info.
constinit base_internal::SpinLock mutex(base_internal::SCHEDULE_KERNEL_ONLY);
// Held while the sites are rewritten, so updates apply one after another.
constinit keel::Mutex update_sites_mutex(keel::kConstInit);

int global_v = 0;
// Null until the first update. VLogLevelForFile takes null as an empty list, so a mere lookup does
// not create it.
std::vector<VModuleInfo>* vmodule_info = nullptr;

// Call with `mutex` held. The vector is never deleted, so it stays usable while static objects are
// destroyed at exit.
std::vector<VModuleInfo>& GetVModuleInfo() {
  if (vmodule_info == nullptr) vmodule_info = new std::vector<VModuleInfo>;
  return *vmodule_info;
}

}  // namespace

bool VLogSite::SlowIsEnabled(int stale_v, int verbose_level) {
  // Reached with stale_v >= verbose_level: only an uncomputed level needs
  // work.
  if (__builtin_expect(stale_v != kUninitialized, 1)) return true;
  // An uncomputed site holds INT_MAX, which lets any verbosity through the inline check. With a
  // real level of 0, a VLOG(1) gets false here, and its next check already stops at the inline
  // comparison.
  return RegisterAndInitialize(this) >= verbose_level;
}

int RegisterAndInitialize(VLogSite* site) {
  std::atomic<VLogSite*>& head = VLogSiteList::Head();
  VLogSite* h = head.load(std::memory_order_seq_cst);
  VLogSite* old = nullptr;
  // Whichever thread changes next_ from null owns the push; the others skip it but still look up
  // the level. `h` is not null even for an empty list, because the head starts at the sentinel.
  if (site->next_.compare_exchange_strong(old, h, std::memory_order_seq_cst,
                                          std::memory_order_seq_cst)) {
    while (!head.compare_exchange_weak(h, site, std::memory_order_seq_cst,
                                       std::memory_order_seq_cst)) {
      // A failed exchange has loaded the current head into `h`, so the link must be renewed before
      // the next try, or sites pushed meanwhile would drop off the list.
      site->next_.store(h, std::memory_order_seq_cst);
    }
  }
  // The push comes before the lookup: a thread that looked up first could read the old settings
  // and then link its site too late for the walk of an update.
  const int new_v = VLogLevel(site->file_);
  int old_v = VLogSite::kUninitialized;
  // Stores only over the uncomputed mark. If another thread or an update has already written a
  // level, that one stands and is returned.
  if (site->v_.compare_exchange_strong(old_v, new_v, std::memory_order_seq_cst)) return new_v;
  return old_v;
}

// The first matching entry decides, so the order of `entries` matters. For "x/foo-inl.h" the stem
// ends up as "x/foo" and the base stem as "foo".
int VLogLevelForFile(string_view file, const std::vector<VModuleInfo>* entries, int global_v) {
  if (entries == nullptr || entries->empty()) return global_v;
  string_view basename = file;
  std::size_t sep = file.rfind('/');
  // A backslash counts as separator only when the name has no slash at all.
  if (sep == string_view::npos) sep = file.rfind('\\');
  if (sep != string_view::npos) basename = file.substr(sep + 1);

  string_view stem = file;
  string_view stem_basename = basename;
  // Cuts at the first dot of the base name, so "foo.pb.cc" becomes "foo"; dots in directory names
  // do not count.
  const std::size_t dot = basename.find('.');
  if (dot != string_view::npos) {
    stem_basename = basename.substr(0, dot);
    // For "a.b/foo.pb.cc" this keeps 13 - 9 + 3 = 7 characters, "a.b/foo".
    stem = file.substr(0, file.size() - basename.size() + dot);
  }
  constexpr string_view kInlSuffix = "-inl";
  if (stem_basename.size() >= kInlSuffix.size() &&
      stem_basename.substr(stem_basename.size() - kInlSuffix.size()) == kInlSuffix) {
    stem_basename.remove_suffix(kInlSuffix.size());
    stem.remove_suffix(kInlSuffix.size());
  }
  for (const VModuleInfo& info : *entries) {
    if (FNMatch(info.module_pattern, info.module_is_path ? stem : stem_basename)) {
      // An entry with kUseGlobalVLogLevel still ends the search, so it can exempt a file from a
      // broader pattern further down the list.
      return info.vlog_level == kUseGlobalVLogLevel ? global_v : info.vlog_level;
    }
  }
  return global_v;
}

int VLogLevel(string_view file) {
  base_internal::SpinLockHolder l(&mutex);
  return VLogLevelForFile(file, vmodule_info, global_v);
}

// Entered with `mutex` held; releases it.
void UpdateVLogSites() KEEL_UNLOCK_FUNCTION(mutex) {
  // Copied while the spin lock is held, because another update may change the list as soon as it
  // is released. The matching below then runs without the spin lock.
  const std::vector<VModuleInfo> infos = GetVModuleInfo();
  const int current_global_v = global_v;
  // The site-update mutex is taken before the spin lock goes, so a later
  // update cannot overtake this one.
  update_sites_mutex.Lock();
  mutex.Unlock();
  // Remembers the level of the previous site's file. The pointers are compared, not the text:
  // equal names at different addresses only cost another lookup.
  const char* last_file = nullptr;
  int last_file_level = 0;
  // A site pushed after the head is loaded is not visited; it looks its level up itself after its
  // push.
  for (VLogSite* s = VLogSiteList::Head().load(std::memory_order_seq_cst); s != VLogSiteList::End();
       s = s->next_.load(std::memory_order_seq_cst)) {
    const char* const file = s->file_;
    if (file != last_file) {
      last_file = file;
      last_file_level = VLogLevelForFile(file, &infos, current_global_v);
    }
    s->v_.store(last_file_level, std::memory_order_seq_cst);
  }
  update_sites_mutex.Unlock();
}

void UpdateVModule(string_view vmodule) {
  // The globs are views into `vmodule` and are copied into strings only when stored. Parsing
  // happens before the lock is taken, which keeps the locked section short.
  std::vector<std::pair<string_view, int>> glob_levels;
  std::size_t start = 0;
  // After the last piece `start` becomes size + 1, which ends the loop. An empty `vmodule` gives
  // one empty piece, which is skipped, and so clears the list.
  while (start <= vmodule.size()) {
    std::size_t end = vmodule.find(',', start);
    if (end == string_view::npos) end = vmodule.size();
    const string_view piece = vmodule.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.rfind('=');
    if (eq == string_view::npos) continue;
    int level = 0;
    if (!SimpleAtoi(piece.substr(eq + 1), &level)) continue;
    glob_levels.emplace_back(piece.substr(0, eq), level);
  }
  mutex.Lock();
  std::vector<VModuleInfo>& infos = GetVModuleInfo();
  infos.clear();
  for (const auto& [glob, level] : glob_levels) {
    bool covered = false;
    for (const VModuleInfo& existing : infos) {
      // The new glob is matched as plain text. A repeated glob is dropped this way too: of
      // "foo=1,foo=2" only level 1 stays.
      if (FNMatch(existing.module_pattern, glob)) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    infos.push_back(
        VModuleInfo{std::string(glob), glob.find_first_of("/\\") != string_view::npos, level});
  }
  // No unlock follows, since this call releases `mutex`.
  UpdateVLogSites();
}

int UpdateGlobalVLogLevel(int v) {
  mutex.Lock();
  const int old_global_v = global_v;
  // An unchanged level needs no walk over the sites.
  if (v == global_v) {
    mutex.Unlock();
    return old_global_v;
  }
  global_v = v;
  UpdateVLogSites();
  return old_global_v;
}

// Consumes pattern and text from the front. `in_wildcard_match` is set once a '*' has been passed
// and the text may still skip ahead to the next fixed part.
bool FNMatch(string_view pattern, string_view str) {
  bool in_wildcard_match = false;
  while (true) {
    // With the pattern used up, leftover text is accepted only after a trailing '*'.
    if (pattern.empty()) return in_wildcard_match || str.empty();
    if (str.empty()) return pattern.find_first_not_of('*') == string_view::npos;
    switch (pattern.front()) {
      case '*':
        pattern.remove_prefix(1);
        in_wildcard_match = true;
        break;
      // Leaves in_wildcard_match as it is, so "*?" still accepts text of any length from one up.
      case '?':
        pattern.remove_prefix(1);
        str.remove_prefix(1);
        break;
      default:
        if (in_wildcard_match) {
          // For "*bar" on "foobar", "bar" is found at 3 and both sides end up empty: a match. For
          // "*ab" on "abab" it is found at 0, and the "ab" left over makes the match fail.
          const string_view fixed = pattern.substr(0, pattern.find_first_of("*?"));
          const std::size_t pos = str.find(fixed);
          if (pos == string_view::npos) return false;
          str.remove_prefix(pos + fixed.size());
          pattern.remove_prefix(fixed.size());
          in_wildcard_match = false;
        } else {
          if (pattern.front() != str.front()) return false;
          pattern.remove_prefix(1);
          str.remove_prefix(1);
        }
        break;
    }
  }
}

}  // namespace log_internal
}  // namespace keel
