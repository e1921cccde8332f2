// The exports of libdravolk.so, each test in a fresh process (the recorder
// is process-wide): the fallback recorder and its registry read, the life
// calls, tokens, cookie and sessions, the invariant setters, every event
// export with good and bad arguments, and eight threads recording while
// batches are cut with every event arriving exactly once. What the recorder
// exports is read from the debug transport's standard output and from the
// last-batch text.

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dist_proc/aggregation/kll_quantile_options.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/dravolk/dravolk.h"
#include "metricsrecorder/statistics_aggregator.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wireless_vistrel_drelm_morvane::RecordDetails;
using wireless_vistrel_drelm_morvane::SessionInvariants;

// The child process must turn its failed expectations into an exit code, because the parent sees
// only that code and the output. Child() expects 0, so one failed EXPECT in the child fails the
// parent's test as well.
int ChildResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  // The search goes on one character after each hit, not after its end, so overlapping hits would
  // be counted separately.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string LastBatch() {
  // The vector starts out filled with zeros, so the result is an empty string even if the export
  // writes nothing. A batch text of 1 MiB or more would be cut to 1048575 bytes.
  std::vector<char> buffer(1 << 20);
  get_last_batch_debug_string(buffer.data(), static_cast<int32_t>(buffer.size()));
  return buffer.data();
}

// The event codes of the last batch, in order.
std::vector<int64_t> LastEvents() {
  std::vector<int64_t> events;
  // Kept in a named variable because the regex iterators point into it. Iterating over a temporary
  // would leave them dangling.
  const std::string text = LastBatch();
  // The leading line break and the exact two spaces pick only codes at the record's own level, not
  // a field of the same name nested deeper.
  const std::regex code("\n  event_code: (-?[0-9]+)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
    events.push_back(std::stoll((*it)[1]));
  }
  return events;
}

// Reads the invariants the way a host does: ask for the size, then fetch exactly that many bytes.
// The second call must return the same size, which holds because nothing else changes the
// invariants in between. With no invariants, zero bytes parse into an empty message.
SessionInvariants CurrentInvariants() {
  const int64_t size = get_session_invariants(nullptr, 0);
  std::string bytes(static_cast<size_t>(size), '\0');
  EXPECT_EQ(get_session_invariants(bytes.data(), size), size);
  SessionInvariants invariants;
  EXPECT_TRUE(invariants.ParseFromString(bytes));
  return invariants;
}

// Cuts a batch of what is queued now (an export at once).
void Cut() {
  // Setting a token that equals the current one exports nothing, so each cut needs a new one. The
  // counter starts at 0 in each child process. A batch goes out under the token set before it: the
  // first cut exports with none, the second under "cut0".
  static int n = 0;
  const std::string token = "cut" + std::to_string(n++);
  set_experiment_token(token.data(), static_cast<int32_t>(token.size()));
}

