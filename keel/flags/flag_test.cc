/*
 * Exercises typed flags from definition through parsing, callbacks, saved state and concurrent
 * reads. Values go in through SetFlag or through ParseFrom on the type-erased handle, and are
 * checked through GetFlag, as text, or by the marks they leave on the flag. The flags are shared
 * by the whole process, so a test that stores holds a FlagSaver or restores a saved state itself;
 * test_default_target is set aside for the test that changes it for good. Log output is part of
 * what is checked, so several tests capture stderr.
 */
#include "keel/flags/flag.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/flags/reflection.h"
#include "keel/flags/usage_config.h"
#include "keel/strings/numbers.h"
#include "keel/strings/str_cat.h"
#include "testing/counting_allocator.h"
#include "testing/stderr_capture.h"

namespace test_types {

// A user type too large for one word: stored under the sequence lock.
struct Span {
  // The fields take 8 + 8 + 4 bytes and 4 of padding, so a value covers three 8-byte words and a
  // torn read could mix two stores.
  int64_t begin = 0;
  int64_t end = 0;
  int32_t step = 1;
  bool operator==(const Span&) const = default;
};

// Splits at the first dash, so "4-5" gives begin 4 and end 5. step is left as passed in: TryParse
// hands over a copy of the flag's default, which is why a parsed test_span has step 1. A missing
// dash sets *error; a bad number returns false with *error untouched.
bool KeelParseFlag(keel::string_view text, Span* span, std::string* error) {
  const size_t dash = text.find('-');
  if (dash == keel::string_view::npos) {
    *error = "expected begin-end";
    return false;
  }
  return keel::SimpleAtoi(text.substr(0, dash), &span->begin) &&
         keel::SimpleAtoi(text.substr(dash + 1), &span->end);
}
// Leaves step out, so {5, 6, 7} becomes "5-6". SaveState copies the value itself, not this text,
// and so keeps step.
std::string KeelUnparseFlag(const Span& span) { return keel::StrCat(span.begin, "-", span.end); }

// A user type whose text form never parses back.
struct Opaque {
  int value = 0;
};
bool KeelParseFlag(keel::string_view, Opaque*, std::string*) { return false; }
std::string KeelUnparseFlag(const Opaque& o) { return keel::StrCat("opaque", o.value); }

}  // namespace test_types

KEEL_FLAG(bool, test_bool, false, "a bool");
KEEL_FLAG(int32_t, test_int, 7, "an int");
KEEL_FLAG(int64_t, test_int64, -5, "an int64");
KEEL_FLAG(uint64_t, test_uint64, 3, "a uint64");
KEEL_FLAG(double, test_double, 0.25, "a double");
KEEL_FLAG(std::string, test_string, "dflt", "a string");
KEEL_FLAG(std::vector<std::string>, test_list, std::vector<std::string>({"a", "b"}), "a list");
KEEL_FLAG(test_types::Span, test_span, test_types::Span({1, 2, 1}), "a span");
KEEL_FLAG(test_types::Opaque, test_opaque, test_types::Opaque(), "an opaque value");
// The text of 1 is "1", whose size is 1, and 1 + 40 makes the default 41.
KEEL_FLAG(int32_t, test_generated_int, keel::flags_internal::KeelUnparseFlag(1).size() + 40,
          "an int with a computed default");
// Has a flag of its own because RestoreState puts back the value and its marks but not the
// default.
KEEL_FLAG(uint64_t, test_default_target, 1, "its default changes");
KEEL_RETIRED_FLAG(bool, test_retired, false, "gone");

namespace {

// OnTestCallback first runs when it is installed, during static initialisation. Both atomics have
// constant initialisers, so what that run records is not overwritten later.
std::atomic<int> callback_runs{0};
std::atomic<int> callback_seen{-1};
// Declared ahead of the flag because the definition names it, and defined after the flag because
// its body reads FLAGS_test_callback.
void OnTestCallback();
}  // namespace

// OnUpdate can follow the macro because the expansion ends in a FlagRegistrar temporary with no
// semicolon.
KEEL_FLAG(int32_t, test_callback, 11, "with a callback").OnUpdate(OnTestCallback);

