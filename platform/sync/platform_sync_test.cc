/*
 * Checks the Linux platform services against the real system: processor and clock facts, page
 * allocation, per-thread slots, the wait lock, entropy and time zone lookup. The entropy and zone
 * tests also walk the order in which sources are tried, one by forcing failures, the other by
 * adding entries to a temporary directory step by step.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/sync/entropy.h"
#include "platform/sync/system.h"
#include "platform/sync/tsc.h"
#include "platform/sync/wait_lock.h"
#include "platform/sync/zone_name.h"

namespace platform {
namespace {

TEST(PlatformSystem, FactsAreSane) {
  EXPECT_GE(LogicalProcessorCount(), 1);
  EXPECT_EQ(CurrentThreadId(), static_cast<int64_t>(syscall(SYS_gettid)));
  const double hz = NominalProcessorFrequencyHz();
  EXPECT_GT(hz, 1e6);  // any real counter ticks faster than 1 MHz
  EXPECT_EQ(PerformanceFrequency(), 1000000000);
  const uint64_t first = ReadTsc();
  const uint64_t second = ReadTsc();
  // Equality is allowed because two reads this close together may return the same value.
  EXPECT_LE(first, second);
  // The bound is in microseconds, so a result in seconds or milliseconds would fall far below it.
  EXPECT_GT(SystemTimeMicros(), int64_t{1600000000} * 1000000);
}

TEST(PlatformSystem, PagesAreZeroedAndWritable) {
  const size_t n = 16 * AllocationGranularity();
  auto* p = static_cast<unsigned char*>(AllocatePages(n));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  // Reading the last byte shows that the whole range is mapped and zeroed, not just its first
  // page.
  EXPECT_EQ(p[n - 1], 0);
  p[n - 1] = 7;
}

std::atomic<int> exit_calls{0};
// Counts only the marker pointer, so the count also shows that the callback received the stored
// value.
void CountExit(void* v) {
  if (v == reinterpret_cast<void*>(0x1234)) exit_calls.fetch_add(1);
}

TEST(PlatformSystem, TlsExitCallbackRunsForNonNullValues) {
  TlsSlot slot = TlsAllocate(&CountExit);
  ASSERT_NE(slot, kTlsOutOfIndexes);
  // join returns after the thread's exit callbacks have run, so the count can be read below
  // without further waiting.
  std::thread([slot] { TlsSetValue(slot, reinterpret_cast<void*>(0x1234)); }).join();
  // This thread stores nothing, so it reads null and its exit must leave the count at 1.
  std::thread([slot] { EXPECT_EQ(TlsGetValue(slot), nullptr); }).join();
  EXPECT_EQ(exit_calls.load(), 1);
  TlsFree(slot);
}

TEST(PlatformWaitLock, TimesOutAndWakes) {
  WaitLock w;
  w.Lock();
  EXPECT_EQ(w.SleepCondition(1), WaitLock::kTimeout);
  w.Unlock();
  bool flag = false;
  std::thread t([&] {
    w.Lock();
    flag = true;
    w.WakeOne();
    w.Unlock();
  });
  // The flag changes only under the lock. If the other thread ran first, the flag is already true
  // and the loop never sleeps, so no wake-up can be missed.
  w.Lock();
  while (!flag) EXPECT_NE(w.SleepCondition(WaitLock::kInfinite), WaitLock::kTimeout);
  w.Unlock();
  t.join();
}

TEST(PlatformEntropy, FallsBackAndFails) {
  EntropyProvider p;
  unsigned char a[64] = {0};
  unsigned char b[64] = {0};
  ASSERT_TRUE(OpenEntropyProvider(&p));
  EXPECT_TRUE(GenerateEntropy(&p, a, sizeof(a)));
  SetEntropyFailureForTesting(EntropyFailureForTesting::kGetrandom);
  EXPECT_TRUE(GenerateEntropy(&p, b, sizeof(b)));  // from /dev/urandom
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  SetEntropyFailureForTesting(EntropyFailureForTesting::kAllSources);
  EXPECT_FALSE(GenerateEntropy(&p, b, sizeof(b)));
  CloseEntropyProvider(&p);
  SetEntropyFailureForTesting(EntropyFailureForTesting::kOpen);
  EXPECT_FALSE(OpenEntropyProvider(&p));
  // The failure setting is not tied to a provider, so it is cleared here to keep it from reaching
  // later tests.
  SetEntropyFailureForTesting(EntropyFailureForTesting::kNone);
}

TEST(PlatformZoneName, ReadsFileThenLink) {
  // mkdtemp rewrites the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/zone_name_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string file = d + "/timezone";
  const std::string link = d + "/localtime";
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "");
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Berlin", link.c_str()), 0);
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "Europe/Berlin");
  // The temporary stream closes at the end of the statement, which flushes the name before the
  // lookup. With both entries present, the file wins over the link.
  std::ofstream(file) << "America/New_York\n";
  EXPECT_EQ(SystemTimeZoneNameFrom(file.c_str(), link.c_str()), "America/New_York");
  unlink(file.c_str());
  unlink(link.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace platform