// Each test body has two halves. The parent calls Child(), which runs the same test again in a new
// process. There InChild() is true, so the first half runs and leaves through exit() before it
// reaches the parent's checks. Expectations on return values belong in the child half, those on
// printed output in the parent half.
class DravolkExports : public ::testing::Test {
 protected:
  // Runs this test's child branch with an empty registry folder (or the
  // given LogSource line) and returns how it ended.
  mv_testing::ProcessResult Child(const std::string& registry_line = "",
                                  std::map<std::string, std::string> extra = {}) {
    if (!registry_line.empty()) {
      std::string dir = registry_.path();
      // mkdir makes one level at a time, so the path is built step by step. Its result is ignored
      // because a test that calls Child() several times finds the folders already there. A real
      // failure shows up when the file is written.
      for (const char* part : {"/HKEY_LOCAL_MACHINE", "/SOFTWARE", "/Vandrel", "/Drelm Orvik"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
      }
      EXPECT_TRUE(mv_testing::WriteFile(dir + "/values.reg", registry_line + "\n"));
    }
    mv_testing::ProcessOptions options;
    options.set_environment = {{"DRAVOLK_REGISTRY_ROOT", registry_.path()}};
    // Clears these settings unless the test gives them itself, so that the environment of whoever
    // runs the tests cannot send batches elsewhere or hide log lines the tests look for.
    for (const char* name : {"DRAVOLK_UPLOAD_HOST", "VANDREL_LOGTOSTDERR",
                             "VANDREL_ALSOLOGTOSTDERR", "VANDREL_STDERRTHRESHOLD"}) {
      if (extra.count(name) == 0) options.unset_environment.push_back(name);
    }
    // Applied after the defaults, so a test could also replace the registry folder.
    for (auto& [k, v] : extra) options.set_environment[k] = v;
    options.timeout = std::chrono::milliseconds(60000);
    mv_testing::ProcessResult result = mv_testing::RerunThisTest("child", options);
    // A child that crashed or ran out of time did not exit by itself, and its exit code would say
    // nothing, so this is checked separately.
    EXPECT_TRUE(result.exited) << result.stderr_text;
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << "\n---\n" << result.stderr_text;
    return result;
  }
  static bool InChild() { return mv_testing::ChildSwitch() == "child"; }

  // Belongs to the parent, which hands its path to the child through the environment. It lasts for
  // the whole test, so repeated Child() calls share the folder.
  mv_testing::ScopedTempDir registry_;
};

// The order of the child's calls is the test: the log source calls and the refused transport must
// leave no recorder behind, or the initialize_recorder after them would return false.
TEST_F(DravolkExports, LogSourceCallsCreateNoRecorder) {
  if (InChild()) {
    EXPECT_EQ(morvane_recorder_log_source(), 1518);
    EXPECT_EQ(morvane_emulator_windows_log_source(), 1518);
    // One function under two names.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "morvane_emulator_windows_log_source"),
              dlsym(RTLD_DEFAULT, "morvane_recorder_log_source"));
    initialize_mirrox_transport(0, 7);  // refused: no recorder either
    EXPECT_TRUE(initialize_recorder(1518, nullptr, 0));
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_THAT(r.stderr_text, HasSubstr("Unable to initialize MirroxTransport for log source "
                                       "value: 7\n"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Accessed recorder before initialization")));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Successfully initialized recorder using log source value: 1518\n"));
}

// Checks that an export works without any initialization, and that the fallback recorder then
// blocks a later initialize_recorder.
TEST_F(DravolkExports, FirstUseCreatesTheFallbackRecorder) {
  if (InChild()) {
    add_instant_event(42);
    Cut();
    // A fallback recorder's first batch starts with the codes 1 and 6, ahead of the event that the
    // test adds. Other tests rely on the same start.
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{1, 6, 42}));
    EXPECT_FALSE(initialize_recorder(1518, nullptr, 0));
    // The second batch shows that the first one's records were not sent again: it holds a single
    // record, code 7 with a count of 1.
    Cut();
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{7}));
    EXPECT_THAT(LastBatch(), HasSubstr("high_frequency_count: 1\n"));
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Accessed recorder before initialization, using registry as fallback\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Creating MirroxTransport from registry\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Unable to read log source value from registry: "
                                       "NOT_FOUND: Could not open registry key: 2\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Recorder was already initialized\n"));
  // The debug transport printed both batches.
  EXPECT_EQ(Count(r.stdout_text, "Exporting:\n"), 2);
  // Only the second batch can show this token, since the first cut exported its batch before
  // "cut0" took effect.
  EXPECT_THAT(r.stdout_text, HasSubstr("Experiment token: cut0\n"));
}

