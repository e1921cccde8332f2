// The builder's reports on bad schema files: each text, element, location
// and order, the rollback of a failed file, and the log without a
// collector.
#include "tessera/descriptor/descriptor_builder.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/descriptor_internal.h"
#include "tessera/descriptor/descriptor_test_util.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {

// Reaches the pool's tables.
class DescriptorPoolTestPeer {
 public:
  static DescriptorPool::Tables& Tables(DescriptorPool& pool) { return *pool.tables_; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace testing_util;  // NOLINT

using FDP = FieldDescriptorProto;

std::string WithNul(std::string_view before, std::string_view after) {
  std::string s(before);
  s.push_back('\0');
  s.append(after);
  return s;
}

struct BadFileCase {
  std::string name;
  // Files built first (each must build), then the file under test.
  std::function<std::vector<FileDescriptorProto>()> files;
  std::vector<std::string> errors;
  std::function<void(DescriptorPool&)> configure = nullptr;
};

std::vector<BadFileCase> BadFileCases() {
  std::vector<BadFileCase> cases;
  auto one = [](FileDescriptorProto f) { return std::vector<FileDescriptorProto>{std::move(f)}; };

  // Names, symbols and packages.
  cases.push_back({"UndefinedType",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddField(AddMessage(&a, "Foo"), "bar", 1, FDP::TYPE_MESSAGE,
                              FDP::LABEL_OPTIONAL, "Bar");
                     return one(a);
                   },
                   {"a.proto: pkg.Foo.bar [TYPE] \"Bar\" is not defined."}});
  cases.push_back(
      {"DefinedOnlyInAFileNotImported",
       [] {
         FileDescriptorProto b = File("b.proto", "pkg");
         AddMessage(&b, "Bar");
         FileDescriptorProto a = File("a.proto", "pkg");
         AddField(AddMessage(&a, "Foo"), "bar", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "Bar");
         return std::vector<FileDescriptorProto>{b, a};
       },
       {"a.proto: pkg.Foo.bar [TYPE] \"pkg.Bar\" seems to be defined in \"b.proto\", which is not "
        "imported by \"a.proto\".  To use it here, please add the necessary import."}});
  cases.push_back(
      {"CompoundNameBindsItsFirstPartInnermost",
       [one] {
         FileDescriptorProto a = File("a.proto", "pkg");
         DescriptorProto* foo = AddMessage(&a, "Foo");
         AddNested(foo, "Q");
         AddField(foo, "bar", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "Q.R");
         AddNested(AddMessage(&a, "Q"), "R");
         return one(a);
       },
       {"a.proto: pkg.Foo.bar [TYPE] \"Q.R\" is resolved to \"pkg.Foo.Q.R\", which is not "
        "defined. The innermost scope is searched first in name resolution. Consider using a "
        "leading '.'(i.e., \".Q.R\") to start from the outermost scope."}});
  cases.push_back({"NulInASymbolName",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddMessage(&a, WithNul("A", "B"));
                     return one(a);
                   },
                   {"a.proto: " + WithNul("pkg.A", "B") + " [NAME] \"" + WithNul("A", "B") +
                        "\" is not a valid identifier.",
                    "a.proto: " + WithNul("pkg.A", "B") + " [NAME] \"" + WithNul("pkg.A", "B") +
                        "\" contains null character."}});
  cases.push_back(
      {"SymbolOfAnotherFile",
       [] {
         FileDescriptorProto b = File("b.proto", "pkg");
         AddMessage(&b, "Foo");
         FileDescriptorProto a = File("a.proto", "pkg");
         AddMessage(&a, "Foo");
         return std::vector<FileDescriptorProto>{b, a};
       },
       {"a.proto: pkg.Foo [NAME] \"pkg.Foo\" is already defined in file \"b.proto\"."}});
  cases.push_back({"SymbolTwiceInAPackage",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddMessage(&a, "Foo");
                     AddMessage(&a, "Foo");
                     return one(a);
                   },
                   {"a.proto: pkg.Foo [NAME] \"Foo\" is already defined in \"pkg\"."}});
  cases.push_back({"SymbolTwiceWithoutPackage",
                   [one] {
                     FileDescriptorProto a = File("a.proto");
                     AddMessage(&a, "Foo");
                     AddMessage(&a, "Foo");
                     return one(a);
                   },
                   {"a.proto: Foo [NAME] \"Foo\" is already defined."}});
  cases.push_back({"NulInThePackage",
                   [one] { return one(File("a.proto", WithNul("a", "b"))); },
                   {"a.proto: " + WithNul("a", "b") + " [NAME] \"" + WithNul("a", "b") +
                    "\" contains null character."}});
  cases.push_back({"PackageNamedAfterAMessage",
                   [] {
                     FileDescriptorProto b = File("b.proto");
                     AddMessage(&b, "foo");
                     return std::vector<FileDescriptorProto>{b, File("a.proto", "foo.bar")};
                   },
                   {"a.proto: foo [NAME] \"foo\" is already defined (as something other than a "
                    "package) in file \"b.proto\"."}});
  cases.push_back({"MissingName",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddMessage(&a, "");
                     return one(a);
                   },
                   {"a.proto: pkg. [NAME] Missing name."}});
  cases.push_back({"PackageComponentWithAHyphen",
                   [one] { return one(File("a.proto", "a.b-c.d")); },
                   {"a.proto: a.b-c [NAME] \"b-c\" is not a valid identifier."}});
  cases.push_back({"EmptyPackageComponent",
                   [one] { return one(File("a.proto", "a..b")); },
                   {"a.proto: a. [NAME] Missing name."}});
  cases.push_back({"MessageNameWithAHyphen",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddMessage(&a, "A-B-C");
                     return one(a);
                   },
                   {"a.proto: pkg.A-B-C [NAME] \"A-B-C\" is not a valid identifier."}});

  // File level.
  cases.push_back({"ImportListedTwice",
                   [] {
                     FileDescriptorProto a = File("a.proto");
                     a.add_dependency("b.proto");
                     a.add_dependency("b.proto");
                     return std::vector<FileDescriptorProto>{File("b.proto"), a};
                   },
                   {"a.proto: b.proto [IMPORT] Import \"b.proto\" was listed twice."}});
  cases.push_back({"ImportNotLoaded",
                   [one] {
                     FileDescriptorProto a = File("a.proto");
                     a.add_dependency("missing.proto");
                     return one(a);
                   },
                   {"a.proto: missing.proto [IMPORT] Import \"missing.proto\" has not been "
                    "loaded."}});
  cases.push_back({"MissingWeakImportWhenWeakImportsAreEnforced",
                   [one] {
                     FileDescriptorProto a = File("a.proto");
                     a.add_dependency("missing.proto");
                     a.add_weak_dependency(0);
                     return one(a);
                   },
                   {"a.proto: missing.proto [IMPORT] Import \"missing.proto\" has not been "
                    "loaded.",
                    "a.proto: weak [IMPORT] To use weak fields in tessera2 C++ API, an explicit "
                    "dependency to net/tessera/proto/empty.proto must be added."},
                   [](DescriptorPool& pool) { pool.EnforceWeakDependencies(true); }});
  cases.push_back({"NulInTheFileName",
                   [one] { return one(File(WithNul("a", ".proto"))); },
                   {WithNul("a", ".proto") + ": " + WithNul("a", ".proto") + " [NAME] \"" +
                    WithNul("a", ".proto") + "\" contains null character."}});
  cases.push_back({"UnrecognizedSyntax",
                   [one] { return one(File("a.proto", "", "proto4")); },
                   {"a.proto: a.proto [OTHER] Unrecognized syntax: proto4",
                    "a.proto: a.proto [EDITIONS] Edition UNKNOWN is earlier than the minimum "
                    "supported edition TESSERA2"}});
  cases.push_back({"PackageOf512Characters",
                   [one] { return one(File("a.proto", std::string(512, 'a'))); },
                   {"a.proto: " + std::string(512, 'a') + " [NAME] Package name is too long"}});
  cases.push_back({"PackageOf101Dots",
                   [one] {
                     std::string package = "a";
                     for (int i = 0; i < 101; ++i) package += ".a";
                     return one(File("a.proto", package));
                   },
                   {[] {
                     std::string package = "a";
                     for (int i = 0; i < 101; ++i) package += ".a";
                     return "a.proto: " + package + " [NAME] Exceeds Maximum Package Depth";
                   }()}});
  cases.push_back({"InvalidPublicAndWeakIndexes",
                   [one] {
                     FileDescriptorProto a = File("a.proto");
                     a.add_public_dependency(0);
                     a.add_weak_dependency(-1);
                     return one(a);
                   },
                   {"a.proto: a.proto [OTHER] Invalid public dependency index.",
                    "a.proto: a.proto [OTHER] Invalid weak dependency index."}});
  cases.push_back({"MissingFileName",
                   [one] { return one(FileDescriptorProto()); },
                   {":  [OTHER] Missing field: FileDescriptorProto.name."}});

  // Fields and numbers.
  for (int number : {0, -1}) {
    cases.push_back({"FieldNumber" + std::to_string(number < 0 ? 1000 + number : number),
                     [one, number] {
                       FileDescriptorProto a = File("a.proto", "pkg");
                       AddField(AddMessage(&a, "M"), "f", number);
                       return one(a);
                     },
                     {"a.proto: pkg.M.f [NUMBER] Field numbers must be positive integers.",
                      "a.proto: pkg.M [NUMBER] Suggested field numbers for pkg.M: 1"}});
  }
  cases.push_back({"FieldNumberAboveTheLargest",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddField(AddMessage(&a, "M"), "f", 536870912);
                     return one(a);
                   },
                   {"a.proto: pkg.M.f [NUMBER] Field numbers cannot be greater than 536870911.",
                    "a.proto: pkg.M [NUMBER] Suggested field numbers for pkg.M: 1"}});
  cases.push_back({"SuggestionsSkipUsedNumbers",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "P");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddField(m, "a", 0);
                     AddField(m, "b", 1);
                     AddField(m, "c", 2);
                     return one(a);
                   },
                   {"a.proto: P.M.a [NUMBER] Field numbers must be positive integers.",
                    "a.proto: P.M [NUMBER] Suggested field numbers for P.M: 3"}});
  cases.push_back({"AtMostThreeSuggestions",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "P");
                     DescriptorProto* m = AddMessage(&a, "M");
                     for (int i = 0; i < 5; ++i) AddField(m, "f" + std::to_string(i), -i);
                     AddField(m, "g", 2);
                     return one(a);
                   },
                   [] {
                     std::vector<std::string> errors;
                     for (int i = 0; i < 5; ++i) {
                       errors.push_back("a.proto: P.M.f" + std::to_string(i) +
                                        " [NUMBER] Field numbers must be positive integers.");
                     }
                     errors.push_back(
                         "a.proto: P.M [NUMBER] Suggested field numbers for P.M: 1, 3, 4");
                     return errors;
                   }()});
  cases.push_back({"ExtensionOutsideTheExtendeesRanges",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddExtensionRange(AddMessage(&a, "M"), 1000, 536870912);
                     AddExtension(&a, "ok", 536870911, ".pkg.M");
                     AddExtension(&a, "big", 536870912, ".pkg.M");
                     return one(a);
                   },
                   {"a.proto: pkg.big [NUMBER] \"pkg.M\" does not declare 536870912 as an "
                    "extension number."}});
  cases.push_back({"ExtendeeThatIsAnEnum",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddEnum(&a, "E", {{"E0", 0}});
                     AddExtension(&a, "x", 5, "E");
                     return one(a);
                   },
                   {"a.proto: pkg.x [EXTENDEE] \"E\" is not a message type."}});
  cases.push_back({"ExtensionWithoutExtendeeAndFieldWithOne",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddField(m, "f", 1)->set_extendee(".pkg.M");
                     AddExtension(&a, "x", 5, "")->clear_extendee();
                     return one(a);
                   },
                   {"a.proto: pkg.M.f [EXTENDEE] FieldDescriptorProto.extendee set for "
                    "non-extension field.",
                    "a.proto: pkg.x [EXTENDEE] FieldDescriptorProto.extendee not set for extension "
                    "field.",
                    "a.proto: pkg.M.f [NUMBER] \"pkg.M\" does not declare 1 as an extension "
                    "number."}});
  cases.push_back({"RequiredExtensionAndRequiredInOneof",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddExtensionRange(m, 10, 20);
                     m->add_oneof_decl()->set_name("o");
                     AddField(m, "f", 1, FDP::TYPE_INT32, FDP::LABEL_REQUIRED)->set_oneof_index(0);
                     AddExtension(&a, "x", 10, ".pkg.M")->set_label(FDP::LABEL_REQUIRED);
                     return one(a);
                   },
                   {"a.proto: pkg.x [TYPE] The extension pkg.x cannot be required.",
                    "a.proto: pkg.M.f [NAME] Fields of oneofs must themselves have label "
                    "LABEL_OPTIONAL."}});
  cases.push_back({"DuplicateFieldNumbers",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddField(m, "a", 1);
                     AddField(m, "b", 1);
                     AddField(m, "c", 7);
                     AddField(m, "d", 7);
                     return one(a);
                   },
                   {"a.proto: pkg.M.b [NUMBER] Field number 1 has already been used in \"pkg.M\" "
                    "by field \"a\".",
                    "a.proto: pkg.M.d [NUMBER] Field number 7 has already been used in \"pkg.M\" "
                    "by field \"c\"."}});
  cases.push_back({"OneofIndexes",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddExtensionRange(m, 10, 20);
                     m->add_oneof_decl()->set_name("o1");
                     m->add_oneof_decl()->set_name("o2");
                     AddField(m, "a", 1)->set_oneof_index(0);
                     AddField(m, "b", 2)->set_oneof_index(2);
                     AddExtension(&a, "x", 10, ".pkg.M")->set_oneof_index(0);
                     return one(a);
                   },
                   {"a.proto: pkg.M.b [TYPE] FieldDescriptorProto.oneof_index 2 is out of range "
                    "for type \"M\".",
                    "a.proto: pkg.x [TYPE] FieldDescriptorProto.oneof_index should not be set for "
                    "extensions.",
                    "a.proto: pkg.M.o2 [NAME] Oneof must have at least one field."}});
  cases.push_back({"OneofMembersOutOfOrder",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     m->add_oneof_decl()->set_name("o");
                     AddField(m, "a", 1)->set_oneof_index(0);
                     AddField(m, "b", 2);
                     AddField(m, "c", 3)->set_oneof_index(0);
                     return one(a);
                   },
                   {"a.proto: pkg.M.b [TYPE] Fields in the same oneof must be defined "
                    "consecutively. \"b\" cannot be defined before the completion of the \"o\" "
                    "oneof definition."}});
  cases.push_back({"SyntheticOneofBeforeARealOne",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg", "tessera3");
                     DescriptorProto* m = AddMessage(&a, "M");
                     m->add_oneof_decl()->set_name("_a");
                     m->add_oneof_decl()->set_name("real");
                     FieldDescriptorProto* f = AddField(m, "a", 1);
                     f->set_oneof_index(0);
                     f->set_tessera3_optional(true);
                     AddField(m, "b", 2)->set_oneof_index(1);
                     AddField(m, "c", 3)->set_tessera3_optional(true);
                     return one(a);
                   },
                   {"a.proto: pkg.M [OTHER] Fields with tessera3_optional set must be a member of "
                    "a one-field oneof",
                    "a.proto: pkg.M [OTHER] Synthetic oneofs must be after all other oneofs"}});
  cases.push_back({"Tessera3OptionalOutsideTessera3",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     m->add_oneof_decl()->set_name("_a");
                     FieldDescriptorProto* f = AddField(m, "a", 1);
                     f->set_oneof_index(0);
                     f->set_tessera3_optional(true);
                     return one(a);
                   },
                   {"a.proto: pkg.M.a [TYPE] The [tessera3_optional=true] option may only be set "
                    "on tessera3fields, not pkg.M.a"}});

  // Default values.
  struct DefaultCase {
    const char* name;
    FDP::Type type;
    const char* text;
    const char* error;
  };
  const DefaultCase defaults[] = {
      {"TrailingBlank", FDP::TYPE_INT32, "12 ", "Couldn't parse default value \"12 \"."},
      {"LeadingPlusOnADouble", FDP::TYPE_DOUBLE, "+1.5", "Couldn't parse default value \"+1.5\"."},
      {"EmptyDouble", FDP::TYPE_DOUBLE, "", "Couldn't parse default value \"\"."},
      {"Int32OutOfRange", FDP::TYPE_INT32, "3000000000",
       "Couldn't parse default value \"3000000000\"."},
      {"Int32BelowRange", FDP::TYPE_SINT32, "-2147483649",
       "Couldn't parse default value \"-2147483649\"."},
      {"NegativeUint32", FDP::TYPE_UINT32, "-1", "Couldn't parse default value \"-1\"."},
      {"Uint64OutOfRange", FDP::TYPE_FIXED64, "18446744073709551616",
       "Couldn't parse default value \"18446744073709551616\"."},
      {"HexWithoutDigits", FDP::TYPE_INT64, "0x", "Couldn't parse default value \"0x\"."},
      {"OctalWithAnEight", FDP::TYPE_INT64, "08", "Couldn't parse default value \"08\"."},
      {"CapitalTrue", FDP::TYPE_BOOL, "True", "Boolean default must be true or false."},
      {"BadEscape", FDP::TYPE_BYTES, "\\q", "Invalid escaping in default value."},
      {"MessageDefault", FDP::TYPE_MESSAGE, "x", "Messages can't have default values."},
  };
  for (const DefaultCase& d : defaults) {
    cases.push_back({std::string("Default") + d.name,
                     [one, d] {
                       FileDescriptorProto a = File("a.proto", "pkg");
                       DescriptorProto* m = AddMessage(&a, "M");
                       FieldDescriptorProto* f = AddField(m, "f", 1, d.type);
                       if (d.type == FDP::TYPE_MESSAGE) f->set_type_name("M");
                       f->set_default_value(d.text);
                       return one(a);
                     },
                     {std::string("a.proto: pkg.M.f [DEFAULT_VALUE] ") + d.error}});
  }
  cases.push_back({"RepeatedFieldWithABadDefault",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddField(AddMessage(&a, "M"), "f", 1, FDP::TYPE_INT32, FDP::LABEL_REPEATED)
                         ->set_default_value("abc");
                     return one(a);
                   },
                   {"a.proto: pkg.M.f [DEFAULT_VALUE] Repeated fields can't have default values.",
                    "a.proto: pkg.M.f [DEFAULT_VALUE] Couldn't parse default value \"abc\"."}});
  cases.push_back(
      {"EnumDefaults",
       [one] {
         FileDescriptorProto a = File("a.proto", "pkg");
         DescriptorProto* m = AddMessage(&a, "M");
         AddEnum(&a, "E", {{"A", 0}, {"B", 1}});
         AddEnum(&a, "F", {{"C", 0}});
         AddField(m, "one", 1, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, "E")->set_default_value("1");
         AddField(m, "other", 2, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, "E")->set_default_value("C");
         AddTypeNameField(m, "bad", 3, "Unknown")->set_default_value("A");
         return one(a);
       },
       {"a.proto: pkg.M.one [DEFAULT_VALUE] Default value for an enum field must be "
        "an identifier.",
        "a.proto: pkg.M.other [DEFAULT_VALUE] Enum type \"pkg.E\" has no value named "
        "\"C\".",
        "a.proto: pkg.M.bad [TYPE] \"Unknown\" is not defined."}});
  cases.push_back({"TypeNamesOfTheWrongKind",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddEnum(&a, "E", {{"A", 0}});
                     AddField(m, "a", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "E");
                     AddField(m, "b", 2, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, "M");
                     AddField(m, "c", 3, FDP::TYPE_INT32, FDP::LABEL_OPTIONAL, "M");
                     AddField(m, "d", 4, FDP::TYPE_MESSAGE);
                     AddTypeNameField(m, "e", 5, "A");
                     return one(a);
                   },
                   {"a.proto: pkg.M.a [TYPE] \"E\" is not a message type.",
                    "a.proto: pkg.M.b [TYPE] \"M\" is not an enum type.",
                    "a.proto: pkg.M.c [TYPE] Field with primitive type has type_name.",
                    "a.proto: pkg.M.d [TYPE] Field with message or enum type missing type_name.",
                    "a.proto: pkg.M.e [TYPE] \"A\" is not defined."}});

  // Messages and ranges.
  cases.push_back({"ThirtyTwoLevelsOfNesting",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p");
                     DescriptorProto* m = AddMessage(&a, "M0");
                     for (int i = 1; i < 32; ++i) m = AddNested(m, "M" + std::to_string(i));
                     return one(a);
                   },
                   {[] {
                     std::string name = "p";
                     for (int i = 0; i < 32; ++i) name += ".M" + std::to_string(i);
                     return "a.proto: " + name +
                            " [OTHER] Reached maximum recursion limit for nested messages.";
                   }()}});
  cases.push_back({"OverlappingReservedAndExtensionRanges",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     for (auto [start, end] : {std::pair{1, 5}, {3, 7}, {5, 9}}) {
                       DescriptorProto_ReservedRange* r = m->add_reserved_range();
                       r->set_start(start);
                       r->set_end(end);
                     }
                     AddExtensionRange(m, 100, 200);
                     AddExtensionRange(m, 150, 250);
                     AddExtensionRange(m, 8, 20);
                     m->add_reserved_name("x");
                     m->add_reserved_name("x");
                     AddField(m, "x", 4);
                     AddField(m, "y", 120);
                     return one(a);
                   },
                   {"a.proto: pkg.M [NUMBER] Reserved range 3 to 6 overlaps with already-defined "
                    "range 1 to 4.",
                    "a.proto: pkg.M [NUMBER] Reserved range 5 to 8 overlaps with already-defined "
                    "range 3 to 6.",
                    "a.proto: x [NAME] Field name \"x\" is reserved multiple times.",
                    "a.proto: pkg.M.x [NUMBER] Field \"x\" uses reserved number 4.",
                    "a.proto: pkg.M.x [NUMBER] Field \"x\" uses reserved number 4.",
                    "a.proto: pkg.M.x [NAME] Field name \"x\" is reserved.",
                    "a.proto: pkg.M.y [NUMBER] Extension range 100 to 199 includes field \"y\" "
                    "(120).",
                    "a.proto: pkg.M [NUMBER] Extension range 150 to 249 overlaps with "
                    "already-defined range 100 to 199.",
                    "a.proto: pkg.M [NUMBER] Extension range 8 to 19 overlaps with reserved range "
                    "5 to 8.",
                    "a.proto: pkg.M [NUMBER] Suggested field numbers for pkg.M: 20, 21, 22"}});
  cases.push_back({"BadRangeNumbers",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddExtensionRange(m, 0, 0);
                     DescriptorProto_ReservedRange* r = m->add_reserved_range();
                     r->set_start(10);
                     r->set_end(5);
                     return one(a);
                   },
                   {"a.proto: pkg.M [NUMBER] Extension numbers must be positive integers.",
                    "a.proto: pkg.M [NUMBER] Extension range end number must be greater than start "
                    "number.",
                    "a.proto: pkg.M [NUMBER] Reserved range end number must be greater than start "
                    "number."}});

  // Enums.
  cases.push_back({"EnumValueClashingWithAnOuterSymbol",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p");
                     AddMessage(&a, "V");
                     AddEnum(&a, "E", {{"V", 0}});
                     return one(a);
                   },
                   {"a.proto: p.V [NAME] \"V\" is already defined in \"p\".",
                    "a.proto: p.V [NAME] Note that enum values use C++ scoping rules, meaning that "
                    "enum values are siblings of their type, not children of it.  Therefore, "
                    "\"V\" must be unique within \"p\", not just within \"E\"."}});
  cases.push_back({"EnumValueClashInTheGlobalScope",
                   [one] {
                     FileDescriptorProto a = File("a.proto");
                     AddMessage(&a, "V");
                     AddEnum(&a, "E", {{"V", 0}});
                     return one(a);
                   },
                   {"a.proto: V [NAME] \"V\" is already defined.",
                    "a.proto: V [NAME] Note that enum values use C++ scoping rules, meaning that "
                    "enum values are siblings of their type, not children of it.  Therefore, "
                    "\"V\" must be unique within the global scope, not just within \"E\"."}});
  cases.push_back({"EnumRangesAndNames",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p");
                     EnumDescriptorProto* e = AddEnum(&a, "E", {{"A", 0}, {"B", 3}});
                     for (auto [start, end] : {std::pair{1, 3}, {3, 5}, {4, 4}, {9, 8}}) {
                       EnumDescriptorProto_EnumReservedRange* r = e->add_reserved_range();
                       r->set_start(start);
                       r->set_end(end);
                     }
                     e->add_reserved_name("A");
                     e->add_reserved_name("A");
                     AddEnum(&a, "Empty", {});
                     return one(a);
                   },
                   {"a.proto: p.E [NUMBER] Reserved range end number must be greater than start "
                    "number.",
                    "a.proto: p.E [NUMBER] Reserved range 3 to 5 overlaps with already-defined "
                    "range 1 to 3.",
                    "a.proto: p.E [NUMBER] Reserved range 4 to 4 overlaps with already-defined "
                    "range 3 to 5.",
                    "a.proto: A [NAME] Enum value \"A\" is reserved multiple times.",
                    "a.proto: p.A [NAME] Enum value \"A\" is reserved.",
                    "a.proto: p.B [NUMBER] Enum value \"B\" uses reserved number 3.",
                    "a.proto: p.B [NUMBER] Enum value \"B\" uses reserved number 3.",
                    "a.proto: p.Empty [NAME] Enums must contain at least one value."}});

  // Services.
  cases.push_back({"MethodTypes",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p");
                     AddMessage(&a, "M");
                     AddEnum(&a, "E", {{"A", 0}});
                     ServiceDescriptorProto* s = a.add_service();
                     s->set_name("S");
                     MethodDescriptorProto* m = s->add_method();
                     m->set_name("Call");
                     m->set_input_type("E");
                     m->set_output_type("Missing");
                     return one(a);
                   },
                   {"a.proto: p.S.Call [INPUT_TYPE] \"E\" is not a message type.",
                    "a.proto: p.S.Call [OUTPUT_TYPE] \"Missing\" is not defined."}});

  // Features.
  cases.push_back({"FeaturesOutsideEditions",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p");
                     a.mutable_options()->mutable_features()->set_field_presence(
                         FeatureSet::IMPLICIT);
                     AddField(AddMessage(&a, "M"), "f", 1)
                         ->mutable_options()
                         ->mutable_features()
                         ->set_enum_type(FeatureSet::OPEN);
                     return one(a);
                   },
                   {"a.proto: a.proto [EDITIONS] Features are only valid under editions.",
                    "a.proto: f [NAME] Features are only valid under editions."}});
  cases.push_back({"FeatureThatResolvesToUnknown",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p", "editions");
                     a.set_edition(EDITION_2023);
                     AddField(AddMessage(&a, "M"), "f", 1)
                         ->mutable_options()
                         ->mutable_features()
                         ->set_field_presence(FeatureSet::FIELD_PRESENCE_UNKNOWN);
                     return one(a);
                   },
                   {"a.proto: f [NAME] Feature field `field_presence` must resolve to a known "
                    "value, found FIELD_PRESENCE_UNKNOWN"}});
  cases.push_back({"EditionOutOfRange",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "p", "editions");
                     a.set_edition(EDITION_99997_TEST_ONLY);
                     return one(a);
                   },
                   {"a.proto: a.proto [EDITIONS] Edition 99997_TEST_ONLY is later than the "
                    "maximum supported edition 2023"}});
  cases.push_back({"IncompleteUninterpretedOption",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "a.b");
                     a.mutable_options()->add_uninterpreted_option()->add_name()->set_name_part(
                         "x");
                     AddMessage(&a, "M")
                         ->mutable_options()
                         ->add_uninterpreted_option()
                         ->add_name()
                         ->set_is_extension(false);
                     return one(a);
                   },
                   {"a.proto: a.b.M.a.b.M [OPTION_NAME] Uninterpreted option is missing name or "
                    "value.",
                    "a.proto: a.b.dummy.a.proto [OPTION_NAME] Uninterpreted option is missing name "
                    "or value."}});
  // Validation of pools that do not build lazily.
  cases.push_back({"JsonNamesClashInTessera3",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg", "tessera3");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddField(m, "foo_bar", 1);
                     AddField(m, "fooBar", 2);
                     AddField(m, "a", 3)->set_json_name("x");
                     AddField(m, "x", 4);
                     AddField(m, "b", 5)->set_json_name("[b]");
                     return one(a);
                   },
                   {"a.proto: pkg.M [NAME] The default JSON name of field \"fooBar\" "
                    "(\"fooBar\") conflicts with the default JSON name of field \"foo_bar\".",
                    "a.proto: pkg.M [NAME] The default JSON name of field \"x\" (\"x\") "
                    "conflicts with the custom JSON name of field \"a\".",
                    "a.proto: pkg.M [NAME] The custom JSON name of field \"b\" (\"[b]\") is "
                    "invalid: JSON names may not start with '[' and end with ']'."}});
  cases.push_back(
      {"EnumValuesEqualWithoutTheirPrefix",
       [one] {
         FileDescriptorProto a = File("a.proto", "pkg", "tessera3");
         AddEnum(&a, "FooBar", {{"FOO_BAR_UNKNOWN", 0}, {"UNKNOWN", 1}, {"FOO_BAR", 2}});
         AddEnum(&a, "Aliased", {{"ALIASED_ONE", 0}, {"ONE", 0}})
             ->mutable_options()
             ->set_allow_alias(true);
         return one(a);
       },
       {"a.proto: pkg.UNKNOWN [NAME] Enum name UNKNOWN has the same name as "
        "FOO_BAR_UNKNOWN if you ignore case and strip out the enum name prefix (if "
        "any). (If you are using allow_alias, please assign the same numeric value to "
        "both enums.)"}});
  cases.push_back({"LiteRuntimeWithGenericServices",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     a.mutable_options()->set_optimize_for(FileOptions::LITE_RUNTIME);
                     a.mutable_options()->set_cc_generic_services(true);
                     a.add_service()->set_name("S1");
                     a.add_service()->set_name("S2");
                     return one(a);
                   },
                   {"a.proto: pkg.S1 [NAME] Files with optimize_for = LITE_RUNTIME cannot define "
                    "services unless you set both options cc_generic_services and "
                    "java_generic_services to false.",
                    "a.proto: pkg.S2 [NAME] Files with optimize_for = LITE_RUNTIME cannot define "
                    "services unless you set both options cc_generic_services and "
                    "java_generic_services to false."}});
  cases.push_back({"ExpandedMapEntryConflictsAreCheckedAfterAnError",
                   [one] {
                     FileDescriptorProto a = File("a.proto", "pkg");
                     DescriptorProto* m = AddMessage(&a, "M");
                     AddField(m, "FooEntry", 1);
                     AddNested(m, "FooEntry")->mutable_options()->set_map_entry(true);
                     return one(a);
                   },
                   {"a.proto: pkg.M.FooEntry [NAME] \"FooEntry\" is already defined in \"pkg.M\".",
                    "a.proto: pkg.M [NAME] Expanded map entry type FooEntry conflicts with an "
                    "existing field."}});
  return cases;
}

class BadFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, ReportsItsTextsAndLeavesNothingBehind) {
  const BadFileCase& c = GetParam();
  DescriptorPool pool;
  if (c.configure) c.configure(pool);
  const std::vector<FileDescriptorProto> files = c.files();
  CollectingErrorCollector errors;
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    ASSERT_NE(pool.BuildFileCollectingErrors(files[i], &errors), nullptr) << files[i].name();
  }
  ASSERT_THAT(errors.errors(), IsEmpty());
  DescriptorPool::Tables& tables = DescriptorPoolTestPeer::Tables(pool);
  const size_t symbols_before = tables.symbol_count_for_testing();
  const size_t blocks_before = tables.flat_allocation_count_for_testing();

  EXPECT_EQ(pool.BuildFileCollectingErrors(files.back(), &errors), nullptr);
  EXPECT_THAT(errors.errors(), ElementsAreArray(c.errors));
  // The failed file is rolled back entirely.
  EXPECT_EQ(tables.symbol_count_for_testing(), symbols_before);
  EXPECT_EQ(tables.flat_allocation_count_for_testing(), blocks_before);
  EXPECT_EQ(pool.FindFileByName(files.back().name()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFileTest, ::testing::ValuesIn(BadFileCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DescriptorBuilderTest, ErrorsGoToTheLogWithOneHeadingPerFile) {
  DescriptorPool pool;
  FileDescriptorProto a = File("bad.proto", "pkg");
  DescriptorProto* m = AddMessage(&a, "M");
  AddField(m, "a", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "X");
  AddField(m, "b", 2, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "Y");
  AddField(m, "c", 3, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "Z");
  FileDescriptorProto good = File("good.proto", "pkg");
  AddMessage(&good, "Fine");
  mv_testing::ScopedLogCapture capture;
  EXPECT_EQ(pool.BuildFile(a), nullptr);
  EXPECT_NE(pool.BuildFile(good), nullptr);
  EXPECT_THAT(capture.texts(),
              ElementsAre("Invalid proto descriptor for file \"bad.proto\":",
                          "  pkg.M.a: \"X\" is not defined.", "  pkg.M.b: \"Y\" is not defined.",
                          "  pkg.M.c: \"Z\" is not defined."));
}

TEST(DescriptorBuilderTest, WarningsKeepTheFileBuildable) {
  DescriptorPool pool;
  FileDescriptorProto base = File("base.proto", "pkg");
  AddExtensionRange(AddMessage(&base, "M"), 100, 200);
  FileDescriptorProto one = File("one.proto", "pkg");
  one.add_dependency("base.proto");
  AddExtension(&one, "first", 150, ".pkg.M");
  FileDescriptorProto two = File("two.proto", "pkg");
  two.add_dependency("base.proto");
  AddExtension(&two, "second", 150, ".pkg.M");
  CollectingErrorCollector errors;
  ASSERT_NE(pool.BuildFileCollectingErrors(base, &errors), nullptr);
  ASSERT_NE(pool.BuildFileCollectingErrors(one, &errors), nullptr);
  ASSERT_NE(pool.BuildFileCollectingErrors(two, &errors), nullptr);
  EXPECT_THAT(errors.errors(), IsEmpty());
  EXPECT_THAT(errors.warnings(),
              ElementsAre("two.proto: pkg.second [NUMBER] Extension number 150 has already been "
                          "used in \"pkg.M\" by extension \"pkg.first\" defined in one.proto."));
  // The pool keeps the first.
  EXPECT_EQ(pool.FindExtensionByNumber(pool.FindMessageTypeByName("pkg.M"), 150)->full_name(),
            "pkg.first");

  mv_testing::ScopedLogCapture capture;
  DescriptorPool logging_pool;
  ASSERT_NE(logging_pool.BuildFile(base), nullptr);
  ASSERT_NE(logging_pool.BuildFile(one), nullptr);
  ASSERT_NE(logging_pool.BuildFile(two), nullptr);
  EXPECT_THAT(capture.texts(),
              ElementsAre("two.proto pkg.second: Extension number 150 has already been used in "
                          "\"pkg.M\" by extension \"pkg.first\" defined in one.proto."));
}

TEST(DescriptorBuilderTest, JsonNameClashesAreWarningsUnderLegacyJson) {
  DescriptorPool pool;
  FileDescriptorProto a = File("a.proto", "pkg");  // tessera2: LEGACY_BEST_EFFORT
  DescriptorProto* m = AddMessage(&a, "M");
  AddField(m, "foo_bar", 1);
  AddField(m, "fooBar", 2);
  CollectingErrorCollector errors;
  EXPECT_NE(pool.BuildFileCollectingErrors(a, &errors), nullptr);
  EXPECT_THAT(errors.errors(), IsEmpty());
  EXPECT_THAT(errors.warnings(),
              ElementsAre("a.proto: pkg.M [NAME] The default JSON name of field \"fooBar\" "
                          "(\"fooBar\") conflicts with the default JSON name of field "
                          "\"foo_bar\"."));
  // The generated pool never validates.
  DescriptorPool lazy;
  lazy.InternalSetLazilyBuildDependencies();
  FileDescriptorProto three = a;
  three.set_name("b.proto");
  three.set_package("other");
  three.set_syntax("tessera3");
  errors.Clear();
  EXPECT_NE(lazy.BuildFileCollectingErrors(three, &errors), nullptr);
  EXPECT_THAT(errors.warnings(), IsEmpty());
}

TEST(DescriptorBuilderTest, ReofferedFilesAndDuplicateNames) {
  DescriptorPool pool;
  FileDescriptorProto a = File("a.proto", "pkg");
  AddField(AddMessage(&a, "M"), "f", 1);
  const FileDescriptor* built = pool.BuildFile(a);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(pool.BuildFile(a), built);
  // A tessera2 file written with its syntax still matches.
  a.set_syntax("tessera2");
  EXPECT_EQ(pool.BuildFile(a), built);

  FileDescriptorProto different = File("a.proto", "pkg");
  AddField(AddMessage(&different, "M"), "g", 2);
  CollectingErrorCollector errors;
  EXPECT_EQ(pool.BuildFileCollectingErrors(different, &errors), nullptr);
  EXPECT_THAT(
      errors.errors(),
      ElementsAre("a.proto: a.proto [OTHER] A file with this name is already in the pool."));
  EXPECT_EQ(pool.FindFileByName("a.proto"), built);
  EXPECT_EQ(pool.FindMessageTypeByName("pkg.M")->field(0)->name(), "f");
}

TEST(DescriptorBuilderTest, RollbackAfterAPartlyRegisteredBuildLetsACorrectedFileBuild) {
  DescriptorPool pool;
  FileDescriptorProto a = File("a.proto", "pkg.sub");
  DescriptorProto* m = AddMessage(&a, "M");
  AddField(m, "f", 1);
  AddEnum(m, "E", {{"E_A", 0}});
  AddExtensionRange(m, 10, 20);
  AddExtension(&a, "x", 10, ".pkg.sub.M");
  // The last field fails after everything above was registered.
  AddField(m, "g", 2, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "Missing");
  CollectingErrorCollector errors;
  ASSERT_EQ(pool.BuildFileCollectingErrors(a, &errors), nullptr);
  DescriptorPool::Tables& tables = DescriptorPoolTestPeer::Tables(pool);
  EXPECT_EQ(tables.symbol_count_for_testing(), 0u);
  EXPECT_EQ(tables.flat_allocation_count_for_testing(), 0u);
  for (std::string_view name : {"pkg", "pkg.sub", "pkg.sub.M", "pkg.sub.M.f", "pkg.sub.E_A"}) {
    EXPECT_EQ(pool.FindFileContainingSymbol(name), nullptr) << name;
  }

  a.mutable_message_type(0)->mutable_field(1)->set_type_name("E");
  a.mutable_message_type(0)->mutable_field(1)->set_type(FDP::TYPE_ENUM);
  errors.Clear();
  const FileDescriptor* file = pool.BuildFileCollectingErrors(a, &errors);
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors());
  const Descriptor* message = pool.FindMessageTypeByName("pkg.sub.M");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->FindFieldByName("g")->enum_type()->full_name(), "pkg.sub.M.E");
  EXPECT_EQ(pool.FindExtensionByNumber(message, 10)->name(), "x");
  EXPECT_EQ(pool.FindFileContainingSymbol("pkg.sub"), file);
  EXPECT_EQ(tables.flat_allocation_count_for_testing(), 1u);
}

