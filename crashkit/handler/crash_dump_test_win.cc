// The handler program's reports of real crashes on Windows: a host of
// sentrel.dll (crash_test_client.exe) crashes in a child process as the
// system raises it, the real handler program writes the report with the
// system's dump writer, and the report in its database is read back with
// the project's reader.
#include <windows.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crashkit/minidump/report_reader.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/crash/gpu_adapters.h"
#include "testing/fresh_process.h"
#include "tools/crashview/report_text.h"

namespace crashkit_handler {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The exception the client printed as the system raised it, and the
// context the system gave with it.
struct Raised {
  bool found = false;
  uint32_t code = 0;
  uint32_t flags = 0;
  std::vector<uint64_t> parameters;
  bool context_found = false;
  uint32_t context_flags = 0;
  uint64_t rip = 0;
  uint64_t rsp = 0;
  uint32_t ss = 0;
};

Raised RaisedOf(const std::string& output) {
  Raised raised;
  const size_t at = output.find("raised ");
  if (at == std::string::npos) return raised;
  std::istringstream line(output.substr(at + 7, output.find('\n', at) - at - 7));
  uint64_t code = 0, flags = 0;
  size_t count = 0;
  line >> std::hex >> code >> flags >> std::dec >> count;
  for (size_t i = 0; i < count; ++i) {
    uint64_t parameter = 0;
    line >> std::hex >> parameter;
    raised.parameters.push_back(parameter);
  }
  raised.found = !line.fail();
  raised.code = static_cast<uint32_t>(code);
  raised.flags = static_cast<uint32_t>(flags);
  const size_t context_at = output.find("\ncontext ", at);
  if (context_at == std::string::npos) return raised;
  std::istringstream context(output.substr(context_at + 9));
  uint64_t context_flags = 0, ss = 0;
  context >> std::hex >> context_flags >> raised.rip >> raised.rsp >> ss;
  raised.context_found = !context.fail();
  raised.context_flags = static_cast<uint32_t>(context_flags);
  raised.ss = static_cast<uint32_t>(ss);
  return raised;
}

// The identity a PE file carries in its debug directory: the GUID and age
// of its CodeView record, as lower-case hexadecimal of their bytes.
std::string CodeViewIdentityOf(const std::string& path) {
  const std::string file = ReadAll(path);
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
  if (file.size() < sizeof(dos)) return {};
  memcpy(&dos, file.data(), sizeof(dos));
  if (dos.e_lfanew <= 0 || file.size() < static_cast<size_t>(dos.e_lfanew) + sizeof(nt)) return {};
  memcpy(&nt, file.data() + dos.e_lfanew, sizeof(nt));
  const IMAGE_DATA_DIRECTORY& debug = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (debug.VirtualAddress == 0) return {};
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      file.data() + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
      nt.FileHeader.SizeOfOptionalHeader);
  for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& section = sections[i];
    if (debug.VirtualAddress < section.VirtualAddress ||
        debug.VirtualAddress >= section.VirtualAddress + section.SizeOfRawData) {
      continue;
    }
    IMAGE_DEBUG_DIRECTORY entry;
    memcpy(&entry,
           file.data() + section.PointerToRawData + (debug.VirtualAddress - section.VirtualAddress),
           sizeof(entry));
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.PointerToRawData + 24 > file.size())
      return {};
    const std::string record = file.substr(entry.PointerToRawData, 24);
    if (record.compare(0, 4, "RSDS") != 0) return {};
    std::string hex;
    char pair[3];
    for (unsigned char c : record.substr(4)) {
      snprintf(pair, sizeof(pair), "%02x", c);
      hex += pair;
    }
    return hex;
  }
  return {};
}

class WindowsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    product_ = std::string("CrashTest") + test->name() + std::to_string(GetCurrentProcessId());
    const char* local = getenv("LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    product_folder_ = std::filesystem::path(local) / "Vandrel" / product_;
    // A refused port: every upload fails at once, with its reason logged.
    options_.set_environment = {{"SENTREL_CRASH_UPLOAD_URL", "https://127.0.0.1:1/cr/report"}};
    options_.timeout = std::chrono::seconds(120);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(product_folder_, error);
  }

  mv_testing::ProcessResult RunClient(const std::string& mode) {
    const std::filesystem::path client =
        std::filesystem::path(mv_testing::SelfExecutable()).parent_path() / "crash_test_client.exe";
    return mv_testing::RunProgram(client.string(), {mode, product_}, options_);
  }

  // The one report of the database, read.
  crashkit::minidump::Report OnlyReport() {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             product_folder_ / "Sentrel" / "Crashkit" / "reports", error)) {
      if (entry.path().extension() == ".dmp") files.push_back(entry.path());
    }
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    std::string problem;
    auto report = crashkit::minidump::ReadReport(ReadAll(files[0]), &problem);
    EXPECT_TRUE(report.has_value()) << problem;
    return report ? *report : crashkit::minidump::Report();
  }

  static std::vector<std::string> Functions(const crashkit::minidump::Report& report) {
    std::vector<std::string> names;
    if (!report.info) return names;
    for (const crashkit::minidump::ThreadStack& stack : report.info->stacks)
      if (stack.thread_id == report.info->thread_id)
        for (const crashkit::minidump::Frame& frame : stack.frames) names.push_back(frame.function);
    return names;
  }

  std::string product_;
  std::filesystem::path product_folder_;
  mv_testing::ProcessOptions options_;
};

struct CrashCase {
  const char* mode;
  uint32_t code;
  // The parameters the system gives; for a stack overflow whatever it gave.
  bool fixed_parameters;
  std::vector<uint64_t> parameters;
  // The crashing thread's first functions, innermost first.
  std::vector<std::string> functions;
};

// Each crash is reported with the exception the system raised (code, flags
// and parameters as it gave them) and the process ends with that code.
TEST_F(WindowsCrashTest, ReportsAndExitCodesCarryTheSystemsException) {
  const CrashCase cases[] = {
      {"write-av", 0xC0000005, true, {1, 0}, {"CrashByNullWrite", "main"}},
      {"stack-overflow", 0xC00000FD, false, {}, {"Recurse", "Recurse"}},
      {"divide-by-zero", 0xC0000094, true, {}, {"DivideByZero", "main"}},
      {"raise", 0xE0C0FFEE, true, {0x11, 0x22, 0x33}, {}},
  };
  for (const CrashCase& crash : cases) {
    SCOPED_TRACE(crash.mode);
    const auto result = RunClient(crash.mode);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_THAT(result.stdout_text, HasSubstr("ready"));
    EXPECT_EQ(static_cast<uint32_t>(result.signal), crash.code)
        << result.stdout_text << result.stderr_text;
    const Raised raised = RaisedOf(result.stdout_text);
    ASSERT_TRUE(raised.found) << result.stdout_text;
    EXPECT_EQ(raised.code, crash.code);
    if (crash.fixed_parameters) {
      EXPECT_THAT(raised.parameters, ElementsAreArray(crash.parameters));
    }

    const crashkit::minidump::Report report = OnlyReport();
    ASSERT_TRUE(report.info.has_value());
    EXPECT_TRUE(report.info->crash);
    EXPECT_EQ(report.info->exception_code, crash.code);
    EXPECT_EQ(report.info->exception_flags, raised.flags);
    EXPECT_EQ(report.info->signal_number, 0);
    ASSERT_TRUE(report.has_exception);
    EXPECT_EQ(report.exception.exception_code, crash.code);
    EXPECT_EQ(report.exception.exception_flags, raised.flags);
    EXPECT_THAT(
        std::vector<uint64_t>(report.exception.exception_information,
                              report.exception.exception_information +
                                  std::min<uint32_t>(report.exception.number_parameters, 15)),
        ElementsAreArray(raised.parameters));
    EXPECT_EQ(report.exception_thread_id, report.info->thread_id);
    // The context is the one the system gave, not one rebuilt from it.
    ASSERT_TRUE(report.has_exception_context);
    ASSERT_TRUE(raised.context_found) << result.stdout_text;
    EXPECT_EQ(report.exception_context.ContextFlags, raised.context_flags);
    EXPECT_EQ(report.exception_context.Rip, raised.rip);
    EXPECT_EQ(report.exception_context.Rsp, raised.rsp);
    EXPECT_EQ(report.exception_context.SegSs, raised.ss);

    // The crashing thread is unwound from where the exception left it.
    const std::vector<std::string> functions = Functions(report);
    ASSERT_GE(functions.size(), crash.functions.size()) << crashview::ReportText(report);
    for (size_t i = 0; i < crash.functions.size(); ++i)
      EXPECT_EQ(functions[i], crash.functions[i]) << crashview::ReportText(report);
    if (crash.code == 0xE0C0FFEE) {
      // Raised in the system's RaiseException, called from the client's
      // function, called from main.
      const auto own = std::find(functions.begin(), functions.end(), "RaiseOwnException");
      ASSERT_NE(own, functions.end()) << crashview::ReportText(report);
      ASSERT_NE(own + 1, functions.end());
      EXPECT_EQ(*(own + 1), "main");
    }
    std::error_code error;
    std::filesystem::remove_all(product_folder_, error);
  }
}

