// The builder's validation pass (pools that do not build lazily, files
// without errors so far): the rules that depend on syntax, features and
// options, the extension declarations of extension ranges and of the
// descriptor schema's options messages, and the report of unused imports.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/container/flat_hash_set.h"
#include "keel/log/check.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/substitute.h"
#include "tessera/descriptor/descriptor_builder.h"
#include "tessera/descriptor/descriptor_internal.h"

namespace tessera {

using ErrorCollector = DescriptorPool::ErrorCollector;

namespace internal {

// Checks once that `list` is sorted in strictly increasing byte order (its
// binary searches rely on it) and returns its length.
size_t CheckSortedNameList(const char* const* list, size_t n) {
  // Comparing neighbours is enough, because byte order is transitive. Equal neighbours fail as
  // well, so a duplicate name is caught along with a misplaced one. With n of 0 or 1 the loop body
  // does not run and no element is read, which is what lets a list hold a null placeholder with a
  // size of 0.
  for (size_t i = 1; i < n; ++i) {
    CHECK(std::strcmp(list[i - 1], list[i]) < 0) << list[i - 1] << " " << list[i];
  }
  return n;
}

// True when the extendee's full name and the field number are both listed. The containing type is
// dereferenced without a test, so the field must have one; for an extension that is the message it
// extends.
bool IsCrumpleZoneAllowlisted(const FieldDescriptor* field) {
  // The map is built on the first call, and the initialization of a function-local static is
  // thread-safe. It is not deleted, so no destructor runs at exit and late callers can still read
  // it.
  static const auto* const allowlist = [] {
    auto* map = new keel::flat_hash_map<std::string, keel::flat_hash_set<int>>();
    (*map)["tessera.FileOptions"].insert(529999999);
    (*map)[kCrumpleZoneTestMessageName].insert(529999999);
    return map;
  }();
  auto it = allowlist->find(field->containing_type()->full_name());
  if (it == allowlist->end()) return false;
  return it->second.contains(field->number());
}

}  // namespace internal

namespace {

// Where the longer texts point to. The hosts are settings of this system.
constexpr std::string_view kWeakFieldsDoc = "https://tessera.morvane.dev/docs/weak-fields";
constexpr std::string_view kEnforceUtf8Doc = "https://tessera.morvane.dev/docs/enforce-utf8";
constexpr std::string_view kExtensionDeclarationsDoc =
    "https://tessera.morvane.dev/docs/extension-declarations";
constexpr std::string_view kCrumpleZoneDoc =
    "https://tessera.morvane.dev/docs/extension-declarations#allowlist";
constexpr std::string_view kPublicZoneDoc =
    "https://tessera.morvane.dev/docs/extension-declarations#public-zone";
// The formatter that removes unused imports, run from the source root.
constexpr std::string_view kImportFormatter = "tools/tessera_format";

// Declarations are demanded from here on; the allowlist ends below the
// second; built-in declarations stay below the third.
constexpr int kDeclarationRequiredFrom = 525000000;
// Exclusive bound: 529999999 can still be excused by the allowlist, while for 530000000 the
// allowlist is not consulted at all.
constexpr int kAllowlistEnd = 530000000;
constexpr int kPublicDeclarationZone = 536000000;

// Files that may keep enforce_utf8 = false under DisallowEnforceUtf8: none
// in this system.
constexpr const char* kEnforceUtf8Allowlist[] = {nullptr};
// Counts the real names, not the array's elements: the null entry is there because an array cannot
// have zero elements. A first name would replace the null and raise this to 1. std::size would be
// wrong here, since it would count the placeholder.
constexpr size_t kEnforceUtf8AllowlistSize = 0;

// Extendees whose extensions need no declaration, sorted.
constexpr const char* kDeclarationExemptExtendees[] = {
    "proto.commandline.unittest.crumple.zone.Bar",
    "tessera.EnumOptions",
    "tessera.EnumValueOptions",
    "tessera.ExtensionRangeOptions",
    "tessera.FieldOptions",
    "tessera.FileOptions",
    "tessera.MessageOptions",
    "tessera.MethodOptions",
    "tessera.OneofOptions",
    "tessera.ServiceOptions",
    "tessera.StreamOptions",
};

// The list must be sorted in byte order. The lambda's parameters are generic because binary_search
// compares in both directions, element against name and name against element, and the two have
// different types. string_view orders by unsigned bytes, just as strcmp does, so this search
// agrees with the order that CheckSortedNameList verifies.
bool InSortedList(const char* const* list, size_t n, std::string_view name) {
  return std::binary_search(list, list + n, name, [](auto a, auto b) {
    return std::string_view(a) < std::string_view(b);
  });
}

bool IsDeclarationExempt(std::string_view extendee) {
  // The static initializer makes the order check run at the first call and keeps the length for
  // later ones. An entry added out of order therefore fails on first use instead of quietly being
  // missed by the search.
  static const size_t n = internal::CheckSortedNameList(kDeclarationExemptExtendees,
                                                        std::size(kDeclarationExemptExtendees));
  return InSortedList(kDeclarationExemptExtendees, n, extendee);
}

bool IsEnforceUtf8Allowlisted(std::string_view file_name) {
  // With a size of 0 the search covers an empty range and answers false for every file name, so
  // the caller takes its error branch rather than its warning branch.
  static const size_t n =
      internal::CheckSortedNameList(kEnforceUtf8Allowlist, kEnforceUtf8AllowlistSize);
  return InSortedList(kEnforceUtf8Allowlist, n, file_name);
}

// The type names a declaration may give without a leading dot.
bool IsNonMessageType(std::string_view type) {
  // This table must be kept sorted by hand, since it does not go through CheckSortedNameList. The
  // words "message" and "group" are absent, so a declaration that uses one is treated as naming a
  // type and is asked for a leading dot.
  static constexpr std::string_view kTypes[] = {
      "bool",  "bytes",    "double",   "enum",   "fixed32", "fixed64", "float",  "int32",
      "int64", "sfixed32", "sfixed64", "sint32", "sint64",  "string",  "uint32", "uint64"};
  return std::binary_search(std::begin(kTypes), std::end(kTypes), type);
}

bool IsAsciiAlnumOrUnderscore(char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '_';
}

// Letters, digits, '_' and single dots, not ending with a dot.
bool IsDottedName(std::string_view name) {
  // The emptiness test has to come first, because back() on an empty view is undefined.
  if (name.empty() || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      // A dot at position 0 is accepted, so ".a.b" and "a.b" both pass while "a..b" and "..a"
      // fail. Callers that need the leading dot test for it themselves. A part may start with a
      // digit: "a.1b" passes.
      if (i > 0 && name[i - 1] == '.') return false;
    } else if (!IsAsciiAlnumOrUnderscore(name[i])) {
      return false;
    }
  }
  return true;
}

// The error text for a declared full name or type, or empty when it is a
// fully qualified name.
std::string ValidateQualifiedName(std::string_view name) {
  // The missing dot is reported ahead of bad characters, so "a..b" gets the leading-dot text and
  // ".a..b" gets the identifier text. A lone "." passes this test and is then refused by
  // IsDottedName, because it ends with a dot.
  if (name.empty() || name[0] != '.') {
    return keel::StrCat("\"", name,
                        "\" must have a leading dot to indicate the fully-qualified "
                        "scope.");
  }
  if (!IsDottedName(name)) return keel::StrCat("\"", name, "\" contains invalid identifiers.");
  return "";
}

bool IsLite(const FileDescriptor* file) {
  // A null file counts as not lite, so callers can pass one without testing it.
  return file != nullptr && file->options().optimize_for() == FileOptions::LITE_RUNTIME;
}

// Drops each underscore and upper-cases the letter after it: "foo_bar" gives "fooBar". A run of
// underscores acts like one, and a trailing one just disappears. In "foo_1bar" the digit uses up
// the pending capital, which gives "foo1bar". The first character keeps its case unless an
// underscore comes before it.
std::string ToJsonName(std::string_view name) {
  std::string out;
  bool capitalize_next = false;
  for (char c : name) {
    if (c == '_') {
      capitalize_next = true;
    } else if (capitalize_next) {
      // The case change is done on ASCII ranges, so the result does not depend on the process
      // locale.
      out.push_back('a' <= c && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      capitalize_next = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ToJsonName with the first character upper-cased.
std::string ToCamelCase(std::string_view name) {
  // Map entry names are built from this: "foo_bar" becomes "FooBar", to which ValidateMapEntry
  // adds "Entry".
  std::string out = ToJsonName(name);
  if (!out.empty() && 'a' <= out[0] && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Packing joins the elements of a repeated field into one length-delimited record, which works for
// numeric, bool and enum values. The four types here carry their own length or end marker and
// cannot be joined that way. Whether the field is repeated is for the caller to test.
bool IsNotPackable(FieldDescriptor::Type type) {
  return type == FieldDescriptor::TYPE_STRING || type == FieldDescriptor::TYPE_GROUP ||
         type == FieldDescriptor::TYPE_MESSAGE || type == FieldDescriptor::TYPE_BYTES;
}

// The type as a declaration writes it: a scalar name, or the dotted full
// name of the message or enum.
std::string DeclaredTypeName(const FieldDescriptor& field) {
  // The leading dot matters, because the result is compared as plain text with a declared type: a
  // message a.B gives ".a.B", while an int32 field gives "int32" without a dot. Groups are named
  // like messages.
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return keel::StrCat(".", field.message_type()->full_name());
    case FieldDescriptor::TYPE_ENUM:
      return keel::StrCat(".", field.enum_type()->full_name());
    default:
      return FieldDescriptor::TypeName(field.type());
  }
}

}  // namespace

// --- the file's rules -------------------------------------------------------------

void DescriptorBuilder::ValidateFileChecks(const FileDescriptor* file,
                                           const FileDescriptorProto& proto) {
  // These two rules hold under editions alone. The first concerns the file's own features: a
  // required default there would reach the fields below it, whereas a single field may still ask
  // for LEGACY_REQUIRED.
  if (file->syntax() == FileDescriptor::SYNTAX_EDITIONS) {
    if (file->features().field_presence() == FeatureSet::LEGACY_REQUIRED) {
      AddError(file->name(), proto, ErrorCollector::EDITIONS,
               "Required presence can't be specified by default.");
    }
    if (file->options().has_java_string_check_utf8()) {
      AddError(file->name(), proto, ErrorCollector::EDITIONS,
               "File option java_string_check_utf8 is not allowed under editions. Use the "
               "(tsr.java).utf8_validation feature to control this behavior.");
    }
  }
  if (!IsLite(file)) {
    // The loop stops at the first lite dependency, so a file with several lite imports gets one
    // error naming the first in import order. A lite file skips the loop entirely, as it may
    // import both kinds.
    for (int i = 0; i < file->dependency_count(); ++i) {
      const FileDescriptor* dependency = file->dependency(i);
      if (!IsLite(dependency)) continue;
      AddError(dependency->name(), proto, ErrorCollector::IMPORT, [&] {
        return keel::StrCat(
            "Files that do not use optimize_for = LITE_RUNTIME cannot import files which do use "
            "this option.  This file is not lite, but it imports \"",
            dependency->name(), "\" which is.");
      });
      break;
    }
  }
  // The syntax decides whether the tessera3 walk runs at all, so the ValidateTessera3 methods do
  // not test it again.
  if (file->syntax() == FileDescriptor::SYNTAX_TESSERA3) ValidateTessera3(file, proto);
}

// Entry point of a recursive walk over the file's messages, nested messages and extensions. Each
// descriptor is paired with its proto by index, so both must list their children in the same
// order. The proto is passed along so that an error can be tied to the element it concerns.
void DescriptorBuilder::ValidateTessera3(const FileDescriptor* file,
                                         const FileDescriptorProto& proto) {
  if (file->weak_dependency_count() > 0) {
    AddError("weak", proto, ErrorCollector::IMPORT, "weak imports are not supported in tessera3.");
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    ValidateTessera3Field(file->extension(i), proto.extension(i));
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    ValidateTessera3Message(file->message_type(i), proto.message_type(i));
  }
}

void DescriptorBuilder::ValidateTessera3Message(const Descriptor* message,
                                                const DescriptorProto& proto) {
  // Nested types are handled before the message's own fields, so errors come out innermost message
  // first. Map entries are nested types too and are walked like the others.
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ValidateTessera3Message(message->nested_type(i), proto.nested_type(i));
  }
  for (int i = 0; i < message->field_count(); ++i) {
    ValidateTessera3Field(message->field(i), proto.field(i));
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    ValidateTessera3Field(message->extension(i), proto.extension(i));
  }
  // One error is given however many ranges there are, attached to the first range. The count test
  // also ensures that range 0 exists in the proto.
  if (message->extension_range_count() > 0) {
    AddError(message->full_name(), proto.extension_range(0), ErrorCollector::NUMBER,
             "Extension ranges are not allowed in tessera3.");
  }
  if (message->options().message_set_wire_format()) {
    AddError(message->full_name(), proto, ErrorCollector::NAME,
             "MessageSet is not supported in tessera3.");
  }
}

void DescriptorBuilder::ValidateTessera3Field(const FieldDescriptor* field,
                                              const FieldDescriptorProto& proto) {
  // The tests below are independent of each other, so one field can collect several errors in a
  // single run. For an extension, containing_type() is the message being extended, not the scope
  // in which the extension was written.
  const std::string& name = field->full_name();
  if (field->is_extension() &&
      !internal::AllowedTessera3Extendees().contains(field->containing_type()->full_name())) {
    AddError(name, proto, ErrorCollector::EXTENDEE,
             "Extensions in tessera3 are only allowed for defining options.");
  }
  if (field->features().field_presence() == FeatureSet::LEGACY_REQUIRED) {
    AddError(name, proto, ErrorCollector::TYPE, "Required fields are not allowed in tessera3.");
  }
  if (field->has_default_value()) {
    AddError(name, proto, ErrorCollector::DEFAULT_VALUE,
             "Explicit default values are not allowed in tessera3.");
  }
  // The test is on the enum's resolved feature rather than on the syntax of the file that defines
  // it. An enum from a file of another syntax is therefore accepted as long as it is not closed.
  // The type test must come first, because enum_type() has meaning for enum fields alone.
  if (field->type() == FieldDescriptor::TYPE_ENUM &&
      field->enum_type()->features().enum_type() == FeatureSet::CLOSED) {
    AddError(name, proto, ErrorCollector::TYPE, [&] {
      return keel::StrCat("Enum type \"", field->enum_type()->full_name(),
                          "\" is not an open enum, but is used in \"",
                          field->containing_type()->full_name(),
                          "\" which is a tessera3 message type.");
    });
  }
  if (field->type() == FieldDescriptor::TYPE_GROUP) {
    AddError(name, proto, ErrorCollector::TYPE, "Groups are not supported in tessera3 syntax.");
  }
}

// --- enums ---------------------------------------------------------------------------

void DescriptorBuilder::ValidateEnumOptions(const EnumDescriptor* enum_type,
                                            const EnumDescriptorProto& proto) {
  CheckEnumValueUniqueness(proto, enum_type);

  // An open enum field without presence reads as 0 when unset, so 0 has to be a declared value and
  // comes first. The count is tested before value(0) is read, and an enum without values gets no
  // error from this rule.
  if (enum_type->features().enum_type() != FeatureSet::CLOSED && enum_type->value_count() > 0 &&
      enum_type->value(0)->number() != 0) {
    AddError(enum_type->full_name(), proto.value(0), ErrorCollector::NUMBER,
             "The first enum value must be zero for open enums.");
  }

  // Everything below deals with repeated numbers, which allow_alias permits. The two checks above
  // have already run, so aliases do not exempt an enum from them.
  if (enum_type->options().has_allow_alias() && enum_type->options().allow_alias()) return;
  keel::flat_hash_map<int, const std::string*> first_by_number;
  keel::flat_hash_set<int64_t> used;
  // All numbers are collected before any duplicate is reported, so that a suggestion also avoids
  // numbers declared further down. The set holds int64_t to match the wider counter used in the
  // search.
  for (int i = 0; i < enum_type->value_count(); ++i) used.insert(enum_type->value(i)->number());
  for (int i = 0; i < enum_type->value_count(); ++i) {
    const EnumValueDescriptor* value = enum_type->value(i);
    // try_emplace leaves an existing entry alone, so the map keeps the first name for each number.
    // With A = 1, B = 1 and C = 1, both B and C are reported against A. The stored pointers refer
    // to names owned by the descriptors, which outlive this map.
    const auto inserted = first_by_number.try_emplace(value->number(), &value->full_name());
    if (inserted.second) continue;
    const std::string* first = inserted.first->second;
    AddError(enum_type->full_name(), proto.value(i), ErrorCollector::NUMBER, [&] {
      std::string text = keel::StrCat(
          "\"", value->full_name(), "\" uses the same enum value as \"", *first,
          "\". If this is intended, set 'option allow_alias = true;' to the enum definition.");
      // The search starts one above the duplicate and works in 64 bits, so a duplicate of
      // INT32_MAX does not overflow. With numbers 1, 2, 2, 3 it starts at 3, finds it used and
      // suggests 4. For a duplicate of 2147483647 it starts at 2147483648, which fails the bound
      // below, and the text ends without a suggestion.
      int64_t next = int64_t{value->number()} + 1;
      while (used.contains(next)) ++next;
      if (next < INT32_MAX) keel::StrAppend(&text, " The next available enum value is ", next, ".");
      return text;
    });
  }
}

// --- fields ----------------------------------------------------------------------------

void DescriptorBuilder::ValidateFieldOptions(const FieldDescriptor* field,
                                             const FieldDescriptorProto& proto) {
  // Runs the rules for one field or extension. Most of them add an error and go on, so one field
  // may yield several. The file-level syntax picks the editions rules first, and the range rules
  // for extensions come last.
  const std::string& name = field->full_name();
  const FieldOptions& options = field->options();
  const FieldDescriptor::Type type = field->type();

  if (file_->syntax() == FileDescriptor::SYNTAX_EDITIONS) ValidateFieldFeatures(field, proto);

  // Group fields are refused as well, since the test asks for exactly TYPE_MESSAGE.
  if ((options.lazy() || options.unverified_lazy()) && type != FieldDescriptor::TYPE_MESSAGE) {
    AddError(name, proto, ErrorCollector::TYPE,
             "[lazy = true] can only be specified for submessage fields.");
  }
  // This looks at the option's value, so an explicit packed = false passes on a singular or string
  // field. The editions rules are stricter there and refuse the option as soon as it is present.
  if (options.packed() && (!field->is_repeated() || IsNotPackable(type))) {
    AddError(name, proto, ErrorCollector::TYPE,
             "[packed = true] can only be specified for repeated primitive fields.");
  }

  const Descriptor* containing = field->containing_type();
  // In a MessageSet each member is an extension holding one message. An extension must therefore
  // be an optional message, and an ordinary field is refused whatever its type.
  if (containing != nullptr && containing->options().message_set_wire_format()) {
    if (field->is_extension()) {
      if (!field->is_optional() || type != FieldDescriptor::TYPE_MESSAGE) {
        AddError(name, proto, ErrorCollector::TYPE,
                 "Extensions of MessageSets must be optional messages.");
      }
    } else {
      AddError(name, proto, ErrorCollector::NAME,
               "MessageSets cannot have fields, only extensions.");
    }
  }

  // An ordinary field lives in the same file as its message, so this can only fire for extensions:
  // those in a lite file whose extendee's file is not lite.
  if (IsLite(field->file()) && (containing == nullptr || !IsLite(containing->file()))) {
    AddError(name, proto, ErrorCollector::EXTENDEE,
             "Extensions to non-lite types can only be declared in non-lite files.  Note that you "
             "cannot extend a non-lite type to contain a lite type, but the reverse is allowed.");
  }

  // ValidateMapEntry is called just for messages marked as map entries. Its false means that the
  // entry does not look like one produced from map syntax. A well-formed entry with a bad key type
  // returns true after adding its own error, so the text below is not added on top of it.
  if (type == FieldDescriptor::TYPE_MESSAGE && field->message_type()->options().map_entry() &&
      !ValidateMapEntry(field, proto)) {
    AddError(name, proto, ErrorCollector::TYPE,
             "map_entry should not be set explicitly. Use map<KeyType, ValueType> instead.");
  }

  ValidateJSType(field, proto);

  // A json_name equal to the derived one is let through, so descriptors that spell out the default
  // still build. For an extension named foo_bar, "fooBar" passes and "foo" is refused.
  if (field->is_extension() && field->has_json_name() &&
      field->json_name() != ToJsonName(field->name())) {
    AddError(name, proto, ErrorCollector::OPTION_NAME,
             "option json_name is not allowed on extension fields.");
  }
  if (field->json_name().find('\0') != std::string::npos) {
    AddError(name, proto, ErrorCollector::OPTION_NAME,
             "json_name cannot have embedded null characters.");
  }

  if (options.weak()) {
    // The two API version texts are reached only for fields of the right shape. The field must be
    // optional before the versions of the two files are compared, and message_type() is read only
    // once the type is known to be a message.
    if (field->is_optional() && type == FieldDescriptor::TYPE_MESSAGE) {
      if (field->file()->options().cc_api_version() == 2 &&
          field->message_type()->file()->options().cc_api_version() == 1) {
        AddError(name, proto, ErrorCollector::TYPE,
                 "[weak = true] in a tessera2 API message can only be specified on tessera2 "
                 "message field types.");
      }
    } else {
      AddError(name, proto, ErrorCollector::TYPE,
               "[weak = true] can only be specified for optional submessage fields.");
    }
    // This rule is separate from the shape of the field, so a weak field of the wrong type can get
    // both errors. A pool that allows unknown dependencies is exempt from it.
    if (field->file()->weak_dependency_count() == 0 && !pool_->allow_unknown_) {
      AddError(name, proto, ErrorCollector::TYPE, [&] {
        return keel::StrCat("[weak = true] fields need to work with weak dependencies. Read ",
                            kWeakFieldsDoc, " for how to import the field's type weakly.");
      });
    }
  }

  // Both conditions are needed: a bytes field with another ctype is refused, and so is a string
  // field with CORD.
  if (options.deprecated_raw_message() &&
      !(type == FieldDescriptor::TYPE_BYTES && options.ctype() == FieldOptions::CORD)) {
    AddError(name, proto, ErrorCollector::TYPE,
             "[deprecated_raw_message=true] can only be specified for bytes fields with "
             "[ctype=CORD].");
  }

  // The presence test and the value test go together, so only an option written out as false is
  // caught. A field without the option, or with it set to true, passes even when the pool has the
  // ban switched on.
  if (pool_->disallow_enforce_utf8_ && options.has_enforce_utf8() && !options.enforce_utf8()) {
    if (IsEnforceUtf8Allowlisted(field->file()->name())) {
      AddWarning(name, proto, ErrorCollector::TYPE, [&] {
        return keel::StrCat(
            "[enforce_utf8=false] is deprecated and subject to removal. Please remove it if the "
            "string field only stores utf8 data, or change the field type to bytes if the field "
            "may contain non-utf8 data. See: ",
            kEnforceUtf8Doc);
      });
    } else {
      AddError(name, proto, ErrorCollector::TYPE, [&] {
        return keel::StrCat(
            "[enforce_utf8=false] is not allowed and the option is subject to removal. Please "
            "remove it if the string field only stores utf8 data, or change the field type to "
            "bytes if the field may contain non-utf8 data. See: ",
            kEnforceUtf8Doc);
      });
    }
  }

  if (field->is_extension()) ValidateExtensionAgainstRange(field, proto);
}

// Works from three sources. The raw proto shows a label, type or option that editions no longer
// accept; the field's features show what applies after inheritance; proto_features() shows what
// was written on this field. The distinction matters: a value inherited from the file must not
// trigger a rule about writing it here.
void DescriptorBuilder::ValidateFieldFeatures(const FieldDescriptor* field,
                                              const FieldDescriptorProto& proto) {
  const std::string& name = field->full_name();
  const FieldDescriptor::Type type = field->type();
  auto error = [&](std::string_view text) { AddError(name, proto, ErrorCollector::NAME, text); };

  // Read from the proto rather than the descriptor, because the rule is about how the field was
  // written. A field that is required through its features does not carry this label.
  if (proto.label() == FieldDescriptorProto::LABEL_REQUIRED) {
    error(
        "Required label is not allowed under editions.  Use the feature field_presence = "
        "LEGACY_REQUIRED to control this behavior.");
  }
  if (proto.type() == FieldDescriptorProto::TYPE_GROUP) {
    error(
        "Group types are not allowed under editions.  Use the feature message_encoding = "
        "DELIMITED to control this behavior.");
  }
  const FieldOptions& options = field->options();
  // Presence is what counts for these three options, so setting one to its default value is
  // refused too.
  if (options.has_packed()) {
    error(
        "Field option packed is not allowed under editions.  Use the repeated_field_encoding "
        "feature to control this behavior.");
  }
  if (options.has_enforce_utf8()) {
    error(
        "Field option enforce_utf8 is not allowed under editions.  Use the utf8 validation "
        "features to control this behavior.");
  }
  if (options.has_cc_open_enum()) {
    error(
        "Field option cc_open_enum is not allowed under editions.  Use the enum_type feature to "
        "control this behavior.");
  }
  const FeatureSet& merged = field->features();
  if (field->has_default_value() && merged.field_presence() == FeatureSet::IMPLICIT) {
    error("Implicit presence fields can't specify defaults.");
  }
  // A placeholder stands for an enum that was not found, so its features say nothing about the
  // real type and the rule is skipped. Without presence, a field cannot tell an unknown value of a
  // closed enum from an unset one.
  if (type == FieldDescriptor::TYPE_ENUM && !field->enum_type()->is_placeholder() &&
      field->enum_type()->features().enum_type() != FeatureSet::OPEN &&
      merged.field_presence() == FeatureSet::IMPLICIT) {
    error("Implicit presence enum fields must always be open.");
  }
  if (field->is_extension() && merged.field_presence() == FeatureSet::LEGACY_REQUIRED) {
    error("Extensions can't be required.");
  }

  // The features written on the field itself; map entries write their own.
  if (field->containing_type() != nullptr && field->containing_type()->options().map_entry()) {
    return;
  }
  const FeatureSet& written = field->proto_features();
  const bool is_message =
      type == FieldDescriptor::TYPE_MESSAGE || type == FieldDescriptor::TYPE_GROUP;
  // The order of the branches decides which single text is given: a repeated extension, for
  // instance, gets the one about repeated fields. LEGACY_REQUIRED on a singular extension passes
  // through this chain because the check on the merged features above already covers it.
  if (written.has_field_presence()) {
    if (field->containing_oneof() != nullptr) {
      error("Oneof fields can't specify field presence.");
    } else if (field->is_repeated()) {
      error("Repeated fields can't specify field presence.");
    } else if (field->is_extension() && written.field_presence() != FeatureSet::LEGACY_REQUIRED) {
      error("Extensions can't specify field presence.");
    } else if (is_message && written.field_presence() == FeatureSet::IMPLICIT) {
      error("Message fields can't specify implicit presence.");
    }
  }
  // A singular field that asks for PACKED gets this error and the one about PACKED below. A
  // repeated string field that asks for PACKED gets just the later one, and may ask for EXPANDED
  // without any error.
  if (!field->is_repeated() && written.has_repeated_field_encoding()) {
    error("Only repeated fields can specify repeated field encoding.");
  }
  if (written.has_utf8_validation()) {
    // A map field has a message type, so its own type does not tell whether strings are involved.
    // One string among the entry's fields, key or value, is enough: map<int32, string> passes and
    // map<int32, int64> does not.
    bool string_kind = type == FieldDescriptor::TYPE_STRING;
    if (!string_kind && field->is_map()) {
      const Descriptor* entry = field->message_type();
      for (int i = 0; i < entry->field_count(); ++i) {
        if (entry->field(i)->type() == FieldDescriptor::TYPE_STRING) string_kind = true;
      }
    }
    if (!string_kind) error("Only string fields can specify utf8 validation.");
  }
  if (written.has_repeated_field_encoding() &&
      written.repeated_field_encoding() == FeatureSet::PACKED &&
      (!field->is_repeated() || IsNotPackable(type))) {
    error("Only repeated primitive fields can specify PACKED repeated field encoding.");
  }
  // Map fields count as messages by type and must be ruled out by name, as their entries are not
  // free to choose an encoding.
  if (written.has_message_encoding() && (!is_message || field->is_map())) {
    error("Only message fields can specify message encoding.");
  }
}

// Returns false when the entry differs in shape from what map syntax generates, and adds no error
// in that case; the caller reports it. Once the shape fits, the result is true even if an error
// about the key or value was added. A map field foo_bar needs a sibling nested message called
// FooBarEntry, with an optional key numbered 1 and an optional value numbered 2.
bool DescriptorBuilder::ValidateMapEntry(const FieldDescriptor* field,
                                         const FieldDescriptorProto& proto) {
  const Descriptor* entry = field->message_type();
  // The field count is part of this first test so that field(0) and field(1) below exist.
  // Comparing the containing types rejects an entry that is borrowed from another message, even
  // when its name fits.
  if (entry->extension_count() != 0 || !field->is_repeated() ||
      entry->extension_range_count() != 0 || entry->nested_type_count() != 0 ||
      entry->enum_type_count() != 0 || entry->field_count() != 2 ||
      entry->name() != keel::StrCat(ToCamelCase(field->name()), "Entry") ||
      field->containing_type() != entry->containing_type()) {
    return false;
  }
  const FieldDescriptor* key = entry->field(0);
  const FieldDescriptor* value = entry->field(1);
  if (!key->is_optional() || key->number() != 1 || key->name() != "key") return false;
  if (!value->is_optional() || value->number() != 2 || value->name() != "value") return false;

  // Floating-point keys are unsuitable because equality on them is unreliable, and messages and
  // bytes have no plain text form to act as a JSON object key. Integers, bool and string fall to
  // the default and are accepted.
  switch (key->type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_BYTES:
      AddError(field->full_name(), proto, ErrorCollector::TYPE,
               "Key in map fields cannot be float/double, bytes or message types.");
      break;
    case FieldDescriptor::TYPE_ENUM:
      AddError(field->full_name(), proto, ErrorCollector::TYPE,
               "Key in map fields cannot be enum types.");
      break;
    default:
      break;
  }
  // A map value missing on the wire takes the enum's default, which is its first value, so that
  // value has to be 0. This applies to closed enums as well, which ValidateEnumOptions does not
  // hold to a zero first value.
  if (value->type() == FieldDescriptor::TYPE_ENUM && value->enum_type()->value_count() > 0 &&
      value->enum_type()->value(0)->number() != 0) {
    AddError(field->full_name(), proto, ErrorCollector::TYPE,
             "Enum value in map must define 0 as the first value.");
  }
  return true;
}

void DescriptorBuilder::ValidateJSType(const FieldDescriptor* field,
                                       const FieldDescriptorProto& proto) {
  const FieldOptions::JSType jstype = field->options().jstype();
  // JS_NORMAL is accepted on every field type. The other settings concern 64-bit integers, which a
  // JavaScript number cannot represent exactly beyond 2^53.
  if (jstype == FieldOptions::JS_NORMAL) return;
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      // The two known settings end the check here. What is left is a value of the enum that this
      // code does not handle, and it is reported by name rather than ignored.
      if (jstype == FieldOptions::JS_STRING || jstype == FieldOptions::JS_NUMBER) return;
      AddError(field->full_name(), proto, ErrorCollector::TYPE, [&] {
        return keel::StrCat("Illegal jstype for int64, uint64, sint64, fixed64 or sfixed64 field: ",
                            FieldOptions_JSType_Name(jstype));
      });
      return;
    default:
      AddError(field->full_name(), proto, ErrorCollector::TYPE,
               "jstype is only allowed on int64, uint64, sint64, fixed64 or sfixed64 fields.");
  }
}

// --- extension declarations of extension ranges ---------------------------------------

void DescriptorBuilder::ValidateExtensionRangeOptions(const Descriptor* message,
                                                      const DescriptorProto& proto) {
  const std::string& full_name = message->full_name();
  // Kept in 64 bits because the comparison below adds 1. For a MessageSet the limit is INT32_MAX,
  // and INT32_MAX + 1 would overflow an int.
  const int64_t max_extension =
      message->options().message_set_wire_format() ? INT32_MAX : FieldDescriptor::kMaxNumber;
  keel::flat_hash_set<std::string_view> reserved_names;
  for (int i = 0; i < message->reserved_name_count(); ++i) {
    reserved_names.insert(message->reserved_name(i));
  }
  // These sets live outside the loop, so a name declared in one range clashes with the same name
  // in a later range of the message. The full names are shared by declarations and metadata; the
  // short names come from metadata alone.
  keel::flat_hash_set<std::string> full_names;
  keel::flat_hash_set<std::string> metadata_names;
  // A field is reported once, whichever range's metadata it clashes with.
  keel::flat_hash_set<const FieldDescriptor*> clashing_fields;

  for (int i = 0; i < message->extension_range_count(); ++i) {
    const Descriptor::ExtensionRange* range = message->extension_range(i);
    const DescriptorProto_ExtensionRange& range_proto = proto.extension_range(i);
    // end_number() is exclusive, so it may be one more than the largest allowed number. If the
    // limit were 1000, a range ending at 1001 would pass, as its last number is 1000, and one
    // ending at 1002 would be refused.
    if (int64_t{range->end_number()} > max_extension + 1) {
      AddError(full_name, proto, ErrorCollector::NUMBER, [&] {
        return keel::Substitute("Extension numbers cannot be greater than $0.", max_extension);
      });
    }
    const ExtensionRangeOptions& options = range->options();
    const bool unverified =
        options.has_verification() && options.verification() == ExtensionRangeOptions::UNVERIFIED;
    // A range describes its extensions by a list of declarations or by one metadata entry. Having
    // both, or marking the range UNVERIFIED along with either, ends the check of the whole
    // message: later ranges are not looked at. The errors found inside the two helpers do not stop
    // this loop.
    if (options.declaration_size() > 0) {
      if (options.has_metadata()) {
        AddError(full_name, proto, ErrorCollector::EXTENDEE, [&] {
          return keel::Substitute(
              "$0 cannot declare both `metadata` and `declaration` as extension declaration for "
              "extension #$1.",
              full_name, range->start_number());
        });
        return;
      }
      if (unverified) {
        AddError(full_name, range_proto, ErrorCollector::EXTENDEE,
                 "Cannot mark the extension range as UNVERIFIED when it has extension(s) "
                 "declared.");
        return;
      }
      ValidateExtensionDeclaration(full_name, options.declaration(), range_proto,
                                   range->start_number(), range->end_number(), full_names);
    } else if (options.has_metadata()) {
      if (unverified) {
        AddError(full_name, range_proto, ErrorCollector::EXTENDEE,
                 "Cannot mark the extension range as UNVERIFIED when it has extension(s) "
                 "declared.");
        return;
      }
      ValidateExtensionMetadata(full_name, options.metadata(), range_proto, range->start_number(),
                                range->end_number(), full_names, metadata_names, reserved_names);
    }

    for (int j = 0; j < message->field_count(); ++j) {
      const FieldDescriptor* field = message->field(j);
      // The order of the two tests matters: a field is put into clashing_fields only after its
      // name was found in the metadata. Were it inserted first, a field checked against an early
      // range would be taken as reported and missed when a later range brings the clashing name.
      if (!metadata_names.contains(field->name()) || !clashing_fields.insert(field).second) {
        continue;
      }
      AddError(field->full_name(), proto.field(j), ErrorCollector::NAME, [&] {
        return keel::Substitute("Field name \"$0\" is declared as both a field and an extension.",
                                field->name());
      });
    }
  }
}

// Checks the declarations of one range. The set of numbers is local, because a number outside the
// range is reported anyway, while full_names comes from the caller and spans all ranges of the
// message. Most errors let the loop continue, but a repeated full name ends it for this range.
void DescriptorBuilder::ValidateExtensionDeclaration(
    const std::string& full_name,
    const RepeatedPtrField<ExtensionRangeOptions_Declaration>& declarations,
    const DescriptorProto_ExtensionRange& range_proto, int range_start, int range_end,
    keel::flat_hash_set<std::string>& full_names) {
  keel::flat_hash_set<int> numbers;
  for (const ExtensionRangeOptions_Declaration& declaration : declarations) {
    const int number = declaration.number();
    // The range is half-open. With a start of 100 and an end of 200, the number 199 is accepted
    // and 200 is not. The remaining checks still run for a number outside the range.
    if (number < range_start || number >= range_end) {
      AddError(full_name, range_proto, ErrorCollector::NUMBER, [&] {
        return keel::Substitute("Extension declaration number $0 is not in the extension range.",
                                number);
      });
    }
    if (!numbers.insert(number).second) {
      AddError(full_name, range_proto, ErrorCollector::NUMBER, [&] {
        return keel::Substitute("Extension declaration number $0 is declared multiple times.",
                                number);
      });
    }
    if (!declaration.has_full_name() || !declaration.has_type()) {
      // A reserved number may leave both out.
      if (declaration.has_full_name() != declaration.has_type() || !declaration.reserved()) {
        AddError(full_name, range_proto, ErrorCollector::EXTENDEE, [&] {
          return keel::StrCat("Extension declaration #", number,
                              " should have both \"full_name\" and \"type\" set.");
        });
      }
      continue;
    }
    // The name is recorded before its form is checked, so a malformed name that appears twice is
    // also reported as a duplicate.
    if (!full_names.insert(declaration.full_name()).second) {
      AddError(declaration.full_name(), range_proto, ErrorCollector::NAME, [&] {
        return keel::Substitute("Extension field name \"$0\" is declared multiple times.",
                                declaration.full_name());
      });
      return;
    }
    if (std::string text = ValidateQualifiedName(declaration.full_name()); !text.empty()) {
      AddError(full_name, range_proto, ErrorCollector::NAME, text);
    }
    // A scalar name such as "int32" is complete as it stands. Anything else is taken as a message
    // or enum and must be fully qualified, as in ".a.B".
    if (!IsNonMessageType(declaration.type())) {
      if (std::string text = ValidateQualifiedName(declaration.type()); !text.empty()) {
        AddError(full_name, range_proto, ErrorCollector::NAME, text);
      }
    }
  }
}

// Checks the metadata of one range. A repeated full name returns early, before the short name is
// looked at or added to metadata_names; other errors let the checks go on. Both sets belong to the
// caller and carry names from one range to the next.
void DescriptorBuilder::ValidateExtensionMetadata(
    const std::string& full_name, const ExtensionRangeOptions_Metadata& metadata,
    const DescriptorProto_ExtensionRange& range_proto, int range_start, int range_end,
    keel::flat_hash_set<std::string>& full_names, keel::flat_hash_set<std::string>& metadata_names,
    const keel::flat_hash_set<std::string_view>& reserved_names) {
  // Metadata describes a single extension, so the range has to hold exactly one number. A range
  // with start 100 and end 101 passes, since the end is exclusive.
  if (range_start != range_end - 1) {
    AddError(full_name, range_proto, ErrorCollector::OTHER, [&] {
      return keel::StrCat("\"", full_name,
                          "\" declares a metadata on an extension range that is not of size 1.");
    });
  }
  // Unlike in a declaration, the type may lack its leading dot here: "a.B" and ".a.B" both pass,
  // and CheckExtensionDeclarationFieldType adds the dot before it compares.
  if (metadata.has_type() && !IsDottedName(metadata.type())) {
    AddError(full_name, range_proto, ErrorCollector::NAME, [&] {
      return keel::StrCat("\"", metadata.type(), "\" contains invalid identifiers.");
    });
  }
  if (metadata.has_full_name()) {
    if (!full_names.insert(metadata.full_name()).second) {
      AddError(metadata.full_name(), range_proto, ErrorCollector::NAME, [&] {
        return keel::Substitute("Extension field name \"$0\" is declared multiple times.",
                                metadata.full_name());
      });
      return;
    }
    if (std::string text = ValidateQualifiedName(metadata.full_name()); !text.empty()) {
      AddError(full_name, range_proto, ErrorCollector::NAME, text);
    }
  }
  if (metadata.has_name()) {
    const std::string& name = metadata.name();
    ValidateSymbolName(name, full_name, range_proto);
    // The three outcomes exclude each other, so a repeated or reserved name is not also compared
    // with the full name. The name is added to the set even when it is reserved, and the caller
    // then compares it with the message's own fields.
    if (!metadata_names.insert(name).second) {
      AddError(name, range_proto, ErrorCollector::NAME, [&] {
        return keel::Substitute("Extension field name \"$0\" is declared multiple times.", name);
      });
    } else if (reserved_names.contains(name)) {
      AddError(name, range_proto, ErrorCollector::NAME,
               [&] { return keel::Substitute("Extension field name \"$0\" is reserved.", name); });
    } else if (metadata.has_full_name()) {
      const std::string& declared = metadata.full_name();
      // Takes the part after the last dot: in ".a.b.foo" that dot is at index 4, so the part from
      // index 5, "foo", must equal the name. Without a dot the whole text is compared. The view
      // points into the metadata, which outlives it.
      const size_t dot = declared.rfind('.');
      const std::string_view last = dot == std::string::npos
                                        ? std::string_view(declared)
                                        : std::string_view(declared).substr(dot + 1);
      if (last != name) {
        AddError(full_name, range_proto, ErrorCollector::EXTENDEE, [&] {
          return keel::Substitute(
              "Extension declaration #$0 declares \"name: $1\" which does not match the declared "
              "full name \"$2\"",
              range_start, name, declared);
        });
      }
    }
  }
}

// Checks an extension against what its extendee's range declares. With enforcement on, it first
// decides whether a declaration is demanded by the number, then compares the field with its
// declaration, and then asks whether the range requires one for every field. Metadata is compared
// even when the pool does not enforce declarations.
void DescriptorBuilder::ValidateExtensionAgainstRange(const FieldDescriptor* field,
                                                      const FieldDescriptorProto& proto) {
  const Descriptor* extendee = field->containing_type();
  // The pool's pointer must be set and must really refer to an ExtensionDeclarationsMap, because
  // static_cast does not verify that at run time. The same cast appears wherever the built-in
  // table is read, so the stored type cannot change in one place alone.
  const auto& builtin =
      *static_cast<const internal::ExtensionDeclarationsMap*>(pool_->extension_declarations_);
  // Checked against the built-in declarations while cross-linking.
  if (builtin.contains(extendee->full_name())) return;
  // Only a MessageSet extendee unknown to a lenient pool has no range
  // here, and cross-linking has accepted it.
  const Descriptor::ExtensionRange* range =
      extendee->FindExtensionRangeContainingNumber(field->number());
  if (range == nullptr) return;
  const ExtensionRangeOptions& options = range->options();
  const int number = field->number();
  const std::string& name = field->full_name();

  if (pool_->enforce_extension_declarations_) {
    const ExtensionRangeOptions_Declaration* declaration = nullptr;
    // The first declaration with the number is used. ValidateExtensionDeclaration reports repeated
    // numbers when the extendee's ranges are checked.
    for (const ExtensionRangeOptions_Declaration& d : options.declaration()) {
      if (d.number() == number) {
        declaration = &d;
        break;
      }
    }
    // Three things lift the demand: a declaration for this number, metadata on the range, or an
    // exempt extendee. Otherwise the number decides. 524999999 passes here, 525000000 through
    // 529999999 gives a warning if allowlisted and an error if not, and 530000000 gives an error
    // without consulting the allowlist. The higher bound must be tested first, or the lower one
    // would swallow it.
    if (declaration == nullptr && !options.has_metadata() &&
        !IsDeclarationExempt(extendee->full_name())) {
      if (number >= kAllowlistEnd) {
        AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
          return keel::StrCat(
              "Extension field ", name, " with number ", number,
              " does not have a declaration in the extendee message ", extendee->full_name(),
              ", but declarations are required for all extension numbers at ", kAllowlistEnd,
              " and above. Declare the extension as ", kExtensionDeclarationsDoc, " describes.");
        });
      } else if (number >= kDeclarationRequiredFrom) {
        if (internal::IsCrumpleZoneAllowlisted(field)) {
          AddWarning(name, proto, ErrorCollector::EXTENDEE, [&] {
            return keel::StrCat("Extension field ", name, " with number ", number, " of extendee ",
                                extendee->full_name(), " is allowlisted in ", kCrumpleZoneDoc,
                                ". Please make it an extension declaration (",
                                kExtensionDeclarationsDoc, ") and removing it from the allowlist.");
          });
        } else {
          AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
            return keel::StrCat(
                "Extension field ", name, " with number ", number,
                " does not have a declaration in the extendee message ", extendee->full_name(),
                ", but declarations are required for all extension numbers at 525 million and "
                "above. Declare the extension as ",
                kExtensionDeclarationsDoc, " describes (the allowlist of ", kCrumpleZoneDoc,
                " is closed).");
          });
        }
      }
    }

