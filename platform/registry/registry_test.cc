// The registry stores: status codes, types and sizes of values read from a
// real folder tree, the values-file format with its malformed lines, name
// matching without regard to case, refused access, the root setting, and
// the in-memory store answering alike.

#include "platform/registry/registry.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace platform::registry {
namespace {

constexpr char16_t kSubkey[] = u"SOFTWARE\\Vandrel\\Drelm Orvik";

class FileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_dir_ = tmp_.Join("HKEY_LOCAL_MACHINE");
    ASSERT_EQ(mkdir(key_dir_.c_str(), 0755), 0) << key_dir_;
    for (const char* part : {"/SOFTWARE", "/Vandrel", "/Drelm Orvik"}) {
      key_dir_ += part;
      ASSERT_EQ(mkdir(key_dir_.c_str(), 0755), 0) << key_dir_;
    }
  }

  void WriteValues(const std::string& text) {
    ASSERT_TRUE(mv_testing::WriteFile(key_dir_ + "/values.reg", text));
  }

  // Opens the key, queries `name` into a buffer of `capacity` bytes.
  int32_t Query(std::u16string_view name, uint32_t capacity, uint32_t* type, std::string* bytes,
                uint32_t* size) {
    Key key = kInvalidHandle;
    const int32_t opened =
        store_.OpenKey(Root::kLocalMachine, kSubkey, 0, kKeyRead | kKeyWow64_64Key, &key);
    if (opened != kSuccess) return opened;
    bytes->assign(capacity, '\xEE');
    *size = capacity;
    const int32_t status = store_.QueryValue(key, name, type, bytes->data(), size);
    EXPECT_EQ(store_.CloseKey(key), kSuccess);
    return status;
  }

  mv_testing::ScopedTempDir tmp_;
  std::string key_dir_;
  FileRegistry store_{tmp_.path()};
};

struct ValueCase {
  const char* line;
  uint32_t capacity;
  int32_t status;
  uint32_t type;
  uint32_t size;
  std::string bytes;  // the bytes read on success
};

TEST_F(FileRegistryTest, ValuesByType) {
  const ValueCase cases[] = {
      {"\"LogSource\"=dword:00000671", 4, kSuccess, kTypeDword, 4, std::string("\x71\x06\0\0", 4)},
      {"\"LogSource\"=dword:ffffffff", 4, kSuccess, kTypeDword, 4, "\xFF\xFF\xFF\xFF"},
      {"\"LogSource\"=DWORD:5ee", 4, kSuccess, kTypeDword, 4, std::string("\xEE\x05\0\0", 4)},
      // Text of four digits: 10 bytes of UTF-16 with the terminator.
      {"\"LogSource\"=\"1518\"", 4, kErrorMoreData, kTypeString, 10, ""},
      {"\"LogSource\"=\"1518\"", 10, kSuccess, kTypeString, 10,
       std::string("1\0"
                   "5\0"
                   "1\0"
                   "8\0\0\0",
                   10)},
      {"\"LogSource\"=hex:ee,05,00,00", 4, kSuccess, kTypeBinary, 4,
       std::string("\xEE\x05\0\0", 4)},
      {"\"LogSource\"=hex:", 4, kSuccess, kTypeBinary, 0, ""},
      {"\"LogSource\"=qword:00000000000005ee", 4, kErrorMoreData, kTypeQword, 8, ""},
      {"\"LogSource\"=hex(7):41,00,00,00", 4, kSuccess, kTypeMultiString, 4,
       std::string("A\0\0\0", 4)},
      {"  \"LogSource\" = dword:1  ", 4, kSuccess, kTypeDword, 4, std::string("\1\0\0\0", 4)},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.line);
    WriteValues(std::string(c.line) + "\n");
    uint32_t type = 0;
    uint32_t size = 0;
    std::string bytes;
    EXPECT_EQ(Query(u"LogSource", c.capacity, &type, &bytes, &size), c.status);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    if (c.status == kSuccess) {
      EXPECT_EQ(bytes.substr(0, size), c.bytes);
    } else {
      EXPECT_EQ(bytes, std::string(c.capacity, '\xEE'));  // nothing written
    }
  }
}