// The relative lookup rules, seen through the types fields resolve to.
TEST(DescriptorBuilderTest, NamesResolveInnermostScopeFirst) {
  DescriptorPool pool;
  FileDescriptorProto a = File("a.proto", "p");
  AddMessage(&a, "N");
  DescriptorProto* m = AddMessage(&a, "M");
  AddNested(m, "N");
  AddTypeNameField(m, "inner", 1, "N");
  AddTypeNameField(m, "outer", 2, ".p.N");
  // A field X of the inner scope hides nothing from a type lookup.
  DescriptorProto* x = AddMessage(&a, "X");
  AddField(m, "X", 3);
  AddTypeNameField(m, "x", 4, "X");
  // Q.R: p.M.Q is a field, so p.Q.R is found.
  AddField(m, "Q", 5);
  AddNested(AddMessage(&a, "Q"), "R");
  AddTypeNameField(m, "qr", 6, "Q.R");
  (void)x;
  CollectingErrorCollector errors;
  ASSERT_NE(pool.BuildFileCollectingErrors(a, &errors), nullptr)
      << ::testing::PrintToString(errors.errors());
  const Descriptor* message = pool.FindMessageTypeByName("p.M");
  EXPECT_EQ(message->FindFieldByName("inner")->message_type()->full_name(), "p.M.N");
  EXPECT_EQ(message->FindFieldByName("outer")->message_type()->full_name(), "p.N");
  EXPECT_EQ(message->FindFieldByName("x")->message_type()->full_name(), "p.X");
  EXPECT_EQ(message->FindFieldByName("qr")->message_type()->full_name(), "p.Q.R");
}