    if (declaration != nullptr) {
      // A reserved number must not be used at all, so the field is not compared with whatever name
      // and type the reservation may carry.
      if (!declaration->reserved()) {
        CheckExtensionDeclaration(*field, proto, declaration->full_name(), declaration->type(),
                                  declaration->repeated());
      } else {
        AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
          return keel::Substitute(
              "Cannot use number $0 for extension field $1, as it is reserved in the extension "
              "declarations for message $2.",
              number, name, extendee->full_name());
        });
      }
      return;
    }
    // One declaration in a range obliges every extension in it to be declared, whatever its
    // number. If a range covers 100 to 199 and declares 100, an extension numbered 150 is an error
    // here, although it is far below the bound at which numbers demand a declaration by
    // themselves.
    if (options.declaration_size() > 0 ||
        options.verification() == ExtensionRangeOptions::DECLARATION) {
      if (!options.has_metadata()) {
        AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
          return keel::Substitute(
              "Missing extension declaration for field $0 with number $1 in extendee message $2. "
              "An extension range must declare for all extension fields if its verification "
              "state is DECLARATION or there's any declaration in the range already. Otherwise, "
              "consider splitting up the range.",
              name, number, extendee->full_name());
        });
      }
      return;
    }
  }

  // An unset type or full name arrives as an empty string, which CheckExtensionDeclaration leaves
  // out of the comparison. Metadata that gives neither is not compared at all, and that includes
  // its repeated flag.
  if (options.has_metadata() &&
      (options.metadata().has_type() || options.metadata().has_full_name())) {
    CheckExtensionDeclaration(*field, proto, options.metadata().full_name(),
                              options.metadata().type(), options.metadata().is_repeated());
  }
}

