// Named initialisers and the base layer's module initialisers.
#include "base/vandrelinit.h"

#include <new>

#include "base/init_vandrel.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_matchers.h"

namespace base {
namespace {

void Nothing() {}

TEST(NamedInitializer, ModuleInitializersAreRegisteredAndRefuseToRun) {
  EXPECT_FALSE(DoingCommandLineFlagsParsing());
  EXPECT_FALSE(AfterCommandLineFlagsParsing());
  const NamedInitializer* parsing =
      FindNamedInitializerForTesting("module", "command_line_flags_parsing");
  const NamedInitializer* parsed =
      FindNamedInitializerForTesting("module", "command_line_flags_parsed");
  ASSERT_NE(parsing, nullptr);
  ASSERT_NE(parsed, nullptr);
  EXPECT_STREQ(parsing->type(), "module");
  // The functions are called directly, since both phase markers are false. The death test runs the
  // call in a child process, so this one goes on.
  EXPECT_DEATH(parsing->function()(),
               "init_vandrel\\.cc:545\\] Check failed: doing_command_line_flags_parsing Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsing\\): InitVandrel does it "
               "for you\\.");
  EXPECT_DEATH(parsed->function()(),
               "init_vandrel\\.cc:556\\] Check failed: after_command_line_flags_parsing Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitVandrel does it "
               "for you\\.");
  // A known type with an unknown name; the lookup must give null, not an empty entry.
  EXPECT_EQ(FindNamedInitializerForTesting("module", "no_such"), nullptr);
}

TEST(NamedInitializer, DuplicatesEndTheProcess) {
  // Static because the registry keeps the pointer after the test returns.
  static NamedInitializer first("test", "dup", &Nothing);
  EXPECT_EQ(FindNamedInitializerForTesting("test", "dup"), &first);
  // A different object with the same name, so the address check fails. The registration happens
  // only in the child process; the parent's registry still holds `first`.
  EXPECT_DEATH(
      { static NamedInitializer second("test", "dup", &Nothing); },
      "vandrelinit\\.cc:200\\] Check failed: idata->initializer_obj == init There is more than one "
      "initializer with name 'dup'");
  // Constructs twice in the same storage. Both objects have the same address, so the "more than
  // one initializer" check passes and the "already constructed" check is the one that fails.
  EXPECT_DEATH(
      {
        alignas(NamedInitializer) static unsigned char storage[sizeof(NamedInitializer)];
        new (storage) NamedInitializer("test", "twice", &Nothing);
        new (storage) NamedInitializer("test", "twice", &Nothing);
      },
      "vandrelinit\\.cc:332\\] Check failed: !idata->initializer_obj_constructed : Multiple "
      "occurrences of initializer 'twice'");
}

TEST(NamedInitializer, LateRegistrationIsAnError) {
  // Must come before the construction below. The type name is used by this test alone, so no other
  // registration is reported as late.
  MarkInitializersExecutedForTesting("late");
  mv_testing::ScopedLogCapture logs;
  static NamedInitializer late("late", "straggler", &Nothing);
  const auto lines = logs.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, keel::LogSeverity::kError);
  EXPECT_EQ(lines[0].basename, "vandrelinit.cc");
  // The fixed number the constructor passes to the logger, not the position of the statement in
  // the source.
  EXPECT_EQ(lines[0].line, 192);
  EXPECT_EQ(lines[0].text,
            "Registering initializer 'straggler' too late: some initializers of type 'late' have "
            "executed");
  // The error does not refuse the registration: the object can still be found.
  EXPECT_EQ(FindNamedInitializerForTesting("late", "straggler"), &late);
}

}  // namespace
}  // namespace base