namespace {

void OnTestCallback() {
  callback_runs.fetch_add(1);
  // A callback may read its own flag: it runs outside the data guard.
  callback_seen.store(keel::GetFlag(FLAGS_test_callback));
}

using keel::flags_internal::SET_FLAG_IF_DEFAULT;
using keel::flags_internal::SET_FLAGS_DEFAULT;
using keel::flags_internal::SET_FLAGS_VALUE;
using keel::flags_internal::ValueSource;

TEST(FlagTest, DefaultsAndTypedAccess) {
  keel::FlagSaver saver;
  EXPECT_FALSE(keel::GetFlag(FLAGS_test_bool));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_int), 7);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_int64), -5);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_uint64), 3u);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_double), 0.25);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_string), "dflt");
  EXPECT_THAT(keel::GetFlag(FLAGS_test_list), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_span), (test_types::Span{1, 2, 1}));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_generated_int), 41);

  keel::SetFlag(&FLAGS_test_bool, true);
  keel::SetFlag(&FLAGS_test_int, -3);
  keel::SetFlag(&FLAGS_test_int64, int64_t{1} << 40);
  keel::SetFlag(&FLAGS_test_string, std::string(100, 'x'));
  keel::SetFlag(&FLAGS_test_list, std::vector<std::string>{});
  // A user type is checked by unparsing it and parsing it back. This value prints as "-9-9", which
  // splits at the leading dash and leaves an empty begin. A failed check is logged and the value
  // is stored regardless.
  keel::SetFlag(&FLAGS_test_span, test_types::Span{-9, 9, 3});
  EXPECT_TRUE(keel::GetFlag(FLAGS_test_bool));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_int), -3);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_int64), int64_t{1} << 40);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_string), std::string(100, 'x'));
  EXPECT_TRUE(keel::GetFlag(FLAGS_test_list).empty());
  EXPECT_EQ(keel::GetFlag(FLAGS_test_span), (test_types::Span{-9, 9, 3}));
}

TEST(FlagTest, ReflectionDescribesTheFlag) {
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_int");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag, &keel::GetFlagReflectionHandle(FLAGS_test_int));
  EXPECT_EQ(flag->Name(), "test_int");
  EXPECT_EQ(flag->Help(), "an int");
  EXPECT_EQ(flag->Filename(), keel::flags_internal::GetUsageConfig().normalize_filename(__FILE__));
  EXPECT_NE(flag->Filename()[0], '/');
  EXPECT_FALSE(flag->IsRetired());
  EXPECT_TRUE(flag->IsKeelFlag());
  EXPECT_TRUE(flag->IsOfType<int32_t>());
  EXPECT_FALSE(flag->IsOfType<int64_t>());
  EXPECT_EQ(flag->DefaultValue(), "7");
  EXPECT_TRUE(flag->CurrentValueIsValid());
  EXPECT_TRUE(flag->ValidateInputValue("0x20"));
  EXPECT_FALSE(flag->ValidateInputValue("twenty"));
  EXPECT_EQ(keel::FindCommandLineFlag("no_such_flag"), nullptr);
  EXPECT_EQ(keel::FindCommandLineFlag(""), nullptr);

  int32_t value = 0;
  flag->Read(&value);
  EXPECT_EQ(value, keel::GetFlag(FLAGS_test_int));
  std::string text;
  keel::FindCommandLineFlag("test_string")->Read(&text);
  EXPECT_EQ(text, keel::GetFlag(FLAGS_test_string));
}

TEST(FlagTest, ValueStorageFollowsTheImplementation) {
  // The operation function reports the value at offset 80 for every kind.
  const auto& impl = static_cast<const keel::flags_internal::FlagImpl&>(
      keel::GetFlagReflectionHandle(FLAGS_test_bool));
  // The handle is the FlagImpl at the very start of the Flag. ValueStorage() adds the value's
  // offset to this same address.
  EXPECT_EQ(reinterpret_cast<const char*>(&FLAGS_test_bool), reinterpret_cast<const char*>(&impl));
  // A bool still takes a full 8-byte word, 80 + 8, because the byte after the value marks it as
  // initialised.
  EXPECT_EQ(sizeof(FLAGS_test_bool), 88u);
  EXPECT_EQ(sizeof(FLAGS_test_span), 80u + 24u);
  EXPECT_EQ(sizeof(FLAGS_test_string), 80u + sizeof(std::string));
}