void DescriptorBuilder::CheckExtensionDeclarationFieldType(const FieldDescriptor& field,
                                                           const FieldDescriptorProto& proto,
                                                           std::string_view type) {
  // A type that is only partly resolved cannot be compared.
  if (had_errors_) return;
  const std::string actual = DeclaredTypeName(field);
  // Brings the declared type to the form that DeclaredTypeName produces, as the two are compared
  // as text. "int32" and ".a.B" stay as they are, and "a.B" becomes ".a.B".
  const std::string expected = IsNonMessageType(type) || (!type.empty() && type[0] == '.')
                                   ? std::string(type)
                                   : keel::StrCat(".", type);
  if (expected == actual) return;
  AddError(field.full_name(), proto, ErrorCollector::EXTENDEE, [&] {
    return keel::Substitute("\"$0\" extension field $1 is expected to be type \"$2\", not \"$3\".",
                            field.containing_type()->full_name(), field.number(), expected, actual);
  });
}

// Compares type, full name and cardinality, each with its own error, so one field can fail all
// three. An empty declared type or name means nothing was declared and is skipped, but the
// repeated flag has no such empty state and is compared every time.
void DescriptorBuilder::CheckExtensionDeclaration(const FieldDescriptor& field,
                                                  const FieldDescriptorProto& proto,
                                                  std::string_view declared_full_name,
                                                  std::string_view declared_type,
                                                  bool is_repeated) {
  if (!declared_type.empty()) CheckExtensionDeclarationFieldType(field, proto, declared_type);
  // full_name() has no leading dot and the declared name has one, so the dot is added before the
  // comparison: an extension a.foo must be declared as ".a.foo".
  const std::string dotted_name = keel::StrCat(".", field.full_name());
  if (!declared_full_name.empty() && declared_full_name != dotted_name) {
    AddError(field.full_name(), proto, ErrorCollector::EXTENDEE, [&] {
      return keel::Substitute(
          "\"$0\" extension field $1 is expected to have field name \"$2\", not \"$3\".",
          field.containing_type()->full_name(), field.number(), declared_full_name, dotted_name);
    });
  }
  // The text has just two outcomes, as an extension that is not repeated counts as optional here.
  if (is_repeated != field.is_repeated()) {
    AddError(field.full_name(), proto, ErrorCollector::EXTENDEE, [&] {
      return keel::Substitute("\"$0\" extension field $1 is expected to be $2.",
                              field.containing_type()->full_name(), field.number(),
                              is_repeated ? "repeated" : "optional");
    });
  }
}

