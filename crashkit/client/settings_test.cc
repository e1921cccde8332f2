/*
 * Checks Settings against real files in a temporary directory, comparing their raw bytes with
 * records assembled by hand. Tests plant a file, run Initialize and some operations, then read the
 * file back to see what was kept, replaced or left alone. Log output is captured where the
 * message, or its absence, is part of the expected behaviour.
 */
#include "crashkit/client/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minibase/base/test_helpers.h"

namespace crashkit {
namespace {

using minibase_testing::ReadFileBytes;
using minibase_testing::StderrCapture;
using minibase_testing::WriteFileBytes;
using ::testing::HasSubstr;

// Copies the value as it lies in memory, which matches the file's byte order on a little-endian
// machine.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Builds the layout without using Settings::Data, so a change of that struct is noticed. The
// fields take 4 + 4 + 4 + 4 + 8 = 24 bytes, and a 16-byte client id makes 40.
std::string Record(uint32_t magic, uint32_t version, uint32_t options, int64_t time,
                   const std::string& client_id) {
  return Le32(magic) + Le32(version) + Le32(options) + Le32(0) + Le64(time) + client_id;
}

UUID UuidFromBytes(const std::string& bytes) {
  UUID uuid;
  uuid.InitializeFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()));
  return uuid;
}

// Exactly 16 characters, the size of a UUID; readable bytes make it easy to see whether an id
// survived.
const std::string kClientBytes = "0123456789abcdef";

class SettingsTest : public ::testing::Test {
 protected:
  // Both functions name the same file, once for direct file access and once for Settings.
  std::string native() const { return temp_.Native("settings.dat"); }
  base::FilePath path() const { return temp_.path().Append(u"settings.dat"); }
  minibase_testing::ScopedTempDir temp_;
  minibase_testing::LogDestinationScope log_to_stderr_;
};

TEST_F(SettingsTest, FirstInitializeWritesAFreshRecord) {
  Settings settings;
  {
    StderrCapture capture;
    ASSERT_TRUE(settings.Initialize(path()));
    EXPECT_EQ(capture.Stop(), "");  // a missing file is no error
  }
  const std::string bytes = ReadFileBytes(native());
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes.substr(0, 24), Record(0x43506473, 1, 0, 0, "").substr(0, 24));
  EXPECT_EQ(bytes.substr(0, 4), "sdPC");
  UUID client_id;
  ASSERT_TRUE(settings.GetClientId(&client_id));
  EXPECT_EQ(client_id, UuidFromBytes(bytes.substr(24)));
  // In the 8-4-4-4-12 text form, index 14 is the first digit of the third group, which holds the
  // UUID version; 4 marks a random one.
  EXPECT_EQ(client_id.ToText()[14], '4');
  // Starts as true so that the check below fails if the getter leaves the variable unset.
  bool enabled = true;
  ASSERT_TRUE(settings.GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);

  Settings again;  // a second process opening the same file
  ASSERT_TRUE(again.Initialize(path()));
  UUID same;
  ASSERT_TRUE(again.GetClientId(&same));
  EXPECT_EQ(same, client_id);
}

TEST_F(SettingsTest, UpdatesKeepTheOtherFields) {
  // The time 77 and the known id are planted so that an update which rebuilt the record instead of
  // editing it would show.
  ASSERT_TRUE(WriteFileBytes(native(), Record(0x43506473, 1, 0, 77, kClientBytes)));
  Settings settings;
  ASSERT_TRUE(settings.Initialize(path()));
  ASSERT_TRUE(settings.SetUploadsEnabled(true));
  EXPECT_EQ(ReadFileBytes(native()), Record(0x43506473, 1, 1, 77, kClientBytes));
  ASSERT_TRUE(settings.SetLastUploadAttemptTime(1700000000));
  EXPECT_EQ(ReadFileBytes(native()), Record(0x43506473, 1, 1, 1700000000, kClientBytes));
  ASSERT_TRUE(settings.SetUploadsEnabled(false));
  EXPECT_EQ(ReadFileBytes(native()), Record(0x43506473, 1, 0, 1700000000, kClientBytes));
  time_t time = 0;
  ASSERT_TRUE(settings.GetLastUploadAttemptTime(&time));
  EXPECT_EQ(time, 1700000000);
}

TEST_F(SettingsTest, LongerFileIsReadFromItsStartAndCutByTheNextWrite) {
  // 45 bytes on disk: reading takes the first 40, and Initialize leaves the tail because the
  // record is valid. The update then truncates before writing, which removes "extra".
  ASSERT_TRUE(WriteFileBytes(native(), Record(0x43506473, 1, 0, 5, kClientBytes) + "extra"));
  Settings settings;
  ASSERT_TRUE(settings.Initialize(path()));
  UUID client_id;
  ASSERT_TRUE(settings.GetClientId(&client_id));
  EXPECT_EQ(client_id, UuidFromBytes(kClientBytes));
  ASSERT_TRUE(settings.SetUploadsEnabled(true));
  EXPECT_EQ(ReadFileBytes(native()), Record(0x43506473, 1, 1, 5, kClientBytes));
}

