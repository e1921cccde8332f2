// Fuzz entry points for the readers of the crash-report database's files.
// Each input becomes the whole `metadata` or `settings.dat` file of a fresh
// database in a temporary folder; the database then reads it and makes one
// change, so the rewrite runs too. Built as a fuzzer with clang's
// -fsanitize=fuzzer, and otherwise as a replayer of the corpus files named
// on its command line (fuzz/replay_main.cc).
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/settings.h"
#include "minibase/base/utf_conversions.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class Folder {
 public:
  Folder() {
    std::string pattern = "/tmp/sentrel_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) native_ = pattern;
  }
  ~Folder() {
    if (!native_.empty()) nftw(native_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  bool Write(const char* name, const uint8_t* data, size_t size) const {
    FILE* file = std::fopen((native_ + "/" + name).c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
  }
  bool ok() const { return !native_.empty(); }
  base::FilePath path() const { return base::FilePath(base::Utf8ToUtf16Lossy(native_)); }

 private:
  std::string native_;
};

void FuzzMetadata(const uint8_t* data, size_t size) {
  Folder folder;
  if (!folder.ok()) return;
  auto database = crashkit::CrashReportDatabase::OpenOrCreate(folder.path());
  if (!database || !folder.Write("metadata", data, size)) return;
  std::vector<crashkit::CrashReportDatabase::Report> reports;
  database->GetPendingReports(&reports);
  database->GetCompletedReports(&reports);
  for (const auto& report : reports) database->RequestUpload(report.uuid);
  std::unique_ptr<crashkit::CrashReportDatabase::NewReport> new_report;
  if (database->PrepareNewReport(&new_report) == crashkit::CrashReportDatabase::kOk) {
    crashkit::UUID uuid;
    database->FinishNewReport(std::move(new_report), &uuid);
  }
  database->CleanDatabase(0);
}

void FuzzSettings(const uint8_t* data, size_t size) {
  Folder folder;
  if (!folder.ok() || !folder.Write("settings.dat", data, size)) return;
  crashkit::Settings settings;
  settings.Initialize(folder.path().Append(u"settings.dat"));
  crashkit::UUID client_id;
  settings.GetClientId(&client_id);
  settings.SetUploadsEnabled(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the file; the rest is its content.
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzSettings(data + 1, size - 1);
  } else {
    FuzzMetadata(data + 1, size - 1);
  }
  return 0;
}
