/*
 * Runs the files layer against real files in a temporary folder. The tests act through the layer
 * and use plain system calls such as access, symlink and pipe to prepare or check what it can't
 * show by itself. Expected failures are mostly checked together with the last error, which has to
 * be read before another call can replace it.
 */
#include "platform/files/files.h"

#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"
#include "testing/temp_dir.h"

namespace platform::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  std::u16string Path(const std::string& name) const {
    return text::Utf8ToUtf16Lossy(root_ + "/" + name);
  }
  mv_testing::ScopedTempDir temp_;
  // Must stay below temp_: members are initialized in the order of declaration, and this one reads
  // temp_.
  const std::string root_ = temp_.path();
};

TEST_F(FilesTest, BackslashesAreOrdinaryNameCharacters) {
  EXPECT_EQ(NativePath(u"a\\b/c"), "a\\b/c");
  // No folder "y" exists, so the creation would fail if the backslash were taken as a separator.
  Handle named = CreateFile(Path("y\\z"), kGenericWrite, kCreateNew, 0);
  ASSERT_NE(named, kInvalidHandle);
  EXPECT_TRUE(CloseHandle(named));
  EXPECT_EQ(access((root_ + "/y\\z").c_str(), F_OK), 0);
  Handle file = CreateFile(Path("x"), kGenericWrite, kCreateNew, 0);
  ASSERT_NE(file, kInvalidHandle);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(access((root_ + "/x").c_str(), F_OK), 0);
  EXPECT_EQ(CreateFile(Path("x"), kGenericWrite, kCreateNew, 0), kInvalidHandle);
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_EQ(CreateFile(Path("missing"), kGenericRead, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(FilesTest, LocksOfTwoHandlesContend) {
  Handle a = CreateFile(Path("lock"), kGenericRead | kGenericWrite, kOpenAlways, 0);
  // A second open of the same file is needed, because locks belong to the open and not to the
  // file's name.
  Handle b = CreateFile(Path("lock"), kGenericRead | kGenericWrite, kOpenAlways, 0);
  ASSERT_NE(a, kInvalidHandle);
  ASSERT_NE(b, kInvalidHandle);
  EXPECT_TRUE(LockFileEx(a, false, true));
  EXPECT_TRUE(LockFileEx(b, false, true));  // shared with shared
  EXPECT_TRUE(UnlockFileEx(b));
  // The shared lock still held by a is enough to refuse an exclusive one; b gave up its own just
  // before.
  EXPECT_FALSE(LockFileEx(b, true, true));
  EXPECT_EQ(GetLastError(), kErrorLockViolation);
  EXPECT_TRUE(UnlockFileEx(a));
  EXPECT_TRUE(LockFileEx(b, true, true));
  EXPECT_FALSE(LockFileEx(a, false, true));
  CloseHandle(b);  // closing releases the lock
  EXPECT_TRUE(LockFileEx(a, true, true));
  CloseHandle(a);
}

TEST_F(FilesTest, PipeWithoutWriterReadsAsBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the write end closed, the read returns at once instead of waiting for data.
  close(fds[1]);
  char c;
  // Starts at a value other than 0, so the check below proves that a failing ReadFile clears it.
  uint32_t n = 7;
  EXPECT_FALSE(ReadFile(fds[0], &c, 1, &n));
  EXPECT_EQ(GetLastError(), kErrorBrokenPipe);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetFileType(fds[0]), FileType::kPipe);
  close(fds[0]);
}

TEST_F(FilesTest, AttributesDirectoriesAndLinks) {
  ASSERT_TRUE(CreateDirectory(Path("d")));
  EXPECT_FALSE(CreateDirectory(Path("d")));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_FALSE(CreateDirectory(Path("no/such/parent")));
  ASSERT_EQ(symlink((root_ + "/d").c_str(), (root_ + "/dlink").c_str()), 0);
  // The target doesn't exist, so this link must show the reparse bit without the directory bit.
  ASSERT_EQ(symlink((root_ + "/nothing").c_str(), (root_ + "/flink").c_str()), 0);
  EXPECT_EQ(GetFileAttributes(Path("d")), kAttributeDirectory);
  EXPECT_EQ(GetFileAttributes(Path("dlink")), kAttributeDirectory | kAttributeReparsePoint);
  EXPECT_EQ(GetFileAttributes(Path("flink")), kAttributeReparsePoint);
  EXPECT_EQ(GetFileAttributes(Path("none")), kInvalidFileAttributes);
  // A directory opens only with backup semantics.
  EXPECT_EQ(CreateFile(Path("d"), kGenericRead, kOpenExisting, 0), kInvalidHandle);
  Handle dir = CreateFile(Path("d"), kGenericRead, kOpenExisting, kFlagBackupSemantics);
  ASSERT_NE(dir, kInvalidHandle);
  uint64_t time = 0;
  EXPECT_TRUE(GetFileTime(dir, &time));
  // The start of 1970 in 100 ns units since 1601, 11644473600 * 10000000; a result without the
  // epoch shift would be far below it.
  EXPECT_GT(time, 116444736000000000ULL);
  CloseHandle(dir);
  EXPECT_FALSE(DeleteFile(Path("d")));
  EXPECT_TRUE(RemoveDirectory(Path("dlink")));  // removes the link only
  // The folder behind the removed link must still be there.
  EXPECT_EQ(GetFileAttributes(Path("d")), kAttributeDirectory);
  EXPECT_TRUE(DeleteFile(Path("flink")));
  EXPECT_TRUE(RemoveDirectory(Path("d")));
}

TEST_F(FilesTest, SearchListsEveryEntry) {
  for (const char* name : {"a", "b"}) {
    Handle file = CreateFile(Path(name), kGenericWrite, kCreateNew, 0);
    ASSERT_NE(file, kInvalidHandle);
    CloseHandle(file);
  }
  FindData data;
  SearchHandle search = FindFirstFile(Path("*"), &data);
  ASSERT_NE(search, kInvalidSearchHandle);
  // A set, because readdir promises no order; the first name comes from FindFirstFile and must not
  // be lost.
  std::set<std::u16string> names{data.file_name};
  while (FindNextFile(search, &data)) names.insert(data.file_name);
  // Tells a listing that reached its end from one that an error cut short.
  EXPECT_EQ(GetLastError(), kErrorNoMoreFiles);
  EXPECT_TRUE(FindClose(search));
  EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"a", u"b"}));

  // A pattern without a wildcard gives one entry, after which the search is at its end.
  search = FindFirstFile(Path("a"), &data);
  ASSERT_NE(search, kInvalidSearchHandle);
  EXPECT_EQ(data.file_name, u"a");
  EXPECT_EQ(data.reparse_tag, 0u);
  EXPECT_FALSE(FindNextFile(search, &data));
  FindClose(search);
  EXPECT_EQ(FindFirstFile(Path("none/*"), &data), kInvalidSearchHandle);
}

}  // namespace
}  // namespace platform::files
