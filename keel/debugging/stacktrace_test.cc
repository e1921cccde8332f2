/*
 * Checks capture, symbolization and dumping, the first and last against the test's own live stack.
 * The small noinline helpers put a known frame on that stack; they leave their result in two
 * globals, or in a vector passed through the writer's argument. The tests then compare the
 * innermost address with the helper's code or match the text of the lines.
 */
#include "keel/debugging/stacktrace.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "keel/debugging/dump_stack_trace.h"
#include "keel/debugging/symbolize.h"
#include "testing/counting_allocator.h"

namespace keel {
namespace {

// A return address lies after its call instruction, so it cannot equal the function's start;
// `size` is an allowance for the length of the code.
bool Within(void* pc, void (*function)(), std::uintptr_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(function);
  const auto p = reinterpret_cast<std::uintptr_t>(pc);
  return p > start && p < start + size;
}

int g_depth = 0;
void* g_frames[100];

__attribute__((noinline)) void Capture() {
  g_depth = GetStackTrace(g_frames, 100, 0);
  __asm__ __volatile__("" ::: "memory");
}

__attribute__((noinline)) void CaptureSkippingOne() {
  g_depth = GetStackTrace(g_frames, 100, 1);
  __asm__ __volatile__("" ::: "memory");
}

__attribute__((noinline)) void CallCaptureSkippingOne() {
  CaptureSkippingOne();
  // Without this the call above could become a jump, and the frame the test expects after skipping
  // one would be gone.
  __asm__ __volatile__("" ::: "memory");
}

TEST(GetStackTraceTest, StartsAtTheCallerAndSkips) {
  Capture();
  ASSERT_GT(g_depth, 2);
  EXPECT_TRUE(Within(g_frames[0], &Capture, 256));
  CallCaptureSkippingOne();
  ASSERT_GT(g_depth, 1);
  EXPECT_TRUE(Within(g_frames[0], &CallCaptureSkippingOne, 256));
  void* frames[4];
  EXPECT_EQ(GetStackTrace(frames, -1, 0), 0);
  EXPECT_EQ(GetStackTrace(frames, 3, 0), 3);
  EXPECT_EQ(debugging_internal::UnwindWithRtlCapture(frames, nullptr, 4, -1, nullptr, nullptr), 0);
  int dropped = 7;
  EXPECT_GT(debugging_internal::UnwindWithRtlCapture(frames, nullptr, 4, 0, nullptr, &dropped), 0);
  EXPECT_EQ(dropped, 0);
}

TEST(SymbolizeTest, CutsLongNamesWithDots) {
  void* address = dlsym(RTLD_DEFAULT, "_ZSt9terminatev");
  ASSERT_NE(address, nullptr);
  char name[64];
  ASSERT_TRUE(Symbolize(address, name, sizeof(name)));
  EXPECT_STREQ(name, "std::terminate()");
  // Cut names end in "..." before the NUL.
  char small[8];
  // Of 8 bytes the last is the NUL and the three before it are dots, which leaves 4 for the name;
  // 3 bytes leave room for two dots and 1 byte for none.
  ASSERT_TRUE(Symbolize(address, small, sizeof(small)));
  EXPECT_STREQ(small, "std:...");
  char tiny[3];
  ASSERT_TRUE(Symbolize(address, tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "..");
  char one[1] = {'x'};
  ASSERT_TRUE(Symbolize(address, one, 1));
  EXPECT_STREQ(one, "");
  EXPECT_FALSE(Symbolize(address, name, 0));
  EXPECT_FALSE(Symbolize(address, name, -5));
  EXPECT_FALSE(Symbolize(reinterpret_cast<void*>(8), name, sizeof(name)));
}

void Collect(const char* line, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(line);
}

__attribute__((noinline)) void Dump(bool symbolize, int max_frames,
                                    std::vector<std::string>* lines) {
  debugging_internal::DumpStackTrace(0, max_frames, symbolize, &Collect, lines);
  __asm__ __volatile__("" ::: "memory");
}

TEST(DumpStackTraceTest, WritesOneLinePerFrame) {
  std::vector<std::string> plain;
  Dump(false, 5, &plain);
  ASSERT_EQ(plain.size(), 5u);
  for (const std::string& line : plain) {
    EXPECT_TRUE(std::regex_match(line, std::regex("    @ +0x[0-9a-f]+\n"))) << line;
    // Four blanks, "@ ", the address padded to 18 and the newline: 25 characters.
    EXPECT_EQ(line.size(), 4u + 2u + 18u + 1u);
  }
  std::vector<std::string> named;
  Dump(true, 3, &named);
  ASSERT_EQ(named.size(), 3u);
  for (const std::string& line : named) {
    EXPECT_TRUE(std::regex_match(line, std::regex("    @ +0x[0-9a-f]+  .+\n"))) << line;
  }
  // Frames are capped at 64.
  std::vector<std::string> many;
  Dump(false, 1000, &many);
  EXPECT_LE(many.size(), 64u);
}

TEST(DumpStackTraceTest, AllocatesNothingWithoutSymbols) {
  // A first dump outside the counter absorbs allocations made once on first use. The counted dump
  // has a writer that just counts, because Collect would allocate for its strings.
  std::vector<std::string> warm;
  Dump(false, 8, &warm);
  struct Counting {
    int lines = 0;
  } counting;
  mv_testing::AllocationCounter counter;
  debugging_internal::DumpStackTrace(
      0, 64, false, [](const char*, void* arg) { ++static_cast<Counting*>(arg)->lines; },
      &counting);
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_GT(counting.lines, 0);
}

}  // namespace
}  // namespace keel
