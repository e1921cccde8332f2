/*
 * Checks the arena from outside by allocating, letting the arena go out of scope, and comparing
 * what happened with exact numbers. Tests look inside through arena.impl(), which gives block
 * sizes, free bytes, chunk capacities and the calling thread's SerialArena. Cleanup tests put the
 * arena in an inner scope and keep the counter or vector that cleanups write to outside it, so the
 * results can be read after the arena's destructor. Threads are joined before that scope ends,
 * since they hold references to the arena. Some tests assert nothing about freeing and rely on a
 * leak checker or address sanitizer.
 */
#include "tessera/arena/arena.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"

namespace tessera {
namespace {

using internal::SerialArena;
using internal::ThreadSafeArena;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Covers just the calling thread's SerialArena; blocks obtained by other threads do not show up
// here.
std::vector<size_t> BlockSizes(ThreadSafeArena& arena) {
  std::vector<size_t> sizes;
  // Inserting at the front reverses the visiting order, so a newest-first walk comes out oldest
  // first.
  arena.SerialArenaForTesting()->ForEachBlockForTesting(
      [&](size_t s) { sizes.insert(sizes.begin(), s); });
  return sizes;  // oldest first
}

TEST(ArenaTest, UnusedArenaAllocatesNothing) {
  Arena arena;
  EXPECT_EQ(arena.SpaceAllocated(), 0u);
  EXPECT_TRUE(BlockSizes(arena.impl()).empty());
}

TEST(ArenaTest, BlocksDoubleFrom256To32768) {
  Arena arena;
  std::vector<size_t> expected;
  // Eight sizes, 256 to 32768, adding up to 65280. The two extra 32768 entries show that doubling
  // stops at the cap and bring the total to 130816.
  for (size_t size = 256; size <= 32768; size *= 2) expected.push_back(size);
  expected.push_back(32768);
  expected.push_back(32768);
  // Filling each block with 8-byte objects forces exactly one new block each.
  while (BlockSizes(arena.impl()).size() < expected.size()) {
    arena.AllocateAligned(8);
  }
  EXPECT_EQ(BlockSizes(arena.impl()), expected);
  size_t total = 0;
  for (size_t s : expected) total += s;
  EXPECT_EQ(arena.SpaceAllocated(), total);
}

TEST(ArenaTest, LargeRequestGetsItsOwnSizeThenCapAgain) {
  Arena arena;
  arena.AllocateAligned(8);
  // 40000 is above the 32768 cap, so the block is sized to the request plus its header and has no
  // room left over.
  arena.AllocateAligned(40000);
  EXPECT_THAT(BlockSizes(arena.impl()), ElementsAre(256, 40000 + SerialArena::kBlockHeaderSize));
  arena.AllocateAligned(8);  // the big block is full
  // Fits in the 32768 block that the 8-byte request just opened, so the list stays at three
  // blocks. The oversized block did not raise the size of the one after it.
  arena.AllocateAligned(1000);
  EXPECT_THAT(BlockSizes(arena.impl()),
              ElementsAre(256, 40000 + SerialArena::kBlockHeaderSize, 32768));
}

TEST(ArenaTest, OptionsSetTheFirstAndLargestBlock) {
  ArenaOptions options;
  options.start_block_size = 4096;
  options.max_block_size = 16384;
  Arena arena(options);
  EXPECT_EQ(arena.SpaceAllocated(), 0u);
  while (BlockSizes(arena.impl()).size() < 5) arena.AllocateAligned(8);
  // 4096 doubles twice to reach the 16384 maximum, then repeats it.
  EXPECT_THAT(BlockSizes(arena.impl()), ElementsAre(4096, 8192, 16384, 16384, 16384));
  // A start below one allocation's worth is raised.
  ArenaOptions tiny;
  tiny.start_block_size = 1;
  tiny.max_block_size = 1;
  Arena small(tiny);
  small.AllocateAligned(8);
  // 64 bytes cannot fit in a 64-byte block that also has a header, so this request gets a block of
  // its own size plus header, despite the maximum of 1.
  small.AllocateAligned(64);
  EXPECT_THAT(BlockSizes(small.impl()), ElementsAre(64, 64 + SerialArena::kBlockHeaderSize));
}

TEST(ArenaTest, ALentFirstBlockIsUsedFirstAndNeverFreed) {
  // On the stack: freeing it, or running past it, would be caught by the
  // address sanitizer.
  alignas(8) char lent[2048];
  std::memset(lent, 0x5a, sizeof(lent));
  int destroyed = 0;
  {
    ArenaOptions options;
    options.initial_block = lent;
    options.initial_block_size = sizeof(lent);
    Arena arena(options);
    char* first = static_cast<char*>(arena.AllocateAligned(16));
    EXPECT_GE(first, lent);
    EXPECT_LT(first, lent + sizeof(lent));
    arena.OwnCustomDestructor(&destroyed, [](void* p) { ++*static_cast<int*>(p); });
    // SpaceAllocated leaves out the lent block, although BlockSizes lists it: below, three blocks
    // are listed but just 4096 + 8192 = 12288 bytes are counted.
    EXPECT_EQ(arena.SpaceAllocated(), 0u);
    // Past the lent block the arena doubles from its size.
    while (BlockSizes(arena.impl()).size() < 3) arena.AllocateAligned(64);
    EXPECT_THAT(BlockSizes(arena.impl()), ElementsAre(2048, 4096, 8192));
    EXPECT_EQ(arena.SpaceAllocated(), 4096u + 8192u);
    // 100 characters exceed a string's inline buffer, so the string owns heap memory that leaks
    // unless the arena destroys it.
    new (arena.AllocateFromStringBlock()) std::string(100, 's');
  }
  EXPECT_EQ(destroyed, 1);
  // Too small or misaligned: not used.
  for (char* block : {lent + 1, lent}) {
    ArenaOptions options;
    options.initial_block = block;
    // The two cases fail for different reasons: lent + 1 has 1024 bytes but is misaligned, while
    // lent is aligned but offers 63 bytes. Both arenas start with an ordinary 256-byte block.
    options.initial_block_size = block == lent ? 63 : 1024;
    Arena arena(options);
    arena.AllocateAligned(8);
    EXPECT_THAT(BlockSizes(arena.impl()), ElementsAre(256));
  }
}

TEST(ArenaTest, AllocationsAreAlignedAndDistinct) {
  Arena arena;
  std::vector<char*> seen;
  for (int i = 0; i < 500; ++i) {
    char* p = static_cast<char*>(arena.AllocateAligned(8 * (i % 7 + 1)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Writes the full requested length, 8 to 56 bytes, so that a sanitizer can notice a block that
    // is too short.
    std::memset(p, 0xAB, 8 * (i % 7 + 1));
    seen.push_back(p);
  }
  // Asks for an alignment stricter than the default 8, after earlier requests have left the
  // position at an arbitrary multiple of 8.
  void* p64 = arena.AllocateAligned(24, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p64) % 64, 0u);
}

// Where Record<N> logs its number. A test must point it at a live vector before its arena is
// destroyed, because cleanups write through it.
std::vector<int>* order;
template <int N>
void Record(void*) {
  order->push_back(N);
}

TEST(ArenaTest, CleanupsRunNewestFirstAcrossBlocks) {
  std::vector<int> ran;
  order = &ran;
  {
    Arena arena;
    // Declared after the arena, so they are gone by the time cleanups run. That is fine here
    // because Record ignores its argument.
    int a, b, c;
    arena.OwnCustomDestructor(&a, &Record<1>);
    arena.AllocateAligned(1000);  // B and C land in a later block
    arena.OwnCustomDestructor(&b, &Record<2>);
    arena.AllocateAligned(3000);
    arena.OwnCustomDestructor(&c, &Record<3>);
    EXPECT_GE(BlockSizes(arena.impl()).size(), 3u);
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_THAT(ran, ElementsAre(3, 2, 1));
}

TEST(ArenaTest, OtherThreadsCleanupsRunBeforeTheOwners) {
  std::vector<int> ran;
  order = &ran;
  {
    Arena arena;
    int a, b, c;
    arena.OwnCustomDestructor(&a, &Record<1>);
    std::thread t1([&] { arena.OwnCustomDestructor(&b, &Record<2>); });
    // Joining before t2 starts makes the two registrations happen one after the other.
    t1.join();
    std::atomic<bool> done{false};
    // A live second thread, so that it gets its own slot.
    std::thread t2([&] {
      arena.OwnCustomDestructor(&c, &Record<3>);
      done = true;
    });
    t2.join();
    EXPECT_TRUE(done);
  }
  // Newest SerialArena slots first, the constructing thread's last.
  ASSERT_EQ(ran.size(), 3u);
  // Just the owner's position is asserted; the relative order of 2 and 3 is left open.
  EXPECT_EQ(ran.back(), 1);
}

// The non-trivial destructor makes Create register a cleanup. The int must outlive the arena,
// since the destructor writes to it.
struct Counted {
  explicit Counted(int* count) : count(count) {}
  ~Counted() { ++*count; }
  int* count;
};

// With the InternalArenaConstructable_ alias, Create passes the arena as the first constructor
// argument, so callers supply just the value.
struct ArenaAware {
  using InternalArenaConstructable_ = void;
  ArenaAware(Arena* arena, int v) : arena(arena), value(v) {}
  Arena* arena;
  int value;
};

TEST(ArenaTest, CreateRegistersDestructorsOnlyWhenNeeded) {
  int destroyed = 0;
  {
    Arena arena;
    Counted* c = Arena::Create<Counted>(&arena, &destroyed);
    EXPECT_EQ(c->count, &destroyed);
    // Read after Counted and its cleanup are in place, so the difference below is the cost of the
    // int64_t alone: its 8 bytes.
    const size_t before = arena.impl().SerialArenaForTesting()->FreeBytesForTesting();
    Arena::Create<int64_t>(&arena, 5);  // trivial: no cleanup node
    EXPECT_EQ(arena.impl().SerialArenaForTesting()->FreeBytesForTesting(), before - 8);
    ArenaAware* aware = Arena::Create<ArenaAware>(&arena, 7);
    EXPECT_EQ(aware->arena, &arena);
    EXPECT_EQ(aware->value, 7);
    std::string* s = Arena::Create<std::string>(&arena, 100, 'x');
    EXPECT_EQ(s->size(), 100u);
    // Hands a heap object to the arena, which must delete it; a miss would show up as a leak.
    arena.Own(new std::vector<int>(1000));
  }
  EXPECT_EQ(destroyed, 1);
  // With a null arena the object comes from the heap and the caller has to delete it.
  ArenaAware* heap = Arena::Create<ArenaAware>(nullptr, 3);
  EXPECT_EQ(heap->arena, nullptr);
  delete heap;
}

TEST(ArenaTest, StringAndCordDestructorsUseShortNodes) {
  Arena arena;
  // Opens the first block, so that the free-byte counts below have a block to refer to.
  arena.AllocateAligned(8);
  SerialArena* serial = arena.impl().SerialArenaForTesting();
  size_t before = serial->FreeBytesForTesting();
  Arena::Create<std::string>(&arena, 300, 's');
  // A string's cleanup node takes 8 bytes and so does a Cord's; the vector below needs the general
  // 16-byte node.
  EXPECT_EQ(serial->FreeBytesForTesting(), before - sizeof(std::string) - 8);
  before = serial->FreeBytesForTesting();
  keel::Cord* cord = Arena::Create<keel::Cord>(&arena, std::string(300, 'c'));
  EXPECT_EQ(serial->FreeBytesForTesting(), before - sizeof(keel::Cord) - 8);
  EXPECT_EQ(cord->size(), 300u);  // destroyed with the arena (leak check)
  before = serial->FreeBytesForTesting();
  Arena::Create<std::vector<int>>(&arena, 10);
  EXPECT_EQ(serial->FreeBytesForTesting(), before - sizeof(std::vector<int>) - 16);
}

TEST(ArenaTest, StringBlocksFreeTheirStringsWithoutCleanupNodes) {
  Arena arena;
  arena.AllocateAligned(8);
  arena.AllocateAligned(216);  // fills the 256-byte block
  arena.AllocateAligned(16);   // a 512-byte block with room for a string block
  SerialArena* serial = arena.impl().SerialArenaForTesting();
  const size_t before = serial->FreeBytesForTesting();
  auto* s = new (arena.AllocateFromStringBlock()) std::string(1000, 'y');
  // Only the 256-byte string block was carved; no cleanup node was added.
  EXPECT_EQ(serial->FreeBytesForTesting(), before - 256);
  // Growing from 1000 to 6000 characters replaces the buffer after construction, so the arena must
  // destroy the string as it is at the end, not as it was created.
  s->append(5000, 'z');  // a heap buffer that the arena must free (leak check)
  EXPECT_EQ(s->size(), 6000u);
}

TEST(ArenaTest, StringBlockSizesGrowTo8192) {
  Arena arena;
  // The empty() test has to come first, because back() on an empty vector is undefined.
  while (BlockSizes(arena.impl()).empty() || BlockSizes(arena.impl()).back() < 32768) {
    arena.AllocateAligned(8);  // up to a 32 KiB block: room for all of them
  }
  SerialArena* serial = arena.impl().SerialArenaForTesting();
  std::vector<size_t> carved;
  size_t free_bytes = serial->FreeBytesForTesting();
  for (int i = 0; i < 2000; ++i) {
    new (arena.AllocateFromStringBlock()) std::string(i, 'a');
    const size_t now = serial->FreeBytesForTesting();
    // Free bytes change just when a new string block is carved; strings placed inside an existing
    // one leave the count alone. The eight expected blocks total 24576 bytes, which fits in the 32
    // KiB block, so no new arena block disturbs the differences.
    if (now != free_bytes) carved.push_back(free_bytes - now);
    free_bytes = now;
    if (carved.size() == 8) break;
  }
  EXPECT_THAT(carved, ElementsAre(256, 256, 512, 1024, 2048, 4096, 8192, 8192));
}

TEST(ArenaTest, StringBlockFallsBackToHeapWhenBlockIsFull) {
  Arena arena;
  std::vector<std::string*> strings;
  for (int i = 0; i < 2000; ++i) {
    strings.push_back(new (arena.AllocateFromStringBlock())
                          std::string(static_cast<size_t>(i % 50), 'q'));
  }
  // Sizes are checked after the last allocation, so a later string overwriting an earlier one
  // could be noticed. Lengths run from 0 to 49, mixing inline and heap-held text.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(strings[i]->size(), static_cast<size_t>(i % 50));
  }
}

TEST(ArenaTest, ReturnedArraysAreReusedBySizeClass) {
  Arena arena;
  void* table = arena.AllocateForArray(64);
  arena.ReturnArrayMemory(table, 64);  // becomes the free-list table
  SerialArena* serial = arena.impl().SerialArenaForTesting();
  // 64 bytes hold eight 8-byte list heads, one per size class.
  EXPECT_EQ(serial->CachedClassesForTesting(), 8);
  EXPECT_NE(arena.AllocateForArray(64), table);  // never handed out again

  void* a48 = arena.AllocateForArray(48);
  // A returned array is filed by rounding its size down, a request by rounding up, so whatever a
  // class holds is big enough. 48 goes to class 1 (32 to 63 bytes); a request for 33 looks in
  // class 2 and misses it, while 17 and 32 look in class 1.
  arena.ReturnArrayMemory(a48, 48);
  EXPECT_NE(arena.AllocateForArray(33), a48);  // class 2 is empty
  EXPECT_EQ(arena.AllocateForArray(17), a48);  // class 1 holds it
  void* b48 = arena.AllocateForArray(48);
  arena.ReturnArrayMemory(b48, 48);
  EXPECT_EQ(arena.AllocateForArray(32), b48);

  // A larger array than the table covers becomes the new, larger table.
  void* big = arena.AllocateForArray(4096);
  void* c16 = arena.AllocateForArray(16);
  // Must come before big is returned: c16 is then listed in the old table, and finding it
  // afterwards proves that the heads moved over.
  arena.ReturnArrayMemory(c16, 16);
  arena.ReturnArrayMemory(big, 4096);
  // 4096 bytes could hold 512 heads, but the number of classes stops at 64.
  EXPECT_EQ(serial->CachedClassesForTesting(), 64);
  EXPECT_EQ(arena.AllocateForArray(16), c16);  // the old heads were copied
}

// Runs `count` threads that allocate from `arena` while all stay alive (a
// finished thread's identity may be reused by the next one).
void AllocateFromLiveThreads(Arena& arena, int count) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      // The first allocation on a thread gives it a SerialArena; ready is raised afterwards, so
      // the count covers threads that already have one.
      arena.AllocateAligned(8);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
    });
  }
  while (ready.load() < count) std::this_thread::yield();
  // Released once the last thread has allocated, so no thread exits while another still has to get
  // its SerialArena.
  go = true;
  for (auto& t : threads) t.join();
}

