// The registry fallback: the statuses of ReadDword over the in-memory and
// the file-backed store, and the transport and log lines that follow from
// each registry state.

#include "logging/delegate/registry_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/morvane_record_manager.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/mirrox_transport.h"
#include "metricsrecorder/recording_transport_for_testing.h"
#include "testing/fake_clock.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace morvane::logging::delegate {
namespace {

namespace reg = platform::registry;
using drelm::orvik::metricsrecorder::MirroxTransport;
using drelm::orvik::metricsrecorder::RecordedExports;
using drelm::orvik::metricsrecorder::RecordingTransportForTesting;
using drelm::orvik::metricsrecorder::TransportInterface;
using ::testing::ElementsAre;

// StoreInMemory writes under this path and RegistryFolder spells out the same one as folders. Both
// must stay equal to the key that LogSourceRegistryPath() names, or the rows that expect a value
// would look up a key that was not stored.
constexpr char16_t kSubkey[] = u"SOFTWARE\\Vandrel\\Drelm Orvik";

// One stored form of the value with the result it must give. The same rows run against both
// stores, so a status code or message that differs between them fails one of the two tests.
struct DwordCase {
  const char* name;
  // How the value is stored (a values-file line; empty: no key at all;
  // "-": the key without the value).
  std::string line;
  // Decides which of the next two fields counts: with kOk ExpectResult compares the value,
  // otherwise the message.
  keel::StatusCode code;
  std::string message;
  uint32_t value;
};

// The rows with other types come in two sizes. Data longer than the four bytes of a DWORD fails in
// the query with 234: the eight-byte qword, or "1518" as four UTF-16 units. Data that fits, such
// as the four binary bytes or the text "1", gets past the query and is refused by its type. In the
// first row 0x671 is 6*256 + 7*16 + 1 = 1649.
const std::vector<DwordCase>& Cases() {
  // Built on the first call and deliberately not deleted, so the returned reference stays valid
  // until the process ends.
  static const auto* cases = new std::vector<DwordCase>{
      {"dword", "\"LogSource\"=dword:00000671", keel::StatusCode::kOk, "", 1649},
      {"all bits", "\"LogSource\"=dword:ffffffff", keel::StatusCode::kOk, "", 4294967295u},
      {"no key", "", keel::StatusCode::kNotFound, "Could not open registry key: 2", 0},
      {"no value", "-", keel::StatusCode::kInvalidArgument, "Error querying registry value: 2", 0},
      {"text", "\"LogSource\"=\"1518\"", keel::StatusCode::kInvalidArgument,
       "Error querying registry value: 234", 0},
      {"qword", "\"LogSource\"=qword:5ee", keel::StatusCode::kInvalidArgument,
       "Error querying registry value: 234", 0},
      {"binary", "\"LogSource\"=hex:ee,05,00,00", keel::StatusCode::kFailedPrecondition,
       "Registry value type was not DWORD: 3", 0},
      {"short text", "\"LogSource\"=\"1\"", keel::StatusCode::kFailedPrecondition,
       "Registry value type was not DWORD: 1", 0},
  };
  return *cases;
}

// A folder tree holding `line` as the values of the key.
class RegistryFolder {
 public:
  // The three kinds of line give three states: empty leaves the root bare, so there is no key; "-"
  // makes the folders without a values file; other text becomes the file's single line.
  explicit RegistryFolder(const std::string& line) {
    if (line.empty()) return;
    std::string dir = tmp_.path();
    // mkdir makes one level at a time, so dir grows part by part and each parent exists before its
    // child.
    for (const char* part : {"/HKEY_LOCAL_MACHINE", "/SOFTWARE", "/Vandrel", "/Drelm Orvik"}) {
      dir += part;
      // EXPECT and not ASSERT, since a fatal assertion returns from its function and googletest
      // does not allow that in a constructor.
      EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    if (line != "-") {
      EXPECT_TRUE(mv_testing::WriteFile(dir + "/values.reg", line + "\n"));
    }
  }
  const std::string& path() const { return tmp_.path(); }

 private:
  mv_testing::ScopedTempDir tmp_;
};

// Translates a values-file line into calls on the in-memory store, so that one table can describe
// both. A new form of line in Cases() needs a branch here as well.
void StoreInMemory(const DwordCase& c, reg::InMemoryRegistry* store) {
  if (c.line.empty()) return;
  if (c.line == "-") {
    // The key has to exist without LogSource. Storing a value under another name creates it, which
    // separates "no value" from "no key".
    store->SetDword(reg::Root::kLocalMachine, kSubkey, u"Other", 1);
    return;
  }
  const std::string data = c.line.substr(c.line.find('=') + 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (data.rfind("dword:", 0) == 0) {
    // Skips the six characters of "dword:" and reads the rest as hexadecimal, as in the file:
    // "00000671" is stored as 1649.
    store->SetDword(reg::Root::kLocalMachine, kSubkey, u"LogSource",
                    static_cast<uint32_t>(std::stoul(data.substr(6), nullptr, 16)));
  } else if (data[0] == '"') {
    // Drops the two quotes: "1518" with them is six characters, and four are kept from index 1.
    // The widening below goes character by character, which is right for ASCII text only.
    const std::string text = data.substr(1, data.size() - 2);
    store->SetString(reg::Root::kLocalMachine, kSubkey, u"LogSource",
                     std::u16string(text.begin(), text.end()));
  } else if (data.rfind("qword:", 0) == 0) {
    // The bytes are fixed and not parsed from the line: 0x5ee, low byte first. The length is
    // passed because a string built from the bare literal would end at the first zero byte. A
    // qword row with another number needs a change here.
    store->SetValue(reg::Root::kLocalMachine, kSubkey, u"LogSource", reg::kTypeQword,
                    std::string("\xEE\x05\0\0\0\0\0\0", 8));
  } else {
    // Takes each form not matched above, again with fixed bytes, which equal the "ee,05,00,00" of
    // the table's binary row.
    store->SetValue(reg::Root::kLocalMachine, kSubkey, u"LogSource", reg::kTypeBinary,
                    std::string("\xEE\x05\0\0", 4));
  }
}

void ExpectResult(const keel::StatusOr<uint32_t>& result, const DwordCase& c) {
  if (c.code == keel::StatusCode::kOk) {
    // On an error this leaves the helper before the value is dereferenced; the calling loop still
    // goes on to its next row.
    ASSERT_OK(result.status());
    EXPECT_EQ(*result, c.value);
  } else {
    EXPECT_THAT(result.status(), mv_testing::StatusIs(c.code));
    // Compared as a whole, so the error or type number at the end of the message is part of the
    // expectation.
    EXPECT_EQ(result.status().message(), c.message);
  }
}

TEST(RegistryUtilTest, ReadDwordOverTheInMemoryStore) {
  for (const DwordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so a value left by one row cannot satisfy the next.
    reg::InMemoryRegistry store;
    StoreInMemory(c, &store);
    // The util is a temporary that is destroyed at the end of this statement, so the count of open
    // keys below is taken after it is gone.
    ExpectResult(CreateRegistryUtil(&store)->ReadDword(LogSourceRegistryPath()), c);
    EXPECT_EQ(store.open_keys(), 0);  // closed whatever the query gave
  }
}

TEST(RegistryUtilTest, ReadDwordOverTheFileStore) {
  for (const DwordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the store, so the folder object is destroyed after the store that was given
    // its path.
    RegistryFolder folder(c.line);
    reg::FileRegistry store(folder.path());
    ExpectResult(CreateRegistryUtil(&store)->ReadDword(LogSourceRegistryPath()), c);
  }
}

class TransportFromRegistryTest : public ::testing::Test {
 protected:
  // The recorder starts with a recording transport. A MirroxTransport found in it later can
  // therefore only have been put there by CreateTransportFromRegistry.
  std::unique_ptr<MorvaneRecorder> NewRecorder() {
    return std::make_unique<MorvaneRecorder>(
        std::make_unique<MorvaneRecordManager>(),
        std::make_unique<drelm::orvik::metricsrecorder::MetricsQueue>(
            *drelm::orvik::metricsrecorder::GetDefaultHistogramConfigs()),
        std::make_unique<RecordingTransportForTesting>(std::make_shared<RecordedExports>()),
        &clock_, &clock_);
  }

  // The log source of the installed upload transport, or -1 for another
  // transport.
  static int InstalledLogSource(MorvaneRecorder* recorder) {
    int source = -1;
    // The callback writes to a local by reference, so this counts on it having run by the time
    // WithTransport returns.
    recorder->WithTransport([&](TransportInterface* transport) {
      // The cast gives null for another type of transport, and the source then stays -1.
      if (auto* mirrox = dynamic_cast<MirroxTransport*>(transport)) {
        source = mirrox->log_context().log_source();
      }
    });
    return source;
  }

  // Recorders hold pointers to this clock. As a fixture member it outlives them, since they are
  // locals of the test bodies.
  mv_testing::FakeClock clock_;
};

TEST_F(TransportFromRegistryTest, AnAcceptedLogSourceInstallsTheUploadTransport) {
  RegistryFolder folder("\"LogSource\"=dword:00000671");
  reg::FileRegistry store(folder.path());
  mv_testing::ScopedLogCapture capture;
  // The recorder is moved in and handed back, while the util is only borrowed for the call.
  // NewRecorder() also runs under the capture, so a log line from building the recorder would
  // break the exact list below.
  auto recorder = CreateTransportFromRegistry(CreateRegistryUtil(&store).get(), NewRecorder());
  EXPECT_EQ(InstalledLogSource(recorder.get()), 1649);
  EXPECT_THAT(capture.texts(),
              ElementsAre("Creating MirroxTransport from registry",
                          "Successfully created MirroxTransport using log source value read from "
                          "registry: 1649"));
}

// A registry state, in the notation of DwordCase::line, and the second of the two log lines it
// must produce.
struct RefusedCase {
  std::string line;
  std::string error;
};

TEST_F(TransportFromRegistryTest, OtherwiseTheRecorderKeepsItsTransport) {
  // The first four rows fail while reading the value. The last two read a valid DWORD that is then
  // refused as a log source: 0x5ef is 1519, and 0xffffffff, which ReadDword gives as 4294967295,
  // is logged as the signed -1.
  const RefusedCase cases[] = {
      {"",
       "Unable to read log source value from registry: NOT_FOUND: Could not open registry "
       "key: 2"},
      {"-",
       "Unable to read log source value from registry: INVALID_ARGUMENT: Error querying "
       "registry value: 2"},
      {"\"LogSource\"=\"1518\"",
       "Unable to read log source value from registry: "
       "INVALID_ARGUMENT: Error querying registry value: 234"},
      {"\"LogSource\"=hex:ee,05,00,00",
       "Unable to read log source value from registry: "
       "FAILED_PRECONDITION: Registry value type was not DWORD: 3"},
      {"\"LogSource\"=dword:ffffffff",
       "Unable to create MirroxTransport using log source value read from registry: -1"},
      {"\"LogSource\"=dword:000005ef",
       "Unable to create MirroxTransport using log source value read from registry: 1519"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.line);
    RegistryFolder folder(c.line);
    reg::FileRegistry store(folder.path());
    mv_testing::ScopedLogCapture capture;
    auto recorder = CreateTransportFromRegistry(CreateRegistryUtil(&store).get(), NewRecorder());
    // A refusal must still return the recorder it was given. This is fatal because the next line
    // dereferences it.
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(InstalledLogSource(recorder.get()), -1);
    // ElementsAre fixes the number and order of the lines, so an additional warning fails the row
    // as well.
    EXPECT_THAT(capture.texts(), ElementsAre("Creating MirroxTransport from registry", c.error));
  }
}

// A FIFO in place of the values file does not hold the first recorder
// call: the read fails at once, with an ERROR line naming the file.
TEST_F(TransportFromRegistryTest, AValuesFileThatIsAFifoFailsAtOnceWithItsPath) {
  RegistryFolder folder("-");
  const std::string path =
      folder.path() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vandrel/Drelm Orvik/values.reg";
  // Makes sure the name is free, as mkfifo fails on an existing one. The "-" folder has no values
  // file, so the result does not matter.
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  mv_testing::ProcessOptions options;
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The limit
  // turns such a hang into timed_out instead of stalling the whole test run.
  options.timeout = std::chrono::seconds(20);
  const mv_testing::ProcessResult result = mv_testing::RunInChildProcess(
      [&] {
        reg::FileRegistry store(folder.path());
        mv_testing::ScopedLogCapture capture;
        auto recorder =
            CreateTransportFromRegistry(CreateRegistryUtil(&store).get(), NewRecorder());
        const std::vector<std::string> expected = {
            "Creating MirroxTransport from registry",
            "Registry value unreadable: " + path + " is a FIFO, not a regular file",
            "Unable to read log source value from registry: INVALID_ARGUMENT: Error querying "
            "registry value: 1012"};
        // The verdict leaves the child as its exit code: 0 only if the three lines match exactly
        // and no upload transport was installed.
        return capture.texts() == expected && InstalledLogSource(recorder.get()) == -1 ? 0 : 1;
      },
      options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

// A values file the process may not read is not a missing value: the
// ERROR line names the file and the system's reason. Run as another user
// when the tests run as root, whom no file refuses.
TEST_F(TransportFromRegistryTest, AValuesFileItMayNotReadIsNamedWithTheReason) {
  // A well-formed DWORD, so that the file's permissions, and not its content, are what stops the
  // read.
  RegistryFolder folder("\"LogSource\"=dword:000005ee");
  // The child may run as another user, who must be able to pass through the root folder. The
  // folders below it were already made with 0755.
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  const std::string path =
      folder.path() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vandrel/Drelm Orvik/values.reg";
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const mv_testing::ProcessResult result = mv_testing::RunInChildProcess([&] {
    // The group is changed first, because the process may lose the right to do so once it has
    // given up root. This happens in the child so that the test process keeps its own user. The 2
    // tells a failed switch apart from a failed check, which gives 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    reg::FileRegistry store(folder.path());
    mv_testing::ScopedLogCapture capture;
    auto recorder = CreateTransportFromRegistry(CreateRegistryUtil(&store).get(), NewRecorder());
    const std::vector<std::string> texts = capture.texts();
    // Sent to stderr so that the parent can show the lines when the exit code is wrong.
    for (const std::string& text : texts) fprintf(stderr, "%s\n", text.c_str());
    // The size is tested first, which keeps texts[1] in range.
    return texts.size() == 3 &&
                   texts[1] == "Registry value unreadable: " + path +
                                   " cannot be opened: Permission denied" &&
                   InstalledLogSource(recorder.get()) == -1
               ? 0
               : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

}  // namespace
}  // namespace morvane::logging::delegate
