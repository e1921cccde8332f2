// Workloads of the crash library's base layer and database:
//   BM_FormatStringShort      "%s (%u)" with a 25-character text through
//                             base::FormatString
//   BM_SnprintfShort          the same through snprintf into a stack buffer
//                             and a std::string: the peer
//   BM_FormatStringLong       a 2,000-character result (past the stack
//                             buffer)
//   BM_SnprintfLong           the same with a measuring snprintf, a heap
//                             buffer and a std::string: the peer
//   BM_LogLineDropped         one ERROR line while no destination is set
//   BM_Utf8ToUtf16Lossy       1 KiB of mixed text, lossy conversion
//   BM_GetPendingReports      listing 100 pending reports (open, lock, read
//                             and verify the metadata file)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crashkit/client/crash_report_database.h"
#include "minibase/base/format_string.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "testing/temp_dir.h"

namespace {

const char kShortText[] = "The system cannot find it";

void BM_FormatStringShort(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = base::FormatString("%s (%u)", kShortText, 2u);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatStringShort);

void BM_SnprintfShort(benchmark::State& state) {
  for (auto _ : state) {
    char buffer[1024];
    int n = std::snprintf(buffer, sizeof(buffer), "%s (%u)", kShortText, 2u);
    std::string text(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnprintfShort);

const std::string kLongText(2000, 'x');

void BM_FormatStringLong(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = base::FormatString("%s", kLongText.c_str());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatStringLong);

void BM_SnprintfLong(benchmark::State& state) {
  for (auto _ : state) {
    int n = std::snprintf(nullptr, 0, "%s", kLongText.c_str());
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
    std::snprintf(buffer.get(), static_cast<size_t>(n) + 1, "%s", kLongText.c_str());
    std::string text(buffer.get(), static_cast<size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnprintfLong);

void BM_LogLineDropped(benchmark::State& state) {
  logging::SetLogDestination(logging::LoggingSettings{logging::kLogNone});
  for (auto _ : state) {
    MB_LOG(ERROR) << "CreateFile " << kShortText << ": " << 2;
  }
}
BENCHMARK(BM_LogLineDropped);

void BM_Utf8ToUtf16Lossy(benchmark::State& state) {
  std::string text;
  while (text.size() < 1024) text += "report caf\xc3\xa9 \xe2\x82\xac ";
  for (auto _ : state) {
    std::u16string wide = base::Utf8ToUtf16Lossy(text);
    benchmark::DoNotOptimize(wide.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16Lossy);

void BM_GetPendingReports(benchmark::State& state) {
  mv_testing::ScopedTempDir dir;
  auto database = crashkit::CrashReportDatabase::OpenOrCreate(
      base::FilePath(base::Utf8ToUtf16Lossy(dir.path())));
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<crashkit::CrashReportDatabase::NewReport> report;
    database->PrepareNewReport(&report);
    report->Writer()->Write("dump", 4);
    crashkit::UUID uuid;
    database->FinishNewReport(std::move(report), &uuid);
  }
  for (auto _ : state) {
    std::vector<crashkit::CrashReportDatabase::Report> reports;
    database->GetPendingReports(&reports);
    benchmark::DoNotOptimize(reports.data());
  }
}
BENCHMARK(BM_GetPendingReports);

}  // namespace

BENCHMARK_MAIN();
