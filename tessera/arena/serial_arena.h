// SerialArena: the single-threaded bump allocator under an arena. Each thread
// that uses a ThreadSafeArena gets its own SerialArena, a chain of blocks in
// which objects grow upward from the block header and cleanup nodes grow
// downward from the block end. It also hands out std::string slots from
// string blocks and recycles arrays by power-of-two size class. Not
// thread-safe: only the owning thread allocates; destruction is done by the
// owning ThreadSafeArena once no thread uses it any more.
#ifndef TESSERA_ARENA_SERIAL_ARENA_H_
#define TESSERA_ARENA_SERIAL_ARENA_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tessera/arena/arena_cleanup.h"

namespace tessera {
namespace internal {

class ThreadSafeArena;

// A pointer and the number of bytes that the system allocator gave for it.
struct SizedPtr {
  void* p;
  size_t n;
};

// Header of every arena block.
struct ArenaBlock {
  // The static empty block that starts every arena's first SerialArena.
  constexpr ArenaBlock() : next(nullptr), cleanup_nodes(this), size(0) {}
  ArenaBlock(ArenaBlock* next_block, size_t block_size)
      : next(next_block), cleanup_nodes(nullptr), size(block_size) {}

  char* Pointer(size_t offset) { return reinterpret_cast<char*>(this) + offset; }
  // The end of the block rounded down to 8: where cleanup nodes start.
  char* Limit() { return Pointer(size & ~static_cast<size_t>(7)); }
  bool IsSentry() const { return size == 0; }

  ArenaBlock* const next;
  void* cleanup_nodes;  // lowest node; written when the block stops being current
  const size_t size;
};

// Header of a block of std::string objects. Slots are handed out from the
// highest one downward.
struct StringBlock {
  StringBlock* next;
  uint8_t heap_allocated;   // bit 0: allocated on its own, not carved from a block
  uint32_t allocated_size;  // header plus whole string slots
  uint32_t next_size;

  static constexpr size_t kHeaderSize = 24;
  static constexpr size_t kStringSize = sizeof(std::string);

  static constexpr size_t RoundedSize(size_t size) {
    return kHeaderSize + kStringSize * ((size - kHeaderSize) / kStringSize);
  }
  char* Slots() { return reinterpret_cast<char*>(this) + kHeaderSize; }
  size_t Capacity() const { return (allocated_size - kHeaderSize) / kStringSize; }
};
static_assert(sizeof(StringBlock) <= StringBlock::kHeaderSize);

// The sizes of the blocks an arena takes from the system: the first one,
// and the largest that doubling reaches.
struct BlockSizes {
  size_t start = 256;
  size_t max = 32768;
};

// Obtains a new block from the system allocator: `sizes.start` bytes (256)
// when `last_size` is 0, else twice the last size up to `sizes.max`
// (32768), and never less than `min_bytes` plus the block header. Fatal
// when the size would overflow.
SizedPtr AllocateMemory(size_t last_size, size_t min_bytes, BlockSizes sizes = {});

class SerialArena {
 public:
  static constexpr size_t kBlockHeaderSize = sizeof(ArenaBlock);
  static constexpr size_t kPrefetchForward = 1024;
  static constexpr size_t kPrefetchBackward = 384;
  static constexpr size_t kCacheLine = 64;
  static constexpr uint8_t kMaxCachedClasses = 64;

  // The embedded first SerialArena of a ThreadSafeArena: no memory yet.
  explicit SerialArena(ThreadSafeArena& parent);
  // A SerialArena that sits at the start of `block` (right after its header).
  SerialArena(ArenaBlock* block, ThreadSafeArena& parent);

  SerialArena(const SerialArena&) = delete;
  SerialArena& operator=(const SerialArena&) = delete;

  // Places a new SerialArena at the start of the memory `mem`.
  static SerialArena* New(SizedPtr mem, ThreadSafeArena& parent);
  // Makes `mem` (8-byte aligned, at least a block header and 8 bytes) the
  // first block of this still empty SerialArena.
  void UseFirstBlock(SizedPtr mem);

  // n must be a multiple of 8; the result is 8-byte aligned.
  void* AllocateAligned(size_t n) {
    if (__builtin_expect(n > static_cast<size_t>(limit_ - ptr_), 0)) {
      return AllocateAlignedFallback(n);
    }
    char* ret = ptr_;
    ptr_ += n;
    PrefetchForward();
    return ret;
  }

  // Reuses a returned array of a fitting size class, else bump-allocates.
  void* AllocateForArray(size_t n) {
    if (n >= 16) {
      const size_t index = std::bit_width(n - 1) - 4;
      if (index < cached_block_length_) {
        void* head = cached_blocks_[index];
        if (head != nullptr) {
          cached_blocks_[index] = *static_cast<void**>(head);
          return head;
        }
      }
    }
    return AllocateAligned(n);
  }

