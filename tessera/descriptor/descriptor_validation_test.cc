// The validation pass of pools that do not build lazily: each rule's text,
// element, location and kind, extension declarations with enforcement on
// and off, unused imports, and that the lazily building pools (the
// generated pool among them) and every compiled-in file raise none of them.
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/descriptor_internal.h"
#include "tessera/descriptor/descriptor_test_util.h"
#include "tessera/descriptor/generated_file_registry.h"

namespace tessera {

// Reaches the pool's built-in declarations.
class DescriptorPoolTestPeer {
 public:
  // Swaps in the caller's map by address. The pool keeps only the pointer, so the map has to
  // outlive the pool; the tests declare their map before the pool, which makes the pool go first
  // when the scope ends.
  static void SetExtensionDeclarations(DescriptorPool& pool,
                                       const internal::ExtensionDeclarationsMap* map) {
    pool.extension_declarations_ = map;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace testing_util;  // NOLINT

using FDP = FieldDescriptorProto;

// Serves as the lookup name in the generated pool and as the import name in the tests' own files,
// so it has to equal the name under which the schema file is registered.
constexpr char kDescriptorFile[] = "net/tessera/proto/descriptor.proto";

// The descriptor schema as a schema message, for pools of the tests' own.
FileDescriptorProto DescriptorSchema() {
  // Takes the schema from the generated pool and turns it back into a message, so a test can build
  // it as an ordinary file in its own pool. The lookup result is dereferenced at once, so the name
  // must be known to the generated pool.
  FileDescriptorProto proto;
  DescriptorPool::generated_pool()->FindFileByName(kDescriptorFile)->CopyTo(&proto);
  return proto;
}

// Writes by hand the two parts a map field consists of: a nested entry message marked map_entry,
// with key = 1 and value = 2, and a repeated message field of that type. It returns the outer
// field, so a caller can spoil its label afterwards. A key type name cannot be passed in; a caller
// that wants an enum key sets it on the entry itself.
FieldDescriptorProto* AddMapField(FileDescriptorProto* file, DescriptorProto* message,
                                  std::string_view name, int number, FDP::Type key_type,
                                  FDP::Type value_type, std::string_view value_type_name = "") {
  // The entry name is the field name in camel case plus "Entry". For "enum_key" the first letter
  // becomes 'E', the underscore is dropped and raises the 'k', which gives "EnumKeyEntry".
  std::string entry_name;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only 'a' to 'z' are raised. Another character, such as a digit, is copied as it is but still
    // uses up the pending capital, so a letter after it stays lower case.
    entry_name.push_back(upper && 'a' <= c && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  entry_name += "Entry";
  // Entries are appended, so in a message that had no nested types the entry of the n-th map field
  // is nested_type(n - 1). The MapEntries case relies on this to reach single entries.
  DescriptorProto* entry = AddNested(message, entry_name);
  entry->mutable_options()->set_map_entry(true);
  AddField(entry, "key", 1, key_type);
  AddField(entry, "value", 2, value_type, FDP::LABEL_OPTIONAL, value_type_name);
  (void)file;
  // The type name is fully qualified with a leading dot and is put together from package, message
  // and entry. That holds only for a top-level message in a file with a package; a nested message
  // would need its parents' names as well.
  return AddField(message, name, number, FDP::TYPE_MESSAGE, FDP::LABEL_REPEATED,
                  keel::StrCat(".", file->package(), ".", message->name(), ".", entry_name));
}

struct ValidationCase {
  // Becomes the last part of the test's name through CaseName, so it may hold only letters, digits
  // and underscores and must differ from the other names of its suite.
  std::string name;
  // Files built first (each must build), then the file under test.
  std::function<std::vector<FileDescriptorProto>()> files;
  // The complete list of errors in the order they are raised, each as "file: element [LOCATION]
  // text". An empty list also says that the last file must build.
  std::vector<std::string> errors;
  // Complete and ordered like the errors. A warning alone does not keep the file from being built.
  std::vector<std::string> warnings = {};
  // Runs on the fresh pool before the first file is built, so its settings apply to the supporting
  // files too. Null leaves the pool with its defaults, under which extension declarations are not
  // enforced.
  std::function<void(DescriptorPool&)> configure = nullptr;
};

// For cases without supporting files: with a single entry the setup loop of the test does not run,
// and this file is the one under test.
std::vector<FileDescriptorProto> One(FileDescriptorProto f) { return {std::move(f)}; }

// Cases for files, fields and enums. Each file is written so that it breaks just the listed rules;
// elements that appear in no expected text are there to show the accepted side of a rule, and an
// additional message about them fails the case.
std::vector<ValidationCase> FileAndFieldCases() {
  std::vector<ValidationCase> cases;

  // --- the file's rules ---
  cases.push_back({"OnlyTheFirstLiteImportIsReported",
                   [] {
                     // Both imports are lite and the importer is not. Only b.proto, the first in
                     // the dependency list, is named, which shows that the check ends at the first
                     // hit and does not go on to c.proto.
                     FileDescriptorProto b = File("b.proto", "b");
                     b.mutable_options()->set_optimize_for(FileOptions::LITE_RUNTIME);
                     FileDescriptorProto c = File("c.proto", "c");
                     c.mutable_options()->set_optimize_for(FileOptions::LITE_RUNTIME);
                     FileDescriptorProto a = File("a.proto", "a");
                     a.add_dependency("b.proto");
                     a.add_dependency("c.proto");
                     return std::vector<FileDescriptorProto>{b, c, a};
                   },
                   {"a.proto: b.proto [IMPORT] Files that do not use optimize_for = LITE_RUNTIME "
                    "cannot import files which do use this option.  This file is not lite, but it "
                    "imports \"b.proto\" which is."}});
  cases.push_back({"EditionsFileOptions",
                   [] {
                     // Two separate rules are broken on the file itself, one by a feature default
                     // and one by a plain option. Both are reported, with the file name in the
                     // place of the element.
                     FileDescriptorProto a = File("a.proto", "a", "editions");
                     a.set_edition(EDITION_2023);
                     a.mutable_options()->mutable_features()->set_field_presence(
                         FeatureSet::LEGACY_REQUIRED);
                     a.mutable_options()->set_java_string_check_utf8(true);
                     return One(a);
                   },
                   {"a.proto: a.proto [EDITIONS] Required presence can't be specified by default.",
                    "a.proto: a.proto [EDITIONS] File option java_string_check_utf8 is not allowed "
                    "under editions. Use the (tsr.java).utf8_validation feature to control this "
                    "behavior."}});

  // --- tessera3 ---
  cases.push_back({"Tessera3WeakImportIsNamedWeak",
                   [] {
                     // The weak entry is an index into the dependency list, so 0 means b.proto.
                     // The messages name the element "weak" and not the imported file, and the one
                     // weak import yields both of them.
                     FileDescriptorProto b = File("b.proto", "b");
                     FileDescriptorProto a = File("a.proto", "a", "tessera3");
                     a.add_dependency("b.proto");
                     a.add_weak_dependency(0);
                     return std::vector<FileDescriptorProto>{b, a};
                   },
                   {"a.proto: weak [IMPORT] weak imports are not supported in tessera3.",
                    "a.proto: weak [IMPORT] To use weak fields in tessera2 C++ API, an explicit "
                    "dependency to net/tessera/proto/empty.proto must be added."}});
  cases.push_back(
      {"Tessera3RulesNestedFirstThenFieldsExtensionsRangesAndMessageSet",
       [] {
         // The closed enum and the extendable message live in a tessera2 file, because a tessera3
         // file may hold neither an extension range nor, by default, a closed enum. C0 is 0, so
         // only the closedness of the enum can be at fault.
         FileDescriptorProto b = File("b.proto", "b");
         AddEnum(&b, "Closed", {{"C0", 0}});
         AddExtensionRange(AddMessage(&b, "Host"), 100, 200);
         FileDescriptorProto a = File("a.proto", "a", "tessera3");
         a.add_dependency("b.proto");
         // The expected order is not the order in which things are added here. The nested message
         // Set is checked before the members of M itself, then come the fields of M in their
         // order, then the extension declared inside M.
         DescriptorProto* m = AddMessage(&a, "M");
         AddField(m, "req", 1, FDP::TYPE_INT32, FDP::LABEL_REQUIRED);
         AddField(m, "def", 2)->set_default_value("5");
         AddField(m, "closed", 3, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, ".b.Closed");
         AddField(m, "grp", 4, FDP::TYPE_GROUP, FDP::LABEL_OPTIONAL, ".a.M.Grp");
         // Gives the type name of the group field something to resolve to, so that the case gets
         // as far as validation and the field is refused for being a group.
         AddNested(m, "Grp");
         // Declared inside M, hence the element a.M.ext. Number 100 lies in Host's range of 100 to
         // 199, so the number is fine and only the extendee is refused.
         FieldDescriptorProto* ext = m->add_extension();
         ext->set_name("ext");
         ext->set_number(100);
         ext->set_label(FDP::LABEL_OPTIONAL);
         ext->set_type(FDP::TYPE_INT32);
         ext->set_extendee(".b.Host");
         // One message that breaks two rules: it has an extension range, and it uses the
         // MessageSet format. The range is reported first.
         DescriptorProto* set = AddNested(m, "Set");
         set->mutable_options()->set_message_set_wire_format(true);
         AddExtensionRange(set, 4, 100);
         return std::vector<FileDescriptorProto>{b, a};
       },
       {"a.proto: a.M.Set [NUMBER] Extension ranges are not allowed in tessera3.",
        "a.proto: a.M.Set [NAME] MessageSet is not supported in tessera3.",
        "a.proto: a.M.req [TYPE] Required fields are not allowed in tessera3.",
        "a.proto: a.M.def [DEFAULT_VALUE] Explicit default values are not allowed in tessera3.",
        "a.proto: a.M.closed [TYPE] Enum type \"b.Closed\" is not an open enum, but is used in "
        "\"a.M\" which is a tessera3 message type.",
        "a.proto: a.M.grp [TYPE] Groups are not supported in tessera3 syntax.",
        "a.proto: a.M.ext [EXTENDEE] Extensions in tessera3 are only allowed for defining "
        "options."}});
  cases.push_back(
      {"Tessera3ExtendsOptionsUnderEitherPrefixButNotStreamOptions",
       [] {
         // The package puts a second FieldOptions under the other accepted prefix. It needs a
         // range of its own, since an extension number outside its extendee's ranges would raise a
         // different error.
         FileDescriptorProto old_options = File("old.proto", "vandrel.tessera");
         AddExtensionRange(AddMessage(&old_options, "FieldOptions"), 1000, 2000);
         FileDescriptorProto a = File("a.proto", "a", "tessera3");
         a.add_dependency(kDescriptorFile);
         a.add_dependency("old.proto");
         // The three extensions share number 1000 without a clash because each extends a different
         // message. The first two pass; the third is refused although StreamOptions belongs to the
         // same package as the first extendee.
         AddExtension(&a, "new_prefix", 1000, ".tessera.FieldOptions");
         AddExtension(&a, "old_prefix", 1000, ".vandrel.tessera.FieldOptions");
         AddExtension(&a, "stream", 1000, ".tessera.StreamOptions");
         // The supporting files come before the file that imports them, since the test builds the
         // vector from front to back.
         return std::vector<FileDescriptorProto>{DescriptorSchema(), old_options, a};
       },
       {"a.proto: a.stream [EXTENDEE] Extensions in tessera3 are only allowed for defining "
        "options."}});

  // --- field options ---
  cases.push_back(
      {"FieldOptionRules",
       [] {
         // A tessera2 file in which most fields misuse one option each. The fields js_int64 and
         // raw_cord and the extension plain_json are the accepted counterparts and must stay
         // silent.
         FileDescriptorProto a = File("a.proto", "a");
         DescriptorProto* m = AddMessage(&a, "M");
         AddField(m, "lazy_int", 1)->mutable_options()->set_lazy(true);
         AddField(m, "packed_single", 2)->mutable_options()->set_packed(true);
         // Being repeated is not enough for packed: a string is not a primitive type, so this gets
         // the same text as the singular integer before it.
         AddField(m, "packed_strings", 3, FDP::TYPE_STRING, FDP::LABEL_REPEATED)
             ->mutable_options()
             ->set_packed(true);
         AddField(m, "js_int32", 4)->mutable_options()->set_jstype(FieldOptions::JS_STRING);
         // The accepted side of the jstype rule: int64 is among the types listed in the text
         // raised for js_int32.
         AddField(m, "js_int64", 5, FDP::TYPE_INT64)
             ->mutable_options()
             ->set_jstype(FieldOptions::JS_NUMBER);
         // The length has to be given. Built from the literal alone, the string would end at the
         // null character and hold just "a", which breaks no rule.
         AddField(m, "nul_json", 6)->set_json_name(std::string("a\0b", 3));
         // One option, two messages: the field is not a submessage, and weak fields also have to
         // work with weak dependencies. The first message does not hold back the second.
         AddField(m, "weak_int", 7)->mutable_options()->set_weak(true);
         AddField(m, "raw", 8, FDP::TYPE_STRING)
             ->mutable_options()
             ->set_deprecated_raw_message(true);
         // Bytes together with CORD is the one combination the text for "raw" permits, so this
         // field raises nothing.
         FieldDescriptorProto* cord = AddField(m, "raw_cord", 9, FDP::TYPE_BYTES);
         cord->mutable_options()->set_deprecated_raw_message(true);
         cord->mutable_options()->set_ctype(FieldOptions::CORD);
         AddExtensionRange(m, 100, 200);
         // An explicit json_name on an extension is refused only if it differs from the name
         // derived from the field name. "plain_json" gives "plainJson", so writing that name out
         // is accepted, while "other" for "renamed" is not.
         AddExtension(&a, "renamed", 100, ".a.M")->set_json_name("other");
         AddExtension(&a, "plain_json", 101, ".a.M")->set_json_name("plainJson");
         return One(a);
       },
       {"a.proto: a.M.lazy_int [TYPE] [lazy = true] can only be specified for submessage fields.",
        "a.proto: a.M.packed_single [TYPE] [packed = true] can only be specified for repeated "
        "primitive fields.",
        "a.proto: a.M.packed_strings [TYPE] [packed = true] can only be specified for repeated "
        "primitive fields.",
        "a.proto: a.M.js_int32 [TYPE] jstype is only allowed on int64, uint64, sint64, fixed64 or "
        "sfixed64 fields.",
        "a.proto: a.M.nul_json [OPTION_NAME] json_name cannot have embedded null characters.",
        "a.proto: a.M.weak_int [TYPE] [weak = true] can only be specified for optional "
        "submessage fields.",
        "a.proto: a.M.weak_int [TYPE] [weak = true] fields need to work with weak dependencies. "
        "Read https://tessera.morvane.dev/docs/weak-fields for how to import the field's type "
        "weakly.",
        "a.proto: a.M.raw [TYPE] [deprecated_raw_message=true] can only be specified for bytes "
        "fields with [ctype=CORD].",
        "a.proto: a.renamed [OPTION_NAME] option json_name is not allowed on extension fields."}});
  cases.push_back(
      {"MessageSetsHoldOnlyOptionalMessageExtensions",
       [] {
         // The message field item is the accepted extension. The plain field and the int32
         // extension each break a rule, and they are reported on different elements: the member of
         // the set and the file-level extension.
         FileDescriptorProto a = File("a.proto", "a");
         DescriptorProto* set = AddMessage(&a, "Set");
         set->mutable_options()->set_message_set_wire_format(true);
         AddExtensionRange(set, 4, 2147483647);
         AddField(set, "field", 1);
         AddMessage(&a, "Item");
         AddExtension(&a, "item", 10, ".a.Set", FDP::TYPE_MESSAGE)->set_type_name(".a.Item");
         AddExtension(&a, "number", 11, ".a.Set");
         return One(a);
       },
       {"a.proto: a.Set.field [NAME] MessageSets cannot have fields, only extensions.",
        "a.proto: a.number [TYPE] Extensions of MessageSets must be optional messages."}});
  cases.push_back(
      {"LiteFilesExtendOnlyLiteTypes",
       [] {
         // Host's file is not lite while the extending file is. The import itself is fine in this
         // direction, so the only error is the one on the extension.
         FileDescriptorProto b = File("b.proto", "b");
         AddExtensionRange(AddMessage(&b, "Host"), 100, 200);
         FileDescriptorProto a = File("a.proto", "a");
         a.mutable_options()->set_optimize_for(FileOptions::LITE_RUNTIME);
         a.add_dependency("b.proto");
         AddExtension(&a, "ext", 100, ".b.Host");
         return std::vector<FileDescriptorProto>{b, a};
       },
       {"a.proto: a.ext [EXTENDEE] Extensions to non-lite types can only be declared in non-lite "
        "files.  Note that you cannot extend a non-lite type to contain a lite type, but the "
        "reverse is allowed."}});
  cases.push_back(
      {"MapEntries",
       [] {
         // Six map fields, of which only "good" is well formed. The errors are placed on the outer
         // field and not on the entry message, so the expected elements are names like a.M.three.
         FileDescriptorProto a = File("a.proto", "a");
         // A first value other than 0 is acceptable for the enum as such in this tessera2 file, so
         // it draws no error of its own and only its use as a map value is refused.
         AddEnum(&a, "NotZero", {{"ONE", 1}});
         AddEnum(&a, "Zero", {{"ZERO", 0}});
         DescriptorProto* m = AddMessage(&a, "M");
         AddMapField(&a, m, "good", 1, FDP::TYPE_STRING, FDP::TYPE_INT32);
         AddMapField(&a, m, "bytes_key", 2, FDP::TYPE_BYTES, FDP::TYPE_INT32);
         AddMapField(&a, m, "enum_key", 3, FDP::TYPE_ENUM, FDP::TYPE_INT32)
             ->set_type_name(".a.M.EnumKeyEntry");
         // Nested type 2 is the entry of the third map field, enum_key, and its field 0 is the
         // key. The enum chosen starts at 0, which rules out the zero-value rule and leaves only
         // the ban on enum keys.
         m->mutable_nested_type(2)->mutable_field(0)->set_type_name(".a.Zero");
         AddMapField(&a, m, "enum_value", 4, FDP::TYPE_INT32, FDP::TYPE_ENUM, ".a.NotZero");
         AddMapField(&a, m, "three", 5, FDP::TYPE_INT32, FDP::TYPE_INT32);
         // Nested type 4 belongs to the fifth map field, "three". With a third field the entry no
         // longer has the shape of a map entry, which is taken as map_entry having been set by
         // hand.
         AddField(m->mutable_nested_type(4), "extra", 3);
         // Here the entry is correct and the outer field is wrong: a map field must be repeated.
         // It leads to the same text as the entry with one field too many.
         AddMapField(&a, m, "single", 6, FDP::TYPE_INT32, FDP::TYPE_INT32)
             ->set_label(FDP::LABEL_OPTIONAL);
         return One(a);
       },
       {"a.proto: a.M.bytes_key [TYPE] Key in map fields cannot be float/double, bytes or message "
        "types.",
        "a.proto: a.M.enum_key [TYPE] Key in map fields cannot be enum types.",
        "a.proto: a.M.enum_value [TYPE] Enum value in map must define 0 as the first value.",
        "a.proto: a.M.three [TYPE] map_entry should not be set explicitly. Use map<KeyType, "
        "ValueType> instead.",
        "a.proto: a.M.single [TYPE] map_entry should not be set explicitly. Use map<KeyType, "
        "ValueType> instead."}});
  cases.push_back(
      {"EnforceUtf8FalseIsRefusedWhenDisallowed",
       [] {
         // The option is refused because the configure step of this case calls DisallowEnforceUtf8
         // on the pool. That has to happen before the build, since the rule is applied while the
         // file is being built.
         FileDescriptorProto a = File("a.proto", "a", "tessera3");
         AddField(AddMessage(&a, "M"), "s", 1, FDP::TYPE_STRING)
             ->mutable_options()
             ->set_enforce_utf8(false);
         return One(a);
       },
       {"a.proto: a.M.s [TYPE] [enforce_utf8=false] is not allowed and the option is subject to "
        "removal. Please remove it if the string field only stores utf8 data, or change the field "
        "type to bytes if the field may contain non-utf8 data. See: "
        "https://tessera.morvane.dev/docs/enforce-utf8"},
       {},
       [](DescriptorPool& pool) { pool.DisallowEnforceUtf8(); }});

  // --- editions ---
  cases.push_back(
      {"EditionsFieldRules",
       [] {
         // One message gathers the field rules for editions. The expected texts follow the fields
         // of M in order and end with the two file-level extensions. Fields that break several
         // rules list their errors one after the other.
         FileDescriptorProto a = File("a.proto", "a", "editions");
         a.set_edition(EDITION_2023);
         // Enums in this edition are open unless a feature says otherwise, so the enum is closed
         // explicitly. The field implicit_closed needs that to break its rule.
         AddEnum(&a, "Closed", {{"C0", 0}})
             ->mutable_options()
             ->mutable_features()
             ->set_enum_type(FeatureSet::CLOSED);
         DescriptorProto* m = AddMessage(&a, "M");
         AddField(m, "req", 1, FDP::TYPE_INT32, FDP::LABEL_REQUIRED);
         AddField(m, "packed", 2, FDP::TYPE_INT32, FDP::LABEL_REPEATED)
             ->mutable_options()
             ->set_packed(true);
         AddField(m, "utf8", 3, FDP::TYPE_STRING)->mutable_options()->set_enforce_utf8(true);
         AddField(m, "open", 4, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, ".a.Closed")
             ->mutable_options()
             ->set_cc_open_enum(true);
         // Both settings are needed: a default value is refused here only because the field's
         // presence is implicit.
         FieldDescriptorProto* implicit = AddField(m, "implicit", 5);
         implicit->set_default_value("3");
         implicit->mutable_options()->mutable_features()->set_field_presence(FeatureSet::IMPLICIT);
         AddField(m, "implicit_closed", 6, FDP::TYPE_ENUM, FDP::LABEL_OPTIONAL, ".a.Closed")
             ->mutable_options()
             ->mutable_features()
             ->set_field_presence(FeatureSet::IMPLICIT);
         // Even EXPLICIT is refused on a repeated field. The rule is about writing the feature on
         // the field at all, not about which value it has.
         AddField(m, "rep", 7, FDP::TYPE_INT32, FDP::LABEL_REPEATED)
             ->mutable_options()
             ->mutable_features()
             ->set_field_presence(FeatureSet::EXPLICIT);
         // M refers to itself, which spares another message type. The type resolves, and only the
         // implicit presence is at fault.
         AddField(m, "sub", 8, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".a.M")
             ->mutable_options()
             ->mutable_features()
             ->set_field_presence(FeatureSet::IMPLICIT);
         // One singular string field gives three errors. PACKED breaks two rules, as the field is
         // not repeated and not a repeated primitive either, and DELIMITED breaks the third, as it
         // is not a message.
         FeatureSet* single =
             AddField(m, "single", 9, FDP::TYPE_STRING)->mutable_options()->mutable_features();
         single->set_repeated_field_encoding(FeatureSet::PACKED);
         single->set_message_encoding(FeatureSet::DELIMITED);
         // The feature is written on an integer field. The rule looks at the type and refuses NONE
         // just as it would another setting.
         AddField(m, "number", 10)
             ->mutable_options()
             ->mutable_features()
             ->set_utf8_validation(FeatureSet::NONE);
         // The oneof has to exist before a field can name it; index 0 below refers to this first
         // declaration.
         m->add_oneof_decl()->set_name("o");
         FieldDescriptorProto* in_oneof = AddField(m, "in_oneof", 11);
         in_oneof->set_oneof_index(0);
         in_oneof->mutable_options()->mutable_features()->set_field_presence(FeatureSet::EXPLICIT);
         AddExtensionRange(m, 100, 200);
         AddExtension(&a, "ext", 100, ".a.M")
             ->mutable_options()
             ->mutable_features()
             ->set_field_presence(FeatureSet::EXPLICIT);
         // LEGACY_REQUIRED on an extension has a text of its own. It replaces the general one
         // about field presence that "ext" gets, so this extension yields one error and not two.
         AddExtension(&a, "req_ext", 101, ".a.M")
             ->mutable_options()
             ->mutable_features()
             ->set_field_presence(FeatureSet::LEGACY_REQUIRED);
         // The fields of a map entry write their own features.
         DescriptorProto* entry = AddNested(m, "MEntry");
         entry->mutable_options()->set_map_entry(true);
         // Implicit presence written on the key raises nothing and appears in no expected text.
         AddField(entry, "key", 1)
             ->mutable_options()
             ->mutable_features()
             ->set_field_presence(FeatureSet::IMPLICIT);
         AddField(entry, "value", 2);
         // The hand-written entry is called MEntry because that is the camel-case form of "m" plus
         // "Entry", the same derivation AddMapField uses.
         AddField(m, "m", 12, FDP::TYPE_MESSAGE, FDP::LABEL_REPEATED, ".a.M.MEntry");
         return One(a);
       },
       {"a.proto: a.M.req [NAME] Required label is not allowed under editions.  Use the feature "
        "field_presence = LEGACY_REQUIRED to control this behavior.",
        "a.proto: a.M.packed [NAME] Field option packed is not allowed under editions.  Use the "
        "repeated_field_encoding feature to control this behavior.",
        "a.proto: a.M.utf8 [NAME] Field option enforce_utf8 is not allowed under editions.  Use "
        "the utf8 validation features to control this behavior.",
        "a.proto: a.M.open [NAME] Field option cc_open_enum is not allowed under editions.  Use "
        "the enum_type feature to control this behavior.",
        "a.proto: a.M.implicit [NAME] Implicit presence fields can't specify defaults.",
        "a.proto: a.M.implicit_closed [NAME] Implicit presence enum fields must always be open.",
        "a.proto: a.M.rep [NAME] Repeated fields can't specify field presence.",
        "a.proto: a.M.sub [NAME] Message fields can't specify implicit presence.",
        "a.proto: a.M.single [NAME] Only repeated fields can specify repeated field encoding.",
        "a.proto: a.M.single [NAME] Only repeated primitive fields can specify PACKED repeated "
        "field encoding.",
        "a.proto: a.M.single [NAME] Only message fields can specify message encoding.",
        "a.proto: a.M.number [NAME] Only string fields can specify utf8 validation.",
        "a.proto: a.M.in_oneof [NAME] Oneof fields can't specify field presence.",
        "a.proto: a.ext [NAME] Extensions can't specify field presence.",
        "a.proto: a.req_ext [NAME] Extensions can't be required."}});

  // --- enums ---
  cases.push_back({"OpenEnumsStartAtZero",
                   [] {
                     // No feature or option is needed to make the enum open, since that is the
                     // default in a tessera3 file. The same enum in a tessera2 file is accepted,
                     // as NotZero shows in the MapEntries case.
                     FileDescriptorProto a = File("a.proto", "a", "tessera3");
                     AddEnum(&a, "E", {{"ONE", 1}});
                     return One(a);
                   },
                   {"a.proto: a.E [NUMBER] The first enum value must be zero for open enums."}});
  cases.push_back(
      {"AliasesSuggestTheNextFreeNumber",
       [] {
         // The texts name the values as pkg.C and not pkg.E.C, because enum values live in the
         // scope that surrounds their enum. For the same reason the value names must differ across
         // the four enums of this file.
         FileDescriptorProto a = File("a.proto", "pkg");
         // C repeats the number of B. The highest number in use is 1, so 2 is offered.
         AddEnum(&a, "E", {{"A", 0}, {"B", 1}, {"C", 1}});
         // F3 repeats F1, and 2 is already taken by F2, so 3 is offered. The duplicate is compared
         // with the value that first used the number, not with its direct neighbour.
         AddEnum(&a, "F", {{"F0", 0}, {"F1", 1}, {"F2", 2}, {"F3", 1}});
         // Values reach 2147483647, the largest 32-bit signed number, so one more would overflow.
         // The sentence with the suggestion is then left out, for G1 as well, although its own
         // number is one below the limit.
         AddEnum(&a, "G",
                 {{"G0", 2147483646}, {"G1", 2147483646}, {"G2", 2147483647}, {"G3", 2147483647}});
         // With allow_alias set the same kind of duplicate raises nothing.
         EnumDescriptorProto* allowed = AddEnum(&a, "H", {{"H0", 0}, {"H1", 0}});
         allowed->mutable_options()->set_allow_alias(true);
         return One(a);
       },
       {"a.proto: pkg.E [NUMBER] \"pkg.C\" uses the same enum value as \"pkg.B\". If this is "
        "intended, set 'option allow_alias = true;' to the enum definition. The next available "
        "enum value is 2.",
        "a.proto: pkg.F [NUMBER] \"pkg.F3\" uses the same enum value as \"pkg.F1\". If this is "
        "intended, set 'option allow_alias = true;' to the enum definition. The next available "
        "enum value is 3.",
        "a.proto: pkg.G [NUMBER] \"pkg.G1\" uses the same enum value as \"pkg.G0\". If this is "
        "intended, set 'option allow_alias = true;' to the enum definition.",
        "a.proto: pkg.G [NUMBER] \"pkg.G3\" uses the same enum value as \"pkg.G2\". If this is "
        "intended, set 'option allow_alias = true;' to the enum definition."}});
  return cases;
}

// Cases for extension ranges, their declarations and metadata, and the extensions that use them.
// The helper lambdas are locals of this function, while the stored case functions run after it has
// returned, so the cases capture the helpers by copy.
std::vector<ValidationCase> DeclarationCases() {
  std::vector<ValidationCase> cases;
  // A message with one extension range whose options `fill` writes.
  auto with_range = [](int start, int end, std::function<void(ExtensionRangeOptions*)> fill) {
    // The end of a range is exclusive: start 10 and end 11 cover number 10 alone. The callback is
    // run before this returns, so it may hold references to the caller's locals.
    FileDescriptorProto a = File("a.proto", "pkg");
    DescriptorProto* m = AddMessage(&a, "M");
    fill(AddExtensionRange(m, start, end)->mutable_options());
    return a;
  };
  // An empty name or type leaves the field unset instead of setting it to an empty string, which
  // is how the cases express a missing part. The declaration is returned so that a caller can also
  // mark it reserved or repeated.
  auto declare = [](ExtensionRangeOptions* options, int number, std::string_view full_name,
                    std::string_view type) {
    ExtensionRangeOptions_Declaration* d = options->add_declaration();
    d->set_number(number);
    if (!full_name.empty()) d->set_full_name(full_name);
    if (!type.empty()) d->set_type(type);
    return d;
  };
  // Used as the configure step of the cases that compare extensions with their declarations. Rules
  // on the form of the declarations themselves are checked without it.
  auto enforce = [](DescriptorPool& pool) { pool.EnforceExtensionDeclarations(true); };

  cases.push_back({"RangeBeyondTheLargestNumber",
                   [] {
                     // With the exclusive end 536870913, the last number of M's range is
                     // 536870912, one above the limit. The MessageSet in the same file goes far
                     // beyond that number and is accepted.
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddExtensionRange(AddMessage(&a, "M"), 1000, 536870913);
                     DescriptorProto* set = AddMessage(&a, "Set");
                     set->mutable_options()->set_message_set_wire_format(true);
                     AddExtensionRange(set, 4, 2147483647);
                     return One(a);
                   },
                   {"a.proto: pkg.M [NUMBER] Extension numbers cannot be greater than "
                    "536870911."}});
  cases.push_back({"DeclarationsAndMetadataTogether",
                   [=] {
                     // The range holds a single number, as metadata demands, so the only fault is
                     // that both forms are present. The inner callback may capture by reference
                     // because with_range calls it at once.
                     return One(with_range(10, 11, [&](ExtensionRangeOptions* o) {
                       declare(o, 10, ".pkg.x", "int32");
                       o->mutable_metadata()->set_name("x");
                     }));
                   },
                   {"a.proto: pkg.M [EXTENDEE] pkg.M cannot declare both `metadata` and "
                    "`declaration` as extension declaration for extension #10."}});
  cases.push_back({"UnverifiedWithDeclarations",
                   [=] {
                     // The declaration is correct in itself; what is refused is a range that is
                     // marked unverified and still declares something.
                     return One(with_range(10, 20, [&](ExtensionRangeOptions* o) {
                       declare(o, 10, ".pkg.x", "int32");
                       o->set_verification(ExtensionRangeOptions::UNVERIFIED);
                     }));
                   },
                   {"a.proto: pkg.M [EXTENDEE] Cannot mark the extension range as UNVERIFIED when "
                    "it has extension(s) declared."}});
  cases.push_back(
      {"DeclarationNumbersAndNames",
       [=] {
         // The range covers 1000 to 1999. Unlike a name declared twice, none of the faults here
         // ends the check, so one range yields seven errors in the order of the declarations.
         return One(with_range(1000, 2000, [&](ExtensionRangeOptions* o) {
           declare(o, 1000, ".pkg.a", "int32");
           declare(o, 1000, ".pkg.b", "int32");
           // Lies outside the range. Its name and type are well formed, so the number is the only
           // thing reported.
           declare(o, 5000, ".pkg.c", "int32");
           declare(o, 1001, ".pkg.only_name", "");
           // Reserving a number does not excuse a half-filled declaration: a name without a type
           // is still refused. The next entry, reserved with neither, is accepted, so the rule is
           // both or none.
           declare(o, 1002, ".pkg.reserved_name", "")->set_reserved(true);
           declare(o, 1003, "", "")->set_reserved(true);
           declare(o, 1004, "pkg.no_dot", "int32");
           // The leading dot is there, but the two dots in the middle leave an empty identifier
           // between them.
           declare(o, 1005, ".pkg..two_dots", "int32");
           // A type that is not a built-in scalar name is treated as a message or enum name and
           // needs the leading dot. "sint64" in the next entry is a scalar and needs none.
           declare(o, 1006, ".pkg.message_type", "pkg.Foo");
           declare(o, 1007, ".pkg.scalar", "sint64");
         }));
       },
       {"a.proto: pkg.M [NUMBER] Extension declaration number 1000 is declared multiple times.",
        "a.proto: pkg.M [NUMBER] Extension declaration number 5000 is not in the extension range.",
        "a.proto: pkg.M [EXTENDEE] Extension declaration #1001 should have both \"full_name\" and "
        "\"type\" set.",
        "a.proto: pkg.M [EXTENDEE] Extension declaration #1002 should have both \"full_name\" and "
        "\"type\" set.",
        "a.proto: pkg.M [NAME] \"pkg.no_dot\" must have a leading dot to indicate the "
        "fully-qualified scope.",
        "a.proto: pkg.M [NAME] \".pkg..two_dots\" contains invalid identifiers.",
        "a.proto: pkg.M [NAME] \"pkg.Foo\" must have a leading dot to indicate the fully-qualified "
        "scope."}});
  cases.push_back(
      {"AFullNameDeclaredTwiceStopsItsRange",
       [=] {
         // The same full name appears in two ranges of one message, so names are compared across
         // ranges. The declaration for 21 lacks its leading dot, yet no error about it is
         // expected, because the repeated name before it ends the check of the second range.
         FileDescriptorProto a = File("a.proto", "pkg");
         DescriptorProto* m = AddMessage(&a, "M");
         declare(AddExtensionRange(m, 10, 20)->mutable_options(), 10, ".pkg.x", "int32");
         ExtensionRangeOptions* second = AddExtensionRange(m, 20, 30)->mutable_options();
         declare(second, 20, ".pkg.x", "int32");
         declare(second, 21, "no_dot", "int32");
         return One(a);
       },
       {"a.proto: .pkg.x [NAME] Extension field name \".pkg.x\" is declared multiple times."}});
  cases.push_back(
      {"Metadata",
       [=] {
         // Each range below carries metadata, and the names and full names seen in earlier ranges
         // are remembered for the later ones. Adjacent ranges such as 10 to 12 and 12 to 13 do not
         // overlap, since the end is exclusive.
         FileDescriptorProto a = File("a.proto", "pkg");
         DescriptorProto* m = AddMessage(&a, "M");
         m->add_reserved_name("kept");
         AddField(m, "clash", 1);
         auto metadata = [&](int start, int end) {
           return AddExtensionRange(m, start, end)->mutable_options()->mutable_metadata();
         };
         // Three faults in one range: it covers the two numbers 10 and 11, the type has an empty
         // identifier, and the name "foo" is not the last part of ".pkg.bar". They are reported in
         // that order.
         ExtensionRangeOptions_Metadata* wide = metadata(10, 12);
         wide->set_name("foo");
         wide->set_full_name(".pkg.bar");
         wide->set_type("bad..type");
         // Collides with the real field M.clash, so the error is placed on that field. The next
         // range uses the reserved name "kept" and is reported under the bare name.
         metadata(12, 13)->set_name("clash");
         metadata(13, 14)->set_name("kept");
         // Repeats the name "foo" of the first range. Only the repetition is reported, although
         // "foo" does not match ".pkg.other" either.
         ExtensionRangeOptions_Metadata* twice = metadata(14, 15);
         twice->set_name("foo");
         twice->set_full_name(".pkg.other");
         metadata(15, 16)->set_name("bad-name");
         // Repeats only the full name and sets no short one, which shows that short names and full
         // names are tracked separately.
         metadata(16, 17)->set_full_name(".pkg.bar");
         return One(a);
       },
       {"a.proto: pkg.M [OTHER] \"pkg.M\" declares a metadata on an extension range that is not of "
        "size 1.",
        "a.proto: pkg.M [NAME] \"bad..type\" contains invalid identifiers.",
        "a.proto: pkg.M [EXTENDEE] Extension declaration #10 declares \"name: foo\" which does not "
        "match the declared full name \".pkg.bar\"",
        // Reported once, though later ranges follow.
        "a.proto: pkg.M.clash [NAME] Field name \"clash\" is declared as both a field and an "
        "extension.",
        "a.proto: kept [NAME] Extension field name \"kept\" is reserved.",
        "a.proto: foo [NAME] Extension field name \"foo\" is declared multiple times.",
        "a.proto: pkg.M [NAME] \"bad-name\" is not a valid identifier.",
        "a.proto: .pkg.bar [NAME] Extension field name \".pkg.bar\" is declared multiple times."}});

  // An extendee with one range over every number, and extensions with the
  // given numbers; `extendee` names the message.
  auto numbered = [](std::string_view package, std::string_view extendee,
                     std::vector<int> numbers) {
    FileDescriptorProto a = File("a.proto", package);
    // The exclusive end 536870912 makes 536870911 the last number, so the numbers used by the
    // cases lie in the range and the only question left is whether they need a declaration.
    AddExtensionRange(AddMessage(&a, extendee), 1, 536870912);
    for (int n : numbers) {
      // The number is part of the name, which keeps the names apart and makes the expected texts
      // easy to match to their input.
      AddExtension(&a, keel::StrCat("ext_", n), n, keel::StrCat(".", package, ".", extendee));
    }
    return a;
  };
  cases.push_back(
      {"EnforcedNumberZones",
       [=] {
         // The numbers sit on both sides of the two borders. 524999999 needs no declaration,
         // 525000000 and 529999999 are the first and last that get the text with the closed
         // allowlist, and 530000000 is the first that gets the shorter text.
         return One(numbered("pkg", "M", {524999999, 525000000, 529999999, 530000000}));
       },
       {"a.proto: pkg.ext_525000000 [EXTENDEE] Extension field pkg.ext_525000000 with number "
        "525000000 does not have a declaration in the extendee message pkg.M, but declarations are "
        "required for all extension numbers at 525 million and above. Declare the extension as "
        "https://tessera.morvane.dev/docs/extension-declarations describes (the allowlist of "
        "https://tessera.morvane.dev/docs/extension-declarations#allowlist is closed).",
        "a.proto: pkg.ext_529999999 [EXTENDEE] Extension field pkg.ext_529999999 with number "
        "529999999 does not have a declaration in the extendee message pkg.M, but declarations are "
        "required for all extension numbers at 525 million and above. Declare the extension as "
        "https://tessera.morvane.dev/docs/extension-declarations describes (the allowlist of "
        "https://tessera.morvane.dev/docs/extension-declarations#allowlist is closed).",
        "a.proto: pkg.ext_530000000 [EXTENDEE] Extension field pkg.ext_530000000 with number "
        "530000000 does not have a declaration in the extendee message pkg.M, but declarations are "
        "required for all extension numbers at 530000000 and above. Declare the extension as "
        "https://tessera.morvane.dev/docs/extension-declarations describes."},
       {},
       enforce});
  cases.push_back({"NumberZonesAreNotEnforcedByDefault",
                   [=] {
                     // Without a configure step the pool accepts the first number of either zone,
                     // so the rule depends on enforcement being switched on.
                     return One(numbered("pkg", "M", {525000000, 530000000}));
                   },
                   {}});
  // Package, message and number together match an allowlist entry. The number gave an error for
  // pkg.M above; here it gives only a warning, and the file has to build.
  cases.push_back(
      {"AllowlistedExtensionIsAWarning",
       [=] { return One(numbered("tessera_unittest", "TestCrumpleZoneAllowlist", {529999999})); },
       {},
       {"a.proto: tessera_unittest.ext_529999999 [EXTENDEE] Extension field "
        "tessera_unittest.ext_529999999 with number 529999999 of extendee "
        "tessera_unittest.TestCrumpleZoneAllowlist is allowlisted in "
        "https://tessera.morvane.dev/docs/extension-declarations#allowlist. Please make it an "
        "extension declaration (https://tessera.morvane.dev/docs/extension-declarations) and "
        "removing it from the allowlist."},
       enforce});
  // For this extendee a number in the upper zone raises neither an error nor a warning, even with
  // enforcement on.
  cases.push_back(
      {"ExemptExtendeesNeedNoDeclaration",
       [=] { return One(numbered("proto.commandline.unittest.crumple.zone", "Bar", {530000000})); },
       {},
       {},
       enforce});

  // Extensions against declared ones.
  auto declared = [=](std::function<void(ExtensionRangeOptions*)> fill,
                      std::function<void(FileDescriptorProto*)> extend) {
    // Foo is added next to M so that declarations and extensions can use .pkg.Foo as a message
    // type. The range covers 1000 to 1999, and the second callback adds the extensions to the
    // finished file.
    FileDescriptorProto a = with_range(1000, 2000, fill);
    AddMessage(&a, "Foo");
    extend(&a);
    return One(a);
  };
  cases.push_back(
      {"ExtensionsMatchTheirDeclarations",
       [=] {
         return declared(
             [&](ExtensionRangeOptions* o) {
               // Declarations are matched by number and not by position: 1001 is listed before
               // 1000, and each extension is still compared with its own entry.
               declare(o, 1001, ".pkg.foo", ".pkg.Foo");
               declare(o, 1000, ".pkg.typed", "int32");
               declare(o, 1002, ".pkg.listed", "int32")->set_repeated(true);
               declare(o, 1003, ".pkg.right_name", "int32");
               // Reserved with neither name nor type, which is a valid declaration. The fault only
               // arises when an extension takes number 1004.
               declare(o, 1004, "", "")->set_reserved(true);
             },
             [](FileDescriptorProto* a) {
               // The first error stops later type checks.
               AddExtension(a, "foo", 1001, ".pkg.M", FDP::TYPE_MESSAGE)->set_type_name(".pkg.Foo");
               // The first extension with a fault. Those after it break rules other than the type,
               // namely label, name, reservation and missing declaration, and these are still
               // reported.
               AddExtension(a, "typed", 1000, ".pkg.M", FDP::TYPE_INT64);
               AddExtension(a, "listed", 1002, ".pkg.M");
               AddExtension(a, "wrong_name", 1003, ".pkg.M");
               AddExtension(a, "reserved", 1004, ".pkg.M");
               // Number 1005 is inside the range but has no declaration. Since the range declares
               // other numbers, it must declare this one as well.
               AddExtension(a, "undeclared", 1005, ".pkg.M");
             });
       },
       {"a.proto: pkg.typed [EXTENDEE] \"pkg.M\" extension field 1000 is expected to be type "
        "\"int32\", not \"int64\".",
        "a.proto: pkg.listed [EXTENDEE] \"pkg.M\" extension field 1002 is expected to be repeated.",
        "a.proto: pkg.wrong_name [EXTENDEE] \"pkg.M\" extension field 1003 is expected to have "
        "field name \".pkg.right_name\", not \".pkg.wrong_name\".",
        "a.proto: pkg.reserved [EXTENDEE] Cannot use number 1004 for extension field pkg.reserved, "
        "as it is reserved in the extension declarations for message pkg.M.",
        "a.proto: pkg.undeclared [EXTENDEE] Missing extension declaration for field "
        "pkg.undeclared with number 1005 in extendee message pkg.M. An extension range must "
        "declare for all extension fields if its verification state is DECLARATION or there's any "
        "declaration in the range already. Otherwise, consider splitting up the range."},
       {},
       enforce});
  cases.push_back({"WithoutEnforcementDeclarationsAreNotCompared",
                   [=] {
                     // Extension 1000 differs from its declaration in name and type, and 1001 has
                     // none. With enforcement off neither is noticed and the file builds.
                     return declared(
                         [&](ExtensionRangeOptions* o) { declare(o, 1000, ".pkg.other", "int32"); },
                         [](FileDescriptorProto* a) {
                           AddExtension(a, "typed", 1000, ".pkg.M", FDP::TYPE_INT64);
                           AddExtension(a, "undeclared", 1001, ".pkg.M");
                         });
                   },
                   {}});
  cases.push_back(
      {"MetadataIsComparedWithOrWithoutEnforcement",
       [=] {
         // The case has no configure step, so enforcement is off, and the type and the label are
         // compared all the same. The name matches and is not reported, and the type error does
         // not hide the one about the label.
         FileDescriptorProto a = File("a.proto", "pkg");
         DescriptorProto* m = AddMessage(&a, "M");
         ExtensionRangeOptions_Metadata* md =
             AddExtensionRange(m, 1000, 1001)->mutable_options()->mutable_metadata();
         md->set_name("ext");
         md->set_full_name(".pkg.ext");
         md->set_type("string");
         md->set_is_repeated(true);
         AddExtension(&a, "ext", 1000, ".pkg.M");
         return One(a);
       },
       {"a.proto: pkg.ext [EXTENDEE] \"pkg.M\" extension field 1000 is expected to be type "
        "\"string\", not \"int32\".",
        "a.proto: pkg.ext [EXTENDEE] \"pkg.M\" extension field 1000 is expected to be repeated."}});
  cases.push_back(
      {"MetadataTypesAreComparedFullyQualified",
       [=] {
         // The metadata type is written as "pkg.Foo", without the leading dot that a declaration
         // would need. It still matches the extension's type .pkg.Foo, so enforcement finds
         // nothing to report.
         FileDescriptorProto a = File("a.proto", "pkg");
         AddMessage(&a, "Foo");
         ExtensionRangeOptions_Metadata* md = AddExtensionRange(AddMessage(&a, "M"), 1000, 1001)
                                                  ->mutable_options()
                                                  ->mutable_metadata();
         md->set_name("foo");
         md->set_full_name(".pkg.foo");
         md->set_type("pkg.Foo");
         AddExtension(&a, "foo", 1000, ".pkg.M", FDP::TYPE_MESSAGE)->set_type_name(".pkg.Foo");
         return One(a);
       },
       {},
       {},
       enforce});
  cases.push_back({"DeclarationStateWithoutDeclarations",
                   [=] {
                     // The range lists no declarations; its verification state alone makes one
                     // necessary. Number 1000 is far below the zones that demand a declaration by
                     // number.
                     FileDescriptorProto a = with_range(1000, 2000, [](ExtensionRangeOptions* o) {
                       o->set_verification(ExtensionRangeOptions::DECLARATION);
                     });
                     AddExtension(&a, "ext", 1000, ".pkg.M");
                     return One(a);
                   },
                   {"a.proto: pkg.ext [EXTENDEE] Missing extension declaration for field pkg.ext "
                    "with number 1000 in extendee message pkg.M. An extension range must declare "
                    "for all extension fields if its verification state is DECLARATION or there's "
                    "any declaration in the range already. Otherwise, consider splitting up the "
                    "range."},
                   {},
                   enforce});
  // An extension of a MessageSet that a lenient pool does not know lies in
  // no range; it is accepted and skips the range checks.
  cases.push_back({"UnknownMessageSetExtensionOutsideEveryRange",
                   [] {
                     // No file supplies the extendee, and only AllowUnknownDependencies lets the
                     // name stand. The number 600000000 is above the ordinary limit of 536870911
                     // and above the zones that need a declaration, so a check by number would
                     // have raised an error.
                     FileDescriptorProto a = File("a.proto", "pkg");
                     AddMessage(&a, "Item");
                     AddExtension(&a, "item", 600000000, "tessera.bridge.MessageSet",
                                  FDP::TYPE_MESSAGE)
                         ->set_type_name(".pkg.Item");
                     return One(a);
                   },
                   {},
                   {},
                   [](DescriptorPool& pool) {
                     pool.AllowUnknownDependencies();
                     pool.EnforceExtensionDeclarations(true);
                   }});

  // Extensions of the descriptor schema's options messages.
  cases.push_back(
      {"OptionsMessageExtensionNumberZones",
       [] {
         // The options messages have texts of their own that begin with "Descriptor extension
         // field". For FieldOptions 524999999 passes, while 525000000 and 530000000 both fail, and
         // both texts speak of 525 million.
         FileDescriptorProto a = File("a.proto", "pkg");
         a.add_dependency(kDescriptorFile);
         for (int n : {524999999, 525000000, 530000000}) {
           AddExtension(&a, keel::StrCat("field_", n), n, ".tessera.FieldOptions");
         }
         // For FileOptions the number 529999999 is on the allowlist and gives a warning. It is
         // collected although the same file fails because of its two errors.
         AddExtension(&a, "file_529999999", 529999999, ".tessera.FileOptions");
         // The schema is the first file of the case and is built with enforcement already on, so
         // it must pass without an error before the extensions are looked at.
         return std::vector<FileDescriptorProto>{DescriptorSchema(), a};
       },
       {"a.proto: pkg.field_525000000 [EXTENDEE] Descriptor extension field pkg.field_525000000 "
        "with number 525000000 does not have a declaration in the extendee message "
        "tessera.FieldOptions, but declarations are required for all extension numbers at 525 "
        "million and above. Declare the extension as "
        "https://tessera.morvane.dev/docs/extension-declarations describes (the allowlist of "
        "https://tessera.morvane.dev/docs/extension-declarations#allowlist is closed).",
        "a.proto: pkg.field_530000000 [EXTENDEE] Descriptor extension field pkg.field_530000000 "
        "with number 530000000 does not have a declaration in the extendee message "
        "tessera.FieldOptions, but declarations are required for all extension numbers at 525 "
        "million and above. Declare the extension as "
        "https://tessera.morvane.dev/docs/extension-declarations describes."},
       {"a.proto: pkg.file_529999999 [EXTENDEE] Descriptor Extension field pkg.file_529999999 "
        "with number 529999999 of extendee tessera.FileOptions is allowlisted in "
        "https://tessera.morvane.dev/docs/extension-declarations#allowlist. Please make it an "
        "extension declaration (https://tessera.morvane.dev/docs/extension-declarations) and "
        "removing it from the allowlist."},
       enforce});
  return cases;
}

// Holds no state. The parameterized tests are registered with a prefix, such as
// FilesAndFields/ValidationTest, which keeps them apart from the plain tests further down that use
// the same suite name.
class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Runs one case: configure a fresh pool, build the supporting files, then build the last file and
// compare what was collected. The case must supply at least one file, because the last one is
// taken without a check.
TEST_P(ValidationTest, ReportsItsTexts) {
  const ValidationCase& c = GetParam();
  DescriptorPool pool;
  if (c.configure) c.configure(pool);
  std::vector<FileDescriptorProto> files = c.files();
  CollectingErrorCollector errors;
  // Stops before the last file. Writing the bound as i + 1 avoids subtracting from an unsigned
  // size.
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    ASSERT_NE(pool.BuildFileCollectingErrors(files[i], &errors), nullptr) << files[i].name();
    // One collector is used for the whole case, so it has to be without errors here; otherwise an
    // error from a supporting file would be counted against the file under test.
    ASSERT_THAT(errors.errors(), IsEmpty());
  }
  const FileDescriptor* built = pool.BuildFileCollectingErrors(files.back(), &errors);
  // Compares count, order and full text. An additional message fails the case just as a missing
  // one does.
  EXPECT_THAT(errors.errors(), ElementsAreArray(c.errors));
  EXPECT_THAT(errors.warnings(), ElementsAreArray(c.warnings));
  // The file must be refused exactly when errors are expected. This catches both an error that is
  // reported without stopping the build and a refusal without a message.
  EXPECT_EQ(built == nullptr, !c.errors.empty());
}

// Replaces the default numeric suffix, so a failing case can be recognized and filtered by name,
// as in FilesAndFields/ValidationTest.ReportsItsTexts/MapEntries.
std::string CaseName(const ::testing::TestParamInfo<ValidationCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(FilesAndFields, ValidationTest, ::testing::ValuesIn(FileAndFieldCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(ExtensionDeclarations, ValidationTest,
                         ::testing::ValuesIn(DeclarationCases()), CaseName);

// The built-in declarations of the options messages, with a table of the
// test's own in place of the system's empty one.
TEST(BuiltinDeclarationsTest, TableAndExtensionsAreChecked) {
  // Declared before the pool, which holds a pointer to it, and therefore destroyed after the pool.
  internal::ExtensionDeclarationsMap table;
  // Each entry gives number, full name, type, repeated and reserved, and the list is filed under
  // the extendee's full name. The first three entries are accepted; the missing dot in the fourth
  // is the one error of this table.
  internal::InsertExtensionDeclarations(table, "tessera.FieldOptions",
                                        {{525000001, ".pkg.typed", "int32", false, false},
                                         {525000002, ".pkg.listed", "string", true, false},
                                         {525000003, "", "", false, true},
                                         {525000004, "no_dot", "int32", false, false}});
  // The name and type are fine, but 7 is below 525000000, the smallest number a built-in
  // declaration may have.
  internal::InsertExtensionDeclarations(table, "tessera.FileOptions",
                                        {{7, ".pkg.small", "int32", false, false}});
  // 536000000 is the first number of the public zone, so this tests the border itself.
  internal::InsertExtensionDeclarations(table, "tessera.MessageOptions",
                                        {{536000000, ".pkg.public", "int32", false, false}});
  internal::InsertExtensionDeclarations(table, "tessera.EnumOptions",
                                        {{525000005, ".pkg.a", "pkg.A", false, false}});
  // Number 0 has a text of its own, different from the one for a small number such as 7. The entry
  // for 1 would be too small as well, but the table is left at its first error.
  internal::InsertExtensionDeclarations(
      table, "tessera.ServiceOptions",
      {{0, ".pkg.zero", "int32", false, false}, {1, ".pkg.one", "int32", false, false}});
  for (const char* extendee :
       {"tessera.EnumValueOptions", "tessera.ExtensionRangeOptions", "tessera.MethodOptions",
        "tessera.OneofOptions", "tessera.StreamOptions"}) {
    // These five options messages get a list without entries, which raises nothing. With the five
    // tables above, ten options messages are covered.
    internal::InsertExtensionDeclarations(table, extendee, {});
  }

  DescriptorPool pool;
  // The table has to be in place before the schema is built, because its entries are checked while
  // the options messages of the schema are validated.
  DescriptorPoolTestPeer::SetExtensionDeclarations(pool, &table);
  pool.EnforceExtensionDeclarations(true);
  CollectingErrorCollector errors;
  // The schema itself is refused: the faults lie in the table, yet the errors are placed on the
  // options messages in the schema's file.
  EXPECT_EQ(pool.BuildFileCollectingErrors(DescriptorSchema(), &errors), nullptr);
  // Each table stops at its first fatal entry; the reserved entry without
  // name and type lets the check go on to the next one.
  EXPECT_THAT(
      errors.errors(),
      UnorderedElementsAre(
          "net/tessera/proto/descriptor.proto: tessera.FileOptions [NAME] Descriptor extension "
          "declaration must not declare a number smaller than 525000000.",
          "net/tessera/proto/descriptor.proto: tessera.ServiceOptions [NAME] Descriptor "
          "extension declaration must have an extension number >= 525000000.",
          "net/tessera/proto/descriptor.proto: tessera.MessageOptions [EXTENDEE] Cannot declare "
          "extension field .pkg.public with number 536000000 for descriptor message type "
          "tessera.MessageOptions, as it falls into the public extension declaration zone (from "
          "536000000 to max). https://tessera.morvane.dev/docs/extension-declarations#public-zone "
          "tells how that zone is given out.",
          "net/tessera/proto/descriptor.proto: tessera.FieldOptions [NAME] Extension declaration "
          "#525000004: missing a required leading \".\" of the field name \"no_dot\" to indicate "
          "the fully-qualified scope.",
          "net/tessera/proto/descriptor.proto: tessera.EnumOptions [NAME] Extension declaration "
          "#525000005: missing a required leading \".\" of the type \"pkg.A\" to indicate the "
          "fully-qualified scope."));

  // Extensions against a table that passes its own checks.
  internal::ExtensionDeclarationsMap good;
  // The same numbers as in the first table, with the fourth name given its leading dot. The table
  // must pass, or the schema would be refused and no file could extend its messages.
  internal::InsertExtensionDeclarations(good, "tessera.FieldOptions",
                                        {{525000001, ".pkg.typed", "int32", false, false},
                                         {525000002, ".pkg.listed", "string", true, false},
                                         {525000003, "", "", false, true},
                                         {525000004, ".pkg.right", "int32", false, false}});
  for (const char* extendee :
       {"tessera.EnumOptions", "tessera.EnumValueOptions", "tessera.ExtensionRangeOptions",
        "tessera.FileOptions", "tessera.MessageOptions", "tessera.MethodOptions",
        "tessera.OneofOptions", "tessera.ServiceOptions", "tessera.StreamOptions"}) {
    internal::InsertExtensionDeclarations(good, extendee, {});
  }
  // A new pool is needed, since the first one refused the schema and a.proto imports it.
  DescriptorPool second;
  DescriptorPoolTestPeer::SetExtensionDeclarations(second, &good);
  second.EnforceExtensionDeclarations(true);
  // The collector still holds the five errors of the first half, which would mix with those
  // expected below.
  errors.Clear();
  ASSERT_NE(second.BuildFileCollectingErrors(DescriptorSchema(), &errors), nullptr);
  FileDescriptorProto a = File("a.proto", "pkg");
  a.add_dependency(kDescriptorFile);
  // The four extensions each break their declaration in one way: type, label, reserved number and
  // name. The errors are expected in this order, and the type error does not suppress the later
  // ones.
  AddExtension(&a, "typed", 525000001, ".tessera.FieldOptions", FDP::TYPE_INT64);
  AddExtension(&a, "listed", 525000002, ".tessera.FieldOptions", FDP::TYPE_STRING);
  AddExtension(&a, "reserved", 525000003, ".tessera.FieldOptions");
  AddExtension(&a, "wrong", 525000004, ".tessera.FieldOptions");
  EXPECT_EQ(second.BuildFileCollectingErrors(a, &errors), nullptr);
  EXPECT_THAT(
      errors.errors(),
      ElementsAre("a.proto: pkg.typed [EXTENDEE] \"tessera.FieldOptions\" extension field "
                  "525000001 is expected to be type \"int32\", not \"int64\".",
                  "a.proto: pkg.listed [EXTENDEE] \"tessera.FieldOptions\" extension field "
                  "525000002 is expected be repeated.",
                  "a.proto: pkg.reserved [EXTENDEE] Cannot use number 525000003 for extension "
                  "field pkg.reserved, as it is reserved in the extension declarations for "
                  "descriptor message tessera.FieldOptions.",
                  "a.proto: pkg.wrong [EXTENDEE] \"tessera.FieldOptions\" extension field "
                  "525000004 is expected to have field name \".pkg.right\", not \".pkg.wrong\"."));
}

// --- unused imports -----------------------------------------------------------------

struct ImportFiles {
  // The dependencies differ in how the importer uses them: "used" through a field type, "unused"
  // not at all, and "legacy" only through a method option. Each has to be built before the
  // importer.
  FileDescriptorProto used;
  FileDescriptorProto unused;
  FileDescriptorProto legacy;
  FileDescriptorProto importer;
};

// Builds the set of files afresh on each call. The members are initialized in the order of their
// declaration, so File("a.proto", "a") ends up as the importer.
ImportFiles Imports() {
  ImportFiles f{File("used.proto", "u"), File("unused.proto", "n"), File("legacy.proto", "l"),
                File("a.proto", "a")};
  AddMessage(&f.used, "Used");
  // The file does contain a type, so it is reported because the importer does not name that type,
  // not because the file is empty.
  AddMessage(&f.unused, "Unused");
  AddMessage(&f.legacy, "Result");
  f.importer.add_dependency("used.proto");
  f.importer.add_dependency("unused.proto");
  f.importer.add_dependency("legacy.proto");
  // The field type .u.Used is what makes used.proto count as used.
  AddField(AddMessage(&f.importer, "M"), "u", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, ".u.Used");
  ServiceDescriptorProto* service = f.importer.add_service();
  service->set_name("S");
  MethodDescriptorProto* method = service->add_method();
  method->set_name("Call");
  // Input and output are the importer's own message, so the service adds no further use of an
  // import by way of its method types.
  method->set_input_type(".a.M");
  method->set_output_type(".a.M");
  // The only use of legacy.proto.
  method->mutable_options()->set_legacy_result_type("l.Result");
  return f;
}

// One text for both outcomes: the tracking setting decides only whether it arrives as an error or
// as a warning. The line breaks and the command are part of the comparison.
constexpr char kUnusedText[] =
    "a.proto: unused.proto [IMPORT] Import unused.proto is unused.\n\nTo remove it, run from the "
    "root of the source tree:\n\n  tools/tessera_format --remove_unused_imports --in_place "
    "a.proto\n";

// Runs the same files twice, each time with a new pool and collector, so that nothing built or
// reported in the first round affects the second.
TEST(UnusedImportTest, WarningOrErrorByTheTrackingTable) {
  for (const bool as_error : {false, true}) {
    SCOPED_TRACE(as_error);
    DescriptorPool pool;
    // Names the file whose imports are to be watched, and has to come before that file is built.
    // The flag chooses between refusing the file and only warning.
    pool.AddUnusedImportTrackFile("a.proto", as_error);
    ImportFiles f = Imports();
    CollectingErrorCollector errors;
    for (const auto* dep : {&f.used, &f.unused, &f.legacy}) {
      ASSERT_NE(pool.BuildFileCollectingErrors(*dep, &errors), nullptr);
    }
    const FileDescriptor* built = pool.BuildFileCollectingErrors(f.importer, &errors);
    // As an error the text stops the build and no warning is added to it. As a warning it leaves
    // the file built. In both rounds the list holds one text, so legacy.proto counts as used
    // through the method option alone.
    if (as_error) {
      EXPECT_EQ(built, nullptr);
      EXPECT_THAT(errors.errors(), ElementsAre(kUnusedText));
      EXPECT_THAT(errors.warnings(), IsEmpty());
    } else {
      EXPECT_NE(built, nullptr);
      EXPECT_THAT(errors.errors(), IsEmpty());
      EXPECT_THAT(errors.warnings(), ElementsAre(kUnusedText));
    }
  }
}

// Two reasons for silence. In the first round a.proto is not tracked; in the second it is tracked
// as an error, but the pool builds its dependencies lazily and so reports nothing.
TEST(UnusedImportTest, UntrackedFilesAndLazyPoolsReportNothing) {
  for (const bool lazy : {false, true}) {
    DescriptorPool pool;
    if (lazy) {
      pool.InternalSetLazilyBuildDependencies();
      pool.AddUnusedImportTrackFile("a.proto", true);
    }
    ImportFiles f = Imports();
    CollectingErrorCollector errors;
    for (const auto* dep : {&f.used, &f.unused, &f.legacy}) {
      ASSERT_NE(pool.BuildFileCollectingErrors(*dep, &errors), nullptr);
    }
    EXPECT_NE(pool.BuildFileCollectingErrors(f.importer, &errors), nullptr);
    EXPECT_THAT(errors.errors(), IsEmpty());
    EXPECT_THAT(errors.warnings(), IsEmpty());
  }
}

// --- pools that skip validation, and the compiled-in files ------------------------------

TEST(ValidationTest, LazilyBuildingPoolsSkipEveryRule) {
  DescriptorPool pool;
  // Set before the file is added, since it decides whether the build below runs the validation
  // pass.
  pool.InternalSetLazilyBuildDependencies();
  FileDescriptorProto a = File("a.proto", "a", "tessera3");
  DescriptorProto* m = AddMessage(&a, "M");
  // In a tessera3 file this range would be refused by a validating pool. The two field options and
  // the enum below break further rules that the parameterized cases show to be errors.
  AddExtensionRange(m, 100, 200);
  AddField(m, "lazy_int", 1)->mutable_options()->set_lazy(true);
  AddField(m, "js", 2)->mutable_options()->set_jstype(FieldOptions::JS_STRING);
  // Breaks two rules at once: an open enum that does not start at 0, and a repeated number without
  // allow_alias.
  AddEnum(&a, "E", {{"ONE", 1}, {"ALSO_ONE", 1}});
  CollectingErrorCollector errors;
  EXPECT_NE(pool.BuildFileCollectingErrors(a, &errors), nullptr);
  EXPECT_THAT(errors.errors(), IsEmpty());
  EXPECT_THAT(errors.warnings(), IsEmpty());
}

// Builds the compiled-in files a second time, now in a pool that validates, so that a rule they
// break shows up here. The generated pool itself would not tell, as it builds lazily.
TEST(ValidationTest, EveryCompiledInFilePassesInAValidatingPool) {
  (void)DescriptorPool::generated_pool();
  CollectingErrorCollector errors;
  // Backed by a database, the pool builds a file when it is first looked up. There is no build
  // call to hand a collector to, so it is given to the constructor.
  DescriptorPool pool(DescriptorPool::GeneratedDatabase(), &errors);
  pool.EnforceExtensionDeclarations(true);
  const std::vector<const internal::DescriptorTable*> tables =
      internal::RegisteredDescriptorTables();
  // Keeps the loop from passing for want of input: with an empty list of tables it would check
  // nothing.
  ASSERT_GE(tables.size(), 10u);
  for (const internal::DescriptorTable* table : tables) {
    SCOPED_TRACE(table->filename);
    // The lookup triggers the build, and a file that fails validation is returned as null. The
    // trace names the table at fault.
    EXPECT_NE(pool.FindFileByName(table->filename), nullptr);
  }
  EXPECT_NE(pool.FindFileByName(kDescriptorFile), nullptr);
  EXPECT_THAT(errors.errors(), IsEmpty());
  EXPECT_THAT(errors.warnings(), IsEmpty());
}

// Asks the allowlist check directly instead of reading warnings. The pool lies on top of the
// generated one, so the import of the schema file resolves there and the schema need not be built
// again.
TEST(CrumpleZoneTest, OnlyTheReservedNumberOfTheListedExtendeesIsAllowed) {
  DescriptorPool pool(DescriptorPool::generated_pool());
  FileDescriptorProto file;
  file.set_name("crumple.proto");
  file.set_package("crumple");
  file.add_dependency(FileOptions::descriptor()->file()->name());
  // The order of the numbers fixes the indices used at the end: extension 0 has 529999999 and
  // extension 1 has 529999998. Extendee, type and label are the same, so only the number can make
  // the difference.
  for (int number : {529999999, 529999998}) {
    FieldDescriptorProto* ext = file.add_extension();
    ext->set_name("ext_" + std::to_string(number));
    ext->set_number(number);
    ext->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    ext->set_type(FieldDescriptorProto::TYPE_INT32);
    ext->set_extendee(".tessera.FileOptions");
  }
  // Enforcement is not switched on in this pool, so both extensions build without a declaration
  // and their descriptors can be handed to the check.
  const FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(internal::IsCrumpleZoneAllowlisted(built->extension(0)));
  EXPECT_FALSE(internal::IsCrumpleZoneAllowlisted(built->extension(1)));
}

}  // namespace
}  // namespace tessera