// What the logging settings leave on standard error: the threshold counts
// only when both of the other two are off.
TEST_F(DravolkExports, LoggingSettingsQuietStandardError) {
  if (InChild()) {
    add_instant_event(5);  // the fallback recorder: one ERROR line, then INFO
    exit(ChildResult());
  }
  // The environment given to the child, and whether the INFO line and the ERROR line are expected
  // on its standard error.
  struct Case {
    std::map<std::string, std::string> env;
    bool info;
    bool error;
  };
  // The first three cases show both lines, since turning off one of the two switches is not
  // enough. With both off, INFO disappears, and ERROR still passes both without a threshold and
  // with WARNING. Only FATAL silences both.
  const Case cases[] = {
      {{}, true, true},
      {{{"VANDREL_STDERRTHRESHOLD", "ERROR"}}, true, true},
      {{{"VANDREL_LOGTOSTDERR", "false"}}, true, true},
      {{{"VANDREL_LOGTOSTDERR", "false"}, {"VANDREL_ALSOLOGTOSTDERR", "false"}}, false, true},
      {{{"VANDREL_LOGTOSTDERR", "0"},
        {"VANDREL_ALSOLOGTOSTDERR", "0"},
        {"VANDREL_STDERRTHRESHOLD", "WARNING"}},
       false,
       true},
      {{{"VANDREL_LOGTOSTDERR", "false"},
        {"VANDREL_ALSOLOGTOSTDERR", "false"},
        {"VANDREL_STDERRTHRESHOLD", "FATAL"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    const auto r = Child("", c.env);
    // The "] " is the end of the log line's prefix, so the text has to stand at the start of a
    // message.
    EXPECT_EQ(r.stderr_text.find("] Creating MirroxTransport from registry\n") != std::string::npos,
              c.info)
        << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("] Accessed recorder before initialization") != std::string::npos,
              c.error)
        << r.stderr_text;
  }
}

// One line of the registry file, the log text it should lead to, and whether the batch is printed.
// Printing shows that the debug transport was used, and silence that the upload transport was.
struct RegistryCase {
  std::string line;
  std::string log;
  bool prints;
};

TEST_F(DravolkExports, FallbackRecorderTakesItsLogSourceFromTheRegistry) {
  if (InChild()) {
    add_instant_event(5);
    // Exports the one batch, so the parent can tell the transports apart by counting "Exporting:"
    // as 1 or 0.
    shutdown_recorder();
    exit(ChildResult());
  }
  // Only the first value is accepted: hexadecimal 671 is 6*256 + 7*16 + 1 = 1649. The string and
  // the hex value are refused for their type, even where the digits name a usable log source. The
  // dword ffffffff is read as a signed 32-bit number, so it appears as -1.
  const RegistryCase cases[] = {
      {"\"LogSource\"=dword:00000671",
       "Successfully created MirroxTransport using log source value read from registry: 1649\n",
       false},
      {"\"LogSource\"=\"1518\"",
       "Unable to read log source value from registry: INVALID_ARGUMENT: Error querying registry "
       "value: 234\n",
       true},
      {"\"LogSource\"=hex:ee,05,00,00",
       "Unable to read log source value from registry: FAILED_PRECONDITION: Registry value type "
       "was not DWORD: 3\n",
       true},
      {"\"LogSource\"=dword:ffffffff",
       "Unable to create MirroxTransport using log source value read from registry: -1\n", true},
      {"\"Other\"=dword:1",
       "Unable to read log source value from registry: INVALID_ARGUMENT: Error querying registry "
       "value: 2\n",
       true},
  };
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case writes its own values.reg into the shared folder before the child starts.
    const auto r = Child(c.line);
    EXPECT_THAT(r.stderr_text, HasSubstr(c.log));
    EXPECT_EQ(Count(r.stdout_text, "Exporting:\n"), c.prints ? 1 : 0) << r.stdout_text;
  }
}

// Refused calls must leave the process as it was, so that the host can try again with proper
// arguments.
TEST_F(DravolkExports, InitializeRecorderRefusals) {
  if (InChild()) {
    const char garbage[] = "\xFF\xFF\xFF";
    // The first three calls fail on the client info: bytes that do not parse, a negative size, and
    // a null pointer with a size above 0. They give the three parse errors counted below. The
    // fourth has valid, empty client info and fails later, on its log source.
    EXPECT_FALSE(initialize_recorder(1518, garbage, 3));
    EXPECT_FALSE(initialize_recorder(1518, garbage, -1));
    EXPECT_FALSE(initialize_recorder(1518, nullptr, 4));
    EXPECT_FALSE(initialize_recorder(1519, nullptr, 0));
    // Nothing was published: a proper call still succeeds.
    EXPECT_TRUE(initialize_recorder(2003, nullptr, 0));
    // The same arguments that just succeeded are refused now, because a recorder is published.
    EXPECT_FALSE(initialize_recorder(2003, nullptr, 0));
    shutdown_recorder();
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_EQ(Count(r.stderr_text, "Unable to parse serialized MorvaneClientInfo message\n"), 3);
  EXPECT_THAT(r.stderr_text, HasSubstr("Unable to create transport to initialize recorder: "
                                       "INVALID_ARGUMENT: Invalid log source value: 1519\n"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Accessed recorder before initialization")));
  // The upload transport took the batch: nothing printed.
  EXPECT_EQ(Count(r.stdout_text, "Exporting:"), 0);
}

TEST_F(DravolkExports, ShutdownExportsOnceAndLaterRecordsWaitForAnImmediateExport) {
  if (InChild()) {
    add_instant_event(10);
    const int64_t open = start_duration_event(11);
    // The first handle is 0, which is why a failed start is reported as -1.
    EXPECT_EQ(open, 0);
    shutdown_recorder();
    // The duration 11 is missing: it was never ended, and shutdown does not export open durations.
    // Codes 2, 5 and 4 follow the test's own event.
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{1, 6, 10, 2, 5, 4}));
    shutdown_recorder();  // exports nothing
    // Recording after shutdown is accepted, and the event waits in the queue until the cut exports
    // it.
    add_instant_event(12);
    Cut();
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{2, 12, 4}));
    exit(ChildResult());
  }
  const auto r = Child();
  // One batch from the first shutdown and one from the cut. A third would mean that the second
  // shutdown had exported as well.
  EXPECT_EQ(Count(r.stdout_text, "Exporting:\n"), 2);
}

// A change of token exports what is queued under the old token, so that events never go out under
// a token set after them. The four exports come from the first "a", from "b\0c", from the clear
// and from the empty token at the end.
TEST_F(DravolkExports, TokensAndCookie) {
  if (InChild()) {
    add_instant_event(1);
    set_experiment_token("a", 1);  // exports, no token yet
    add_instant_event(2);
    set_experiment_token("a", 1);  // the same: nothing
    set_dorrick_cookie("secret-cookie");
    set_experiment_token("b\0c", 3);  // NUL kept; exports under "a"
    add_instant_event(3);
    clear_experiment_token();  // exports under "b\0c"
    add_instant_event(4);
    clear_experiment_token();          // none set: nothing
    set_experiment_token("x", -1);     // refused
    set_experiment_token(nullptr, 3);  // refused
    set_experiment_token(nullptr, 0);  // the empty token: exports
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_EQ(Count(r.stdout_text, "Exporting:\n"), 4);
  // The debug transport prints only the cookie's length, and "secret-cookie" has 13 characters.
  // The check for "secret" below makes sure that the value itself does not appear.
  EXPECT_THAT(r.stdout_text, HasSubstr("Experiment token: a\nDorrick cookie: <13 bytes>\n"));
  // The length is given because the text contains a NUL, where the one-argument constructor would
  // stop: 18 characters up to the token, 3 for the token and 1 for the line break make 22.
  EXPECT_THAT(r.stdout_text, HasSubstr(std::string("Experiment token: b\0c\n", 22)));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("secret")));
  // Negative length and null with length 3. Null with length 0 is not among them.
  EXPECT_EQ(Count(r.stderr_text, "Invalid experiment token"), 2);
}