TEST(DescriptorBuilderTest, PackagesAndVisibility) {
  DescriptorPool pool;
  CollectingErrorCollector errors;
  FileDescriptorProto abc = File("abc.proto", "a.b.c");
  AddMessage(&abc, "T");
  FileDescriptorProto ab = File("ab.proto", "a.b");
  AddMessage(&ab, "U");
  ASSERT_NE(pool.BuildFileCollectingErrors(abc, &errors), nullptr);
  ASSERT_NE(pool.BuildFileCollectingErrors(ab, &errors), nullptr);
  EXPECT_THAT(errors.errors(), IsEmpty());
  // Every prefix is a package, recorded by the first file that named it.
  EXPECT_EQ(pool.FindFileContainingSymbol("a")->name(), "abc.proto");
  EXPECT_EQ(pool.FindFileContainingSymbol("a.b")->name(), "abc.proto");

  // A file importing ab.proto (package a.b) may use "a.b" although the
  // table names abc.proto for it; and a symbol of a file it does not
  // import is not found when dependencies are enforced...
  FileDescriptorProto user = File("user.proto", "z");
  user.add_dependency("ab.proto");
  DescriptorProto* m = AddMessage(&user, "M");
  AddTypeNameField(m, "u", 1, "a.b.U");
  AddTypeNameField(m, "t", 2, "a.b.c.T");
  EXPECT_EQ(pool.BuildFileCollectingErrors(user, &errors), nullptr);
  EXPECT_THAT(errors.errors(),
              ElementsAre("user.proto: z.M.t [TYPE] \"a.b.c.T\" seems to be defined in "
                          "\"abc.proto\", which is not imported by \"user.proto\".  To use it "
                          "here, please add the necessary import."));

  // ...but it is when they are not.
  DescriptorPool loose;
  loose.InternalDontEnforceDependencies();
  ASSERT_NE(loose.BuildFile(abc), nullptr);
  ASSERT_NE(loose.BuildFile(ab), nullptr);
  const FileDescriptor* built = loose.BuildFile(user);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->message_type(0)->field(1)->message_type()->full_name(), "a.b.c.T");
}

