// Verbose-logging configuration: glob matching, per-file levels, vmodule
// parsing, and VLOG driven by the `v` and `vmodule` flags in fresh processes.
#include "keel/log/vlog_config.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/flags/catalogue/catalogue.h"
#include "keel/log/log.h"
#include "testing/fresh_process.h"

namespace keel {
namespace log_internal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A match must use up the whole text, which is why "foo" fails on "foobar" and "foo*" does not.
TEST(FNMatch, Globs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"**", "", true},
      {"*", "anything", true},
      {"foo", "foo", true},
      {"foo", "foobar", false},
      {"foo*", "foobar", true},
      {"*bar", "foobar", true},
      {"f?o", "foo", true},
      {"f?o", "fo", false},
      {"?", "", false},
      {"*o*b*", "foobar", true},
      {"a*c", "abc", true},
      {"a*c", "abd", false},
      {"*.cc", "x.cc", true},
      {"*?", "a", true},
      // Only the first occurrence after a '*' is tried.
      {"*foo", "foofoo", false},
      {"*ab", "abab", false},
      {"*ab*", "abab", true},
  };
  for (const Case& c : cases) {
    // Prints pattern and text, so a failure shows which row it came from.
    EXPECT_EQ(FNMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

// Turns a braced list into the vector that VLogLevelForFile takes a pointer to.
std::vector<VModuleInfo> Entries(std::initializer_list<VModuleInfo> e) { return e; }

// The global level passed in is 7, which no entry uses, so a 7 in the table means that no pattern
// matched or that the match asked for the global level, as "glob" does.
TEST(VLogLevelForFile, BaseStemsPathStemsAndTheGlobalLevel) {
  const auto entries = Entries({{"foo", false, 2},
                                {"bar*", false, 1},
                                {"dir/sub/*", true, 4},
                                {"glob", false, kUseGlobalVLogLevel}});
  struct Case {
    const char* file;
    int level;
  } cases[] = {
      {"foo.cc", 2},         {"a/b/foo.cc", 2},
      {"a\\b\\foo.cc", 2},   {"x/foo-inl.h", 2},
      {"x/foo.pb.cc", 2},    {"x/food.cc", 7},
      {"bar.cc", 1},         {"x/bar_baz.cc", 1},
      {"dir/sub/zap.cc", 4}, {"/abs/dir/sub/zap.cc", 7},
      {"x/dir/sub/y.cc", 7}, {"glob.cc", 7},
      {"other.cc", 7},       {"", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VLogLevelForFile(c.file, &entries, 7), c.level) << c.file;
  }
  const std::vector<VModuleInfo> none;
  // An empty list and a null one both fall back to the global level.
  EXPECT_EQ(VLogLevelForFile("foo.cc", &none, 3), 3);
  EXPECT_EQ(VLogLevelForFile("foo.cc", nullptr, 3), 3);
  // A path pattern may match any prefix through '*'.
  const auto any_dir = Entries({{"*/sub/*", true, 5}});
  // In the stem "/abs/dir/sub/zap" the fixed part "/sub/" is found at index 8, and the last '*'
  // takes "zap".
  EXPECT_EQ(VLogLevelForFile("/abs/dir/sub/zap.cc", &any_dir, 0), 5);
}

// The configuration is process-wide: these run in fresh processes.
TEST(VModule, ParsingAndUpdates) {
  // The parent starts this same test again with the switch "parse"; the child runs this branch and
  // exits inside it, so it does not start another process.
  if (mv_testing::ChildSwitch() == "parse") {
    // " nolevel " has no '=' and "bad=x" no number, so both are skipped. The spaces around the 3
    // are accepted.
    UpdateVModule("foo=2,bar*=1, nolevel ,bad=x,spaced= 3 ,neg=-1,barbell=5,=9,a=b=4");
    std::printf("%d %d %d %d %d %d %d %d %d\n", VLogLevel("p/foo.cc"), VLogLevel("foo-inl.h"),
                VLogLevel("barx.cc"), VLogLevel("barbell.cc"), VLogLevel("bad.cc"),
                VLogLevel("spaced.cc"), VLogLevel("neg.cc"), VLogLevel("a=b.cc"),
                VLogLevel("q/.cc"));
    // The first call returns the initial level 0; the second sets the same value and takes the
    // early return.
    EXPECT_EQ(UpdateGlobalVLogLevel(6), 0);
    EXPECT_EQ(UpdateGlobalVLogLevel(6), 6);
    // bad.cc has no pattern and follows the global level to 6, while foo.cc keeps its own 2.
    std::printf("%d %d\n", VLogLevel("bad.cc"), VLogLevel("foo.cc"));
    // Clearing the patterns sends foo.cc back to the global 6.
    UpdateVModule("");
    std::printf("%d\n", VLogLevel("foo.cc"));
    std::fflush(stdout);
    // The child leaves before gtest can report the result, so failed expectations are passed on
    // through the exit code.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto r = mv_testing::RerunThisTest("parse");
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text;
  // "bar*" covers the later "barbell"; "=9" has an empty glob that matches
  // only an empty stem; "a=b=4" splits at its last '='.
  EXPECT_THAT(r.stdout_text, ::testing::EndsWith("\n2 2 1 1 0 3 -1 4 9\n6 2\n6\n"));
}

// The same three statements run on each call, so later calls show whether an update reached sites
// that had already cached a level.
void LogAtLevels() {
  VLOG(0) << "level zero";
  VLOG(1) << "level one";
  VLOG(2) << "level two";
}

// Counts evaluations of a streamed operand; it must stay 0 as long as the statement using it is
// disabled.
int evaluated = 0;
int Count() { return ++evaluated; }

TEST(VLog, FollowsTheFlagsAtRunTime) {
  if (mv_testing::ChildSwitch() == "flags") {
    LogAtLevels();  // v=0: only level zero
    VLOG(1) << "not evaluated " << Count();
    std::fprintf(stderr, "--- v=1\n");
    SetFlag(&FLAGS_v, 1);
    LogAtLevels();
    std::fprintf(stderr, "--- vmodule\n");
    // The first pattern matches this file's base stem, vlog_config_test, and raises it to 2
    // although `v` is still 1.
    SetFlag(&FLAGS_vmodule, std::string("vlog_config_t*=2,other=0"));
    LogAtLevels();
    std::fprintf(stderr, "--- vmodule global\n");
    // The number is kUseGlobalVLogLevel, so the file goes back to the level of `v`, and levels
    // zero and one are logged.
    SetFlag(&FLAGS_vmodule, std::string("vlog_config_test=-32768"));
    LogAtLevels();
    std::fprintf(stderr, "--- off\n");
    // A level of -1 is below 0 and silences even VLOG(0).
    SetFlag(&FLAGS_vmodule, std::string("*=-1"));
    LogAtLevels();
    std::fprintf(stderr, "evaluated %d VLOG_IS_ON(2)=%d\n", evaluated, VLOG_IS_ON(2) ? 1 : 0);
    std::exit(0);
  }
  const auto r = mv_testing::RerunThisTest("flags");
  ASSERT_TRUE(r.exited) << r.stderr_text;
  ASSERT_EQ(r.exit_code, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.stderr_text.size()) {
    const std::size_t nl = r.stderr_text.find('\n', start);
    std::string line = r.stderr_text.substr(start, nl - start);
    const std::size_t bracket = line.find("] ");
    // Strips the log prefix up to "] ", so only the message is compared; the "---" markers do not
    // start with 'I' and stay whole.
    if (line.rfind("I", 0) == 0 && bracket != std::string::npos) line = line.substr(bracket + 2);
    lines.push_back(line);
    start = nl + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"level zero", "--- v=1", "level zero", "level one",
                                             "--- vmodule", "level zero", "level one", "level two",
                                             "--- vmodule global", "level zero", "level one",
                                             "--- off", "evaluated 0 VLOG_IS_ON(2)=0"}))
      << r.stderr_text;
  // The comparison above ignores the prefixes, so the file name in them is checked on the raw
  // text.
  EXPECT_THAT(r.stderr_text, HasSubstr("vlog_config_test.cc:"));
}

// Eight threads race to use one site for the first time while each also changes the global level.
TEST(VLog, ConcurrentFirstUseAndUpdates) {
  if (mv_testing::ChildSwitch() == "threads") {
    std::vector<std::thread> threads;
    // The sum depends on how the threads interleave, so it is not checked.
    std::atomic<int> enabled{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          if (VLOG_IS_ON(3)) enabled.fetch_add(1);
          // Each thread makes four updates, at i = 0, 500, 1000 and 1500, setting 3, 0, 3 and 0.
          if (i % 500 == 0) UpdateGlobalVLogLevel(i % 1000 == 0 ? 3 : 0);
        }
      });
    }
    for (auto& th : threads) th.join();
    // Every update finished: the site agrees with the last level set.
    UpdateGlobalVLogLevel(5);
    const bool on = VLOG_IS_ON(3);
    UpdateGlobalVLogLevel(0);
    // Verbosity 3 must be on at level 5 and off at level 0; the child exits with 0 only if both
    // hold.
    std::exit(on && !VLOG_IS_ON(3) ? 0 : 1);
  }
  const auto r = mv_testing::RerunThisTest("threads");
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace log_internal
}  // namespace keel
