/*
 * Checks the flag registry against a written table, and checks that flags drive the settings
 * behind them, both while the program loads and on a later SetFlag. Load-time results depend on
 * the environment and are settled before a test body runs, so those tests run themselves again:
 * the parent starts a fresh process with chosen variables and a switch, and the child sees the
 * switch, checks its own state and exits before it could start another child. The parent then
 * judges the exit code and the error output. The callback tests work in the parent process itself,
 * under a FlagSaver.
 */
#include "keel/flags/catalogue/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/container/internal/tablestat_sampler.h"
#include "keel/cord/internal/cordstat_info.h"
#include "keel/flags/reflection.h"
#include "keel/log/globals.h"
#include "keel/status/status.h"
#include "testing/fresh_process.h"

namespace {

using ::testing::HasSubstr;

// A variable used by a case below has to be listed here too. One that is missing would still be
// set where a case asks for it, but the other cases would inherit whatever the parent has.
const std::vector<std::string> kEnvironment = {
    "VANDREL_LOGTOSTDERR",     "VANDREL_ALSOLOGTOSTDERR",
    "VANDREL_STDERRTHRESHOLD", "VANDREL_SYNCH_DEADLOCK_DETECTION",
    "VANDREL_LOG_DIR",         "TEST_TMPDIR"};

// Runs the current test again in a fresh process with only `env` of the
// variables above set; the child reports its expectations through its exit
// status.
mv_testing::ProcessResult RerunWith(const std::string& child_switch,
                                    const std::map<std::string, std::string>& env) {
  mv_testing::ProcessOptions options;
  for (const auto& name : kEnvironment) {
    if (env.count(name) == 0) options.unset_environment.push_back(name);
  }
  options.set_environment = env;
  return mv_testing::RerunThisTest(child_switch, options);
}

// In the child: exit with 0 when every expectation held.
[[noreturn]] void ExitWithResult() { std::exit(::testing::Test::HasFailure() ? 1 : 0); }

// One expected flag. `type` is a word HasType knows, `default_text` is the value in the flag's own
// text form, and `file` is the name the flag reports for itself.
struct CatalogueEntry {
  const char* name;
  const char* type;
  const char* default_text;
  const char* file;
  const char* help;  // null: a summary of our own, only required not empty
};

// An unknown type word gives false, so a misspelt table row fails the test instead of passing
// unnoticed.
bool HasType(const keel::CommandLineFlag& flag, const std::string& type) {
  if (type == "bool") return flag.IsOfType<bool>();
  if (type == "int32") return flag.IsOfType<int32_t>();
  if (type == "string") return flag.IsOfType<std::string>();
  if (type == "list") return flag.IsOfType<std::vector<std::string>>();
  return false;
}

// These are compared as text with Filename() and not opened, so the test does not need such files
// to exist.
constexpr char kLog[] = "third_party/keel/log/flags.cc";
constexpr char kLogFile[] = "base/log_file_flags.cc";
constexpr char kKeel[] = "third_party/keel/vandrel/keel_flags.cc";
constexpr char kTable[] = "third_party/keel/vandrel/tablestat_flags.cc";
constexpr char kParse[] = "third_party/keel/flags/parse.cc";

// The test walks this table and not the registry: a flag that is changed or missing fails its row,
// but a new flag without a row goes unnoticed until one is added here.
const CatalogueEntry kCatalogue[] = {
    {"logtostderr", "bool", "true", kLog, "log messages go to stderr instead of logfiles"},
    {"alsologtostderr", "bool", "true", kLog, "log messages go to stderr in addition to logfiles"},
    {"stderrthreshold", "int32", "0", kLog,
     "Log messages at or above this threshold level are copied to stderr."},
    {"minloglevel", "int32", "0", kLog,
     "Messages logged at a lower level than this don't actually get logged anywhere"},
    {"logbuflevel", "int32", "0", kLog,
     "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer "
     "INFO only; ...). Has limited applicability on non-prod platforms."},
    {"threaded_logging", "bool", "true", kLog, nullptr},
    {"log_backtrace_at", "string", "", kLog, "Emit a backtrace when logging at file:linenum."},
    {"log_prefix", "bool", "true", kLog, "Prepend the log prefix to the start of each log line"},
    {"v", "int32", "0", kLog, "Show all VLOG(m) messages for m <= this. Overridable by --vmodule."},
    {"vmodule", "string", "", kLog, nullptr},
    {"log_dir", "string", "", kLogFile,
     "If specified, logfiles are written into this directory instead of the default logging "
     "directory."},
    {"log_link", "string", "", kLogFile,
     "Put additional links to the log files in this directory. Has limited applicability on "
     "non-prod platforms."},
    {"synch_check_invariants", "bool", "false", kKeel,
     "Check invariants set with Mutex::EnableInvariantDebugging()"},
    {"synch_deadlock_detection", "int32", "2", kKeel,
     "0 and opt mode: no deadlock reporting; 1: report potential deadlocks (dbg mode only); 2: "
     "die on potential deadlock (dbg mode only)"},
    {"cordstat_mean_interval", "int32", "50000", kKeel,
     "Sample 1 in every N Cords on average. Set to 0 to disable."},
    {"copy_sharing_threshold", "int32", "512", kKeel, nullptr},
    {"cord_steals_from_rvalue_strings", "bool", "false", kKeel, nullptr},
    {"cord_shallow_subcords", "bool", "false", kKeel, "Enable shallow subcords for ring buffers"},
    {"tablestat_sample_enabled", "bool", "true", kTable, "Enable the global tablestat sampler."},
    {"tablestat_sample_parameter", "int32", "1024", kTable,
     "Sample 1 in every N hashtables on average."},
    {"tablestat_max_samples", "int32", "1048576", kTable,
     "Soft limit for number of samples to keep for tablestat."},
    {"flagfile", "list", "", kParse, "comma-separated list of files to load flags from"},
    {"fromenv", "list", "", kParse,
     "comma-separated list of flags to set from the environment [use 'export "
     "FLAGS_flag1=value']"},
    {"tryfromenv", "list", "", kParse,
     "comma-separated list of flags to try to set from the environment if present"},
    {"undefok", "list", "", kParse,
     "comma-separated list of flag names that it is okay to specify on the command line even if "
     "the program does not define a flag with that name"},
    {"mlock_style", "string", "", "base/mlock_flags.cc", nullptr},
    {"virtual_memory_limit_mb", "int32", "0", "base/resource.cc", nullptr},
    {"chroot", "string", "", "base/init_vandrel_flags.cc", nullptr},
    {"silent_init", "bool", "false", "base/init_vandrel_flags.cc",
     "No log message on initialization"},
    {"tracer_debug_refcounts", "bool", "false", "base/tracer.cc", nullptr},
    {"rpc_add_ktrace_annotations", "bool", "false", "base/tracecontext-ktrace.cc",
     "Make extra system calls when sending and receiving messages so that ktrace can easily get "
     "timestamps for message activity. Put each new hash/name into stderr once."},
    {"rpc_add_ktrace_clear_once", "bool", "true", "base/tracecontext-ktrace.cc",
     "Clear all new hash/name bits."},
    {"rpc_add_ktrace_set_once", "bool", "false", "base/tracecontext-ktrace.cc",
     "Set all new hash/name bits."},
    {"procfs_prefix", "string", "", "base/proc_maps.cc",
     "string to prepend to /proc filenames opened via OpenProcFile"},
    {"ret_check_abort_on_failure", "bool", "false", "util/task/contrib/status_macros/ret_check.cc",
     "Forces RET_CHECK* macros to behave like CHECK and crash the process on failure.  It can be "
     "useful in some test cases, but not recommended in production."},
    {"util_status_save_stack_trace", "bool", "false", "util/task/status.cc", nullptr},
};

TEST(CatalogueTest, EveryFlagWithItsTypeDefaultFileAndHelp) {
  // Runs in the child, where the listed variables are unset; the defaults of some flags come from
  // them, and the table holds the values without them.
  if (mv_testing::ChildSwitch() == "catalogue") {
    for (const auto& entry : kCatalogue) {
      SCOPED_TRACE(entry.name);
      keel::CommandLineFlag* flag = keel::FindCommandLineFlag(entry.name);
      ASSERT_NE(flag, nullptr);
      EXPECT_TRUE(HasType(*flag, entry.type)) << entry.type;
      EXPECT_FALSE(flag->IsRetired());
      EXPECT_EQ(flag->DefaultValue(), entry.default_text);
      // Loading applies the defaults to the settings, and that must neither change the value nor
      // count as a modification.
      EXPECT_EQ(flag->CurrentValue(), entry.default_text);
      EXPECT_FALSE(flag->IsModified());
      EXPECT_EQ(flag->Filename(), entry.file);
      if (entry.help != nullptr) {
        EXPECT_EQ(flag->Help(), entry.help);
      } else {
        EXPECT_FALSE(flag->Help().empty());
      }
    }
    // Retired names are still found by lookup and keep the type bool; IsRetired is what tells them
    // from the rows above.
    for (const char* retired : {"cord_enable_btree", "cord_enable_ring_buffer"}) {
      keel::CommandLineFlag* flag = keel::FindCommandLineFlag(retired);
      ASSERT_NE(flag, nullptr) << retired;
      EXPECT_TRUE(flag->IsRetired());
      EXPECT_TRUE(flag->IsOfType<bool>());
    }
    ExitWithResult();
  }
  const auto result = RerunWith("catalogue", {});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
}

// With no variable set the load-time callbacks leave the documented state.
TEST(CatalogueTest, SettingsAtLoadWithoutEnvironment) {
  // Flags are read next to the settings they drive, because a flag can hold the right value while
  // its callback never passed it on.
  if (mv_testing::ChildSwitch() == "load") {
    EXPECT_TRUE(keel::GetFlag(FLAGS_logtostderr));
    EXPECT_TRUE(keel::GetFlag(FLAGS_alsologtostderr));
    EXPECT_EQ(keel::GetFlag(FLAGS_stderrthreshold), 0);
    EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kInfo);
    EXPECT_EQ(keel::MinLogLevel(), keel::LogSeverity::kInfo);
    EXPECT_EQ(keel::log_internal::LogBufferLevel(), 0);
    EXPECT_TRUE(keel::ShouldPrependLogPrefix());
    EXPECT_FALSE(keel::log_internal::ShouldLogBacktraceAt("", 0));
    EXPECT_TRUE(keel::container_internal::TablestatSampleEnabled());
    EXPECT_EQ(keel::container_internal::TablestatSampleParameter(), 1024);
    EXPECT_EQ(keel::container_internal::TablestatSampler::Global().GetMaxSamples(), 1048576u);
    EXPECT_EQ(keel::cord_internal::GetCordstatMeanInterval(), 50000);
    EXPECT_FALSE(keel::status_internal::StatusStackTraceEnabled());
    EXPECT_EQ(keel::GetFlag(FLAGS_synch_deadlock_detection), 2);
    EXPECT_EQ(keel::GetFlag(FLAGS_log_dir), "");
    ExitWithResult();
  }
  const auto result = RerunWith("load", {});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  // A load with no variable set has to stay silent; the test framework's own report goes to
  // standard output.
  EXPECT_EQ(result.stderr_text, "");
}

