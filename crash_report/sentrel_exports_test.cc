// The exports of libsentrel.so, each test in fresh processes with its own
// data folder and pipe folder; the handler program writes the reports the
// tests read back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/sentrel/sentrel.h"
#include "minibase/base/utf_conversions.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"
#include "tools/crashview/report_text.h"

namespace {

// The test binary is a host without crash handlers of its own (a sanitizer
// runtime's would be handed each crash after its report).
[[maybe_unused]] const bool g_default_crash_signal_actions =
    (mv_testing::UseDefaultCrashSignalActions(), true);

using ::testing::HasSubstr;
using ::testing::Not;

// The parent cannot see EXPECT failures inside a child directly; this turns them into the exit
// code that ExpectPassed checks.
int ChildResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The pending reports of a database once the handler has tried to upload
// each (to an address that resolves nowhere here; a report is not listed
// while its upload runs), waiting at most 10 s for that.
size_t PendingAfterUploadTry(const std::string& database_path) {
  std::vector<crashkit::CrashReportDatabase::Report> pending;
  for (int i = 0; i < 1000; ++i) {
    // Each round starts over with a freshly opened database, since the handler program changes it
    // meanwhile; a database that is not there yet just means one more round of waiting.
    pending.clear();
    auto database = crashkit::CrashReportDatabase::OpenExisting(
        base::FilePath(base::Utf8ToWideLossy(database_path)));
    // The test for an empty list matters: all_of is true for no reports at all, and the loop would
    // stop before the first was listed.
    if (database && database->GetPendingReports(&pending) == crashkit::CrashReportDatabase::kOk &&
        !pending.empty() && std::all_of(pending.begin(), pending.end(), [](const auto& report) {
          return report.upload_attempts > 0;
        })) {
      break;
    }
    usleep(10000);
  }
  return pending.size();
}

// The texts of the reports in a database, in no particular order.
std::vector<std::string> Reports(const std::string& database) {
  std::vector<std::string> reports;
  DIR* dir = opendir((database + "/reports").c_str());
  if (dir == nullptr) return reports;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test keeps size() - 4 from wrapping and passes over a file named just ".dmp".
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp")
      reports.push_back(crashview::ReportTextOfFile(database + "/reports/" + name));
  }
  closedir(dir);
  return reports;
}

struct Annotations {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return v;
    // Sets a missing key apart from one whose value is empty.
    return "<absent>";
  }
};

// Copies what get_annotations returns and hands each block back: the strings first, then the
// arrays that point to them. The null checks are repeated in the loop because EXPECT does not stop
// the function, and ASSERT cannot be used where a value is returned.
Annotations TakeAnnotations() {
  char** keys = nullptr;
  char** values = nullptr;
  const uint32_t count = get_annotations(&keys, &values);
  Annotations result;
  EXPECT_NE(keys, nullptr);
  EXPECT_NE(values, nullptr);
  for (uint32_t i = 0; keys != nullptr && values != nullptr && i < count; ++i) {
    result.entries.emplace_back(keys[i], values[i]);
    task_mem_free(keys[i]);
    task_mem_free(values[i]);
  }
  task_mem_free(keys);
  task_mem_free(values);
  return result;
}

// A test body here runs in two roles. In the parent ChildSwitch() is empty, and the body calls
// Child to run the same test again in a new process; there the switch is set, and the body does
// its work and leaves through exit before the parent's half. A new process is needed because the
// handler is process-wide and its first registration sets product and version for good.
class SentrelExports : public ::testing::Test {
 protected:
  mv_testing::ProcessResult Child(std::string_view child_switch,
                                  std::map<std::string, std::string> extra = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    mv_testing::ProcessOptions options;
    options.set_environment = {{"XDG_DATA_HOME", data_.path()},
                               {"XDG_RUNTIME_DIR", runtime_.path()},
                               {"TZ", "UTC"},
                               {"CRASHKIT_CRASH_WAIT_MS", "5000"}};
    // Put in last, so a test's own settings replace the defaults above, such as another data
    // folder for one case.
    for (auto& [k, v] : extra) options.set_environment[k] = v;
    options.timeout = timeout;
    return mv_testing::RerunThisTest(child_switch, options);
  }
  // For the child, which has the parent's folder in its environment; the data_ of its own fixture
  // is a different folder.
  static std::string Data() { return getenv("XDG_DATA_HOME"); }
  static std::string Database(const std::string& product) {
    return Data() + "/Vandrel/" + product + "/Sentrel/Crashkit";
  }
  // The folder that Database names in the child, seen from the parent. It fits only while the
  // child ran with the default XDG_DATA_HOME.
  std::string ParentDatabase(const std::string& product) const {
    return data_.path() + "/Vandrel/" + product + "/Sentrel/Crashkit";
  }
  // exited is false when a signal ended the child. The child's output goes into the message, as
  // its own failed checks are printed there.
  void ExpectPassed(const mv_testing::ProcessResult& result) {
    EXPECT_TRUE(result.exited) << result.stderr_text;
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << "\n---\n" << result.stderr_text;
  }

  // Shared by the children of one test, so what one writes the next one finds; a test that needs a
  // fresh folder for each case makes its own.
  mv_testing::ScopedTempDir data_;
  mv_testing::ScopedTempDir runtime_;
};

