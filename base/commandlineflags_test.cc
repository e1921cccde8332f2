// Legacy flags: type names, direct assignment, setting modes, validators,
// saved states, and the base layer's own legacy and stack flags.
#include "base/commandlineflags.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/databuffer_flags.h"
#include "base/examine_stack.h"
#include "base/init_vandrel.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/flags/reflection.h"
#include "testing/log_matchers.h"
#include "testing/stderr_capture.h"

// The leading slash is deliberate input: Filename() is expected to return "base/v1_test.cc"
// without it.
VANDREL_DEFINE_V1_FLAG(int32, int32_t, v1_count, 1, "A count.", "/base/v1_test.cc");
VANDREL_DEFINE_V1_FLAG(std::string, std::string, v1_text, "hello", "", "base/v1_test.cc");
VANDREL_DEFINE_V1_FLAG(bool, bool, v1_switch, false, "A switch.", "base/v1_test.cc");
// NaN is unequal to itself, so this flag looks directly assigned from the start.
VANDREL_DEFINE_V1_FLAG(double, double, v1_ratio, std::numeric_limits<double>::quiet_NaN(),
                       "A ratio.", "base/v1_test.cc");
VANDREL_DEFINE_V1_FLAG(int64, int64_t, v1_big, -5, "Big.", "base/v1_test.cc");
VANDREL_DEFINE_V1_FLAG(uint64, uint64_t, v1_unsigned, 5, "Unsigned.", "base/v1_test.cc");
// The default breaks the NonNegative validator attached later, which gives the tests an unmodified
// flag with an invalid value.
VANDREL_DEFINE_V1_FLAG(int32, int32_t, v1_validated, -1, "Validated.", "base/v1_test.cc");

