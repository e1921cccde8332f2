/*
 * Exercises the settings registry from outside. Tests build settings on the stack or behind
 * unique_ptr, so construction and destruction do the registering and unregistering, and the
 * ForTesting lookups then show what the registry's tables hold. The parsing tests drive FromString
 * and watch the stored value and the listeners it calls. The registry is process-wide and shared
 * by the tests, so an exact list of group members holds only while no other live setting is filed
 * under the same group; each test keeps to path prefixes of its own.
 */
#include "yarl/base/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/stderr_capture.h"

namespace yarl::base {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// A run of delimiters makes a single cut, so "a//b/" gives two pieces and "///" none. In the last
// case the blank and ';' before "c" form one run made of two different delimiters.
TEST(SplitString, DropsEmptyPieces) {
  EXPECT_THAT(SplitString("/a/b/c", "/"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitString("a//b/", "/"), ElementsAre("a", "b"));
  EXPECT_THAT(SplitString("x", "/"), ElementsAre("x"));
  EXPECT_THAT(SplitString("", "/"), IsEmpty());
  EXPECT_THAT(SplitString("///", "/"), IsEmpty());
  EXPECT_THAT(SplitString(" a,b ;c", " ,;"), ElementsAre("a", "b", "c"));
}

// The last piece of a path is not a group, so "/g1/b/c" is filed under "g1" and "g1/b" only. A
// path of one piece, "g3", is its own group instead. The doubled slash in "g2//b" adds no empty
// group, and a name without pieces has no groups but can still be looked up by name.
TEST(SettingManager, FilesEverySettingUnderThePrefixesOfItsName) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;
  } cases[] = {
      {"/yarl/net/AbstractNetworkManager/log_requests",
       {"yarl", "yarl/net", "yarl/net/AbstractNetworkManager"}},
      {"/g1/b/c", {"g1", "g1/b"}},
      {"g2//b", {"g2"}},
      {"g3", {"g3"}},
      {"", {}},
      {"///", {}},
  };
  for (const Case& c : cases) {
    Setting<bool> setting(c.name, false);
    EXPECT_EQ(SettingManager::FindSettingForTesting(c.name), &setting) << c.name;
    EXPECT_EQ(SettingManager::GroupsOfNameForTesting(c.name), c.groups) << c.name;
    for (const std::string& group : c.groups) {
      // ElementsAre requires the setting to be the sole member, so another live setting anywhere
      // under "yarl" would fail the first case.
      EXPECT_THAT(SettingManager::GroupMembersForTesting(group), ElementsAre(&setting)) << group;
    }
  }
  // Each setting left its groups when it was destroyed.
  for (const Case& c : cases) {
    EXPECT_EQ(SettingManager::FindSettingForTesting(c.name), nullptr);
    for (const std::string& group : c.groups) {
      EXPECT_THAT(SettingManager::GroupMembersForTesting(group), IsEmpty()) << group;
    }
  }
}

TEST(SettingManager, DuplicateNameWarnsOnceAndTakesTheEntry) {
  const std::string name = "/dup/net/AbstractNetworkManager/log_requests";
  auto older = std::make_unique<Setting<bool>>(name, false);
  // Capturing starts after the older setting is registered, so the text holds only what
  // registering the newer one writes. MatchesRegex has to match the whole text, so a second
  // warning would fail as well.
  mv_testing::StderrCapture capture;
  auto newer = std::make_unique<Setting<bool>>(name, true);
  EXPECT_THAT(capture.Stop(),
              testing::MatchesRegex("WARNING \\[yarl/base/setting\\.cc:[0-9]+\\] Duplicate setting "
                                    "named '/dup/net/AbstractNetworkManager/log_requests' "
                                    "registered in SettingManager\n"));
  EXPECT_EQ(SettingManager::FindSettingForTesting(name), newer.get());
  // Members come in pointer order, which depends on where the heap placed the two objects, so the
  // match ignores order.
  EXPECT_THAT(SettingManager::GroupMembersForTesting("dup/net"),
              UnorderedElementsAre(older.get(), newer.get()));

  // Destroying the older one (as when a replaced transport goes) leaves the
  // newer registered, and no group keeps the destroyed one.
  older.reset();
  EXPECT_EQ(SettingManager::FindSettingForTesting(name), newer.get());
  for (const char* group : {"dup", "dup/net", "dup/net/AbstractNetworkManager"}) {
    const std::vector<SettingBase*> members = SettingManager::GroupMembersForTesting(group);
    EXPECT_THAT(members, ElementsAre(newer.get())) << group;
    for (SettingBase* member : members) EXPECT_EQ(member->GetName(), name);  // ASan: no dangling
  }
  newer.reset();
  EXPECT_EQ(SettingManager::FindSettingForTesting(name), nullptr);
  EXPECT_THAT(SettingManager::GroupMembersForTesting("dup/net"), IsEmpty());
}