TEST_F(DravolkExports, OauthTokenReachesOnlyTheUploadTransport) {
  if (InChild()) {
    // This first call also creates the fallback recorder, which here has the debug transport. The
    // next line replaces that transport, so the token has to be set again.
    set_oauth_token("tok");  // the debug transport: nothing happens
    initialize_mirrox_transport(0, 1649);
    set_oauth_token("tok");
    set_oauth_token(nullptr);
    add_instant_event(1);
    shutdown_recorder();
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("tok")));
  // The batch of the shutdown went to the upload transport. With the debug transport still in
  // place it would have been printed.
  EXPECT_EQ(Count(r.stdout_text, "Exporting:"), 0);
}

TEST_F(DravolkExports, SessionsAndInvariants) {
  if (InChild()) {
    EXPECT_EQ(get_session_invariants(nullptr, 0), 0);
    set_os_invariants("11", nullptr);
    const int64_t size = get_session_invariants(nullptr, 0);
    EXPECT_GT(size, 0);
    // One byte too small and filled with 'x', so that even a partial copy would show. The export
    // must leave the buffer alone and still return the full size.
    std::string small(static_cast<size_t>(size - 1), 'x');
    EXPECT_EQ(get_session_invariants(small.data(), size - 1), size);
    EXPECT_EQ(small, std::string(static_cast<size_t>(size - 1), 'x'));
    EXPECT_EQ(get_session_invariants(small.data(), -5), size);
    SessionInvariants invariants = CurrentInvariants();
    EXPECT_EQ(invariants.os().os_version(), "11");
    // The null build was stored as an empty string, so the field is present, not missing.
    EXPECT_TRUE(invariants.os().has_os_build());

    Cut();
    const std::string first = LastBatch();
    // Garbage invariants: false, but a new session with the old invariants.
    add_instant_event(3);
    EXPECT_FALSE(start_new_session_overwrite_invariants("\xFF\xFF", 2));
    // Read without a cut: starting the new session has itself exported event 3, which still
    // belongs to the old session.
    const std::string flushed = LastBatch();
    EXPECT_NE(flushed, first);
    add_instant_event(4);
    Cut();
    const std::string next = LastBatch();
    const std::regex id("session_id: \"([a-z]{36})\"");
    // The matches hold iterators into the strings searched, so flushed and next have to stay alive
    // until the comparison of the two ids.
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_search(flushed, a, id));
    ASSERT_TRUE(std::regex_search(next, b, id));
    EXPECT_NE(a[1], b[1]);
    EXPECT_EQ(CurrentInvariants().os().os_version(), "11");

    // New invariants replace the current ones; start_new_session keeps them.
    SessionInvariants replacement;
    // The replacement has a locale and no os section, so the missing os afterwards proves that the
    // invariants were replaced and not merged.
    replacement.mutable_locale()->set_country_code("NZ");
    const std::string bytes = replacement.SerializeAsString();
    EXPECT_TRUE(
        start_new_session_overwrite_invariants(bytes.data(), static_cast<int32_t>(bytes.size())));
    EXPECT_FALSE(CurrentInvariants().has_os());
    start_new_session();
    EXPECT_EQ(CurrentInvariants().locale().country_code(), "NZ");

    // Merges: garbage refused, negative sizes refused, good bytes merged.
    EXPECT_FALSE(merge_session_invariants("\xFF", 1));
    EXPECT_FALSE(merge_session_invariants(bytes.data(), -1));
    SessionInvariants cpu;
    // A field that set_cpu_invariants has no argument for. Its value must still be there after
    // that call, which shows that the setter merges instead of replacing the section.
    cpu.mutable_cpu()->set_max_clock_speed_mhz(4200);
    const std::string cpu_bytes = cpu.SerializeAsString();
    EXPECT_TRUE(merge_session_invariants(cpu_bytes.data(), static_cast<int32_t>(cpu_bytes.size())));
    // Null with size 0 is a valid empty message, so the merge succeeds and changes nothing.
    EXPECT_TRUE(merge_session_invariants(nullptr, 0));
    set_cpu_invariants("Vendor", "v9", 8, 16, 32);
    invariants = CurrentInvariants();
    EXPECT_EQ(invariants.cpu().max_clock_speed_mhz(), 4200);
    EXPECT_EQ(invariants.cpu().num_cores(), 8);
    EXPECT_EQ(invariants.cpu().thread_count(), 32);
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_THAT(r.stderr_text, HasSubstr("Buffer cannot be null, required buffer of size 0\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Copying invariant buffer\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Insufficient buffer size of -5, required buffer of size"));
  // One from the session call with garbage and two from the merges, with garbage and with size -1.
  EXPECT_EQ(Count(r.stderr_text, "Unable to parse serialized SessionInvariants message\n"), 3);
}