namespace base {
namespace {

using keel::CommandLineFlag;
using keel::flags_internal::SET_FLAG_IF_DEFAULT;
using keel::flags_internal::SET_FLAGS_DEFAULT;
using keel::flags_internal::SET_FLAGS_VALUE;
using keel::flags_internal::ValueSource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

CommandLineFlag& Flag(const char* name) {
  CommandLineFlag* flag = keel::FindCommandLineFlag(name);
  EXPECT_NE(flag, nullptr) << name;
  return *flag;
}

// The source defaults to a programmatic change, so a call marks the flag as given on the command
// line only when it asks for that.
bool Parse(const char* name, const char* text, keel::flags_internal::FlagSettingMode mode,
           std::string* error, ValueSource source = ValueSource::kProgrammaticChange) {
  return Flag(name).ParseFrom(text, mode, source, *error);
}

// Expects the flags as defined. They are process-wide and not reset between tests, and the next
// test changes v1_count, so this one has to run before it.
TEST(V1Flag, TypesNamesAndTexts) {
  CommandLineFlag& count = Flag("v1_count");
  EXPECT_TRUE(count.IsOfType<int32_t>());
  EXPECT_TRUE(Flag("v1_text").IsOfType<std::string>());  // "std::string" is cut to "string"
  EXPECT_TRUE(Flag("v1_switch").IsOfType<bool>());
  EXPECT_TRUE(Flag("v1_ratio").IsOfType<double>());
  EXPECT_TRUE(Flag("v1_big").IsOfType<int64_t>());
  EXPECT_TRUE(Flag("v1_unsigned").IsOfType<uint64_t>());
  EXPECT_EQ(count.Name(), "v1_count");
  EXPECT_EQ(count.Filename(), "base/v1_test.cc");
  EXPECT_EQ(count.Help(), "A count.");
  EXPECT_FALSE(count.IsRetired());
  EXPECT_FALSE(count.IsKeelFlag());
  EXPECT_EQ(count.DefaultValue(), "1");
  EXPECT_EQ(Flag("v1_text").CurrentValue(), "hello");
  EXPECT_EQ(Flag("v1_big").CurrentValue(), "-5");

  std::string error;
  // A failed parse names type and flag in the error and leaves the variable at 1 and the flag
  // unmodified, as checked below.
  EXPECT_FALSE(Parse("v1_count", "abc", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(error, "Illegal value 'abc' specified for int32 flag 'v1_count'");
  EXPECT_FALSE(Parse("v1_switch", "maybe", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(error, "Illegal value 'maybe' specified for bool flag 'v1_switch'");
  EXPECT_FALSE(Parse("v1_unsigned", "-1", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(error, "Illegal value '-1' specified for uint64 flag 'v1_unsigned'");
  EXPECT_EQ(FLAGS_v1_count, 1);
  EXPECT_FALSE(Flag("v1_count").IsModified());

  ASSERT_TRUE(Parse("v1_text", " spaced ", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(FLAGS_v1_text, " spaced ");
  std::string read;
  Flag("v1_text").Read(&read);
  EXPECT_EQ(read, " spaced ");
  // Integer text may be hexadecimal: 0x10 is stored as 16.
  ASSERT_TRUE(Parse("v1_big", "0x10", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(FLAGS_v1_big, 16);
}

// Follows v1_count through the modes: 1 by definition, 5 by assignment, still 5 after two settings
// that must not touch it, then 11 from the command line.
TEST(V1Flag, DirectAssignmentAndSettingModes) {
  FLAGS_v1_count = 5;  // the defining code's own write
  CommandLineFlag& flag = Flag("v1_count");
  // The assignment is not noticed yet, because IsModified only reads the stored mark and the
  // comparison with the default happens in ParseFrom.
  EXPECT_FALSE(flag.IsModified());
  std::string error;
  // Succeeds without storing 7: 5 differs from the default 1, so the flag is marked modified first
  // and then skipped.
  EXPECT_TRUE(Parse("v1_count", "7", SET_FLAG_IF_DEFAULT, &error));
  EXPECT_EQ(FLAGS_v1_count, 5);
  EXPECT_TRUE(flag.IsModified());
  EXPECT_FALSE(flag.IsSpecifiedOnCommandLine());
  // A new default leaves a modified value alone.
  EXPECT_TRUE(Parse("v1_count", "9", SET_FLAGS_DEFAULT, &error));
  EXPECT_EQ(flag.DefaultValue(), "9");
  EXPECT_EQ(FLAGS_v1_count, 5);
  EXPECT_TRUE(Parse("v1_count", "11", SET_FLAGS_VALUE, &error, ValueSource::kCommandLine));
  EXPECT_EQ(FLAGS_v1_count, 11);
  EXPECT_TRUE(flag.IsSpecifiedOnCommandLine());

  // Unmodified: the default carries the value with it.
  EXPECT_TRUE(Parse("v1_switch", "yes", SET_FLAGS_DEFAULT, &error));
  EXPECT_TRUE(FLAGS_v1_switch);
  EXPECT_FALSE(Flag("v1_switch").IsModified());
  // Default and variable are both true here, so the flag still counts as unmodified and this
  // setting is stored.
  EXPECT_TRUE(Parse("v1_switch", "no", SET_FLAG_IF_DEFAULT, &error));
  EXPECT_FALSE(FLAGS_v1_switch);
  EXPECT_TRUE(Flag("v1_switch").IsModified());

  // A NaN default differs from itself: the flag counts as assigned.
  EXPECT_TRUE(Parse("v1_ratio", "0.5", SET_FLAG_IF_DEFAULT, &error));
  // The text 0.5 was reported as a success but not stored, since the flag was already marked
  // modified.
  EXPECT_TRUE(std::isnan(FLAGS_v1_ratio));
  EXPECT_TRUE(Flag("v1_ratio").IsModified());
}

bool NonNegative(const char*, int32_t value) { return value >= 0; }
bool Small(const char*, int32_t value) { return value < 100; }

// Attaches one validator and then checks each way a value or a second validator can be turned
// down.
TEST(V1Flag, Validators) {
  CommandLineFlag& flag = Flag("v1_validated");
  EXPECT_TRUE(flag.CurrentValueIsValid());
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_v1_validated, &NonNegative));
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_v1_validated, &NonNegative));  // the same again
  {
    mv_testing::ScopedLogCapture logs;
    // A different function does not replace the first one, so NonNegative stays in force for the
    // rest of the test.
    EXPECT_FALSE(RegisterFlagValidator(&FLAGS_v1_validated, &Small));
    EXPECT_THAT(logs.texts(),
                ElementsAre("Ignoring SetValidator() for flag 'v1_validated': validate-fn "
                            "already registered"));
    EXPECT_EQ(logs.sink().lines()[0].line, 232);
  }
  // The default -1 fails the validator while the flag is unmodified.
  EXPECT_FALSE(flag.CurrentValueIsValid());
  EXPECT_FALSE(flag.ValidateInputValue("-4"));
  EXPECT_TRUE(flag.ValidateInputValue("4"));
  // Refused by the parser, before the validator is asked.
  EXPECT_FALSE(flag.ValidateInputValue("four"));
  std::string error;
  // The surrounding spaces are accepted by the parser. The error shows the parsed value written
  // back as text, hence '-3' and not ' -3 '.
  EXPECT_FALSE(Parse("v1_validated", " -3 ", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(error, "Failed validation of new value '-3' for flag 'v1_validated'");
  EXPECT_EQ(FLAGS_v1_validated, -1);
  EXPECT_TRUE(Parse("v1_validated", "3", SET_FLAGS_VALUE, &error));
  EXPECT_EQ(FLAGS_v1_validated, 3);
  // True because the flag is now modified; the default of -1 is no longer consulted.
  EXPECT_TRUE(flag.CurrentValueIsValid());

  // An ordinary variable has no entry in the address table, so there is no flag to attach to.
  int32_t not_a_flag = 0;
  EXPECT_FALSE(RegisterFlagValidator(&not_a_flag, &NonNegative));
  // A validator of another type does not attach.
  EXPECT_FALSE(RegisterFlagValidator(
      reinterpret_cast<const bool*>(&FLAGS_v1_validated), +[](const char*, bool) { return true; }));
}

// Starts from the value 5, which earlier failed parses left alone, and restores one state several
// times.
TEST(V1Flag, SavedStates) {
  CommandLineFlag& flag = Flag("v1_unsigned");
  auto state = flag.SaveState();
  ASSERT_NE(state, nullptr);
  {
    // Nothing changed: nothing to restore, nothing logged.
    mv_testing::ScopedLogCapture logs;
    state->Restore();
    EXPECT_TRUE(logs.texts().empty());
  }
  FLAGS_v1_unsigned = 42;  // assigned directly: the counter does not move
  {
    mv_testing::ScopedLogCapture logs;
    // The value comparison alone triggers this restore: 42 differs from the saved 5 while the
    // counter still matches.
    state->Restore();
    EXPECT_EQ(FLAGS_v1_unsigned, 5u);
    EXPECT_THAT(logs.texts(), ElementsAre("Restore saved value of v1_unsigned to: 5"));
    EXPECT_EQ(logs.sink().lines()[0].basename, "commandlineflags.cc");
    EXPECT_EQ(logs.sink().lines()[0].line, 493);
  }
  std::string error;
  // The first call sets the command line mark and the second does not clear it, so only the
  // restore can make the last expectation true.
  ASSERT_TRUE(Parse("v1_unsigned", "7", SET_FLAGS_VALUE, &error, ValueSource::kCommandLine));
  ASSERT_TRUE(Parse("v1_unsigned", "8", SET_FLAGS_VALUE, &error));
  state->Restore();
  EXPECT_EQ(FLAGS_v1_unsigned, 5u);
  EXPECT_FALSE(flag.IsModified());
  EXPECT_FALSE(flag.IsSpecifiedOnCommandLine());
}

// A saved value is put back even if the validator refuses it. The warning comes first and the
// restore message second.
TEST(V1Flag, SavedValueThatFailsTheValidator) {
  // Static, because the registry and the address table keep pointers to these after the test
  // returns.
  static int32_t value = -2, dflt = -2;
  static V1FlagRegisterer registerer;
  RegisterV1Flag(&registerer, "v1_late_validated", "int32", "", "base/v1_test.cc", &value, &dflt);
  CommandLineFlag& flag = Flag("v1_late_validated");
  ASSERT_TRUE(RegisterFlagValidator(&value, &NonNegative));
  auto state = flag.SaveState();
  // Makes the variable differ from the saved -2; without this, Restore would find nothing to do
  // and log nothing.
  value = 1;
  mv_testing::ScopedLogCapture logs;
  state->Restore();
  EXPECT_EQ(value, -2);
  EXPECT_THAT(logs.texts(),
              ElementsAre("Saved value -2 did not pass validation for flag v1_late_validated",
                          "Restore saved value of v1_late_validated to: -2"));
}

TEST(V1Flag, UnknownTypesNeverParse) {
  // The placeholder operations copy exactly one byte, so a char is large enough for the variable
  // and its default.
  static char value = 0, dflt = 0;
  static V1FlagRegisterer registerer;
  mv_testing::ScopedLogCapture logs;
  // Registered inside the test and not during loading, so the capture sees the error line. The
  // null help text must read back as empty.
  RegisterV1Flag(&registerer, "v1_opaque", "util::Duration", nullptr, "base/v1_test.cc", &value,
                 &dflt);
  EXPECT_THAT(logs.texts(), ElementsAre("Unknown flag type 'util::Duration'"));
  EXPECT_EQ(logs.sink().lines()[0].severity, keel::LogSeverity::kError);
  EXPECT_EQ(logs.sink().lines()[0].line, 1259);
  CommandLineFlag& flag = Flag("v1_opaque");
  EXPECT_EQ(flag.Help(), "");
  EXPECT_EQ(flag.CurrentValue(), "");
  std::string error;
  EXPECT_FALSE(flag.ParseFrom("1s", SET_FLAGS_VALUE, ValueSource::kProgrammaticChange, error));
  EXPECT_EQ(error, "Illegal value '1s' specified for flag 'v1_opaque'");
  // Even empty text is refused, although empty is what CurrentValue returns for this flag.
  EXPECT_FALSE(flag.ValidateInputValue(""));
  value = 9;  // never seen as a modification
  // The false result shows that the assignment went unnoticed: a modified flag would have returned
  // true in this mode without parsing.
  EXPECT_TRUE(flag.ParseFrom("x", SET_FLAG_IF_DEFAULT, ValueSource::kProgrammaticChange, error) ==
              false);
  EXPECT_FALSE(flag.IsModified());
}

// Pins defaults, reported files, flag kinds and help texts. It needs a process in which nothing
// has set these flags.
TEST(BaseLayerFlags, DefaultsAndFiles) {
  EXPECT_TRUE(FLAGS_uid.empty());
  EXPECT_EQ(FLAGS_gid, "=uid");
  EXPECT_TRUE(FLAGS_syslog_on_start);
  EXPECT_EQ(FLAGS_temp_bad_calls_before_init_vandrel_returns_action, 3);
  EXPECT_EQ(FLAGS_temp_grandfathered_bad_calls_before_init_vandrel_returns_action, -1);
  EXPECT_EQ(FLAGS_databuffer_copy_threshold_percent, 75);
  // The file column holds what the flag reports, which can differ from where it is defined: the
  // databuffer flag sits in base/databuffer_flags.cc but names iobuffer/databuffer.cc.
  struct Case {
    const char* name;
    const char* value;
    const char* file;
  } cases[] = {
      {"uid", "", "base/init_vandrel.cc"},
      {"gid", "=uid", "base/init_vandrel.cc"},
      {"nice_priority_level", "0", "base/init_vandrel.cc"},
      {"syslog_on_start", "true", "base/init_vandrel.cc"},
      {"data_version", "", "base/init_vandrel.cc"},
      {"databuffer_copy_threshold_percent", "75", "iobuffer/databuffer.cc"},
      {"dump_all_maps_on_failure", "false", "base/examine_stack.cc"},
      {"symbolize_stacktrace", "true", "base/examine_stack.cc"},
      {"skip_address_map", "false", "base/examine_stack.cc"},
      {"dump_stack_frames_limit", "128", "base/examine_stack.cc"},
  };
  for (const Case& c : cases) {
    CommandLineFlag& flag = Flag(c.name);
    EXPECT_EQ(flag.CurrentValue(), c.value) << c.name;
    EXPECT_EQ(flag.Filename(), c.file) << c.name;
  }
  EXPECT_TRUE(Flag("databuffer_copy_threshold_percent").IsOfType<int64_t>());
  // Separates legacy flags, which answer false, from typed ones, which answer true.
  EXPECT_FALSE(Flag("uid").IsKeelFlag());
  EXPECT_TRUE(Flag("dump_stack_frames_limit").IsKeelFlag());
  EXPECT_TRUE(Flag("databuffer_expensive_check").IsRetired());
  EXPECT_EQ(Flag("syslog_on_start").Help(),
            "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) "
            "binaries");
  EXPECT_EQ(Flag("dump_all_maps_on_failure").Help(),
            "Include all mappings (rather than just code files) from/proc/self/maps in a failure "
            "dump");
}

}  // namespace
}  // namespace base
