/*
 * Hands out memory from arenas, each with a skiplist of free blocks sorted by address. An
 * allocation takes the first block that is large enough, splits off a useful remainder and stamps
 * the header as allocated; a free puts the block back and merges it with touching neighbours. When
 * nothing fits, the arena maps more pages with its lock dropped and searches again. The arena's
 * spin lock guards the list, while hooks run outside it. Headers carry a magic bound to their
 * address, which catches double frees and stray pointers.
 */
#include "keel/base/low_level_alloc.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "keel/base/call_once.h"
#include "keel/base/raw_logging.h"
#include "keel/base/spinlock.h"
#include "platform/memory/pages.h"

namespace keel::base_internal {
namespace {

constexpr int kMaxLevel = 30;

// Callers receive the address of levels, 32 bytes into the block. The fields from there on overlay
// user data and have meaning only while the block is on the freelist.
struct AllocList {
  struct Header {
    uintptr_t size;   // whole block, header included
    uintptr_t magic;  // state magic XOR the header's address
    LowLevelAlloc::Arena* arena;
    void* dummy_for_alignment;
  } header;
  // Free blocks only:
  int levels;
  AllocList* next[kMaxLevel];  // really `levels` entries
};
static_assert(sizeof(AllocList::Header) == 32);
static_assert(offsetof(AllocList, next) == 40);

constexpr uintptr_t kMagicAllocated = 0x4c833e95U;
constexpr uintptr_t kMagicUnallocated = ~kMagicAllocated;

// Mixing in the address means that a header copied elsewhere, or user data that merely contains
// the constant, does not pass as valid.
inline uintptr_t Magic(uintptr_t magic, AllocList::Header* ptr) {
  return magic ^ reinterpret_cast<uintptr_t>(ptr);
}

std::atomic<void (*)(const void*, size_t)> g_new_hook{nullptr};
std::atomic<void (*)(const void*)> g_delete_hook{nullptr};

}  // namespace

// mu guards freelist, allocation_count and random; the remaining fields are fixed at construction.
// The freelist member is the list head, not a block that can be handed out.
struct LowLevelAlloc::Arena {
  explicit Arena(uint32_t flags_value);