// The name's entry belongs to the newer setting and goes with it. It is not handed back to the
// older setting, which can then no longer be found by name but stays in its group until its own
// destruction.
TEST(SettingManager, NewerDuplicateDestroyedFirstUnregistersTheName) {
  const std::string name = "/order/value";
  mv_testing::StderrCapture capture;
  auto older = std::make_unique<Setting<double>>(name, 1.0, "");
  auto newer = std::make_unique<Setting<double>>(name, 2.0, "");
  capture.Stop();
  newer.reset();
  EXPECT_EQ(SettingManager::FindSettingForTesting(name), nullptr);
  EXPECT_THAT(SettingManager::GroupMembersForTesting("order"), ElementsAre(older.get()));
  older.reset();
  EXPECT_THAT(SettingManager::GroupMembersForTesting("order"), IsEmpty());
}

TEST(Setting, BoolParsesOnlyTrueAndFalse) {
  struct Case {
    const char* text;
    bool accepted;
    bool value;
  } cases[] = {
      {"true", true, true},          {"false", true, false},   {"  true", true, true},
      {"true and more", true, true}, {"false\t", true, false}, {"TRUE", false, false},
      {"True", false, false},        {"1", false, false},      {"", false, false},
      {"   ", false, false},         {"truex", false, false},  {"yes", false, false},
  };
  // Each case starts from false, so refused text must leave false behind. An accepted "false"
  // still notifies once although the value stays the same: listeners hear successful parses, not
  // differences.
  for (const Case& c : cases) {
    Setting<bool> setting("/parse/bool", false);
    int notified = 0;
    setting.RegisterListener("count", [&](SettingBase*) { ++notified; });
    EXPECT_EQ(setting.FromString(c.text), c.accepted) << "'" << c.text << "'";
    EXPECT_EQ(setting.GetValue(), c.value) << "'" << c.text << "'";
    EXPECT_EQ(notified, c.accepted ? 1 : 0) << "'" << c.text << "'";
  }
  // The name is free again here because each setting of the loop was destroyed at the end of its
  // pass.
  Setting<bool> setting("/parse/bool", true);
  EXPECT_EQ(setting.ToString(), "true");
  EXPECT_TRUE(setting.FromString("false"));
  EXPECT_EQ(setting.ToString(), "false");
  EXPECT_EQ(setting.GetTypeDescriptor(), "bool");
  EXPECT_EQ(setting.GetDoc(), "");
}

TEST(Setting, DoubleReadsALeadingNumberAndPrintsTwelveDigits) {
  struct Case {
    const char* text;
    bool accepted;
    double value;
  } cases[] = {
      {"2.5x", true, 2.5}, {" -1e3", true, -1000}, {"0.25", true, 0.25},
      {"x2.5", false, 0},  {"", false, 0},         {"-", false, 0},
  };
  // Refused text must leave the starting 0.0. The accepted numbers are exact in binary, so they
  // can be compared without a tolerance.
  for (const Case& c : cases) {
    Setting<double> setting("/parse/double", 0.0, "Fail if randf() < simulate_failures.");
    EXPECT_EQ(setting.FromString(c.text), c.accepted) << "'" << c.text << "'";
    EXPECT_EQ(setting.GetValue(), c.value) << "'" << c.text << "'";
  }
  struct Print {
    double value;
    const char* text;
  } prints[] = {
      {0.1, "0.1"}, {1.0 / 3, "0.333333333333"}, {0, "0"}, {1e20, "1e+20"}, {-2.5, "-2.5"}};
  // Twelve significant digits cut 1.0 / 3 to twelve threes and hide the binary error of 0.1. 1e20
  // has more than twelve digits before the point, so it prints with an exponent.
  for (const Print& p : prints) {
    Setting<double> setting("/print/double", p.value, "doc");
    EXPECT_EQ(setting.ToString(), p.text);
    EXPECT_EQ(setting.GetTypeDescriptor(), "");
    EXPECT_EQ(setting.GetDoc(), "doc");
  }
}