// The rest of a report, from one crash: the named memory with its bytes,
// the modules' identities, one crash context in both views, the system's
// name, and the failures logged in words.
TEST_F(WindowsCrashTest, AReportHoldsMemoryModulesAndOneContext) {
  const auto result = RunClient("write-av");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(static_cast<uint32_t>(result.signal), 0xC0000005u) << result.stderr_text;
  const crashkit::minidump::Report report = OnlyReport();
  ASSERT_TRUE(report.info.has_value());
  const std::string text = crashview::ReportText(report);

  // The named range is in the dump's memory, not only listed.
  ASSERT_EQ(report.info->memory_ranges.size(), 1u) << text;
  const crashkit::minidump::MemoryRange& range = report.info->memory_ranges[0];
  EXPECT_EQ(range.size, 11u);
  EXPECT_EQ(range.bytes_read, 11u);
  const crashkit::minidump::DumpMemory* memory = report.MemoryAt(range.base);
  ASSERT_NE(memory, nullptr) << text;
  EXPECT_EQ(memory->head.substr(0, 11), "RANGE-BYTES");
  EXPECT_THAT(text, HasSubstr(" size 11 read 11: 52414e47452d4259544553\n"));

  // The project's modules carry the identity of their files.
  const std::filesystem::path bin =
      std::filesystem::path(mv_testing::SelfExecutable()).parent_path();
  for (const char* name : {"crash_test_client.exe", "sentrel.dll"}) {
    SCOPED_TRACE(name);
    const std::string identity = CodeViewIdentityOf((bin / name).string());
    ASSERT_EQ(identity.size(), 40u) << "the file has no CodeView record";
    bool listed = false;
    for (const crashkit::minidump::DumpModule& module : report.modules) {
      if (module.name.size() < strlen(name) ||
          module.name.compare(module.name.size() - strlen(name), std::string::npos, name) != 0)
        continue;
      listed = true;
      EXPECT_EQ(module.build_id, identity);
    }
    EXPECT_TRUE(listed) << text;
  }

  // The crashing thread's registers are those of the exception, in the
  // text and the JSON alike.
  ASSERT_TRUE(report.has_exception_context);
  const crashkit::CONTEXT& context = report.exception_context;
  char registers[96];
  snprintf(registers, sizeof(registers), "context: rip=0x%" PRIx64 " rsp=0x%" PRIx64 " ",
           context.Rip, context.Rsp);
  EXPECT_THAT(text, HasSubstr(registers));
  const std::string json = crashview::ReportJson(report);
  EXPECT_THAT(json, HasSubstr("\"crashing\":true,\"rip\":" + std::to_string(context.Rip) +
                              ",\"rsp\":" + std::to_string(context.Rsp) + ","));
  EXPECT_THAT(text, HasSubstr("exception parameters: 0x1 0x0\n"));
  EXPECT_THAT(text, HasSubstr("fault address: 0x0 (write)\n"));

  // The system by name and version.
  EXPECT_TRUE(std::regex_search(text, std::regex("\nsystem: Windows [0-9A-Za-z .]*[0-9]+\\.[0-9]+"
                                                 "\\.[0-9]+")))
      << text;

  // The refused upload and the missing graphics adapter say why in words.
  const std::string upload = "crash upload to 127.0.0.1:1 failed: ";
  const size_t at = result.stderr_text.find(upload);
  ASSERT_NE(at, std::string::npos) << result.stderr_text;
  const std::string reason = result.stderr_text.substr(
      at + upload.size(), result.stderr_text.find('\n', at) - at - upload.size());
  EXPECT_TRUE(std::regex_search(reason, std::regex("^[A-Za-z]+ [a-z]+ ")) &&
              reason.find("12029") != std::string::npos &&
              reason.rfind("SendRequest failed", 0) == std::string::npos)
      << reason;
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("while retrieving error")));
}

TEST(GpuFactoryErrorTextTest, GivesTheResultInHexadecimal) {
  // DXGI_ERROR_UNSUPPORTED, for which the system may have no text.
  const std::string text = platform::crash::GpuFactoryErrorText(0x887A0004);
  EXPECT_EQ(text.rfind("HRESULT 0x887A0004", 0), 0u) << text;
  EXPECT_THAT(text, Not(HasSubstr("retrieving")));
}

}  // namespace
}  // namespace crashkit_handler