// --- the built-in declarations of the options messages --------------------------------

void DescriptorBuilder::CheckOptionMessageExtension(const FieldDescriptor& field,
                                                    const FieldDescriptorProto& proto) {
  const Descriptor* extendee = field.containing_type();
  const auto& builtin =
      *static_cast<const internal::ExtensionDeclarationsMap*>(pool_->extension_declarations_);
  // The table is keyed first by the extendee's full name and then by number. An extendee that is
  // not in it is left to ValidateExtensionAgainstRange, which in turn returns early for those that
  // are, so an extension is not judged by both.
  const auto table = builtin.find(extendee->full_name());
  if (table == builtin.end()) return;
  const std::string& name = field.full_name();
  const int number = field.number();
  const auto it = table->second.find(number);
  if (it == table->second.end()) {
    // Numbers below 525000000 need no built-in declaration. From there on, the steps are those of
    // the range check: the allowlist can turn the error into a warning below 530000000 but not
    // from that number up.
    if (number < kDeclarationRequiredFrom) return;
    // One text serves both error branches. The flag adds the remark about the allowlist, which
    // applies only to numbers the allowlist could have covered.
    auto missing = [&](bool both_documents) {
      return keel::StrCat(
          "Descriptor extension field ", name, " with number ", number,
          " does not have a declaration in the extendee message ", extendee->full_name(),
          ", but declarations are required for all extension numbers at 525 million and above. "
          "Declare the extension as ",
          kExtensionDeclarationsDoc, " describes",
          both_documents ? keel::StrCat(" (the allowlist of ", kCrumpleZoneDoc, " is closed).")
                         : std::string("."));
    };
    if (number >= kAllowlistEnd) {
      AddError(name, proto, ErrorCollector::EXTENDEE, [&] { return missing(false); });
    } else if (internal::IsCrumpleZoneAllowlisted(&field)) {
      AddWarning(name, proto, ErrorCollector::EXTENDEE, [&] {
        return keel::StrCat("Descriptor Extension field ", name, " with number ", number,
                            " of extendee ", extendee->full_name(), " is allowlisted in ",
                            kCrumpleZoneDoc, ". Please make it an extension declaration (",
                            kExtensionDeclarationsDoc, ") and removing it from the allowlist.");
      });
    } else {
      AddError(name, proto, ErrorCollector::EXTENDEE, [&] { return missing(true); });
    }
    return;
  }
  const internal::ExtensionDeclaration& declaration = it->second;
  if (declaration.reserved) {
    AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
      return keel::Substitute(
          "Cannot use number $0 for extension field $1, as it is reserved in the extension "
          "declarations for descriptor message $2.",
          number, name, extendee->full_name());
    });
    return;
  }
  // Compared before the other two properties and skipped for an empty type. The type comparison
  // also does nothing once errors were recorded, whereas the cardinality and name checks below run
  // regardless.
  if (!declaration.type.empty()) CheckExtensionDeclarationFieldType(field, proto, declaration.type);
  if (declaration.repeated != field.is_repeated()) {
    AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
      return keel::Substitute("\"$0\" extension field $1 is expected be $2repeated.",
                              extendee->full_name(), number, declaration.repeated ? "" : "non-");
    });
  }
  const std::string dotted_name = keel::StrCat(".", name);
  if (declaration.full_name != dotted_name) {
    AddError(name, proto, ErrorCollector::EXTENDEE, [&] {
      return keel::Substitute(
          "\"$0\" extension field $1 is expected to have field name \"$2\", not \"$3\".",
          extendee->full_name(), number, declaration.full_name, dotted_name);
    });
  }
}

