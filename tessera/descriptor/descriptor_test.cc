// Descriptor objects as the builder leaves them: lookups by number and
// name, resolved features, predicates, symbol keys, copies back into schema
// messages, source locations, the Any lookup and enum values made for
// unknown numbers.
#include "tessera/descriptor/descriptor.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/descriptor/any.h"
#include "tessera/descriptor/descriptor_internal.h"
#include "tessera/descriptor/descriptor_test_util.h"
#include "tessera/descriptor/feature_resolver.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing_util;  // NOLINT

using FDP = FieldDescriptorProto;

// Builds `file` into `pool`, failing the test with the reports otherwise.
const FileDescriptor* Build(DescriptorPool& pool, const FileDescriptorProto& file) {
  // The reports are used only to explain a failure. EXPECT does not stop the test, so a null
  // result still reaches the caller, which has to assert before it dereferences.
  CollectingErrorCollector errors;
  const FileDescriptor* result = pool.BuildFileCollectingErrors(file, &errors);
  EXPECT_NE(result, nullptr) << ::testing::PrintToString(errors.errors());
  return result;
}

// Builds one file into a fresh pool for each test: message M for lookups, enums with gaps and
// aliases, and message Defaults with one field per kind of default text. The tests then query the
// finished descriptors through the pointers kept here.
class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileDescriptorProto file = File("a.proto", "pkg");
    DescriptorProto* m = AddMessage(&file, "M");
    // The missing 4 matters: 1, 2 and 3 form an unbroken run from 1, while 5 lies beyond it and
    // has to be found another way.
    for (int number : {1, 2, 3, 5}) AddField(m, "f" + std::to_string(number), number);
    // The end is exclusive, so the range covers 100 to 199 and admits the extension numbered 100
    // below.
    AddExtensionRange(m, 100, 200);
    // An extension declared inside M, named like nothing else of M.
    FieldDescriptorProto* inner = m->add_extension();
    inner->set_name("in_scope");
    inner->set_number(100);
    inner->set_label(FDP::LABEL_OPTIONAL);
    inner->set_type(FDP::TYPE_INT32);
    inner->set_extendee(".pkg.M");
    AddEnum(m, "Nested", {{"NESTED_A", 0}});
    // The numbers start at 5 and skip 8, so lookups are tried below the run, inside it, in the gap
    // and after it. There is no value 0, which also matters for the field "first".
    AddEnum(&file, "Gappy", {{"G5", 5}, {"G6", 6}, {"G7", 7}, {"G9", 9}});
    EnumDescriptorProto* aliases = AddEnum(&file, "Alias", {{"ZERO", 0}, {"NIL", 0}, {"ONE", 1}});
    // ZERO and NIL share the number 0, which is accepted only with this option set.
    aliases->mutable_options()->set_allow_alias(true);
    DescriptorProto* d = AddMessage(&file, "Defaults");
    AddField(d, "quoted", 1, FDP::TYPE_STRING)->set_default_value("say \"hi\"");
    // The C++ literal holds eight characters, a backslash and three octal digits twice over. Bytes
    // defaults are written escaped, so they stand for the two bytes 0x01 and 0xff.
    AddField(d, "raw", 2, FDP::TYPE_BYTES)->set_default_value("\\001\\377");
    AddField(d, "hex", 3, FDP::TYPE_INT32)->set_default_value("0x1F");
    // The leading 0 makes this octal, so the default is 8 and not 10.
    AddField(d, "octal", 4, FDP::TYPE_INT64)->set_default_value("010");
    AddField(d, "spaced", 5, FDP::TYPE_SINT32)->set_default_value(" 12");
    // This is 2^64 - 1, the largest uint64 value; it would not fit a signed 64-bit parse.
    AddField(d, "big", 6, FDP::TYPE_UINT64)->set_default_value("18446744073709551615");
    AddField(d, "inf", 7, FDP::TYPE_FLOAT)->set_default_value("inf");
    // Above the largest finite float, about 3.4e38, so the default becomes infinity although the
    // text is an ordinary number.
    AddField(d, "huge", 8, FDP::TYPE_FLOAT)->set_default_value("1e39");
    // Below the smallest positive double, about 4.9e-324, so the default becomes 0.
    AddField(d, "tiny", 9, FDP::TYPE_DOUBLE)->set_default_value("1e-400");
    AddField(d, "half", 10, FDP::TYPE_DOUBLE)->set_default_value("0.5");
    AddField(d, "flag", 11, FDP::TYPE_BOOL)->set_default_value("true");
    AddField(d, "gap", 12, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, "Gappy")->set_default_value("G9");
    AddField(d, "first", 13, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, "Gappy");
    AddField(d, "min", 14, FDP::TYPE_SFIXED32)->set_default_value("-2147483648");
    file_ = Build(pool_, file);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use these
    // pointers without checking them again.
    ASSERT_NE(file_, nullptr);
    message_ = pool_.FindMessageTypeByName("pkg.M");
    defaults_ = pool_.FindMessageTypeByName("pkg.Defaults");
  }

  // Owns the descriptors the three pointers below refer to, so they are valid as long as the
  // fixture lives.
  DescriptorPool pool_;
  const FileDescriptor* file_ = nullptr;
  const Descriptor* message_ = nullptr;
  const Descriptor* defaults_ = nullptr;
};