  // Puts an array of `size` bytes (at least 16) on the free lists.
  void ReturnArrayMemory(void* p, size_t size);

  void* AllocateAlignedWithCleanup(size_t n, size_t align, cleanup::Destructor destructor) {
    n = (n + 7) & ~static_cast<size_t>(7);
    const cleanup::Tag tag = cleanup::TypeToTag(destructor);
    const size_t node_size = cleanup::Size(tag);
    const size_t pad = (0 - reinterpret_cast<uintptr_t>(ptr_)) & (align - 1);
    if (__builtin_expect(pad + n + node_size > static_cast<size_t>(limit_ - ptr_), 0)) {
      return AllocateAlignedWithCleanupFallback(n, align, destructor);
    }
    char* ret = ptr_ + pad;
    ptr_ = ret + n;
    limit_ -= node_size;
    PrefetchBackward();
    cleanup::CreateNode(tag, limit_, ret, destructor);
    PrefetchForward();
    return ret;
  }

  void AddCleanup(void* object, cleanup::Destructor destructor) {
    const cleanup::Tag tag = cleanup::TypeToTag(destructor);
    const size_t node_size = cleanup::Size(tag);
    if (__builtin_expect(node_size > static_cast<size_t>(limit_ - ptr_), 0)) {
      AddCleanupFallback(object, destructor);
      return;
    }
    limit_ -= node_size;
    PrefetchBackward();
    cleanup::CreateNode(tag, limit_, object, destructor);
  }

  // Room for one std::string that the arena destroys when it dies.
  void* AllocateFromStringBlock() {
    if (string_block_unused_ > 0) {
      string_block_unused_ -= StringBlock::kStringSize;
      return string_block_->Slots() + string_block_unused_;
    }
    return AllocateFromStringBlockFallback();
  }

  // Destruction steps, in the order the owning arena calls them.
  void CleanupList();
  void FreeStringBlocks();
  // Frees every block except the oldest, which is returned (it may hold this
  // SerialArena itself).
  SizedPtr FreeBlocksExceptFirst();

  // Bytes obtained from the system for blocks of this SerialArena.
  size_t SpaceAllocated() const;
  // The sizes of this SerialArena's blocks, newest first.
  template <typename F>
  void ForEachBlockForTesting(F f) const {
    for (const ArenaBlock* b = head_; b != nullptr && !b->IsSentry(); b = b->next) {
      f(b->size);
    }
  }
  size_t FreeBytesForTesting() const { return static_cast<size_t>(limit_ - ptr_); }
  uint8_t CachedClassesForTesting() const { return cached_block_length_; }
  ThreadSafeArena& parent() const { return parent_; }

 private:
  friend class ThreadSafeArena;

  void PrefetchForward() {
    if (prefetch_ptr_ - ptr_ > static_cast<ptrdiff_t>(kPrefetchForward) ||
        prefetch_ptr_ >= prefetch_limit_) {
      return;
    }
    char* p = prefetch_ptr_ > ptr_ ? prefetch_ptr_ : ptr_;
    char* const end = prefetch_limit_ - p > static_cast<ptrdiff_t>(kPrefetchForward)
                          ? p + kPrefetchForward
                          : prefetch_limit_;
    for (; p < end; p += kCacheLine) __builtin_prefetch(p, 1, 3);
    prefetch_ptr_ = p;
  }

  void PrefetchBackward() {
    if (limit_ - prefetch_limit_ > static_cast<ptrdiff_t>(kPrefetchBackward) ||
        prefetch_limit_ <= prefetch_ptr_) {
      return;
    }
    char* p = prefetch_limit_ < limit_ ? prefetch_limit_ : limit_;
    char* const end = prefetch_ptr_ + kPrefetchBackward < p ? p - kPrefetchBackward : prefetch_ptr_;
    for (; p > end; p -= kCacheLine) __builtin_prefetch(p, 1, 3);
    prefetch_limit_ = p;
  }

  void* AllocateAlignedFallback(size_t n);
  void* AllocateAlignedWithCleanupFallback(size_t n, size_t align, cleanup::Destructor destructor);
  void AddCleanupFallback(void* object, cleanup::Destructor destructor);
  void* AllocateFromStringBlockFallback();
  void AllocateNewBlock(size_t min_bytes);
  void Init(ArenaBlock* block, size_t offset);

  char* ptr_ = nullptr;
  char* limit_ = nullptr;
  char* prefetch_ptr_ = nullptr;
  char* prefetch_limit_ = nullptr;
  StringBlock* string_block_ = nullptr;
  size_t string_block_unused_ = 0;
  ArenaBlock* head_;
  ThreadSafeArena& parent_;
  uint8_t cached_block_length_ = 0;
  void** cached_blocks_ = nullptr;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_ARENA_SERIAL_ARENA_H_
