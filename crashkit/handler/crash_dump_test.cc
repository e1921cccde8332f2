// The handler program's reports of real crashes: a host of libsentrel.so
// (crash_test_client) crashes in a child, and the report in its database is
// read back with the project's reader and, once, with LLDB.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/minidump/crafted_reports_for_testing.h"
#include "crashkit/minidump/report_reader.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "minibase/base/file_path.h"
#include "minibase/base/utf_conversions.h"
#include "testing/fresh_process.h"
#include "testing/memory_limit.h"
#include "testing/temp_dir.h"
#include "tools/crashview/report_text.h"

namespace crashkit_handler {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A connection to a handler's pipe, or -1.
int ConnectToPipe(const std::string& pipe, int flags) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", pipe.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  close(fd);
  return -1;
}

class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(temp_.Join("run").c_str(), 0700), 0);
    options_.set_environment = {{"XDG_DATA_HOME", temp_.path()},
                                {"XDG_RUNTIME_DIR", temp_.Join("run")},
                                {"SENTREL_CRASH_UPLOAD_URL", "https://127.0.0.1:1/cr/report"}};
    options_.timeout = std::chrono::seconds(60);
  }

  mv_testing::ProcessResult RunClient(const std::string& mode) {
    return mv_testing::RunProgram(CRASH_TEST_CLIENT, {mode}, options_);
  }

  std::string Database() const { return temp_.path() + "/Vandrel/CrashTest/Sentrel/Crashkit"; }

  // The paths of the database's report files.
  std::vector<std::string> ReportFiles() const {
    std::vector<std::string> files;
    DIR* dir = opendir((Database() + "/reports").c_str());
    if (dir == nullptr) return files;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp")
        files.push_back(Database() + "/reports/" + name);
    }
    closedir(dir);
    return files;
  }

  // The one report of the database, read.
  crashkit::minidump::Report OnlyReport() {
    const std::vector<std::string> files = ReportFiles();
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    report_path_ = files[0];
    std::string error;
    auto report = crashkit::minidump::ReadReport(ReadAll(files[0]), &error);
    EXPECT_TRUE(report.has_value()) << error;
    return report ? *report : crashkit::minidump::Report();
  }

  static std::vector<std::string> Functions(const crashkit::minidump::Report& report,
                                            uint32_t thread_id) {
    std::vector<std::string> names;
    if (!report.info) return names;
    for (const crashkit::minidump::ThreadStack& stack : report.info->stacks)
      if (stack.thread_id == thread_id)
        for (const crashkit::minidump::Frame& frame : stack.frames) names.push_back(frame.function);
    return names;
  }

  // A handler serving its own pipe, its log in LOG, its memory limited to
  // memory_limit_mb when that is not 0; 0 when it does not serve.
  pid_t StartHandler(const std::string& pipe, const std::vector<std::string>& extra,
                     const std::string& log, size_t memory_limit_mb = 0) {
    std::filesystem::create_directories(Database());
    std::vector<std::string> args = {CRASHKIT_HANDLER, "--database=" + Database(),
                                     "--pipe-name=" + pipe};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> environment;
    for (const auto& [key, value] : options_.set_environment)
      environment.push_back(key + "=" + value);
    const pid_t handler = fork();
    if (handler == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 2);
      if (memory_limit_mb != 0) mv_testing::LimitMemoryOfChild(memory_limit_mb, &environment);
      std::vector<char*> argv, envp;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      for (std::string& entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (handler < 0) return 0;
    // Ready once a connection goes through.
    for (int i = 0; i < 1000; ++i) {
      const int fd = ConnectToPipe(pipe, 0);
      if (fd >= 0) {
        close(fd);
        return handler;
      }
      usleep(10000);
    }
    kill(handler, SIGKILL);
    waitpid(handler, nullptr, 0);
    return 0;
  }

  // How often LOG says TEXT.
  static int Count(const std::string& log, const std::string& text) {
    const std::string bytes = ReadAll(log);
    int count = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
      ++count;
    return count;
  }

  mv_testing::ScopedTempDir temp_;
  mv_testing::ProcessOptions options_;
  std::string report_path_;
};

