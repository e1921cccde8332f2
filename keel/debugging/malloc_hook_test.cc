#include "keel/debugging/malloc_hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/base/low_level_alloc.h"
#include "keel/base/raw_logging.h"
#include "testing/stderr_capture.h"

namespace keel {
namespace {

std::vector<std::size_t> g_new_sizes;
std::vector<std::ptrdiff_t> g_sbrk_increments;
int g_mmap_calls = 0;

void RecordNew(const void*, std::size_t size) { g_new_sizes.push_back(size); }
void RecordSbrk(std::ptrdiff_t increment) { g_sbrk_increments.push_back(increment); }
void RecordMmap(const void*, std::size_t, int, int, int, off_t) { ++g_mmap_calls; }
void OtherNew(const void*, std::size_t) {}

// The hook lists are process-wide; this one test walks their life in order.
TEST(MallocHookTest, InitialHooksGiveWayToRegisteredOnes) {
  // Added before the first invocation: the initial hook removes itself and
  // still forwards the call.
  ASSERT_TRUE(MallocHook::AddNewHook(&RecordNew));
  MallocHook::InvokeNewHook(nullptr, 24);
  EXPECT_EQ(g_new_sizes, std::vector<std::size_t>({24}));
  MallocHook::InvokeNewHook(nullptr, 8);
  EXPECT_EQ(g_new_sizes, std::vector<std::size_t>({24, 8}));

  // The initial hooks of the other lists were removed as well.
  ASSERT_TRUE(MallocHook::AddPreSbrkHook(&RecordSbrk));
  MallocHook::InvokePreSbrkHook(0);
  MallocHook::InvokePreSbrkHook(4096);
  EXPECT_EQ(g_sbrk_increments, std::vector<std::ptrdiff_t>({0, 4096}));
  MallocHook::InvokePreMmapHook(nullptr, 4096, 0, 0, -1, 0);
  EXPECT_EQ(g_mmap_calls, 0);
  ASSERT_TRUE(MallocHook::AddPreMmapHook(&RecordMmap));
  MallocHook::InvokePreMmapHook(nullptr, 4096, 0, 0, -1, 0);
  EXPECT_EQ(g_mmap_calls, 1);

  // Removing what is not there changes nothing.
  EXPECT_FALSE(MallocHook::RemoveNewHook(&OtherNew));
  EXPECT_FALSE(MallocHook::RemoveNewHook(nullptr));
  MallocHook::InvokeNewHook(nullptr, 1);
  EXPECT_EQ(g_new_sizes.size(), 3u);
  EXPECT_TRUE(MallocHook::RemoveNewHook(&RecordNew));
  EXPECT_FALSE(MallocHook::RemoveNewHook(&RecordNew));
  MallocHook::InvokeNewHook(nullptr, 1);
  EXPECT_EQ(g_new_sizes.size(), 3u);
  EXPECT_TRUE(MallocHook::RemovePreSbrkHook(&RecordSbrk));
  EXPECT_TRUE(MallocHook::RemovePreMmapHook(&RecordMmap));
}

TEST(MallocHookTest, ListsHoldSevenHooksAndShrinkTheirEnd) {
  MallocHook::HookList<MallocHook::DeleteHook> list = {{0}, {}};
  MallocHook::DeleteHook hooks[8] = {[](const void*) {}, [](const void*) {}, [](const void*) {},
                                     [](const void*) {}, [](const void*) {}, [](const void*) {},
                                     [](const void*) {}, [](const void*) {}};
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(list.Add(hooks[i])) << i;
  EXPECT_FALSE(list.Add(hooks[7]));
  EXPECT_EQ(list.priv_end.load(), 7);
  EXPECT_TRUE(list.Remove(hooks[6]));
  EXPECT_TRUE(list.Remove(hooks[4]));
  EXPECT_EQ(list.priv_end.load(), 6);
  EXPECT_TRUE(list.Remove(hooks[5]));
  EXPECT_EQ(list.priv_end.load(), 4);
  MallocHook::DeleteHook out[7];
  EXPECT_EQ(list.Traverse(out, 7), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(list.Remove(hooks[i]));
  EXPECT_TRUE(list.empty());
}

void RawLogFromHook(const void*, std::size_t size) { RAW_LOG(INFO, "allocated %zu bytes", size); }

// The low-level allocator calls the hooks, and a hook may raw-log (which
// neither allocates nor locks) without deadlocking.
TEST(MallocHookTest, TheLowLevelAllocatorCallsHooksThatRawLog) {
  ASSERT_TRUE(MallocHook::AddNewHook(&RawLogFromHook));
  mv_testing::StderrCapture capture;
  void* p = base_internal::LowLevelAlloc::Alloc(100);
  const std::string out = capture.Stop();
  base_internal::LowLevelAlloc::Free(p);
  EXPECT_TRUE(MallocHook::RemoveNewHook(&RawLogFromHook));
  EXPECT_NE(out.find("RAW: allocated 100 bytes\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace keel