// A name as the host passes it, possibly null, and the enum number that should be stored.
struct NameCase {
  const char* name;
  int expected;
};

TEST_F(DravolkExports, InvariantSetters) {
  if (InChild()) {
    // The TYPE_ prefix makes no difference for "1394", but case does: "scsi" is unknown and gives
    // 0. The null entry is last because a check at the end of the test looks at what the last disk
    // call left.
    const NameCase disks[] = {{"1394", 5},  {"TYPE_1394", 5}, {"SCSI", 1}, {"scsi", 0},
                              {"NVME", 18}, {"", 0},          {nullptr, 0}};
    for (const NameCase& c : disks) {
      set_disk_invariants(c.name, 512);
      const SessionInvariants invariants = CurrentInvariants();
      // The name is streamed into the failure message, and streaming a null character pointer is
      // undefined.
      const char* shown = c.name != nullptr ? c.name : "(null)";
      // The field must be marked as set even when its value is 0, so that an unknown name differs
      // from a setter that was never called.
      EXPECT_TRUE(invariants.disk().has_interface_type()) << shown;
      EXPECT_EQ(invariants.disk().interface_type(), c.expected) << shown;
      EXPECT_EQ(invariants.disk().disk_size_bytes(), 512);
    }
    set_hypervisor_invariants("WHPX", "10.0");
    EXPECT_EQ(CurrentInvariants().hypervisor().hypervisor_type(), 1);
    EXPECT_EQ(CurrentInvariants().hypervisor().version(), "10.0");
    set_hypervisor_invariants("whpx", nullptr);
    EXPECT_EQ(CurrentInvariants().hypervisor().hypervisor_type(), 0);
    EXPECT_TRUE(CurrentInvariants().hypervisor().has_version());
    EXPECT_EQ(CurrentInvariants().hypervisor().version(), "");
    set_graphics_invariants("no such api");
    EXPECT_TRUE(CurrentInvariants().graphics().has_backend_api_type());
    EXPECT_EQ(CurrentInvariants().graphics().backend_api_type(), 0);

    set_release_invariants("1.2.3");
    set_gpu_invariants("GPU", 1 << 30, "555.1");
    // The shift is done in 64 bits: 16 << 30 is 2 to the power of 34 and does not fit an int. The
    // 1 << 30 of the line above still does.
    set_memory_invariants(int64_t{16} << 30, 3200, nullptr);
    set_locale_invariants("DE", "de");
    set_motherboard_invariants("Board Co", "X1");
    const SessionInvariants all = CurrentInvariants();
    EXPECT_EQ(all.release().app_version(), "1.2.3");
    // The release setter fills in the version only and must not mark the channel as set.
    EXPECT_FALSE(all.release().has_release_channel());
    EXPECT_EQ(all.gpu().gpu_adapter_ram_bytes(), 1 << 30);
    EXPECT_EQ(all.gpu().gpu_driver_version(), "555.1");
    EXPECT_EQ(all.memory().memory_size_bytes(), int64_t{16} << 30);
    EXPECT_EQ(all.memory().clock_speed(), 3200);
    EXPECT_TRUE(all.memory().has_part_num());
    EXPECT_EQ(all.locale().language_code(), "de");
    EXPECT_EQ(all.motherboard().product(), "X1");
    EXPECT_EQ(all.disk().interface_type(), 0);  // the last disk call gave a null name
    exit(ChildResult());
  }
  Child();
}

