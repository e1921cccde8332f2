// A host that loads libdravolk.so with dlopen and unloads it again: before
// any recorder exists the library goes away; once a recorder (and its flush
// thread) exists, the library stays loaded and keeps working.

#include <dlfcn.h>

#include <cstdlib>

#include "gtest/gtest.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

int ChildResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

bool Loaded() {
  void* handle = dlopen(DRAVOLK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

mv_testing::ProcessResult RunChild() {
  static mv_testing::ScopedTempDir* registry = new mv_testing::ScopedTempDir;
  mv_testing::ProcessOptions options;
  // What the library's load-time code keeps for the process's life (flag
  // and schema registries) becomes unreachable when the library is
  // unloaded, which the leak checker reports.
  options.set_environment = {{"DRAVOLK_REGISTRY_ROOT", registry->path()},
                             {"ASAN_OPTIONS", "detect_leaks=0"}};
  return mv_testing::RerunThisTest("child", options);
}

TEST(DravolkUnloadTest, WithoutARecorderTheLibraryUnloads) {
  if (mv_testing::ChildSwitch() == "child") {
    void* handle = dlopen(DRAVOLK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto log_source = reinterpret_cast<int32_t (*)()>(dlsym(handle, "morvane_recorder_log_source"));
    ASSERT_NE(log_source, nullptr);
    EXPECT_EQ(log_source(), 1518);
    dlclose(handle);
    EXPECT_FALSE(Loaded());
    exit(ChildResult());
  }
  const auto r = RunChild();
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
}

TEST(DravolkUnloadTest, ARecorderKeepsTheLibraryLoaded) {
  if (mv_testing::ChildSwitch() == "child") {
    void* handle = dlopen(DRAVOLK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto add = reinterpret_cast<void (*)(int64_t)>(dlsym(handle, "add_instant_event"));
    auto shutdown = reinterpret_cast<void (*)()>(dlsym(handle, "shutdown_recorder"));
    ASSERT_NE(add, nullptr);
    ASSERT_NE(shutdown, nullptr);
    add(7);  // creates the recorder and its flush thread
    dlclose(handle);
    EXPECT_TRUE(Loaded());
    add(8);
    shutdown();  // prints the batch: the code is still there
    exit(ChildResult());
  }
  const auto r = RunChild();
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("event_code: 8\n"), std::string::npos) << r.stdout_text;
}

}  // namespace
