/*
 * Keeps four process-wide lists of function pointers and runs them when the allocator reports an
 * event. Changes to a list take one spinlock, while an ordinary invocation takes none: it reads
 * the end index, copies the non-null slots into a local array and calls that copy. Three of the
 * lists are born holding an initial hook; the first invocation that meets one removes all three
 * and reads its list again. A static initialiser at the end connects the new and delete lists to
 * the low-level allocator.
 */
#include "keel/debugging/malloc_hook.h"

#include "keel/base/call_once.h"
#include "keel/base/const_init.h"
#include "keel/base/low_level_alloc.h"
#include "keel/base/raw_logging.h"
#include "keel/base/spinlock.h"

namespace keel {
namespace {

// One lock for the changes of every list.
base_internal::SpinLock g_hook_lock;
// Shared by the three initial hooks, so whichever list is invoked first clears all of them and the
// later calls find the work done.
keel::once_flag g_hooks_once;

void InitialNewHook(const void* ptr, std::size_t size);
void InitialPreMMapHook(const void* start, std::size_t size, int protection, int flags, int fd,
                        off_t offset);
void InitialPreSbrkHook(std::ptrdiff_t increment);

// Constant-initialised so that hooks work before any static constructor.
MallocHook::HookList<MallocHook::NewHook> g_new_hooks = {{1}, {&InitialNewHook}};
// Has no initial hook: its end is 0, so InvokeDeleteHook returns at once until a hook is added.
MallocHook::HookList<MallocHook::DeleteHook> g_delete_hooks = {{0}, {}};
MallocHook::HookList<MallocHook::PreMmapHook> g_premmap_hooks = {{1}, {&InitialPreMMapHook}};
MallocHook::HookList<MallocHook::PreSbrkHook> g_presbrk_hooks = {{1}, {&InitialPreSbrkHook}};

void InitializeHooksOnce() { keel::call_once(g_hooks_once, &MallocHook::InitializeHooks); }

// Calls the hooks with no lock held, so a hook may itself add or remove hooks. A hook removed by
// another thread may still be called from a copy taken earlier. For the delete list `initial` is
// null, which never matches because Traverse skips null slots.
template <typename T, typename... Args>
void Invoke(const MallocHook::HookList<T>& list, T initial, Args... args) {
  constexpr int kMax = MallocHook::HookList<T>::kHookListMaxValues;
  T hooks[kMax];
  int n = list.Traverse(hooks, kMax);
  if (n > 0 && hooks[0] == initial) {
    // The initial hook removes itself and forwards to the list; a snapshot
    // taken before that would call every other hook a second time.
    InitializeHooksOnce();
    // With slots {initial, A} the first copy holds 2 hooks; after the removal slot 0 is null and
    // this copy holds A alone.
    n = list.Traverse(hooks, kMax);
  }
  for (int i = 0; i < n; ++i) hooks[i](args...);
}

void InitialNewHook(const void* ptr, std::size_t size) {
  InitializeHooksOnce();
  if (!g_new_hooks.empty()) Invoke(g_new_hooks, &InitialNewHook, ptr, size);
}

void InitialPreMMapHook(const void* start, std::size_t size, int protection, int flags, int fd,
                        off_t offset) {
  InitializeHooksOnce();
  if (!g_premmap_hooks.empty()) {
    Invoke(g_premmap_hooks, &InitialPreMMapHook, start, size, protection, flags, fd, offset);
  }
}

void InitialPreSbrkHook(std::ptrdiff_t increment) {
  InitializeHooksOnce();
  if (increment != 0 && !g_presbrk_hooks.empty()) {
    Invoke(g_presbrk_hooks, &InitialPreSbrkHook, increment);
  }
}

void InitializeHooksPlaceholder() {}

// A failed removal names the expression, at the location the message has
// always carried.
void CheckRemoved(bool removed, const char* expression, int line) {
  if (!removed) {
    keel::raw_log_internal::RawLog(keel::LogSeverity::kFatal, "malloc_hook", line,
                                   "Check %s failed: %s", expression, "");
    __builtin_trap();
  }
}

}  // namespace

// Takes the lowest null slot, so a gap left by Remove is reused and hooks need not run in the
// order of adding. Duplicates are not looked for: a hook added twice is called twice.
template <typename T>
bool MallocHook::HookList<T>::Add(T hook) {
  if (hook == nullptr) return false;
  base_internal::SpinLockHolder lock(&g_hook_lock);
  int index = 0;
  while (index < kHookListMaxValues &&
         priv_data[index].load(std::memory_order_relaxed) != nullptr) {
    ++index;
  }
  if (index == kHookListMaxValues) return false;
  priv_data[index].store(hook, std::memory_order_release);
  // The slot is filled before the end moves past it, so a reader that sees the new end also sees
  // the filled slot. Filling a gap, say slot 1 with end 4, leaves the end alone.
  if (priv_end.load(std::memory_order_relaxed) <= index) {
    priv_end.store(index + 1, std::memory_order_release);
  }
  return true;
}

// Clears the first match and leaves the other hooks in their slots, since readers may be walking
// them without the lock.
template <typename T>
bool MallocHook::HookList<T>::Remove(T hook) {
  if (hook == nullptr) return false;
  base_internal::SpinLockHolder lock(&g_hook_lock);
  const int end = priv_end.load(std::memory_order_relaxed);
  int index = 0;
  while (index < end && priv_data[index].load(std::memory_order_relaxed) != hook) {
    ++index;
  }
  if (index == end) return false;
  priv_data[index].store(nullptr, std::memory_order_release);
  // Removing the last used slot lowers the end, which then drops past older gaps too: with slot 4
  // already null, clearing slot 5 at end 6 gives 4.
  if (index + 1 == end) {
    int new_end = index;
    while (new_end > 0 && priv_data[new_end - 1].load(std::memory_order_relaxed) == nullptr) {
      --new_end;
    }
    priv_end.store(new_end, std::memory_order_release);
  }
  return true;
}

template <typename T>
int MallocHook::HookList<T>::Traverse(T* output_array, int n) const {
  const int end = priv_end.load(std::memory_order_acquire);
  int count = 0;
  for (int i = 0; i < end && count < n; ++i) {
    const T hook = priv_data[i].load(std::memory_order_acquire);
    if (hook != nullptr) output_array[count++] = hook;
  }
  return count;
}

// The member templates are defined in this file, so code elsewhere that uses a HookList needs
// these instantiations to link.
template struct MallocHook::HookList<MallocHook::NewHook>;
template struct MallocHook::HookList<MallocHook::DeleteHook>;
template struct MallocHook::HookList<MallocHook::PreMmapHook>;
template struct MallocHook::HookList<MallocHook::PreSbrkHook>;

// Must find all three initial hooks in place; a second run would fail the first check and end the
// process.
void MallocHook::InitializeHooks() {
  CheckRemoved(MallocHook::RemoveNewHook(&InitialNewHook),
               "MallocHook::RemoveNewHook(&InitialNewHook)", 119);
  InitializeHooksPlaceholder();
  CheckRemoved(MallocHook::RemovePreMmapHook(&InitialPreMMapHook),
               "MallocHook::RemovePreMmapHook(&InitialPreMMapHook)", 120);
  InitializeHooksPlaceholder();
  CheckRemoved(MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook),
               "MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook)", 121);
}