TEST(FlagTest, WordSizedReadsNeverAllocate) {
  keel::FlagSaver saver;
  // Both stores come before the counter starts, since checking a user type's text form allocates.
  keel::SetFlag(&FLAGS_test_int64, int64_t{9});
  keel::SetFlag(&FLAGS_test_span, test_types::Span{3, 4, 3});
  mv_testing::AllocationCounter counter;
  int64_t sum = 0;
  for (int i = 0; i < 100; ++i) {
    // With the other flags at their defaults each pass adds 0 + 7 + 9 + 0 + 4 = 20, the 0.25 being
    // cut to 0, so sum ends at 2000.
    sum += keel::GetFlag(FLAGS_test_bool) + keel::GetFlag(FLAGS_test_int) +
           keel::GetFlag(FLAGS_test_int64) +
           static_cast<int64_t>(keel::GetFlag(FLAGS_test_double)) +
           keel::GetFlag(FLAGS_test_span).end;
  }
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_NE(sum, 0);
}

TEST(FlagTest, ParseFromSetsValue) {
  keel::FlagSaver saver;
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_bool");
  std::string error;
  // The bool parser ignores case and surrounding spaces, but "on" below is not one of its words. A
  // programmatic source marks the flag modified without marking it as given on the command line.
  EXPECT_TRUE(flag->ParseFrom(" TRUE ", SET_FLAGS_VALUE, ValueSource::kProgrammaticChange, error));
  EXPECT_TRUE(keel::GetFlag(FLAGS_test_bool));
  EXPECT_TRUE(flag->IsModified());
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
  EXPECT_EQ(flag->CurrentValue(), "true");

  EXPECT_FALSE(flag->ParseFrom("on", SET_FLAGS_VALUE, ValueSource::kCommandLine, error));
  EXPECT_EQ(error, "Illegal value 'on' specified for flag 'test_bool'");
  EXPECT_TRUE(keel::GetFlag(FLAGS_test_bool));

  EXPECT_TRUE(flag->ParseFrom("no", SET_FLAGS_VALUE, ValueSource::kCommandLine, error));
  EXPECT_FALSE(keel::GetFlag(FLAGS_test_bool));
  EXPECT_TRUE(flag->IsSpecifiedOnCommandLine());
}

TEST(FlagTest, ParseErrorCarriesTheParserText) {
  keel::FlagSaver saver;
  std::string error;
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_span");
  EXPECT_FALSE(flag->ParseFrom("17", SET_FLAGS_VALUE, ValueSource::kProgrammaticChange, error));
  EXPECT_EQ(error, "Illegal value '17' specified for flag 'test_span'; expected begin-end");
  EXPECT_EQ(keel::GetFlag(FLAGS_test_span), (test_types::Span{1, 2, 1}));
  EXPECT_TRUE(flag->ParseFrom("4-5", SET_FLAGS_VALUE, ValueSource::kProgrammaticChange, error));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_span), (test_types::Span{4, 5, 1}));
  EXPECT_EQ(flag->CurrentValue(), "4-5");
  EXPECT_EQ(flag->DefaultValue(), "1-2");
}

// RestoreState does not put back a default, so a test that runs after this one should not count on
// the default text of test_string.
TEST(FlagTest, SetIfDefaultAndSetDefault) {
  keel::FlagSaver saver;
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_string");
  std::string error;
  // Unmodified: SET_FLAG_IF_DEFAULT stores.
  EXPECT_TRUE(flag->ParseFrom("first", SET_FLAG_IF_DEFAULT, ValueSource::kCommandLine, error));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_string), "first");
  EXPECT_TRUE(flag->IsModified());
  // The source is kCommandLine, yet this mode leaves the mark alone; of the modes in ParseFrom,
  // SET_FLAGS_VALUE is the one that sets it.
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
  // Modified: a successful no-op.
  EXPECT_TRUE(flag->ParseFrom("second", SET_FLAG_IF_DEFAULT, ValueSource::kCommandLine, error));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_string), "first");
  // Modified: SET_FLAGS_DEFAULT changes only the default.
  EXPECT_TRUE(flag->ParseFrom("new default", SET_FLAGS_DEFAULT, ValueSource::kCommandLine, error));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_string), "first");
  EXPECT_EQ(flag->DefaultValue(), "new default");
  // A second dynamic default replaces the first.
  EXPECT_TRUE(flag->ParseFrom("newer", SET_FLAGS_DEFAULT, ValueSource::kCommandLine, error));
  EXPECT_EQ(flag->DefaultValue(), "newer");
}

