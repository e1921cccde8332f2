// Option interpretation: names, values and their exact encodings, the
// error texts of bad options, repeated and nested options, options kept as
// written in lenient pools, and the rewriting of source information.
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_join.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_test_util.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing_util;  // NOLINT

using FDP = FieldDescriptorProto;

// Import path of the descriptor schema. It serves both to look the schema up in the generated pool
// and as the dependency that test files must declare before they can extend or use the options
// messages.
constexpr char kDescriptorFile[] = "net/tessera/proto/descriptor.proto";

// Copies the compiled-in schema out as a plain proto, so that a test can build it into a fresh
// pool. That pool then has its own descriptors for FileOptions and the other options messages,
// which is what the custom extensions in these tests extend.
FileDescriptorProto DescriptorSchema() {
  FileDescriptorProto proto;
  DescriptorPool::generated_pool()->FindFileByName(kDescriptorFile)->CopyTo(&proto);
  return proto;
}

// Appends an uninterpreted option named as written: "(pkg.ext).field.sub".
template <typename OptionsT>
UninterpretedOption* AddOption(OptionsT* options, std::string_view name) {
  // Splits the name from left to right into parts. "(msg).sub.leaf" becomes three: msg marked as
  // an extension, then sub and leaf as plain fields. An empty name yields no parts at all, which
  // the NoName case relies on. A '(' must have its matching ')' in the name.
  UninterpretedOption* option = options->add_uninterpreted_option();
  size_t i = 0;
  while (i < name.size()) {
    UninterpretedOption_NamePart* part = option->add_name();
    if (name[i] == '(') {
      const size_t close = name.find(')', i);
      // Everything between the parentheses is one part, dots included, so "(Sub.nothing)" gives
      // the single extension name "Sub.nothing" rather than two parts.
      part->set_name_part(name.substr(i + 1, close - i - 1));
      part->set_is_extension(true);
      i = close + 1;
    } else {
      // With no further dot, find() returns npos; the min turns that into the end of the name, so
      // the last part takes the rest.
      const size_t dot = std::min(name.find('.', i), name.size());
      part->set_name_part(name.substr(i, dot - i));
      part->set_is_extension(false);
      i = dot;
    }
    // Steps over the dot between parts. Without it, the next plain part would start at the dot and
    // come out empty.
    if (i < name.size() && name[i] == '.') ++i;
  }
  return option;
}

// A pool holding the descriptor schema, then `file`.
class OptionsTest : public ::testing::Test {
 protected:
  // The schema comes first because the files built later import it, and the Any type must be
  // present for the option of that type. The checks are EXPECT because googletest's ASSERT macros
  // return from the enclosing function, which a constructor does not allow.
  OptionsTest() {
    EXPECT_NE(pool_.BuildFileCollectingErrors(DescriptorSchema(), &errors_), nullptr);
    EXPECT_NE(pool_.BuildFileCollectingErrors(AnyFile(), &errors_), nullptr);
  }

  // A file of package "pkg" that imports the descriptor schema and declares
  // custom options of every kind: FileOptions extensions 1000 on (one per
  // type below, in order), a message option (msg) with fields, a repeated
  // int32 (list), a repeated message (msgs), an enum option (color) and a
  // MessageOptions extension (mopt, number 50000).
  FileDescriptorProto OptionsFile() {
    // Tests take a fresh copy of this file, add options to it and then build it. It may therefore
    // use its own extensions in its own file options, as most tests here do.
    FileDescriptorProto file = File("opts.proto", "pkg");
    // Needed for the extendees .tessera.FileOptions and .tessera.MessageOptions to resolve.
    file.add_dependency(kDescriptorFile);
    // The negative number is deliberate: it shows how a negative enum value is encoded, since a
    // small positive one would look the same with or without sign extension.
    AddEnum(&file, "Color", {{"RED", 0}, {"GREEN", -3}});
    // A second enum in the same package. Enum values are scoped beside their type, so ROUND is
    // visible as a sibling of Color's values, which the EnumSiblingValue case depends on.
    AddEnum(&file, "Shape", {{"ROUND", 0}});
    DescriptorProto* sub = AddMessage(&file, "Sub");
    AddField(sub, "leaf", 1);
    AddField(sub, "other", 2);
    DescriptorProto* msg = AddMessage(&file, "Msg");
    AddField(msg, "sub", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".pkg.Sub");
    AddField(msg, "x", 2);
    // A group field needs its message type declared too; the next statement nests Grp inside Msg,
    // matching the type name given here.
    AddField(msg, "grp", 3, FDP::TYPE_GROUP, FDP::LABEL_OPTIONAL, ".pkg.Msg.Grp");
    AddField(AddNested(msg, "Grp"), "y", 4);
    // Numbers are handed out in declaration order, and the expected records spell them out: i32 is
    // 1000, raw 1014, color 1015, msg 1016, list 1017, msgs 1018. Inserting an extension in the
    // middle shifts the later ones and breaks those expectations, so add new ones at the end.
    int number = 1000;
    for (const auto& [name, type] :
         std::vector<std::pair<std::string, FDP::Type>>{{"i32", FDP::TYPE_INT32},
                                                        {"i64", FDP::TYPE_INT64},
                                                        {"u32", FDP::TYPE_UINT32},
                                                        {"u64", FDP::TYPE_UINT64},
                                                        {"s32", FDP::TYPE_SINT32},
                                                        {"s64", FDP::TYPE_SINT64},
                                                        {"f32", FDP::TYPE_FIXED32},
                                                        {"f64", FDP::TYPE_FIXED64},
                                                        {"sf32", FDP::TYPE_SFIXED32},
                                                        {"sf64", FDP::TYPE_SFIXED64},
                                                        {"flt", FDP::TYPE_FLOAT},
                                                        {"dbl", FDP::TYPE_DOUBLE},
                                                        {"flag", FDP::TYPE_BOOL},
                                                        {"str", FDP::TYPE_STRING},
                                                        {"raw", FDP::TYPE_BYTES}}) {
      AddExtension(&file, name, number++, ".tessera.FileOptions", type);
    }
    AddExtension(&file, "color", number++, ".tessera.FileOptions", FDP::TYPE_ENUM)
        ->set_type_name(".pkg.Color");
    AddExtension(&file, "msg", number++, ".tessera.FileOptions", FDP::TYPE_MESSAGE)
        ->set_type_name(".pkg.Msg");
    AddExtension(&file, "list", number++, ".tessera.FileOptions")->set_label(FDP::LABEL_REPEATED);
    FieldDescriptorProto* msgs =
        AddExtension(&file, "msgs", number++, ".tessera.FileOptions", FDP::TYPE_MESSAGE);
    msgs->set_type_name(".pkg.Msg");
    msgs->set_label(FDP::LABEL_REPEATED);
    // Extends MessageOptions instead of FileOptions, so it is valid on a message but an error on
    // the file; both uses are tested. Its fixed number leaves the running counter alone.
    AddExtension(&file, "mopt", 50000, ".tessera.MessageOptions");
    // A group option (1019), an Any option (1020) and an extension of Msg.
    AddField(AddMessage(&file, "GrpExt"), "z", 1);
    AddExtension(&file, "grpext", number++, ".tessera.FileOptions", FDP::TYPE_GROUP)
        ->set_type_name(".pkg.GrpExt");
    AddExtension(&file, "any", number++, ".tessera.FileOptions", FDP::TYPE_MESSAGE)
        ->set_type_name(".vandrel.tessera.Any");
    file.add_dependency("any.proto");
    // Opens numbers of Msg for extensions; msg_ext, numbered 100, has to fall inside a declared
    // range of the message it extends.
    AddExtensionRange(msg, 100, 200);
    AddExtension(&file, "msg_ext", 100, ".pkg.Msg");
    // A message that holds itself, for the nesting limit (1021).
    AddField(AddMessage(&file, "Node"), "child", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL,
             ".pkg.Node");
    AddExtension(&file, "node", number++, ".tessera.FileOptions", FDP::TYPE_MESSAGE)
        ->set_type_name(".pkg.Node");
    return file;
  }

