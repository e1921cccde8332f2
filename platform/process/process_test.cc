/*
 * Exercises the process functions against the live system: it starts /bin/sh and /bin/sleep, so
 * both must exist, and reads /proc through the shell. Spawned programs are followed from start to
 * wait, and the shell's own report of its open descriptors shows what it inherited. Failure cases
 * check the last error as well as the result.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/process/library.h"
#include "platform/text/utf_conversions.h"

namespace platform::process {
namespace {

using ipc::CloseHandle;
using ipc::CreateEvent;
using ipc::kErrorTimeout;

TEST(Process, IdsAndLibraryFunctions) {
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(LoadLibraryFunction(u"libc.so.6", "getpid"), nullptr);
  EXPECT_EQ(LoadLibraryFunction(u"libc.so.6", "no_such_function_here"), nullptr);
  EXPECT_EQ(LoadLibraryFunction(u"libnot-there.so", "getpid"), nullptr);
  EXPECT_FALSE(IsThreadInLoaderLock());
}

// The cases cover blanks inside quotes, an empty argument, escaped quotes, and backslashes before
// a closing quote and before an ordinary character. In the fourth, two backslashes before the
// quote give one backslash and let the quote close.
TEST(Process, SplitsQuotedCommandLines) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> arguments;
  } cases[] = {
      {u"a b\tc", {u"a", u"b", u"c"}},
      {u"\"a b\" \"\"", {u"a b", u""}},
      {u"\"say \\\"hi\\\"\"", {u"say \"hi\""}},
      {u"\"C:\\dir with blank\\\\\"", {u"C:\\dir with blank\\"}},
      {u"a\\\\b c", {u"a\\\\b", u"c"}},
      {u"  ", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << text::Utf16ToUtf8Lossy(c.line);
}

TEST(Process, SpawnInheritsExactlyTheListedHandles) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const Handle event = CreateEvent();
  // Opened without close-on-exec, so only the closing step in SpawnProcess can keep it from the
  // shell.
  const int stray = open("/dev/null", O_RDONLY);  // inheritable, not listed
  ASSERT_GE(stray, 0);
  SpawnHandles spawn;
  spawn.std_input = 0;
  spawn.std_output = output[1];
  spawn.std_error = 2;
  // The event takes number 3. The pipe end is also std_output, so it takes slot 1 and uses up no
  // number.
  spawn.inherited = {event, output[1]};
  EXPECT_EQ(InheritedHandleValue(spawn, 0), 3);
  EXPECT_EQ(InheritedHandleValue(spawn, 1), 1);
  Handle process = kInvalidHandle;
  uint32_t process_id = 0;
  // The shell prints each descriptor that exists among those tried. Descriptor 1 is left out
  // because it is the pipe itself, whose link text varies from run to run.
  ASSERT_TRUE(SpawnProcess(u"/bin/sh",
                           u"sh -c \"for n in 0 2 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && "
                           u"echo $n $(readlink /proc/self/fd/$n); done; exit 4\"",
                           spawn, &process, &process_id));
  // This process's write end must be closed before the loop below, or read would never report the
  // end of the pipe.
  close(output[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  close(output[0]);
  int exit_code = 0;
  ASSERT_TRUE(WaitForProcess(process, 5000, &exit_code));
  EXPECT_EQ(exit_code, 4);
  EXPECT_EQ(ProcessIdOf(process), 0u);  // a reaped process has no id left
  // Standard input and error were not listed, so the program got /dev/null.
  EXPECT_EQ(text, "0 /dev/null\n2 /dev/null\n3 anon_inode:[eventfd]\n");
  CloseHandle(process);
  CloseHandle(event);
  close(stray);
}

TEST(Process, NeverSearchesTheProgramPath) {
  Handle process;
  uint32_t process_id;
  // The relative name is refused before anything is started; the absolute one below passes that
  // check and fails when the system cannot find the file.
  EXPECT_FALSE(SpawnProcess(u"sh", u"sh -c true", {}, &process, &process_id));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(SpawnProcess(u"/nonexistent/program", u"x", {}, &process, &process_id));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST(Process, HandlesIdsTerminationAndMemoryReads) {
  const Handle self = OpenOwnProcess();
  ASSERT_NE(self, kInvalidHandle);
  EXPECT_EQ(ProcessIdOf(self), static_cast<uint32_t>(getpid()));
  CloseHandle(self);

  Handle process;
  uint32_t process_id;
  ASSERT_TRUE(SpawnProcess(u"/bin/sleep", u"sleep 30", {}, &process, &process_id));
  EXPECT_EQ(ProcessIdOf(process), process_id);
  int exit_code = 0;
  // The program sleeps for 30 seconds, so a 10 ms wait has to time out.
  EXPECT_FALSE(WaitForProcess(process, 10, &exit_code));
  EXPECT_EQ(GetLastError(), kErrorTimeout);
  ASSERT_TRUE(TerminateProcess(process));
  ASSERT_TRUE(WaitForProcess(process, 5000, &exit_code));
  // SIGKILL is 9, so the expected value is 137.
  EXPECT_EQ(exit_code, 128 + SIGKILL);
  CloseHandle(process);

  EXPECT_TRUE(AllowMemoryReadsBy(static_cast<uint32_t>(getpid())));
}

}  // namespace
}  // namespace platform::process