// One environment and the state a process must have after loading under it. `stderrthreshold` is
// expected both of the flag and of the log setting it drives.
struct EnvCase {
  std::map<std::string, std::string> env;
  bool logtostderr;
  bool alsologtostderr;
  int32_t stderrthreshold;
  int32_t deadlock_detection;
  const char* log_dir;
  // A text the child's standard error must hold; empty: nothing at all.
  const char* error_line;
};

// This line ends right after "failed: " and does not name the variable, so the library test below
// can count such lines but not tell them apart.
const char kBoolError[] = "RAW: Check keel::ParseFlag(val, &dflt, &err) failed: \n";
const char kDeadlockError[] =
    "RAW: Check keel::ParseFlag(env, &value, &err) failed: Invalid "
    "VANDREL_SYNCH_DEADLOCK_DETECTION value: ";
// Cut off before the reason, since the texts are searched for as substrings; the same holds for
// the deadlock text above.
const char kThresholdError[] =
    "RAW: Check keel::ParseFlag(env, &value, &err) failed: Invalid VANDREL_STDERRTHRESHOLD "
    "value: ";

// The position of a row is the switch its child receives. The threshold follows from the first two
// flags: with either on it is 0; with both off it is the variable's value, or 2 when that is unset
// or does not parse. So "warning" gives 1, "kFatal" gives 3 and "7" stays 7, while "loud" gives 2
// and an error line. Deadlock detection accepts hexadecimal with blanks around it, as " 0x1 "
// gives 1. With both directory variables holding a path, VANDREL_LOG_DIR wins over TEST_TMPDIR.
const EnvCase kEnvCases[] = {
    {{}, true, true, 0, 2, "", ""},
    {{{"VANDREL_LOGTOSTDERR", "false"}, {"VANDREL_ALSOLOGTOSTDERR", "false"}},
     false,
     false,
     2,
     2,
     "",
     ""},
    {{{"VANDREL_LOGTOSTDERR", "0"},
      {"VANDREL_ALSOLOGTOSTDERR", "no"},
      {"VANDREL_STDERRTHRESHOLD", "warning"}},
     false,
     false,
     1,
     2,
     "",
     ""},
    {{{"VANDREL_LOGTOSTDERR", "f"},
      {"VANDREL_ALSOLOGTOSTDERR", "N"},
      {"VANDREL_STDERRTHRESHOLD", "kFatal"}},
     false,
     false,
     3,
     2,
     "",
     ""},
    {{{"VANDREL_LOGTOSTDERR", "false"},
      {"VANDREL_ALSOLOGTOSTDERR", "false"},
      {"VANDREL_STDERRTHRESHOLD", "7"}},
     false,
     false,
     7,
     2,
     "",
     ""},
    // One of the two on is enough for threshold 0, whatever the variable says.
    {{{"VANDREL_LOGTOSTDERR", "false"}, {"VANDREL_STDERRTHRESHOLD", "3"}},
     false,
     true,
     0,
     2,
     "",
     ""},
    {{{"VANDREL_ALSOLOGTOSTDERR", "false"}}, true, false, 0, 2, "", ""},
    // Bad values keep the compiled-in default and say so; the process lives.
    {{{"VANDREL_LOGTOSTDERR", ""}}, true, true, 0, 2, "", kBoolError},
    {{{"VANDREL_ALSOLOGTOSTDERR", "maybe"}}, true, true, 0, 2, "", kBoolError},
    {{{"VANDREL_LOGTOSTDERR", "false"},
      {"VANDREL_ALSOLOGTOSTDERR", "false"},
      {"VANDREL_STDERRTHRESHOLD", ""}},
     false,
     false,
     2,
     2,
     "",
     "RAW: Check keel::ParseFlag(env, &value, &err) failed: Invalid "
     "VANDREL_STDERRTHRESHOLD value: no value provided\n"},
    {{{"VANDREL_LOGTOSTDERR", "false"},
      {"VANDREL_ALSOLOGTOSTDERR", "false"},
      {"VANDREL_STDERRTHRESHOLD", "loud"}},
     false,
     false,
     2,
     2,
     "",
     kThresholdError},
    {{{"VANDREL_SYNCH_DEADLOCK_DETECTION", "0"}}, true, true, 0, 0, "", ""},
    {{{"VANDREL_SYNCH_DEADLOCK_DETECTION", " 0x1 "}}, true, true, 0, 1, "", ""},
    {{{"VANDREL_SYNCH_DEADLOCK_DETECTION", "abc"}}, true, true, 0, 2, "", kDeadlockError},
    {{{"VANDREL_SYNCH_DEADLOCK_DETECTION", ""}}, true, true, 0, 2, "", kDeadlockError},
    {{{"VANDREL_LOG_DIR", "/var/log/x"}, {"TEST_TMPDIR", "/tmp/t"}},
     true,
     true,
     0,
     2,
     "/var/log/x",
     ""},
    {{{"VANDREL_LOG_DIR", ""}, {"TEST_TMPDIR", "/tmp/t"}}, true, true, 0, 2, "/tmp/t", ""},
    {{{"VANDREL_LOG_DIR", ""}, {"TEST_TMPDIR", ""}}, true, true, 0, 2, "", ""},
};