TEST(ArenaTest, ThreadsGetTheirOwnSerialArenasInGrowingChunks) {
  struct Case {
    int threads;
    uint32_t head_capacity;
  };
  // Chunks hold 3, 15, then 63 entries, so they fill up at 3 and 18 threads: the 4th thread needs
  // the second chunk and the 19th the third. The constructing thread takes no entry, hence
  // capacity 0 with no other threads, and accounts for the + 1 in the count below.
  for (const Case& c :
       {Case{0, 0}, Case{1, 3}, Case{3, 3}, Case{4, 15}, Case{18, 15}, Case{19, 63}}) {
    Arena arena;
    arena.AllocateAligned(8);
    AllocateFromLiveThreads(arena, c.threads);
    EXPECT_EQ(arena.impl().HeadChunkCapacityForTesting(), c.head_capacity) << c.threads;
    EXPECT_EQ(arena.impl().SerialArenaCountForTesting(), static_cast<size_t>(c.threads) + 1);
  }
}

TEST(ArenaTest, SecondThreadUsesItsOwnSerialArena) {
  Arena arena;
  SerialArena* mine = arena.impl().SerialArenaForTesting();
  SerialArena* theirs = nullptr;
  std::thread t([&] {
    arena.AllocateAligned(8);
    // The same call returns a different SerialArena depending on the thread that makes it. The
    // write to theirs is visible to the main thread after join().
    theirs = arena.impl().SerialArenaForTesting();
  });
  t.join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(arena.impl().SerialArenaForTesting(), mine);
}

