// The index of a crash-report database under the faults that used to lose
// it: a disk that fills up or a file-size limit while reports are written,
// and an index cut short. Every report stored before the fault stays listed.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/database_test_util.h"
#include "crashkit/util/file_writer.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"
#include "testing/fresh_process.h"

namespace crashkit {
namespace {

struct UuidLess {
  bool operator()(const UUID& a, const UUID& b) const { return a.ToText() < b.ToText(); }
};
using UuidSet = std::set<UUID, UuidLess>;

using minibase_testing::FileExists;
using minibase_testing::ReadFileBytes;
using minibase_testing::WriteFileBytes;

// Exit codes of the children.
constexpr int kPassed = 0;
constexpr int kSkipped = 77;
constexpr int kNotOpened = 10;
constexpr int kNoneStored = 11;
constexpr int kNotListed = 12;
constexpr int kListedWrongly = 13;

// Adds reports with payload bytes each until the disk refuses one, then
// empty reports, whose records still have to fit into the index. Returns
// how many the database said it stored.
int FillDatabase(CrashReportDatabase* database, size_t payload, int empty_reports,
                 UuidSet* stored) {
  const std::string bytes(payload, 'r');
  int failures = 0;
  for (int i = 0; payload > 0 && i < 1000 && failures < 3; ++i) {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    if (database->PrepareNewReport(&report) != CrashReportDatabase::kOk ||
        !report->Writer()->Write(bytes.data(), bytes.size())) {
      ++failures;
      continue;
    }
    UUID uuid;
    if (database->FinishNewReport(std::move(report), &uuid) == CrashReportDatabase::kOk)
      stored->insert(uuid);
  }
  for (int i = 0; i < empty_reports; ++i) {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    if (database->PrepareNewReport(&report) != CrashReportDatabase::kOk) continue;
    UUID uuid;
    if (database->FinishNewReport(std::move(report), &uuid) == CrashReportDatabase::kOk)
      stored->insert(uuid);
  }
  return static_cast<int>(stored->size());
}

// Every stored report is listed, and nothing else.
int CheckListed(CrashReportDatabase* database, const UuidSet& stored) {
  std::vector<CrashReportDatabase::Report> pending;
  if (database->GetPendingReports(&pending) != CrashReportDatabase::kOk) return kNotListed;
  UuidSet listed;
  for (const auto& report : pending) listed.insert(report.uuid);
  if (listed.size() < stored.size()) return kNotListed;
  return listed == stored ? kPassed : kListedWrongly;
}

TEST(DatabaseDamageTest, AFullDiskLosesNoStoredReport) {
  minibase_testing::ScopedTempDir temp;
  const auto result = mv_testing::RunInChildProcess([&temp] {
    // A private 1 MiB file system, where this process may mount one.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", temp.native().c_str(), "tmpfs", 0, "size=1m") != 0) {
      return kSkipped;
    }
    auto database = CrashReportDatabase::OpenOrCreate(temp.path());
    if (!database) return kNotOpened;
    UuidSet stored;
    FillDatabase(database.get(), 20000, 0, &stored);
    // Whatever room the reports left goes to another file, so that the
    // index itself meets the full disk when it grows by a page.
    const std::string filler_path = temp.native() + "/filler";
    FILE* filler = fopen(filler_path.c_str(), "w");
    if (filler == nullptr) return kNotOpened;
    const std::string block(4096, 'f');
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
    if (FillDatabase(database.get(), 0, 60, &stored) == 0) return kNoneStored;
    return CheckListed(database.get(), stored);
  });
  if (result.exited && result.exit_code == kSkipped) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, kPassed) << result.stderr_text.substr(0, 4000);
}

TEST(DatabaseDamageTest, AFileSizeLimitLosesNoStoredReport) {
  minibase_testing::ScopedTempDir temp;
  const auto result = mv_testing::RunInChildProcess([&temp] {
    auto database = CrashReportDatabase::OpenOrCreate(temp.path());
    if (!database) return kNotOpened;
    // Writes past the limit fail with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return kSkipped;
    UuidSet stored;
    if (FillDatabase(database.get(), 0, 20, &stored) < 9) return kNoneStored;
    return CheckListed(database.get(), stored);
  });
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, kPassed) << result.stderr_text.substr(0, 4000);
}

