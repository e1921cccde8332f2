/*
 * Checks the order in which registered singletons are deleted, that racing accessors register one
 * entry, and that logging and singletons still work once the exit handler has run. The first test
 * destroys a list of its own in place. The others need a process with no earlier singletons and a
 * real exit, so they rerun themselves: the parent calls RerunThisTest with a switch, and the child
 * finds it in ChildSwitch, does the work and exits inside that branch. Its exit code and standard
 * error carry the outcome back to the parent.
 */
#include "yarl/base/static_deleter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/fresh_process.h"
#include "testing/latch.h"
#include "yarl/base/allocator.h"
#include "yarl/base/logging.h"
#include "yarl/base/setting.h"

namespace yarl::base {
namespace {

using testing::ElementsAre;

// Must point to a live vector before a Named is destroyed, since the destructor writes through it
// without testing for null.
std::vector<std::string>* deleted_names = nullptr;

struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  ~Named() { deleted_names->push_back(name); }
  std::string name;
};

TEST(StaticDeleterDeleter, DeletesEntriesFromTheLastToTheFirst) {
  std::vector<std::string> names;
  deleted_names = &names;
  std::atomic<Named*> slot{nullptr};
  {
    // The inner scope ends the list's life before the checks, so its destructor has already
    // deleted the entries when names is read.
    StaticDeleterDeleter list;
    list.AddStaticDeleter("A*", new Named("a"));
    auto* b = new Named("b");
    slot.store(b);
    list.AddStaticDeleter("B*", b, &slot);
    list.AddStaticDeleter("C*", new Named("c"));
    EXPECT_THAT(list.GetNames(), ElementsAre("A*", "B*", "C*"));
  }
  EXPECT_THAT(names, ElementsAre("c", "b", "a"));
  EXPECT_EQ(slot.load(), nullptr);  // cleared before its singleton went
  deleted_names = nullptr;
}

// Writes each entry's name as it is deleted at exit, with a raw write since
// the log writer may be gone.
void ReportDeletion(const std::string& name) {
  const std::string line = "deleting " + name + "\n";
  [[maybe_unused]] ssize_t written = write(2, line.data(), line.size());
}

struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() { YARL_LOG(INFO) << "still logging at exit"; }
};
constinit std::atomic<LogsWhenDestroyed*> logs_when_destroyed{nullptr};

// The child registers four entries: the writer, the settings registry, the allocation manager and
// LogsWhenDestroyed. Deletion runs backwards, so the writer's line comes last. The message from
// ~LogsWhenDestroyed must appear between the first two deletion lines, which shows that the writer
// still works while later entries go.
TEST(StaticDeleterDeleter, FirstSingletonFollowsTheWriterAndTheWriterGoesLast) {
  if (mv_testing::ChildSwitch() == "order") {
    StaticDeleterDeleter::SetDeletionObserverForTesting(ReportDeletion);
    Setting<bool> setting("/order/flag", false);  // creates the settings registry
    std::vector<std::string> names = StaticDeleterDeleter::GetInstance()->GetNames();
    // Creating the setting alone must already have put the writer ahead of the registry. _Exit
    // skips the exit handlers, so a failure here gives code 20 and no deletion lines.
    if (names != std::vector<std::string>{"port::LogEntryWriter*", "SettingManager*"}) {
      std::_Exit(20);
    }
    AllocationManager::GetInstance();
    GetOrCreateStaticInstance(logs_when_destroyed, "LogsWhenDestroyed*",
                              [] { return new LogsWhenDestroyed; });
    std::exit(0);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("order");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_THAT(result.stderr_text,
              testing::ContainsRegex("deleting LogsWhenDestroyed\\*\n"
                                     "INFO \\[yarl/base/static_deleter_test\\.cc:[0-9]+\\] still "
                                     "logging at exit\n"
                                     "deleting AllocationManager\\*\n"
                                     "deleting SettingManager\\*\n"
                                     "deleting port::LogEntryWriter\\*\n$"));
}

TEST(StaticDeleterDeleter, RacingSingletonAccessorsAddOneEntry) {
  if (mv_testing::ChildSwitch() == "race") {
    constexpr int kThreads = 8;
    // Sized up front, so each thread stores into its own element and needs no lock.
    std::vector<AllocationManager*> seen(kThreads);
    mv_testing::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = AllocationManager::GetInstance();
      });
    }
    for (std::thread& t : threads) t.join();
    for (AllocationManager* manager : seen) {
      if (manager != seen[0]) std::_Exit(21);
    }
    // A losing thread that also registered its manager would show up as a third name here.
    const std::vector<std::string> names = StaticDeleterDeleter::GetInstance()->GetNames();
    if (names != std::vector<std::string>{"port::LogEntryWriter*", "AllocationManager*"}) {
      std::_Exit(22);
    }
    std::exit(0);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("race");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

// Code that runs after the exit handler (an exit handler registered before
// the list, or a thread the host never stopped) still logs and makes fresh
// singletons instead of using freed ones.
void LateWork() {
  YARL_LOG(WARNING) << "logged after the static deleters ran";
  auto* object = new Setting<double>("/late/value", 1.5, "");
  delete object;
  AllocationManager::GetInstance()->GetDefaultAllocator()->Deallocate(
      AllocationManager::GetInstance()->GetDefaultAllocator()->Allocate(8));
}

TEST(StaticDeleterDeleter, UseAfterTheExitHandlerIsSafe) {
  if (mv_testing::ChildSwitch() == "late") {
    std::atexit(LateWork);  // runs after the list's handler, registered next
    // These two lines fill the list, so that the handler has a registry and a manager to delete
    // before LateWork asks for them again.
    Setting<bool> setting("/late/flag", true);
    AllocationManager::GetInstance();
    std::exit(0);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("late");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_THAT(result.stderr_text,
              testing::ContainsRegex("WARNING \\[yarl/base/static_deleter_test\\.cc:[0-9]+\\] "
                                     "logged after the static deleters ran\n"));
}

}  // namespace
}  // namespace yarl::base