TEST(DescriptorBuilderTest, MissingImportsInEachMode) {
  FileDescriptorProto a = File("a.proto", "p");
  a.add_dependency("gone.proto");
  a.add_dependency("weak.proto");
  a.add_weak_dependency(1);
  // Weak imports without tessera.Empty are refused by the tessera2 API
  // version only.
  a.mutable_options()->set_cc_api_version(1);
  AddTypeNameField(AddMessage(&a, "M"), "f", 1, ".q.Gone");

  {  // Unknown dependencies allowed: placeholders stand in.
    DescriptorPool pool;
    pool.AllowUnknownDependencies();
    CollectingErrorCollector errors;
    const FileDescriptor* file = pool.BuildFileCollectingErrors(a, &errors);
    ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors());
    EXPECT_TRUE(file->dependency(0)->is_placeholder());
    EXPECT_EQ(file->dependency(1)->name(), "weak.proto");
    const Descriptor* type = file->message_type(0)->field(0)->message_type();
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->is_placeholder());
    EXPECT_FALSE(type->is_unqualified_placeholder());
    EXPECT_EQ(type->full_name(), "q.Gone");
    EXPECT_EQ(type->file()->name(), "q.Gone.placeholder.proto");
    EXPECT_EQ(type->file()->package(), "q");
    // Placeholders are never registered.
    EXPECT_EQ(pool.FindMessageTypeByName("q.Gone"), nullptr);
    FileDescriptorProto copy;
    file->CopyTo(&copy);
    EXPECT_EQ(copy.message_type(0).field(0).type_name(), ".q.Gone");
    EXPECT_FALSE(copy.message_type(0).field(0).has_type());
  }
  {  // Only the weak import is forgiven.
    DescriptorPool pool;
    CollectingErrorCollector errors;
    EXPECT_EQ(pool.BuildFileCollectingErrors(a, &errors), nullptr);
    EXPECT_THAT(errors.errors(),
                ElementsAre("a.proto: gone.proto [IMPORT] Import \"gone.proto\" has not been "
                            "loaded.",
                            "a.proto: p.M.f [TYPE] \".q.Gone\" is not defined."));
  }
  {  // Built lazily: nothing is reported, imports and types wait.
    DescriptorPool pool;
    pool.InternalSetLazilyBuildDependencies();
    CollectingErrorCollector errors;
    FileDescriptorProto lazy = a;
    lazy.clear_weak_dependency();
    const FileDescriptor* file = pool.BuildFileCollectingErrors(lazy, &errors);
    ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors());
    EXPECT_THAT(errors.errors(), IsEmpty());
    // Resolution on first use: a placeholder, never null.
    EXPECT_TRUE(file->dependency(0)->is_placeholder());
    const Descriptor* type = file->message_type(0)->field(0)->message_type();
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->is_placeholder());
  }
}