// One handler serves as many clients as register with it: fifty processes
// registered at once, half of them crash and half ask for a dump, and each
// gets its report.
TEST_F(CrashDumpTest, FiftyClientsOfOneHandlerEachGetTheirReport) {
  constexpr int kClients = 50;
  const std::string pipe = temp_.Join("run") + "/crashkit/fifty";
  const std::string log = temp_.Join("handler.log");
  const pid_t handler = StartHandler(pipe, {}, log);
  ASSERT_GT(handler, 0) << ReadAll(log);
  const std::string go = temp_.Join("go");
  options_.set_environment["CRASH_TEST_GO_FILE"] = go;
  // Fifty registrations at once queue at the pipe.
  options_.set_environment["CRASHKIT_HANDLER_WAIT_MS"] = "60000";
  options_.timeout = std::chrono::seconds(120);
  std::vector<mv_testing::ProcessResult> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      results[i] = mv_testing::RunProgram(CRASH_TEST_CLIENT,
                                          {i % 2 == 0 ? "null-write" : "dump", pipe}, options_);
    });
  }
  // Every one is registered before any goes on.
  auto registered = [&] {
    const std::string text = ReadAll(log);
    int count = 0;
    for (size_t at = text.find("] registered process "); at != std::string::npos;
         at = text.find("] registered process ", at + 1)) {
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 12000 && registered() < kClients; ++i) usleep(10000);
  EXPECT_EQ(registered(), kClients) << ReadAll(log);
  ASSERT_TRUE(mv_testing::WriteFile(go, "go"));
  for (std::thread& client : clients) client.join();
  kill(handler, SIGTERM);
  waitpid(handler, nullptr, 0);

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(results[i].signal, SIGSEGV) << results[i].stderr_text;
    } else {
      EXPECT_EQ(results[i].exit_code, 0) << results[i].stderr_text;
    }
  }
  std::set<uint32_t> processes;
  int crashes = 0;
  for (const std::string& file : ReportFiles()) {
    std::string error;
    const auto report = crashkit::minidump::ReadReport(ReadAll(file), &error);
    ASSERT_TRUE(report.has_value() && report->info.has_value()) << file << ": " << error;
    processes.insert(report->info->process_id);
    crashes += report->info->crash;
  }
  EXPECT_EQ(processes.size(), static_cast<size_t>(kClients)) << ReadAll(log);
  EXPECT_EQ(crashes, kClients / 2);
}

// A report that takes long (here its attachment, a pipe, gives its bytes
// only when the test lets it) holds no other client: one registers, crashes
// and has its report begun while the first is still being written.
TEST_F(CrashDumpTest, AReportBeingWrittenHoldsNoOtherClient) {
  const std::string pipe = temp_.Join("run") + "/crashkit/slow";
  const std::string fifo = temp_.Join("attachment");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string log = temp_.Join("handler.log");
  const pid_t handler = StartHandler(pipe, {"--attachment=" + fifo}, log);
  ASSERT_GT(handler, 0) << ReadAll(log);
  options_.set_environment["CRASHKIT_HANDLER_WAIT_MS"] = "5000";
  mv_testing::ProcessResult dumped, crashed;
  std::thread first([&] {
    dumped = mv_testing::RunProgram(CRASH_TEST_CLIENT, {"dump", pipe}, options_);
  });
  // The first report has opened the attachment once a writer can open it
  // without waiting; it then waits for the bytes.
  int writer = -1;
  for (int i = 0; i < 2000 && writer < 0; ++i) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) usleep(10000);
  }
  ASSERT_GE(writer, 0) << ReadAll(log);
  std::thread second([&] {
    crashed = mv_testing::RunProgram(CRASH_TEST_CLIENT, {"null-write", pipe}, options_);
  });
  // The second client registers and its crash report starts (it opens the
  // attachment as well) while the first still waits.
  auto readers = [&] {
    int count = 0;
    const std::string fds = "/proc/" + std::to_string(handler) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == fifo) ++count;
    }
    return count;
  };
  for (int i = 0; i < 2000 && readers() < 2; ++i) usleep(10000);
  EXPECT_EQ(Count(log, "] registered process "), 2) << ReadAll(log);
  EXPECT_EQ(readers(), 2) << ReadAll(log);
  EXPECT_EQ(Count(log, "] report "), 0) << ReadAll(log);
  ASSERT_EQ(write(writer, "bytes", 5), 5);
  close(writer);
  first.join();
  second.join();
  kill(handler, SIGTERM);
  waitpid(handler, nullptr, 0);
  EXPECT_EQ(dumped.exit_code, 0) << dumped.stderr_text;
  EXPECT_EQ(crashed.signal, SIGSEGV) << crashed.stderr_text;
  EXPECT_EQ(ReportFiles().size(), 2u) << ReadAll(log);
}