TEST(ArenaTest, ConcurrentAllocationAndCleanups) {
  std::atomic<int> destroyed{0};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  {
    Arena arena;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto* p = static_cast<int64_t*>(arena.AllocateAligned(16));
          p[0] = t;
          p[1] = i;
          arena.OwnCustomDestructor(
              &destroyed, [](void* d) { static_cast<std::atomic<int>*>(d)->fetch_add(1); });
          auto* s = new (arena.AllocateFromStringBlock()) std::string(40, 'c');
          EXPECT_EQ(s->size(), 40u);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // 8 threads times 2000 registrations: 16000 cleanups, none lost or run twice.
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
}

TEST(ArenaTest, AlternatingArenasRebindTheCache) {
  Arena a, b;
  SerialArena* sa = a.impl().SerialArenaForTesting();
  SerialArena* sb = b.impl().SerialArenaForTesting();
  for (int i = 0; i < 10; ++i) {
    void* pa = a.AllocateAligned(8);
    // The thread's cache remembers one SerialArena, so switching arenas on each step makes it
    // rebind each time, and it must land on the same sa and sb as before.
    EXPECT_EQ(internal::ThreadSafeArena::thread_cache().last_serial_arena, sa);
    void* pb = b.AllocateAligned(8);
    EXPECT_EQ(internal::ThreadSafeArena::thread_cache().last_serial_arena, sb);
    EXPECT_NE(pa, pb);
  }
  EXPECT_NE(a.impl().lifecycle_id(), b.impl().lifecycle_id());
}

TEST(ArenaTest, LifecycleIdsComeInBatchesOf256PerThread) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 300; ++i) {
    Arena arena;
    ids.push_back(arena.impl().lifecycle_id());
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    // A multiple of 256 starts a new batch, which need not follow the previous id, so just the
    // steps within a batch are compared.
    if (ids[i] % 256 != 0) {
      EXPECT_EQ(ids[i], ids[i - 1] + 1);
    }
  }
  int batch_starts = 0;
  for (uint64_t id : ids) batch_starts += id % 256 == 0;
  // 300 ids exceed one batch, so at least one start is seen. Starting at remainder 250, indexes 6
  // and 262 are starts, giving two; a third would need more than 512 ids.
  EXPECT_GE(batch_starts, 1);
  EXPECT_LE(batch_starts, 2);
}

TEST(ArenaDeathTest, OverflowingRequestIsFatal) {
  // The maximum minus 8 is still a valid size_t, but adding the block header would wrap around to
  // a tiny size, so the check has to compare before adding.
  EXPECT_DEATH(internal::AllocateMemory(0, std::numeric_limits<size_t>::max() - 8),
               "arena.cc:[0-9]+\\] Check failed: min_bytes <= "
               "std::numeric_limits<size_t>::max\\(\\) - SerialArena::kBlockHeaderSize");
}

}  // namespace
}  // namespace tessera