TEST(FlagTest, SetDefaultOnUnmodifiedFlagAlsoSetsValue) {
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_default_target");
  std::string error;
  ASSERT_FALSE(flag->IsModified());
  EXPECT_TRUE(flag->ParseFrom("0x10", SET_FLAGS_DEFAULT, ValueSource::kCommandLine, error));
  EXPECT_EQ(keel::GetFlag(FLAGS_test_default_target), 16u);
  EXPECT_EQ(flag->DefaultValue(), "16");
  // The store that follows a new default must not count as a modification, or the "3" below would
  // change the default without reaching the value.
  EXPECT_FALSE(flag->IsModified());
  EXPECT_FALSE(flag->ParseFrom("-1", SET_FLAGS_DEFAULT, ValueSource::kCommandLine, error));
  EXPECT_EQ(error, "Illegal value '-1' specified for flag 'test_default_target'");
  EXPECT_TRUE(flag->ParseFrom("3", SET_FLAGS_DEFAULT, ValueSource::kCommandLine, error));
}

TEST(FlagTest, CallbackRunsAtInstallationAndAfterEveryStore) {
  keel::FlagSaver saver;
  // Installation accounts for one run. Stores in other tests may have added more, so the checks
  // below count from before.
  EXPECT_GE(callback_runs.load(), 1);
  const int before = callback_runs.load();
  keel::SetFlag(&FLAGS_test_callback, 12);
  EXPECT_EQ(callback_runs.load(), before + 1);
  EXPECT_EQ(callback_seen.load(), 12);
  std::string error;
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_callback");
  EXPECT_TRUE(flag->ParseFrom("13", SET_FLAGS_VALUE, ValueSource::kProgrammaticChange, error));
  EXPECT_EQ(callback_runs.load(), before + 2);
  EXPECT_EQ(callback_seen.load(), 13);
  EXPECT_FALSE(flag->ParseFrom("x", SET_FLAGS_VALUE, ValueSource::kProgrammaticChange, error));
  EXPECT_EQ(callback_runs.load(), before + 2);
}

TEST(FlagTest, SaveAndRestore) {
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_int");
  const int32_t original = keel::GetFlag(FLAGS_test_int);
  auto state = flag->SaveState();
  ASSERT_NE(state, nullptr);
  {
    // No store since the save: nothing happens, nothing is logged.
    mv_testing::StderrCapture capture;
    state->Restore();
    EXPECT_EQ(capture.Stop(), "");
  }
  std::string error;
  keel::SetFlag(&FLAGS_test_int, original + 1);
  // Two stores now lie between the flag and the saved state, and this one also sets the
  // command-line mark, so Restore has a value and both marks to put back.
  ASSERT_TRUE(flag->ParseFrom("99", SET_FLAGS_VALUE, ValueSource::kCommandLine, error));
  EXPECT_TRUE(flag->IsSpecifiedOnCommandLine());
  {
    mv_testing::StderrCapture capture;
    state->Restore();
    const std::string text = capture.Stop();
    EXPECT_THAT(text, ::testing::HasSubstr(
                          keel::StrCat("Restore saved value of test_int to: ", original, "\n")));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
  EXPECT_EQ(keel::GetFlag(FLAGS_test_int), original);
  EXPECT_FALSE(flag->IsModified());
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
}

TEST(FlagTest, SaveAndRestoreEveryStorageKind) {
  // The span is kept under the sequence lock, the list as an object in place and the double as a
  // single word, so each takes its own path through SaveState and RestoreState.
  auto span_state = keel::GetFlagReflectionHandle(FLAGS_test_span).SaveState();
  auto list_state = keel::GetFlagReflectionHandle(FLAGS_test_list).SaveState();
  auto double_state = keel::GetFlagReflectionHandle(FLAGS_test_double).SaveState();
  const auto span = keel::GetFlag(FLAGS_test_span);
  const auto list = keel::GetFlag(FLAGS_test_list);
  const double d = keel::GetFlag(FLAGS_test_double);
  keel::SetFlag(&FLAGS_test_span, test_types::Span{5, 6, 7});
  keel::SetFlag(&FLAGS_test_list, std::vector<std::string>{"z"});
  keel::SetFlag(&FLAGS_test_double, -1.5);
  {
    mv_testing::StderrCapture capture;
    span_state->Restore();
    list_state->Restore();
    double_state->Restore();
    capture.Stop();
  }
  EXPECT_EQ(keel::GetFlag(FLAGS_test_span), span);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_list), list);
  EXPECT_EQ(keel::GetFlag(FLAGS_test_double), d);
}