bool MallocHook::AddNewHook(NewHook hook) { return g_new_hooks.Add(hook); }
bool MallocHook::RemoveNewHook(NewHook hook) { return g_new_hooks.Remove(hook); }
bool MallocHook::AddDeleteHook(DeleteHook hook) { return g_delete_hooks.Add(hook); }
bool MallocHook::RemoveDeleteHook(DeleteHook hook) { return g_delete_hooks.Remove(hook); }
bool MallocHook::AddPreMmapHook(PreMmapHook hook) { return g_premmap_hooks.Add(hook); }
bool MallocHook::RemovePreMmapHook(PreMmapHook hook) { return g_premmap_hooks.Remove(hook); }
bool MallocHook::AddPreSbrkHook(PreSbrkHook hook) { return g_presbrk_hooks.Add(hook); }
bool MallocHook::RemovePreSbrkHook(PreSbrkHook hook) { return g_presbrk_hooks.Remove(hook); }

void MallocHook::InvokeNewHook(const void* ptr, std::size_t size) {
  if (!g_new_hooks.empty()) Invoke(g_new_hooks, &InitialNewHook, ptr, size);
}
void MallocHook::InvokeDeleteHook(const void* ptr) {
  if (!g_delete_hooks.empty()) {
    Invoke(g_delete_hooks, static_cast<MallocHook::DeleteHook>(nullptr), ptr);
  }
}
void MallocHook::InvokePreMmapHook(const void* start, std::size_t size, int protection, int flags,
                                   int fd, off_t offset) {
  if (!g_premmap_hooks.empty()) {
    Invoke(g_premmap_hooks, &InitialPreMMapHook, start, size, protection, flags, fd, offset);
  }
}
void MallocHook::InvokePreSbrkHook(std::ptrdiff_t increment) {
  if (!g_presbrk_hooks.empty()) Invoke(g_presbrk_hooks, &InitialPreSbrkHook, increment);
}

namespace {

// The low-level allocator calls the hook lists from now on.
const bool g_allocator_hooks_installed = [] {
  base_internal::LowLevelAllocHooks hooks;
  hooks.on_new = &MallocHook::InvokeNewHook;
  hooks.on_delete = &MallocHook::InvokeDeleteHook;
  base_internal::SetLowLevelAllocHooks(hooks);
  return true;
}();

}  // namespace
}  // namespace keel