TEST(DescriptorBuilderTest, WeakFieldOfAMissingTypeBecomesEmpty) {
  DescriptorPool pool;
  FileDescriptorProto empty = File("net/tessera/proto/empty.proto", "tessera");
  AddMessage(&empty, "Empty");
  ASSERT_NE(pool.BuildFile(empty), nullptr);
  FileDescriptorProto a = File("a.proto", "p");
  a.add_dependency("net/tessera/proto/empty.proto");
  a.add_dependency("gone.proto");
  a.add_weak_dependency(1);
  FieldDescriptorProto* weak =
      AddField(AddMessage(&a, "M"), "w", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".gone.Type");
  weak->mutable_options()->set_weak(true);
  CollectingErrorCollector errors;
  const FileDescriptor* file = pool.BuildFileCollectingErrors(a, &errors);
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors());
  EXPECT_EQ(file->message_type(0)->field(0)->message_type()->full_name(), "tessera.Empty");
  EXPECT_TRUE(file->dependency(1)->is_placeholder());
  EXPECT_EQ(file->weak_dependency(0), file->dependency(1));
}

TEST(DescriptorBuilderTest, SecondPathOfTheDescriptorSchemaForwardsToTheFirst) {
  DescriptorPool pool;
  FileDescriptorProto first = File("net/tessera/proto/descriptor.proto", "tessera");
  first.mutable_options()->set_java_outer_classname("DescriptorProtos");
  AddMessage(&first, "FileDescriptorProto");
  const FileDescriptor* built_first = pool.BuildFile(first);
  ASSERT_NE(built_first, nullptr);
  FileDescriptorProto second = first;
  second.set_name("third_party/tessera/descriptor.proto");
  CollectingErrorCollector errors;
  const FileDescriptor* forwarding = pool.BuildFileCollectingErrors(second, &errors);
  ASSERT_NE(forwarding, nullptr) << ::testing::PrintToString(errors.errors());
  EXPECT_EQ(forwarding->package(), "tessera2");
  ASSERT_EQ(forwarding->public_dependency_count(), 1);
  EXPECT_EQ(forwarding->public_dependency(0), built_first);
  ASSERT_EQ(forwarding->message_type_count(), 1);
  EXPECT_EQ(forwarding->message_type(0)->name(), "DescriptorProtoPlaceholder");
  EXPECT_EQ(forwarding->options().java_outer_classname(), "DescriptorProtosForwarding");
}