TEST(FlagTest, UserValueThatDoesNotRoundTripIsStoredWithAnError) {
  keel::FlagSaver saver;
  mv_testing::StderrCapture capture;
  // The store tries to parse "opaque5" back, which the parser for Opaque refuses. That produces
  // the first message below, and the 5 is kept all the same.
  keel::SetFlag(&FLAGS_test_opaque, test_types::Opaque{5});
  keel::GetFlagReflectionHandle(FLAGS_test_opaque).CheckDefaultValueParsingRoundtrip();
  const std::string text = capture.Stop();
  EXPECT_EQ(keel::GetFlag(FLAGS_test_opaque).value, 5);
  EXPECT_THAT(text,
              ::testing::HasSubstr("Attempt to set flag 'test_opaque' to invalid value opaque5\n"));
  EXPECT_THAT(text,
              ::testing::HasSubstr("Flag test_opaque (from " +
                                   keel::GetFlagReflectionHandle(FLAGS_test_opaque).Filename() +
                                   "): string form of default value 'opaque0' could not "
                                   "be parsed; error="));
}

TEST(FlagTest, BuiltinDefaultsRoundTripSilently) {
  mv_testing::StderrCapture capture;
  // test_opaque is left out because its default cannot be parsed back and would log.
  for (const char* name : {"test_bool", "test_int", "test_int64", "test_uint64", "test_double",
                           "test_string", "test_list", "test_span"}) {
    keel::FindCommandLineFlag(name)->CheckDefaultValueParsingRoundtrip();
  }
  EXPECT_EQ(capture.Stop(), "");
}

TEST(FlagTest, RetiredFlagReportsEveryAccess) {
  keel::CommandLineFlag* flag = keel::FindCommandLineFlag("test_retired");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsRetired());
  EXPECT_TRUE(flag->IsOfType<bool>());
  EXPECT_EQ(flag->SaveState(), nullptr);
  // Capture starts here, so the three expected lines belong to Filename, ParseFrom and
  // CurrentValue.
  mv_testing::StderrCapture capture;
  EXPECT_EQ(flag->Filename(), "RETIRED");
  std::string error;
  EXPECT_FALSE(flag->ParseFrom("true", SET_FLAGS_VALUE, ValueSource::kCommandLine, error));
  EXPECT_EQ(flag->CurrentValue(), "");
  EXPECT_EQ(capture.Stop(),
            "ERROR: Accessing retired flag 'test_retired'\n"
            "ERROR: Accessing retired flag 'test_retired'\n"
            "ERROR: Accessing retired flag 'test_retired'\n");
}

TEST(FlagTest, HelpFromAGenerator) {
  // Built by hand rather than through KEEL_FLAG, so it is not registered and is reached by its
  // handle instead of by name. The plus sign turns the lambda into a plain function pointer, to be
  // used as a help generator.
  static constinit keel::Flag<int32_t> flag(
      "generated_help", "some/file.cc", +[]() -> std::string { return "built help"; },
      keel::flags_internal::FlagDefaultArg{keel::flags_internal::FlagDefaultSrc(5),
                                           keel::flags_internal::FlagDefaultKind::kOneWord});
  EXPECT_EQ(keel::GetFlagReflectionHandle(flag).Help(), "built help");
  EXPECT_EQ(keel::GetFlagReflectionHandle(flag).Filename(), "some/file.cc");
  EXPECT_EQ(keel::GetFlag(flag), 5);
}

TEST(FlagTest, ConcurrentReadersSeeWholeValues) {
  keel::FlagSaver saver;
  // Readers count a string of mixed characters as torn, and the default "dflt" would be one, so
  // the flag starts out empty.
  keel::SetFlag(&FLAGS_test_string, std::string());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const test_types::Span s = keel::GetFlag(FLAGS_test_span);
        const std::string str = keel::GetFlag(FLAGS_test_string);
        // Holds for the default {1, 2, 1} and for each {i, i + 1, i} the writer stores, so a
        // mismatch means the words of two stores were mixed.
        if (s.end != s.begin + 1 || s.step != static_cast<int32_t>(s.begin)) torn.fetch_add(1);
        if (!str.empty() && str != std::string(str.size(), str[0])) torn.fetch_add(1);
        keel::GetFlagReflectionHandle(FLAGS_test_span).CurrentValue();
      }
    });
  }
  for (int64_t i = 0; i < 20000; ++i) {
    keel::SetFlag(&FLAGS_test_span, test_types::Span{i, i + 1, static_cast<int32_t>(i)});
    // Lengths run from 0 to 49 and the letter changes with each store, so a mix of two stores
    // would show as unequal characters.
    keel::SetFlag(&FLAGS_test_string, std::string(static_cast<size_t>(i % 50), 'a' + i % 26));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