// Bad details must never cost an event. Each cut isolates one group of exports, so the counts
// below refer only to the calls just above it.
TEST_F(DravolkExports, EventExportsWithGoodAndBadDetails) {
  if (InChild()) {
    RecordDetails details;
    details.set_event_descriptor(9);
    details.mutable_crash_details()->set_crash_package_name("app");
    const std::string good = details.SerializeAsString();
    const int32_t n = static_cast<int32_t>(good.size());
    const char garbage[] = "\x0A\x7F";
    Cut();  // the fallback's own events out of the way

    add_instant_event_with_serialized_details(100, good.data(), n);
    add_instant_event_with_serialized_details(101, garbage, 2);
    // Good bytes with a negative size, and then null with a positive size, count as bad details.
    // Null with size 0 is a valid empty message.
    add_instant_event_with_serialized_details(102, good.data(), -1);
    add_instant_event_with_serialized_details(103, nullptr, 5);
    add_instant_event_with_serialized_details(104, nullptr, 0);
    add_instant_event_with_descriptor_and_serialized_details(105, 7, good.data(), n);
    add_instant_event_with_descriptor_and_serialized_details(106, 7, garbage, 2);
    add_instant_event_with_metric_and_serialized_details(107, 70, good.data(), n);
    add_instant_event_with_metric_and_serialized_details(108, 70, garbage, 2);
    Cut();
    const std::string text = LastBatch();
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
    // The details parsed for 100, 105 and 107, and these are also the three that show descriptor
    // 9.
    EXPECT_EQ(Count(text, "crash_package_name: \"app\""), 3);
    EXPECT_EQ(Count(text, "event_descriptor: 9"), 3);  // details win over the descriptor 7
    EXPECT_EQ(Count(text, "event_descriptor: 7"), 1);  // 106 fell back
    // Events 107 and 108: the metric value is recorded with good details and with bad ones.
    EXPECT_EQ(Count(text, "metric_value: 70"), 2);
    EXPECT_EQ(Count(text, "  event_details {\n  }\n"), 1);  // 104: present and empty

    add_instant_event_with_package_name(110, "pkg");
    add_instant_event_with_package_details(111, "pkg", nullptr, 42);
    add_instant_event_with_descriptor_and_package_name(112, 3, nullptr);
    add_instant_event_with_descriptor_and_package_details(113, 3, "pkg", "1.0", 1);
    add_instant_event_with_metric_and_package_name(114, -9, "pkg");
    add_instant_event_with_metric_and_package_details(115, -9, "pkg", "2.0", 2);
    add_instant_event_with_descriptor(116, -1);
    add_instant_event_with_metric(117, INT64_MIN);
    Cut();
    const std::string packages = LastBatch();
    // Five of the six package calls name "pkg". The sixth, 112, passes null and is counted below
    // with its empty name.
    EXPECT_EQ(Count(packages, "package_name: \"pkg\""), 5);
    EXPECT_EQ(Count(packages, "package_name: \"\""), 1);
    // The version string was null and the code 42, and the two lines must stand together in one
    // record.
    EXPECT_EQ(Count(packages, "version_string: \"\"\n      version_code: 42"), 1);
    EXPECT_EQ(Count(packages, "metric_value: -9\n"), 2);
    EXPECT_EQ(Count(packages, "metric_value: -9223372036854775808"), 1);

    increment_histogram_metric(10001, 50);
    increment_histogram_metric(10001, -1);
    increment_histogram_metric(10002, 5);  // no buckets: dropped
    increment_histogram_metric_with_serialized_details(10008, 35, good.data(), n);
    increment_histogram_metric_with_serialized_details(10008, 36, garbage, 2);
    increment_histogram_metric_with_package_name(10005, 16999, "pkg");
    increment_histogram_metric_with_package_details(10006, 150000, "pkg", "v", 3);
    Cut();
    const std::string histograms = LastBatch();
    EXPECT_EQ(Count(histograms, "histogram_buckets {"), 5);
    // A bucket includes its lower bound: the value 50 falls into the one from 50 to 52. In the
    // same way 150000 opens the last bucket, which reaches up to the largest int64.
    EXPECT_THAT(histograms, HasSubstr("range_start: 50\n      range_end: 52\n      count: 1"));
    EXPECT_THAT(histograms, HasSubstr("range_start: 16000\n      range_end: 17057\n"));
    EXPECT_THAT(histograms, HasSubstr("range_start: 150000\n      range_end: 9223372036854775807"));
    EXPECT_THAT(histograms, Not(HasSubstr("event_code: 10002")));
    exit(ChildResult());
  }
  Child();
}

