/*
 * Runs the folder, task memory, graphics adapter and process access functions against a real Linux
 * system, using temporary folders, a child process and deliberately unmapped memory. The adapter
 * tests build a small imitation of the kernel's device folder and point the system provider at it.
 * The environment and the device root belong to the whole process, so a test that depends on one
 * sets it before calling the code. Steps that would disturb the test program itself run in a
 * child, which reports through its exit code.
 */
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/crash/folders.h"
#include "platform/crash/gpu_adapters.h"
#include "platform/crash/process_access.h"
#include "platform/crash/task_memory.h"
#include "platform/text/utf_conversions.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace platform::crash {
namespace {

std::string Narrow(const std::u16string& text) { return text::Utf16ToUtf8Lossy(text); }
std::u16string Wide(const std::string& text) { return text::Utf8ToUtf16Lossy(text); }

TEST(Folders, LocalAppDataFromTheEnvironment) {
  struct Case {
    const char* data_home;  // null: unset
    const char* home;
    std::string expected;
  };
  // An absolute XDG_DATA_HOME is used as it stands, with nothing appended. A relative or unset one
  // is passed over in favour of HOME plus "/.local/share".
  const Case cases[] = {
      {"/data/home", "/home/u", "/data/home"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/v", "/home/v/.local/share"},
  };
  // Both variables are settled for each case, so none inherits a value from the case before.
  for (const Case& c : cases) {
    if (c.data_home)
      setenv("XDG_DATA_HOME", c.data_home, 1);
    else
      unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    std::u16string path;
    EXPECT_EQ(GetLocalAppDataFolder(&path), 0);
    EXPECT_EQ(Narrow(path), c.expected);
  }
}

TEST(Folders, TempPathEndsWithASeparatorAndFits) {
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(Narrow(GetTempPath(261)), "/var/tmp/");
  // "/var/tmp/" is 9 characters long, and a limit of 9 leaves no room for a terminator.
  EXPECT_EQ(Narrow(GetTempPath(9)), "");
  setenv("TMPDIR", "not/absolute", 1);
  EXPECT_EQ(Narrow(GetTempPath(261)), "/tmp/");
}

TEST(Folders, CreatesMissingParentsPrivately) {
  mv_testing::ScopedTempDir dir;
  const std::string deep = dir.path() + "/a/b\\c";
  EXPECT_EQ(CreateDirectoryTree(Wide(deep)), 0u);
  struct stat info;
  // "\\" is an ordinary name character: "b\\c" is one folder.
  ASSERT_EQ(stat((dir.path() + "/a/b\\c").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The process's umask can only take bits away from the 0700 given to mkdir, so group and others
  // never get access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(CreateDirectoryTree(Wide(deep)), kDirectoryExists);
  ASSERT_TRUE(mv_testing::WriteFile(dir.Join("file"), "x"));
  EXPECT_EQ(CreateDirectoryTree(Wide(dir.Join("file"))), static_cast<uint32_t>(ENOTDIR));
  // The walk reaches "file" as a parent, finds the name taken by something that is not a
  // directory, and stops there with ENOTDIR.
  EXPECT_EQ(CreateDirectoryTree(Wide(dir.Join("file/below"))), static_cast<uint32_t>(ENOTDIR));
}

TEST(Folders, ReopensStandardErrorForAppending) {
  mv_testing::ScopedTempDir dir;
  const std::string file = dir.Join("err.log");
  ASSERT_TRUE(mv_testing::WriteFile(file, "before\n"));
  // Redirecting standard error lasts for the rest of a process, so it happens in a child to keep
  // the test program's own output in place. Exit codes 1 and 2 tell which call went wrong.
  const auto result = mv_testing::RunInChildProcess([&] {
    // The parent folder is missing and is not created by the call, so the open has to fail.
    if (ReopenStandardErrorForAppend(Wide(dir.Join("missing/err.log")))) return 1;
    if (!ReopenStandardErrorForAppend(Wide(file))) return 2;
    fprintf(stderr, "after\n");
    fflush(stderr);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0);
  // The old line must survive, which shows that the file was appended to and not truncated.
  EXPECT_EQ(mv_testing::ReadFile(file), "before\nafter\n");
}

TEST(Folders, ModuleFileOfAnAddress) {
  std::u16string path;
  // The test program contains GetTempPath itself, so the module found is the test executable. The
  // expected path goes through realpath too, because the function resolves links.
  ASSERT_TRUE(GetModuleFileNameForAddress(reinterpret_cast<const void*>(&GetTempPath), &path));
  char resolved[4096];
  ASSERT_NE(realpath(mv_testing::SelfExecutable().c_str(), resolved), nullptr);
  EXPECT_EQ(Narrow(path), resolved);
}

TEST(TaskMemory, InjectedFailuresThenSuccess) {
  // A request for zero bytes still yields a pointer, so null is left to mean failure.
  void* zero = TaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  TaskMemFree(zero);
  TaskMemFree(nullptr);
  // The arguments let one allocation through and then fail two; the fourth call succeeds again.
  SetTaskMemAllocFailuresForTesting(1, 2);
  void* first = TaskMemAlloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(TaskMemAlloc(8), nullptr);
  EXPECT_EQ(TaskMemAlloc(8), nullptr);
  void* later = TaskMemAlloc(8);
  EXPECT_NE(later, nullptr);
  TaskMemFree(first);
  TaskMemFree(later);
}

// Gives each test an empty device root of its own. Since the root is process-wide, it has to be
// set before a factory is created.
class SysfsGpu : public ::testing::Test {
 protected:
  void SetUp() override { SetGpuDeviceRootForTesting(dir_.path()); }
  void TearDown() override { SetGpuDeviceRootForTesting(""); }
  // Writes the files GetDesc reads, each value ending in a newline as in the kernel's files. The
  // extra PCI_ID line checks that only the DRIVER line ends up in the name. A failed ASSERT here
  // leaves this helper only, and the calling test goes on.
  void AddCard(const std::string& name, const std::string& vendor, const std::string& device,
               const std::string& driver) {
    const std::string at = dir_.Join(name) + "/device";
    ASSERT_EQ(CreateDirectoryTree(Wide(at)), 0u);
    ASSERT_TRUE(mv_testing::WriteFile(at + "/vendor", vendor + "\n"));
    ASSERT_TRUE(mv_testing::WriteFile(at + "/device", device + "\n"));
    ASSERT_TRUE(mv_testing::WriteFile(at + "/uevent", "DRIVER=" + driver + "\nPCI_ID=x\n"));
  }
  mv_testing::ScopedTempDir dir_;
};

TEST_F(SysfsGpu, ListsCardsInNumberOrderAndSkipsConnectors) {
  // card10 is made first and also sorts first as text, so only ordering by number puts card2 at
  // index 0.
  AddCard("card10", "0x8086", "0x56a0", "i915");
  AddCard("card2", "0x1002", "0x73bf", "amdgpu");
  ASSERT_TRUE(
      mv_testing::WriteFile(dir_.Join("card2/device/mem_info_vram_total"), "17163091968\n"));
  // A connector sits beside its card in the same folder. Index 2 being null below shows that it
  // was not taken for a third device.
  ASSERT_EQ(CreateDirectoryTree(Wide(dir_.Join("card2-HDMI-A-1"))), 0u);
  auto factory = SystemGpuAdapterProvider().CreateFactory();
  ASSERT_NE(factory, nullptr);
  auto first = factory->EnumAdapters(0);
  auto second = factory->EnumAdapters(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(factory->EnumAdapters(2), nullptr);
  GpuAdapterDesc desc;
  ASSERT_TRUE(first->GetDesc(&desc));
  EXPECT_EQ(Narrow(desc.description), "amdgpu 1002:73bf");
  EXPECT_EQ(desc.vendor_id, 0x1002u);
  EXPECT_EQ(desc.device_id, 0x73bfu);
  // The size does not fit in 32 bits, so this also catches a value cut short on the way.
  EXPECT_EQ(desc.dedicated_video_memory, 17163091968u);
  // The same desc is used again. GetDesc starts from a fresh one, so card2's memory size does not
  // carry over to card10, which has no such file.
  ASSERT_TRUE(second->GetDesc(&desc));
  EXPECT_EQ(Narrow(desc.description), "i915 8086:56a0");
  uint64_t version = 0;
  EXPECT_FALSE(first->GetUserModeDriverVersion(&version));
}

TEST_F(SysfsGpu, NoDeviceFolderMeansNoAdapters) {
  // A root that does not exist counts as a machine without adapters: the factory is there, and its
  // list is empty.
  SetGpuDeviceRootForTesting(dir_.Join("absent"));
  auto factory = SystemGpuAdapterProvider().CreateFactory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->EnumAdapters(0), nullptr);
}

TEST(ProcessAccess, ReadsWritesAndDuplicatesInAChild) {
  // Static storage has the same address in parent and child after the fork, though each then has
  // its own copy. volatile makes the child load the value from memory again after the parent has
  // changed it.
  static volatile uint64_t shared_value = 0x1122334455667788;
  // Created before the fork, so the child inherits it under the same descriptor number, which the
  // parent later passes to DuplicateHandleFromProcess.
  const int event = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Waits until the parent has changed the value, then reports it.
    char byte;
    // Blocks until the parent writes its byte, which it does after changing the value and adding
    // to the event.
    if (read(ready[0], &byte, 1) != 1) _exit(10);
    uint64_t count = 0;
    if (read(event, &count, sizeof(count)) != sizeof(count)) _exit(11);
    // Codes 10, 11 and 12 tell a failed pipe read, a failed event read and wrong values apart.
    // _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(shared_value == 0x0102030405060708 && count == 5 ? 0 : 12);
  }
  const Handle process = static_cast<Handle>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(process, 0);
  uint64_t seen = 0;
  ASSERT_TRUE(
      ReadProcessMemory(process, reinterpret_cast<uint64_t>(&shared_value), &seen, sizeof(seen)));
  EXPECT_EQ(seen, 0x1122334455667788u);
  const uint64_t changed = 0x0102030405060708;
  EXPECT_TRUE(WriteProcessMemory(process, reinterpret_cast<uint64_t>(&shared_value), &changed,
                                 sizeof(changed)));
  // Address 8 lies in the lowest page, which is normally not mapped, so nothing can be read.
  EXPECT_FALSE(ReadProcessMemory(process, 8, &seen, sizeof(seen)));
  const Handle copy = DuplicateHandleFromProcess(process, event);
  ASSERT_NE(copy, kInvalidHandle);
  EXPECT_EQ(DuplicateHandleFromProcess(process, 100000), kInvalidHandle);
  const uint64_t five = 5;
  // A write adds to the event's counter, so the child must read exactly 5.
  ASSERT_EQ(write(static_cast<int>(copy), &five, sizeof(five)), 8);
  close(static_cast<int>(copy));
  close(event);  // The child's count now comes only through the copy.
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(static_cast<int>(process));
  // The id survives the trip through a handle, and an invalid handle gives 0.
  EXPECT_EQ(GetThreadId(ThreadHandleFromId(1234)), 1234u);
  EXPECT_EQ(GetThreadId(kInvalidHandle), 0u);
}

// A read that runs into an unmapped page keeps what came before it; one
// that starts there gets nothing.
TEST(ProcessAccess, PartialReadStopsAtTheFirstUnreadablePage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* memory = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  memset(memory, 'm', page);
  // Leaves a hole right after the first page, so the place where reading must stop is known
  // exactly.
  ASSERT_EQ(munmap(memory + page, page), 0);
  const Handle self = static_cast<Handle>(syscall(SYS_pidfd_open, getpid(), 0));
  ASSERT_GE(self, 0);
  std::string copy(2 * page, '\0');
  // Starts at a value no read here produces, so an output that was never set would be noticed.
  size_t read = 99;
  const uint64_t start = reinterpret_cast<uint64_t>(memory);
  // Starts 10 bytes before the hole and asks for 100. With a count to report through, the 10 bytes
  // that were read count as success.
  ASSERT_TRUE(ReadProcessMemory(self, start + page - 10, copy.data(), 100, &read));
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(copy.substr(0, 10), std::string(10, 'm'));
  EXPECT_FALSE(ReadProcessMemory(self, start, copy.data(), copy.size()));  // all or nothing
  EXPECT_FALSE(ReadProcessMemory(self, start + page, copy.data(), 16, &read));
  EXPECT_EQ(read, 0u);
  // A read of no bytes succeeds even at an unmapped address, because no memory is touched.
  EXPECT_TRUE(ReadProcessMemory(self, start + page, copy.data(), 0, &read));
  EXPECT_FALSE(ReadProcessMemory(kInvalidHandle, start, copy.data(), 16, &read));
  close(static_cast<int>(self));
  munmap(memory, page);
}

}  // namespace
}  // namespace platform::crash
