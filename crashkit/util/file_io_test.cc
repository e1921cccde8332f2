/*
 * Exercises the file functions, the reader and writer classes, the scoped handles and the system
 * helpers against real files, pipes and descriptors. Files are prepared and inspected with test
 * helpers, so a fault in the functions under test cannot hide itself. Messages are compared
 * through StderrCapture, both for their text and for the silence promised by the functions that do
 * not log. Misuse that ends the process is covered by death tests. The expected error texts and
 * numbers are those of a POSIX system.
 */
#include "crashkit/util/file_io.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashkit/util/file_reader.h"
#include "crashkit/util/file_writer.h"
#include "crashkit/util/scoped_handle.h"
#include "crashkit/util/system_helpers.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"

namespace crashkit {
namespace {

using minibase_testing::LogDestinationScope;
using minibase_testing::ReadFileBytes;
using minibase_testing::StderrCapture;
using minibase_testing::WriteFileBytes;
using ::testing::HasSubstr;

// Path and temp_.Native name the same file in two forms: the first for the functions under test,
// the second for the helpers.
class FileIoTest : public ::testing::Test {
 protected:
  base::FilePath Path(const char* name) const {
    return temp_.path().Append(base::Utf8ToUtf16Lossy(name));
  }
  minibase_testing::ScopedTempDir temp_;
  LogDestinationScope log_to_stderr_;
};

TEST_F(FileIoTest, WriteModes) {
  const base::FilePath path = Path("f");
  StderrCapture capture;
  EXPECT_EQ(
      LoggingOpenFileForWrite(path, FileWriteMode::kOpenExisting, FilePermissions::kOwnerOnly),
      kInvalidFileHandle);
  std::string log = capture.Stop();
  EXPECT_THAT(log,
              HasSubstr("] CreateFile " + temp_.native() + "/f: No such file or directory (2)\n"));

  // From here the file exists: kCreateNew has to fail, kOpenAlways has to keep "old", and
  // kCreateAlways has to empty it.
  ASSERT_TRUE(WriteFileBytes(temp_.Native("f"), "old"));
  EXPECT_EQ(OpenFileForReadAndWrite(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly),
            kInvalidFileHandle);
  ScopedFileHANDLE keep(
      OpenFileForReadAndWrite(path, FileWriteMode::kOpenAlways, FilePermissions::kOwnerOnly));
  ASSERT_TRUE(keep.is_valid());
  keep.reset();
  EXPECT_EQ(ReadFileBytes(temp_.Native("f")), "old");
  ScopedFileHANDLE empty(
      LoggingOpenFileForWrite(path, FileWriteMode::kCreateAlways, FilePermissions::kOwnerOnly));
  ASSERT_TRUE(empty.is_valid());
  EXPECT_EQ(ReadFileBytes(temp_.Native("f")), "");
  // A mode outside the enum becomes disposition 0, which the open must refuse.
  EXPECT_EQ(
      OpenFileForReadAndWrite(path, static_cast<FileWriteMode>(9), FilePermissions::kOwnerOnly),
      kInvalidFileHandle);
}

TEST_F(FileIoTest, ReadExactlyReportsShortReads) {
  ASSERT_TRUE(WriteFileBytes(temp_.Native("f"), "abcd"));
  ScopedFileHANDLE file(LoggingOpenFileForRead(Path("f")));
  ASSERT_TRUE(file.is_valid());
  char buffer[10];
  {
    StderrCapture capture;
    EXPECT_FALSE(ReadFileExactly(file.get(), buffer, sizeof(buffer)));
    EXPECT_EQ(capture.Stop(), "");
  }
  // The short read above consumed all four bytes. Without going back to the start, the logged
  // count would be 0 instead of 4.
  ASSERT_EQ(LoggingSeekFile(file.get(), 0, SEEK_SET), 0);
  StderrCapture capture;
  EXPECT_FALSE(LoggingReadFileExactly(file.get(), buffer, sizeof(buffer)));
  EXPECT_THAT(capture.Stop(), HasSubstr("] ReadExactly: expected 10, observed 4\n"));
  // Three bytes from position 1 end exactly at the end of the file, so the read succeeds and the
  // next one gives 0.
  ASSERT_EQ(LoggingSeekFile(file.get(), 1, SEEK_SET), 1);
  EXPECT_TRUE(LoggingReadFileExactly(file.get(), buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "bcd");
  EXPECT_EQ(ReadFile(file.get(), buffer, sizeof(buffer)), 0);  // end of file
}

TEST_F(FileIoTest, PipeWithClosedWriterReadsAsEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  // With the writer closed, the two buffered bytes must still arrive before the end is reported.
  close(fds[1]);
  char buffer[8];
  EXPECT_EQ(ReadFile(fds[0], buffer, sizeof(buffer)), 2);
  EXPECT_EQ(ReadFile(fds[0], buffer, sizeof(buffer)), 0);
  close(fds[0]);
  // A closed descriptor is an error, not an end: only the broken-pipe case may become 0.
  EXPECT_EQ(ReadFile(fds[0], buffer, sizeof(buffer)), -1);
}

TEST_F(FileIoTest, TruncateEmptiesWhateverThePosition) {
  ASSERT_TRUE(WriteFileBytes(temp_.Native("f"), "0123456789"));
  ScopedFileHANDLE file(LoggingOpenFileForReadAndWrite(Path("f"), FileWriteMode::kOpenExisting,
                                                       FilePermissions::kOwnerOnly));
  // A position in the middle shows whether truncation goes back to the start; otherwise "01234"
  // would remain.
  ASSERT_EQ(LoggingSeekFile(file.get(), 5, SEEK_SET), 5);
  EXPECT_TRUE(LoggingTruncateFile(file.get()));
  EXPECT_EQ(ReadFileBytes(temp_.Native("f")), "");
  // The position must be 0 too, or the following write would leave a gap of zero bytes before
  // "ab".
  EXPECT_EQ(LoggingSeekFile(file.get(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(LoggingWriteFile(file.get(), "ab", 2));
  EXPECT_EQ(ReadFileBytes(temp_.Native("f")), "ab");
}

TEST_F(FileIoTest, ReadRestOfFile) {
  // The explicit length of 10 keeps both zero bytes, at which a plain C string would stop. From
  // position 4 the rest is six bytes, beginning with a zero byte.
  ASSERT_TRUE(WriteFileBytes(temp_.Native("f"), std::string("head\0tail\0", 10)));
  ScopedFileHANDLE file(LoggingOpenFileForRead(Path("f")));
  ASSERT_EQ(LoggingSeekFile(file.get(), 4, SEEK_SET), 4);
  EXPECT_EQ(ReadRestOfFileAsString(file.get()), std::string("\0tail\0", 6));
  EXPECT_EQ(ReadRestOfFileAsString(file.get()), "");  // now at the end
}

TEST_F(FileIoTest, NonBlockingLockThatWouldBlockIsSilent) {
  ASSERT_TRUE(WriteFileBytes(temp_.Native("f"), ""));
  // Two separate opens of one file, so that their locks can conflict within a single process.
  ScopedFileHANDLE a(LoggingOpenFileForRead(Path("f")));
  ScopedFileHANDLE b(LoggingOpenFileForRead(Path("f")));
  EXPECT_EQ(LoggingLockFile(a.get(), FileLocking::kExclusive, FileLockingBlocking::kBlocking),
            FileLockingResult::kSuccess);
  StderrCapture capture;
  EXPECT_EQ(LoggingLockFile(b.get(), FileLocking::kShared, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kWouldBlock);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_TRUE(LoggingUnlockFile(a.get()));
  EXPECT_EQ(LoggingLockFile(b.get(), FileLocking::kShared, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kSuccess);
  // Both handles now hold a shared lock at once; only the exclusive one kept the other out.
  EXPECT_EQ(LoggingLockFile(a.get(), FileLocking::kShared, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kSuccess);
  StderrCapture errors;
  // A bad handle is a real failure and must be logged, unlike the lock that would block.
  EXPECT_EQ(
      LoggingLockFile(kInvalidFileHandle, FileLocking::kShared, FileLockingBlocking::kBlocking),
      FileLockingResult::kError);
  EXPECT_THAT(errors.Stop(), HasSubstr("] LockFileEx: Bad file descriptor (9)\n"));
}

TEST_F(FileIoTest, ReaderAndWriter) {
  FileWriter writer;
  ASSERT_TRUE(writer.Open(Path("w"), FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly));
  // The empty piece in the middle must neither fail nor end the sequence; the file then holds
  // "abcde".
  std::vector<WritableIoVec> iovecs = {{"ab", 2}, {"", 0}, {"cde", 3}};
  EXPECT_TRUE(writer.WriteIoVec(&iovecs));
  std::vector<WritableIoVec> none;
  {
    StderrCapture capture;
    // A list without pieces is refused, although a piece of zero length is accepted.
    EXPECT_FALSE(writer.WriteIoVec(&none));
    EXPECT_THAT(capture.Stop(), HasSubstr("] WriteIoVec(): no iovecs\n"));
  }
  // Seeking back overwrites a single byte in place, giving "aBcde" without shortening the file.
  EXPECT_EQ(writer.Seek(1, SEEK_SET), 1);
  EXPECT_TRUE(writer.Write("B", 1));
  writer.Close();
  FileReader reader;
  ASSERT_TRUE(reader.Open(Path("w")));
  char buffer[5];
  EXPECT_TRUE(reader.ReadExactly(buffer, 5));
  EXPECT_EQ(std::string(buffer, 5), "aBcde");
  EXPECT_EQ(reader.Read(buffer, 5), 0);
  EXPECT_TRUE(reader.SeekSet(2));
  // Read may return fewer bytes than asked: from position 2 only three of the five are left, where
  // ReadExactly would fail.
  EXPECT_EQ(reader.Read(buffer, 5), 3);
}

TEST_F(FileIoTest, ProgrammingErrorsEndTheProcess) {
  // EXPECT_DEATH runs its statement in a child process, so the misuse does not touch this one.
  // Here the second Open would replace a file that is still open.
  EXPECT_DEATH(
      {
        FileReader reader;
        WriteFileBytes(temp_.Native("r"), "x");
        reader.Open(Path("r"));
        reader.Open(Path("r"));
      },
      "Check failed: !file_.is_valid\\(\\)\\. ");
  EXPECT_DEATH(
      {
        FileWriter writer;
        writer.Close();
      },
      "Check failed: file_.is_valid\\(\\)\\. ");
  EXPECT_DEATH({ CheckedCloseFile(kInvalidFileHandle); },
               "CloseHandle: Bad file descriptor \\(9\\)\n.*Check failed: "
               "LoggingCloseFile\\(file\\)\\. ");
  // Resetting to the value already held would close the descriptor and then keep its number, so it
  // is refused.
  EXPECT_DEATH(
      {
        int fd = dup(0);
        ScopedFileHANDLE handle(fd);
        handle.reset(fd);
      },
      "Check failed: value == Traits::InvalidValue\\(\\) \\|\\| value != "
      "value_");
  // The number is meant to belong to no open descriptor, so the close in the destructor fails. For
  // these handle types a failed close ends the process.
  EXPECT_DEATH({ ScopedKernelHANDLE handle(987654); },
               "Check failed: CloseHandle\\(handle\\)\\. "
               "CloseHandle: Bad file descriptor");
  EXPECT_DEATH({ ScopedSearchHANDLE search(0); },
               "Check failed: FindClose\\(handle\\)\\. "
               "FindClose: Bad file descriptor");
  // Bit 40 does not fit into 32 bits; the conversion must stop rather than cut the value.
  EXPECT_DEATH({ HandleToInt32(platform::files::Handle{1} << 40); }, "Check failed: ");
}

TEST_F(FileIoTest, HandleIntegersAndSystemFunctions) {
  EXPECT_EQ(HandleToInt32(-1), -1);
  EXPECT_EQ(HandleToInt32(0x7FFFFFFF), 0x7FFFFFFF);
  EXPECT_EQ(Int32ToHandle(-1), platform::files::kInvalidHandle);
  EXPECT_EQ(Int32ToHandle(HandleToInt32(1234)), 1234);
  EXPECT_FALSE(IsThreadInLoaderLock());
  void* plain = LoadSystemFunction(u"libc.so.6", "getpid");
  EXPECT_NE(plain, nullptr);
  // A leading "::" before the function name is accepted and gives the same address; a third colon
  // makes the lookup fail.
  EXPECT_EQ(LoadSystemFunction(u"libc.so.6", "::getpid"), plain);
  EXPECT_EQ(LoadSystemFunction(u"libc.so.6", ":::getpid"), nullptr);
  EXPECT_EQ(LoadSystemFunction(u"libmissing.so.9", "getpid"), nullptr);
}

}  // namespace
}  // namespace crashkit