// Reports in the database that the handler cannot read, or that would make
// a reader allocate gigabytes, do not take it down: each is uploaded as it
// is (here to an address that refuses it), and a later crash is reported.
TEST_F(CrashDumpTest, DamagedOrCraftedReportsInTheDatabaseStopNoLaterReport) {
  std::vector<std::string> files = {"not a report"};
  for (crashkit::minidump::CraftedReport& crafted : crashkit::minidump::CraftedReports())
    files.push_back(std::move(crafted.bytes));
  std::set<std::string> stored;
  std::vector<std::string> uuids;
  {
    std::filesystem::create_directories(Database());
    auto database = crashkit::CrashReportDatabase::OpenOrCreate(
        base::FilePath(base::Utf8ToUtf16Lossy(Database())));
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->GetSettings()->SetUploadsEnabled(true));
    for (const std::string& bytes : files) {
      std::unique_ptr<crashkit::CrashReportDatabase::NewReport> report;
      ASSERT_EQ(database->PrepareNewReport(&report), crashkit::CrashReportDatabase::kOk);
      ASSERT_TRUE(report->Writer()->Write(bytes.data(), bytes.size()));
      crashkit::UUID uuid;
      ASSERT_EQ(database->FinishNewReport(std::move(report), &uuid),
                crashkit::CrashReportDatabase::kOk);
      uuids.push_back(uuid.ToText());
    }
    for (const std::string& file : ReportFiles()) stored.insert(file);
  }
  const std::string pipe = temp_.Join("run") + "/crashkit/crafted";
  const std::string log = temp_.Join("handler.log");
  const pid_t handler =
      StartHandler(pipe, {"--url=https://127.0.0.1:1/cr/report", "--no-rate-limit"}, log, 512);
  ASSERT_GT(handler, 0) << ReadAll(log);
  auto all_tried = [&] {
    for (const std::string& uuid : uuids)
      if (Count(log, "upload of report " + uuid + " failed") == 0) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all_tried(); ++i) usleep(10000);
  EXPECT_TRUE(all_tried()) << ReadAll(log);
  EXPECT_EQ(Count(log, "report " + uuids[0] +
                           " gives no annotations (not a minidump (no MDMP header)); it is "
                           "uploaded as it is"),
            1)
      << ReadAll(log);

  const auto crashed = mv_testing::RunProgram(CRASH_TEST_CLIENT, {"null-write", pipe}, options_);
  EXPECT_EQ(crashed.signal, SIGSEGV) << crashed.stderr_text << ReadAll(log);
  kill(handler, SIGTERM);
  int status = 0;
  waitpid(handler, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadAll(log);
  std::vector<std::string> added;
  for (const std::string& file : ReportFiles())
    if (stored.count(file) == 0) added.push_back(file);
  ASSERT_EQ(added.size(), 1u) << ReadAll(log);
  std::string error;
  const auto report = crashkit::minidump::ReadReport(ReadAll(added[0]), &error);
  ASSERT_TRUE(report.has_value() && report->info.has_value()) << error;
  EXPECT_EQ(report->info->signal_number, SIGSEGV);
}