TEST(CatalogueTest, DefaultsFromTheEnvironment) {
  const std::string child = mv_testing::ChildSwitch();
  // Any non-empty switch marks a child here, and its text is a row index. The child runs the same
  // test again, so the index means the same row in both processes.
  if (!child.empty()) {
    const EnvCase& c = kEnvCases[std::stoi(child)];
    EXPECT_EQ(keel::GetFlag(FLAGS_logtostderr), c.logtostderr);
    EXPECT_EQ(keel::GetFlag(FLAGS_alsologtostderr), c.alsologtostderr);
    EXPECT_EQ(keel::GetFlag(FLAGS_stderrthreshold), c.stderrthreshold);
    // Compared as a number, since one row expects 7, which lies beyond kFatal (3).
    EXPECT_EQ(static_cast<int32_t>(keel::StderrThreshold()), c.stderrthreshold);
    EXPECT_EQ(keel::GetFlag(FLAGS_synch_deadlock_detection), c.deadlock_detection);
    EXPECT_EQ(keel::GetFlag(FLAGS_log_dir), c.log_dir);
    // The defaults are computed once: asking again gives the same text.
    EXPECT_EQ(keel::FindCommandLineFlag("stderrthreshold")->DefaultValue(),
              std::to_string(c.stderrthreshold));
    ExitWithResult();
  }
  for (size_t i = 0; i < std::size(kEnvCases); ++i) {
    SCOPED_TRACE(i);
    const EnvCase& c = kEnvCases[i];
    const auto result = RerunWith(std::to_string(i), c.env);
    // The error lines speak of a failed check, yet a bad value must not end the process: the child
    // has to run on and exit with 0.
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    if (c.error_line[0] == '\0') {
      EXPECT_EQ(result.stderr_text, "");
    } else {
      EXPECT_THAT(result.stderr_text, HasSubstr(c.error_line));
      EXPECT_THAT(result.stderr_text, HasSubstr("flags.cc"));
    }
  }
}