TEST_F(DravolkExports, DurationsAndCounters) {
  if (InChild()) {
    Cut();
    // Handles that were never given out are refused by both calls.
    EXPECT_FALSE(end_duration_event(123));
    EXPECT_FALSE(cancel_duration_event(-1));
    const int64_t a = start_duration_event(200);
    const int64_t b = start_duration_event(201);
    const int64_t c = start_duration_event(10001);  // has buckets
    EXPECT_EQ(b, a + 1);
    EXPECT_TRUE(cancel_duration_event(b));
    // Cancelling uses the handle up, so ending it afterwards fails. The second end of c below
    // fails for the same reason.
    EXPECT_FALSE(end_duration_event(b));
    // Two million nanoseconds are 2 ms, or 2000 microseconds. That is far above 100, so the
    // duration of 10001 lands in the top bucket however the threads are scheduled.
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
    EXPECT_TRUE(end_duration_event(a));
    EXPECT_TRUE(end_duration_event(c));
    EXPECT_FALSE(end_duration_event(c));
    add_duration_event(202, 1500);
    add_duration_event(203, -1500);
    increment_high_frequency_event(204);
    increment_high_frequency_event_step(204, 4);
    increment_high_frequency_descriptor_event(205, 1);
    increment_high_frequency_descriptor_event_step(205, 1, 9);
    increment_high_frequency_descriptor_event_step(205, 2, -3);
    Cut();
    const std::string text = LastBatch();
    // The cancelled 201 is missing. Event 204 appears once because its two increments are added
    // up, while 205 appears twice, once for each descriptor. The order is left open.
    EXPECT_THAT(LastEvents(), ::testing::UnorderedElementsAre(200, 202, 203, 204, 205, 205, 10001));
    // A duration of an event with buckets: counted in microseconds (over
    // 2000 of them: the top bucket from 100 on).
    EXPECT_THAT(text, HasSubstr("event_code: 10001\n"));
    EXPECT_THAT(text, HasSubstr("    histogram_buckets {\n      range_start: 100\n"));
    EXPECT_EQ(Count(text, "elapsed_timing"), 6);
    // The sums are 1 + 4 = 5 for event 204 and 1 + 9 = 10 for event 205 with descriptor 1. The
    // step of -3 for descriptor 2 wraps to 2 to the power of 64 minus 3.
    EXPECT_THAT(text, HasSubstr("high_frequency_count: 5"));
    EXPECT_THAT(text, HasSubstr("high_frequency_count: 10"));
    EXPECT_THAT(text, HasSubstr("high_frequency_count: 18446744073709551613"));
    // 1.5 s, and a negative duration kept with length 0.
    const std::regex elapsed(
        "event_code: (20[23])\n  client_timing_info \\{\n    elapsed_timing \\{\n"
        "      start_client_time_usec: ([0-9]+)\n      end_client_time_usec: ([0-9]+)\n");
    int found = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), elapsed), end; it != end; ++it) {
      // End minus start in microseconds: 1500 ms give 1500000, and for the negative duration both
      // times are the same.
      const int64_t length = std::stoll((*it)[3]) - std::stoll((*it)[2]);
      EXPECT_EQ(length, (*it)[1] == "202" ? 1500000 : 0);
      ++found;
    }
    // Without this count the loop would pass silently if the expression matched nothing.
    EXPECT_EQ(found, 2);
    exit(ChildResult());
  }
  Child();
}

TEST_F(DravolkExports, SummarizedMetrics) {
  if (InChild()) {
    Cut();
    increment_summarized_metric(30001, 5);
    increment_summarized_metric_with_serialized_details(30001, 6, "\xFF", 1);  // falls back
    // Builds the statistics as a host would, with an aggregator of its own. The values 10, 20 and
    // 30 give the count of 3 and the mean of 20 expected below.
    drelm::orvik::metricsrecorder::StatisticsAggregator other{
        dist_proc::aggregation::KLLQuantileOptions()};
    for (int v : {10, 20, 30}) other.Add(v);
    RecordDetails details;
    // Goes through the serialized bytes, which fills the statistics field without needing the
    // aggregator's message to have the same type.
    ASSERT_TRUE(
        details.mutable_statistics()->ParseFromString(other.ToProto()->SerializeAsString()));
    std::string good = details.SerializeAsString();
    EXPECT_TRUE(merge_summarized_metric(30001, good.data(), static_cast<int32_t>(good.size())));
    EXPECT_FALSE(merge_summarized_metric(30001, "\xFF", 1));
    EXPECT_FALSE(merge_summarized_metric(30001, good.data(), -3));
    // From here on each message parses but is refused by the merge: first without its sketch, then
    // without statistics, then with a count that disagrees with the sketch.
    RecordDetails no_sketch = details;
    no_sketch.mutable_statistics()->clear_kll_sketch();
    good = no_sketch.SerializeAsString();
    EXPECT_FALSE(merge_summarized_metric(30001, good.data(), static_cast<int32_t>(good.size())));
    RecordDetails none;
    none.set_event_descriptor(1);
    good = none.SerializeAsString();
    EXPECT_FALSE(merge_summarized_metric(30001, good.data(), static_cast<int32_t>(good.size())));
    RecordDetails lying = details;
    lying.mutable_statistics()->set_num_values(4);  // the sketch says 3
    good = lying.SerializeAsString();
    EXPECT_FALSE(merge_summarized_metric(30001, good.data(), static_cast<int32_t>(good.size())));
    Cut();
    const std::string text = LastBatch();
    // Merged statistics come with their (empty) details as the key, so they
    // make a summary of their own beside the two values added here.
    EXPECT_EQ(Count(text, "statistics {"), 2);
    // The value 6 had bad details and fell back to the plain call, so it shares a summary with 5:
    // two values with a mean of 5.5.
    EXPECT_THAT(text, HasSubstr("statistics {\n      num_values: 2\n      mean: 5.5\n"));
    EXPECT_THAT(text, HasSubstr("statistics {\n      num_values: 3\n      mean: 20\n"));
    exit(ChildResult());
  }
  const auto r = Child();
  // Only the garbage and the negative size fail in parsing. The other refusals happen later and
  // log other messages.
  EXPECT_EQ(Count(r.stderr_text, "Unable to parse serialized RecordDetails message\n"), 2);
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Statistics for merging missing required kll_sketch field\n"));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("RecordDetails for merging missing required statistics field\n"));
}

