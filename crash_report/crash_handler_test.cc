// The crash handler object, the GPU description and the export helpers,
// through the static libraries (seams: injected adapters, failing task
// memory). The exports themselves are tested through libsentrel.so in
// sentrel_exports_test.cc.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_report/crash_handler_impl.h"
#include "crash_report/gpu_description.h"
#include "crash_report/process_setup.h"
#include "crashkit/client/registration_protocol.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/sentrel/sentrel.h"
#include "keel/status/status.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/gpu_adapters.h"
#include "platform/crash/task_memory.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace crash_reporter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void LogToStderr() {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::kLogToStderr;
  logging::SetLogDestination(settings);
}

std::string Key(const crashkit::SimpleAnnotationTable::Entry& entry) { return entry.key; }
std::string Value(const crashkit::SimpleAnnotationTable::Entry& entry) { return entry.value; }

TEST(SetKeyValue, StoresUpdatesAndDropsBeyondTheTable) {
  auto table = std::make_unique<crashkit::SimpleAnnotationTable>();
  memset(table.get(), 0, sizeof(*table));
  SetKeyValue(table.get(), "", "ignored");
  SetKeyValue(table.get(), std::string_view("\0x", 2), "ignored");
  EXPECT_EQ(Key(table->entries[0]), "");
  for (int i = 0; i < 64; ++i) SetKeyValue(table.get(), "k" + std::to_string(i), "v");
  SetKeyValue(table.get(), "k64", "dropped");
  SetKeyValue(table.get(), "k7", "updated");
  SetKeyValue(table.get(), "k", "prefix of others is a key of its own");
  for (const auto& entry : table->entries) EXPECT_NE(Key(entry), "k64");
  for (const auto& entry : table->entries) EXPECT_NE(Key(entry), "k");
  EXPECT_EQ(Key(table->entries[7]), "k7");
  EXPECT_EQ(Value(table->entries[7]), "updated");
}

TEST(SetKeyValue, LongKeysAndValuesAreCutAndKeepTheirEntry) {
  auto table = std::make_unique<crashkit::SimpleAnnotationTable>();
  memset(table.get(), 0, sizeof(*table));
  const std::string long_key(300, 'k');
  SetKeyValue(table.get(), long_key, std::string(300, 'v'));
  SetKeyValue(table.get(), long_key, "second");
  // Another key with the same first 255 bytes is the same stored key.
  SetKeyValue(table.get(), std::string(255, 'k') + "other", "third");
  EXPECT_EQ(Key(table->entries[0]), std::string(255, 'k'));
  EXPECT_EQ(Value(table->entries[0]), "third");
  EXPECT_EQ(Key(table->entries[1]), "");
  SetKeyValue(table.get(), "short", std::string(300, 'v'));
  EXPECT_EQ(Value(table->entries[1]), std::string(255, 'v'));
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogToStderr();
    setenv("TZ", "UTC", 1);
  }
  std::unique_ptr<CrashHandler> Make(std::string_view version,
                                     keel::flat_hash_map<std::string, std::string> start = {}) {
    return MakeCrashHandler(base::Utf8ToUtf16Lossy(dir_.path()), version, start, {});
  }
  mv_testing::ScopedTempDir dir_;
};

TEST_F(HandlerTest, ProductAndVersionAnnotationsWinOverTheCallers) {
  auto handler = Make("", {{"prod", "mine"}, {"ver", "0"}, {"a", "1"}});
  auto annotations = handler->GetAnnotations();
  EXPECT_EQ(annotations["prod"], "Morvane");
  EXPECT_EQ(annotations["ver"], "debug");
  EXPECT_EQ(annotations["a"], "1");
  handler->UpdateAnnotation("a", "run time");
  handler->UpdateAnnotation("ver", "2.0");
  annotations = handler->GetAnnotations();
  EXPECT_EQ(annotations["a"], "run time");
  EXPECT_EQ(annotations["ver"], "2.0");
  EXPECT_EQ(crashkit::CrashkitInfo::Get()->simple_annotations,
            reinterpret_cast<uint64_t>(
                static_cast<CrashHandlerImpl*>(handler.get())->SimpleAnnotationsForTesting()));
  handler.reset();
  EXPECT_EQ(crashkit::CrashkitInfo::Get()->simple_annotations, 0u);
}