TEST(CatalogueTest, StderrThresholdFlagsWorkTogether) {
  // This runs in the shared test process, so the saver is created before the first SetFlag, to
  // undo the changes for the tests that follow.
  keel::FlagSaver saver;
  // Holds as long as the environment does not turn both stderr flags off, because this test,
  // unlike the ones above, runs with the variables it finds.
  EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kInfo);
  // logtostderr is still on: nothing moves.
  keel::SetFlag(&FLAGS_alsologtostderr, false);
  EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kInfo);
  // Both off: at least ERROR.
  keel::SetFlag(&FLAGS_logtostderr, false);
  // The threshold was 0, which is below ERROR (2), so it is raised; the 3 set next is above ERROR
  // and is kept.
  EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kError);
  // A higher threshold stays.
  keel::SetFlag(&FLAGS_stderrthreshold, 3);
  EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kFatal);
  keel::SetFlag(&FLAGS_logtostderr, false);
  EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kFatal);
  keel::SetFlag(&FLAGS_alsologtostderr, true);
  // One flag on outweighs the 3 set above and takes the threshold back to INFO.
  EXPECT_EQ(keel::StderrThreshold(), keel::LogSeverity::kInfo);
}

TEST(CatalogueTest, LogSettingCallbacks) {
  keel::FlagSaver saver;
  keel::SetFlag(&FLAGS_minloglevel, 2);
  EXPECT_EQ(keel::MinLogLevel(), keel::LogSeverity::kError);
  keel::SetFlag(&FLAGS_logbuflevel, -1);
  EXPECT_EQ(keel::log_internal::LogBufferLevel(), -1);
  keel::SetFlag(&FLAGS_log_prefix, false);
  EXPECT_FALSE(keel::ShouldPrependLogPrefix());

  struct {
    const char* text;
    const char* file;  // null: cleared
    int line;
  } const kBacktrace[] = {
      {"log_message.cc:120", "log_message.cc", 120},
      {"dir/a:b.cc:7", "dir/a:b.cc", 7},
      {"log_message.cc", nullptr, 0},
      {"log_message.cc:abc", nullptr, 0},
      {"log_message.cc:", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : kBacktrace) {
    SCOPED_TRACE(c.text);
    // Starts each row from a known location; otherwise a bad text that was ignored would look the
    // same as one that cleared the setting.
    keel::SetFlag(&FLAGS_log_backtrace_at, std::string("other.cc:1"));
    ASSERT_TRUE(keel::log_internal::ShouldLogBacktraceAt("other.cc", 1));
    keel::SetFlag(&FLAGS_log_backtrace_at, std::string(c.text));
    EXPECT_FALSE(keel::log_internal::ShouldLogBacktraceAt("other.cc", 1));
    if (c.file != nullptr) {
      EXPECT_TRUE(keel::log_internal::ShouldLogBacktraceAt(c.file, c.line));
    }
  }
}

TEST(CatalogueTest, SamplingAndStatusCallbacks) {
  keel::FlagSaver saver;
  // Each value set in this test differs from the one in force before it, so an expectation cannot
  // hold merely because a callback did not run.
  keel::SetFlag(&FLAGS_tablestat_sample_enabled, false);
  EXPECT_FALSE(keel::container_internal::TablestatSampleEnabled());
  keel::SetFlag(&FLAGS_tablestat_sample_parameter, 2048);
  EXPECT_EQ(keel::container_internal::TablestatSampleParameter(), 2048);
  keel::SetFlag(&FLAGS_tablestat_max_samples, 10);
  EXPECT_EQ(keel::container_internal::TablestatSampler::Global().GetMaxSamples(), 10u);
  keel::SetFlag(&FLAGS_cordstat_mean_interval, 7);
  EXPECT_EQ(keel::cord_internal::GetCordstatMeanInterval(), 7);
  keel::SetFlag(&FLAGS_util_status_save_stack_trace, true);
  EXPECT_TRUE(keel::status_internal::StatusStackTraceEnabled());
  keel::SetFlag(&FLAGS_util_status_save_stack_trace, false);
  EXPECT_FALSE(keel::status_internal::StatusStackTraceEnabled());
}

TEST(CatalogueTest, ParseRequestsSetTwiceWarn) {
  if (mv_testing::ChildSwitch() == "twice") {
    // The first list is a new request and must pass silently; the marker written next divides the
    // output, so that a warning from this call would come before it.
    keel::SetFlag(&FLAGS_flagfile, std::vector<std::string>{"a.cfg"});
    std::fputs("--\n", stderr);
    // An empty list gives no warning, but it does not withdraw a.cfg either, so b.cfg still counts
    // as the second request.
    keel::SetFlag(&FLAGS_flagfile, std::vector<std::string>{});
    keel::SetFlag(&FLAGS_flagfile, std::vector<std::string>{"b.cfg"});
    keel::SetFlag(&FLAGS_fromenv, std::vector<std::string>{"x"});
    keel::SetFlag(&FLAGS_fromenv, std::vector<std::string>{"y"});
    keel::SetFlag(&FLAGS_tryfromenv, std::vector<std::string>{"x"});
    keel::SetFlag(&FLAGS_tryfromenv, std::vector<std::string>{"y"});
    keel::SetFlag(&FLAGS_undefok, std::vector<std::string>{"x"});
    keel::SetFlag(&FLAGS_undefok, std::vector<std::string>{"y"});
    std::exit(0);
  }
  const auto result = RerunWith("twice", {});
  ASSERT_EQ(result.exit_code, 0);
  const std::string& err = result.stderr_text;
  // Nothing before the second non-empty list.
  EXPECT_EQ(err.substr(0, 3), "--\n");
  EXPECT_THAT(err, HasSubstr("RAW: flagfile set twice before it is handled\n"));
  EXPECT_THAT(err, HasSubstr("RAW: fromenv set twice before it is handled.\n"));
  EXPECT_THAT(err, HasSubstr("RAW: tryfromenv set twice before it is handled.\n"));
  EXPECT_THAT(err, HasSubstr("parse.cc"));
  // The marker and one warning each for flagfile, fromenv and tryfromenv make 4 lines; undefok,
  // though set twice, adds none.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
}

// Loading the shared libraries with bad values in the environment writes
// the ERROR lines and keeps the host alive.
TEST(CatalogueTest, LibrariesLoadDespiteBadEnvironment) {
  // For a test at /r/a/b/test the three steps up give /r, where the libraries are looked for.
  const std::filesystem::path build_root =
      std::filesystem::path(mv_testing::SelfExecutable()).parent_path().parent_path().parent_path();
  for (const char* library : {"libdravolk.so", "libsentrel.so"}) {
    SCOPED_TRACE(library);
    const std::string path = (build_root / library).string();
    // GTEST_SKIP returns from the test body, so with one library missing the loop does not go on
    // to the next.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "not built: " << path;
    mv_testing::ProcessOptions options;
    options.set_environment = {{"VANDREL_LOGTOSTDERR", ""},
                               {"VANDREL_ALSOLOGTOSTDERR", "sometimes"},
                               {"VANDREL_STDERRTHRESHOLD", ""}};
    // The variables must be in place before dlopen, as the libraries' static initialisers read
    // them while it runs; a child process keeps both out of the parent. RTLD_NOW makes a missing
    // symbol fail the load, which shows as exit code 2.
    const auto result = mv_testing::RunInChildProcess(
        [&] { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr ? 0 : 2; }, options);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    const std::string& err = result.stderr_text;
    // One line per bad bool; the threshold is not read while both are on.
    size_t count = 0;
    for (size_t pos = err.find(kBoolError); pos != std::string::npos;
         pos = err.find(kBoolError, pos + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << err;
  }
}

}  // namespace
