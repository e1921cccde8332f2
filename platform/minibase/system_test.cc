/*
 * Checks the Linux base layer against values known from elsewhere: errno codes, getpid, glibc's
 * message text and a libc export.
 */
#include "platform/minibase/system.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace platform::minibase {
namespace {

TEST(SystemTest, LastErrorIsPerThread) {
  SetLastError(5);
  // The new thread must start at 0 although this one holds 5, and its EACCES must not reach this
  // one.
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    errno = EACCES;
    EXPECT_EQ(SetLastErrorFromErrno(), static_cast<uint32_t>(EACCES));
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(SystemTest, IdsTimeAndMessages) {
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
  LocalTime now = GetLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LT(now.millisecond, 1000);
  EXPECT_EQ(SystemMessage(ENOENT), u"No such file or directory");
}

TEST(SystemTest, LibraryFunctions) {
  // The cases are a name found, a name missing from a library that loads, and a library that does
  // not load.
  EXPECT_NE(LoadLibraryFunction(u"libc.so.6", "getpid"), nullptr);
  EXPECT_EQ(LoadLibraryFunction(u"libc.so.6", "no_such_function_here"), nullptr);
  EXPECT_EQ(LoadLibraryFunction(u"libnot-there.so", "getpid"), nullptr);
  EXPECT_FALSE(IsThreadInLoaderLock());
}

}  // namespace
}  // namespace platform::minibase
