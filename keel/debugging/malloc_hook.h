// Allocation hooks: lists of functions the low-level allocator calls on each
// allocation, release, mapping request and break extension. Each list holds
// up to 7 hooks and is changed under one lock shared by all lists; invoking a
// list copies its hooks first, so hooks may run concurrently on any thread.
// The new-allocation, mapping and break lists start with an initial hook that,
// on the first invocation of any of them, removes all three initial hooks.
#ifndef KEEL_DEBUGGING_MALLOC_HOOK_H_
#define KEEL_DEBUGGING_MALLOC_HOOK_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace keel {

class MallocHook {
 public:
  using NewHook = void (*)(const void* ptr, std::size_t size);
  using DeleteHook = void (*)(const void* ptr);
  using PreMmapHook = void (*)(const void* start, std::size_t size, int protection, int flags,
                               int fd, off_t offset);
  using PreSbrkHook = void (*)(std::ptrdiff_t increment);

  // Each returns whether the hook was added (false for null or a full list)
  // or found and removed.
  static bool AddNewHook(NewHook hook);
  static bool RemoveNewHook(NewHook hook);
  static bool AddDeleteHook(DeleteHook hook);
  static bool RemoveDeleteHook(DeleteHook hook);
  static bool AddPreMmapHook(PreMmapHook hook);
  static bool RemovePreMmapHook(PreMmapHook hook);
  static bool AddPreSbrkHook(PreSbrkHook hook);
  static bool RemovePreSbrkHook(PreSbrkHook hook);

  // Call every hook of a list, in slot order.
  static void InvokeNewHook(const void* ptr, std::size_t size);
  static void InvokeDeleteHook(const void* ptr);
  static void InvokePreMmapHook(const void* start, std::size_t size, int protection, int flags,
                                int fd, off_t offset);
  static void InvokePreSbrkHook(std::ptrdiff_t increment);

  // Removes the three initial hooks; runs once, on the first invocation.
  static void InitializeHooks();

  // One list: an end index (one past the last used slot) and 7 slots.
  template <typename T>
  struct HookList {
    static constexpr int kHookListMaxValues = 7;

    bool Add(T hook);
    bool Remove(T hook);
    // Copies the non-null hooks below the end index; returns their number.
    int Traverse(T* output_array, int n) const;
    bool empty() const { return priv_end.load(std::memory_order_acquire) == 0; }

    std::atomic<int> priv_end;
    std::atomic<T> priv_data[kHookListMaxValues];
  };
};

}  // namespace keel

#endif  // KEEL_DEBUGGING_MALLOC_HOOK_H_