TEST_F(FileRegistryTest, MissingKeysAndValues) {
  Key key = kInvalidHandle;
  EXPECT_EQ(store_.OpenKey(Root::kLocalMachine, u"SOFTWARE\\Nobody", 0, kKeyRead, &key),
            kErrorFileNotFound);
  EXPECT_EQ(store_.OpenKey(Root::kCurrentUser, kSubkey, 0, kKeyRead, &key), kErrorFileNotFound);
  EXPECT_EQ(key, kInvalidHandle);
  FileRegistry nowhere(tmp_.Join("absent"));
  EXPECT_EQ(nowhere.OpenKey(Root::kLocalMachine, kSubkey, 0, kKeyRead, &key), kErrorFileNotFound);

  uint32_t type = 0;
  uint32_t size = 0;
  std::string bytes;
  // The key exists, its values file does not.
  EXPECT_EQ(Query(u"LogSource", 4, &type, &bytes, &size), kErrorFileNotFound);
  WriteValues("\"Other\"=dword:1\n");
  EXPECT_EQ(Query(u"LogSource", 4, &type, &bytes, &size), kErrorFileNotFound);
}

// A key that exists but cannot be opened gives the reason's own code: only
// a missing key is "file not found". Descriptors run out in a child of its
// own (a low descriptor limit, every slot taken).
TEST_F(FileRegistryTest, KeysThatCannotBeOpenedGiveTheReasonsCode) {
  struct Case {
    const char* name;
    std::u16string subkey;
    bool no_descriptor_left;  // in the child
    int32_t code;
  };
  const std::string file_as_key = tmp_.Join("HKEY_LOCAL_MACHINE/SOFTWARE/File");
  ASSERT_TRUE(mv_testing::WriteFile(file_as_key, "not a folder"));
  const Case cases[] = {
      {"a file where a key folder should be", u"SOFTWARE\\File\\Below", false, kErrorFileNotFound},
      {"no descriptor left", kSubkey, true, kErrorTooManyOpenFiles},
  };
  // A sanitizer checks the type of a virtual call with a descriptor of its
  // own the first time: done once here, before a child runs out of them.
  Key warm = kInvalidHandle;
  ASSERT_EQ(store_.OpenKey(Root::kLocalMachine, kSubkey, 0, kKeyRead, &warm), kSuccess);
  store_.CloseKey(warm);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mv_testing::ProcessResult result = mv_testing::RunInChildProcess([&] {
      std::vector<int> taken;
      if (c.no_descriptor_left) {
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
      }
      Key key = kInvalidHandle;
      const int32_t code = store_.OpenKey(Root::kLocalMachine, c.subkey, 0, kKeyRead, &key);
      // Given back before the child ends: its exit (a sanitizer's report
      // included) may need some.
      for (int fd : taken) close(fd);
      return code;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, c.code) << result.stderr_text;
  }
  if (geteuid() != 0) {
    // Root reads every folder whatever its mode.
    ASSERT_EQ(chmod(key_dir_.c_str(), 0), 0);
    Key key = kInvalidHandle;
    EXPECT_EQ(store_.OpenKey(Root::kLocalMachine, kSubkey, 0, kKeyRead, &key), kErrorAccessDenied);
    ASSERT_EQ(chmod(key_dir_.c_str(), 0755), 0);
  }
}

TEST_F(FileRegistryTest, NamesMatchWithoutCase) {
  WriteValues("\"logsource\"=dword:00000002\n");
  Key key = kInvalidHandle;
  ASSERT_EQ(
      store_.OpenKey(Root::kLocalMachine, u"software\\VANDREL\\drelm orvik", 0, kKeyRead, &key),
      kSuccess);
  uint32_t value = 0;
  uint32_t size = 4;
  uint32_t type = 0;
  EXPECT_EQ(store_.QueryValue(key, u"LOGSOURCE", &type, &value, &size), kSuccess);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(store_.CloseKey(key), kSuccess);
}

