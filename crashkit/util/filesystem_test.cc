/*
 * Exercises the path queries, removal, DirectoryReader and ScopedRemoveFile on real files in a
 * temporary directory. Most tests first call MakeTree, which lays out files, folders and one link
 * of each kind, then compare results and the captured log text. POSIX calls set up the tree
 * through temp_.Native, while the code under test gets the same places through Path.
 */
#include "crashkit/util/filesystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashkit/util/directory_reader.h"
#include "crashkit/util/scoped_remove_file.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"

namespace crashkit {
namespace {

using minibase_testing::FileExists;
using minibase_testing::StderrCapture;
using minibase_testing::WriteFileBytes;
using ::testing::HasSubstr;

class FilesystemTest : public ::testing::Test {
 protected:
  // Converts to the UTF-16 form that base::FilePath holds; name is relative to the temporary
  // directory.
  base::FilePath Path(const char* name) const {
    return temp_.path().Append(base::Utf8ToUtf16Lossy(name));
  }
  // Builds file (5 bytes), dir/a (3), dir/sub/b (5), a link to dir beside it and a link to file
  // inside it. Parents are made before their contents. A failing ASSERT here returns from this
  // helper only, not from the calling test.
  void MakeTree() {
    ASSERT_EQ(mkdir(temp_.Native("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(temp_.Native("dir/sub").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileBytes(temp_.Native("file"), "12345"));
    ASSERT_TRUE(WriteFileBytes(temp_.Native("dir/a"), "abc"));
    ASSERT_TRUE(WriteFileBytes(temp_.Native("dir/sub/b"), "defgh"));
    ASSERT_EQ(symlink(temp_.Native("dir").c_str(), temp_.Native("dirlink").c_str()), 0);
    ASSERT_EQ(symlink(temp_.Native("file").c_str(), temp_.Native("dir/filelink").c_str()), 0);
  }
  // gtest builds a new fixture for each test, so no test sees another's files.
  minibase_testing::ScopedTempDir temp_;
  minibase_testing::LogDestinationScope log_to_stderr_;
};

TEST_F(FilesystemTest, FileTimeToTimespec) {
  struct Case {
    uint64_t file_time;
    time_t seconds;
    long nanoseconds;
  } cases[] = {
      {116444736000000000ULL, 0, 0},
      {116444736000000001ULL, 0, 100},
      {116444736000000000ULL + 15 * 10000000ULL + 9999999, 15, 999999900},
      {0, -11644473600LL, 0},
  };
  // The rows cover the 1970 epoch itself, one tick after it (100 ns), the last tick of a second,
  // and the 1601 origin, which lies before 1970 and so is negative.
  for (const Case& c : cases) {
    timespec t = FileTimeToTimespec(c.file_time);
    EXPECT_EQ(t.tv_sec, c.seconds);
    EXPECT_EQ(t.tv_nsec, c.nanoseconds);
  }
}

TEST_F(FilesystemTest, KindsOfEntries) {
  MakeTree();
  struct Case {
    const char* name;
    bool directory;
    bool directory_with_links;
    bool regular;
  } cases[] = {
      {"dir", true, true, false},
      {"dirlink", false, true, false},
      {"file", false, false, true},
      {"dir/filelink", false, false, false},
  };
  // dirlink is a directory only when links are allowed, and dir/filelink is none of the three,
  // because a link does not count as a regular file.
  for (const Case& c : cases) {
    EXPECT_EQ(IsDirectory(Path(c.name), false), c.directory) << c.name;
    EXPECT_EQ(IsDirectory(Path(c.name), true), c.directory_with_links) << c.name;
    EXPECT_EQ(IsRegularFile(Path(c.name)), c.regular) << c.name;
  }
  StderrCapture capture;
  // A missing path is also "not regular", but unlike the rows above it leaves a log line with the
  // system error.
  EXPECT_FALSE(IsRegularFile(Path("missing")));
  EXPECT_THAT(capture.Stop(), HasSubstr("] GetFileAttributes " + temp_.native() +
                                        "/missing: No such file or directory (2)\n"));
}

TEST_F(FilesystemTest, Sizes) {
  MakeTree();
  EXPECT_EQ(GetFileSize(Path("file")), 5u);
  EXPECT_EQ(GetFileSize(Path("dir")), 0u);
  // dir/a gives 3 and dir/sub/b gives 5.
  EXPECT_EQ(GetDirectorySize(Path("dir")), 8u);  // the link counts nothing
  // A link is refused as the starting point too, not just below it.
  EXPECT_EQ(GetDirectorySize(Path("dirlink")), 0u);
  EXPECT_EQ(GetDirectorySize(Path("file")), 0u);
  StderrCapture capture;
  EXPECT_EQ(GetFileSize(Path("missing")), 0u);
  EXPECT_THAT(capture.Stop(), HasSubstr("GetFileAttributes"));
}

TEST_F(FilesystemTest, ModificationTime) {
  MakeTree();
  // Taken after the tree is made; the 60 seconds below leave room for clock granularity and a slow
  // run.
  const time_t now = time(nullptr);
  for (const char* name : {"file", "dir", "dirlink"}) {
    timespec t{};
    EXPECT_TRUE(FileModificationTime(Path(name), &t)) << name;
    EXPECT_LE(std::abs(static_cast<long>(t.tv_sec - now)), 60) << name;
  }
  StderrCapture capture;
  timespec t{};
  EXPECT_FALSE(FileModificationTime(Path("missing"), &t));
  // A substring match is needed because the directory test inside FileModificationTime logs its
  // own line first.
  EXPECT_THAT(capture.Stop(),
              HasSubstr("] CreateFile " + temp_.native() + "/missing: No such file"));
}

TEST_F(FilesystemTest, Removal) {
  MakeTree();
  EXPECT_TRUE(LoggingRemoveFile(Path("dirlink")));  // the link, not the folder
  EXPECT_FALSE(FileExists(temp_.Native("dirlink")));
  EXPECT_TRUE(FileExists(temp_.Native("dir/a")));
  // Puts the link back so that the refusal below has something to refuse.
  ASSERT_EQ(symlink(temp_.Native("dir").c_str(), temp_.Native("dirlink").c_str()), 0);
  {
    StderrCapture capture;
    EXPECT_FALSE(LoggingRemoveDirectory(Path("dirlink")));
    EXPECT_THAT(capture.Stop(), HasSubstr("] Not a directory " + temp_.native() + "/dirlink\n"));
  }
  {
    StderrCapture capture;
    // dir still holds entries, and the removal does not recurse.
    EXPECT_FALSE(LoggingRemoveDirectory(Path("dir")));
    EXPECT_THAT(capture.Stop(),
                HasSubstr("] RemoveDirectory " + temp_.native() + "/dir: Directory not empty"));
  }
  {
    StderrCapture capture;
    // A real directory lacks the reparse bit, so it goes to DeleteFile, which fails on it.
    EXPECT_FALSE(LoggingRemoveFile(Path("dir")));
    EXPECT_THAT(capture.Stop(),
                HasSubstr("] DeleteFile " + temp_.native() + "/dir: Is a directory"));
  }
  // The file goes first, since sub can be removed only once it is empty.
  EXPECT_TRUE(LoggingRemoveFile(Path("dir/sub/b")));
  EXPECT_TRUE(LoggingRemoveDirectory(Path("dir/sub")));
  EXPECT_FALSE(FileExists(temp_.Native("dir/sub")));
}

TEST_F(FilesystemTest, DirectoryReader) {
  MakeTree();
  DirectoryReader reader;
  ASSERT_TRUE(reader.Open(Path("dir")));
  std::set<std::u16string> names;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) names.insert(name.value());
  // A set, because the order of entries is not part of the contract; it also shows that "." and
  // ".." are not reported and that a link is listed by its own name.
  EXPECT_EQ(names, (std::set<std::u16string>{u"a", u"sub", u"filelink"}));
  // Asking again after the end gives the same answer.
  EXPECT_EQ(reader.NextFile(&name), DirectoryReader::Result::kNoMoreFiles);

  ASSERT_EQ(mkdir(temp_.Native("empty").c_str(), 0700), 0);
  // The same reader is opened again without an explicit close.
  ASSERT_TRUE(reader.Open(Path("empty")));
  EXPECT_EQ(reader.NextFile(&name), DirectoryReader::Result::kNoMoreFiles);

  StderrCapture capture;
  EXPECT_FALSE(reader.Open(base::FilePath()));
  EXPECT_FALSE(reader.Open(Path("missing")));
  // After a failed Open the reader reports an error, not an empty directory.
  EXPECT_EQ(reader.NextFile(&name), DirectoryReader::Result::kError);
  std::string log = capture.Stop();
  EXPECT_THAT(log, HasSubstr("] Empty directory path\n"));
  EXPECT_THAT(log, HasSubstr("] FindFirstFile: No such file or directory (2)\n"));
}

TEST_F(FilesystemTest, CreatingDirectories) {
  MakeTree();
  EXPECT_TRUE(CreateDirectoryIfNecessary(Path("new")));
  // The second call meets the existing directory and succeeds through EnsureDirectory.
  EXPECT_TRUE(CreateDirectoryIfNecessary(Path("new")));
  EXPECT_TRUE(EnsureDirectory(Path("new")));
  StderrCapture capture;
  // The name is taken by a file, so the complaint comes from EnsureDirectory, not from
  // CreateDirectory.
  EXPECT_FALSE(CreateDirectoryIfNecessary(Path("file")));
  // Only the last component is created, so a missing parent is an error.
  EXPECT_FALSE(CreateDirectoryIfNecessary(Path("no/parent")));
  EXPECT_FALSE(EnsureDirectory(Path("missing")));
  std::string log = capture.Stop();
  EXPECT_THAT(log, HasSubstr("] GetFileAttributes " + temp_.native() + "/file: not a directory\n"));
  EXPECT_THAT(log, HasSubstr("] CreateDirectory " + temp_.native() + "/no/parent: No such file"));
  EXPECT_THAT(log, HasSubstr("] GetFileAttributes " + temp_.native() + "/missing: No such file"));
}

TEST_F(FilesystemTest, ScopedRemoveFile) {
  ASSERT_TRUE(WriteFileBytes(temp_.Native("a"), "x"));
  ASSERT_TRUE(WriteFileBytes(temp_.Native("b"), "x"));
  ASSERT_TRUE(WriteFileBytes(temp_.Native("c"), "x"));
  {
    ScopedRemoveFile remove(Path("a"));
    // Removes a at once and arms for b, which goes when the scope ends.
    remove.reset(Path("b"));
    EXPECT_FALSE(FileExists(temp_.Native("a")));
    EXPECT_TRUE(FileExists(temp_.Native("b")));
  }
  EXPECT_FALSE(FileExists(temp_.Native("b")));
  {
    ScopedRemoveFile remove(Path("c"));
    // Disarmed, so the destructor leaves c in place.
    remove.release();
  }
  EXPECT_TRUE(FileExists(temp_.Native("c")));
}

}  // namespace
}  // namespace crashkit