TEST_F(DescriptorTest, FieldsByNumberUseTheDenseRunThenTheTable) {
  // The limit is the last number of the run 1, 2, 3; field 5 comes after the gap and does not
  // extend it.
  EXPECT_EQ(message_->sequential_field_limit_for_testing(), 3);
  for (int number : {1, 2, 3, 5}) {
    ASSERT_NE(message_->FindFieldByNumber(number), nullptr) << number;
    EXPECT_EQ(message_->FindFieldByNumber(number)->number(), number);
  }
  // 4 is the gap between the run and field 5, while 0 and -1 lie below the run. All three must
  // give null and not a neighbouring field.
  EXPECT_EQ(message_->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(message_->FindFieldByNumber(0), nullptr);
  EXPECT_EQ(message_->FindFieldByNumber(-1), nullptr);
  // An extension declared inside M is never a field of M.
  EXPECT_EQ(message_->FindFieldByNumber(100), nullptr);
  // The extension shares M's scope with its fields, so a lookup by name has to tell the two kinds
  // apart: the field lookups answer null and the extension lookup finds it.
  EXPECT_EQ(message_->FindFieldByName("in_scope"), nullptr);
  EXPECT_EQ(message_->FindExtensionByName("in_scope")->number(), 100);
  EXPECT_EQ(message_->FindFieldByLowercaseName("f5")->number(), 5);
  EXPECT_EQ(message_->FindFieldByLowercaseName("in_scope"), nullptr);
  // This lookup goes by the extended message and the number. M is both the extended message and
  // the scope of the declaration here, hence extension(0).
  EXPECT_EQ(pool_.FindExtensionByNumber(message_, 100), message_->extension(0));
  // No extension ranges: nothing to find.
  EXPECT_EQ(pool_.FindExtensionByNumber(defaults_, 1), nullptr);
}

TEST_F(DescriptorTest, EnumValuesByNumberAndName) {
  const EnumDescriptor* gappy = pool_.FindEnumTypeByName("pkg.Gappy");
  ASSERT_NE(gappy, nullptr);
  for (int number : {5, 6, 7, 9}) {
    ASSERT_NE(gappy->FindValueByNumber(number), nullptr);
    EXPECT_EQ(gappy->FindValueByNumber(number)->number(), number);
  }
  // 4 is just below the first value and 8 is the hole between 7 and 9; neither may yield a
  // neighbour.
  EXPECT_EQ(gappy->FindValueByNumber(4), nullptr);
  EXPECT_EQ(gappy->FindValueByNumber(8), nullptr);
  // Values are siblings of their enum.
  EXPECT_EQ(gappy->value(0)->full_name(), "pkg.G5");
  EXPECT_EQ(gappy->FindValueByName("G9"), gappy->value(3));
  EXPECT_EQ(pool_.FindEnumValueByName("pkg.G9"), gappy->value(3));
  EXPECT_EQ(file_->FindEnumValueByName("G9"), gappy->value(3));
  const EnumDescriptor* aliases = pool_.FindEnumTypeByName("pkg.Alias");
  // When several values share a number, the one declared first answers for it; the alias NIL is
  // still found by its name.
  EXPECT_EQ(aliases->FindValueByNumber(0)->name(), "ZERO");
  EXPECT_EQ(aliases->FindValueByName("NIL")->number(), 0);
  const EnumDescriptor* nested = message_->FindEnumTypeByName("Nested");
  // A value's full name takes the scope around the enum, here M, and leaves out the enum's own
  // name. That is why M itself can find NESTED_A in the next check.
  EXPECT_EQ(nested->value(0)->full_name(), "pkg.M.NESTED_A");
  EXPECT_EQ(message_->FindEnumValueByName("NESTED_A"), nested->value(0));
}

TEST_F(DescriptorTest, DefaultValuesAndTheirTexts) {
  auto field = [&](std::string_view name) { return defaults_->FindFieldByName(name); };
  // With true the text is quoted and its inner quotes are escaped, as it would stand in a schema;
  // with false a string comes back as it is.
  EXPECT_EQ(field("quoted")->DefaultValueAsString(true), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(field("quoted")->DefaultValueAsString(false), "say \"hi\"");
  // The stored default is the two unescaped bytes. The text form escapes them again even when no
  // quotes are asked for, because bytes need not be printable.
  EXPECT_EQ(field("raw")->default_value_string(), std::string("\x01\xff", 2));
  EXPECT_EQ(field("raw")->DefaultValueAsString(false), "\\001\\377");
  EXPECT_EQ(field("hex")->default_value_int32(), 31);
  EXPECT_EQ(field("octal")->default_value_int64(), 8);
  EXPECT_EQ(field("spaced")->default_value_int32(), 12);
  EXPECT_EQ(field("big")->default_value_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(field("min")->default_value_int32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(field("inf")->default_value_float(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(field("huge")->default_value_float(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(field("tiny")->default_value_double(), 0.0);
  EXPECT_EQ(field("half")->DefaultValueAsString(false), "0.5");
  EXPECT_EQ(field("inf")->DefaultValueAsString(false), "inf");
  EXPECT_EQ(field("flag")->DefaultValueAsString(false), "true");
  EXPECT_EQ(field("gap")->default_value_enum()->name(), "G9");
  EXPECT_EQ(field("gap")->DefaultValueAsString(false), "G9");
  // Without a default the first value, not the value numbered 0.
  EXPECT_FALSE(field("first")->has_default_value());
  EXPECT_EQ(field("first")->default_value_enum()->name(), "G5");
}

TEST_F(DescriptorTest, DefaultValueAsStringWithoutADefaultEndsTheProcess) {
  // The fields of M have no default, so the call must abort. The statement runs in a child
  // process, and the parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(message_->field(0)->DefaultValueAsString(false),
               "Check failed: has_default_value\\(\\) No default value");
}

TEST_F(DescriptorTest, UnknownEnumValuesAreMadeOnceAcrossThreads) {
  const EnumDescriptor* gappy = pool_.FindEnumTypeByName("pkg.Gappy");
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates; the joins below make the results visible to this thread.
  std::vector<const EnumValueDescriptor*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = gappy->FindValueByNumberCreatingIfUnknown(-12); });
  }
  for (std::thread& t : threads) t.join();
  // Comparing addresses, not contents, shows that all eight racing calls got one and the same
  // descriptor.
  for (const EnumValueDescriptor* value : seen) EXPECT_EQ(value, seen[0]);
  EXPECT_EQ(seen[0]->name(), "UNKNOWN_ENUM_VALUE_Gappy_-12");
  // Unlike a declared value, a made one has the enum's name in its full name: pkg.Gappy followed
  // by the made name, where G5 is just pkg.G5.
  EXPECT_EQ(seen[0]->full_name(), "pkg.Gappy.UNKNOWN_ENUM_VALUE_Gappy_-12");
  EXPECT_EQ(seen[0]->number(), -12);
  EXPECT_EQ(seen[0]->type(), gappy);
  // Known numbers are the declared values; the made ones stay outside.
  EXPECT_EQ(gappy->FindValueByNumberCreatingIfUnknown(6), gappy->value(1));
  EXPECT_EQ(gappy->FindValueByNumber(-12), nullptr);
  EXPECT_EQ(gappy->FindValueByName("UNKNOWN_ENUM_VALUE_Gappy_-12"), nullptr);
}

// Checks how a Symbol derives its full name and its key of parent and short name. The extended
// message N lives in another file of the same package, so N resolves by its short name once
// n.proto is imported.
TEST(SymbolTest, FullNamesAndParentKeys) {
  DescriptorPool pool;
  FileDescriptorProto n = File("n.proto", "foo.bar");
  // Covers the numbers 1 to 9, so both the extension x with number 1 and the extension top with
  // number 2 fit.
  AddExtensionRange(AddMessage(&n, "N"), 1, 10);
  FileDescriptorProto file = File("m.proto", "foo.bar");
  file.add_dependency("n.proto");
  DescriptorProto* m = AddMessage(&file, "M");
  FieldDescriptorProto* ext = m->add_extension();
  ext->set_name("x");
  ext->set_number(1);
  ext->set_type(FDP::TYPE_INT32);
  ext->set_extendee("N");
  AddEnum(m, "E", {{"V", 0}});
  AddExtension(&file, "top", 2, "N");
  // Has to be built first, because m.proto names it as a dependency in the same pool.
  ASSERT_NE(Build(pool, n), nullptr);
  const FileDescriptor* built = Build(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(0);

  // The 3 is the length of the package prefix this symbol stands for: the first three characters
  // of foo.bar give foo. The file's own symbol on the next check stands for the whole package.
  internal::SubpackageSymbol sub{{Symbol::SUB_PACKAGE}, 3, built};
  EXPECT_EQ(Symbol(&sub).full_name(), "foo");
  EXPECT_EQ(Symbol(built).full_name(), "foo.bar");
  // The parent is the message that declares the extension, not the extended message N.
  EXPECT_EQ(Symbol(message->extension(0)).parent_name_key(),
            std::make_pair(static_cast<const void*>(message), std::string_view("x")));
  EXPECT_EQ(Symbol(built->extension(0)).parent_name_key().first, built);
  const EnumValueDescriptor* v = message->enum_type(0)->value(0);
  // One enum value can be keyed under two parents: with false under the scope around the enum,
  // here M, and with true under the enum itself. The second form has its own symbol type, checked
  // below, yet leads back to the same descriptor.
  EXPECT_EQ(Symbol(v, false).parent_name_key().first, message);
  EXPECT_EQ(Symbol(v, true).parent_name_key().first, message->enum_type(0));
  EXPECT_EQ(Symbol(v, true).enum_value_descriptor(), v);
  EXPECT_EQ(Symbol(v, true).type(), Symbol::ENUM_VALUE_OTHER_PARENT);
  EXPECT_EQ(Symbol().type(), Symbol::NULL_SYMBOL);
  // An empty symbol has no name and a file symbol has no parent key. Both calls abort, so callers
  // must look at the type first.
  EXPECT_DEATH((void)Symbol().full_name(), "Check failed: false");
  EXPECT_DEATH((void)Symbol(built).parent_name_key(), "Check failed: false");
}

TEST(SymbolTest, BuiltInTables) {
  const auto& allowed = internal::AllowedTessera3Extendees();
  // The exact sizes pin the tables, so adding or removing an entry also means changing the counts
  // in this test.
  EXPECT_EQ(allowed.size(), 18u);
  EXPECT_TRUE(allowed.contains("tessera.FieldOptions"));
  EXPECT_TRUE(allowed.contains("vandrel.tessera.ExtensionRangeOptions"));
  EXPECT_FALSE(allowed.contains("tessera.StreamOptions"));
  EXPECT_EQ(internal::ExtensionDeclarations().size(), 10u);
  EXPECT_TRUE(internal::ExtensionDeclarations().contains("tessera.StreamOptions"));
  // Both declarations use the number 5. The second insert finds the key taken and the check fails,
  // even though the names differ. The braces let the death test run several statements.
  EXPECT_DEATH(
      {
        internal::ExtensionDeclarationsMap map;
        internal::InsertExtensionDeclarations(
            map, "tessera.FileOptions",
            {{5, ".a.b", "int32", false, false}, {5, ".a.c", "int32", false, false}});
      },
      "Check failed: result.second");
}

// Features resolved per element, with the legacy forms of older syntaxes.
TEST(FeatureTest, ElementsResolveOverTheirParents) {
  DescriptorPool pool;
  // No syntax is passed, so the field stays unset and the file gets the defaults of the older
  // syntax: explicit presence and closed enums.
  FileDescriptorProto two = File("two.proto", "p");
  DescriptorProto* m = AddMessage(&two, "M");
  AddField(m, "req", 1, FDP::TYPE_INT32, FDP::LABEL_REQUIRED);
  // The group has M itself as its type, which saves declaring a second message; only the field's
  // encoding is examined.
  AddField(m, "grp", 2, FDP::TYPE_GROUP, FDP::LABEL_OPTIONAL, "M");
  AddField(m, "packed", 3, FDP::TYPE_INT32, FDP::LABEL_REPEATED)
      ->mutable_options()
      ->set_packed(true);
  AddField(m, "plain", 4);
  AddEnum(&two, "E", {{"A", 0}});
  const FileDescriptor* file2 = Build(pool, two);
  ASSERT_NE(file2, nullptr);
  const Descriptor* m2 = file2->message_type(0);
  EXPECT_EQ(file2->features().field_presence(), FeatureSet::EXPLICIT);
  EXPECT_EQ(file2->features().enum_type(), FeatureSet::CLOSED);
  EXPECT_TRUE(internal::CppFeaturesOf(file2->features()).legacy_closed_enum());
  // The old label, group type and packed option are never written as features here, yet they must
  // show up as required, DELIMITED and packed after resolution.
  EXPECT_TRUE(m2->field(0)->is_required());
  EXPECT_TRUE(m2->has_required_fields());
  EXPECT_EQ(m2->field(1)->features().message_encoding(), FeatureSet::DELIMITED);
  EXPECT_EQ(m2->field(1)->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_TRUE(m2->field(2)->is_packed());
  {
    // Strings never pack (a pool that validates refuses the option).
    DescriptorPool lazy;
    // Set before the first build, so that this pool accepts the packed string and the check
    // reaches is_packed itself.
    lazy.InternalSetLazilyBuildDependencies();
    FileDescriptorProto names = File("names.proto", "p");
    AddField(AddMessage(&names, "N"), "names", 1, FDP::TYPE_STRING, FDP::LABEL_REPEATED)
        ->mutable_options()
        ->set_packed(true);
    const FileDescriptor* built = Build(lazy, names);
    ASSERT_NE(built, nullptr);
    EXPECT_FALSE(built->message_type(0)->field(0)->is_packed());
  }
  // Nothing of its own: the parent's very set.
  EXPECT_EQ(&m2->field(3)->features(), &m2->features());
  // Addresses are compared, so this shows that one feature set is shared from file to message to
  // field, not merely that the sets are equal.
  EXPECT_EQ(&m2->features(), &file2->features());
  EXPECT_TRUE(file2->enum_type(0)->is_closed());
  EXPECT_TRUE(m2->field(3)->has_presence());

  FileDescriptorProto three = File("three.proto", "q", "tessera3");
  DescriptorProto* t = AddMessage(&three, "T");
  // No packed option is written: under tessera3 a repeated number is packed by default, and the
  // next field has to opt out with packed = false, which resolves to EXPANDED.
  AddField(t, "ints", 1, FDP::TYPE_INT32, FDP::LABEL_REPEATED);
  AddField(t, "expanded", 2, FDP::TYPE_INT32, FDP::LABEL_REPEATED)
      ->mutable_options()
      ->set_packed(false);
  AddField(t, "loose", 3, FDP::TYPE_STRING)->mutable_options()->set_enforce_utf8(false);
  AddField(t, "strict", 4, FDP::TYPE_STRING);
  AddField(t, "sub", 5, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "T");
  // A tessera3 optional field needs a oneof of its own with that field as sole member. It is
  // marked synthetic and left out of the count of real oneofs, which is why that count is 0 below.
  t->add_oneof_decl()->set_name("_opt");
  FieldDescriptorProto* opt = AddField(t, "opt", 6);
  opt->set_oneof_index(0);
  opt->set_tessera3_optional(true);
  AddEnum(&three, "Open", {{"O0", 0}});
  const FileDescriptor* file3 = Build(pool, three);
  ASSERT_NE(file3, nullptr);
  const Descriptor* m3 = file3->message_type(0);
  EXPECT_EQ(file3->features().field_presence(), FeatureSet::IMPLICIT);
  EXPECT_TRUE(m3->field(0)->is_packed());
  EXPECT_FALSE(m3->field(1)->is_packed());
  EXPECT_EQ(m3->field(1)->features().repeated_field_encoding(), FeatureSet::EXPANDED);
  EXPECT_FALSE(m3->field(2)->requires_utf8_validation());
  EXPECT_EQ(m3->field(2)->features().utf8_validation(), FeatureSet::NONE);
  EXPECT_TRUE(m3->field(3)->requires_utf8_validation());
  // Without the optional keyword a tessera3 scalar has implicit presence; the submessage and the
  // field opt are the cases that do track it.
  EXPECT_FALSE(m3->field(3)->has_presence());
  EXPECT_TRUE(m3->field(4)->has_presence());  // messages always have presence
  EXPECT_TRUE(m3->field(5)->has_presence());
  EXPECT_FALSE(file3->enum_type(0)->is_closed());
  EXPECT_EQ(m3->real_oneof_decl_count(), 0);
  EXPECT_TRUE(m3->oneof_decl(0)->is_synthetic());
  // The fields with presence, opt and sub, have a hasbit. The implicit string and the repeated
  // field have none.
  EXPECT_TRUE(internal::cpp::HasHasbit(m3->field(5)));
  EXPECT_FALSE(internal::cpp::HasHasbit(m3->field(3)));
  EXPECT_TRUE(internal::cpp::HasHasbit(m3->field(4)));
  EXPECT_FALSE(internal::cpp::HasHasbit(m3->field(0)));
  // A field that requires validation is checked strictly. Once the feature is NONE, the second
  // argument decides between kVerify and kNone, and a field that is not a string gets kNone.
  EXPECT_EQ(internal::cpp::GetUtf8CheckMode(m3->field(3), false),
            internal::cpp::Utf8CheckMode::kStrict);
  EXPECT_EQ(internal::cpp::GetUtf8CheckMode(m3->field(2), false),
            internal::cpp::Utf8CheckMode::kVerify);
  EXPECT_EQ(internal::cpp::GetUtf8CheckMode(m3->field(2), true),
            internal::cpp::Utf8CheckMode::kNone);
  EXPECT_EQ(internal::cpp::GetUtf8CheckMode(m3->field(0), false),
            internal::cpp::Utf8CheckMode::kNone);
}

TEST(FeatureTest, EditionsFilesResolveWrittenFeatures) {
  DescriptorPool pool;
  FileDescriptorProto file = File("e.proto", "e", "editions");
  // The syntax "editions" says only that an edition applies; this line names which one.
  file.set_edition(EDITION_2023);
  DescriptorProto* m = AddMessage(&file, "M");
  m->add_oneof_decl()->set_name("o");
  // Written on the oneof and not on the field, so that the check below can tell inheritance
  // through the oneof from inheritance through the message.
  m->mutable_oneof_decl(0)->mutable_options()->mutable_features()->set_utf8_validation(
      FeatureSet::NONE);
  FieldDescriptorProto* in_oneof = AddField(m, "s", 1, FDP::TYPE_STRING);
  in_oneof->set_oneof_index(0);
  FieldDescriptorProto* req = AddField(m, "req", 2);
  // The label stays LABEL_OPTIONAL in the schema message; this feature alone makes the field
  // required, and the built descriptor then reports LABEL_REQUIRED.
  req->mutable_options()->mutable_features()->set_field_presence(FeatureSet::LEGACY_REQUIRED);
  FieldDescriptorProto* delimited =
      AddField(m, "child", 3, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".e.M");
  // The schema type stays TYPE_MESSAGE, while the built field reports TYPE_GROUP because of the
  // delimited encoding.
  delimited->mutable_options()->mutable_features()->set_message_encoding(FeatureSet::DELIMITED);
  AddField(m, "plain", 4);
  const FileDescriptor* built = Build(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(0);
  // A field in a oneof inherits from the oneof.
  EXPECT_EQ(message->field(0)->features().utf8_validation(), FeatureSet::NONE);
  EXPECT_EQ(&message->field(0)->features(), &message->oneof_decl(0)->features());
  EXPECT_TRUE(message->field(1)->is_required());
  EXPECT_EQ(message->field(1)->label(), FieldDescriptor::LABEL_REQUIRED);
  EXPECT_TRUE(message->has_required_fields());
  EXPECT_EQ(message->field(2)->type(), FieldDescriptor::TYPE_GROUP);
  // Neither the field nor the message writes a feature, so the field ends up sharing the file's
  // set, two levels up.
  EXPECT_EQ(&message->field(3)->features(), &built->features());
  // The stored options never carry features; the own features do.
  EXPECT_FALSE(message->field(1)->options().has_features());
  EXPECT_EQ(message->field(1)->proto_features().field_presence(), FeatureSet::LEGACY_REQUIRED);

  // Editions spell neither required nor group.
  FieldDescriptorProto copy;
  // The copy reverses what resolution did: the label goes back to optional, and the written
  // feature returns to the options although the stored options lack it.
  message->field(1)->CopyTo(&copy);
  EXPECT_EQ(copy.label(), FDP::LABEL_OPTIONAL);
  EXPECT_EQ(copy.options().features().field_presence(), FeatureSet::LEGACY_REQUIRED);
  // Emptied before reuse, so that nothing of the required field, such as its features, remains in
  // the copy of the next one.
  copy.Clear();
  message->field(2)->CopyTo(&copy);
  EXPECT_EQ(copy.type(), FDP::TYPE_MESSAGE);
  FileDescriptorProto file_copy;
  built->CopyTo(&file_copy);
  EXPECT_EQ(file_copy.syntax(), "editions");
  EXPECT_EQ(file_copy.edition(), EDITION_2023);
  // Comparing bytes covers every field at once, including any the copy might add or drop that the
  // checks above do not name.
  EXPECT_EQ(file_copy.SerializeAsString(), file.SerializeAsString());
}

TEST(CopyTest, CopiesWriteWhatTheSourceWrote) {
  DescriptorPool pool;
  FileDescriptorProto file = File("c.proto", "", "tessera3");
  DescriptorProto* m = AddMessage(&file, "M");
  // No JSON name is given, so derivedName is computed from derived_name. It can be read from the
  // descriptor but does not count as written, so the copy must omit it.
  AddField(m, "derived_name", 1);
  AddField(m, "custom", 2)->set_json_name("CUSTOM");
  m->add_oneof_decl()->set_name("_opt");
  FieldDescriptorProto* opt = AddField(m, "opt", 3);
  opt->set_oneof_index(0);
  opt->set_tessera3_optional(true);
  AddField(m, "child", 4, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".M");
  const FileDescriptor* built = Build(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(0);
  EXPECT_EQ(message->field(0)->json_name(), "derivedName");
  EXPECT_FALSE(message->field(0)->has_json_name());
  EXPECT_EQ(message->field(1)->json_name(), "CUSTOM");

  FileDescriptorProto copy;
  built->CopyTo(&copy);
  // An empty package was never set in the source and must stay unset in the copy; setting it to ""
  // would change the serialized bytes.
  EXPECT_FALSE(copy.has_package());
  EXPECT_EQ(copy.syntax(), "tessera3");
  const DescriptorProto& mc = copy.message_type(0);
  EXPECT_FALSE(mc.field(0).has_json_name());
  EXPECT_EQ(mc.field(1).json_name(), "CUSTOM");
  EXPECT_TRUE(mc.field(2).tessera3_optional());
  EXPECT_EQ(mc.field(2).oneof_index(), 0);
  EXPECT_EQ(mc.oneof_decl_size(), 1);
  EXPECT_EQ(mc.field(3).type_name(), ".M");
  EXPECT_FALSE(mc.has_options());
  EXPECT_EQ(copy.SerializeAsString(), file.SerializeAsString());
  // Copying twice into one message appends twice.
  built->CopyTo(&copy);
  // The file has one message, and the target was not cleared between the two copies, so it now
  // holds that message twice.
  EXPECT_EQ(copy.message_type_size(), 2);

  // Empty options written on an extension range are copied as written.
  FileDescriptorProto ranges = File("r.proto");
  // Calling mutable_options without setting anything in it is enough to mark the options as
  // present but empty.
  AddExtensionRange(AddMessage(&ranges, "R"), 1000, 2000)->mutable_options();
  const FileDescriptor* built_ranges = Build(pool, ranges);
  ASSERT_NE(built_ranges, nullptr);
  FileDescriptorProto ranges_copy;
  built_ranges->CopyTo(&ranges_copy);
  EXPECT_TRUE(ranges_copy.message_type(0).extension_range(0).has_options());
  EXPECT_EQ(ranges_copy.SerializeAsString(), ranges.SerializeAsString());
}

// A path alternates field numbers of the schema messages with indexes. For example 4, 2, 2, 1
// reads as message 2 of the file, then field 1 of that message, which is C.y.
TEST(SourceLocationTest, PathsAndLocations) {
  DescriptorPool pool;
  FileDescriptorProto file = File("s.proto", "s");
  DescriptorProto* first = AddMessage(&file, "A");
  AddEnum(first, "E", {{"E0", 0}});
  AddMessage(&file, "B");
  DescriptorProto* third = AddMessage(&file, "C");
  AddField(third, "x", 1);
  AddField(third, "y", 2);
  AddExtensionRange(third, 10, 20);
  FieldDescriptorProto* scoped = third->add_extension();
  scoped->set_name("ext");
  scoped->set_number(10);
  scoped->set_type(FDP::TYPE_INT32);
  scoped->set_extendee("A");
  // Message A is extended by ext with number 10 and by top with number 11, so it needs a range
  // holding both; 10 to 20 covers 10 to 19.
  AddExtensionRange(file.mutable_message_type(0), 10, 20);
  AddExtension(&file, "top", 11, "A");
  SourceCodeInfo* info = file.mutable_source_code_info();
  auto add = [&](std::vector<int> path, std::vector<int> span, std::string comment) {
    SourceCodeInfo_Location* location = info->add_location();
    for (int p : path) location->add_path(p);
    for (int s : span) location->add_span(s);
    location->set_leading_comments(comment);
  };
  add({4, 2, 2, 1}, {7, 2, 9}, "first");
  // Same path as the entry above, to see which one is kept. Four numbers are start line, start
  // column, end line and end column.
  add({4, 2, 2, 1}, {8, 2, 10, 3}, "later wins");
  // A span needs three or four numbers; with two, message A must report no location at all.
  add({4, 0}, {1, 0}, "bad span");
  const FileDescriptor* built = Build(pool, file);
  ASSERT_NE(built, nullptr);

  // The leading 99 shows that GetLocationPath appends to the vector and does not replace it, which
  // is why the path is cleared before each later call.
  std::vector<int> path = {99};
  built->message_type(2)->field(1)->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(99, 4, 2, 2, 1));
  path.clear();
  built->message_type(0)->enum_type(0)->value(0)->GetLocationPath(&path);
  // Message 0, its enum 0, that enum's value 0: each level adds one pair, outermost first.
  EXPECT_THAT(path, ElementsAre(4, 0, 4, 0, 2, 0));
  path.clear();
  built->message_type(2)->extension(0)->GetLocationPath(&path);
  // An extension declared in a message uses 6 under that message's path, while one at file level
  // uses 7 directly, as the next check shows.
  EXPECT_THAT(path, ElementsAre(4, 2, 6, 0));
  path.clear();
  built->extension(0)->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(7, 0));
  path.clear();
  built->message_type(2)->extension_range(0)->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(4, 2, 5, 0));

  SourceLocation location;
  ASSERT_TRUE(built->message_type(2)->field(1)->GetSourceLocation(&location));
  EXPECT_EQ(location.leading_comments, "later wins");
  EXPECT_EQ(location.start_line, 8);
  EXPECT_EQ(location.end_line, 10);
  EXPECT_EQ(location.end_column, 3);
  // A has an entry with a malformed span and B has no entry; both count as having no location.
  EXPECT_FALSE(built->message_type(0)->GetSourceLocation(&location));
  EXPECT_FALSE(built->message_type(1)->GetSourceLocation(&location));
  // A span of three ends on its start line.
  FileDescriptorProto short_span = File("t.proto");
  AddMessage(&short_span, "M");
  SourceCodeInfo_Location* l = short_span.mutable_source_code_info()->add_location();
  l->add_path(4);
  l->add_path(0);
  for (int s : {5, 1, 7}) l->add_span(s);
  const FileDescriptor* t = Build(pool, short_span);
  ASSERT_TRUE(t->message_type(0)->GetSourceLocation(&location));
  EXPECT_EQ(location.end_line, 5);
  EXPECT_EQ(location.end_column, 7);
  // A file without source information answers nothing.
  FileDescriptorProto none = File("u.proto");
  AddMessage(&none, "N");
  EXPECT_FALSE(Build(pool, none)->message_type(0)->GetSourceLocation(&location));
}

TEST(AnyTest, RecognisedByNameAndFieldTypes) {
  DescriptorPool pool;
  FileDescriptorProto good = File("any.proto", "vandrel.tessera", "tessera3");
  DescriptorProto* any = AddMessage(&good, "Any");
  AddField(any, "type_url", 1, FDP::TYPE_STRING);
  AddField(any, "value", 2, FDP::TYPE_BYTES);
  // Has the same fields as Any under another name, so it shows that matching fields are not
  // enough.
  DescriptorProto* lookalike = AddMessage(&good, "NotAny");
  AddField(lookalike, "type_url", 1, FDP::TYPE_STRING);
  AddField(lookalike, "value", 2, FDP::TYPE_BYTES);
  ASSERT_NE(Build(pool, good), nullptr);
  const FieldDescriptor* type_url = nullptr;
  const FieldDescriptor* value = nullptr;
  const Descriptor* descriptor = pool.FindMessageTypeByName("vandrel.tessera.Any");
  EXPECT_EQ(descriptor->well_known_type(), Descriptor::WELLKNOWNTYPE_ANY);
  EXPECT_TRUE(internal::GetAnyFieldDescriptors(descriptor, &type_url, &value));
  EXPECT_EQ(type_url, descriptor->field(0));
  EXPECT_EQ(value, descriptor->field(1));
  // Reset to null, so that the checks after the call can show that a message with the wrong name
  // leaves both outputs untouched.
  type_url = value = nullptr;
  EXPECT_FALSE(internal::GetAnyFieldDescriptors(
      pool.FindMessageTypeByName("vandrel.tessera.NotAny"), &type_url, &value));
  EXPECT_EQ(type_url, nullptr);
  EXPECT_EQ(value, nullptr);

  // A second pool, because this file and its message reuse names already taken in the first one.
  DescriptorPool other;
  FileDescriptorProto bad = File("any.proto", "vandrel.tessera", "tessera3");
  DescriptorProto* bad_any = AddMessage(&bad, "Any");
  // The right name with a wrong field type. The lookup sets both outputs and still returns false,
  // so callers must go by the result and not by the pointers being non-null.
  AddField(bad_any, "type_url", 1, FDP::TYPE_INT32);
  AddField(bad_any, "value", 2, FDP::TYPE_BYTES);
  ASSERT_NE(Build(other, bad), nullptr);
  const Descriptor* bad_descriptor = other.FindMessageTypeByName("vandrel.tessera.Any");
  EXPECT_FALSE(internal::GetAnyFieldDescriptors(bad_descriptor, &type_url, &value));
  EXPECT_EQ(type_url, bad_descriptor->field(0));
  EXPECT_EQ(value, bad_descriptor->field(1));
}

TEST(PrintableNameTest, MessageSetItemsAreNamedByTheirType) {
  DescriptorPool pool;
  FileDescriptorProto file = File("ms.proto", "ms");
  DescriptorProto* set = AddMessage(&file, "Set");
  // Makes Set a MessageSet, whose items are extensions that carry messages. Only for such a set
  // may an extension print under the name of its message type.
  set->mutable_options()->set_message_set_wire_format(true);
  // The end is 2^29, one past the largest field number 536870911, so the range takes every number
  // from 4 upwards.
  AddExtensionRange(set, 4, 536870912);
  DescriptorProto* item = AddMessage(&file, "Item");
  // Declared inside Item, optional, and of type Item itself: this is the form in which the type
  // name ms.Item stands for the extension.
  FieldDescriptorProto* ext = item->add_extension();
  ext->set_name("message_set_extension");
  ext->set_number(100);
  ext->set_label(FDP::LABEL_OPTIONAL);
  ext->set_type(FDP::TYPE_MESSAGE);
  ext->set_type_name(".ms.Item");
  ext->set_extendee(".ms.Set");
  // Extends the same set with the same type but is declared at file level, so it keeps its own
  // name, ms.plain.
  AddExtension(&file, "plain", 101, ".ms.Set", FDP::TYPE_MESSAGE)->set_type_name(".ms.Item");
  const FileDescriptor* built = Build(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* set_type = built->message_type(0);
  EXPECT_EQ(built->message_type(1)->extension(0)->PrintableNameForExtension(), "ms.Item");
  EXPECT_EQ(built->extension(0)->PrintableNameForExtension(), "ms.plain");
  // The lookup by printed name is the inverse of PrintableNameForExtension: it takes either form
  // and leads back to the same extension.
  EXPECT_EQ(pool.FindExtensionByPrintableName(set_type, "ms.Item"),
            built->message_type(1)->extension(0));
  EXPECT_EQ(pool.FindExtensionByPrintableName(set_type, "ms.plain"), built->extension(0));
  // The same query on a message that is not a MessageSet finds nothing.
  EXPECT_EQ(pool.FindExtensionByPrintableName(built->message_type(1), "ms.Item"), nullptr);
}

}  // namespace
}  // namespace tessera