TEST_F(FileRegistryTest, MalformedLinesAreSkippedAndTheLastDefinitionWins) {
  WriteValues(
      "; a comment\n"
      "# another\n"
      "\n"
      "\"LogSource\"=dword:123456789\n"  // nine digits
      "\"LogSource\"=dword:\n"
      "\"LogSource\"=hex:1,2\n"
      "\"LogSource\"=\"unterminated\n"
      "LogSource=dword:1\n"
      "\"LogSource\"=dword:1 trailing\n"
      "\"Name \\\"quoted\\\" \\\\\"=dword:00000007\r\n"
      "\"LogSource\"=dword:00000001\n"
      "\"LogSource\"=dword:00000003\n"
      "@=dword:00000009");
  uint32_t type = 0;
  uint32_t size = 0;
  std::string bytes;
  ASSERT_EQ(Query(u"LogSource", 4, &type, &bytes, &size), kSuccess);
  EXPECT_EQ(bytes, std::string("\3\0\0\0", 4));
  ASSERT_EQ(Query(u"Name \"quoted\" \\", 4, &type, &bytes, &size), kSuccess);
  EXPECT_EQ(bytes, std::string("\7\0\0\0", 4));
  ASSERT_EQ(Query(u"", 4, &type, &bytes, &size), kSuccess);
  EXPECT_EQ(bytes, std::string("\x09\0\0\0", 4));
}

TEST_F(FileRegistryTest, SizeOnlyQueriesAndRefusals) {
  WriteValues("\"LogSource\"=\"1518\"\n");
  Key key = kInvalidHandle;
  EXPECT_EQ(store_.OpenKey(Root::kLocalMachine, kSubkey, 0, 0x20006 /* KEY_WRITE */, &key),
            kErrorAccessDenied);
  EXPECT_EQ(store_.OpenKey(Root::kLocalMachine, kSubkey, 1, kKeyRead, &key),
            kErrorInvalidParameter);
  EXPECT_EQ(store_.OpenKey(Root::kLocalMachine, u"SOFTWARE\\..\\SOFTWARE", 0, kKeyRead, &key),
            kErrorFileNotFound);
  ASSERT_EQ(store_.OpenKey(Root::kLocalMachine, kSubkey, 0, kKeyRead, &key), kSuccess);
  uint32_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(store_.QueryValue(key, u"LogSource", &type, nullptr, &size), kSuccess);
  EXPECT_EQ(type, kTypeString);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(store_.QueryValue(key, u"LogSource", nullptr, nullptr, nullptr), kSuccess);
  char buffer[4];
  EXPECT_EQ(store_.QueryValue(key, u"LogSource", &type, buffer, nullptr), kErrorInvalidParameter);
  EXPECT_EQ(store_.CloseKey(key), kSuccess);
  EXPECT_EQ(store_.QueryValue(-1, u"LogSource", &type, nullptr, &size), kErrorInvalidHandle);
  EXPECT_EQ(store_.CloseKey(-1), kErrorInvalidHandle);
}

// A values file that is a FIFO (whose open or read would wait for a writer
// for ever), a folder or a device is refused at once, with its path and
// kind for the caller's log. Each case runs in a child that a regression
// would hang, so that it fails on the time-out instead.
TEST_F(FileRegistryTest, ValuesFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<int(const std::string& path)> make;
    const char* kind;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }, "a FIFO"},
      {"folder", [](const std::string& path) { return mkdir(path.c_str(), 0700); }, "a folder"},
      {"device", [](const std::string& path) { return symlink("/dev/zero", path.c_str()); },
       "a character device"},
  };
  const std::string path = key_dir_ + "/values.reg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(path), 0) << path;
    mv_testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    const mv_testing::ProcessResult result = mv_testing::RunInChildProcess(
        [&] {
          uint32_t type = 0;
          std::string bytes;
          uint32_t size = 0;
          if (Query(u"LogSource", 4, &type, &bytes, &size) != kErrorCantRead) return 1;
          if (LastFailureDetail() != path + " is " + c.kind + ", not a regular file") return 2;
          return 0;
        },
        options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
  }
  // A regular file again: read as before, and the detail is cleared.
  WriteValues("\"LogSource\"=dword:00000671\n");
  uint32_t type = 0;
  std::string bytes;
  uint32_t size = 0;
  EXPECT_EQ(Query(u"LogSource", 4, &type, &bytes, &size), kSuccess);
  EXPECT_EQ(LastFailureDetail(), "");
}