TEST_F(CrashDumpTest, NullWriteGivesAMinidumpWithTheSymbolizedStack) {
  const auto result = RunClient("null-write");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_THAT(result.stdout_text, HasSubstr("ready"));
  // The parent sees the signal of the crash.
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;

  const crashkit::minidump::Report report = OnlyReport();
  ASSERT_TRUE(report.info.has_value());
  const crashkit::minidump::ReportInfo& info = *report.info;
  EXPECT_TRUE(info.crash);
  EXPECT_EQ(info.signal_number, SIGSEGV);
  EXPECT_EQ(info.exception_code, 0xC0000005u);
  EXPECT_EQ(info.fault_address, 0u);
  ASSERT_TRUE(report.has_exception);
  EXPECT_EQ(report.exception.exception_code, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(report.exception_thread_id, info.thread_id);

  // The crashing thread's stack starts in the function that wrote, called
  // from main.
  const std::vector<std::string> functions = Functions(report, info.thread_id);
  ASSERT_GE(functions.size(), 2u);
  EXPECT_EQ(functions[0], "CrashByNullWrite");
  EXPECT_EQ(functions[1], "main");
  ASSERT_FALSE(info.stacks.empty());
  EXPECT_THAT(info.stacks[0].frames[0].file, HasSubstr("crash_test_client.cc"));
  // A frame of code without line information (the C runtime's _start,
  // outside every line-table sequence) has no file:line.
  ASSERT_GE(functions.size(), 3u);
  EXPECT_EQ(functions.back(), "_start");
  EXPECT_EQ(info.stacks[0].frames.back().file, "");
  EXPECT_EQ(info.stacks[0].frames.back().line, 0u);

  // The program and the library are modules with their build ids.
  bool program_listed = false, library_listed = false;
  for (const crashkit::minidump::DumpModule& module : report.modules) {
    if (module.name == CRASH_TEST_CLIENT) program_listed = !module.build_id.empty();
    if (module.name.find("libsentrel.so") != std::string::npos)
      library_listed = !module.build_id.empty();
  }
  EXPECT_TRUE(program_listed);
  EXPECT_TRUE(library_listed);

  // The annotations, the stack-trace text, the GPU description and the
  // memory range, with its bytes in the dump.
  const std::string text = crashview::ReportText(report);
  EXPECT_THAT(text, HasSubstr("annotation prod=Morvane\n"));
  EXPECT_THAT(text, HasSubstr("annotation start_key=start value\n"));
  EXPECT_THAT(text, HasSubstr("simple annotation test_key=test value\n"));
  EXPECT_THAT(text, HasSubstr("list annotation exception_info=frame0 frame1\n"));
  EXPECT_THAT(text, HasSubstr("gpu gpu_desc=test adapter\n"));
  EXPECT_THAT(text, HasSubstr(" size 11 read 11: 52414e47452d4259544553\n"));
  EXPECT_EQ(info.StackTraceText(), "frame0 frame1");

  // A standard debugger reads the same dump.
  if (access("/usr/bin/lldb", X_OK) != 0) GTEST_SKIP() << "no lldb";
  mv_testing::ProcessOptions lldb_options;
  lldb_options.timeout = std::chrono::seconds(120);
  const auto lldb = mv_testing::RunProgram(
      "/usr/bin/lldb",
      {"-b", "-c", report_path_, CRASH_TEST_CLIENT, "-o", "bt", "-o", "image list"}, lldb_options);
  EXPECT_THAT(lldb.stdout_text, HasSubstr("stop reason = signal SIGSEGV"));
  EXPECT_THAT(lldb.stdout_text, HasSubstr("frame #0: "));
  EXPECT_THAT(lldb.stdout_text, HasSubstr("CrashByNullWrite"));
  EXPECT_THAT(lldb.stdout_text, HasSubstr("`main"));
  EXPECT_THAT(lldb.stdout_text, HasSubstr(CRASH_TEST_CLIENT));
  EXPECT_THAT(lldb.stdout_text, HasSubstr("libsentrel.so"));
}

// An abort's report starts in the client's abort hook, which captured its
// own context: crashview names the caller of abort as the crash site.
TEST_F(CrashDumpTest, AbortNamesTheCallerOfAbortAsTheCrashSite) {
  const auto result = RunClient("abort");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(result.signal, SIGABRT) << result.stderr_text;
  const crashkit::minidump::Report report = OnlyReport();
  ASSERT_TRUE(report.info.has_value());
  EXPECT_EQ(report.info->exception_code, 0x40000015u);
  const std::vector<std::string> functions = Functions(report, report.info->thread_id);
  // The hook, ..., abort (and a sanitizer's wrapper of it), its caller.
  const auto abort_frame = std::find(functions.begin(), functions.end(), "abort");
  const auto caller = std::find(functions.begin(), functions.end(), "CrashByAbort");
  ASSERT_TRUE(abort_frame < caller && caller != functions.end())
      << ::testing::PrintToString(functions);
  EXPECT_THAT(functions[0], HasSubstr("crashkit::"));
  const std::string text = crashview::ReportText(report);
  const size_t site = text.find("crash site: #");
  ASSERT_NE(site, std::string::npos) << text;
  const std::string line = text.substr(site, text.find('\n', site) - site);
  EXPECT_THAT(line, HasSubstr("#" + std::to_string(caller - functions.begin()) + " 0x"));
  EXPECT_THAT(line, HasSubstr(" CrashByAbort+0x"));
}

TEST_F(CrashDumpTest, EveryOneOfAHundredAndOneThreadsIsInTheDump) {
  const auto result = RunClient("threads");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
  const crashkit::minidump::Report report = OnlyReport();
  ASSERT_TRUE(report.info.has_value());
  // main, 100 waiters and the library's own threads, each once.
  EXPECT_GE(report.threads.size(), 101u);
  std::set<uint32_t> ids;
  size_t with_stack = 0;
  for (const crashkit::minidump::DumpThread& thread : report.threads) {
    ids.insert(thread.thread_id);
    EXPECT_TRUE(thread.has_context);
    with_stack += thread.stack_size > 0;
  }
  EXPECT_EQ(ids.size(), report.threads.size());
  EXPECT_EQ(with_stack, report.threads.size());
  EXPECT_EQ(report.info->stacks.size(), report.threads.size());
  // The waiters stand in pause, reached from their thread function.
  size_t waiters = 0;
  for (const crashkit::minidump::ThreadStack& stack : report.info->stacks) {
    for (const crashkit::minidump::Frame& frame : stack.frames)
      if (frame.function.find("Waiter") != std::string::npos) ++waiters;
  }
  EXPECT_EQ(waiters, 100u);
  EXPECT_EQ(Functions(report, report.info->thread_id).at(0), "CrashByNullWrite");
}

TEST_F(CrashDumpTest, GarbageStackPointerStillGivesADump) {
  const auto result = RunClient("garbage-sp");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
  const crashkit::minidump::Report report = OnlyReport();
  ASSERT_TRUE(report.info.has_value());
  EXPECT_EQ(report.info->signal_number, SIGSEGV);
  bool found = false;
  for (const crashkit::minidump::DumpThread& thread : report.threads) {
    if (thread.thread_id != report.info->thread_id) continue;
    found = true;
    EXPECT_EQ(thread.context.Rsp, 0x10u);
    EXPECT_EQ(thread.stack_size, 0u);
  }
  EXPECT_TRUE(found);
  // The faulting function is still named; what could not be read is said.
  const std::vector<std::string> functions = Functions(report, report.info->thread_id);
  ASSERT_FALSE(functions.empty());
  EXPECT_THAT(functions[0], HasSubstr("CrashWithGarbageStackPointer"));
  EXPECT_THAT(crashview::ReportText(report), HasSubstr("the stack pointer 0x10 is in no mapping"));
  EXPECT_THAT(crashview::ReportText(report), HasSubstr("simple annotation test_key=test value\n"));
}

// A child forked from a registered host is not the registered process: its
// crash neither dumps nor ends the host, which runs on and exits normally,
// and the child ends by its own signal.
TEST_F(CrashDumpTest, ACrashInAForkedChildEndsTheChildOnly) {
  options_.set_environment["CRASHKIT_CRASH_WAIT_MS"] = "3000";
  const auto result = RunClient("fork-null-write");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("child ended by signal 11\n")) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("did not end after its report")));
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("crash server did not respond")));
  // Neither process is reported: the host did not crash, and the child is
  // not registered.
  EXPECT_TRUE(ReportFiles().empty()) << result.stderr_text;
}