  // The Any type that aggregate values may expand.
  static FileDescriptorProto AnyFile() {
    // Field numbers and types matter here: an expanded Any value is checked byte by byte as a
    // string in field 1 followed by bytes in field 2.
    FileDescriptorProto any = File("any.proto", "vandrel.tessera", "tessera3");
    DescriptorProto* message = AddMessage(&any, "Any");
    AddField(message, "type_url", 1, FDP::TYPE_STRING);
    AddField(message, "value", 2, FDP::TYPE_BYTES);
    return any;
  }

  // Returns null when the file is rejected, with the reasons left in errors_. Reports add up over
  // successive calls, so a test that builds again after a failure clears the collector first.
  const FileDescriptor* Build(const FileDescriptorProto& file) {
    return pool_.BuildFileCollectingErrors(file, &errors_);
  }

  // Owns the descriptors that Build() returns; they are valid as long as the fixture lives.
  DescriptorPool pool_;
  CollectingErrorCollector errors_;
};

// The records of `set` as "number:kind:value" (value in hex for fixed
// kinds, escaped bytes for length-delimited ones).
std::vector<std::string> Records(const UnknownFieldSet& set) {
  // Keeps the order of the set, so expectations also pin the order in which options were written
  // out. Groups are handled by recursion, their inner records joined with commas:
  // "1019:group:1:varint:7".
  std::vector<std::string> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    switch (f.type()) {
      case UnknownField::TYPE_VARINT:
        // Printed as the raw unsigned 64-bit number, with no knowledge of the field's type. A
        // negative int32 or enum thus shows as 2^64 minus its magnitude, and a zigzag value shows
        // in its encoded form.
        out.push_back(keel::StrCat(f.number(), ":varint:", f.varint()));
        break;
      case UnknownField::TYPE_FIXED32:
        // The bare bit pattern without leading zeros: 7 prints as "7", and the float 1.0 as
        // "3f800000".
        out.push_back(keel::StrCat(f.number(), ":fixed32:", keel::Hex(f.fixed32())));
        break;
      case UnknownField::TYPE_FIXED64:
        out.push_back(keel::StrCat(f.number(), ":fixed64:", keel::Hex(f.fixed64())));
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED:
        out.push_back(keel::StrCat(f.number(), ":bytes:", keel::CHexEscape(f.length_delimited())));
        break;
      case UnknownField::TYPE_GROUP:
        out.push_back(keel::StrCat(f.number(), ":group:", keel::StrJoin(Records(f.group()), ",")));
        break;
    }
  }
  return out;
}

// Sets one option of each scalar and enum type and compares the stored records. Custom options
// land in the unknown fields because the compiled FileOptions has no such extensions, while
// java_package has a typed field of its own.
TEST_F(OptionsTest, ValuesAreEncodedForTheirFieldTypes) {
  FileDescriptorProto file = OptionsFile();
  FileOptions* options = file.mutable_options();
  // The lowest int32. It is sign-extended to 64 bits before encoding: 2^64 - 2^31 =
  // 18446744071562067968.
  AddOption(options, "(i32)")->set_negative_int_value(-2147483648LL);
  AddOption(options, "(i64)")->set_negative_int_value(-5);
  AddOption(options, "(u32)")->set_positive_int_value(4294967295u);
  AddOption(options, "(u64)")->set_positive_int_value(18446744073709551615u);
  // The sint types use zigzag, which maps -1 to 1 and -2 to 3. The sfixed types below keep plain
  // two's complement, so -1 gives all ones.
  AddOption(options, "(s32)")->set_negative_int_value(-1);
  AddOption(options, "(s64)")->set_negative_int_value(-2);
  AddOption(options, "(f32)")->set_positive_int_value(7);
  AddOption(options, "(f64)")->set_positive_int_value(8);
  AddOption(options, "(sf32)")->set_negative_int_value(-1);
  AddOption(options, "(sf64)")->set_negative_int_value(-1);
  // An integer is accepted for a floating type and converted: 1 is stored as the bits of 1.0f,
  // 3f800000, and 3 below as the bits of 3.0, 4008000000000000.
  AddOption(options, "(flt)")->set_positive_int_value(1);
  AddOption(options, "(dbl)")->set_positive_int_value(3);
  AddOption(options, "(flag)")->set_identifier_value("true");
  AddOption(options, "(str)")->set_string_value("hi");
  // The explicit length keeps the leading NUL byte; built from the bare literal, the string would
  // be empty.
  AddOption(options, "(raw)")->set_string_value(std::string("\0\1", 2));
  AddOption(options, "(color)")->set_identifier_value("GREEN");
  AddOption(options, "java_package")->set_string_value("com.example");
  const FileDescriptor* built = Build(file);
  // The streamed message is evaluated only if the assertion fails, so errors()[0] is not touched
  // while the list is empty. The same pattern recurs in later tests.
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  EXPECT_EQ(built->options().java_package(), "com.example");
  // Interpretation moves each option to its real field, so a fully resolved file has none left in
  // uninterpreted form.
  EXPECT_EQ(built->options().uninterpreted_option_size(), 0);
  EXPECT_THAT(Records(built->options().unknown_fields()),
              ElementsAre("1000:varint:18446744071562067968", "1001:varint:18446744073709551611",
                          "1002:varint:4294967295", "1003:varint:18446744073709551615",
                          "1004:varint:1", "1005:varint:3", "1006:fixed32:7", "1007:fixed64:8",
                          "1008:fixed32:ffffffff", "1009:fixed64:ffffffffffffffff",
                          "1010:fixed32:3f800000", "1011:fixed64:4008000000000000", "1012:varint:1",
                          "1013:bytes:hi", "1014:bytes:\\x00\\x01",
                          // Enum numbers are sign-extended.
                          "1015:varint:18446744073709551613"));
  // The int32 minimum takes ten bytes on the wire.
  std::string bytes;
  ASSERT_TRUE(built->options().AppendPartialToString(&bytes));
  // The first two bytes are the tag: 1000 << 3 with wire type 0 is 8000, or c0 3e as a varint. The
  // ten after it are the sign-extended value. Length 12 covers both.
  EXPECT_NE(bytes.find(std::string("\xc0\x3e\x80\x80\x80\x80\xf8\xff\xff\xff\xff\x01", 12)),
            std::string::npos);
}

// The option's literal need not match the field's type: a double is narrowed for a float field,
// and a negative integer is converted for a double field.
TEST_F(OptionsTest, FloatingValuesTakeDoublesAndIntegers) {
  FileDescriptorProto file = OptionsFile();
  AddOption(file.mutable_options(), "(flt)")->set_double_value(0.1);
  AddOption(file.mutable_options(), "(dbl)")->set_negative_int_value(-2);
  const FileDescriptor* built = Build(file);
  ASSERT_NE(built, nullptr);
  const UnknownFieldSet& unknown = built->options().unknown_fields();
  ASSERT_EQ(unknown.field_count(), 2);
  // Compares bit patterns rather than numbers, so the check covers the exact encoding. The double
  // 0.1 must be rounded to the nearest float before it is stored.
  EXPECT_EQ(unknown.field(0).fixed32(), std::bit_cast<uint32_t>(0.1f));
  EXPECT_EQ(unknown.field(1).fixed64(), std::bit_cast<uint64_t>(-2.0));
}

// One rejected option: a test-name suffix, the option's spelling as AddOption() takes it, a setter
// for its value, and the error text without the file and element prefix.
struct BadOption {
  // Becomes part of the googletest name, so it must be unique in the list and made of letters,
  // digits and underscores.
  std::string name;
  std::string option;
  // A setter instead of a stored value, because an uninterpreted option has a separate field for
  // each kind of literal and a case must be able to choose the wrong kind.
  std::function<void(UninterpretedOption*)> value;
  std::string error;
};

class BadOptionTest : public OptionsTest, public ::testing::WithParamInterface<BadOption> {};

TEST_P(BadOptionTest, ReportsAtTheOption) {
  const BadOption& c = GetParam();
  FileDescriptorProto file = OptionsFile();
  // Something valid first, so the report is not about the file's start.
  AddOption(file.mutable_options(), "(raw)")->set_string_value("ok");
  // Lands at index 1, after the valid (raw) option. That earlier option also serves the SetTwice
  // case, which sets (raw) again and has to be the second use.
  UninterpretedOption* option = AddOption(file.mutable_options(), c.option);
  c.value(option);
  EXPECT_EQ(Build(file), nullptr);
  // For an option on the file itself, the element name is the file name, hence "opts.proto" twice.
  // Exactly one report is expected, so a follow-up error would fail the test.
  EXPECT_THAT(errors_.errors(), ElementsAre("opts.proto: opts.proto " + c.error));
  ASSERT_EQ(errors_.descriptors().size(), 1u);
  // The report names the offending option itself.
  EXPECT_EQ(errors_.descriptors()[0], &file.options().uninterpreted_option(1));
}

// These four helpers build setters for the case table. They capture by value, since the setter
// runs long after the helper's argument is gone.
auto Positive(uint64_t v) {
  return [v](UninterpretedOption* o) { o->set_positive_int_value(v); };
}
// Negative literals live in their own field. This is why -1 for an unsigned option is reported as
// "must be integer, from 0", while a too large positive literal is reported as "out of range".
auto Negative(int64_t v) {
  return [v](UninterpretedOption* o) { o->set_negative_int_value(v); };
}
auto Identifier(std::string v) {
  return [v](UninterpretedOption* o) { o->set_identifier_value(v); };
}
auto Quoted(std::string v) {
  return [v](UninterpretedOption* o) { o->set_string_value(v); };
}

// Numeric cases sit just past a limit: 2147483648 is one above the int32 maximum, -2147483649 one
// below the minimum. EnumSiblingValue and EnumNoSuchValue differ only in whether the name exists
// in the other enum, which adds the last sentence of the error. In ResolvedInnermostFirst, lookup
// of "Sub.nothing" from package pkg settles on pkg.Sub and does not go on to outer scopes when
// "nothing" is missing there.
INSTANTIATE_TEST_SUITE_P(
    Values, BadOptionTest,
    ::testing::Values(
        BadOption{"Int32TooLarge", "(i32)", Positive(2147483648u),
                  "[OPTION_VALUE] Value out of range, -2147483648 to 2147483647, for int32 option "
                  "\"pkg.i32\"."},
        BadOption{"Int32TooSmall", "(i32)", Negative(-2147483649LL),
                  "[OPTION_VALUE] Value out of range, -2147483648 to 2147483647, for int32 option "
                  "\"pkg.i32\"."},
        BadOption{"Int32Identifier", "(i32)", Identifier("five"),
                  "[OPTION_VALUE] Value must be integer, from -2147483648 to 2147483647, for "
                  "int32 option \"pkg.i32\"."},
        BadOption{"Int64TooLarge", "(i64)", Positive(9223372036854775808u),
                  "[OPTION_VALUE] Value out of range, -9223372036854775808 to "
                  "9223372036854775807, for int64 option \"pkg.i64\"."},
        BadOption{"Uint32Negative", "(u32)", Negative(-1),
                  "[OPTION_VALUE] Value must be integer, from 0 to 4294967295, for uint32 option "
                  "\"pkg.u32\"."},
        BadOption{"Uint32TooLarge", "(u32)", Positive(4294967296u),
                  "[OPTION_VALUE] Value out of range, 0 to 4294967295, for uint32 option "
                  "\"pkg.u32\"."},
        BadOption{"Uint64Identifier", "(u64)", Identifier("x"),
                  "[OPTION_VALUE] Value must be integer, from 0 to 18446744073709551615, for "
                  "uint64 option \"pkg.u64\"."},
        BadOption{"Uint64Negative", "(u64)", Negative(-1),
                  "[OPTION_VALUE] Value must be integer, from 0 to 18446744073709551615, for "
                  "uint64 option \"pkg.u64\"."},
        BadOption{"DoubleInf", "(dbl)", Identifier("inf"),
                  "[OPTION_VALUE] Value must be number for double option \"pkg.dbl\"."},
        BadOption{"FloatString", "(flt)", Quoted("1"),
                  "[OPTION_VALUE] Value must be number for float option \"pkg.flt\"."},
        BadOption{"BoolUpperCase", "(flag)", Identifier("TRUE"),
                  "[OPTION_VALUE] Value must be \"true\" or \"false\" for boolean option "
                  "\"pkg.flag\"."},
        BadOption{"BoolNumber", "(flag)", Positive(1),
                  "[OPTION_VALUE] Value must be identifier for boolean option \"pkg.flag\"."},
        BadOption{"EnumNumber", "(color)", Positive(0),
                  "[OPTION_VALUE] Value must be identifier for enum-valued option "
                  "\"pkg.color\"."},
        BadOption{"EnumSiblingValue", "(color)", Identifier("ROUND"),
                  "[OPTION_VALUE] Enum type \"pkg.Color\" has no value named \"ROUND\" for option "
                  "\"pkg.color\". This appears to be a value from a sibling type."},
        BadOption{"EnumNoSuchValue", "(color)", Identifier("BLUE"),
                  "[OPTION_VALUE] Enum type \"pkg.Color\" has no value named \"BLUE\" for option "
                  "\"pkg.color\"."},
        BadOption{"StringIdentifier", "(str)", Identifier("hi"),
                  "[OPTION_VALUE] Value must be quoted string for string option \"pkg.str\"."},
        BadOption{"MessageWithoutBraces", "(msg)", Positive(1),
                  "[OPTION_VALUE] Option \"pkg.msg\" is a message. To set the entire message, use "
                  "syntax like \"msg = { <proto text format> }\". To set fields within it, use "
                  "syntax like \"msg.foo = value\"."},
        BadOption{"SetTwice", "(raw)", Quoted("again"),
                  "[OPTION_NAME] Option \"(raw)\" was already set."},
        BadOption{"UnknownExtension", "(nope)", Positive(1),
                  "[OPTION_NAME] Option \"(nope)\" unknown. Ensure that your proto definition "
                  "file imports the proto which defines the option."},
        BadOption{"UnknownField", "nope", Positive(1),
                  "[OPTION_NAME] Option \"nope\" unknown. Ensure that your proto definition file "
                  "imports the proto which defines the option."},
        BadOption{"ResolvedInnermostFirst", "(Sub.nothing)", Positive(1),
                  "[OPTION_NAME] Option \"(Sub.nothing)\" is resolved to \"(pkg.Sub.nothing)\", "
                  "which is not defined. The innermost scope is searched first in name "
                  "resolution. Consider using a leading '.'(i.e., \"(.Sub.nothing)\") to start "
                  "from the outermost scope."},
        BadOption{"ExtensionOfAnotherMessage", "(mopt)", Positive(1),
                  "[OPTION_NAME] Option field \"(mopt)\" is not a field or extension of message "
                  "\"FileOptions\"."},
        BadOption{"AtomicTypeInTheMiddle", "(i32).x", Positive(1),
                  "[OPTION_NAME] Option \"(i32)\" is an atomic type, not a message."},
        BadOption{"RepeatedMessageInTheMiddle", "(msgs).x", Positive(1),
                  "[OPTION_NAME] Option field \"(msgs)\" is a repeated message. Repeated message "
                  "options must be initialized using an aggregate value."},
        BadOption{"NoName", "", Positive(1), "[OPTION_NAME] Option must have a name."},
        BadOption{"ReservedName", "uninterpreted_option", Positive(1),
                  "[OPTION_NAME] Option must not use reserved name \"uninterpreted_option\"."}),
    [](const ::testing::TestParamInfo<BadOption>& info) { return info.param.name; });

TEST_F(OptionsTest, AnOptionNameWithoutItsKindIsRefusedWhileBuilding) {
  FileDescriptorProto file = OptionsFile();
  // AddOption() sets both fields of a name part, so a part without its is_extension flag has to be
  // made by clearing the flag afterwards. The value stays set; the name alone is incomplete.
  AddOption(file.mutable_options(), "(str)")->mutable_name(0)->clear_is_extension();
  EXPECT_EQ(Build(file), nullptr);
  // The element is given as "pkg.dummy.opts.proto" here, unlike the plain "opts.proto" of errors
  // found when a complete option is interpreted.
  EXPECT_THAT(errors_.errors(),
              ElementsAre("opts.proto: pkg.dummy.opts.proto [OPTION_NAME] Uninterpreted option "
                          "is missing name or value."));
}

// Each option becomes its own 1016 record, with no merging; parsers merge repeated records of a
// singular message field. Setting different leaves below the same message is therefore not a
// duplicate.
TEST_F(OptionsTest, NestedOptionsAreWrappedAndCheckedInsideTheirMessages) {
  FileDescriptorProto file = OptionsFile();
  FileOptions* options = file.mutable_options();
  AddOption(options, "(msg).sub.leaf")->set_positive_int_value(5);
  AddOption(options, "(msg).sub.other")->set_positive_int_value(1);
  AddOption(options, "(msg).grp.y")->set_positive_int_value(2);
  const FileDescriptor* built = Build(file);
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  // Reading the first from the inside: leaf = 5 is 08 05, and wrapping it as sub gives 0a 02 08
  // 05, where 0a prints as \n. The group has no length: 1b opens field 3, 20 02 is y = 2 (20
  // prints as a space), and 1c closes it.
  EXPECT_THAT(Records(built->options().unknown_fields()),
              ElementsAre("1016:bytes:\\n\\x02\\x08\\x05", "1016:bytes:\\n\\x02\\x10\\x01",
                          "1016:bytes:\\x1b \\x02\\x1c"));
}

// The outer number 1016 may legitimately occur more than once, as the previous test shows, so a
// duplicate can be recognized only by following the path down to the leaf.
TEST_F(OptionsTest, ANestedOptionSetTwiceIsFoundInsideItsMessage) {
  FileDescriptorProto twice = OptionsFile();
  AddOption(twice.mutable_options(), "(msg).sub.leaf")->set_positive_int_value(1);
  AddOption(twice.mutable_options(), "(msg).sub.leaf")->set_positive_int_value(2);
  EXPECT_EQ(Build(twice), nullptr);
  EXPECT_THAT(errors_.errors(),
              ElementsAre("opts.proto: opts.proto [OPTION_NAME] Option \"(msg).sub.leaf\" was "
                          "already set."));
}

TEST_F(OptionsTest, RepeatedOptionsAccumulateAndSourceInfoFollows) {
  FileDescriptorProto file = OptionsFile();
  // The three list options take indexes 0 to 2 among the uninterpreted options, and java_package
  // takes index 3. The source locations below refer to these positions.
  for (int v : {1, 2, 3}) AddOption(file.mutable_options(), "(list)")->set_positive_int_value(v);
  AddOption(file.mutable_options(), "java_package")->set_string_value("p");
  SourceCodeInfo* info = file.mutable_source_code_info();
  auto location = [&](std::vector<int> path, std::string comment = "") {
    SourceCodeInfo_Location* l = info->add_location();
    for (int n : path) l->add_path(n);
    if (!comment.empty()) l->set_leading_comments(comment);
  };
  // Paths start with a field of FileDescriptorProto: 4 is a message, 5 an enum, 8 the file
  // options. The entries for 4 and 5 have nothing to do with options and must come through
  // unchanged on either side of the rewritten ones.
  location({4, 0}, "Sub");
  for (int i = 0; i < 4; ++i) {
    // As the parser would record it: 999 is the field number of uninterpreted_option, followed by
    // the option's index.
    location({8, 999, i}, keel::StrCat("option ", i));
    location({8, 999, i, 2});  // the name, inside the option
  }
  location({5, 0});
  const FileDescriptor* built = Build(file);
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  EXPECT_THAT(Records(built->options().unknown_fields()),
              ElementsAre("1017:varint:1", "1017:varint:2", "1017:varint:3"));
  FileDescriptorProto copy;
  built->CopySourceCodeInfoTo(&copy);
  std::vector<std::string> paths;
  for (const SourceCodeInfo_Location& l : copy.source_code_info().location()) {
    paths.push_back(keel::StrCat(keel::StrJoin(l.path(), ","), " ", l.leading_comments()));
  }
  // A repeated option gets its number plus an index among its own values, so 8,999,2 becomes
  // 8,1017,2. A singular one gets the number alone: 8,999,3 becomes 8,1. Comments move along, and
  // locations pointing inside an uninterpreted option are dropped, as they match nothing in the
  // final form. The last entry ends in a space because it has no comment.
  EXPECT_THAT(paths, ElementsAre("4,0 Sub", "8,1017,0 option 0", "8,1017,1 option 1",
                                 "8,1017,2 option 2", "8,1 option 3", "5,0 "));
}

TEST_F(OptionsTest, SourceInfoOfAMessageOptionAndOfAFileWithoutOptions) {
  FileDescriptorProto file = OptionsFile();
  DescriptorProto* message = AddMessage(&file, "WithOption");
  AddField(message, "f", 1);
  AddOption(message->mutable_options(), "(mopt)")->set_positive_int_value(9);
  // WithOption was added last, so it is the final message of the file; its position is computed to
  // stay right if OptionsFile() gains messages.
  const int index = file.message_type_size() - 1;
  SourceCodeInfo* info = file.mutable_source_code_info();
  // The same rewriting one level down: 7 is the options field of a message. The two paths that
  // reach inside the option must vanish, while the one for field f (2,0) stays.
  for (std::vector<int> path : std::vector<std::vector<int>>{{4, index},
                                                             {4, index, 7, 999, 0},
                                                             {4, index, 7, 999, 0, 2},
                                                             {4, index, 7, 999, 0, 3},
                                                             {4, index, 2, 0}}) {
    SourceCodeInfo_Location* l = info->add_location();
    for (int n : path) l->add_path(n);
  }
  const FileDescriptor* built = Build(file);
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  FileDescriptorProto copy;
  built->CopySourceCodeInfoTo(&copy);
  std::vector<std::string> paths;
  for (const SourceCodeInfo_Location& l : copy.source_code_info().location()) {
    paths.push_back(keel::StrJoin(l.path(), ","));
  }
  const std::string m = keel::StrCat("4,", index);
  // mopt is singular, so its number 50000 replaces both 999 and the index.
  EXPECT_THAT(paths, ElementsAre(m, m + ",7,50000", m + ",2,0"));
  EXPECT_THAT(Records(built->message_type(index)->options().unknown_fields()),
              ElementsAre("50000:varint:9"));

  // Nothing interpreted: the information stays as it came.
  FileDescriptorProto plain = File("plain.proto");
  AddMessage(&plain, "P");
  plain.mutable_source_code_info()->add_location()->add_path(4);
  const FileDescriptor* plain_built = Build(plain);
  ASSERT_NE(plain_built, nullptr);
  FileDescriptorProto plain_copy;
  plain_built->CopySourceCodeInfoTo(&plain_copy);
  // Comparing the serialized bytes covers every part of the information at once, not just the
  // paths.
  EXPECT_EQ(plain_copy.source_code_info().SerializeAsString(),
            plain.source_code_info().SerializeAsString());
}

// Standard options end up in the typed accessors, whether set directly on the element or, as with
// features.field_presence, through a nested message.
TEST_F(OptionsTest, StandardOptionsAndFeaturesBecomeTypedFields) {
  FileDescriptorProto file = File("ed.proto", "ed", "editions");
  file.set_edition(EDITION_2023);
  file.add_dependency(kDescriptorFile);
  DescriptorProto* message = AddMessage(&file, "M");
  FieldDescriptorProto* field = AddField(message, "f", 1);
  AddOption(field->mutable_options(), "deprecated")->set_identifier_value("true");
  // Edition 2023 gives singular scalar fields explicit presence by default, so the has_presence()
  // check below turns false only if this feature was really applied.
  AddOption(field->mutable_options(), "features.field_presence")->set_identifier_value("IMPLICIT");
  AddOption(file.mutable_options(), "optimize_for")->set_identifier_value("CODE_SIZE");
  const FileDescriptor* built = Build(file);
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  const FieldDescriptor* f = built->message_type(0)->field(0);
  EXPECT_TRUE(f->options().deprecated());
  // Also covers the features option: neither of the field's two options may remain in
  // uninterpreted form.
  EXPECT_EQ(f->options().uninterpreted_option_size(), 0);
  EXPECT_EQ(f->features().field_presence(), FeatureSet::IMPLICIT);
  EXPECT_FALSE(f->has_presence());
  EXPECT_EQ(built->options().optimize_for(), FileOptions::CODE_SIZE);
}

// Uses no fixture, since OptionsTest builds the schema into its own pool. Here the pool is layered
// over the generated one, and the import of the schema is resolved from there.
TEST(GeneratedOptionsTypesTest, EnumValuesOfTheGeneratedPoolAreFoundInTheirEnum) {
  // Over the generated pool, the options types are the compiled ones.
  DescriptorPool pool(DescriptorPool::generated_pool());
  CollectingErrorCollector errors;
  FileDescriptorProto good = File("g.proto", "g");
  good.add_dependency(kDescriptorFile);
  AddOption(good.mutable_options(), "optimize_for")->set_identifier_value("CODE_SIZE");
  const FileDescriptor* built = pool.BuildFileCollectingErrors(good, &errors);
  ASSERT_NE(built, nullptr) << errors.errors()[0];
  EXPECT_EQ(built->options().optimize_for(), FileOptions::CODE_SIZE);

  FileDescriptorProto bad = File("h.proto", "h");
  bad.add_dependency(kDescriptorFile);
  // An identifier that OptimizeMode lacks. The error expected below has no remark about a sibling
  // type, in contrast to the EnumSiblingValue case.
  AddOption(bad.mutable_options(), "optimize_for")->set_identifier_value("JS_STRING");
  EXPECT_EQ(pool.BuildFileCollectingErrors(bad, &errors), nullptr);
  EXPECT_THAT(errors.errors(),
              ElementsAre("h.proto: h.proto [OPTION_VALUE] Enum type "
                          "\"tessera.FileOptions.OptimizeMode\" has no value named \"JS_STRING\" "
                          "for option \"tessera.FileOptions.optimize_for\"."));
}

// Mixes three options that cannot be resolved with one that can. The former must be kept without
// any error, the latter interpreted as usual.
TEST_F(OptionsTest, UnknownOptionsStayAsWrittenInLenientPools) {
  DescriptorPool lenient;
  // Set before anything is built, so that it applies to every file of this pool.
  lenient.AllowUnknownDependencies();
  // The fixture's pool plays no part here, so this one needs its own copy of the schema. Errors
  // still go to the shared collector, and the emptiness check below therefore covers the fixture's
  // setup as well.
  ASSERT_NE(lenient.BuildFileCollectingErrors(DescriptorSchema(), &errors_), nullptr);
  FileDescriptorProto file = File("u.proto", "u");
  file.add_dependency(kDescriptorFile);
  AddOption(file.mutable_options(), "(missing.ext)")->set_positive_int_value(1);
  AddOption(file.mutable_options(), "java_package")->set_string_value("kept.too");
  AddOption(file.mutable_options(), "no_such_field")->set_identifier_value("x");
  AddOption(file.mutable_options(), "(other).sub")->set_positive_int_value(2);
  const FileDescriptor* built = lenient.BuildFileCollectingErrors(file, &errors_);
  ASSERT_NE(built, nullptr);
  EXPECT_THAT(errors_.errors(), IsEmpty());
  EXPECT_EQ(built->options().java_package(), "kept.too");
  // Both the unknown extension and the unknown plain field, in their order.
  std::vector<std::string> kept;
  for (const UninterpretedOption& option : built->options().uninterpreted_option()) {
    kept.push_back(option.name(0).name_part());
  }
  // java_package has left the list, which closes up: no_such_field was written third but is now at
  // index 1. Only the first name part is collected, so "(other).sub" shows as "other".
  EXPECT_THAT(kept, ElementsAre("missing.ext", "no_such_field", "other"));
  // The value has to be kept along with the name.
  EXPECT_EQ(built->options().uninterpreted_option(1).identifier_value(), "x");
}

// First lets a single bad option on a oneof sink the whole file, then sets valid options on an
// enum, an enum value, a service, a method and an extension range.
TEST_F(OptionsTest, OptionsOfEveryKindOfElement) {
  FileDescriptorProto file = OptionsFile();
  DescriptorProto* message = AddMessage(&file, "Holder");
  FieldDescriptorProto* field = AddField(message, "f", 1);
  AddOption(field->mutable_options(), "packed")->set_identifier_value("false");
  message->add_oneof_decl()->set_name("o");
  FieldDescriptorProto* member = AddField(message, "g", 2);
  // Puts the field into the oneof; a oneof without members would be an error of its own and spoil
  // the single expected report.
  member->set_oneof_index(0);
  AddOption(message->mutable_oneof_decl(0)->mutable_options(), "uninterpreted_option")
      ->set_positive_int_value(1);
  EXPECT_EQ(Build(file), nullptr);
  EXPECT_THAT(errors_.errors(),
              ElementsAre("opts.proto: pkg.Holder.o [OPTION_NAME] Option must not use reserved "
                          "name \"uninterpreted_option\"."));

  // The collector still holds the expected error from the first build.
  errors_.Clear();
  // The failed file left nothing behind: the same declarations build again.
  FileDescriptorProto second = OptionsFile();
  // Only the file name differs. The names in package pkg are the same as before, so any symbol
  // left over from the failed build would now be reported as a duplicate.
  second.set_name("second.proto");
  EnumDescriptorProto* e = AddEnum(&second, "E", {{"E0", 0}});
  AddOption(e->mutable_options(), "deprecated")->set_identifier_value("true");
  AddOption(e->mutable_value(0)->mutable_options(), "deprecated")->set_identifier_value("true");
  ServiceDescriptorProto* service = second.add_service();
  service->set_name("S");
  AddOption(service->mutable_options(), "deprecated")->set_identifier_value("true");
  MethodDescriptorProto* method = service->add_method();
  method->set_name("M");
  method->set_input_type(".pkg.Sub");
  method->set_output_type(".pkg.Sub");
  AddOption(method->mutable_options(), "idempotency_level")->set_identifier_value("IDEMPOTENT");
  // Message 0 is Sub, whose fields 1 and 2 lie outside this range.
  DescriptorProto_ExtensionRange* range = AddExtensionRange(second.mutable_message_type(0), 10, 20);
  AddOption(range->mutable_options(), "verification")->set_identifier_value("UNVERIFIED");
  const FileDescriptor* built = Build(second);
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  // Index 2 because Color and Shape, declared by OptionsFile(), come first.
  EXPECT_TRUE(built->enum_type(2)->options().deprecated());
  EXPECT_TRUE(built->enum_type(2)->value(0)->options().deprecated());
  EXPECT_TRUE(built->service(0)->options().deprecated());
  EXPECT_EQ(built->service(0)->method(0)->options().idempotency_level(), MethodOptions::IDEMPOTENT);
  EXPECT_EQ(built->message_type(0)->extension_range(0)->options().verification(),
            ExtensionRangeOptions::UNVERIFIED);
}

TEST_F(OptionsTest, AggregateValuesAreParsedAsText) {
  FileDescriptorProto file = OptionsFile();
  FileOptions* options = file.mutable_options();
  // Fills the whole message at once, with an extension named in brackets. This gives one record,
  // unlike the separate records of nested options: 0a 02 08 05 for sub, 10 02 for x, and a0 06 03
  // for the extension, as 100 << 3 is 800, or a0 06 as a varint.
  AddOption(options, "(msg)")->set_aggregate_value("sub { leaf: 5 } x: 2 [pkg.msg_ext]: 3");
  AddOption(options, "(grpext)")->set_aggregate_value("z: 7");
  // For a repeated message, each aggregate value adds one element, so the second does not count as
  // setting the option twice.
  AddOption(options, "(msgs)")->set_aggregate_value("x: 1");
  AddOption(options, "(msgs)")->set_aggregate_value("x: 2");
  // The bracketed type URL asks for expansion: the inner text is parsed as pkg.Sub and serialized
  // into the value field (08 01), with the URL itself, 24 (hex 18) bytes long, in type_url.
  AddOption(options, "(any)")->set_aggregate_value("[type.vandrel.com/pkg.Sub] { leaf: 1 }");
  const FileDescriptor* built = Build(file);
  ASSERT_NE(built, nullptr) << errors_.errors()[0];
  // Records follow the order in which the options were written, not their numbers, so 1019 comes
  // before 1018.
  EXPECT_THAT(Records(built->options().unknown_fields()),
              ElementsAre("1016:bytes:\\n\\x02\\x08\\x05\\x10\\x02\\xa0\\x06\\x03",
                          "1019:group:1:varint:7", "1018:bytes:\\x10\\x01", "1018:bytes:\\x10\\x02",
                          "1020:bytes:\\n\\x18type.vandrel.com/pkg.Sub\\x12\\x02\\x08\\x01"));
}

TEST_F(OptionsTest, AggregateValueErrors) {
  struct Case {
    std::string option;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{
           {"(msg)", "x: 1 y: 2"},
           // Only the two accepted type-URL prefixes are looked up.
           {"(any)", "[type.other.com/pkg.Sub] { leaf: 1 }"},
       }) {
    SCOPED_TRACE(c.value);
    // Every case reuses the fixture's pool and file name. That works because each build here fails
    // and leaves no file behind, but the old reports have to go.
    errors_.Clear();
    FileDescriptorProto file = OptionsFile();
    AddOption(file.mutable_options(), c.option)->set_aggregate_value(c.value);
    EXPECT_EQ(Build(file), nullptr);
    ASSERT_EQ(errors_.errors().size(), 1u);
    // Checks only the start of the report, since the parser's own text differs by case. The prefix
    // names the option without its parentheses, which the substr() strips.
    EXPECT_THAT(errors_.errors()[0],
                ::testing::StartsWith(keel::StrCat(
                    "opts.proto: opts.proto [OPTION_VALUE] Error while parsing option value for \"",
                    c.option.substr(1, c.option.size() - 2), "\": ")));
  }
}

// A parse may raise several errors, yet the option must produce one report, with the texts joined
// by "; " in the order they arose.
TEST_F(OptionsTest, AggregateParserErrorsAreJoinedInOneReport) {
  struct Case {
    std::string value;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"x: 1 y: 2", "Message type \"pkg.Msg\" has no field named \"y\"."},
           // A tokenizer error, then the parser's own.
           {"x: 1 \x01 x: 2",
            "Invalid control characters encountered in text.; Non-repeated field \"x\" is "
            "specified multiple times."},
           {"x: \"abc", "Unexpected end of string.; Expected integer, got: \"abc"},
       }) {
    SCOPED_TRACE(c.value);
    errors_.Clear();
    FileDescriptorProto file = OptionsFile();
    AddOption(file.mutable_options(), "(msg)")->set_aggregate_value(c.value);
    EXPECT_EQ(Build(file), nullptr);
    // ElementsAre with one entry also proves that the parser's errors did not come through as
    // separate reports.
    EXPECT_THAT(errors_.errors(),
                ElementsAre(keel::StrCat("opts.proto: opts.proto [OPTION_VALUE] Error while "
                                         "parsing option value for \"msg\": ",
                                         c.text)));
  }
}

TEST_F(OptionsTest, AggregateValuesNestAtMostAHundredDeep) {
  // For a depth of 2 this gives "child { child { } } ": an innermost empty message inside the
  // requested number of child levels.
  auto nested = [](int depth) {
    std::string value;
    for (int i = 0; i < depth; ++i) value += "child { ";
    for (int i = 0; i < depth; ++i) value += "} ";
    return value;
  };
  // The last depth allowed, the first one refused, and one far beyond the limit that must be
  // turned away with the same error.
  for (int depth : {100, 101, 5000}) {
    SCOPED_TRACE(depth);
    // A new pool for each depth, because the build at depth 100 succeeds and its file would
    // otherwise still be there when the next one of the same name is built.
    DescriptorPool pool;
    CollectingErrorCollector errors;
    ASSERT_NE(pool.BuildFileCollectingErrors(DescriptorSchema(), &errors), nullptr);
    ASSERT_NE(pool.BuildFileCollectingErrors(AnyFile(), &errors), nullptr);
    FileDescriptorProto file = OptionsFile();
    AddOption(file.mutable_options(), "(node)")->set_aggregate_value(nested(depth));
    const FileDescriptor* built = pool.BuildFileCollectingErrors(file, &errors);
    if (depth == 100) {
      ASSERT_NE(built, nullptr);
      EXPECT_THAT(errors.errors(), IsEmpty());
      // Each level is one length-delimited record (field 1) around the next.
      std::string expected;
      // Builds the expected bytes from the innermost level outwards: the first pass gives 0a 00,
      // the second 0a 02 0a 00.
      for (int i = 0; i < depth; ++i) {
        std::string level = "\x0a";
        // Writes the length as a varint, seven bits at a time with the low bits first. The exit
        // test sits at the end of the body so that a length of 0 still writes its one byte. After
        // 64 levels the content is 128 bytes long, so from the 65th on the length takes two bytes,
        // 80 01 to begin with.
        for (size_t n = expected.size();; n >>= 7) {
          level += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
          if (n < 0x80) break;
        }
        expected = level + expected;
      }
      // Guards the access to field 0 on the next line, and shows that the whole nest is a single
      // record.
      ASSERT_EQ(built->options().unknown_fields().field_count(), 1);
      EXPECT_EQ(built->options().unknown_fields().field(0).length_delimited(), expected);
    } else {
      EXPECT_EQ(built, nullptr);
      EXPECT_THAT(errors.errors(),
                  ElementsAre("opts.proto: opts.proto [OPTION_VALUE] Error while parsing option "
                              "value for \"node\": Message is too deep, the parser exceeded the "
                              "configured recursion limit of 100."));
    }
  }
}

}  // namespace
}  // namespace tessera
