/*
 * Exercises the lowest layer of the library under real threads: one-time calls, the spin lock and
 * its back-off, thread and clock facts, the block allocator and per-thread keys. Most concurrent
 * cases start threads over captured locals, join them and only then check plain variables, since
 * the join orders the writes before the reads. The allocator cases on the NoHooksArena share one
 * process-wide arena, so they measure its count against the value found at the start and give back
 * what they took. The forged-block death case relies on this, as it needs that arena's count to be
 * zero.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/base/call_once.h"
#include "keel/base/cycleclock.h"
#include "keel/base/low_level_alloc.h"
#include "keel/base/per_thread.h"
#include "keel/base/spinlock.h"
#include "keel/base/sysinfo.h"

namespace keel::base_internal {
namespace {

// The sleep inside the function holds the flag in its running state long enough for the other
// threads to arrive and wait. A caller let through too soon would see finished still false and be
// counted in returned_early. Each round needs a new flag, because a done flag cannot be reset.
TEST(CallOnce, RacersRunTheFunctionOnceAndWaitForIt) {
  for (int round = 0; round < 20; ++round) {
    keel::once_flag flag;
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    std::atomic<int> returned_early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        keel::call_once(flag, [&] {
          calls.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          finished = true;
        });
        if (!finished.load()) returned_early.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(returned_early.load(), 0);
    // Waiters may have changed the word from kOnceRunning to kOnceWaiter meanwhile; the final
    // exchange must replace either with kOnceDone.
    EXPECT_EQ(ControlWord(&flag)->load(), static_cast<uint32_t>(kOnceDone));
  }
}

// The second call passes 7 on a flag that is already done, so sum stays 5 and not 12. The
// low-level variant then adds 1 once, which gives 6.
TEST(CallOnce, DoneFlagDoesNotCallAgainAndPassesArguments) {
  keel::once_flag flag;
  int sum = 0;
  keel::call_once(
      flag, [](int* s, int v) { *s += v; }, &sum, 5);
  keel::call_once(
      flag, [](int* s, int v) { *s += v; }, &sum, 7);
  EXPECT_EQ(sum, 5);
  keel::once_flag low;
  LowLevelCallOnce(&low, [&] { ++sum; });
  LowLevelCallOnce(&low, [&] { ++sum; });
  EXPECT_EQ(sum, 6);
}

// The counter is a plain integer, so lost updates would leave it below 160000 if two holders
// overlapped. After the contention the lock word must be back to its initial value, with no held,
// sleeper or wait-time bits left behind.
TEST(SpinLock, ExcludesAndClearsAllButCooperativeBit) {
  static SpinLock lock(SCHEDULE_COOPERATIVE_AND_KERNEL);
  EXPECT_EQ(lock.LockWordForTesting(), SpinLock::kSpinLockCooperative);
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SpinLockHolder h(&lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_EQ(lock.LockWordForTesting(), SpinLock::kSpinLockCooperative);
  SpinLock kernel;
  EXPECT_EQ(kernel.LockWordForTesting(), 0u);
}

TEST(SpinLock, HolderThatWaitedRecordsItsWait) {
  SpinLock lock;
  lock.Lock();
  std::atomic<bool> got{false};
  // Written by the waiting thread while it holds the lock and read here only after join, so it
  // needs no atomic.
  uint32_t word_while_held = 0;
  std::thread t([&] {
    lock.Lock();
    word_while_held = lock.LockWordForTesting();
    got = true;
    lock.Unlock();
  });
  // Gives the other thread time to start waiting; a lock taken without contention would have no
  // wait time to record.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  lock.Unlock();
  t.join();
  EXPECT_TRUE(got.load());
  // The wait time sits in the lock word only while the waiter holds the lock. Its own Unlock
  // clears it, hence the zero word below.
  EXPECT_NE(word_while_held & SpinLock::kWaitTimeMask, 0u);
  EXPECT_EQ(lock.LockWordForTesting(), 0u);
}

// Waits are stored in units of 128 cycles above the three low bits: 256 cycles give 2 units. A
// zero wait still encodes as the non-zero sleeper mark, and one unit must encode differently from
// that mark. A wait of 2^50 cycles is far more than 29 bits of units can hold, so it saturates at
// 0x1FFFFFFF and does not wrap.
TEST(SpinLock, EncodeWaitCycles) {
  EXPECT_EQ(SpinLock::EncodeWaitCycles(0, 0), SpinLock::kSpinLockSleeper);
  EXPECT_EQ(SpinLock::EncodeWaitCycles(0, 128), SpinLock::kSpinLockSleeper << 1);
  EXPECT_EQ(SpinLock::EncodeWaitCycles(0, 256), 2u << 3);
  EXPECT_EQ(SpinLock::EncodeWaitCycles(0, int64_t{1} << 50), 0x1FFFFFFFu << 3);
}

// The lower bound doubles every 8 loops and stops growing at loop 32: 131072 ns for loop 2, 262144
// for loop 8 and 2097152 from loop 32 on. The delay itself may lie anywhere from that bound up to
// just under twice it.
TEST(SpinLockDelay, SuggestedDelaysGrowWithTheLoop) {
  for (int loop = 2; loop < 40; ++loop) {
    const int ns = SpinLockSuggestedDelayNS(loop);
    const int base = 131072 << ((loop > 32 ? 32 : loop) / 8);
    EXPECT_GE(ns, base);
    EXPECT_LT(ns, 2 * base);
  }
}

TEST(SysInfo, Facts) {
  EXPECT_GE(NumCPUs(), 1);
  EXPECT_EQ(GetTID(), static_cast<pid_t>(syscall(SYS_gettid)));
  EXPECT_EQ(GetCachedTID(), GetTID());
  // The cached id has to be per thread: a cache shared by the process would hand the new thread
  // this thread's id.
  pid_t other = 0;
  std::thread([&] { other = GetCachedTID(); }).join();
  EXPECT_NE(other, GetTID());
  // Calibrated, so rate limits are in real seconds.
  EXPECT_GT(NominalCPUFrequency(), 1e6);
  EXPECT_DOUBLE_EQ(CycleClock::Frequency(), NominalCPUFrequency() * 0.5);
  const int64_t a = CycleClock::Now();
  const int64_t b = CycleClock::Now();
  EXPECT_LE(a, b);
}

TEST(LowLevelAlloc, SizesSplitAndCoalesce) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NoHooksArena();
  EXPECT_EQ(LowLevelAlloc::AllocWithArena(0, arena), nullptr);
  EXPECT_EQ(LowLevelAlloc::Alloc(0), nullptr);
  const int32_t count0 = LowLevelAlloc::AllocationCountForTesting(arena);
  void* one = LowLevelAlloc::AllocWithArena(1, arena);
  // A block is the request plus a 32-byte header, rounded up to a multiple of 32, so 100 bytes
  // become 132 and then 160.
  EXPECT_EQ(LowLevelAlloc::BlockSizeForTesting(one), 64u);  // 1 + 32 rounded to 32
  void* p100 = LowLevelAlloc::AllocWithArena(100, arena);
  EXPECT_EQ(LowLevelAlloc::BlockSizeForTesting(p100), 160u);
  EXPECT_EQ(LowLevelAlloc::AllocationCountForTesting(arena), count0 + 2);
  std::memset(p100, 0xAB, 100);
  // Two neighbours freed coalesce: their combined size fits again.
  void* a = LowLevelAlloc::AllocWithArena(1000, arena);
  void* b = LowLevelAlloc::AllocWithArena(1000, arena);
  // 1000 + 32 rounds up to 1056, so b directly follows a only if both were cut from the same free
  // block. The merge check below depends on that, hence the ASSERT.
  ASSERT_EQ(static_cast<char*>(b), static_cast<char*>(a) + 1056);
  LowLevelAlloc::Free(a);
  LowLevelAlloc::Free(b);
  // Needs 2048 bytes, more than either freed block of 1056 but less than their joint 2112. Getting
  // a's address back shows that the two were merged.
  void* c = LowLevelAlloc::AllocWithArena(2000, arena);
  EXPECT_EQ(c, a);
  LowLevelAlloc::Free(c);
  LowLevelAlloc::Free(one);
  LowLevelAlloc::Free(p100);
  LowLevelAlloc::Free(nullptr);
  EXPECT_EQ(LowLevelAlloc::AllocationCountForTesting(arena), count0);
}

// Seeded random allocations and frees against a model of live blocks: no
// two live blocks overlap, contents survive neighbours' frees and merges,
// and the arena's count matches the model.
TEST(LowLevelAlloc, RandomizedAgainstModel) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::NoHooksArena();
  const int32_t count0 = LowLevelAlloc::AllocationCountForTesting(arena);
  struct Live {
    unsigned char* p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Live> live;
  // A fixed seed keeps the sequence of sizes and frees repeatable, so a failing step number can be
  // reproduced.
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  };
  for (int step = 0; step < 4000; ++step) {
    // Allocates about twice as often as it frees, so the set of live blocks grows and frees hit
    // blocks in the middle of the arena.
    if (live.empty() || next() % 3 != 0) {
      const size_t n = 1 + next() % (next() % 8 == 0 ? 70000 : 600);
      auto* p = static_cast<unsigned char*>(LowLevelAlloc::AllocWithArena(n, arena));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      ASSERT_GE(LowLevelAlloc::BlockSizeForTesting(p), n + 32);
      const unsigned char fill = static_cast<unsigned char>(next());
      std::memset(p, fill, n);
      for (const Live& l : live) {
        ASSERT_TRUE(p + n <= l.p || l.p + l.n <= p) << "overlap at step " << step;
      }
      live.push_back({p, n, fill});
    } else {
      const size_t i = next() % live.size();
      const Live l = live[i];
      for (size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "step " << step;
      LowLevelAlloc::Free(l.p);
      // Order does not matter in the model, so the last entry fills the gap; this also works when
      // i is the last entry.
      live[i] = live.back();
      live.pop_back();
    }
    ASSERT_EQ(LowLevelAlloc::AllocationCountForTesting(arena),
              count0 + static_cast<int32_t>(live.size()));
  }
  for (const Live& l : live) LowLevelAlloc::Free(l.p);
  EXPECT_EQ(LowLevelAlloc::AllocationCountForTesting(arena), count0);
}

TEST(LowLevelAlloc, ManyThreadsAllocateAndFree) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      std::vector<void*> blocks;
      for (int i = 0; i < 500; ++i) {
        size_t n = static_cast<size_t>((i * 37 + t) % 3000 + 1);
        void* p = LowLevelAlloc::Alloc(n);
        std::memset(p, t, n);
        blocks.push_back(p);
        // Freeing the oldest block on every third pass mixes frees with allocations, so threads
        // split and merge neighbouring blocks while others use the arena.
        if (i % 3 == 0) {
          LowLevelAlloc::Free(blocks.front());
          blocks.erase(blocks.begin());
        }
      }
      for (void* p : blocks) LowLevelAlloc::Free(p);
    });
  }
  for (auto& t : threads) t.join();
}

using LowLevelAllocDeathTest = ::testing::Test;

TEST(LowLevelAllocDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        void* p = LowLevelAlloc::Alloc(10);
        LowLevelAlloc::Free(p);
        LowLevelAlloc::Free(p);
      },
      "RAW: Check .* failed: bad magic number in AddToFreelist\\(\\)");
  // Adding the 32-byte header to 2^64 - 32 wraps to 0, so the first addition fails. The next case,
  // 2^64 - 41, survives the header but wraps when 31 is added for rounding.
  EXPECT_DEATH(LowLevelAlloc::Alloc(~size_t{0} - 31),
               "RAW: Check sum >= a failed: LowLevelAlloc arithmetic overflow");
  EXPECT_DEATH(LowLevelAlloc::Alloc(~size_t{0} - 40),
               "RAW: Check sum >= a failed: LowLevelAlloc arithmetic overflow");
  // The literal must equal the allocator's magic for allocated blocks, XORed with the header
  // address. The block then passes the magic and arena checks, and the count of zero is what stops
  // the free. The death test runs this in a child process, so the forged block does not enter this
  // process's freelist.
  EXPECT_DEATH(
      {
        // A block with a valid header in an arena that has nothing allocated.
        LowLevelAlloc::Arena* arena = LowLevelAlloc::NoHooksArena();
        alignas(64) static unsigned char fake[256];
        uintptr_t* h = reinterpret_cast<uintptr_t*>(fake);
        h[0] = 128;
        h[1] = 0x4c833e95U ^ reinterpret_cast<uintptr_t>(fake);
        h[2] = reinterpret_cast<uintptr_t>(arena);
        LowLevelAlloc::Free(fake + 32);
      },
      "nothing in arena to free");
}

std::atomic<int> destructor_calls{0};

TEST(PerThreadKeys, DestructorsRunInRoundsAtThreadExit) {
  // Static, so that the lambda can name the key without capturing it and still convert to a plain
  // function pointer.
  static int key_a = NewPerThreadKey([](void* v) {
    destructor_calls.fetch_add(1);
    // Storing a new value makes another round run it again, up to 4 rounds.
    int n = static_cast<int>(reinterpret_cast<intptr_t>(v));
    // Values 1 to 4 are seen in four rounds. The limit of 10 would permit more calls, so a total
    // of 4 shows that the round limit ended them.
    if (n < 10) SetPerThreadValue(key_a, reinterpret_cast<void*>(static_cast<intptr_t>(n + 1)));
  });
  ASSERT_GE(key_a, 0);
  std::thread([] {
    EXPECT_EQ(GetPerThreadValue(key_a), nullptr);
    SetPerThreadValue(key_a, reinterpret_cast<void*>(intptr_t{1}));
    EXPECT_EQ(GetPerThreadValue(key_a), reinterpret_cast<void*>(intptr_t{1}));
  }).join();
  EXPECT_EQ(destructor_calls.load(), 4);
  destructor_calls = 0;
  std::thread([] {}).join();  // no values, nothing runs
  EXPECT_EQ(destructor_calls.load(), 0);
  // Keys outside the range, 64 above and -1 below, are refused without touching any slot.
  EXPECT_FALSE(SetPerThreadValue(64, nullptr));
  EXPECT_EQ(GetPerThreadValue(-1), nullptr);
}

}  // namespace
}  // namespace keel::base_internal