// A fallback database of files kept alive by the fixture.
class DatabaseFixture {
 public:
  void Add(const FileDescriptorProto& file) {
    bytes_.push_back(file.SerializeAsString());
    ASSERT_TRUE(db_.Add(bytes_.back().data(), static_cast<int>(bytes_.back().size())));
  }
  EncodedDescriptorDatabase* db() { return &db_; }

 private:
  EncodedDescriptorDatabase db_;
  std::deque<std::string> bytes_;
};

TEST(DescriptorBuilderTest, ImportCycleThroughAFallbackDatabase) {
  DatabaseFixture fixture;
  FileDescriptorProto a = File("a.proto");
  a.add_dependency("b.proto");
  FileDescriptorProto b = File("b.proto");
  b.add_dependency("a.proto");
  fixture.Add(a);
  fixture.Add(b);
  CollectingErrorCollector errors;
  DescriptorPool pool(fixture.db(), &errors);
  EXPECT_EQ(pool.FindFileByName("a.proto"), nullptr);
  EXPECT_THAT(errors.errors(),
              ElementsAre("a.proto: b.proto [IMPORT] File recursively imports itself: a.proto -> "
                          "b.proto -> a.proto",
                          "b.proto: a.proto [IMPORT] Import \"a.proto\" was not found or had "
                          "errors.",
                          "a.proto: b.proto [IMPORT] Import \"b.proto\" was not found or had "
                          "errors."));
  EXPECT_EQ(pool.FindFileByName("b.proto"), nullptr);
}

TEST(DescriptorBuilderTest, FallbackDatabaseLoadsImportsFirst) {
  DatabaseFixture fixture;
  FileDescriptorProto base = File("base.proto", "base");
  AddMessage(&base, "B");
  FileDescriptorProto top = File("top.proto", "top");
  top.add_dependency("base.proto");
  AddTypeNameField(AddMessage(&top, "T"), "b", 1, ".base.B");
  fixture.Add(base);
  fixture.Add(top);
  DescriptorPool pool(fixture.db());
  const Descriptor* t = pool.FindMessageTypeByName("top.T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->field(0)->message_type(), pool.FindMessageTypeByName("base.B"));
  EXPECT_EQ(t->file()->dependency(0), pool.FindFileByName("base.proto"));
  // A name one level below a built type never asks the database.
  EXPECT_EQ(pool.FindMessageTypeByName("top.T.Inner"), nullptr);
  EXPECT_EQ(pool.FindFileByName("none.proto"), nullptr);
}

// A pool that builds lazily, as the generated one does: imports, field
// types and method types wait for their first use.
TEST(DescriptorBuilderTest, LazyResolutionOnFirstUse) {
  DatabaseFixture fixture;
  FileDescriptorProto base = File("base.proto", "base");
  AddMessage(&base, "B");
  AddEnum(&base, "Color", {{"RED", 5}, {"BLUE", 6}});
  FileDescriptorProto top = File("top.proto", "top");
  top.add_dependency("base.proto");
  top.add_dependency("absent.proto");
  DescriptorProto* t = AddMessage(&top, "T");
  AddTypeNameField(t, "dotted", 1, ".base.B");
  AddField(t, "color", 2, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, ".base.Color")
      ->set_default_value("BLUE");
  AddField(t, "no_such_default", 3, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, ".base.Color")
      ->set_default_value("GREEN");
  AddTypeNameField(t, "unknown", 4, ".base.Missing");
  AddField(t, "group", 5, FDP::TYPE_GROUP, FDP::LABEL_OPTIONAL, ".base.B");
  ServiceDescriptorProto* s = top.add_service();
  s->set_name("S");
  MethodDescriptorProto* m = s->add_method();
  m->set_name("Call");
  m->set_input_type(".base.B");
  m->set_output_type(".base.Missing");
  fixture.Add(base);
  fixture.Add(top);

  CollectingErrorCollector errors;
  DescriptorPool pool(fixture.db(), &errors);
  pool.InternalSetLazilyBuildDependencies();
  const FileDescriptor* file = pool.FindFileByName("top.proto");
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors());
  // Nothing of base.proto was built for top.proto.
  EXPECT_THAT(errors.errors(), IsEmpty());
  const Descriptor* type = file->message_type(0);
  EXPECT_EQ(type->field(0)->message_type()->full_name(), "base.B");
  EXPECT_FALSE(type->field(0)->message_type()->is_placeholder());
  EXPECT_EQ(type->field(1)->default_value_enum()->name(), "BLUE");
  EXPECT_EQ(type->field(2)->default_value_enum()->name(), "RED");  // first value
  EXPECT_EQ(type->field(2)->cpp_type(), FieldDescriptor::CPPTYPE_ENUM);
  const Descriptor* missing = type->field(3)->message_type();
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->is_placeholder());
  EXPECT_EQ(type->field(4)->type(), FieldDescriptor::TYPE_GROUP);
  const MethodDescriptor* call = file->service(0)->method(0);
  EXPECT_EQ(call->input_type()->full_name(), "base.B");
  EXPECT_TRUE(call->output_type()->is_placeholder());
  EXPECT_EQ(file->dependency(0), pool.FindFileByName("base.proto"));
  EXPECT_TRUE(file->dependency(1)->is_placeholder());
  EXPECT_EQ(file->dependency(1)->name(), "absent.proto");
  EXPECT_THAT(errors.errors(), IsEmpty());
}

// Uninterpreted option "(ext).field" = integer on a file.
void AddIntOption(FileDescriptorProto* file, std::string_view extension, std::string_view field,
                  uint64_t value) {
  UninterpretedOption* option = file->mutable_options()->add_uninterpreted_option();
  UninterpretedOption_NamePart* part = option->add_name();
  part->set_name_part(extension);
  part->set_is_extension(true);
  if (!field.empty()) {
    part = option->add_name();
    part->set_name_part(field);
    part->set_is_extension(false);
  }
  option->set_positive_int_value(value);
}

// The descriptor schema, so that files can extend its options.
FileDescriptorProto DescriptorSchemaProto() {
  FileDescriptorProto proto;
  DescriptorPool::generated_pool()
      ->FindFileByName("net/tessera/proto/descriptor.proto")
      ->CopyTo(&proto);
  return proto;
}

// a.proto declares options whose types are in b.proto, which is built after
// it: the option fields stay lazily typed until their first use.
std::vector<FileDescriptorProto> LateOptionTypeFiles() {
  FileDescriptorProto a = File("a.proto", "a");
  a.add_dependency("net/tessera/proto/descriptor.proto");
  a.add_dependency("b.proto");
  AddExtension(&a, "opt", 5000, ".tessera.FileOptions", FDP::TYPE_MESSAGE)->set_type_name(".b.B");
  AddExtension(&a, "color", 5001, ".tessera.FileOptions", FDP::TYPE_ENUM)
      ->set_type_name(".b.Color");
  AddExtension(&a, "agg", 5002, ".tessera.FileOptions", FDP::TYPE_MESSAGE)->set_type_name(".b.B");
  FileDescriptorProto b = File("b.proto", "b");
  DescriptorProto* message = AddMessage(&b, "B");
  AddField(message, "x", 1);
  // A field whose type b.proto cannot see either: resolved inside the
  // aggregate value below.
  AddTypeNameField(message, "later", 2, ".z.Z");
  AddEnum(&b, "Color", {{"RED", 0}, {"GREEN", 7}});
  FileDescriptorProto c = File("c.proto", "c");
  c.add_dependency("a.proto");
  AddIntOption(&c, "a.opt", "x", 1);
  UninterpretedOption* color = c.mutable_options()->add_uninterpreted_option();
  color->add_name()->set_name_part("a.color");
  color->mutable_name(0)->set_is_extension(true);
  color->set_identifier_value("GREEN");
  UninterpretedOption* agg = c.mutable_options()->add_uninterpreted_option();
  agg->add_name()->set_name_part("a.agg");
  agg->mutable_name(0)->set_is_extension(true);
  agg->set_aggregate_value("x: 3 later { }");
  FileDescriptorProto z = File("z.proto", "z");
  AddMessage(&z, "Z");
  return {DescriptorSchemaProto(), a, b, z, c};
}

