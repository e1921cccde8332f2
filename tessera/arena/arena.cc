// Out-of-line paths of the arena: new blocks, string blocks, free lists,
// per-thread SerialArena lookup and creation, and destruction.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "keel/log/check.h"
#include "keel/synchronization/mutex.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/arena_cleanup.h"
#include "tessera/arena/serial_arena.h"
#include "tessera/arena/thread_safe_arena.h"

namespace tessera {
namespace internal {
namespace cleanup {

// Destroys the object of one cleanup node and returns the node's size, by which CleanupList steps
// on. The low two bits of the first word are the tag and the rest is the object's address, so
// objects must be aligned to at least 4. Strings and cords need one word; other nodes keep their
// destructor in a second.
size_t DestroyNode(const void* pos) {
  const uintptr_t word = *static_cast<const uintptr_t*>(pos);
  void* object = reinterpret_cast<void*>(word & ~static_cast<uintptr_t>(3));
  switch (static_cast<Tag>(word & 3)) {
    case Tag::kString:
      static_cast<std::string*>(object)->~basic_string();
      return 8;
    case Tag::kCord:
      static_cast<keel::Cord*>(object)->~Cord();
      return 8;
    default: {
      Destructor destructor = reinterpret_cast<Destructor>(static_cast<const uintptr_t*>(pos)[1]);
      destructor(object);
      return 16;
    }
  }
}

}  // namespace cleanup

namespace {

// Every arena's first SerialArena starts on this block; its size 0 marks it
// and its self-pointing cleanup pointer makes a walk over it find no nodes.
ArenaBlock kSentryBlock;

// Ends every chunk list.
SerialArenaChunk kSentryChunk;

// Process-wide counter of lifecycle-id batches of 256.
std::atomic<uint64_t> lifecycle_id_batches{0};

SizedPtr AllocateBytes(size_t n) { return {::operator new(n), n}; }
void FreeBytes(void* p, size_t) { ::operator delete(p); }

}  // namespace

// AllocateMemory stays at this place in the file: the fatal report of an
// overflowing request names its source line, and tools that match crash
// reports rely on that line not moving (the fatal-path test pins it). Add new
// code below it.
//
// The blocks handed out here are freed by ThreadSafeArena::Free and by
// SerialArena::FreeBlocksExceptFirst with the size recorded in their header,
// so the size returned here must be the size actually obtained.
//
// A request larger than the doubled size gets a block of its own size; the
// block after it doubles from that size and is capped again.
// The one size rule for arena blocks: double up to the cap, never below what
// the request needs.
SizedPtr AllocateMemory(size_t last_size, size_t min_bytes, BlockSizes sizes) {
  // Keeps the sum two lines down from wrapping: a min_bytes near the top of size_t would otherwise
  // come out as a tiny block.
  CHECK(min_bytes <= std::numeric_limits<size_t>::max() - SerialArena::kBlockHeaderSize);
  // With a cap of 4096, a last block of 1500 gives 3000 and one of 3000 gives 4096. The request is
  // applied after the cap, so it can lift the size above it.
  size_t size = last_size == 0 ? sizes.start : std::min(sizes.max, 2 * last_size);
  size = std::max(size, min_bytes + SerialArena::kBlockHeaderSize);
  return AllocateBytes(size);
}

// ---------------------------------------------------------------------------
// SerialArena

SerialArena::SerialArena(ThreadSafeArena& parent) : head_(&kSentryBlock), parent_(parent) {}

SerialArena::SerialArena(ArenaBlock* block, ThreadSafeArena& parent)
    : head_(block), parent_(parent) {
  Init(block, SerialArena::kBlockHeaderSize + sizeof(SerialArena));
}

// Builds the header and the SerialArena inside mem, which must have room for both. This block
// therefore has to outlive every use of the SerialArena.
SerialArena* SerialArena::New(SizedPtr mem, ThreadSafeArena& parent) {
  auto* block = new (mem.p) ArenaBlock(nullptr, mem.n);
  return new (block->Pointer(kBlockHeaderSize)) SerialArena(block, parent);
}

void SerialArena::UseFirstBlock(SizedPtr mem) {
  head_ = new (mem.p) ArenaBlock(nullptr, mem.n);
  Init(head_, kBlockHeaderSize);
}

void SerialArena::Init(ArenaBlock* block, size_t offset) {
  ptr_ = block->Pointer(offset);
  limit_ = block->Limit();
  prefetch_ptr_ = ptr_;
  prefetch_limit_ = limit_;
}

void SerialArena::AllocateNewBlock(size_t min_bytes) {
  size_t last_size = 0;
  if (!head_->IsSentry()) {
    // limit_ marks the lowest cleanup node of the block being left, and Init below overwrites it;
    // unsaved, CleanupList would miss these nodes. The sentry is shared by all arenas and must not
    // be written.
    head_->cleanup_nodes = limit_;
    last_size = head_->size;
  }
  SizedPtr mem = AllocateMemory(last_size, min_bytes, parent_.block_sizes());
  head_ = new (mem.p) ArenaBlock(head_, mem.n);
  Init(head_, kBlockHeaderSize);
}

void* SerialArena::AllocateAlignedFallback(size_t n) {
  AllocateNewBlock(n);
  return AllocateAligned(n);
}

void* SerialArena::AllocateAlignedWithCleanupFallback(size_t n, size_t align,
                                                      cleanup::Destructor destructor) {
  // Block memory is taken as aligned to 8, so reaching a larger alignment skips at most align - 8
  // bytes, e.g. 56 for 64.
  const size_t extra = align > 8 ? align - 8 : 0;
  AllocateNewBlock(n + extra + cleanup::Size(destructor));
  return AllocateAlignedWithCleanup(n, align, destructor);
}

void SerialArena::AddCleanupFallback(void* object, cleanup::Destructor destructor) {
  AllocateNewBlock(cleanup::Size(destructor));
  AddCleanup(object, destructor);
}

// Meant for when the newest string block has no slot left, since string_block_unused_ is
// overwritten below. Block sizes run 256, 256, 512, 1024 and so on up to 8192, as a block records
// the size for its successor.
void* SerialArena::AllocateFromStringBlockFallback() {
  constexpr size_t kMaxStringBlockSize = 8192;
  size_t size = 256;
  size_t next_size = 256;
  if (string_block_ != nullptr) {
    size = string_block_->next_size;
    next_size = std::min(2 * size, kMaxStringBlockSize);
  }
  const size_t allocated = StringBlock::RoundedSize(size);
  void* mem;
  uint8_t heap = 0;
  // Space left in the current arena block is used first and goes away with that block; only a
  // block from the heap gets the flag that makes FreeStringBlocks free it.
  if (size <= static_cast<size_t>(limit_ - ptr_)) {
    mem = ptr_;
    ptr_ += size;
    PrefetchForward();
  } else {
    mem = AllocateBytes(allocated).p;
    heap = 1;
  }
  auto* block = static_cast<StringBlock*>(mem);
  block->next = string_block_;
  block->heap_allocated = heap;
  block->allocated_size = static_cast<uint32_t>(allocated);
  block->next_size = static_cast<uint32_t>(next_size);
  string_block_ = block;
  // Slots go out from the top down; `unused` counts the slot bytes below the
  // one returned now.
  string_block_unused_ = (block->Capacity() - 1) * StringBlock::kStringSize;
  return block->Slots() + string_block_unused_;
}

// Keeps a returned array for reuse in one list per power of two, rounded down: 16 to 31 bytes go
// to index 0, 32 to 63 to 1, and 100 to 2. An entry thus has at least 16 << index bytes. Sizes
// under 16 would wrap the unsigned index.
void SerialArena::ReturnArrayMemory(void* p, size_t size) {
  const size_t index = std::bit_width(size) - 1 - 4;
  if (index >= cached_block_length_) {
    // The array becomes the new table of list heads; it is never handed out.
    auto** table = static_cast<void**>(p);
    // One list head takes 8 bytes: a 64-byte array, index 2, has room for 8 heads, so the index
    // that caused the growth fits.
    const size_t entries = std::min<size_t>(kMaxCachedClasses, size / 8);
    for (size_t i = 0; i < cached_block_length_; ++i) table[i] = cached_blocks_[i];
    for (size_t i = cached_block_length_; i < entries; ++i) table[i] = nullptr;
    cached_blocks_ = table;
    cached_block_length_ = static_cast<uint8_t>(entries);
    return;
  }
  *static_cast<void**>(p) = cached_blocks_[index];
  // The link to the former head occupies the array's first 8 bytes, so the caller must be done
  // with its contents.
  cached_blocks_[index] = p;
}

// Goes from the newest block to the oldest and within a block from the newest node, so objects are
// destroyed in the reverse order of their registration.
void SerialArena::CleanupList() {
  ArenaBlock* block = head_;
  if (block->IsSentry()) return;
  block->cleanup_nodes = limit_;
  constexpr int kPrefetchDistance = 7;
  for (; block != nullptr; block = block->next) {
    char* it = static_cast<char*>(block->cleanup_nodes);
    char* const end = block->Limit();
    if (it == nullptr) continue;
    // Run nodes lowest address first: the newest one was added last, lowest.
    char* ahead = it;
    // The lookahead pointer runs up to seven nodes in front, only to prefetch objects. Its step
    // must match what DestroyNode returns: 16 for tag 0, otherwise 8.
    for (int i = 0; i < kPrefetchDistance && ahead < end; ++i) {
      __builtin_prefetch(cleanup::NodeObject(ahead), 1, 3);
      ahead += (*reinterpret_cast<uintptr_t*>(ahead) & 3) == 0 ? 16 : 8;
    }
    while (it < end) {
      if (ahead < end) {
        __builtin_prefetch(cleanup::NodeObject(ahead), 1, 3);
        ahead += (*reinterpret_cast<uintptr_t*>(ahead) & 3) == 0 ? 16 : 8;
      }
      it += cleanup::DestroyNode(it);
    }
  }
}

void SerialArena::FreeStringBlocks() {
  StringBlock* block = string_block_;
  if (block == nullptr) return;
  // Slots below this index were not handed out and hold no string: with five unused, destruction
  // begins at slot 5. Older blocks were used up before a new one was started, hence first = 0 for
  // them. A slot handed out must hold a constructed string by now.
  size_t first = string_block_unused_ / StringBlock::kStringSize;
  while (block != nullptr) {
    const size_t capacity = block->Capacity();
    for (size_t i = first; i < capacity; ++i) {
      reinterpret_cast<std::string*>(block->Slots() + i * StringBlock::kStringSize)
          ->~basic_string();
    }
    StringBlock* next = block->next;
    if (block->heap_allocated & 1) FreeBytes(block, block->allocated_size);
    block = next;
    first = 0;
  }
  string_block_ = nullptr;
  string_block_unused_ = 0;
}

// The oldest block is returned, not freed, because it may hold the SerialArena itself or be lent
// by the caller. A chain that began on the sentry ends there and returns size 0.
SizedPtr SerialArena::FreeBlocksExceptFirst() {
  ArenaBlock* block = head_;
  while (block->next != nullptr) {
    ArenaBlock* next = block->next;
    FreeBytes(block, block->size);
    block = next;
  }
  return {block, block->size};
}

size_t SerialArena::SpaceAllocated() const {
  size_t total = 0;
  ForEachBlockForTesting([&](size_t size) { total += size; });
  return total;
}

// ---------------------------------------------------------------------------
// SerialArenaChunk

SerialArenaChunk* SerialArenaChunk::New(size_t bytes, SerialArenaChunk* next, void* id,
                                        SerialArena* serial) {
  void* mem = AllocateBytes(bytes).p;
  auto* chunk = new (mem) SerialArenaChunk();
  chunk->next_ = next;
  chunk->capacity_ = static_cast<uint32_t>((bytes - kHeaderSize) / kSlotSize);
  for (uint32_t i = 0; i < chunk->capacity_; ++i) {
    new (&chunk->ids()[i]) std::atomic<void*>(nullptr);
    new (&chunk->arenas()[i]) std::atomic<SerialArena*>(nullptr);
  }
  // Relaxed stores are enough: no other thread sees the chunk until AddSerialArena publishes it
  // with a release store.
  chunk->arena(0).store(serial, std::memory_order_relaxed);
  chunk->id(0).store(id, std::memory_order_relaxed);
  chunk->size_.store(1, std::memory_order_relaxed);
  return chunk;
}

// ---------------------------------------------------------------------------
// ThreadSafeArena

constinit thread_local ThreadCache ThreadSafeArena::thread_cache_;

// A thread draws ids from its own batch of 256 and touches the shared counter only when the low
// byte is 0. Batch 3 gives 768 to 1023; 1024 then fetches a new batch. Relaxed order is enough, as
// only uniqueness matters.
uint64_t ThreadSafeArena::NextLifecycleId() {
  ThreadCache& tc = thread_cache_;
  uint64_t id = tc.next_lifecycle_id;
  if ((id & 0xFF) == 0) {
    id = lifecycle_id_batches.fetch_add(1, std::memory_order_relaxed) * 256;
  }
  tc.next_lifecycle_id = id + 1;
  return id;
}

ThreadSafeArena::ThreadSafeArena() : ThreadSafeArena(BlockSizes(), nullptr, 0) {}

ThreadSafeArena::ThreadSafeArena(BlockSizes sizes, char* initial_block, size_t initial_block_size)
    : lifecycle_id_(NextLifecycleId()),
      head_(&kSentryChunk),
      first_owner_(&thread_cache_),
      block_sizes_(sizes),
      first_arena_(*this) {
  // A block must hold its header and one allocation; the doubling needs a
  // start of at least that.
  constexpr size_t kMinBlock = 64;
  block_sizes_.start = std::max(block_sizes_.start, kMinBlock);
  block_sizes_.max = std::max(block_sizes_.max, block_sizes_.start);
  if (initial_block != nullptr && initial_block_size >= kMinBlock &&
      reinterpret_cast<uintptr_t>(initial_block) % 8 == 0) {
    lent_block_ = initial_block;
    first_arena_.UseFirstBlock({initial_block, initial_block_size});
  }
  CacheSerialArena(&first_arena_);
}

template <typename F>
void ThreadSafeArena::WalkSerialArenaChunks(F f) const {
  SerialArenaChunk* chunk = head_.load(std::memory_order_acquire);
  while (chunk->capacity() > 0) {
    // Read before f runs, since Free passes an f that frees the chunk.
    SerialArenaChunk* next = chunk->next();
    f(chunk);
    chunk = next;
  }
}

// Finds or creates the calling thread's SerialArena, with the address of its thread_cache_ as the
// thread's id. Search and creation need no common lock, because a thread adds only its own id.
SerialArena* ThreadSafeArena::GetSerialArenaFallback(size_t n) {
  void* const id = &thread_cache_;
  SerialArena* serial = nullptr;
  if (id == first_owner_) {
    serial = &first_arena_;
  } else {
    for (SerialArenaChunk* chunk = head_.load(std::memory_order_acquire);
         serial == nullptr && chunk->capacity() > 0; chunk = chunk->next()) {
      const uint32_t claimed = chunk->claimed();
      for (uint32_t i = 0; i < claimed; ++i) {
        // Pairs with the release store in AddSerialArena: once the id matches, the arena pointer
        // stored before it is visible, so a relaxed load will do.
        if (chunk->id(i).load(std::memory_order_acquire) == id) {
          serial = chunk->arena(i).load(std::memory_order_relaxed);
          break;
        }
      }
    }
    if (serial == nullptr) {
      serial = SerialArena::New(AllocateMemory(0, n + sizeof(SerialArena), block_sizes_), *this);
      AddSerialArena(id, serial);
    }
  }
  CacheSerialArena(serial);
  return serial;
}

void ThreadSafeArena::AddSerialArena(void* id, SerialArena* serial) {
  auto try_claim = [&](SerialArenaChunk* chunk) {
    if (chunk->capacity() == 0) return false;
    // The increment claims a slot without a lock. On a full chunk it pushes the count past the
    // capacity; the store below brings it back so that it does not keep growing.
    const uint32_t index = chunk->size().fetch_add(1, std::memory_order_relaxed);
    if (index < chunk->capacity()) {
      chunk->arena(index).store(serial, std::memory_order_relaxed);
      chunk->id(index).store(id, std::memory_order_release);
      return true;
    }
    chunk->size().store(chunk->capacity(), std::memory_order_relaxed);
    return false;
  };
  SerialArenaChunk* head = head_.load(std::memory_order_acquire);
  if (try_claim(head)) return;
  keel::MutexLock lock(&mutex_);
  SerialArenaChunk* current = head_.load(std::memory_order_acquire);
  // Another thread may have put in a new chunk while this one waited for the lock. An unchanged
  // head is already known to be full.
  if (current != head && try_claim(current)) return;
  // From the sentry's capacity 0 the first chunk gets 64 bytes; capacity 3 leads to 256, and from
  // 63 on the size stays at 4096.
  const size_t bytes = std::min<size_t>(64 * size_t{current->capacity()}, 4032) + 64;
  head_.store(SerialArenaChunk::New(bytes, current, id, serial), std::memory_order_release);
}

void* ThreadSafeArena::AllocateAlignedFallback(size_t n) {
  return GetSerialArenaFallback(n)->AllocateAligned(n);
}

void* ThreadSafeArena::AllocateForArrayFallback(size_t n) {
  return GetSerialArenaFallback(n)->AllocateForArray(n);
}

void* ThreadSafeArena::AllocateAlignedWithCleanupFallback(size_t n, size_t align,
                                                          cleanup::Destructor destructor) {
  return GetSerialArenaFallback(n + align + 16)->AllocateAlignedWithCleanup(n, align, destructor);
}

void* ThreadSafeArena::AllocateAlignedWithCleanupEntry(size_t n, size_t align,
                                                       cleanup::Destructor destructor) {
  return AllocateAlignedWithCleanup(n, align, destructor);
}

void ThreadSafeArena::AddCleanup(void* object, cleanup::Destructor destructor) {
  SerialArena* arena;
  if (!GetSerialArenaFast(&arena)) arena = GetSerialArenaFallback(16);
  arena->AddCleanup(object, destructor);
}

size_t ThreadSafeArena::SpaceAllocated() const {
  size_t total = first_arena_.SpaceAllocated();
  // The lent block is the caller's memory, so it does not count as allocated. Its size is read
  // from the header UseFirstBlock wrote into it.
  if (lent_block_ != nullptr) total -= static_cast<const ArenaBlock*>(lent_block_)->size;
  WalkSerialArenaChunks([&](SerialArenaChunk* chunk) {
    for (uint32_t i = 0; i < chunk->claimed(); ++i) {
      if (SerialArena* s = chunk->arena(i).load(std::memory_order_acquire)) {
        total += s->SpaceAllocated();
      }
    }
  });
  return total;
}

size_t ThreadSafeArena::SerialArenaCountForTesting() const {
  size_t count = 1;
  WalkSerialArenaChunks([&](SerialArenaChunk* chunk) { count += chunk->claimed(); });
  return count;
}

// Frees memory without running cleanup nodes, so CleanupList must have run on the SerialArenas
// first. String blocks go before the arena blocks that may contain them, and the last block of
// first_arena_ is left to the caller.
SizedPtr ThreadSafeArena::Free() {
  WalkSerialArenaChunks([](SerialArenaChunk* chunk) {
    for (uint32_t i = chunk->claimed(); i-- > 0;) {
      SerialArena* serial = chunk->arena(i).load(std::memory_order_relaxed);
      if (serial == nullptr) continue;
      serial->FreeStringBlocks();
      // The oldest block holds the SerialArena itself: it goes last.
      SizedPtr first = serial->FreeBlocksExceptFirst();
      FreeBytes(first.p, first.n);
    }
    FreeBytes(chunk,
              SerialArenaChunk::kHeaderSize + SerialArenaChunk::kSlotSize * chunk->capacity());
  });
  first_arena_.FreeStringBlocks();
  return first_arena_.FreeBlocksExceptFirst();
}

ThreadSafeArena::~ThreadSafeArena() {
  // Destructors first, newest SerialArenas first, then the memory.
  WalkSerialArenaChunks([](SerialArenaChunk* chunk) {
    for (uint32_t i = chunk->claimed(); i-- > 0;) {
      if (SerialArena* s = chunk->arena(i).load(std::memory_order_relaxed)) {
        s->CleanupList();
      }
    }
  });
  first_arena_.CleanupList();
  SizedPtr last = Free();
  // The size is 0 when the chain ended at the sentry, and a lent block stays with its owner.
  if (last.n != 0 && last.p != lent_block_) FreeBytes(last.p, last.n);
}

}  // namespace internal
}  // namespace tessera