TEST(Setting, ListenersRunInKeyOrderAndReplaceByKey) {
  Setting<double> setting("/listeners/value", 0.0, "");
  std::vector<std::string> calls;
  setting.RegisterListener("b", [&](SettingBase*) { calls.push_back("b"); });
  setting.RegisterListener("c", [&](SettingBase*) { calls.push_back("c"); });
  setting.RegisterListener("a", [&](SettingBase*) { calls.push_back("first a"); });
  // The second registration under "a" replaces the first callback, so "first a" must not appear.
  // Keys are registered as b, c, a but called as a, b, c.
  setting.RegisterListener("a", [&](SettingBase* s) {
    EXPECT_EQ(s, &setting);
    calls.push_back("a");
  });
  ASSERT_TRUE(setting.FromString("1"));
  EXPECT_THAT(calls, ElementsAre("a", "b", "c"));
  calls.clear();
  setting.UnregisterListener("b");
  // Removing an unknown key does nothing. NotifyListeners then calls the remaining listeners
  // without a value change.
  setting.UnregisterListener("missing");
  setting.NotifyListeners();
  EXPECT_THAT(calls, ElementsAre("a", "c"));
}

TEST(SettingManager, GroupListenersHearTheirMembersShortestGroupFirst) {
  Setting<bool> setting("/glisten/net/flag", false);
  Setting<bool> outside("/other/flag", false);
  std::vector<std::string> calls;
  // The longer group is registered first, and "z" before "y", so the expected order cannot come
  // from registration order: groups run from short to long, and keys are sorted within a group.
  // The appended ToString() shows that the new value is already stored when the listener runs.
  SettingManager::RegisterGroupListener("glisten/net", "x", [&](SettingBase* s) {
    calls.push_back("glisten/net x " + s->ToString());
  });
  SettingManager::RegisterGroupListener("glisten", "z",
                                        [&](SettingBase*) { calls.push_back("glisten z"); });
  SettingManager::RegisterGroupListener("glisten", "y",
                                        [&](SettingBase*) { calls.push_back("glisten y"); });
  ASSERT_TRUE(setting.FromString("true"));
  // No listener is registered on the group "other", so this change must add nothing to calls.
  ASSERT_TRUE(outside.FromString("true"));
  EXPECT_THAT(calls, ElementsAre("glisten y", "glisten z", "glisten/net x true"));
  // Group listeners stay in the process-wide registry until removed, and these capture the local
  // calls by reference, so they must go before the test returns.
  SettingManager::UnregisterGroupListener("glisten", "y");
  SettingManager::UnregisterGroupListener("glisten", "z");
  SettingManager::UnregisterGroupListener("glisten/net", "x");
  calls.clear();
  ASSERT_TRUE(setting.FromString("false"));
  EXPECT_THAT(calls, IsEmpty());
}

// Transports are replaced on any thread: managers with the same two
// settings come and go concurrently.
TEST(SettingManager, ConcurrentDuplicatesLeaveNothingBehind) {
  // How many duplicate warnings are logged depends on how the threads overlap, so the captured
  // text is dropped unchecked.
  mv_testing::StderrCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 200; ++n) {
        // Both settings are unregistered at the end of each pass, so up to four live settings can
        // share one name at a time.
        Setting<bool> log_requests("/race/net/AbstractNetworkManager/log_requests", false);
        Setting<double> failures("/race/net/AbstractNetworkManager/simulate_failures", 0.0,
                                 "Fail if randf() < simulate_failures.");
        EXPECT_FALSE(log_requests.GetValue());
      }
    });
  }
  // The checks below need the joins: only then have all 1600 settings (4 threads, 200 passes, 2
  // settings each) been destroyed, and an entry still in the tables would point to a dead object.
  for (std::thread& t : threads) t.join();
  capture.Stop();
  EXPECT_EQ(SettingManager::FindSettingForTesting("/race/net/AbstractNetworkManager/log_requests"),
            nullptr);
  EXPECT_THAT(SettingManager::GroupMembersForTesting("race/net/AbstractNetworkManager"), IsEmpty());
}

}  // namespace
}  // namespace yarl::base