TEST(DatabaseDamageTest, AReadOnlyDatabaseIsStillListed) {
  minibase_testing::ScopedTempDir temp;
  const auto result = mv_testing::RunInChildProcess([&temp] {
    // A private file system made read-only once it holds two reports.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", temp.native().c_str(), "tmpfs", 0, "size=1m") != 0) {
      return kSkipped;
    }
    UuidSet stored;
    {
      auto database = CrashReportDatabase::OpenOrCreate(temp.path());
      if (!database) return kNotOpened;
      if (FillDatabase(database.get(), 0, 2, &stored) != 2) return kNoneStored;
    }
    if (mount(nullptr, temp.native().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return kSkipped;
    auto database = CrashReportDatabase::OpenExisting(temp.path());
    if (!database) return kNotOpened;
    std::vector<CrashReportDatabase::Report> completed;
    if (database->GetCompletedReports(&completed) != CrashReportDatabase::kOk) return kNotListed;
    CrashReportDatabase::Report report;
    if (database->LookUpReport(*stored.begin(), &report) != CrashReportDatabase::kOk)
      return kNotListed;
    // A change is refused, and says so.
    if (database->SkipUpload(*stored.begin(), 0) != CrashReportDatabase::kDatabaseError)
      return kListedWrongly;
    return CheckListed(database.get(), stored);
  });
  if (result.exited && result.exit_code == kSkipped) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, kPassed) << result.stderr_text.substr(0, 4000);
}

TEST(DatabaseDamageTest, AnIndexCutShortKeepsEveryIntactRecordAndDeletesNoReportFile) {
  minibase_testing::ScopedTempDir temp;
  minibase_testing::LogDestinationScope log_to_stderr;
  std::vector<UUID> uuids;
  {
    auto database = CrashReportDatabase::OpenOrCreate(temp.path());
    ASSERT_TRUE(database);
    for (int i = 0; i < 4; ++i) {
      std::unique_ptr<CrashReportDatabase::NewReport> report;
      ASSERT_EQ(database->PrepareNewReport(&report), CrashReportDatabase::kOk);
      ASSERT_TRUE(report->Writer()->Write("dump", 4));
      UUID uuid;
      ASSERT_EQ(database->FinishNewReport(std::move(report), &uuid), CrashReportDatabase::kOk);
      uuids.push_back(uuid);
    }
  }
  const std::string metadata = temp.Native("metadata");
  const std::string whole = ReadFileBytes(metadata);
  const size_t last_record = 16 + 3 * 56;
  ASSERT_EQ(whole.size(), 16 + 4 * 56 + 4 * 42u);
  const auto report_file = [&temp](const UUID& uuid) {
    return temp.Native("reports/" + uuid.ToText() + ".dmp");
  };
  for (size_t cut = last_record; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(WriteFileBytes(metadata, whole.substr(0, cut)));
    auto database = CrashReportDatabase::OpenOrCreate(temp.path());
    ASSERT_TRUE(database);
    minibase_testing::StderrCapture capture;
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    ASSERT_EQ(database->PrepareNewReport(&report), CrashReportDatabase::kOk);
    UUID added;
    ASSERT_EQ(database->FinishNewReport(std::move(report), &added), CrashReportDatabase::kOk);
    std::vector<CrashReportDatabase::Report> pending;
    ASSERT_EQ(database->GetPendingReports(&pending), CrashReportDatabase::kOk);
    UuidSet listed;
    for (const auto& r : pending) listed.insert(r.uuid);
    // The three records before the cut one are whole; the fourth report is
    // listed again from its file where its record is cut.
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(listed.count(uuids[i])) << i;
    }
    EXPECT_TRUE(listed.count(added));
    database->CleanDatabase(0);
    for (const UUID& uuid : listed) EXPECT_TRUE(FileExists(report_file(uuid)));
    EXPECT_NE(capture.Stop().find("metadata damaged; kept "), std::string::npos);
    ASSERT_EQ(database->DeleteReport(added), CrashReportDatabase::kOk);
    // The next cut starts from the four reports again.
    ASSERT_TRUE(WriteFileBytes(metadata, whole));
    for (const UUID& uuid : uuids)
      ASSERT_TRUE(FileExists(report_file(uuid)) || WriteFileBytes(report_file(uuid), "dump"));
  }
}

