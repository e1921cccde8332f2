// The message runtime's flags as the recorder's build registers them: each
// with its type, default, defining file and help, and the text-format
// switches they drive from load on. Each case reads the registry of a fresh
// process, where no other case has stored a value yet.
#include "tessera/flags/tessera_flags.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text_format_flags.h"
#include "keel/flags/reflection.h"
#include "tessera/flags/text_format_switches.h"
#include "testing/fresh_process.h"

namespace {

using ::testing::HasSubstr;

// In the child: exit with 0 when every expectation held.
[[noreturn]] void ExitWithResult() { std::exit(::testing::Test::HasFailure() ? 1 : 0); }

// What the registry should hold for one flag. Values are kept as text because DefaultValue and
// CurrentValue are compared as text, whatever the flag's type.
struct FlagEntry {
  const char* name;
  const char* type;
  const char* default_text;
  const char* file;
  const char* help;  // null: a summary of our own, only required not empty
};

// IsOfType takes its type at compile time, so the type names of the table are mapped to it here.
// An unknown name gives false, so a misspelt type in the table fails the test instead of passing
// unnoticed.
bool HasType(const keel::CommandLineFlag& flag, const std::string& type) {
  if (type == "bool") return flag.IsOfType<bool>();
  if (type == "int32") return flag.IsOfType<int32_t>();
  if (type == "string") return flag.IsOfType<std::string>();
  return false;
}

// These must equal, letter for letter, the paths given where the flags are defined. They are what
// Filename() reports, not where the definitions stand in this source tree.
constexpr char kTessera[] = "third_party/tessera/vandrel3/tessera_flags.cc";
constexpr char kTextFormat[] = "third_party/tessera/text_format_vandrel3.cc";
constexpr char kExtensionSet[] = "third_party/tessera/extension_set_heavy.cc";

// A flag whose help stands here has it compared whole, so a change of wording in the definition
// must be repeated in this table. The three flags without the eager, lazy, pbarenaz or tessera
// prefix are the legacy ones of base/text_format_flags.cc.
const FlagEntry kFlags[] = {
    {"pbarenaz_sample_enabled", "bool", "true", kTessera, "Enable the global pbarenaz sampler."},
    {"pbarenaz_sample_parameter", "int32", "1024", kTessera,
     "Sample 1 in every N thread safe arenas on average."},
    {"pbarenaz_max_samples", "int32", "1048576", kTessera,
     "Soft limit for number of samples to keep for pbarenaz."},
    {"format_for_double", "string", "%g", kTextFormat, "format string to use when printing double"},
    {"format_for_float", "string", "%f", kTextFormat, "format string to use when printing float"},
    {"protocol_printer_format_large_ints_as_decimal", "bool", "false", kTextFormat,
     "Force int64_t to be printed as decimal"},
    {"tessera_enable_debug_format_marker", "bool", "false", kTextFormat, nullptr},
    {"tessera_enable_syslog_reporting", "bool", "true", kTextFormat, nullptr},
    {"tessera_enable_debug_text_redaction", "bool", "true", kTextFormat, nullptr},
    {"eagerly_parse_extensions", "bool", "false", kExtensionSet, nullptr},
    {"eagerly_parse_message_sets", "bool", "false", kExtensionSet, nullptr},
    {"lazy_fields_after_merge", "bool", "false", kExtensionSet,
     "When an extension is merged the destination of the merge is lazy whenever possible. Unlike "
     "the eagerly_parse_message_sets flag above this does not suffer from corrupt serialized data "
     "since source of the merge is a parsed (verified) value."},
};

// The test plays two parts. Started normally, it reruns itself in a fresh process with the switch
// "flags" and checks the exit code; in that child, ChildSwitch() returns "flags" and the branch
// below walks the table.
TEST(TesseraFlagsTest, EveryFlagWithItsTypeDefaultFileAndHelp) {
  if (mv_testing::ChildSwitch() == "flags") {
    for (const auto& entry : kFlags) {
      SCOPED_TRACE(entry.name);
      keel::CommandLineFlag* flag = keel::FindCommandLineFlag(entry.name);
      // An ASSERT and not an EXPECT, because the lines below dereference the pointer. It leaves
      // the test body at once, so the flags after a missing one go unchecked.
      ASSERT_NE(flag, nullptr);
      EXPECT_TRUE(HasType(*flag, entry.type)) << entry.type;
      EXPECT_FALSE(flag->IsRetired());
      EXPECT_EQ(flag->DefaultValue(), entry.default_text);
      EXPECT_EQ(flag->CurrentValue(), entry.default_text);
      EXPECT_FALSE(flag->IsModified());
      EXPECT_EQ(flag->Filename(), entry.file);
      if (entry.help != nullptr) {
        EXPECT_EQ(flag->Help(), entry.help);
      } else {
        EXPECT_FALSE(flag->Help().empty());
      }
    }
    // The child has to end here. Falling through would make it rerun the test once more from
    // inside the child.
    ExitWithResult();
  }
  // These reads link the arena-sampling, text-format, extension and legacy
  // text-format flags in.
  EXPECT_TRUE(keel::GetFlag(FLAGS_pbarenaz_sample_enabled));
  EXPECT_FALSE(keel::GetFlag(FLAGS_tessera_enable_debug_format_marker));
  // A legacy flag is compared directly as a variable, where the others are read through GetFlag.
  EXPECT_EQ(FLAGS_format_for_double, "%g");
  EXPECT_FALSE(keel::GetFlag(FLAGS_eagerly_parse_extensions));
  // The child's output is attached to the check of its exit code, as the parent would otherwise
  // show only a bare 1 and not which expectation failed.
  const auto result = mv_testing::RerunThisTest("flags");
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
}

TEST(TesseraFlagsTest, TextFormatSwitchesFollowTheirFlagsFromLoad) {
  if (mv_testing::ChildSwitch() == "switches") {
    // Read before any SetFlag, so these two lines show the values that the switches have from load
    // on: marker off, redaction on.
    EXPECT_FALSE(tessera::internal::DebugFormatMarkerEnabled());
    EXPECT_TRUE(tessera::internal::DebugTextRedactionEnabled());
    keel::SetFlag(&FLAGS_tessera_enable_debug_format_marker, true);
    keel::SetFlag(&FLAGS_tessera_enable_debug_text_redaction, false);
    // Read directly after SetFlag, so this holds only if the flag's callback has stored the new
    // value by the time SetFlag returns.
    EXPECT_TRUE(tessera::internal::DebugFormatMarkerEnabled());
    EXPECT_FALSE(tessera::internal::DebugTextRedactionEnabled());
    // The help texts say what the flags are for.
    EXPECT_THAT(keel::FindCommandLineFlag("tessera_enable_debug_format_marker")->Help(),
                HasSubstr("This flag controls whether a silent marker is inserted in "
                          "DebugString format."));
    EXPECT_THAT(keel::FindCommandLineFlag("tessera_enable_syslog_reporting")->Help(),
                HasSubstr("When this flag is true, Tessera reports via syslog when 1) a "
                          "DebugString (containing the silent marker) is deserialized; 2) fields "
                          "that are annotated as SPII are included in the output of some "
                          "human-readable format of a proto."));
    EXPECT_THAT(keel::FindCommandLineFlag("eagerly_parse_extensions")->Help(),
                HasSubstr("Set true to disable lazy parsing of linked-in types found in "
                          "extensions. This could hurt the performance and is meant to "
                          "temporarily opt out until lazy parsing issues are resolved."));
    // Only a part of each help is matched in this test, which leaves the sentences around it free
    // to change.
    EXPECT_THAT(keel::FindCommandLineFlag("eagerly_parse_message_sets")->Help(),
                HasSubstr("Set true to disable lazy parsing of linked-in types found in "
                          "MessageSets."));
    ExitWithResult();
  }
  const auto result = mv_testing::RerunThisTest("switches");
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
}

}  // namespace