// Checks the built-in table itself at the time its options message is built, while
// CheckOptionMessageExtension checks the extensions that use the table. Most errors end the check,
// so a table with several bad entries reports the one with the lowest number first.
void DescriptorBuilder::ValidateOptionMessageDeclarations(const Descriptor* message,
                                                          const DescriptorProto& proto) {
  if (message->extension_range_count() == 0) return;
  const auto& builtin =
      *static_cast<const internal::ExtensionDeclarationsMap*>(pool_->extension_declarations_);
  const auto table = builtin.find(message->full_name());
  if (table == builtin.end()) return;
  const std::string& full_name = message->full_name();
  // In number order, so that a table reports the same way every time.
  std::vector<const internal::ExtensionDeclaration*> declarations;
  // The pointers refer to entries inside the pool's map. They stay valid because the map is not
  // changed here; inserting into a flat hash map may move its entries.
  for (const auto& entry : table->second) declarations.push_back(&entry.second);
  std::sort(declarations.begin(), declarations.end(),
            [](const auto* a, const auto* b) { return a->number < b->number; });
  keel::flat_hash_set<std::string_view> field_names;
  for (const internal::ExtensionDeclaration* entry : declarations) {
    const int number = entry->number;
    const internal::ExtensionDeclaration& declaration = *entry;
    // Tested apart from the lower bound, so that a number that is zero or negative gets its own
    // text. After the three number checks, only 525000000 through 535999999 is left.
    if (number <= 0) {
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute(
            "Descriptor extension declaration must have an extension number >= $0.",
            kDeclarationRequiredFrom);
      });
      return;
    }
    if (number < kDeclarationRequiredFrom) {
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute(
            "Descriptor extension declaration must not declare a number smaller than $0.",
            kDeclarationRequiredFrom);
      });
      return;
    }
    if (number >= kPublicDeclarationZone) {
      AddError(full_name, proto, ErrorCollector::EXTENDEE, [&] {
        return keel::StrCat("Cannot declare extension field ", declaration.full_name,
                            " with number ", number, " for descriptor message type ", full_name,
                            ", as it falls into the public extension declaration zone (from ",
                            kPublicDeclarationZone, " to max). ", kPublicZoneDoc,
                            " tells how that zone is given out.");
      });
      return;
    }
    // This error does not end the check, so the names of the same entry and the entries after it
    // are still examined.
    if (message->FindExtensionRangeContainingNumber(number) == nullptr) {
      AddError(full_name, proto, ErrorCollector::NUMBER, [&] {
        return keel::Substitute("Extension declaration number $0 is not in the extension range(s).",
                                number);
      });
    }
    // Both branches leave this entry, so from here on neither text is empty and reading the
    // character at index 0 is valid. Only a reserved number with both missing is accepted; with
    // one of them missing, a reserved entry is an error like any other.
    if (declaration.full_name.empty() || declaration.type.empty()) {
      // A reserved number needs neither; the entries after it are checked too.
      if (declaration.full_name.empty() && declaration.type.empty() && declaration.reserved) {
        continue;
      }
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::StrCat("Extension declaration #", number,
                            " should have both \"field_name\" and \"type\" set.");
      });
      return;
    }
    if (declaration.full_name[0] != '.') {
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute(
            "Extension declaration #$0: missing a required leading \".\" of the field name \"$1\" "
            "to indicate the fully-qualified scope.",
            number, declaration.full_name);
      });
      return;
    }
    // The set holds views of the names in the pool's table, which outlives it. Entries skipped as
    // reserved without a name do not reach this point, so they cannot clash with each other.
    if (!field_names.insert(declaration.full_name).second) {
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute(
            "Extension declaration field name \"$0\" is defined multiple times as extension "
            "declarations.",
            declaration.full_name);
      });
      return;
    }
    // The emptiness test above makes the index valid. As the last check of an entry it needs no
    // return, and the loop goes on with the next number.
    if (!IsNonMessageType(declaration.type) && declaration.type[0] != '.') {
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute(
            "Extension declaration #$0: missing a required leading \".\" of the type \"$1\" to "
            "indicate the fully-qualified scope.",
            number, declaration.type);
      });
    }
  }
}