// Checks the options c.proto ended up with, as unknown-free typed values.
bool LateOptionsReadBack(const FileDescriptor* c) {
  if (c == nullptr) return false;
  const std::string bytes = c->options().SerializeAsString();
  // opt {x: 1} (field 5000), color GREEN (5001), agg {x: 3 later {}} (5002).
  const std::string expected = std::string("\xc2\xb8\x02\x02\x08\x01", 6) +
                               std::string("\xc8\xb8\x02\x07", 4) +
                               std::string("\xd2\xb8\x02\x04\x08\x03\x12\x00", 8);
  return bytes == expected;
}

struct LazyBuildCase {
  std::string name;
  // Runs in a child; true when every build returned what it should.
  std::function<bool()> run;
};

std::vector<LazyBuildCase> LazyBuildCases() {
  return {
      {"ReofferedFileWithUnresolvedParts",
       [] {
         DescriptorPool pool;
         pool.InternalSetLazilyBuildDependencies();
         FileDescriptorProto b = File("b.proto", "b");
         b.add_dependency("missing.proto");
         AddTypeNameField(AddMessage(&b, "B"), "m", 1, ".missing.M");
         ServiceDescriptorProto* service = b.add_service();
         service->set_name("S");
         MethodDescriptorProto* method = service->add_method();
         method->set_name("Call");
         method->set_input_type(".missing.In");
         method->set_output_type(".b.B");
         const FileDescriptor* first = pool.BuildFile(b);
         // The copy that decides whether the file offered again is the same
         // one resolves the import, the field type and the method type.
         const FileDescriptor* again = pool.BuildFile(b);
         FileDescriptorProto other = b;
         AddMessage(&other, "Other");
         return first != nullptr && again == first && pool.BuildFile(other) == nullptr &&
                first->dependency(0)->is_placeholder() &&
                first->message_type(0)->field(0)->message_type()->is_placeholder();
       }},
      {"OptionsOfLazilyTypedFields",
       [] {
         DescriptorPool pool;
         pool.InternalSetLazilyBuildDependencies();
         pool.InternalDontEnforceDependencies();
         const FileDescriptor* c = nullptr;
         for (const FileDescriptorProto& file : LateOptionTypeFiles()) {
           c = pool.BuildFile(file);
           if (c == nullptr) return false;
         }
         return LateOptionsReadBack(c) && pool.FindExtensionByName("a.opt")->message_type() ==
                                              pool.FindMessageTypeByName("b.B");
       }},
      {"OptionsOfLazilyTypedFieldsFromADatabase",
       [] {
         // As in the generated pool: c.proto is built on its first lookup,
         // and a.proto and b.proto inside that build.
         DatabaseFixture fixture;
         for (const FileDescriptorProto& file : LateOptionTypeFiles()) fixture.Add(file);
         DescriptorPool pool(fixture.db());
         pool.InternalSetLazilyBuildDependencies();
         pool.InternalDontEnforceDependencies();
         // a.proto first, while b.proto is unknown to the pool.
         if (pool.FindFileByName("a.proto") == nullptr) return false;
         return LateOptionsReadBack(pool.FindFileByName("c.proto"));
       }},
      {"BuildsAndLazyStepsOnManyThreads",
       [] {
         // Builds that resolve lazy parts on their own thread, beside
         // threads that resolve the same parts or wait for the build.
         DatabaseFixture fixture;
         for (const FileDescriptorProto& file : LateOptionTypeFiles()) fixture.Add(file);
         DescriptorPool pool(fixture.db());
         pool.InternalSetLazilyBuildDependencies();
         pool.InternalDontEnforceDependencies();
         std::atomic<int> good{0};
         std::vector<const FileDescriptor*> built(8);
         std::vector<std::thread> threads;
         for (int t = 0; t < 8; ++t) {
           threads.emplace_back([&, t] {
             bool ok;
             if (t % 2 == 0) {
               built[static_cast<size_t>(t)] = pool.FindFileByName("c.proto");
               ok = built[static_cast<size_t>(t)] != nullptr;
             } else {
               const FieldDescriptor* opt = pool.FindExtensionByName("a.opt");
               ok = opt != nullptr && opt->message_type() == pool.FindMessageTypeByName("b.B") &&
                    opt->message_type()->field(1)->message_type() ==
                        pool.FindMessageTypeByName("z.Z");
             }
             if (ok) ++good;
           });
         }
         for (std::thread& thread : threads) thread.join();
         for (int t = 2; t < 8; t += 2) {
           if (built[static_cast<size_t>(t)] != built[0]) return false;
         }
         return good == 8 && LateOptionsReadBack(built[0]);
       }},
      {"AFailedBuildKeepsWhatItsLazyStepsMade",
       [] {
         // z.proto is built while x.proto is unknown to the pool; c.proto's
         // options resolve z's option types (loading x.proto, making a
         // placeholder for the missing one) and then c.proto fails.
         FileDescriptorProto x = File("x.proto", "x");
         AddField(AddMessage(&x, "T"), "v", 1);
         FileDescriptorProto z = File("z.proto", "z");
         z.add_dependency("net/tessera/proto/descriptor.proto");
         AddExtension(&z, "opt", 5000, ".tessera.FileOptions", FDP::TYPE_MESSAGE)
             ->set_type_name(".x.T");
         AddExtension(&z, "gone", 5001, ".tessera.FileOptions", FDP::TYPE_MESSAGE)
             ->set_type_name(".nowhere.G");
         FileDescriptorProto c = File("c.proto", "c");
         c.add_dependency("z.proto");
         AddIntOption(&c, "z.opt", "v", 1);
         AddIntOption(&c, "z.gone", "w", 2);
         DatabaseFixture fixture;
         for (const FileDescriptorProto& file : {DescriptorSchemaProto(), z, x, c}) {
           fixture.Add(file);
         }
         CollectingErrorCollector errors;
         DescriptorPool pool(fixture.db(), &errors);
         pool.InternalSetLazilyBuildDependencies();
         pool.InternalDontEnforceDependencies();
         if (pool.FindFileByName("z.proto") == nullptr) return false;
         if (pool.FindFileByName("c.proto") != nullptr) return false;
         const FieldDescriptor* opt = pool.FindExtensionByName("z.opt");
         const FieldDescriptor* gone = pool.FindExtensionByName("z.gone");
         // Whatever the failed build made for z.proto is still there, and
         // c.proto is not.
         return errors.errors().size() == 1 && opt->message_type()->field(0)->name() == "v" &&
                opt->message_type()->file() == pool.FindFileByName("x.proto") &&
                gone->message_type()->is_placeholder() &&
                gone->message_type()->full_name() == "nowhere.G" &&
                pool.FindMessageTypeByName("c.C") == nullptr;
       }},
  };
}

void PrintTo(const LazyBuildCase& c, std::ostream* os) { *os << c.name; }

class LazyBuildTest : public ::testing::TestWithParam<LazyBuildCase> {};

// A build that waited for its own pool's lock would never return: each case
// runs in a child that is ended after a time limit.
TEST_P(LazyBuildTest, ReturnsWithinTheTimeLimit) {
  if (mv_testing::ChildSwitch() == "build") std::exit(GetParam().run() ? 0 : 2);
  mv_testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("build", options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(LazyPools, LazyBuildTest, ::testing::ValuesIn(LazyBuildCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessera
