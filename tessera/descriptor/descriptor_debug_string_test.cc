// Descriptors as schema-language text: labels, types, defaults, JSON names,
// maps, groups, oneofs, ranges, reserved declarations, extensions, whole
// files, and comments in normal and verbatim form.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_test_util.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace {

using namespace testing_util;  // NOLINT

using FDP = FieldDescriptorProto;

// Most tests fill a FileDescriptorProto by hand, build it in a fresh DescriptorPool through this
// helper and compare the descriptor's text with a complete literal, so blanks, line breaks and
// order all count. The helper reports each collected build error as a test failure and still
// returns the result, which may be null. Callers must therefore check it with an ASSERT before
// using it. Errors do not stop the test by themselves, so the messages appear along with the
// failed assertion. The later tests store custom options as encoded unknown fields and check how
// the pool's contents affect their printing.
const FileDescriptor* BuildOrFail(DescriptorPool& pool, const FileDescriptorProto& file) {
  CollectingErrorCollector errors;
  const FileDescriptor* built = pool.BuildFileCollectingErrors(file, &errors);
  for (const std::string& e : errors.errors()) ADD_FAILURE() << e;
  return built;
}

// Covers the basic line forms of a message. Both number ranges are given with an exclusive end and
// must print with an inclusive one: 100 and 200 as "100 to 199", 5 and 10 as "5 to 9".
TEST(DebugStringTest, MessageWithLabelsDefaultsRangesAndReservedNumbers) {
  DescriptorPool pool;
  FileDescriptorProto file = File("m.proto");
  DescriptorProto* m = AddMessage(&file, "M");
  AddField(m, "a", 1, FDP::TYPE_INT32, FDP::LABEL_REQUIRED)->set_default_value("5");
  AddField(m, "b", 2, FDP::TYPE_STRING, FDP::LABEL_REPEATED);
  AddExtensionRange(m, 100, 200);
  DescriptorProto_ReservedRange* reserved = m->add_reserved_range();
  reserved->set_start(5);
  reserved->set_end(10);
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->message_type(0)->DebugString(),
            "message M {\n"
            "  required int32 a = 1 [default = 5];\n"
            "  repeated string b = 2;\n"
            "  extensions 100 to 199;\n"
            "  reserved 5 to 9;\n"
            "}\n");
}

// Puts tessera2 and tessera3 side by side, since the same optional label prints in the first and
// disappears in the second unless the keyword was written.
TEST(DebugStringTest, FieldLinesOfEachSyntax) {
  DescriptorPool pool;
  FileDescriptorProto two = File("two.proto", "pkg");
  DescriptorProto* m = AddMessage(&two, "M");
  AddMessage(&two, "Value");
  AddField(m, "opt", 1);
  m->add_oneof_decl()->set_name("choice");
  FieldDescriptorProto* in_oneof = AddField(m, "in_oneof", 2, FDP::TYPE_STRING);
  // Index 0 places the field in "choice". Its label then vanishes and it is printed inside the
  // oneof, at the position of its first member.
  in_oneof->set_oneof_index(0);
  FieldDescriptorProto* both = AddField(m, "both", 3, FDP::TYPE_DOUBLE);
  both->set_default_value("5");
  // With both a default and a JSON name, the two must share one pair of brackets, separated by a
  // comma.
  both->set_json_name("x");
  // The default of a string field is given as plain text, and the quote and line break must come
  // out escaped. The bytes default on the next line is given already escaped and must print in
  // that same form, not escaped twice.
  AddField(m, "text", 4, FDP::TYPE_STRING)->set_default_value("a\"b\n");
  AddField(m, "raw", 5, FDP::TYPE_BYTES)->set_default_value("\\001z");
  AddField(m, "inf", 6, FDP::TYPE_FLOAT)->set_default_value("-inf");
  AddField(m, "value", 7, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".pkg.Value");
  DescriptorProto* entry = AddNested(m, "NamesEntry");
  // This mark has two effects: the entry type is left out of the message's nested types, and the
  // repeated field using it prints as "map<string, .pkg.Value>" without a label.
  entry->mutable_options()->set_map_entry(true);
  AddField(entry, "key", 1, FDP::TYPE_STRING);
  AddField(entry, "value", 2, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".pkg.Value");
  AddField(m, "names", 8, FDP::TYPE_MESSAGE, FDP::LABEL_REPEATED, ".pkg.M.NamesEntry");
  const FileDescriptor* built2 = BuildOrFail(pool, two);
  ASSERT_NE(built2, nullptr);
  EXPECT_EQ(built2->message_type(0)->DebugString(),
            "message M {\n"
            "  optional int32 opt = 1;\n"
            "  oneof choice {\n"
            "    string in_oneof = 2;\n"
            "  }\n"
            "  optional double both = 3 [default = 5, json_name = \"x\"];\n"
            "  optional string text = 4 [default = \"a\\\"b\\n\"];\n"
            "  optional bytes raw = 5 [default = \"\\001z\"];\n"
            "  optional float inf = 6 [default = -inf];\n"
            "  optional .pkg.Value value = 7;\n"
            "  map<string, .pkg.Value> names = 8;\n"
            "}\n");

  FileDescriptorProto three = File("three.proto", "p3", "tessera3");
  DescriptorProto* t = AddMessage(&three, "T");
  AddField(t, "singular", 1);
  t->add_oneof_decl()->set_name("_maybe");
  FieldDescriptorProto* maybe = AddField(t, "maybe", 2);
  maybe->set_oneof_index(0);
  // Together with the oneof "_maybe" this describes a tessera3 field declared with the keyword.
  // The oneof must not show up in the text, and the label must.
  maybe->set_tessera3_optional(true);
  AddField(t, "list", 3, FDP::TYPE_INT64, FDP::LABEL_REPEATED);
  const FileDescriptor* built3 = BuildOrFail(pool, three);
  ASSERT_NE(built3, nullptr);
  EXPECT_EQ(built3->message_type(0)->DebugString(),
            "message T {\n"
            "  int32 singular = 1;\n"
            "  optional int32 maybe = 2;\n"
            "  repeated int64 list = 3;\n"
            "}\n");
}

// Presence and encoding are features in editions, so they have to appear as options of the field
// while the labels "optional" and "required" are absent.
TEST(DebugStringTest, EditionsLeaveOutPresenceLabelsAndPrintDelimitedAsMessages) {
  DescriptorPool pool;
  FileDescriptorProto file = File("e.proto", "ed", "editions");
  file.set_edition(EDITION_2023);
  DescriptorProto* m = AddMessage(&file, "M");
  AddNested(m, "Sub");
  AddField(m, "plain", 1);
  AddField(m, "req", 2)
      ->mutable_options()
      ->mutable_features()
      ->set_field_presence(FeatureSet::LEGACY_REQUIRED);
  AddField(m, "sub", 3, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".ed.M.Sub")
      ->mutable_options()
      ->mutable_features()
      ->set_message_encoding(FeatureSet::DELIMITED);
  AddField(m, "list", 4, FDP::TYPE_INT32, FDP::LABEL_REPEATED);
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(0);
  EXPECT_EQ(message->field(2)->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(message->DebugString(),
            "message M {\n"
            "  message Sub {\n"
            "  }\n"
            "  int32 plain = 1;\n"
            // Features written on a field print as its option.
            "  int32 req = 2 [features = {\n"
            "    field_presence: LEGACY_REQUIRED\n"
            "  }];\n"
            "  .ed.M.Sub sub = 3 [features = {\n"
            "    message_encoding: DELIMITED\n"
            "  }];\n"
            "  repeated int32 list = 4;\n"
            "}\n");
  // The header is 32 characters long: 17 for the edition statement and 11 for the package
  // statement, with two line breaks after each.
  EXPECT_EQ(built->DebugString().substr(0, 32), "edition = \"2023\";\n\npackage ed;\n\n");
}

// The nested type Name must appear once, as the body of the field, and not as a separate message
// before it.
TEST(DebugStringTest, GroupsPrintTheirBodyUnlessElided) {
  DescriptorPool pool;
  FileDescriptorProto file = File("g.proto", "pkg");
  DescriptorProto* m = AddMessage(&file, "M");
  AddField(AddNested(m, "Name"), "x", 1);
  // The field is called "name", but the line shows "Name", which comes from the type.
  AddField(m, "name", 5, FDP::TYPE_GROUP, FDP::LABEL_OPTIONAL, ".pkg.M.Name");
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(0);
  EXPECT_EQ(message->DebugString(),
            "message M {\n"
            "  optional group Name = 5 {\n"
            "    optional int32 x = 1;\n"
            "  }\n"
            "}\n");
  DebugStringOptions elide;
  elide.elide_group_body = true;
  // Called on the field itself, so the text has no indentation. The elided form ends in a
  // semicolon, the full body does not.
  EXPECT_EQ(message->field(0)->DebugStringWithOptions(elide), "optional group Name = 5 { ... };\n");
  // The message has no oneof, so this second switch must leave the text as it was; the group stays
  // elided when reached through the message.
  elide.elide_oneof_body = true;
  EXPECT_EQ(message->DebugStringWithOptions(elide),
            "message M {\n"
            "  optional group Name = 5 { ... };\n"
            "}\n");
}

// Gathers the boundary cases of ranges, both for messages with exclusive ends and for enums with
// inclusive ones, together with extensions printed inside a message and alone.
TEST(DebugStringTest, OneofsExtensionsAndReservedForms) {
  DescriptorPool pool;
  FileDescriptorProto file = File("x.proto", "pkg");
  DescriptorProto* m = AddMessage(&file, "M");
  AddExtensionRange(m, 1000, 1002);
  // The end is one past the largest field number. An extension range prints the number 536870911,
  // whereas the reserved range of R with the same end prints "max".
  AddExtensionRange(AddMessage(&file, "Wide"), 1000, 536870912);
  DescriptorProto* r = AddMessage(&file, "R");
  // The first pair covers one number and must print as a plain 5; the second reaches the upper
  // limit.
  for (const auto& [start, end] : std::vector<std::pair<int, int>>{{5, 6}, {10, 536870912}}) {
    DescriptorProto_ReservedRange* range = r->add_reserved_range();
    range->set_start(start);
    range->set_end(end);
  }
  DescriptorProto_ReservedRange* some = m->add_reserved_range();
  // Exclusive as well, so 20 and 31 print as "20 to 30". Numbers and names go into two separate
  // reserved statements.
  some->set_start(20);
  some->set_end(31);
  m->add_reserved_name("gone");
  m->add_reserved_name("q\"uote");
  m->add_oneof_decl()->set_name("o");
  AddField(m, "a", 1)->set_oneof_index(0);
  // Two members in one oneof show that the block is printed a single time, with both inside it.
  AddField(m, "b", 2)->set_oneof_index(0);
  // Declared within M, and also extending M. It is therefore printed in an extend block inside the
  // message, one level deeper, and does not appear among M's fields.
  FieldDescriptorProto* nested_ext = m->add_extension();
  nested_ext->set_name("inner");
  nested_ext->set_number(1001);
  nested_ext->set_label(FDP::LABEL_REPEATED);
  nested_ext->set_type(FDP::TYPE_INT32);
  nested_ext->set_extendee(".pkg.M");
  AddExtension(&file, "x", 1000, ".pkg.M");
  EnumDescriptorProto* e = AddEnum(&file, "E", {{"E0", 0}, {"E1", 1}});
  EnumDescriptorProto_EnumReservedRange* all = e->add_reserved_range();
  // Start and end are equal, which for an enum is a range of one value, printed as -1. For a
  // message the same pair would be empty.
  all->set_start(-1);
  all->set_end(-1);
  EnumDescriptorProto_EnumReservedRange* up = e->add_reserved_range();
  up->set_start(2);
  // The largest int32, which must print as "max".
  up->set_end(2147483647);
  e->add_reserved_name("E9");
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->message_type(0)->DebugString(),
            "message M {\n"
            "  oneof o {\n"
            "    int32 a = 1;\n"
            "    int32 b = 2;\n"
            "  }\n"
            "  extensions 1000 to 1001;\n"
            "  extend .pkg.M {\n"
            "    repeated int32 inner = 1001;\n"
            "  }\n"
            "  reserved 20 to 30;\n"
            "  reserved \"gone\", \"q\\\"uote\";\n"
            "}\n");
  EXPECT_EQ(built->message_type(1)->DebugString(),
            "message Wide {\n"
            "  extensions 1000 to 536870911;\n"
            "}\n");
  EXPECT_EQ(built->message_type(2)->DebugString(),
            "message R {\n"
            "  reserved 5, 10 to max;\n"
            "}\n");
  DebugStringOptions elide;
  elide.elide_oneof_body = true;
  EXPECT_EQ(built->message_type(0)->oneof_decl(0)->DebugStringWithOptions(elide),
            "oneof o { ... }\n");
  // Printed alone, a file-level extension still brings its extend block, so the text names the
  // extendee.
  EXPECT_EQ(built->extension(0)->DebugString(),
            "extend .pkg.M {\n"
            "  optional int32 x = 1000;\n"
            "}\n");
  EXPECT_EQ(built->enum_type(0)->DebugString(),
            "enum E {\n"
            "  E0 = 0;\n"
            "  E1 = 1;\n"
            "  reserved -1, 2 to max;\n"
            "  reserved \"E9\";\n"
            "}\n");
  // A single value printed by itself starts at depth 0, without the enum around it.
  EXPECT_EQ(built->enum_type(0)->value(1)->DebugString(), "E1 = 1;\n");
}

// Checks the order of the sections and the blank lines between them, including the one left after
// the last declaration.
TEST(DebugStringTest, WholeFile) {
  // Builds lazily: a weak import is refused by tessera3 validation.
  DescriptorPool pool;
  pool.InternalSetLazilyBuildDependencies();
  FileDescriptorProto dep = File("dep.proto", "dep");
  AddMessage(&dep, "D");
  FileDescriptorProto pub = File("pub.proto", "dep");
  FileDescriptorProto weak = File("weak.proto", "dep");
  // The three imported files go into the pool first, so that they can be found when the importing
  // file is built.
  for (const auto* f : {&dep, &pub, &weak}) ASSERT_NE(BuildOrFail(pool, *f), nullptr);
  FileDescriptorProto file = File("f.proto", "pkg", "tessera3");
  file.add_dependency("dep.proto");
  file.add_dependency("pub.proto");
  file.add_dependency("weak.proto");
  // Both calls take positions in the dependency list: 1 is pub.proto and 2 is weak.proto. The
  // import at position 0 is in neither list and prints without a keyword.
  file.add_public_dependency(1);
  file.add_weak_dependency(2);
  AddField(AddMessage(&file, "M"), "d", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".dep.D");
  AddEnum(&file, "E", {{"E0", 0}});
  ServiceDescriptorProto* service = file.add_service();
  service->set_name("S");
  MethodDescriptorProto* method = service->add_method();
  method->set_name("Call");
  method->set_input_type(".pkg.M");
  method->set_output_type(".dep.D");
  // Only the response streams, so "stream" must stand before the output type and not before the
  // input type.
  method->set_server_streaming(true);
  const FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->DebugString(),
            "syntax = \"tessera3\";\n"
            "\n"
            "package pkg;\n"
            "\n"
            "import \"dep.proto\";\n"
            "import public \"pub.proto\";\n"
            "import weak \"weak.proto\";\n"
            "\n"
            "message M {\n"
            "  .dep.D d = 1;\n"
            "}\n"
            "\n"
            "enum E {\n"
            "  E0 = 0;\n"
            "}\n"
            "\n"
            "service S {\n"
            "  rpc Call(.pkg.M) returns (stream .dep.D);\n"
            "}\n"
            "\n");
}

// Prints one message three ways: without comments, trimmed, and verbatim. The source information
// is written by hand, and the path alone decides which element a comment belongs to.
TEST(DebugStringTest, CommentsAroundElements) {
  DescriptorPool pool;
  FileDescriptorProto file = File("c.proto", "pkg");
  DescriptorProto* m = AddMessage(&file, "M");
  AddField(m, "f", 1);
  SourceCodeInfo* info = file.mutable_source_code_info();
  SourceCodeInfo_Location* message_location = info->add_location();
  message_location->add_path(4);
  // The path 4, 0 leads to the file's first message, M. The longer path 4, 0, 2, 0 below continues
  // from there to its first field.
  message_location->add_path(0);
  for (int n : {2, 0, 4, 1}) message_location->add_span(n);
  // Must be followed by a blank line in both forms, to stay apart from the leading comment.
  message_location->add_leading_detached_comments(" detached");
  // Trimming cuts the text to "Hello\n world", so the second line prints with two blanks after the
  // slashes. Verbatim form removes just the final line break and keeps the blank after "world".
  message_location->set_leading_comments(" Hello\n world \n");
  message_location->set_trailing_comments(" after\n");
  SourceCodeInfo_Location* field_location = info->add_location();
  for (int n : {4, 0, 2, 0}) field_location->add_path(n);
  for (int n : {3, 2, 20}) field_location->add_span(n);
  // There is no final line break here. Trimmed, the lines are "foo" and "  bar", printed as "//
  // foo" and "//   bar"; verbatim, the two blanks at the end of the second line remain.
  field_location->set_leading_comments("  foo\n  bar  ");
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(0);

  DebugStringOptions options;
  // Comments are off by default, even though the file has source information.
  EXPECT_EQ(message->DebugStringWithOptions(options), "message M {\n  optional int32 f = 1;\n}\n");
  options.include_comments = true;
  EXPECT_EQ(message->DebugStringWithOptions(options),
            "// detached\n"
            "\n"
            "// Hello\n"
            "//  world\n"
            "message M {\n"
            "  // foo\n"
            "  //   bar\n"
            "  optional int32 f = 1;\n"
            "}\n"
            "// after\n");
  // This only changes the form of the comments; include_comments must stay on for them to be
  // printed at all.
  options.verbatim_comments = true;
  EXPECT_EQ(message->DebugStringWithOptions(options),
            "// detached\n"
            "\n"
            "// Hello\n"
            "// world \n"
            "message M {\n"
            "  //  foo\n"
            "  //  bar  \n"
            "  optional int32 f = 1;\n"
            "}\n"
            "// after\n");

  // Without source information there is nothing to print.
  FileDescriptorProto bare = File("bare.proto");
  AddMessage(&bare, "B");
  // The file has no recorded locations, so asking for comments must give the same text as not
  // asking.
  const FileDescriptor* bare_built = BuildOrFail(pool, bare);
  ASSERT_NE(bare_built, nullptr);
  options.verbatim_comments = false;
  EXPECT_EQ(bare_built->message_type(0)->DebugStringWithOptions(options), "message B {\n}\n");
}

// A comment made of blanks and a tab is not empty as recorded, so it is printed in both forms.
// Trimming leaves nothing of it, and the result is a line with only the marker.
TEST(DebugStringTest, WhiteSpaceOnlyComments) {
  DescriptorPool pool;
  FileDescriptorProto file = File("w.proto");
  AddEnum(&file, "E", {{"E0", 0}});
  SourceCodeInfo_Location* location = file.mutable_source_code_info()->add_location();
  // This path leads to the first value of the first enum, E0, so the comment is indented by one
  // level.
  for (int n : {5, 0, 2, 0}) location->add_path(n);
  for (int n : {1, 2, 9}) location->add_span(n);
  location->set_leading_comments(" \t ");
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  DebugStringOptions options;
  options.include_comments = true;
  EXPECT_EQ(built->enum_type(0)->DebugStringWithOptions(options),
            "enum E {\n  // \n  E0 = 0;\n}\n");
  options.verbatim_comments = true;
  EXPECT_EQ(built->enum_type(0)->DebugStringWithOptions(options),
            "enum E {\n  // \t \n  E0 = 0;\n}\n");
}

// --- options ------------------------------------------------------------------------

constexpr char kDescriptorFile[] = "net/tessera/proto/descriptor.proto";

// Messages, enums and files print options as statements of their own, while fields, enum values
// and extension ranges use brackets. Each kind is covered with at least one standard option.
TEST(DebugStringOptionsTest, StandardOptionsInLinesAndBrackets) {
  DescriptorPool pool;
  FileDescriptorProto file = File("o.proto", "pkg");
  file.mutable_options()->set_java_package("com.example");
  DescriptorProto* m = AddMessage(&file, "M");
  m->mutable_options()->set_deprecated(true);
  FieldDescriptorProto* f = AddField(m, "f", 1, FDP::TYPE_INT32, FDP::LABEL_REPEATED);
  f->mutable_options()->set_deprecated(true);
  // Set after deprecated but printed before it, so the order in the text does not follow the order
  // of the setters.
  f->mutable_options()->set_packed(false);
  FieldDescriptorProto* g = AddField(m, "g", 2);
  g->set_default_value("5");
  g->set_json_name("x");
  // This option has to join the bracket already opened by the default value and the JSON name.
  g->mutable_options()->set_deprecated(true);
  AddExtensionRange(m, 10, 20)->mutable_options()->set_verification(
      ExtensionRangeOptions::UNVERIFIED);
  EnumDescriptorProto* e = AddEnum(&file, "E", {{"A", 0}, {"B", 0}});
  // A and B share the number 0, which is what this option permits.
  e->mutable_options()->set_allow_alias(true);
  e->mutable_value(1)->mutable_options()->set_deprecated(true);
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->message_type(0)->DebugString(),
            "message M {\n"
            "  option deprecated = true;\n"
            "  repeated int32 f = 1 [packed = false, deprecated = true];\n"
            "  optional int32 g = 2 [default = 5, json_name = \"x\", deprecated = true];\n"
            "  extensions 10 to 19 [verification = UNVERIFIED];\n"
            "}\n");
  EXPECT_EQ(built->enum_type(0)->DebugString(),
            "enum E {\n"
            "  option allow_alias = true;\n"
            "  A = 0;\n"
            "  B = 0 [deprecated = true];\n"
            "}\n");
  // Comparing only the beginning is enough to see the file's option line and the blank line that
  // separates it from the first message.
  EXPECT_THAT(
      built->DebugString(),
      ::testing::StartsWith(
          "syntax = \"tessera2\";\n\npackage pkg;\n\noption java_package = \"com.example\";\n\n"
          "message M {\n"));
}

// The text of a custom option needs its extension's definition. Here the pool that holds the
// element also holds that definition, so each value prints under the extension's name in
// parentheses.
TEST(DebugStringOptionsTest, CustomOptionsAreReadInTheElementsPool) {
  DescriptorPool pool;
  CollectingErrorCollector errors;
  FileDescriptorProto schema;
  // Copies the schema of the options messages from the generated pool into this one. The
  // extensions below name .tessera.FieldOptions and its siblings as extendees, and those names
  // have to resolve in the same pool.
  DescriptorPool::generated_pool()->FindFileByName(kDescriptorFile)->CopyTo(&schema);
  ASSERT_NE(pool.BuildFileCollectingErrors(schema, &errors), nullptr);
  FileDescriptorProto file = File("c.proto", "pkg");
  file.add_dependency(kDescriptorFile);
  DescriptorProto* value = AddMessage(&file, "Value");
  AddField(value, "x", 1);
  AddExtension(&file, "num", 1000, ".tessera.FieldOptions");
  FieldDescriptorProto* listed =
      AddExtension(&file, "listed", 1001, ".tessera.MessageOptions", FDP::TYPE_MESSAGE);
  listed->set_type_name(".pkg.Value");
  listed->set_label(FDP::LABEL_REPEATED);
  AddExtension(&file, "tag", 1002, ".tessera.OneofOptions", FDP::TYPE_STRING);
  DescriptorProto* m = AddMessage(&file, "M");
  // Custom options as the compiler writes them: encoded in the options.
  FieldDescriptorProto* f = AddField(m, "f", 1);
  // The number 1000 matches the extension "num", so the unknown value prints as "(.pkg.num) = 5".
  f->mutable_options()->mutable_unknown_fields()->AddVarint(1000, 5);
  UnknownFieldSet* message_options = m->mutable_options()->mutable_unknown_fields();
  // Two encoded Value messages under one number form the repeated option "listed". They hold x as
  // 1 and 2, and each must give an option statement of its own, in the order added.
  message_options->AddLengthDelimited(1001, std::string("\x08\x01", 2));
  message_options->AddLengthDelimited(1001, std::string("\x08\x02", 2));
  m->add_oneof_decl()->set_name("o");
  m->mutable_oneof_decl(0)->mutable_options()->mutable_unknown_fields()->AddLengthDelimited(
      1002, std::string("t"));
  AddField(m, "g", 2)->set_oneof_index(0);
  const FileDescriptor* built = pool.BuildFileCollectingErrors(file, &errors);
  // The streamed part is evaluated only if the assertion fails, so the empty error list of a
  // successful build is never indexed.
  ASSERT_NE(built, nullptr) << errors.errors()[0];
  // M has index 1 because Value was added to the file first.
  EXPECT_EQ(built->message_type(1)->DebugString(),
            "message M {\n"
            "  option (.pkg.listed) = {\n"
            "    x: 1\n"
            "  };\n"
            "  option (.pkg.listed) = {\n"
            "    x: 2\n"
            "  };\n"
            "  optional int32 f = 1 [(.pkg.num) = 5];\n"
            // The option lines of a oneof follow its brace.
            "  oneof o {    option (.pkg.tag) = \"t\";\n"
            "\n"
            "    int32 g = 2;\n"
            "  }\n"
            "}\n");
}

// Contrast to the previous test: nothing in this pool defines the options messages or an extension
// numbered 1000. The standard option must still print by name, and the bracket must hold it alone,
// without a stray comma for the other value.
TEST(DebugStringOptionsTest, OptionsOfATypeTheirPoolDoesNotKnowPrintAsTheyAre) {
  DescriptorPool pool;  // without the descriptor schema
  FileDescriptorProto file = File("p.proto", "pkg");
  FieldDescriptorProto* f = AddField(AddMessage(&file, "M"), "f", 1);
  f->mutable_options()->set_deprecated(true);
  f->mutable_options()->mutable_unknown_fields()->AddVarint(1000, 5);
  const FileDescriptor* built = BuildOrFail(pool, file);
  ASSERT_NE(built, nullptr);
  // The custom option stays an unknown field, which option entries leave
  // out.
  EXPECT_EQ(built->message_type(0)->field(0)->DebugString(),
            "optional int32 f = 1 [deprecated = true];\n");
}

}  // namespace
}  // namespace tessera