TEST_F(HandlerTest, MemoryRangeBag) {
  auto handler = Make("1");
  auto* impl = static_cast<CrashHandlerImpl*>(handler.get());
  static char memory[100];
  mv_testing::StderrCapture capture;
  EXPECT_FALSE(handler->AddMemoryRange(memory, 0));
  EXPECT_FALSE(handler->AddMemoryRange(nullptr, 10));
  EXPECT_FALSE(handler->RemoveMemoryRange(nullptr, 0));
  EXPECT_TRUE(handler->AddMemoryRange(memory, 10));
  EXPECT_TRUE(handler->AddMemoryRange(memory, 10));
  EXPECT_EQ(crashkit::CrashkitInfo::Get()->extra_memory_ranges,
            reinterpret_cast<uint64_t>(&impl->extra_memory_ranges()));
  EXPECT_TRUE(handler->RemoveMemoryRange(memory, 10));
  EXPECT_EQ(impl->extra_memory_ranges().entries[0].size, 0u);
  EXPECT_EQ(impl->extra_memory_ranges().entries[1].size, 10u);
  EXPECT_FALSE(handler->RemoveMemoryRange(memory, 11));
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(handler->AddMemoryRange(memory + i, 1)) << i;
  EXPECT_FALSE(handler->AddMemoryRange(memory, 99));
  const std::string text = capture.Stop();
  EXPECT_THAT(text, HasSubstr("] did not find range to remove\n"));
  EXPECT_THAT(text, HasSubstr("] Failed to remove memory region, range not found.\n"));
  EXPECT_THAT(text, HasSubstr("] no space available to insert range\n"));
  EXPECT_THAT(text, HasSubstr("] Failed to insert memory region, bag is likely full.\n"));
}

TEST_F(HandlerTest, StackTraceTextIsCutWithoutTerminator) {
  auto handler = Make("1");
  crashkit::Annotation& annotation = ExceptionInfoAnnotation();
  const char* buffer = reinterpret_cast<const char*>(annotation.value);
  handler->UpdateStackTraces(std::string(20000, 's'));
  EXPECT_EQ(annotation.size, kStackTraceBufferSize);
  EXPECT_EQ(buffer[kStackTraceBufferSize - 1], 's');
  handler->UpdateStackTraces("ten bytes!");
  EXPECT_EQ(annotation.size, 10u);
  EXPECT_EQ(std::string(buffer), "ten bytes!");
  EXPECT_EQ(buffer[kStackTraceBufferSize - 1], '\0');
  auto* list = crashkit::AnnotationList::Get();
  EXPECT_EQ(list->head.link, reinterpret_cast<uint64_t>(&annotation));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(annotation.name)), "exception_info");
}

TEST_F(HandlerTest, WithoutDatabaseStatusFailsAndClientIdIsEmpty) {
  auto handler = Make("1");
  mv_testing::StderrCapture capture;
  const auto status = handler->DumpStatus();
  EXPECT_EQ(handler->GetClientId(), "");
  const std::string text = capture.Stop();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.status().code(), keel::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.status().message(), "Crashkit database is missing");
  EXPECT_THAT(text, HasSubstr("] Could not initialize crash reporting DB, create=0\n"));
  EXPECT_THAT(text, HasSubstr("] Can't get client ID\n"));
  EXPECT_THAT(text, HasSubstr("Initializing crash reporting DB at \""));
}

TEST_F(HandlerTest, DumpReportsCountsAndFormats) {
  crashkit::CrashReportDatabase::Report uploaded;
  uploaded.file_path = base::FilePath(u"/db\\reports\\a.dmp");
  uploaded.id = "server-1";
  uploaded.creation_date = 1709647629;
  uploaded.uploaded = true;
  uploaded.last_upload_attempt_time = 1709647630;
  uploaded.upload_attempts = 2;
  crashkit::CrashReportDatabase::Report pending;
  mv_testing::StderrCapture capture;
  const UploadCount none = DumpReports({});
  const UploadCount count = DumpReports({uploaded, pending});
  const std::string text = capture.Stop();
  EXPECT_EQ(none.uploaded + none.not_uploaded, 0);
  EXPECT_EQ(count.uploaded, 1);
  EXPECT_EQ(count.not_uploaded, 1);
  EXPECT_THAT(text, HasSubstr("\nDump: /db\\reports\\a.dmp\nCrash server ID: server-1\n"
                              "Creation time: 2024-03-05T14:07:09+00:00\nUploaded: true\n"
                              "Last upload attempt: 2024-03-05T14:07:10+00:00\n"
                              "Upload attempts: 2\n"));
  // A report never tried says so instead of naming the epoch.
  EXPECT_THAT(text, HasSubstr("Creation time: 1970-01-01T00:00:00+00:00\nUploaded: false\n"
                              "Last upload attempt: never\nUpload attempts: 0\n"));
}

// Adapters a test describes.
struct FakeAdapter {
  std::u16string name;
  uint64_t vram = 0;
  bool has_version = true;
  uint64_t version = 0;
  std::u16string second_name;  // what a second GetDesc reports, when set
};

class FakeProvider : public platform::crash::GpuAdapterProvider {
 public:
  std::vector<FakeAdapter> adapters;
  bool fail = false;
  std::unique_ptr<platform::crash::GpuAdapterFactory> CreateFactory() override;
};