// --- unused imports ---------------------------------------------------------------------

void DescriptorBuilder::LogUnusedDependency(const FileDescriptorProto& proto,
                                            const FileDescriptor* result) {
  // Types named only by these method options count as used.
  for (int i = 0; i < result->service_count(); ++i) {
    const ServiceDescriptor* service = result->service(i);
    for (int j = 0; j < service->method_count(); ++j) {
      const MethodDescriptor* method = service->method(j);
      const MethodOptions& options = method->options();
      if (options.has_legacy_result_type()) {
        // The result is dropped: the call is made for the lookup's effect on unused_dependency_.
        // That is why both lookups must happen before the set is tested for emptiness and read
        // below. The method's full name is the scope from which a relative name is resolved.
        LookupSymbolNoPlaceholder(options.legacy_result_type(), method->full_name());
      }
      if (options.has_legacy_stream_type()) {
        LookupSymbolNoPlaceholder(options.legacy_stream_type(), method->full_name());
      }
    }
  }
  if (unused_dependency_.empty()) return;

  const auto track = pool_->unused_import_track_files_.find(proto.name());
  // The map gives a flag for each tracked file, and true asks for errors. A file that is absent,
  // or present with false, gets warnings. The end test must come first, as the iterator cannot be
  // read otherwise.
  const bool is_error = track != pool_->unused_import_track_files_.end() && track->second;
  for (const FileDescriptor* unused : unused_dependency_) {
    // The lambda captures by reference and is shared by both branches, so errors and warnings
    // carry the same text. It names the import to remove and the importing file that the formatter
    // should rewrite.
    auto text = [&] {
      return keel::StrCat(
          "Import ", unused->name(),
          " is unused.\n\nTo remove it, run from the root of the source tree:\n\n  ",
          kImportFormatter, " --remove_unused_imports --in_place ", proto.name(), "\n");
    };
    if (is_error) {
      AddError(unused->name(), proto, ErrorCollector::IMPORT, text);
    } else {
      AddWarning(unused->name(), proto, ErrorCollector::IMPORT, text);
    }
  }
}

}  // namespace tessera