TEST_F(FileRegistryTest, SystemRegistryFollowsTheSetting) {
  WriteValues("\"LogSource\"=dword:00000671\n");
  ASSERT_EQ(setenv("DRAVOLK_REGISTRY_ROOT", tmp_.path().c_str(), 1), 0);
  EXPECT_EQ(SystemRegistryRoot(), tmp_.path());
  Key key = kInvalidHandle;
  ASSERT_EQ(SystemRegistry()->OpenKey(Root::kLocalMachine, kSubkey, 0, kKeyRead, &key), kSuccess);
  uint32_t value = 0;
  uint32_t size = 4;
  EXPECT_EQ(SystemRegistry()->QueryValue(key, u"LogSource", nullptr, &value, &size), kSuccess);
  EXPECT_EQ(value, 1649u);
  EXPECT_EQ(SystemRegistry()->CloseKey(key), kSuccess);
  ASSERT_EQ(setenv("DRAVOLK_REGISTRY_ROOT", "", 1), 0);
  EXPECT_EQ(SystemRegistryRoot(), "/etc/morvane/registry");
  ASSERT_EQ(unsetenv("DRAVOLK_REGISTRY_ROOT"), 0);
  EXPECT_EQ(SystemRegistryRoot(), "/etc/morvane/registry");
}

TEST(InMemoryRegistryTest, AnswersLikeTheFileStore) {
  InMemoryRegistry store;
  store.SetDword(Root::kLocalMachine, kSubkey, u"LogSource", 1518);
  store.SetString(Root::kLocalMachine, kSubkey, u"Text", u"1518");
  Key key = kInvalidHandle;
  EXPECT_EQ(store.OpenKey(Root::kLocalMachine, u"SOFTWARE\\Other", 0, kKeyRead, &key),
            kErrorFileNotFound);
  EXPECT_EQ(store.OpenKey(Root::kLocalMachine, kSubkey, 0, 0x20006, &key), kErrorAccessDenied);
  // Keys above a value exist.
  ASSERT_EQ(store.OpenKey(Root::kLocalMachine, u"software\\vandrel", 0, kKeyRead, &key), kSuccess);
  EXPECT_EQ(store.CloseKey(key), kSuccess);
  ASSERT_EQ(
      store.OpenKey(Root::kLocalMachine, u"SOFTWARE\\VANDREL\\Drelm Orvik", 0, kKeyRead, &key),
      kSuccess);
  EXPECT_EQ(store.open_keys(), 1);
  uint32_t value = 0;
  uint32_t size = 4;
  uint32_t type = 0;
  EXPECT_EQ(store.QueryValue(key, u"logsource", &type, &value, &size), kSuccess);
  EXPECT_EQ(value, 1518u);
  EXPECT_EQ(type, kTypeDword);
  size = 4;
  EXPECT_EQ(store.QueryValue(key, u"Text", &type, &value, &size), kErrorMoreData);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, kTypeString);
  EXPECT_EQ(store.QueryValue(key, u"Missing", &type, &value, &size), kErrorFileNotFound);
  EXPECT_EQ(store.CloseKey(key), kSuccess);
  EXPECT_EQ(store.CloseKey(key), kErrorInvalidHandle);
  EXPECT_EQ(store.open_keys(), 0);
}

}  // namespace
}  // namespace platform::registry
