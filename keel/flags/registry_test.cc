/*
 * Checks what registration accepts and refuses, the usage configuration defaults, and FlagSaver.
 * The conflict tests register inside EXPECT_EXIT, which runs in a child process, so their flags
 * never reach the registry of the parent. The other registry tests register for real and leave
 * their entries behind, so each uses a flag name of its own. The bool flag test_mismatched,
 * defined in another file, serves both the wrong-type test and the FlagSaver test.
 */
#include "keel/flags/internal/registry.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/flags/flag.h"
#include "keel/flags/reflection.h"
#include "keel/flags/usage_config.h"
#include "testing/stderr_capture.h"

// Defined as a bool in registry_test_other_file.cc.
KEEL_DECLARE_FLAG(int32_t, test_mismatched);

namespace {

using keel::flags_internal::FlagDefaultArg;
using keel::flags_internal::FlagDefaultKind;
using keel::flags_internal::FlagDefaultSrc;
using keel::flags_internal::RegisterCommandLineFlag;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Builds the default argument that the Flag constructor takes, so that tests can create flags with
// any name and file name. Constructing such a Flag does not register it; that takes a separate
// RegisterCommandLineFlag call.
template <typename T>
constexpr FlagDefaultArg WordDefault(T value) {
  return {FlagDefaultSrc(value), FlagDefaultKind::kOneWord};
}

// Registration conflicts end the process with status 1 after their line.
TEST(RegistryDeathTest, SameNameFromTwoFiles) {
  // Both flags are constructed in the parent without a conflict. The second registration is what
  // must end the child: if both calls returned, EXPECT_EXIT would fail.
  static keel::Flag<int32_t> first("dup_name", "dir/one.cc", "h", WordDefault(1));
  static keel::Flag<int32_t> second("dup_name", "dir/two.cc", "h", WordDefault(2));
  EXPECT_EXIT(
      {
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(first), "dir/one.cc");
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(second), "dir/two.cc");
      },
      ExitedWithCode(1),
      HasSubstr("ERROR: Flag 'dup_name' was defined more than once (in files 'dir/one.cc' and "
                "'dir/two.cc').\n"));
}

TEST(RegistryDeathTest, SameNameWithTwoTypes) {
  // Here both the files and the types differ, and the message about types is the one that must
  // win.
  static keel::Flag<int32_t> first("dup_type", "dir/one.cc", "h", WordDefault(1));
  static keel::Flag<bool> second("dup_type", "dir/two.cc", "h", WordDefault(true));
  EXPECT_EXIT(
      {
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(first), "dir/one.cc");
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(second), "dir/two.cc");
      },
      ExitedWithCode(1),
      HasSubstr("ERROR: Flag 'dup_type' was defined more than once but with differing types. "
                "Defined in files 'dir/one.cc' and 'dir/two.cc'.\n"));
}

TEST(RegistryDeathTest, RetiredAndDefinedNormally) {
  static keel::Flag<bool> normal("was_retired", "dir/two.cc", "h", WordDefault(false));
  // Retire places the flag object in this buffer, so the buffer needs the size and pointer
  // alignment given here, and static storage because the registry goes on pointing into it.
  alignas(void*) static char storage[keel::flags_internal::kRetiredFlagObjSize];
  const std::string expected =
      "ERROR: Retired flag 'was_retired' was defined normally in file 'dir/two.cc'.\n";
  // Each EXPECT_EXIT has its own child process, so the first order leaves nothing registered for
  // the second.
  EXPECT_EXIT(
      {
        keel::flags_internal::Retire("was_retired", keel::flags_internal::FastTypeId<bool>(),
                                     storage);
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(normal), "dir/two.cc");
      },
      ExitedWithCode(1), HasSubstr(expected));
  // The other order names the same file.
  EXPECT_EXIT(
      {
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(normal), "dir/two.cc");
        keel::flags_internal::Retire("was_retired", keel::flags_internal::FastTypeId<bool>(),
                                     storage);
      },
      ExitedWithCode(1), HasSubstr(expected));
}

TEST(RegistryDeathTest, SameFlagRegisteredTwice) {
  // The same flag under the same file name is reported as a linking problem, not as a second
  // definition.
  static keel::Flag<int32_t> flag("twice", "dir/one.cc", "h", WordDefault(1));
  EXPECT_EXIT(
      {
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(flag), "dir/one.cc");
        RegisterCommandLineFlag(keel::GetFlagReflectionHandle(flag), "dir/one.cc");
      },
      ExitedWithCode(1),
      HasSubstr("ERROR: Something is wrong with flag 'twice' in file 'dir/one.cc'. One "
                "possibility: file 'dir/one.cc' is being linked both statically and dynamically "
                "into this executable. e.g. some files listed as srcs to a test and also listed "
                "as srcs of some shared lib deps of the same test.\n"));
}

TEST(RegistryDeathTest, FileNameDisagreesWithTheFlag) {
  static keel::Flag<int32_t> flag("moved", "dir/one.cc", "h", WordDefault(1));
  // The flag carries one file name and the registration passes another. The message shows the
  // passed name as given, with its leading slash.
  EXPECT_EXIT(RegisterCommandLineFlag(keel::GetFlagReflectionHandle(flag), "/dir/other.cc"),
              ExitedWithCode(1),
              HasSubstr("ERROR: Inconsistency between flag object and registration for flag "
                        "'moved', likely due to duplicate flags or an ODR violation. Relevant "
                        "files: dir/one.cc and /dir/other.cc\n"));
}