class FakeGpuAdapter : public platform::crash::GpuAdapter {
 public:
  explicit FakeGpuAdapter(FakeAdapter adapter) : adapter_(std::move(adapter)) {}
  bool GetDesc(platform::crash::GpuAdapterDesc* desc) override {
    desc->description = adapter_.name;
    if (calls_++ > 0 && !adapter_.second_name.empty()) desc->description = adapter_.second_name;
    desc->vendor_id = 0x10DE;
    desc->device_id = 0x2206;
    desc->dedicated_video_memory = adapter_.vram;
    desc->dedicated_system_memory = 0;
    desc->shared_system_memory = 17179869184ull;
    return true;
  }
  bool GetUserModeDriverVersion(uint64_t* version) override {
    *version = adapter_.version;
    return adapter_.has_version;
  }

 private:
  FakeAdapter adapter_;
  int calls_ = 0;
};

class FakeFactory : public platform::crash::GpuAdapterFactory {
 public:
  explicit FakeFactory(std::vector<FakeAdapter> adapters) : adapters_(std::move(adapters)) {}
  std::unique_ptr<platform::crash::GpuAdapter> EnumAdapters(uint32_t index) override {
    if (index >= adapters_.size()) return nullptr;
    return std::make_unique<FakeGpuAdapter>(adapters_[index]);
  }

 private:
  std::vector<FakeAdapter> adapters_;
};

std::unique_ptr<platform::crash::GpuAdapterFactory> FakeProvider::CreateFactory() {
  if (fail) return nullptr;
  return std::make_unique<FakeFactory>(adapters);
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogToStderr();
    platform::crash::SetGpuAdapterProviderForTesting(&provider_);
  }
  void TearDown() override { platform::crash::SetGpuAdapterProviderForTesting(nullptr); }
  FakeProvider provider_;
};