  SpinLock mu;
  AllocList freelist;
  int32_t allocation_count;
  uint32_t flags;
  size_t pagesize;
  size_t round_up;
  size_t min_size;
  uint32_t random;
};

namespace {

// How many halvings take size down to base.
int IntLog2(size_t size, size_t base) {
  // With base 64, a size of 160 goes to 80 and then 40, which gives 2.
  int result = 0;
  for (size_t i = size; i > base; i >>= 1) result++;
  return result;
}

// A geometric count >= 1 from a 32-bit linear congruential generator.
int Random(uint32_t* state) {
  uint32_t r = *state;
  int result = 1;
  while ((((r = r * 1103515245u + 12345u) >> 30) & 1) == 0) result++;
  *state = r;
  return result;
}

// A block gets at least IntLog2 + 1 levels, and random ones on top. Without a random state the
// result is that minimum, which tells the allocator which level to search. The pointers must fit
// inside the block: 64 bytes leave (64 - 40) / 8 = 3 levels at most.
int LLA_SkiplistLevels(size_t size, size_t base, uint32_t* random) {
  size_t max_fit = (size - offsetof(AllocList, next)) / sizeof(AllocList*);
  int level = IntLog2(size, base) + (random != nullptr ? Random(random) : 1);
  if (static_cast<size_t>(level) > max_fit) level = static_cast<int>(max_fit);
  if (level > kMaxLevel - 1) level = kMaxLevel - 1;
  RAW_CHECK(level >= 1, "block not big enough for even one level");
  return level;
}

// Stores in prev the last node before e on each level in use and returns the first node at or
// after e, or null. Entries of prev at or above head->levels are left unset.
AllocList* LLA_SkiplistSearch(AllocList* head, AllocList* e, AllocList** prev) {
  AllocList* p = head;
  for (int level = head->levels - 1; level >= 0; level--) {
    for (AllocList* n; (n = p->next[level]) != nullptr && n < e; p = n) {
    }
    prev[level] = p;
  }
  return (head->levels == 0) ? nullptr : prev[0]->next[0];
}

void LLA_SkiplistInsert(AllocList* head, AllocList* e, AllocList** prev) {
  LLA_SkiplistSearch(head, e, prev);
  // The search filled no prev entries for levels the list did not have yet; on those the head is
  // the only possible predecessor.
  for (; head->levels < e->levels; head->levels++) prev[head->levels] = head;
  for (int i = 0; i != e->levels; i++) {
    e->next[i] = prev[i]->next[i];
    prev[i]->next[i] = e;
  }
}

// After unlinking, empty top levels are dropped, so head->levels tells the allocator at once when
// no block reaches the level it needs.
void LLA_SkiplistDelete(AllocList* head, AllocList* e, AllocList** prev) {
  AllocList* found = LLA_SkiplistSearch(head, e, prev);
  RAW_CHECK(e == found, "element not in freelist");
  for (int i = 0; i != e->levels && prev[i]->next[i] == e; i++) prev[i]->next[i] = e->next[i];
  while (head->levels > 0 && head->next[head->levels - 1] == nullptr) head->levels--;
}

// Raw static storage lets the arenas exist without any other allocator, and no destructor runs for
// them at exit.
alignas(LowLevelAlloc::Arena) unsigned char default_arena_storage[sizeof(LowLevelAlloc::Arena)];
alignas(LowLevelAlloc::Arena) unsigned char unhooked_arena_storage[sizeof(LowLevelAlloc::Arena)];
keel::once_flag create_globals_once;

void CreateGlobalArenas() {
  new (&default_arena_storage) LowLevelAlloc::Arena(LowLevelAlloc::kCallMallocHook);
  new (&unhooked_arena_storage) LowLevelAlloc::Arena(0);
}

LowLevelAlloc::Arena* DefaultArenaPtr() {
  LowLevelCallOnce(&create_globals_once, CreateGlobalArenas);
  return std::launder(reinterpret_cast<LowLevelAlloc::Arena*>(&default_arena_storage));
}

LowLevelAlloc::Arena* UnhookedArenaPtr() {
  LowLevelCallOnce(&create_globals_once, CreateGlobalArenas);
  return std::launder(reinterpret_cast<LowLevelAlloc::Arena*>(&unhooked_arena_storage));
}

// Holds the arena's lock; leaving the scope with it still held means an
// exception unwound through the allocator, which is fatal.
class KEEL_SCOPED_LOCKABLE ArenaLock {
 public:
  explicit ArenaLock(LowLevelAlloc::Arena* arena) KEEL_EXCLUSIVE_LOCK_FUNCTION(arena->mu)
      : arena_(arena) {
    arena_->mu.Lock();
  }
  // Does not unlock by itself: Leave() has to be called on every normal way out.
  ~ArenaLock() KEEL_UNLOCK_FUNCTION() { RAW_CHECK(left_, "haven't left Arena region"); }
  ArenaLock(const ArenaLock&) = delete;
  ArenaLock& operator=(const ArenaLock&) = delete;
  void Leave() KEEL_UNLOCK_FUNCTION() {
    arena_->mu.Unlock();
    left_ = true;
  }