// A stack overflow leaves the stack pointer in the guard page of a thread's
// stack, or at the bottom of the main thread's or in the gap below it: the
// dump keeps the stack above it, so a debugger unwinds the recursion past
// its first frame.
TEST_F(CrashDumpTest, AStackOverflowKeepsTheStackADebuggerUnwinds) {
  const bool have_lldb = access("/usr/bin/lldb", X_OK) == 0;
  for (const char* mode : {"overflow-thread", "overflow-main"}) {
    SCOPED_TRACE(mode);
    for (const std::string& file : ReportFiles()) unlink(file.c_str());
    const auto result = RunClient(mode);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
    const crashkit::minidump::Report report = OnlyReport();
    ASSERT_TRUE(report.info.has_value());
    bool found = false;
    for (const crashkit::minidump::DumpThread& thread : report.threads) {
      if (thread.thread_id != report.info->thread_id) continue;
      found = true;
      // The memory just above the stack pointer, where the unwind starts,
      // is in the dump (the stack pointer itself may lie below the stack).
      EXPECT_GT(thread.stack_size, 4096u);
      EXPECT_LE(thread.stack_start, thread.context.Rsp + 4096);
      EXPECT_GT(thread.stack_start + thread.stack_size, thread.context.Rsp + 4096);
    }
    EXPECT_TRUE(found);
    if (!have_lldb) continue;
    mv_testing::ProcessOptions lldb_options;
    lldb_options.timeout = std::chrono::seconds(120);
    const auto lldb = mv_testing::RunProgram(
        "/usr/bin/lldb", {"-b", "-c", report_path_, CRASH_TEST_CLIENT, "-o", "bt 4"}, lldb_options);
    // Four frames of the recursion, whatever the compiler's names.
    for (const char* frame : {"#0", "#1", "#3"}) {
      EXPECT_THAT(lldb.stdout_text, ::testing::ContainsRegex(std::string("frame ") + frame +
                                                             ": 0x[0-9a-f]+ [^ ]*Overflow"))
          << lldb.stdout_text;
    }
  }
  if (!have_lldb) GTEST_SKIP() << "no lldb: the dumps were not unwound by a debugger";
}

