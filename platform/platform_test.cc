/*
 * Exercises the last error, debugger output, stack capture and symbol lookup on Linux. The output
 * test collects text through a hook and a global pointer to its vector. The capture tests call
 * helpers kept out of line and compare captured addresses with the helpers' own start. The symbol
 * tests look up addresses obtained from dlsym and from a function with hidden visibility.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/debugger_output.h"
#include "platform/last_error.h"
#include "platform/stack_capture.h"
#include "platform/symbolize.h"

namespace platform {
namespace {

// The hook is a plain function pointer and can carry no state, so Record finds the test's vector
// here; it must be set before the hook is installed.
std::vector<std::string>* g_seen = nullptr;
void Record(const char* text) { g_seen->push_back(text); }

TEST(LastErrorTest, IsPerThreadWithSystemTexts) {
  SetLastError(5);
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    errno = EACCES;
    EXPECT_EQ(SetLastErrorFromErrno(), static_cast<uint32_t>(EACCES));
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_EQ(SystemMessage(ENOENT), u"No such file or directory");
}

TEST(DebuggerOutputTest, IsANoOpUnlessHooked) {
  OutputDebugString("nobody hears this");
  std::vector<std::string> seen;
  g_seen = &seen;
  EXPECT_EQ(SetDebuggerOutputHookForTesting(&Record), nullptr);
  OutputDebugString("one\n");
  OutputDebugString(nullptr);
  // Setting a hook returns the previous one. Removing it before the test ends matters because
  // Record would otherwise write to a vector that is gone.
  EXPECT_EQ(SetDebuggerOutputHookForTesting(nullptr), &Record);
  OutputDebugString("after");
  EXPECT_THAT(seen, ::testing::ElementsAre("one\n"));
}

__attribute__((noinline)) int CaptureHere(void** frames, int skip) {
  const int n = CaptureStackBackTrace(skip, 32, frames);
  // The empty asm keeps the call above from becoming a tail call, which would drop this function's
  // frame from the captured stack.
  __asm__ __volatile__("" ::: "memory");
  return n;
}

__attribute__((noinline)) int CaptureThroughCaller(void** frames) {
  // Skipping one frame drops CaptureHere, so this function's own return address comes first.
  const int n = CaptureHere(frames, 1);
  __asm__ __volatile__("" ::: "memory");
  return n;
}

TEST(StackCaptureTest, FrameZeroIsTheCaller) {
  ASSERT_TRUE(InitializeStackCapture());
  void* frames[32];
  const int n = CaptureHere(frames, 0);
  ASSERT_GT(n, 2);
  const auto here = reinterpret_cast<std::uintptr_t>(&CaptureHere);
  const auto pc = reinterpret_cast<std::uintptr_t>(frames[0]);
  // A captured frame holds a return address, so it lies past the function's start; 256 bytes is
  // the room allowed for so small a body.
  EXPECT_GT(pc, here);
  EXPECT_LT(pc, here + 256);
  // Skipping one frame starts at the caller's caller.
  void* skipped[32];
  ASSERT_GT(CaptureThroughCaller(skipped), 1);
  const auto caller = reinterpret_cast<std::uintptr_t>(&CaptureThroughCaller);
  const auto pc2 = reinterpret_cast<std::uintptr_t>(skipped[0]);
  EXPECT_GT(pc2, caller);
  EXPECT_LT(pc2, caller + 256);
}

TEST(StackCaptureTest, LimitsAndBadArguments) {
  void* frames[4];
  EXPECT_EQ(CaptureStackBackTrace(-1, 4, frames), 0);
  EXPECT_EQ(CaptureStackBackTrace(0, -1, frames), 0);
  EXPECT_EQ(CaptureStackBackTrace(0, 0, frames), 0);
  EXPECT_EQ(CaptureStackBackTrace(0, 2, frames), 2);
  // Skipping more frames than the stack holds yields 0.
  EXPECT_EQ(CaptureStackBackTrace(100000, 4, frames), 0);
}

TEST(SymbolizeTest, NamesExportedFunctionsDemangled) {
  char name[256];
  void* write_address = dlsym(RTLD_DEFAULT, "write");
  ASSERT_NE(write_address, nullptr);
  ASSERT_TRUE(SymbolFromAddress(write_address, name, sizeof(name) - 1));
  // glibc names the function by one of its aliases.
  EXPECT_THAT(std::string(name), ::testing::AnyOf("write", "__write", "__libc_write"));
  void* terminate_address = dlsym(RTLD_DEFAULT, "_ZSt9terminatev");
  ASSERT_NE(terminate_address, nullptr);
  ASSERT_TRUE(SymbolFromAddress(terminate_address, name, sizeof(name) - 1));
  EXPECT_STREQ(name, "std::terminate()");
  // The odd starting value shows that the call really writes the displacement.
  std::uintptr_t displacement = 99;
  ASSERT_TRUE(SymbolFromAddress(static_cast<const char*>(terminate_address) + 2, name,
                                sizeof(name) - 1, &displacement));
  EXPECT_EQ(displacement, 2u);
  // The size leaves out the terminator, hence sizeof(name) - 1 elsewhere: 5 keeps the five
  // characters "std::" and a zero still follows.
  ASSERT_TRUE(SymbolFromAddress(terminate_address, name, 5));
  EXPECT_STREQ(name, "std::");
  // Address 16 belongs to no loaded module, so the lookup must fail.
  EXPECT_FALSE(SymbolFromAddress(reinterpret_cast<void*>(16), name, 10));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Hidden, so only the file's full symbol table knows it.
__attribute__((noinline, visibility("hidden"))) int HiddenFunctionForSymbolize(int x) {
  return x * 3 + 1;
}

TEST(SymbolizeTest, NamesHiddenFunctionsFromTheSymbolTable) {
  char name[256];
  auto* address = reinterpret_cast<const char*>(&HiddenFunctionForSymbolize);
  // An address inside the body, not just its first byte, must resolve to the function.
  ASSERT_TRUE(SymbolFromAddress(address + 1, name, sizeof(name) - 1));
  EXPECT_STREQ(name, "platform::(anonymous namespace)::HiddenFunctionForSymbolize(int)");
  std::uintptr_t displacement = 0;
  ASSERT_TRUE(SymbolFromAddress(address + 3, name, sizeof(name) - 1, &displacement));
  EXPECT_EQ(displacement, 3u);
}

}  // namespace
}  // namespace platform