// Where the index loses its records, every report file is listed again
// (pending, created when the file was written), and the cleaning that meets
// the damage deletes no report file as an orphan.
TEST(DatabaseDamageTest, EveryFormOfADamagedIndexKeepsEveryReportFileListed) {
  minibase_testing::ScopedTempDir temp;
  minibase_testing::LogDestinationScope log_to_stderr;
  auto database = CrashReportDatabase::OpenOrCreate(temp.path());
  ASSERT_TRUE(database);
  // A pending report, an uploaded one, a skipped one and one with an
  // attachment.
  std::vector<UUID> uuids;
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    ASSERT_EQ(database->PrepareNewReport(&report), CrashReportDatabase::kOk);
    ASSERT_TRUE(report->Writer()->Write("dump", 4));
    if (i == 3) {
      FileWriter* attachment = report->AddAttachment("log");
      ASSERT_NE(attachment, nullptr);
      ASSERT_TRUE(attachment->Write("att", 3));
    }
    UUID uuid;
    ASSERT_EQ(database->FinishNewReport(std::move(report), &uuid), CrashReportDatabase::kOk);
    uuids.push_back(uuid);
  }
  {
    std::unique_ptr<CrashReportDatabase::UploadReport> upload;
    ASSERT_EQ(database->StartUpload(uuids[1], &upload, false), CrashReportDatabase::kOk);
    ASSERT_EQ(database->RecordUploadAttempt(upload.get(), true, "server-1"),
              CrashReportDatabase::kOk);
  }
  ASSERT_EQ(database->SkipUpload(uuids[2], 0), CrashReportDatabase::kOk);
  const std::string metadata = temp.Native("metadata");
  const std::string whole = ReadFileBytes(metadata);
  std::mt19937 random(7);
  std::string noise(whole.size(), '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const auto with_count = [&whole](uint32_t count) {
    return testing_util::MetadataHeader(count) + whole.substr(16);
  };
  const std::map<std::string, std::string> forms = {
      {"emptied", ""},
      {"random bytes", noise},
      {"one record too many", with_count(5)},
      {"two records too few", with_count(2)},
      {"no records counted", with_count(0)},
      {"cut inside the header", whole.substr(0, 9)},
      {"cut inside the records", whole.substr(0, 16 + 56 + 20)},
      {"cut inside the strings", whole.substr(0, whole.size() - 50)},
      {"deleted", "<deleted>"},
  };
  for (const auto& [form, bytes] : forms) {
    SCOPED_TRACE(form);
    if (bytes == "<deleted>") {
      ASSERT_EQ(unlink(metadata.c_str()), 0);
    } else {
      ASSERT_TRUE(WriteFileBytes(metadata, bytes));
    }
    {
      minibase_testing::StderrCapture capture;
      database->CleanDatabase(0);
      capture.Stop();
    }
    for (const UUID& uuid : uuids)
      EXPECT_TRUE(FileExists(temp.Native("reports/" + uuid.ToText() + ".dmp"))) << uuid.ToText();
    EXPECT_TRUE(FileExists(temp.Native("attachments/" + uuids[3].ToText() + "/log")));
    std::vector<CrashReportDatabase::Report> listed;
    ASSERT_EQ(database->GetPendingReports(&listed), CrashReportDatabase::kOk);
    ASSERT_EQ(database->GetCompletedReports(&listed), CrashReportDatabase::kOk);
    std::map<std::string, CrashReportDatabase::Report> by_uuid;
    for (const auto& report : listed) {
      EXPECT_TRUE(by_uuid.emplace(report.uuid.ToText(), report).second) << "listed twice";
    }
    ASSERT_EQ(by_uuid.size(), 4u);
    for (const UUID& uuid : uuids) {
      ASSERT_TRUE(by_uuid.count(uuid.ToText())) << uuid.ToText();
      const auto& report = by_uuid[uuid.ToText()];
      EXPECT_EQ(report.file_path,
                temp.path().Append(u"reports").Append(uuid.ToWideText() + u".dmp"));
      EXPECT_GT(report.creation_date, 0);
    }
    EXPECT_EQ(by_uuid[uuids[3].ToText()].total_size, 4u + 3u);
    // The next change makes the index whole again, with every report.
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    ASSERT_EQ(database->PrepareNewReport(&report), CrashReportDatabase::kOk);
    UUID added;
    ASSERT_EQ(database->FinishNewReport(std::move(report), &added), CrashReportDatabase::kOk);
    {
      minibase_testing::StderrCapture capture;
      std::vector<CrashReportDatabase::Report> all;
      ASSERT_EQ(database->GetPendingReports(&all), CrashReportDatabase::kOk);
      ASSERT_EQ(database->GetCompletedReports(&all), CrashReportDatabase::kOk);
      EXPECT_EQ(all.size(), 5u);
      EXPECT_EQ(capture.Stop(), "");
    }
    ASSERT_EQ(database->DeleteReport(added), CrashReportDatabase::kOk);
    ASSERT_TRUE(WriteFileBytes(metadata, whole));
  }
}

}  // namespace
}  // namespace crashkit