// The threads of a process, from its status file.
int ThreadsOf(pid_t process) {
  const std::string status = ReadAll("/proc/" + std::to_string(process) + "/status");
  const size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

// A flood of idle connections holds a bounded number of the handler's
// threads, and a registered client that crashes meanwhile is reported.
TEST_F(CrashDumpTest, AFloodOfIdleConnectionsHoldsFewThreadsAndCrashesAreStillReported) {
  const std::string pipe = temp_.Join("run") + "/crashkit/flood";
  const std::string log = temp_.Join("handler.log");
  const pid_t handler = StartHandler(pipe, {}, log);
  ASSERT_GT(handler, 0) << ReadAll(log);
  const std::string go = temp_.Join("go");
  options_.set_environment["CRASH_TEST_GO_FILE"] = go;
  mv_testing::ProcessResult crashed;
  std::thread client([&] {
    crashed = mv_testing::RunProgram(CRASH_TEST_CLIENT, {"null-write", pipe}, options_);
  });
  for (int i = 0; i < 2000 && Count(log, "] registered process ") < 1; ++i) usleep(10000);
  ASSERT_EQ(Count(log, "] registered process "), 1) << ReadAll(log);
  const int idle_threads = ThreadsOf(handler);

  // As many idle connections as the handler takes within a second, up to
  // 1,500 (a connection it does not accept yet waits in the queue).
  constexpr int kFlood = 1500;
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t saved = files.rlim_cur;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFlood + 256);
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> idle;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (idle.size() < kFlood && std::chrono::steady_clock::now() < until) {
    const int fd = ConnectToPipe(pipe, SOCK_NONBLOCK);
    if (fd >= 0) {
      idle.push_back(fd);
    } else {
      usleep(1000);
    }
  }
  const int flooded_threads = ThreadsOf(handler);
  EXPECT_LE(flooded_threads, idle_threads + 64 + 2) << idle.size() << " idle connections";
  EXPECT_GT(flooded_threads, idle_threads) << idle.size() << " idle connections";

  // The crash comes while the connections still stand.
  ASSERT_TRUE(mv_testing::WriteFile(go, "go"));
  client.join();
  for (int fd : idle) close(fd);
  files.rlim_cur = saved;
  setrlimit(RLIMIT_NOFILE, &files);
  kill(handler, SIGTERM);
  waitpid(handler, nullptr, 0);
  EXPECT_EQ(crashed.signal, SIGSEGV) << crashed.stderr_text;
  EXPECT_EQ(ReportFiles().size(), 1u) << ReadAll(log);
}

TEST_F(CrashDumpTest, DumpWithoutCrashNamesTheRequestingThread) {
  const auto result = RunClient("dump");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  const crashkit::minidump::Report report = OnlyReport();
  ASSERT_TRUE(report.info.has_value());
  EXPECT_FALSE(report.info->crash);
  EXPECT_EQ(report.info->exception_code, 0x0517A7EDu);
  EXPECT_EQ(report.info->signal_number, 0);
  const std::vector<std::string> functions = Functions(report, report.info->thread_id);
  EXPECT_THAT(functions, ::testing::Contains(HasSubstr("send_simulated_crash_report")));
  EXPECT_THAT(functions, ::testing::Contains("main"));
}

}  // namespace
}  // namespace crashkit_handler
