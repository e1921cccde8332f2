// A small allocator for code that cannot use the general heap (thread
// identity records of the mutex). Arenas take memory straight from the
// operating system and keep free blocks in an address-ordered skip list
// under a spin lock; memory is never returned to the system. Every
// inconsistency (bad magic, double free, overflow) ends the process through
// a raw fatal check. Thread-safe.
#ifndef KEEL_BASE_LOW_LEVEL_ALLOC_H_
#define KEEL_BASE_LOW_LEVEL_ALLOC_H_

#include <cstddef>
#include <cstdint>

namespace keel::base_internal {

class LowLevelAlloc {
 public:
  struct Arena;

  // Flag of an arena: allocation and release call the allocation hooks.
  static constexpr uint32_t kCallMallocHook = 0x0001;

  // At least request bytes from the default arena, aligned to 32 bytes past
  // a 32-byte header; null for 0. Never fails (running out is fatal).
  static void* Alloc(size_t request);
  // The same from arena, which must not be null.
  static void* AllocWithArena(size_t request, Arena* arena);
  // Gives back a block of any arena; null is ignored.
  static void Free(void* s);

  // The default arena (flags kCallMallocHook) and the one without hooks.
  static Arena* DefaultArena();
  static Arena* NoHooksArena();

  // Blocks currently allocated from arena.
  static int32_t AllocationCountForTesting(Arena* arena);
  // Bytes of the block that holds the allocation p (header included).
  static size_t BlockSizeForTesting(const void* p);

  LowLevelAlloc() = delete;
};

// Hooks the allocator calls for an arena with kCallMallocHook; nothing is
// installed by default. Installed once, before any use.
struct LowLevelAllocHooks {
  void (*on_new)(const void* ptr, size_t size) = nullptr;
  void (*on_delete)(const void* ptr) = nullptr;
};
void SetLowLevelAllocHooks(const LowLevelAllocHooks& hooks);

}  // namespace keel::base_internal

#endif  // KEEL_BASE_LOW_LEVEL_ALLOC_H_
