// ThreadSafeArena: the engine of tessera::Arena. Any thread may allocate
// concurrently: each thread bump-allocates in its own SerialArena, found
// through a per-thread cache (one thread-local load and one compare on the
// common path). Creating the per-thread SerialArena list chunks is the only
// locked step. Destruction must not overlap any use, and runs every
// registered cleanup (newest first) before freeing the blocks.
#ifndef TESSERA_ARENA_THREAD_SAFE_ARENA_H_
#define TESSERA_ARENA_THREAD_SAFE_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "keel/synchronization/mutex.h"
#include "tessera/arena/serial_arena.h"

namespace tessera {
namespace internal {

// Per-thread state shared by all arenas. Its address identifies the thread.
struct ThreadCache {
  uint64_t next_lifecycle_id = 0;
  uint64_t last_lifecycle_id_seen = ~uint64_t{0};
  SerialArena* last_serial_arena = nullptr;
};

// A list node of the per-thread SerialArenas of one arena. The slot arrays
// follow the header in the same allocation.
class SerialArenaChunk {
 public:
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kSlotSize = 2 * sizeof(void*);

  // The static all-zero chunk that ends every list.
  constexpr SerialArenaChunk() : next_(nullptr), capacity_(0), size_(0) {}

  // A chunk over `bytes` of memory at this address, with slot 0 = (id, serial).
  static SerialArenaChunk* New(size_t bytes, SerialArenaChunk* next, void* id, SerialArena* serial);

  SerialArenaChunk* next() const { return next_; }
  uint32_t capacity() const { return capacity_; }
  std::atomic<uint32_t>& size() { return size_; }
  uint32_t claimed() const {
    const uint32_t s = size_.load(std::memory_order_acquire);
    return s < capacity_ ? s : capacity_;
  }
  std::atomic<void*>& id(uint32_t i) { return ids()[i]; }
  std::atomic<SerialArena*>& arena(uint32_t i) { return arenas()[i]; }

 private:
  std::atomic<void*>* ids() {
    return reinterpret_cast<std::atomic<void*>*>(reinterpret_cast<char*>(this) + kHeaderSize);
  }
  std::atomic<SerialArena*>* arenas() {
    return reinterpret_cast<std::atomic<SerialArena*>*>(ids() + capacity_);
  }

  SerialArenaChunk* next_;
  uint32_t capacity_;
  std::atomic<uint32_t> size_;
};

class ThreadSafeArena {
 public:
  ThreadSafeArena();
  // Blocks of the given sizes; `initial_block` (may be null), when at least
  // 64 bytes, is the first block of the constructing thread and is never
  // freed.
  ThreadSafeArena(BlockSizes sizes, char* initial_block, size_t initial_block_size);
  ~ThreadSafeArena();

  ThreadSafeArena(const ThreadSafeArena&) = delete;
  ThreadSafeArena& operator=(const ThreadSafeArena&) = delete;

  // n must be a multiple of 8.
  void* AllocateAligned(size_t n) {
    SerialArena* arena;
    if (__builtin_expect(GetSerialArenaFast(&arena), 1)) {
      return arena->AllocateAligned(n);
    }
    return AllocateAlignedFallback(n);
  }

  void* AllocateForArray(size_t n) {
    SerialArena* arena;
    if (__builtin_expect(GetSerialArenaFast(&arena), 1)) {
      return arena->AllocateForArray(n);
    }
    return AllocateForArrayFallback(n);
  }

  // The destructor (non-null) runs on the object when the arena dies.
  void* AllocateAlignedWithCleanup(size_t n, size_t align, cleanup::Destructor destructor) {
    SerialArena* arena;
    if (__builtin_expect(GetSerialArenaFast(&arena), 1)) {
      return arena->AllocateAlignedWithCleanup(n, align, destructor);
    }
    return AllocateAlignedWithCleanupFallback(n, align, destructor);
  }
  void* AllocateAlignedWithCleanupEntry(size_t n, size_t align, cleanup::Destructor destructor);

  void AddCleanup(void* object, cleanup::Destructor destructor);

  void* AllocateFromStringBlock() {
    SerialArena* arena;
    if (__builtin_expect(GetSerialArenaFast(&arena), 1)) {
      return arena->AllocateFromStringBlock();
    }
    return GetSerialArenaFallback(0)->AllocateFromStringBlock();
  }

  // Hands an array that a container no longer needs back for reuse. Only
  // done when the calling thread's cache is bound to this arena; otherwise
  // the array simply stays in the arena.
  void ReturnArrayMemory(void* p, size_t size) {
    SerialArena* arena;
    if (GetSerialArenaFast(&arena)) arena->ReturnArrayMemory(p, size);
  }

  // The calling thread's SerialArena (found or created); binds the cache.
  SerialArena* GetSerialArenaFallback(size_t n);

  uint64_t lifecycle_id() const { return lifecycle_id_; }
  BlockSizes block_sizes() const { return block_sizes_; }

  // Bytes obtained from the system for blocks, over all threads.
  size_t SpaceAllocated() const;
  // Number of SerialArenas (threads that allocated here), and the capacity
  // of the newest chunk.
  size_t SerialArenaCountForTesting() const;
  uint32_t HeadChunkCapacityForTesting() const {
    return head_.load(std::memory_order_acquire)->capacity();
  }
  // The calling thread's SerialArena.
  SerialArena* SerialArenaForTesting() { return GetSerialArenaFallback(0); }

  static ThreadCache& thread_cache() { return thread_cache_; }

 private:
  bool GetSerialArenaFast(SerialArena** arena) {
    ThreadCache& tc = thread_cache_;
    if (__builtin_expect(tc.last_lifecycle_id_seen == lifecycle_id_, 1)) {
      *arena = tc.last_serial_arena;
      return true;
    }
    return false;
  }

  void* AllocateAlignedFallback(size_t n);
  void* AllocateForArrayFallback(size_t n);
  void* AllocateAlignedWithCleanupFallback(size_t n, size_t align, cleanup::Destructor destructor);
  void AddSerialArena(void* id, SerialArena* serial);
  void CacheSerialArena(SerialArena* serial) {
    thread_cache_.last_serial_arena = serial;
    thread_cache_.last_lifecycle_id_seen = lifecycle_id_;
  }
  template <typename F>
  void WalkSerialArenaChunks(F f) const;
  SizedPtr Free();

  static uint64_t NextLifecycleId();

  static constinit thread_local ThreadCache thread_cache_;

  uint64_t lifecycle_id_;
  keel::Mutex mutex_;  // guards the creation of chunks
  std::atomic<SerialArenaChunk*> head_;
  void* first_owner_;
  BlockSizes block_sizes_;
  void* lent_block_ = nullptr;  // the caller's first block, never freed
  SerialArena first_arena_;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_ARENA_THREAD_SAFE_ARENA_H_