TEST(RegistryTest, LeadingSeparatorsAreNormalised) {
  // Both spellings lose their leading separators and become "abs/dir/x.cc", so the names agree and
  // registration succeeds. The flag is static because the registry hands back its address after
  // this test has ended.
  static keel::Flag<int32_t> flag("absolute_file", "//abs/dir/x.cc", "h", WordDefault(1));
  RegisterCommandLineFlag(keel::GetFlagReflectionHandle(flag), "/abs/dir/x.cc");
  EXPECT_EQ(keel::FindCommandLineFlag("absolute_file"), &keel::GetFlagReflectionHandle(flag));
  EXPECT_EQ(keel::FindCommandLineFlag("absolute_file")->Filename(), "abs/dir/x.cc");
}

TEST(RegistryTest, RetiringTwiceWithTheSameTypeIsAccepted) {
  alignas(void*) static char first[keel::flags_internal::kRetiredFlagObjSize];
  alignas(void*) static char second[keel::flags_internal::kRetiredFlagObjSize];
  keel::flags_internal::Retire("retired_twice", keel::flags_internal::FastTypeId<int32_t>(), first);
  keel::flags_internal::Retire("retired_twice", keel::flags_internal::FastTypeId<int32_t>(),
                               second);
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("retired_twice");
  ASSERT_NE(flag, nullptr);
  // The first object stays registered; the second retirement must not replace it.
  EXPECT_EQ(static_cast<void*>(flag), static_cast<void*>(first));
  EXPECT_TRUE(flag->IsRetired());
}

// The declaration above says int32_t while the definition is a bool, so the typed SetFlag must die
// before it stores anything. EXPECT_DEATH accepts any abnormal end, not just status 1.
TEST(RegistryDeathTest, DeclaredWithAnotherType) {
  EXPECT_DEATH(keel::SetFlag(&FLAGS_test_mismatched, 5),
               "Flag 'test_mismatched' is defined as one type and declared as another");
}

// Needs a process in which no program name has been set yet, since no function resets it to
// "UNKNOWN".
TEST(UsageConfigTest, Defaults) {
  // This copy is taken before a name is set, yet version_string later follows the name, because
  // the default callable looks it up on each call.
  const keel::FlagsUsageConfig config = keel::flags_internal::GetUsageConfig();
  struct {
    const char* in;
    const char* out;
  } const kNormalize[] = {
      {"a/b.cc", "a/b.cc"},
      {"/a/b.cc", "a/b.cc"},
      {"\\\\/a\\b.cc", "a\\b.cc"},
      {"///", ""},
      {"", ""},
      {"a//b", "a//b"},
  };
  for (const auto& c : kNormalize) EXPECT_EQ(config.normalize_filename(c.in), c.out) << c.in;

  EXPECT_EQ(keel::flags_internal::ShortProgramInvocationName(), "UNKNOWN");
  EXPECT_EQ(config.version_string(), "UNKNOWN\n");
  keel::flags_internal::SetProgramInvocationName("C:\\bin\\tool.exe");
  EXPECT_EQ(keel::flags_internal::ShortProgramInvocationName(), "tool.exe");
  EXPECT_EQ(config.version_string(), "tool.exe\n");
  // With the name "tool.exe" the prefix to match is "tool". "src\\tool-main.cc" leaves "-main.cc"
  // and matches; "toolbox.cc" leaves "box.cc" and "x/tool_main" leaves "_main" without a dot, so
  // neither does.
  struct {
    const char* file;
    bool contains;
  } const kHelp[] = {
      {"src/tool.cc", true},     {"src\\tool-main.cc", true}, {"tool_main.cc", true},
      {"tool.h", true},          {"toolbox.cc", false},       {"tool-other.cc", false},
      {"src/other/tool", false}, {"x/tool_main", false},
  };
  // One expected value serves all three callables because they share a default.
  for (const auto& c : kHelp) {
    EXPECT_EQ(config.contains_helpshort_flags(c.file), c.contains) << c.file;
    EXPECT_EQ(config.contains_help_flags(c.file), c.contains) << c.file;
    EXPECT_EQ(config.contains_helppackage_flags(c.file), c.contains) << c.file;
  }
  keel::flags_internal::SetProgramInvocationName("/usr/bin/unit");
  EXPECT_EQ(keel::flags_internal::ShortProgramInvocationName(), "unit");
}

TEST(UsageConfigTest, ReportUsageErrorWritesOneLine) {
  mv_testing::StderrCapture capture;
  keel::flags_internal::ReportUsageError("something odd", false);
  // The fatal report must return as well, or the capture below would never be read.
  keel::flags_internal::ReportUsageError("fatal but the caller exits", true);
  EXPECT_EQ(capture.Stop(), "ERROR: something odd\nERROR: fatal but the caller exits\n");
}

TEST(FlagSaverTest, RestoresEveryFlag) {
  // Lookup by name gives untyped access, which avoids the int32_t declaration that SetFlag dies
  // on.
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_mismatched");
  ASSERT_NE(flag, nullptr);
  std::string error;
  mv_testing::StderrCapture capture;
  {
    // The inner scope ends the saver while the capture is still running, so the line its
    // destructor logs is caught.
    keel::FlagSaver saver;
    ASSERT_TRUE(flag->ParseFrom("true", keel::flags_internal::SET_FLAGS_VALUE,
                                keel::flags_internal::ValueSource::kProgrammaticChange, error));
    EXPECT_EQ(flag->CurrentValue(), "true");
  }
  EXPECT_THAT(capture.Stop(), HasSubstr("Restore saved value of test_mismatched to: false\n"));
  EXPECT_EQ(flag->CurrentValue(), "false");
  // Restoring brings back the modified state along with the value: the flag had not been set
  // before the saver was made.
  EXPECT_FALSE(flag->IsModified());
}

}  // namespace