TEST_F(SentrelExports, BeforeAnyRegisterEverythingIsEmptyAndSilent) {
  if (mv_testing::ChildSwitch() == "child") {
    char buffer[64] = "unchanged";
    get_ipc_pipe_name(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");
    strcpy(buffer, "unchanged");
    get_client_id(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");
    get_ipc_pipename(buffer);
    update_annotation("k", "v");
    update_stack_traces("text");
    set_gpu_description("gpu");
    send_simulated_crash_report();
    EXPECT_FALSE(register_wer_module("/x/libsentrel.so"));
    EXPECT_FALSE(add_memory_range(buffer, 4));
    EXPECT_FALSE(remove_memory_range(buffer, 4));
    int32_t pending = -1;
    EXPECT_FALSE(dump_status(&pending, nullptr, nullptr));
    EXPECT_EQ(pending, -1);
    // Two empty arrays, still the caller's to free.
    EXPECT_TRUE(TakeAnnotations().entries.empty());
    // Not null, so that the clearing shows; it is never read through.
    char** keys = reinterpret_cast<char**>(1);
    EXPECT_EQ(get_annotations(&keys, nullptr), 0u);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_FALSE(IsDirectory(Data() + "/Vandrel"));
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  // The exports do log errors in this state, but logging is set up along with the handler, so not
  // a byte arrives.
  EXPECT_EQ(result.stderr_text, "");
}

TEST_F(SentrelExports, FirstRegisterNamesTheFoldersLaterOnesReuseThem) {
  struct Case {
    const char* product;
    const char* version;
    std::string folder;
    std::string version_annotation;
    bool replaced = false;  // an unsafe name, said in a WARNING line
  };
  const Case cases[] = {
      {"Player", "5.1", "Player", "5.1"},
      {"", nullptr, "Unknown", "debug"},
      {nullptr, "", "Unknown", "debug"},
      {"../../escape", "1", "Unknown", "1", true},
      {"a/b", "1", "Unknown", "1", true},
      {"C:drive", "1", "Unknown", "1", true},
      {"\xC0\xAF", "\xC0\xAF", "Unknown", "debug"},
  };
  const std::string index = mv_testing::ChildSwitch();
  if (!index.empty()) {
    const Case& c = cases[std::stoi(index)];
    EXPECT_TRUE(register_crash_handler_with_version(c.product, c.version));
    EXPECT_TRUE(IsDirectory(Database(c.folder))) << Database(c.folder);
    EXPECT_EQ(TakeAnnotations().Get("ver"), c.version_annotation);
    // A later call keeps the first product and version and starts again.
    EXPECT_TRUE(register_crash_handler_with_version("Other", "9"));
    EXPECT_FALSE(IsDirectory(Data() + "/Vandrel/Other"));
    EXPECT_EQ(TakeAnnotations().Get("ver"), c.version_annotation);
    char pipe[300];
    get_ipc_pipe_name(pipe, sizeof(pipe));
    // The process's own pipe answers, so attaching to it succeeds; a path that is no pipe and a
    // null name fail, and neither ends the process.
    EXPECT_TRUE(attach_existing_crash_handler_with_version(pipe, "Third", "3"));
    EXPECT_FALSE(attach_existing_crash_handler_with_version("/not/a/pipe", "Third", "3"));
    EXPECT_FALSE(attach_existing_crash_handler_with_version(nullptr, nullptr, nullptr));
    exit(ChildResult());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const auto result = Child(std::to_string(i));
    ExpectPassed(result);
    EXPECT_THAT(result.stderr_text, HasSubstr("] InitCrashHandler Created instance\n"));
    EXPECT_THAT(result.stderr_text, HasSubstr("] Failed attaching to existing crash handler.\n"));
    const std::string warning = std::string("InitCrashHandler: product name \"") +
                                (c.product ? c.product : "") +
                                "\" is not a folder name; using \"Unknown\"\n";
    // Three cases are replaced with a warning. The empty and null names get "Unknown" without one,
    // and so does the ill-formed name, which has become empty before it is checked.
    EXPECT_EQ(result.stderr_text.find(warning) != std::string::npos, c.replaced)
        << result.stderr_text;
    EXPECT_FALSE(IsDirectory(data_.path() + "/escape"));
  }
}

// A home where the data folder cannot be made (a service account's that
// does not exist): the temporary folder serves, with one WARNING naming
// both; when it cannot serve either, the errors say why in words.
TEST_F(SentrelExports, AHomeThatCannotBeWrittenFallsBackToTheTemporaryFolder) {
  if (mv_testing::ChildSwitch() == "child") {
    // Two exit codes for two failures: 9 when registering is refused, which the second case
    // expects, and 10 when it works but the folder is not under TMPDIR.
    if (!register_crash_handler_with_version("Home", "1")) exit(9);
    const char* tmp = getenv("TMPDIR");
    exit(IsDirectory(std::string(tmp) + "/Vandrel/Home/Sentrel/Crashkit") ? 0 : 10);
  }
  // A plain file stands where a parent folder should be. Creating anything below it fails with
  // ENOTDIR (20) for root too, which missing write permission would not do.
  ASSERT_TRUE(mv_testing::WriteFile(data_.Join("file"), "not a folder"));
  const std::string home = data_.Join("file") + "/home";
  const std::string tmp = data_.Join("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const std::string home_folder = home + "/.local/share/Vandrel/Home";
  const struct {
    const char* name;
    std::string tmpdir;
    int exit_code;
    std::vector<std::string> lines;
  } cases[] = {
      {"fallback",
       tmp,
       0,
       {"WARNING process_setup.cc:", "] LocalAppDataPath: can't create " + home_folder +
                                         ": Not a directory (20); using " + tmp +
                                         "/Vandrel/Home instead\n"}},
      {"no fallback",
       home,
       9,
       {"] Error creating directory " + home_folder + ": Not a directory (20)\n",
        "] Error creating directory " + home + "/Vandrel/Home: Not a directory (20)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty XDG_DATA_HOME makes the library go by HOME, so the base folder is home +
    // "/.local/share".
    const auto result =
        Child("child", {{"XDG_DATA_HOME", ""}, {"HOME", home}, {"TMPDIR", c.tmpdir}});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.stderr_text;
    for (const std::string& line : c.lines) EXPECT_THAT(result.stderr_text, HasSubstr(line));
    // One line says it, once.
    const size_t first = result.stderr_text.find(home_folder);
    // The lines checked above contain home_folder, so first is a real hit; from npos, first + 1
    // would wrap to 0.
    EXPECT_EQ(result.stderr_text.find(home_folder, first + 1), std::string::npos)
        << result.stderr_text;
  }
}

TEST_F(SentrelExports, IllFormedWideProductAndVersion) {
  if (mv_testing::ChildSwitch() == "child") {
    // A lone low surrogate after the P, and below it a lone high one: neither is well-formed
    // UTF-16. The results are those of an empty product and version; no part such as the P is
    // kept.
    const char16_t product[] = {u'P', 0xDC00, 0};
    const char16_t version[] = {0xD800, 0};
    EXPECT_TRUE(register_crash_handler(product, version, nullptr, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(IsDirectory(Database("Unknown")));
    EXPECT_EQ(TakeAnnotations().Get("ver"), "debug");
    exit(ChildResult());
  }
  ExpectPassed(Child("child"));
}

TEST_F(SentrelExports, AttachWithoutRegisterStartsNoProgram) {
  if (mv_testing::ChildSwitch() == "child") {
    // Nothing listens under this name, so attaching fails, but the handler object has been created
    // and remembers the name, as get_ipc_pipe_name shows below.
    EXPECT_FALSE(attach_existing_crash_handler_with_version("crashkit_1_ABC", "Att", "2"));
    EXPECT_TRUE(IsDirectory(Data() + "/Vandrel/Att/Sentrel"));
    // Registering makes this folder; attaching stops at its parent.
    EXPECT_FALSE(IsDirectory(Database("Att")));
    char name[64] = "x";
    get_ipc_pipe_name(name, sizeof(name));
    EXPECT_THAT(name, HasSubstr("crashkit_1_ABC"));
    EXPECT_FALSE(dump_status(nullptr, nullptr, nullptr));
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  EXPECT_THAT(result.stderr_text,
              HasSubstr("] AttachExistingHandler is called. Pipe name: crashkit_1_ABC\n"));
  EXPECT_THAT(result.stderr_text,
              HasSubstr("] dump_status: failed FAILED_PRECONDITION: Crashkit database is missing"));
  EXPECT_THAT(result.stderr_text, HasSubstr("Could not initialize crash reporting DB, create=0"));
}

TEST_F(SentrelExports, PipeNameAndClientIdIntoCallerBuffers) {
  if (mv_testing::ChildSwitch() == "child") {
    ASSERT_TRUE(register_crash_handler_with_version("Q", "1"));
    char pipe[300] = {};
    get_ipc_pipe_name(pipe, sizeof(pipe));
    const std::string name = pipe;
    // The name ends in this process's id and 16 capital letters; what stands before that is left
    // open, so the pattern is anchored at the end alone.
    EXPECT_TRUE(
        std::regex_search(name, std::regex("crashkit_" + std::to_string(getpid()) + "_[A-Z]{16}$")))
        << name;
    char short_buffer[4] = "abc";
    get_ipc_pipe_name(short_buffer, 1);
    EXPECT_STREQ(short_buffer, "");
    strcpy(short_buffer, "abc");
    // A size of 0 and a null buffer write nothing, so the "abc" put in again just before must
    // survive both.
    get_ipc_pipe_name(short_buffer, 0);
    get_ipc_pipe_name(nullptr, 10);
    EXPECT_STREQ(short_buffer, "abc");
    char whole[261];
    get_ipc_pipename(whole);
    EXPECT_EQ(std::string(whole), name);
    char id[64];
    get_client_id(id, sizeof(id));
    EXPECT_TRUE(std::regex_match(
        std::string(id),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << id;
    char cut[9];
    get_client_id(cut, sizeof(cut));
    EXPECT_EQ(std::string(cut), std::string(id).substr(0, 8));
    // The name varies from run to run, so the child reports its length for the parent to work out
    // the truncation line.
    printf("pipe-name-length=%zu\n", name.size());
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  std::smatch length;
  ASSERT_TRUE(std::regex_search(result.stdout_text, length, std::regex("pipe-name-length=(\\d+)")));
  // The log counts the NUL: a name of 60 bytes needs 61. The id's 36 characters give the 37
  // expected further down.
  const std::string expected = std::to_string(std::stoul(length[1]) + 1);
  EXPECT_THAT(result.stderr_text,
              HasSubstr("] Truncating string: bufsize expected=" + expected + " got=1\n"));
  EXPECT_THAT(result.stderr_text, HasSubstr("] get_ipc_pipename pipe name is:\n"));
  EXPECT_THAT(result.stderr_text, HasSubstr("] Truncating string: bufsize expected=37 got=9\n"));
  EXPECT_THAT(result.stderr_text, HasSubstr("] get_client_id guid is: "));
}

TEST_F(SentrelExports, StartAndRuntimeAnnotations) {
  if (mv_testing::ChildSwitch() == "child") {
    const char16_t lone[] = {0xD800, u'x', 0};
    // Read as pairs with the values below: a=1, then a=2 in its place; the ill-formed key, the
    // null key and the two bad values drop their pairs. prod is a key the library sets itself, and
    // its own value wins over "mine".
    const char16_t* keys[] = {u"a", lone, u"b", u"a", nullptr, u"prod", u"c"};
    const char16_t* values[] = {u"1", u"v", lone, u"2", u"n", u"mine", nullptr};
    const char16_t* attachments[] = {u"/nonexistent/attachment.txt", nullptr};
    ASSERT_TRUE(register_crash_handler(u"Anno", u"2.0", keys, values, 7, attachments, 2));
    // Logging starts with the handler: only a second call shows the warnings.
    ASSERT_TRUE(register_crash_handler(u"Anno", u"2.0", keys, values, 7, attachments, 2));
    // Null arrays are taken as empty ones.
    EXPECT_TRUE(register_crash_handler(nullptr, nullptr, nullptr, nullptr, 3, nullptr, 2));
    // A run-time value hides the start-up one: a was 2 until now, and is listed once.
    update_annotation("a", "runtime");
    update_annotation("empty", nullptr);
    update_annotation(nullptr, "ignored");
    // With a and empty already in place, 62 of these 70 fit; k62 to k69 are dropped.
    for (int i = 0; i < 70; ++i) update_annotation(("k" + std::to_string(i)).c_str(), "x");
    const Annotations annotations = TakeAnnotations();
    EXPECT_EQ(annotations.Get("a"), "runtime");
    EXPECT_EQ(annotations.Get("b"), "<absent>");
    EXPECT_EQ(annotations.Get("c"), "<absent>");
    EXPECT_EQ(annotations.Get("prod"), "Morvane");
    EXPECT_EQ(annotations.Get("ver"), "2.0");
    EXPECT_EQ(annotations.Get("empty"), "");
    // a, empty and k0..k61 fill the 64 run-time entries.
    EXPECT_EQ(annotations.Get("k61"), "x");
    EXPECT_EQ(annotations.Get("k62"), "<absent>");
    // prod and ver are the 2; the start-up a does not add to the 64, as the run-time a stands in
    // for it.
    EXPECT_EQ(annotations.entries.size(), 2u + 64u);
    // A full table refuses new keys only; a key it holds can still change.
    update_annotation("k0", "still updatable");
    EXPECT_EQ(TakeAnnotations().Get("k0"), "still updatable");
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  const std::string& log = result.stderr_text;
  EXPECT_THAT(log, HasSubstr("] Invalid key string.\n"));
  EXPECT_THAT(log, HasSubstr("] Invalid value string.\n"));
  EXPECT_THAT(log, HasSubstr("] Invalid attachment string.\n"));
  EXPECT_THAT(log, HasSubstr("] update_annotation: a = runtime\n"));
  EXPECT_THAT(log, HasSubstr("] update_annotation:  = ignored\n"));
}

TEST_F(SentrelExports, ReportCarriesAnnotationsRangesAndStackText) {
  static char region[16] = "RANGE-BYTES";
  if (mv_testing::ChildSwitch() == "child") {
    ASSERT_TRUE(register_crash_handler_with_version("Rep", "7"));
    int32_t pending = -1, uploaded = -1, skipped = -1;
    EXPECT_TRUE(dump_status(&pending, &uploaded, &skipped));
    EXPECT_EQ(pending + uploaded + skipped, 0);
    update_annotation("color", "blue");
    update_annotation(std::string(300, 'K').c_str(), "long key");
    update_stack_traces(std::string(20000, 's').c_str());
    update_stack_traces("frame0 frame1");
    // Two ranges with one base and different sizes; 11 bytes are the text without its NUL. Taking
    // away the 4-byte one succeeds once and leaves the other, which the report must then hold.
    EXPECT_TRUE(add_memory_range(region, 11));
    EXPECT_TRUE(add_memory_range(region, 4));
    EXPECT_TRUE(remove_memory_range(region, 4));
    EXPECT_FALSE(remove_memory_range(region, 4));
    EXPECT_FALSE(add_memory_range(region, 0));
    EXPECT_FALSE(add_memory_range(nullptr, 8));
    EXPECT_FALSE(remove_memory_range(nullptr, 0));
    send_simulated_crash_report();
    // Waited for before dump_status is asked, since a report is not listed as pending while its
    // upload runs.
    EXPECT_EQ(PendingAfterUploadTry(Database("Rep")), 1u);
    pending = uploaded = skipped = -1;
    EXPECT_TRUE(dump_status(nullptr, &uploaded, nullptr));
    EXPECT_EQ(uploaded, 0);
    EXPECT_TRUE(dump_status(&pending, &uploaded, &skipped));
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(skipped, 0);
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  const auto reports = Reports(ParentDatabase("Rep"));
  ASSERT_EQ(reports.size(), 1u) << result.stderr_text;
  const std::string& report = reports[0];
  EXPECT_THAT(report, HasSubstr("kind: dump without crash\n"));
  EXPECT_THAT(report, HasSubstr("exception code: 0x517a7ed\n"));
  EXPECT_THAT(report, HasSubstr("annotation prod=Morvane\n"));
  EXPECT_THAT(report, HasSubstr("annotation ver=7\n"));
  EXPECT_THAT(report, HasSubstr("simple annotation color=blue\n"));
  EXPECT_THAT(report, HasSubstr("simple annotation " + std::string(255, 'K') + "=long key\n"));
  EXPECT_THAT(report, HasSubstr("list annotation exception_info=frame0 frame1\n"));
  // The hex digits are the bytes of "RANGE-BYTES", from 52 for R and 41 for A onwards, 11 in all.
  EXPECT_THAT(report, HasSubstr(" size 11 read 11: 52414e47452d4259544553\n"));
  EXPECT_THAT(report, Not(HasSubstr(" size 4 ")));
  EXPECT_THAT(result.stderr_text, HasSubstr("] *** Pending reports\n"));
  EXPECT_THAT(result.stderr_text,
              HasSubstr("] send_simulated_crash_report: triggering crash dump\n"));
  EXPECT_THAT(result.stderr_text, HasSubstr("Upload attempts: "));
  EXPECT_THAT(
      result.stderr_text,
      HasSubstr("] update_stack_traces: updated annotation:frame0 frame1. --Length = 13\n"));
}

TEST_F(SentrelExports, LongStackTextIsCutInTheReport) {
  if (mv_testing::ChildSwitch() == "child") {
    ASSERT_TRUE(register_crash_handler_with_version("Long", "1"));
    update_stack_traces(std::string(20000, 's').c_str());
    send_simulated_crash_report();
    exit(ChildResult());
  }
  ExpectPassed(Child("child"));
  const auto reports = Reports(ParentDatabase("Long"));
  ASSERT_EQ(reports.size(), 1u);
  // The line end right after the 16384th s shows that the text was cut there, and not merely that
  // it is at least that long.
  EXPECT_THAT(reports[0],
              HasSubstr("list annotation exception_info=" + std::string(16384, 's') + "\n"));
}

TEST_F(SentrelExports, RedirectStderrAppendsToAFileInTheProductFolder) {
  if (mv_testing::ChildSwitch() == "child") {
    EXPECT_FALSE(redirect_stderr("Red", nullptr));
    EXPECT_FALSE(redirect_stderr("Red", "../escape.log"));
    EXPECT_FALSE(redirect_stderr("Red", "sub/err.log"));
    EXPECT_FALSE(redirect_stderr("Red", "/tmp/abs.log"));
    EXPECT_FALSE(redirect_stderr("Red", "\xC0\xAF"));
    // A bad product name is no reason to refuse; the file goes to Unknown. The null product after
    // it puts top.log in the Vandrel folder itself.
    EXPECT_TRUE(redirect_stderr("..", "unknown.log"));
    EXPECT_TRUE(redirect_stderr(nullptr, "top.log"));
    EXPECT_TRUE(redirect_stderr("Red", "err.log"));
    // Goes past the logger, to show that the stream itself was moved; each redirect replaces the
    // one before, so err.log is the file in force.
    fprintf(stderr, "direct line\n");
    EXPECT_TRUE(register_crash_handler_with_version("Red", "1"));
    // Tried after registering because only then is the refusal logged, and into err.log, where the
    // parent looks for it.
    EXPECT_FALSE(redirect_stderr("Red", "err.log/inside"));
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  const std::string log = mv_testing::ReadFile(data_.path() + "/Vandrel/Red/err.log");
  EXPECT_THAT(log, HasSubstr("direct line\n"));
  EXPECT_THAT(log, HasSubstr("] InitCrashHandler Created instance\n"));
  EXPECT_THAT(log, HasSubstr("] redirect_stderr: refusing \"err.log/inside\": not a file name\n"));
  EXPECT_TRUE(IsDirectory(data_.path() + "/Vandrel/Unknown"));
  struct stat info;
  EXPECT_EQ(stat((data_.path() + "/Vandrel/Unknown/unknown.log").c_str(), &info), 0);
  EXPECT_EQ(stat((data_.path() + "/Vandrel/top.log").c_str(), &info), 0);
  EXPECT_NE(stat((data_.path() + "/escape.log").c_str(), &info), 0);
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("direct line")));
}

TEST_F(SentrelExports, CrashTriggersInChildrenGiveReports) {
  const std::string mode = mv_testing::ChildSwitch();
  if (!mode.empty()) {
    // The parent sees exit codes 3 and 4 as failures: 3 if registering failed, 4 if the crash did
    // not end the process.
    if (!register_crash_handler_with_version("Crash", "1")) exit(3);
    update_annotation("about", "to crash");
    if (mode == "ud2") trigger_ud2_crash();
    trigger_debugbreak();
    exit(4);
  }
  const struct {
    std::string child;
    std::string signal_line;
    int signal_number;
  } cases[] = {{"ud2", "signal: SIGILL", SIGILL}, {"int3", "signal: SIGTRAP", SIGTRAP}};
  // Both children write to one database, so the second run must find 2 reports.
  size_t seen = 0;
  for (const auto& [child, signal_line, signal_number] : cases) {
    SCOPED_TRACE(child);
    const auto result = Child(child);
    EXPECT_FALSE(result.exited) << result.stderr_text;
    // The crashed process ends by its own signal once its report is written.
    EXPECT_EQ(result.signal, signal_number);
    const auto reports = Reports(ParentDatabase("Crash"));
    ASSERT_EQ(reports.size(), ++seen) << result.stderr_text;
    bool found = false;
    for (const std::string& report : reports)
      found |= report.find(signal_line) != std::string::npos &&
               report.find("kind: crash\n") != std::string::npos &&
               report.find("simple annotation about=to crash\n") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_THAT(result.stderr_text,
                HasSubstr(child == "ud2" ? "] trigger_ud2_crash: calling UD2\n"
                                         : "] trigger_debugbreak: calling __debugbreak\n"));
  }
}

// The report files in a database's reports folder, counted with system
// calls only (the host handlers below count them inside a signal handler).
size_t ReportFileCount(const char* reports) {
  const int fd = open(reports, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t count = 0;
  // Aligned because the kernel's records begin with 64-bit fields and are read in place.
  alignas(8) char buffer[4096];
  // Each call fills the buffer with as many whole records as fit and returns their bytes; 0 at the
  // end and a negative result on error both stop the loop.
  for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer))) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (strstr(entry->d_name, ".dmp") != nullptr) ++count;
      // Records vary in length with the name, so the next one is found through d_reclen.
      at += entry->d_reclen;
    }
  }
  close(fd);
  return count;
}

// A host's own crash handler, set before registering: it says that it was
// called, with which signal and fault address, and how many reports were
// written by then.
char g_host_reports[512];
// Runs inside a signal handler, where printf and allocation are not allowed, so the line is put
// together by hand in a stack buffer.
void HostHandlerLine(int signal_number, const char* address) {
  char line[128] = "host handler: signal ";
  char* out = line + strlen(line);
  // Serves numbers up to 99: 11 gives two digits, 6 skips this line and gives one. The report
  // count is capped at 9 further down to stay at one digit.
  if (signal_number >= 10) *out++ = static_cast<char>('0' + signal_number / 10);
  *out++ = static_cast<char>('0' + signal_number % 10);
  out = stpcpy(stpcpy(out, address), ", reports ");
  *out++ = static_cast<char>('0' + std::min<size_t>(ReportFileCount(g_host_reports), 9));
  *out++ = '\n';
  // One write keeps the line in one piece. _exit is used because exit would run clean-up code,
  // which a signal handler must not.
  if (write(2, line, static_cast<size_t>(out - line)) < 0) _exit(8);
}
// The child faults on address 0, so " elsewhere" would mean that the host's handler was given
// something other than the original fault.
void HostSigaction(int signal_number, siginfo_t* info, void*) {
  HostHandlerLine(signal_number, info->si_addr == nullptr ? " at 0x0" : " elsewhere");
}
void HostHandler(int signal_number) { HostHandlerLine(signal_number, ""); }

TEST_F(SentrelExports, AHostCrashHandlerSetBeforeRegisteringIsCalledAfterTheReport) {
  const std::string mode = mv_testing::ChildSwitch();
  if (!mode.empty()) {
    // Worked out now because the signal handler cannot build strings; the folder itself need not
    // exist yet.
    snprintf(g_host_reports, sizeof(g_host_reports), "%s/reports", Database("Host").c_str());
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    if (mode == "segv") {
      action.sa_sigaction = HostSigaction;
      // Asks for the siginfo_t argument that HostSigaction reads. The abort case has the plain
      // one-argument form, so both kinds of handler are tried.
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &action, nullptr);
    } else {
      action.sa_handler = HostHandler;
      sigaction(SIGABRT, &action, nullptr);
    }
    if (!register_crash_handler_with_version("Host", "1")) exit(3);
    // Registering again keeps the host's handler as the one handed on.
    if (!register_crash_handler_with_version("Host", "1")) exit(3);
    // Written in assembly, as the compiler may treat a store through a null pointer as something
    // that cannot happen and drop it.
    if (mode == "segv") asm volatile("movl $7, 0" ::: "memory");
    abort();
  }
  const struct {
    const char* mode;
    int signal_number;
    const char* line;
  } cases[] = {{"segv", SIGSEGV, "host handler: signal 11 at 0x0, reports 1\n"},
               {"abort", SIGABRT, "host handler: signal 6, reports 1\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new folder for each case, so that "reports 1" and the count at the end are this crash's
    // alone.
    mv_testing::ScopedTempDir data;
    const auto result = Child(c.mode, {{"XDG_DATA_HOME", data.path()}});
    // Once the host's handler returns the process ends by the signal.
    EXPECT_EQ(result.signal, c.signal_number) << result.stderr_text;
    const size_t at = result.stderr_text.find(c.line);
    EXPECT_NE(at, std::string::npos) << result.stderr_text;
    EXPECT_EQ(result.stderr_text.find("host handler:", at + 1), std::string::npos)
        << result.stderr_text;
    EXPECT_EQ(ReportFileCount((data.path() + "/Vandrel/Host/Sentrel/Crashkit/reports").c_str()),
              1u);
  }
}

// Recurses until the stack runs out; the frames cannot be folded away. The
// limit is never reached (it only keeps the compiler from calling the
// recursion infinite).
volatile int g_overflow_limit = 1 << 30;
// Uses up a bit more than 4 KiB of stack a call. Adding frame[0] after the inner call returns
// keeps that call from becoming a jump that reuses the frame.
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  // Tells the compiler that the array is used, so it cannot drop it.
  asm volatile("" : : "r"(frame) : "memory");
  if (depth > g_overflow_limit) return 0;
  return Overflow(depth + 1) + frame[0];
}

TEST_F(SentrelExports, StackOverflowOnASecondThreadGivesOneReport) {
  if (mv_testing::ChildSwitch() == "child") {
    if (!register_crash_handler_with_version("Overflow", "1")) exit(3);
    std::thread([] {
      // The first call on this thread gives it its alternate signal stack.
      update_annotation("thread", "second");
      Overflow(0);
    }).join();
    exit(4);
  }
  const auto result = Child("child");
  EXPECT_FALSE(result.exited) << result.stderr_text;
  // Without an alternate stack the signal handler could not run on the exhausted one; the process
  // would die by this same signal but leave no report, so the count below is the real check.
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
  const auto reports = Reports(ParentDatabase("Overflow"));
  ASSERT_EQ(reports.size(), 1u) << result.stderr_text;
  EXPECT_THAT(reports[0], HasSubstr("signal: SIGSEGV"));
  EXPECT_THAT(reports[0], HasSubstr("simple annotation thread=second\n"));
}

// Threads of the host that never call into the library: one running when
// the handler is registered (waiting in a read, which goes on undisturbed),
// one started after.
TEST_F(SentrelExports, StackOverflowOnAThreadThatNeverCallsInGivesOneReport) {
  const std::string mode = mv_testing::ChildSwitch();
  if (!mode.empty()) {
    int go[2];
    if (pipe(go) != 0) exit(5);
    std::thread before;
    if (mode == "before") {
      // Started before registration and held in read, so that it already runs when the handler is
      // set up.
      before = std::thread([&go] {
        char byte = 0;
        // Anything but one byte ends in exit code 6, including a read broken off by a signal
        // during registration.
        if (read(go[0], &byte, 1) != 1) exit(6);
        Overflow(0);
      });
    }
    if (!register_crash_handler_with_version("Quiet", "1")) exit(3);
    if (mode == "before") {
      if (write(go[1], "x", 1) != 1) exit(7);
      before.join();
    } else {
      std::thread([] { Overflow(0); }).join();
    }
    exit(4);
  }
  for (const char* mode : {"before", "after"}) {
    SCOPED_TRACE(mode);
    mv_testing::ScopedTempDir data;
    const auto result = Child(mode, {{"XDG_DATA_HOME", data.path()}});
    EXPECT_FALSE(result.exited) << result.exit_code << result.stderr_text;
    EXPECT_EQ(result.signal, SIGSEGV) << result.stderr_text;
    EXPECT_EQ(PendingAfterUploadTry(data.path() + "/Vandrel/Quiet/Sentrel/Crashkit"), 1u)
        << result.stderr_text;
  }
}

// The handler programs this process started, running or (zombie) ended
// but not reaped.
struct Handlers {
  int running = 0;
  int zombies = 0;
};
Handlers StartedHandlers() {
  Handlers handlers;
  DIR* proc = opendir("/proc");
  // -1 is a count the caller's checks do not accept, so an unreadable /proc cannot pass for a good
  // state.
  if (proc == nullptr) return {-1, -1};
  while (const dirent* entry = readdir(proc)) {
    const std::string stat = mv_testing::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // The last parenthesis, as the program name before it may contain some itself.
    const size_t close = stat.rfind(')');
    // The kernel keeps 15 characters of a program's name, and "crashkit_handle" is just that many.
    // Entries of /proc that are no process have no such text and are passed over here too.
    if (close == std::string::npos || stat.find("(crashkit_handle") == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // After the name come the state and the parent's id; the handlers of other processes are left
    // out.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
      ++(state == 'Z' ? handlers.zombies : handlers.running);
  }
  closedir(proc);
  return handlers;
}

// This process's descriptors, the handlers' process handles apart.
struct Descriptors {
  int others = 0;
  int handlers = 0;
  int total() const { return others + handlers; }
};
// The descriptor opendir holds is counted as well, and so are "." and ".."; each call adds the
// same, so counts can be compared.
Descriptors OpenDescriptors() {
  Descriptors count;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return {-1, -1};
  while (const dirent* entry = readdir(fds)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    ++(length > 0 && std::string_view(target, length) == "anon_inode:[pidfd]" ? count.handlers
                                                                              : count.others);
  }
  closedir(fds);
  return count;
}

// Each registration ends the handler of the one before; every ended
// handler is reaped and its handle closed, and a registration keeps
// nothing of the one before (the leak checker sees to that under the
// address sanitizer): a few seconds after the last of a hundred calls the
// process holds no more descriptors than after the second.
TEST_F(SentrelExports, AHundredRegistrationsLeaveOneHandlerNoZombieAndNoExtraDescriptor) {
  if (mv_testing::ChildSwitch() == "child") {
    Descriptors after_second;
    for (int i = 1; i <= 100; ++i) {
      if (!register_crash_handler_with_version("Repeat", "1")) exit(3);
      // The baseline comes after the second call, once what is opened just once is open and one
      // handler has already been replaced.
      if (i == 2) after_second = OpenDescriptors();
    }
    // The handlers of earlier registrations end once their pipe name is
    // gone; each is reaped, and its handle closed, as it ends.
    Handlers handlers = StartedHandlers();
    Descriptors after_last = OpenDescriptors();
    // Polls for about 10 s at most, 1000 rounds of 10 ms, until one handler runs, none is a zombie
    // and the descriptors are back to the baseline.
    for (int i = 0; i < 1000 && (handlers.running != 1 || handlers.zombies != 0 ||
                                 after_last.total() > after_second.total());
         ++i) {
      usleep(10000);
      handlers = StartedHandlers();
      after_last = OpenDescriptors();
    }
    printf("descriptors %d %d handler handles %d %d handlers %d zombies %d\n", after_second.others,
           after_last.others, after_second.handlers, after_last.handlers, handlers.running,
           handlers.zombies);
    // Stricter than the loop: exactly one process handle may remain, so handles cannot grow unseen
    // behind a drop in other descriptors.
    exit(after_last.others <= after_second.others && after_last.handlers == 1 &&
                 handlers.running == 1 && handlers.zombies == 0
             ? 0
             : 5);
  }
  const auto result = Child("child");
  ExpectPassed(result);
}

// A handler that is gone cannot end the crashed process: the process ends
// itself at once instead of waiting out the crash wait.
TEST_F(SentrelExports, AKilledHandlerThenACrashEndsTheProcessAtOnce) {
  if (mv_testing::ChildSwitch() == "child") {
    if (!register_crash_handler_with_version("Orphan", "1")) exit(3);
    // The one handler this process started.
    DIR* proc = opendir("/proc");
    int handler = 0;
    while (const dirent* entry = readdir(proc)) {
      const std::string stat =
          mv_testing::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
      const size_t close = stat.rfind(')');
      int parent = 0;
      char state = 0;
      if (close != std::string::npos && stat.find("(crashkit_handle") != std::string::npos &&
          sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
        handler = atoi(entry->d_name);
    }
    closedir(proc);
    // The test for 0 comes before kill, as a process id of 0 would send the signal to the whole
    // process group. SIGKILL cannot be caught, so the handler has no chance to end in order.
    if (handler == 0 || kill(handler, SIGKILL) != 0) exit(4);
    struct timespec now;
    // This clock is the same for all processes, so the parent can subtract this time from its own.
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("crash at %lld\n", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    // The crash would lose text still in stdio's buffer.
    fflush(stdout);
    trigger_ud2_crash();
    exit(5);
  }
  // A long wait sets the two outcomes far apart: sitting it out would take 60 s, and the check at
  // the end allows 10.
  const auto result = Child("child", {{"CRASHKIT_CRASH_WAIT_MS", "60000"}});
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ended = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 1) << result.stderr_text;  // 0xFFFF7001's low byte
  EXPECT_THAT(result.stderr_text, HasSubstr("crash server did not respond, self-terminating"));
  long long crashed = 0;
  const size_t at = result.stdout_text.find("crash at ");
  ASSERT_NE(at, std::string::npos) << result.stdout_text;
  ASSERT_EQ(sscanf(result.stdout_text.c_str() + at, "crash at %lld", &crashed), 1);
  // Far below the 60 s crash wait; on an idle machine a few milliseconds.
  EXPECT_LT(ended - crashed, 10000) << ended - crashed;
  printf("crash to end: %lld ms\n", ended - crashed);
}

// The C library would block reading a FIFO as its zone file; every time
// of the library's log lines and crash path is then UTC.
TEST_F(SentrelExports, AFifoAsTheZoneFileDoesNotBlockRegistration) {
  if (mv_testing::ChildSwitch() == "child") {
    if (!register_crash_handler_with_version("Fifo", "1")) exit(3);
    dump_status(nullptr, nullptr, nullptr);
    exit(0);
  }
  // With no writer, opening a FIFO for reading blocks, so a zone file that is read would hang the
  // child.
  ASSERT_EQ(mkfifo(runtime_.Join("zone").c_str(), 0600), 0);
  // Three ways to name the file in TZ: by path, by path after a colon, and by a name looked up in
  // TZDIR.
  for (const std::string& tz :
       {runtime_.Join("zone"), ":" + runtime_.Join("zone"), std::string("zone")}) {
    SCOPED_TRACE(tz);
    const auto result =
        Child("child", {{"TZ", tz}, {"TZDIR", runtime_.path()}}, std::chrono::seconds(20));
    EXPECT_FALSE(result.timed_out);
    ExpectPassed(result);
  }
}

TEST_F(SentrelExports, GpuDescriptionBecomesAnnotations) {
  if (mv_testing::ChildSwitch() == "child") {
    ASSERT_TRUE(register_crash_handler_with_version("Gpu", "1"));
    set_gpu_description("Vexilo on some adapter");
    // A null description is taken as an empty one and must overwrite the text of the call before.
    set_gpu_description(nullptr);
    EXPECT_EQ(TakeAnnotations().Get("gpu_vexilo_desc"), "");
    exit(ChildResult());
  }
  ExpectPassed(Child("child"));
}

TEST_F(SentrelExports, RegisterWerModuleNeedsAWellFormedPath) {
  if (mv_testing::ChildSwitch() == "child") {
    ASSERT_TRUE(register_crash_handler_with_version("Wer", "1"));
    // Null and ill-formed UTF-8 fail alike, with one message for both; the handler exists by now,
    // so the failure is due to the path.
    EXPECT_FALSE(register_wer_module(nullptr));
    EXPECT_FALSE(register_wer_module("\xC0\xAF"));
    EXPECT_TRUE(register_wer_module("/lib/libsentrel.so"));
    exit(ChildResult());
  }
  const auto result = Child("child");
  ExpectPassed(result);
  EXPECT_THAT(result.stderr_text, HasSubstr("] register_wer_module: Invalid dll path\n"));
  EXPECT_THAT(result.stderr_text,
              HasSubstr("] register_wer_module: calling WER registration with path: "
                        "/lib/libsentrel.so.\n"));
}

}  // namespace