TEST_F(DravolkExports, LastBatchTextIsCutToTheBuffer) {
  if (InChild()) {
    char buffer[16];
    // The filler shows which bytes the export touched. Sizes of 0 and below, and a null buffer,
    // must leave it as it is.
    std::memset(buffer, 'x', sizeof(buffer));
    get_last_batch_debug_string(buffer, 0);
    EXPECT_EQ(buffer[0], 'x');
    get_last_batch_debug_string(buffer, -4);
    get_last_batch_debug_string(nullptr, 10);
    EXPECT_EQ(buffer[0], 'x');
    // Size 1 has room for the terminator alone, and the byte after it must stay untouched.
    get_last_batch_debug_string(buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    Cut();
    const std::string whole = LastBatch();
    // Makes sure that the text really has to be cut: with size 10, nine characters and the NUL
    // fit.
    ASSERT_GT(whole.size(), 10u);
    std::memset(buffer, 'x', sizeof(buffer));
    get_last_batch_debug_string(buffer, 10);
    EXPECT_EQ(std::string(buffer), whole.substr(0, 9));
    EXPECT_EQ(buffer[10], 'x');
    exit(ChildResult());
  }
  Child();
}

TEST_F(DravolkExports, ForeignRecorderPointersAreRefused) {
  if (InChild()) {
    // Zeroed memory that is no recorder. If an export called a virtual function through it, the
    // child would crash, and the loop below finds any write to it.
    long not_a_recorder[8] = {0};
    EXPECT_TRUE(overwrite_recorder(not_a_recorder));
    char buffer[8] = "xxxxxxx";
    get_last_batch_debug_string(buffer, sizeof(buffer));
    // The filler is replaced by an empty string: the export refuses the recorder but still ends
    // the host's buffer properly.
    EXPECT_STREQ(buffer, "");
    clear_experiment_token();
    set_oauth_token("tok");
    for (long word : not_a_recorder) EXPECT_EQ(word, 0);
    // Null: the next call makes a second fallback recorder.
    EXPECT_TRUE(overwrite_recorder(nullptr));
    add_instant_event(9);
    Cut();
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{1, 6, 9}));
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_EQ(Count(r.stderr_text, "The published recorder is not a recorder of this library"), 3);
  // The foreign pointer counted as a published recorder, so no fallback was made while it was
  // there. The one message comes from the event after null was published.
  EXPECT_EQ(Count(r.stderr_text, "Accessed recorder before initialization"), 1);
}

// Replacing a recorder with null must not harm the process: the next event gets a new fallback
// recorder, and shutdown works on that one.
TEST_F(DravolkExports, OverwrittenRecorderKeepsRunning) {
  if (InChild()) {
    add_instant_event(1);  // the first fallback
    EXPECT_TRUE(overwrite_recorder(nullptr));
    add_instant_event(2);  // a second one
    shutdown_recorder();
    // This is the batch of the second recorder: the usual 1 and 6, the event 2, and the codes 2
    // and 5 that come with the shutdown.
    EXPECT_EQ(LastEvents(), (std::vector<int64_t>{1, 6, 2, 2, 5}));
    exit(ChildResult());
  }
  const auto r = Child();
  EXPECT_EQ(Count(r.stderr_text, "Accessed recorder before initialization"), 2);
}

// Eight threads record while a ninth keeps cutting batches (new sessions):
// every event arrives in exactly one printed batch.
TEST_F(DravolkExports, ConcurrentRecordingLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  if (InChild()) {
    std::atomic<bool> done{false};
    std::thread cutter([&] {
      while (!done.load()) start_new_session();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Gives each call a code of its own: thread 0 uses 100000 to 100399 and thread 7 uses
        // 102800 to 103199. A lost or repeated event can then be told by its code.
        for (int i = 0; i < kPerThread; ++i) add_instant_event(100000 + t * kPerThread + i);
      });
    }
    // The recording threads are joined before the flag is set, so the cutter keeps starting
    // sessions for as long as events are being added.
    for (auto& th : threads) th.join();
    done = true;
    cutter.join();
    // Exports what was queued after the last cut. Without it the final events would be missing
    // from the output.
    shutdown_recorder();
    exit(ChildResult());
  }
  const auto r = Child();
  std::map<int64_t, int> seen;
  const std::regex code("event_code: ([0-9]+)\n");
  for (std::sregex_iterator it(r.stdout_text.begin(), r.stdout_text.end(), code), end; it != end;
       ++it) {
    ++seen[std::stoll((*it)[1])];
  }
  int exactly_once = 0;
  // Only a count of exactly 1 adds to the total, so an event that was lost and one that was
  // printed twice both make the sum fall short of 3200.
  for (int64_t e = 100000; e < 100000 + kThreads * kPerThread; ++e) exactly_once += seen[e] == 1;
  EXPECT_EQ(exactly_once, kThreads * kPerThread);
  // More than one batch must have been printed, or the recording would not have been tested
  // against cuts at all.
  EXPECT_GT(Count(r.stdout_text, "Exporting:\n"), 1);
}

}  // namespace