// The damaged records that are long enough carry options 1 and time 5, so zeros in the result
// prove a reset and not a partial repair. The expected 1129342067 is the magic 0x43506473 in
// decimal, as the log prints it. An empty message matches any log.
TEST_F(SettingsTest, DamagedFilesAreReplacedByAFreshRecord) {
  const std::string valid = Record(0x43506473, 1, 1, 5, kClientBytes);
  struct Case {
    const char* name;
    std::string contents;
    const char* message;
  } cases[] = {
      {"empty", "", ""},
      {"39 bytes", valid.substr(0, 39), "ReadExactly: expected 40, observed 39"},
      {"wrong magic", Record(0x12345678, 1, 1, 5, kClientBytes),
       "Settings magic is not 1129342067\n"},
      {"version 0", Record(0x43506473, 0, 1, 5, kClientBytes), "Settings version is not 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(native(), c.contents));
    Settings settings;
    StderrCapture capture;
    ASSERT_TRUE(settings.Initialize(path()));
    EXPECT_THAT(capture.Stop(), HasSubstr(c.message));
    const std::string bytes = ReadFileBytes(native());
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(0, 24), Record(0x43506473, 1, 0, 0, "").substr(0, 24));
    // A new id shows that nothing of the damaged record was carried over.
    EXPECT_NE(bytes.substr(24), kClientBytes);
  }
}

TEST_F(SettingsTest, ReaderRepairsADamagedFileUnderTheExclusiveLock) {
  Settings settings;
  ASSERT_TRUE(settings.Initialize(path()));
  // Damages the file after a successful Initialize, so the getter is what finds it. It reads 7
  // bytes, gives up the shared lock, reads again under the exclusive one and then writes a fresh
  // record.
  ASSERT_TRUE(WriteFileBytes(native(), "garbage"));
  UUID client_id;
  StderrCapture capture;
  ASSERT_TRUE(settings.GetClientId(&client_id));
  EXPECT_THAT(capture.Stop(), HasSubstr("ReadExactly: expected 40, observed 7"));
  const std::string bytes = ReadFileBytes(native());
  ASSERT_EQ(bytes.size(), 40u);
  // The id handed out must be the one now on disk, or the next reader would see a different one.
  EXPECT_EQ(client_id, UuidFromBytes(bytes.substr(24)));
}

TEST_F(SettingsTest, NewerVersionIsNeverOverwritten) {
  // Version 2 with 7 bytes after the record, so the final comparison would also notice a file that
  // was merely truncated.
  const std::string newer = Record(0x43506473, 2, 1, 5, kClientBytes) + "v2 data";
  ASSERT_TRUE(WriteFileBytes(native(), newer));
  Settings settings;
  StderrCapture capture;
  EXPECT_FALSE(settings.Initialize(path()));
  // Initialize has failed but has stored the path, so these calls reach the file and are refused
  // by its version, not by a missing path.
  UUID client_id;
  EXPECT_FALSE(settings.GetClientId(&client_id));
  EXPECT_FALSE(settings.SetUploadsEnabled(true));
  EXPECT_FALSE(settings.SetLastUploadAttemptTime(9));
  EXPECT_THAT(capture.Stop(), HasSubstr("Settings version is not 1\n"));
  EXPECT_EQ(ReadFileBytes(native()), newer);
}

TEST_F(SettingsTest, UnusablePathsFail) {
  Settings settings;
  StderrCapture capture;
  // The parent folder does not exist, so creating the file fails as well, and the last, logged
  // attempt to open it supplies the message checked below.
  EXPECT_FALSE(settings.Initialize(temp_.path().Append(u"missing/settings.dat")));
  UUID client_id;
  EXPECT_FALSE(settings.GetClientId(&client_id));
  EXPECT_FALSE(settings.SetUploadsEnabled(true));
  const std::string log = capture.Stop();
  EXPECT_THAT(log,
              HasSubstr("] CreateFile " + temp_.native() + "/missing/settings.dat: No such file"));

  // A folder where the file should be.
  ASSERT_EQ(mkdir(native().c_str(), 0700), 0);
  Settings folder;
  EXPECT_FALSE(folder.Initialize(path()));
  EXPECT_FALSE(folder.GetClientId(&client_id));
}

TEST_F(SettingsTest, ReadOnlyFileCannotBeRepaired) {
  if (geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  ASSERT_TRUE(WriteFileBytes(native(), "bad"));
  // Mode 0400 lets the owner read but not write. The getter can therefore see the 3 bad bytes, but
  // the repair needs a handle for writing and fails, which leaves the contents as they were.
  ASSERT_EQ(chmod(native().c_str(), 0400), 0);
  Settings settings;
  StderrCapture capture;
  EXPECT_FALSE(settings.Initialize(path()));
  UUID client_id;
  EXPECT_FALSE(settings.GetClientId(&client_id));
  EXPECT_THAT(capture.Stop(), HasSubstr("Permission denied"));
  EXPECT_EQ(ReadFileBytes(native()), "bad");
}

}  // namespace
}  // namespace crashkit