TEST_F(GpuTest, ChoosesTheFirstAdapterNamedInTheDescription) {
  const uint64_t version = (uint64_t{30 * 65536} << 32) | (16 * 65536 + 1567);
  provider_.adapters = {{u"Intel Arc", 1, true, 1, {}},
                        {u"NVIDIA GeForce RTX 3080", 10737418240ull, true, version, {}},
                        {u"NVIDIA GeForce RTX 3080", 5, true, 0, {}}};
  auto map = GetGpuAttributes("ANGLE (NVIDIA GeForce RTX 3080 Direct3D11)");
  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(map["gpu_vexilo_desc"], "ANGLE (NVIDIA GeForce RTX 3080 Direct3D11)");
  EXPECT_EQ(map["gpu_desc"], "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(map["gpu_vendor_id"], "4318");
  EXPECT_EQ(map["gpu_device_id"], "8710");
  EXPECT_EQ(map["gpu_vram"], "10737418240");
  EXPECT_EQ(map["gpu_sys_ram_dedicated"], "0");
  EXPECT_EQ(map["gpu_sys_ram_shared"], "17179869184");
  EXPECT_EQ(map["gpu_driver_version"], "30.0.16.1567");
}

TEST_F(GpuTest, WhatChoosesNoAdapter) {
  const std::u16string lone_surrogate(1, static_cast<char16_t>(0xD800));
  struct Case {
    std::vector<FakeAdapter> adapters;
    std::string description;
    size_t expected_size;
    std::string expected_desc;  // when chosen
  };
  const Case cases[] = {
      {{}, "anything", 1, ""},
      {{{u"Radeon", 0, true, 0, {}}}, "radeon rx", 1, ""},
      {{{u"Radeon", 0, true, 0, {}}}, "", 1, ""},
      {{{lone_surrogate, 0, true, 0, {}}, {u"Radeon", 0, true, 0, {}}}, "Radeon", 8, "Radeon"},
      {{{u"", 0, true, 0, {}}}, "", 8, ""},
      {{{u"Radeon", 0, false, 0, lone_surrogate}}, "my Radeon", 8, "[failed]"},
  };
  for (const Case& c : cases) {
    provider_.adapters = c.adapters;
    auto map = GetGpuAttributes(c.description);
    EXPECT_EQ(map.size(), c.expected_size) << c.description;
    EXPECT_EQ(map["gpu_vexilo_desc"], c.description);
    if (c.expected_size == 8) {
      EXPECT_EQ(map["gpu_desc"], c.expected_desc);
    }
  }
  provider_.adapters = {{u"Radeon", 0, false, 0, {}}};
  EXPECT_EQ(GetGpuAttributes("Radeon")["gpu_driver_version"], "unknown");
}

TEST_F(GpuTest, NoFactoryLogsAndKeepsTheDescription) {
  provider_.fail = true;
  mv_testing::StderrCapture capture;
  auto map = GetGpuAttributes("desc");
  EXPECT_THAT(capture.Stop(), HasSubstr("] Failed to create DXGI factory.: "));
  EXPECT_EQ(map.size(), 1u);
}

// The upload address is a setting; anything but an https address falls
// back to the default, said once per start without echoing the value.
TEST(CrashUploadUrlSetting, HttpsOnly) {
  LogToStderr();
  const struct {
    const char* value;  // null: unset
    const char* url;
    bool warns;
  } cases[] = {
      {nullptr, kCrashUploadUrl, false},
      {"", kCrashUploadUrl, false},
      {"https://127.0.0.1:8443/cr/report", "https://127.0.0.1:8443/cr/report", false},
      {"http://user:secret@example.test/cr/report", kCrashUploadUrl, true},
      {"crash.example.test", kCrashUploadUrl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("SENTREL_CRASH_UPLOAD_URL");
    } else {
      setenv("SENTREL_CRASH_UPLOAD_URL", c.value, 1);
    }
    mv_testing::StderrCapture capture;
    EXPECT_EQ(CrashUploadUrl(), c.url);
    const std::string log = capture.Stop();
    EXPECT_EQ(log.find("Ignoring SENTREL_CRASH_UPLOAD_URL (not an https:// address); uploading to "
                       "https://crash-reports.morvane.example/cr/report\n") != std::string::npos,
              c.warns)
        << log;
    EXPECT_THAT(log, Not(HasSubstr("secret")));
  }
  unsetenv("SENTREL_CRASH_UPLOAD_URL");
}

TEST(ProcessSetup, SafeNames) {
  const std::pair<std::u16string, bool> cases[] = {
      {u"", true},      {u"Morvane", true},
      {u"a.b", true},   {u"..", false},
      {u".", false},    {u"a..b", false},
      {u"../x", false}, {u"a/b", false},
      {u"a\\b", false}, {u"/abs", false},
      {u"C:x", false},  {u"z:", false},
      {u"1:x", true},   {std::u16string(u"a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases)
    EXPECT_EQ(IsSafeName(name), safe) << base::Utf16ToUtf8Lossy(name);
}

TEST(ProcessSetup, ProductFolderNeedsABase) {
  EXPECT_EQ(ProductFolderPath(u"/data", u"P"), u"/data/Vandrel/P");
  EXPECT_EQ(ProductFolderPath(u"/tmp/", u""), u"/tmp/Vandrel");
  EXPECT_EQ(ProductFolderPath(u"", u"P"), u"");
}

TEST(ProcessSetup, CopyStringCutsAndTerminates) {
  LogToStderr();
  char buffer[8];
  mv_testing::StderrCapture capture;
  CopyString(buffer, 1, "abc");
  EXPECT_EQ(std::string(buffer), "");
  CopyString(buffer, 4, "abc");
  EXPECT_EQ(std::string(buffer), "abc");
  CopyString(buffer, 3, "abc");
  EXPECT_EQ(std::string(buffer), "ab");
  const std::string text = capture.Stop();
  EXPECT_THAT(text, HasSubstr("] Truncating string: bufsize expected=4 got=1\n"));
  EXPECT_THAT(text, HasSubstr("] Truncating string: bufsize expected=4 got=3\n"));
  EXPECT_THAT(text, Not(HasSubstr("got=4")));
}

TEST(ProcessSetup, GuardReportsAndRethrows) {
  mv_testing::StderrCapture capture;
  EXPECT_EQ(RunGuarded("quiet", [] { return 5; }), 5);
  EXPECT_THROW(RunGuarded("update_annotation", []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(RunGuarded("dump_status", [] { throw 42; }), int);
  EXPECT_EQ(capture.Stop(),
            "Sentrel: exception in update_annotation: boom\n"
            "Sentrel: exception in dump_status\n");
}

TEST(ProcessSetup, AnnotationArraysFailCleanlyWhenMemoryRunsOut) {
  mv_testing::ScopedTempDir dir;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  InitCrashHandler(u"Test", u"1", {{"start", "s"}}, {});
  update_annotation("runtime", "r");
  // Two arrays, then a key and a value per entry: fail each step in turn.
  for (int skip = 0; skip < 2 + 2 * 4; ++skip) {
    platform::crash::SetTaskMemAllocFailuresForTesting(skip, 1);
    char** keys = reinterpret_cast<char**>(1);
    char** values = reinterpret_cast<char**>(1);
    const uint32_t count = get_annotations(&keys, &values);
    platform::crash::SetTaskMemAllocFailuresForTesting(0, 0);
    EXPECT_EQ(count, 0u) << skip;
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(values, nullptr);
  }
  char** keys = nullptr;
  char** values = nullptr;
  ASSERT_EQ(get_annotations(&keys, &values), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    task_mem_free(keys[i]);
    task_mem_free(values[i]);
  }
  task_mem_free(keys);
  task_mem_free(values);
}

}  // namespace
}  // namespace crash_reporter