 private:
  bool left_ = false;
  LowLevelAlloc::Arena* arena_;
};

size_t CheckedAdd(size_t a, size_t b) {
  size_t sum = a + b;
  RAW_CHECK(sum >= a, "LowLevelAlloc arithmetic overflow");
  return sum;
}

// align must be a power of two: 132 with 32 becomes 163, and clearing the low five bits gives 160.
size_t RoundUp(size_t addr, size_t align) { return CheckedAdd(addr, align - 1) & ~(align - 1); }

AllocList* Next(int i, AllocList* prev, LowLevelAlloc::Arena* arena) {
  RAW_CHECK(i < prev->levels, "too few levels in Next()");
  AllocList* next = prev->next[i];
  if (next != nullptr) {
    RAW_CHECK(next->header.magic == Magic(kMagicUnallocated, &next->header),
              "bad magic number in Next()");
    RAW_CHECK(next->header.arena == arena, "bad arena pointer in Next()");
    if (prev != &arena->freelist) {
      RAW_CHECK(prev < next, "unordered freelist");
      // Strictly less, because touching free blocks are merged on insertion and so never stay side
      // by side. The head is exempt, as its address has no relation to the blocks.
      RAW_CHECK(reinterpret_cast<char*>(prev) + prev->header.size < reinterpret_cast<char*>(next),
                "malformed freelist");
    }
  }
  return next;
}

// Merges a with its successor when they touch.
void Coalesce(AllocList* a) {
  AllocList* n = a->next[0];
  if (n != nullptr && reinterpret_cast<char*>(a) + a->header.size == reinterpret_cast<char*>(n)) {
    LowLevelAlloc::Arena* arena = a->header.arena;
    a->header.size += n->header.size;
    // Wipes the absorbed header, so a stale pointer to it fails the magic check.
    n->header.magic = 0;
    n->header.arena = nullptr;
    AllocList* prev[kMaxLevel];
    LLA_SkiplistDelete(&arena->freelist, n, prev);
    // The larger block may need more levels than before. It is taken out under its old level count
    // and reinserted under a new one, or searches for big blocks could miss it.
    LLA_SkiplistDelete(&arena->freelist, a, prev);
    a->levels = LLA_SkiplistLevels(a->header.size, arena->min_size, &arena->random);
    LLA_SkiplistInsert(&arena->freelist, a, prev);
  }
}

// Requires the allocated magic, so freshly mapped pages and split remainders are stamped as
// allocated before they come here.
void AddToFreelist(void* v, LowLevelAlloc::Arena* arena) {
  AllocList* f = reinterpret_cast<AllocList*>(reinterpret_cast<char*>(v) - sizeof(f->header));
  RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in AddToFreelist()");
  RAW_CHECK(f->header.arena == arena, "bad arena pointer in AddToFreelist()");
  f->levels = LLA_SkiplistLevels(f->header.size, arena->min_size, &arena->random);
  AllocList* prev[kMaxLevel];
  LLA_SkiplistInsert(&arena->freelist, f, prev);
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  Coalesce(f);
  // prev[0] is still the predecessor after the first merge. If it is the list head, its size of 0
  // keeps it from touching any block.
  Coalesce(prev[0]);
}

// The analysis cannot follow the lock being dropped while pages are mapped.
void* DoAllocWithArena(size_t request, LowLevelAlloc::Arena* arena) KEEL_NO_THREAD_SAFETY_ANALYSIS {
  if (request == 0) return nullptr;
  AllocList* s;
  ArenaLock section(arena);
  size_t req_rnd = RoundUp(CheckedAdd(request, sizeof(s->header)), arena->round_up);
  for (;;) {
    // Every free block of at least req_rnd bytes is linked on this level, so walking it alone
    // misses none. For 1056 bytes, five halvings reach 33, which makes it level 5. Smaller blocks
    // with extra random levels appear too, hence the size test.
    int i = LLA_SkiplistLevels(req_rnd, arena->min_size, nullptr) - 1;
    if (i < arena->freelist.levels) {
      AllocList* before = &arena->freelist;
      while ((s = Next(i, before, arena)) != nullptr && s->header.size < req_rnd) before = s;
      if (s != nullptr) break;
    }
    // Nothing fits: get more memory without holding the lock.
    arena->mu.Unlock();
    // Maps at least 16 granules at a time, so small requests seldom need the system.
    size_t new_pages_size = RoundUp(req_rnd, arena->pagesize * 16);
    void* new_pages = platform::AllocatePages(new_pages_size);
    RAW_CHECK(new_pages != nullptr, "VirtualAlloc failed");
    // Other threads may have changed the list meanwhile, so the new block is added to it and the
    // search starts over.
    arena->mu.Lock();
    s = reinterpret_cast<AllocList*>(new_pages);
    s->header.size = new_pages_size;
    s->header.magic = Magic(kMagicAllocated, &s->header);
    s->header.arena = arena;
    AddToFreelist(&s->levels, arena);
  }
  AllocList* prev[kMaxLevel];
  LLA_SkiplistDelete(&arena->freelist, s, prev);
  // Splits only if the rest can be a block of its own, 64 bytes or more. A 256-byte block serving
  // 160 leaves 96; a 192-byte block is handed out whole.
  if (CheckedAdd(req_rnd, arena->min_size) <= s->header.size) {
    AllocList* n = reinterpret_cast<AllocList*>(req_rnd + reinterpret_cast<char*>(s));
    n->header.size = s->header.size - req_rnd;
    n->header.magic = Magic(kMagicAllocated, &n->header);
    n->header.arena = arena;
    s->header.size = req_rnd;
    AddToFreelist(&n->levels, arena);
  }
  s->header.magic = Magic(kMagicAllocated, &s->header);
  RAW_CHECK(s->header.arena == arena, "");
  arena->allocation_count++;
  section.Leave();
  return &s->levels;
}

}  // namespace

// With 8-byte pointers, sizes are multiples of 32 and blocks at least 64 bytes, enough for the
// header, levels and a next pointer. The list starts with zero levels, so the first allocation
// maps pages.
LowLevelAlloc::Arena::Arena(uint32_t flags_value)
    : mu(SCHEDULE_KERNEL_ONLY),
      allocation_count(0),
      flags(flags_value),
      pagesize(platform::AllocationGranularity()),
      round_up(2 * sizeof(void*) * 2),
      min_size(2 * round_up),
      random(0) {
  freelist.header.size = 0;
  freelist.header.magic = Magic(kMagicUnallocated, &freelist.header);
  freelist.header.arena = this;
  freelist.header.dummy_for_alignment = nullptr;
  freelist.levels = 0;
  for (AllocList*& p : freelist.next) p = nullptr;
}

void* LowLevelAlloc::Alloc(size_t request) {
  void* result = DoAllocWithArena(request, DefaultArenaPtr());
  if (result != nullptr) {
    // The hook gets the size asked for, not the rounded block size, and runs after the lock is
    // released.
    if (auto hook = g_new_hook.load(std::memory_order_acquire)) hook(result, request);
  }
  return result;
}

void* LowLevelAlloc::AllocWithArena(size_t request, Arena* arena) {
  RAW_CHECK(arena != nullptr, "must pass a valid arena");
  void* result = DoAllocWithArena(request, arena);
  if (result != nullptr && (arena->flags & kCallMallocHook) != 0) {
    if (auto hook = g_new_hook.load(std::memory_order_acquire)) hook(result, request);
  }
  return result;
}

void LowLevelAlloc::Free(void* v) {
  if (v == nullptr) return;
  AllocList* f = reinterpret_cast<AllocList*>(reinterpret_cast<char*>(v) - sizeof(f->header));
  // A block merged into its neighbour has lost its arena pointer; check the
  // magic first so that freeing it again reports instead of crashing.
  RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in AddToFreelist()");
  LowLevelAlloc::Arena* arena = f->header.arena;
  // Reported before the block returns to the freelist; otherwise another thread could be given the
  // same address and report it as new first.
  if ((arena->flags & kCallMallocHook) != 0) {
    if (auto hook = g_delete_hook.load(std::memory_order_acquire)) hook(v);
  }
  ArenaLock section(arena);
  AddToFreelist(v, arena);
  RAW_CHECK(arena->allocation_count > 0, "nothing in arena to free");
  arena->allocation_count--;
  section.Leave();
}

LowLevelAlloc::Arena* LowLevelAlloc::DefaultArena() { return DefaultArenaPtr(); }
LowLevelAlloc::Arena* LowLevelAlloc::NoHooksArena() { return UnhookedArenaPtr(); }

int32_t LowLevelAlloc::AllocationCountForTesting(Arena* arena) {
  SpinLockHolder l(&arena->mu);
  return arena->allocation_count;
}

// Reads the header without the lock, so p must be a block the caller still owns.
size_t LowLevelAlloc::BlockSizeForTesting(const void* p) {
  const AllocList::Header* h = reinterpret_cast<const AllocList::Header*>(
      reinterpret_cast<const char*>(p) - sizeof(AllocList::Header));
  return h->size;
}

// The two hooks are stored separately, so a thread running meanwhile can see one new and one old.
// A null pointer turns a hook off.
void SetLowLevelAllocHooks(const LowLevelAllocHooks& hooks) {
  g_new_hook.store(hooks.on_new, std::memory_order_release);
  g_delete_hook.store(hooks.on_delete, std::memory_order_release);
}

}  // namespace keel::base_internal
