#include "yarl/base/static_deleter.h"

#include <cstdlib>
#include <new>

#include "yarl/base/mutex.h"
#include "yarl/base/static_deleter_internal.h"

namespace yarl::base {
namespace {

constinit std::atomic<StaticDeleterDeleter*> installed{nullptr};
constinit std::atomic<StaticDeleterDeleter::DeletionObserver> deletion_observer{nullptr};
constinit std::once_flag exit_handler_once;
// Guards the holder below. Made on first use and never destroyed, so exit
// handlers may still take it; a std::mutex has no constant initializer on
// every system (winpthreads' has none).
Mutex& HolderMutex() {
  static Mutex* const mutex = new Mutex;
  return *mutex;
}
// The counted reference that keeps the installed list alive until exit.
// Plain storage, so that no destructor of its own runs at exit.
alignas(SharedPtr<StaticDeleterDeleter>) unsigned char holder_storage[sizeof(
    SharedPtr<StaticDeleterDeleter>)];
constinit SharedPtr<StaticDeleterDeleter>* holder = nullptr;

void HoldList(StaticDeleterDeleter* list) {
  MutexLock lock(&HolderMutex());
  if (holder == nullptr) holder = new (holder_storage) SharedPtr<StaticDeleterDeleter>();
  *holder = SharedPtr<StaticDeleterDeleter>(list);
}

// The process-exit handler: forgets the installed list and drops the
// reference to it, which deletes its entries from the last to the first.
void RunStaticDeleters() {
  installed.store(nullptr, std::memory_order_release);
  SharedPtr<StaticDeleterDeleter> list;
  {
    MutexLock lock(&HolderMutex());
    if (holder != nullptr) list = std::move(*holder);
  }
  list.Reset();
}

}  // namespace

namespace static_deleter_internal {

std::recursive_mutex& CreationMutex() {
  static std::recursive_mutex* const mutex = new std::recursive_mutex;
  return *mutex;
}

}  // namespace static_deleter_internal

StaticDeleterDeleter* StaticDeleterDeleter::GetInstance() {
  StaticDeleterDeleter* list = installed.load(std::memory_order_acquire);
  if (list != nullptr) return list;
  std::lock_guard<std::recursive_mutex> lock(static_deleter_internal::CreationMutex());
  list = installed.load(std::memory_order_acquire);
  if (list != nullptr) return list;
  auto* created = new StaticDeleterDeleter;
  // Creating the writer registers it through GetInstance, which (finding no
  // list yet) installs a list of its own with the writer as first entry.
  static_deleter_internal::EnsureDefaultLogEntryWriter();
  StaticDeleterDeleter* expected = nullptr;
  if (installed.compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    std::call_once(exit_handler_once, [] { std::atexit(RunStaticDeleters); });
    HoldList(created);
    return created;
  }
  delete created;
  return expected;
}

StaticDeleterDeleter::~StaticDeleterDeleter() {
  for (;;) {
    std::unique_ptr<StaticDeleterBase> entry;
    {
      MutexLock lock(&mutex_);
      if (deleters_.empty()) break;
      entry = std::move(deleters_.back());
      deleters_.pop_back();
    }
    if (DeletionObserver observer = deletion_observer.load(std::memory_order_acquire)) {
      observer(entry->name());
    }
    entry.reset();
  }
}

void StaticDeleterDeleter::AddEntry(std::unique_ptr<StaticDeleterBase> entry) {
  MutexLock lock(&mutex_);
  deleters_.push_back(std::move(entry));
}

std::vector<std::string> StaticDeleterDeleter::GetNames() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> names;
  names.reserve(deleters_.size());
  for (const auto& entry : deleters_) names.push_back(entry->name());
  return names;
}

void StaticDeleterDeleter::SetDeletionObserverForTesting(DeletionObserver observer) {
  deletion_observer.store(observer, std::memory_order_release);
}

}  // namespace yarl::base
