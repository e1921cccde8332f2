// The static deleter list: the networking base creates its process-wide
// singletons lazily, on first use, and destroys them at process exit in the
// reverse order of their creation. Each singleton is handed, right after it
// is installed, to the one process-wide StaticDeleterDeleter as a named
// StaticDeleter; at exit the list deletes its entries from the last to the
// first. The log writer (port/log_entry_writer.h) is always the first entry,
// so it is destroyed last and every other singleton may still log while it
// is destroyed.
//
// Entries of this system: "port::LogEntryWriter*", "AllocationManager*",
// "ThreadLocalObject<Helper>*" and "SettingManager*".
//
// A singleton accessor follows one pattern, which GetOrCreateStaticInstance
// implements: return the static pointer when it is set; otherwise create an
// object, install it with compare-and-swap from null, and hand it to the
// list when the swap succeeded (destroying it when another thread won).
// When an entry is destroyed it first clears the static pointer it was
// installed in, so that code still running after the exit handler (threads
// the host never stopped) makes a fresh object instead of using a freed one.
//
// doc/networking_base.md tells the exit order as a whole.
//
// Thread-safety: every operation may be called on any thread; the exit
// handler runs on the thread that runs the process's exit handlers.
#ifndef YARL_BASE_STATIC_DELETER_H_
#define YARL_BASE_STATIC_DELETER_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "yarl/base/mutex.h"
#include "yarl/base/shareable.h"

namespace yarl::base {

class StaticDeleterBase {
 public:
  explicit StaticDeleterBase(std::string name) : name_(std::move(name)) {}
  virtual ~StaticDeleterBase() = default;
  StaticDeleterBase(const StaticDeleterBase&) = delete;
  StaticDeleterBase& operator=(const StaticDeleterBase&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Owns one singleton. Destroying the entry clears `slot` (when given and
// still holding the singleton) and then deletes the singleton.
template <typename T>
class StaticDeleter : public StaticDeleterBase {
 public:
  StaticDeleter(std::string name, T* instance, std::atomic<T*>* slot = nullptr)
      : StaticDeleterBase(std::move(name)), instance_(instance), slot_(slot) {}
  ~StaticDeleter() override {
    if (slot_ != nullptr) {
      T* expected = instance_;
      slot_->compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    delete instance_;
  }

 private:
  T* const instance_;
  std::atomic<T*>* const slot_;
};

class StaticDeleterDeleter : public Shareable {
 public:
  // The process-wide list, created on first use together with the default
  // log writer, which becomes its first entry. Not owned by the caller; it
  // lives until the exit handler releases it. A list made after that (by
  // code running during exit) is never destroyed.
  static StaticDeleterDeleter* GetInstance();

  // An empty list that is not the process-wide one (for tests).
  StaticDeleterDeleter() = default;
  // Deletes the entries from the last to the first.
  ~StaticDeleterDeleter() override;

  // Appends an entry that owns `instance` and, when given, clears `slot` at
  // destruction.
  template <typename T>
  void AddStaticDeleter(std::string name, T* instance, std::atomic<T*>* slot = nullptr) {
    AddEntry(std::make_unique<StaticDeleter<T>>(std::move(name), instance, slot));
  }
  void AddEntry(std::unique_ptr<StaticDeleterBase> entry);

  // The entries' names in registration order.
  std::vector<std::string> GetNames() const;

  // While set, `observer` is called with each entry's name just before the
  // entry is deleted (of any list). It must not log. For tests.
  using DeletionObserver = void (*)(const std::string& name);
  static void SetDeletionObserverForTesting(DeletionObserver observer);

 private:
  mutable Mutex mutex_;
  std::vector<std::unique_ptr<StaticDeleterBase>> deleters_ KEEL_GUARDED_BY(mutex_);
};

// The singleton accessor pattern over `slot`: the installed object, or a new
// one from `make` installed now and registered under `name`. Two threads
// racing here get the same object, and exactly one entry is added.
template <typename T, typename Make>
T* GetOrCreateStaticInstance(std::atomic<T*>& slot, const char* name, Make make) {
  T* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  T* created = make();
  T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    StaticDeleterDeleter::GetInstance()->AddStaticDeleter(name, created, &slot);
    return created;
  }
  delete created;
  return expected;
}

}  // namespace yarl::base

#endif  // YARL_BASE_STATIC_DELETER_H_
