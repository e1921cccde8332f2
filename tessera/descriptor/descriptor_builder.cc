/*
 * Builds a schema file's descriptor tree inside a pool from its proto form and either commits it
 * whole or withdraws what it added. BuildFile loads imports and plans storage in one pass over the
 * proto; BuildFileImpl then allocates and fills the tree, registers names, cross-links type
 * references, interprets options, resolves features and validates. Planning and building must
 * agree on counts per type, and cross-linking must wait until the names are registered. The steps
 * share the file being built, the visible imports, the last lookup's outcome and an error flag, so
 * one run can gather many errors before it fails.
 */
#include "tessera/descriptor/descriptor_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/strings/ascii.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"
#include "keel/strings/str_join.h"
#include "keel/strings/substitute.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/flat_allocator.h"
#include "tessera/io/tokenizer.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {

using ErrorCollector = DescriptorPool::ErrorCollector;

namespace {

// The two paths under which the descriptor schema may be loaded. BuildFile reaches the other copy
// as entry 1 - i and loops to a fixed bound of 2, so this array must keep exactly two entries.
constexpr std::string_view kDescriptorProtoPaths[] = {"net/tessera/proto/descriptor.proto",
                                                      "third_party/tessera/descriptor.proto"};

// Compares with literal ranges, so the result does not depend on the C locale and the bytes of a
// multi-byte UTF-8 character are refused. IsIdentifier and ValidateSymbolName share it, which
// keeps their idea of a legal character the same.
bool IsAsciiLetterDigitOrUnderscore(char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '_';
}

// An identifier of the schema language: a letter or '_', then letters,
// digits and '_'.
bool IsIdentifier(std::string_view text) {
  if (text.empty()) return false;
  // The digit test applies to the first character alone: "x1" passes and "1x" does not.
  // CrossLinkEnumDefault checks a default with this before looking it up, so a text such as "1" or
  // "A.B" is reported as a non-identifier instead of being resolved as a name.
  if ('0' <= text[0] && text[0] <= '9') return false;
  return std::all_of(text.begin(), text.end(), IsAsciiLetterDigitOrUnderscore);
}

// Drops every '_' and upper-cases the letter after it; `lower_first`
// lower-cases the first character of the result.
std::string ToCamelCase(std::string_view name, bool lower_first) {
  // For example "foo_bar_2" becomes "fooBar2": the '2' has no upper case but still uses up the
  // pending capital. Doubled and trailing underscores add nothing. "_foo" becomes "Foo", or "foo"
  // when lower_first is set.
  std::string out;
  out.reserve(name.size());
  bool capitalize_next = false;
  for (char c : name) {
    if (c == '_') {
      capitalize_next = true;
    } else if (capitalize_next) {
      out.push_back(keel::ascii_toupper(static_cast<unsigned char>(c)));
      capitalize_next = false;
    } else {
      out.push_back(c);
    }
  }
  // A name made of underscores alone, or an empty one, leaves nothing in the result, so there may
  // be no first character to lower.
  if (lower_first && !out.empty()) {
    out[0] = keel::ascii_tolower(static_cast<unsigned char>(out[0]));
  }
  return out;
}

// Leaves the case of the first letter as written, which is the one difference from the camel-case
// form: "Foo_bar" is "FooBar" here and "fooBar" there. CheckFieldJsonNameUniqueness derives
// default names through this same function, so its comparisons match what ComputeFieldNames
// stores.
std::string ToJsonName(std::string_view name) { return ToCamelCase(name, false); }

// The names of one field beyond its simple and full name: the distinct
// texts among its lower-case, camel-case and JSON forms, and where each
// form sits in the field's name array (0 is the simple name).
struct FieldNames {
  // Three slots cover the worst case, where no two forms agree and none equals the simple name.
  // "Foo_Bar" is such a name, with "foo_bar", "fooBar" and "FooBar".
  std::string extra[3];
  int extra_count = 0;
  // An index of 0 means the form equals the simple name and takes no storage. Index 1 is the full
  // name, so the first extra text is found at index 2.
  int lowercase_index = 0;
  int camelcase_index = 0;
  int json_index = 0;
};

// Runs twice for a field: PlanAllocationSize needs the count and BuildFieldOrExtension needs the
// texts. The result must therefore depend on the proto alone, or the planned number of strings
// would differ from the number taken.
FieldNames ComputeFieldNames(const FieldDescriptorProto& proto) {
  FieldNames out;
  const std::string& name = proto.name();
  // The first character has to be a letter for the shortcut below to hold. For "_foo" the
  // camel-case form would be "foo" and the JSON form "Foo", so the two could not share one entry;
  // such names go through the comparisons instead.
  const bool lower_snake = !name.empty() && 'a' <= name[0] && name[0] <= 'z' &&
                           std::all_of(name.begin(), name.end(), [](char c) {
                             return ('a' <= c && c <= 'z') || ('0' <= c && c <= '9') || c == '_';
                           });
  if (!proto.has_json_name() && lower_snake) {
    // The common style: lower-case and JSON forms need no comparisons.
    if (name.find('_') == std::string::npos) return out;
    // "foo_bar" stores "fooBar" once, at index 2, for both the camel-case and the JSON form, and
    // its lower-case index stays 0. Dropping an underscore shortens the text, so it cannot equal
    // the simple name and needs no comparison.
    out.extra[0] = ToCamelCase(name, false);
    out.extra_count = 1;
    out.camelcase_index = out.json_index = 2;
    return out;
  }
  // Returns the index where a text is stored and adds it when it is new. "Foo_Bar" yields 2, 3 and
  // 4 for its three forms; had it an explicit json_name of "foo_bar", the last call would find
  // index 2 again and only two extras would be kept.
  auto index_of = [&](std::string text) {
    if (text == name) return 0;
    for (int i = 0; i < out.extra_count; ++i) {
      if (out.extra[i] == text) return i + 2;
    }
    out.extra[out.extra_count] = std::move(text);
    return 2 + out.extra_count++;
  };
  out.lowercase_index = index_of(keel::AsciiStrToLower(name));
  out.camelcase_index = index_of(ToCamelCase(name, true));
  out.json_index = index_of(proto.has_json_name() ? proto.json_name() : ToJsonName(name));
  return out;
}

// A proto with no explicit type counts as not a string. That agrees with BuildFieldOrExtension,
// which calls ParseDefaultValue only when the type is set, so such a field neither plans nor takes
// a default string.
bool IsStringType(const FieldDescriptorProto& proto) {
  return proto.has_type() && (proto.type() == FieldDescriptorProto::TYPE_STRING ||
                              proto.type() == FieldDescriptorProto::TYPE_BYTES);
}

// A fixed ASCII set, independent of the locale. ParseIntegerDefault uses it for leading space
// only, so trailing space stops the digit loop early and the text is refused as not fully read.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An integer default with the standard automatic base: optional leading
// white space and sign, "0x" for hexadecimal, a leading "0" for octal. The
// whole text must be read and the value must fit: a value out of range is
// an error rather than a saturated or wrapped default.
bool ParseIntegerDefault(std::string_view text, bool is_signed, int bits, uint64_t* out) {
  // Reads space, sign and base, then gathers digits into an unsigned magnitude and checks the
  // range at the end, once the sign is known. On failure *out is left untouched, so
  // ParseDefaultValue keeps the zero it started with. The callers pass 32 or 64 for bits.
  size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // The third character must be a hexadecimal digit for the prefix to count. A bare "0x" falls to
  // the octal branch, reads the '0', stops at the 'x' and is refused because text is left over.
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      keel::ascii_isxdigit(static_cast<unsigned char>(text[i + 2]))) {
    base = 16;
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    // The leading zero is not skipped, since it is itself a digit: plain "0" then has one digit
    // and parses as zero. "017" gives 15, while "09" stops at the 9 and is refused.
    base = 8;
  }
  const size_t digits_start = i;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if ('0' <= c && c <= '9') {
      digit = c - '0';
    } else if ('a' <= c && c <= 'f') {
      digit = c - 'a' + 10;
    } else if ('A' <= c && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    // Tests before multiplying, because the product itself would wrap. The largest value,
    // 18446744073709551615, passes: its last digit 5 allows a magnitude up to 1844674407370955161.
    // With a last digit of 6 the limit drops to 1844674407370955160, so 18446744073709551616 sets
    // the flag. The loop goes on with a wrapped magnitude, which the check after it discards.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                        static_cast<uint64_t>(base)) {
      overflow = true;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Refuses a text without digits, such as "" or "-", a text with something after the digits, and
  // a magnitude that did not fit in 64 bits.
  if (i == digits_start || i != text.size() || overflow) return false;
  if (is_signed) {
    // For 32 bits this is 2147483647. The negative side reaches one further, to a magnitude of
    // 2147483648, as two's complement has one more negative number.
    const uint64_t max_positive = (uint64_t{1} << (bits - 1)) - 1;
    if (negative) {
      // The negation that follows goes through magnitude - 1 because the smallest value has no
      // positive counterpart of the same type: for 64 bits, 2^63 does not fit in int64_t, but
      // -(2^63 - 1) - 1 does. Zero is handled apart, since subtracting 1 from it would wrap.
      if (magnitude > max_positive + 1) return false;
      *out = magnitude == 0 ? 0 : static_cast<uint64_t>(-static_cast<int64_t>(magnitude - 1) - 1);
    } else {
      if (magnitude > max_positive) return false;
      *out = magnitude;
    }
    return true;
  }
  // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined. For 32 bits
  // the limit is 4294967295.
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // "-0" is accepted for an unsigned field, but "-1" is refused instead of wrapping round to the
  // largest value.
  if (negative && magnitude != 0) return false;
  if (magnitude > max) return false;
  *out = magnitude;
  return true;
}

// A floating-point default: "inf", "-inf" and "nan" exactly, else a
// locale-free decimal that must be read whole.
bool ParseFloatingDefault(const std::string& text, double* out) {
  if (text == "inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const char* end;
  *out = io::NoLocaleStrtod(text.c_str(), &end);
  // Empty text is refused explicitly: nothing would be read, the end pointer would equal the
  // start, and the comparison would hold. A NUL inside the text stops the reading early, so the
  // end falls short of the full size and the default is refused.
  return !text.empty() && end == text.c_str() + text.size();
}

// The element name of an element's options reports.
const std::string& OptionsElementName(const Descriptor& d) { return d.full_name(); }
const std::string& OptionsElementName(const FieldDescriptor& d) { return d.full_name(); }
const std::string& OptionsElementName(const OneofDescriptor& d) { return d.full_name(); }
const std::string& OptionsElementName(const EnumDescriptor& d) { return d.full_name(); }
const std::string& OptionsElementName(const EnumValueDescriptor& d) { return d.full_name(); }
const std::string& OptionsElementName(const ServiceDescriptor& d) { return d.full_name(); }
const std::string& OptionsElementName(const MethodDescriptor& d) { return d.full_name(); }
// A range has no name of its own, so reports carry the full name of its message. This dereferences
// the containing type, which is why BuildExtensionRange sets it before it calls AllocateOptions.
const std::string& OptionsElementName(const Descriptor::ExtensionRange& d) {
  return d.containing_type()->full_name();
}

// Shared by the builders of the whole process: the first constructor to run does the registration,
// and later or concurrent ones find it done.
keel::once_flag cpp_features_registration_once;

}  // namespace

// --- storage planning --------------------------------------------------------

void PlanAllocationSize(const RepeatedPtrField<FieldDescriptorProto>& fields,
                        internal::FlatAllocator& alloc) {
  // Counts what BuildFieldOrExtension and ParseDefaultValue will take for these fields. The same
  // function serves ordinary fields and extensions, as both are FieldDescriptor objects with the
  // same needs.
  alloc.PlanArray<FieldDescriptor>(fields.size());
  for (const FieldDescriptorProto& field : fields) {
    if (field.has_options()) alloc.PlanArray<FieldOptions>(1);
    // The simple name, the full name and the distinct extra forms. A field "foo" plans two
    // strings; "foo_bar" plans three, for "fooBar" as well.
    alloc.PlanArray<std::string>(2 + ComputeFieldNames(field).extra_count);
    // The same condition under which ParseDefaultValue stores a text. A string field without a
    // default points at a shared empty string and a numeric default is held in the descriptor, so
    // neither needs a planned string.
    if (field.has_default_value() && IsStringType(field)) alloc.PlanArray<std::string>(1);
  }
}

// Mirrors BuildEnum and BuildEnumValue. Enums and values take a simple and a full name each, so
// one enum with three values and no reserved names plans eight strings: two for itself and six for
// its values.
void PlanAllocationSize(const RepeatedPtrField<EnumDescriptorProto>& enums,
                        internal::FlatAllocator& alloc) {
  alloc.PlanArray<EnumDescriptor>(enums.size());
  alloc.PlanArray<std::string>(2 * enums.size());
  for (const EnumDescriptorProto& e : enums) {
    if (e.has_options()) alloc.PlanArray<EnumOptions>(1);
    alloc.PlanArray<EnumValueDescriptor>(e.value_size());
    alloc.PlanArray<std::string>(2 * e.value_size());
    for (const EnumValueDescriptorProto& v : e.value()) {
      if (v.has_options()) alloc.PlanArray<EnumValueOptions>(1);
    }
    alloc.PlanArray<EnumDescriptor::ReservedRange>(e.reserved_range_size());
    // A reserved name costs two things, a slot in the pointer array and the string the slot points
    // to, because BuildEnum stores pointers rather than the strings themselves.
    alloc.PlanArray<const std::string*>(e.reserved_name_size());
    alloc.PlanArray<std::string>(e.reserved_name_size());
  }
}

// Mirrors BuildMessage and recurses into nested types. The totals per type are what must agree,
// not the sequence: BuildMessage takes the oneofs first although they are planned last here.
void PlanAllocationSize(const RepeatedPtrField<DescriptorProto>& messages,
                        internal::FlatAllocator& alloc) {
  alloc.PlanArray<Descriptor>(messages.size());
  alloc.PlanArray<std::string>(2 * messages.size());
  for (const DescriptorProto& message : messages) {
    if (message.has_options()) alloc.PlanArray<MessageOptions>(1);
    PlanAllocationSize(message.nested_type(), alloc);
    PlanAllocationSize(message.field(), alloc);
    PlanAllocationSize(message.extension(), alloc);
    alloc.PlanArray<Descriptor::ExtensionRange>(message.extension_range_size());
    for (const DescriptorProto_ExtensionRange& range : message.extension_range()) {
      if (range.has_options()) alloc.PlanArray<ExtensionRangeOptions>(1);
    }
    alloc.PlanArray<Descriptor::ReservedRange>(message.reserved_range_size());
    alloc.PlanArray<const std::string*>(message.reserved_name_size());
    alloc.PlanArray<std::string>(message.reserved_name_size());
    PlanAllocationSize(message.enum_type(), alloc);
    alloc.PlanArray<OneofDescriptor>(message.oneof_decl_size());
    alloc.PlanArray<std::string>(2 * message.oneof_decl_size());
    for (const OneofDescriptorProto& oneof : message.oneof_decl()) {
      if (oneof.has_options()) alloc.PlanArray<OneofOptions>(1);
    }
  }
}

// Adds up the whole file before any storage is taken. An allocation added to a Build function
// needs its counterpart here, under the same condition. Placeholder imports and the blocks for
// lazy imports and lazy field types are absent because they draw on the tables separately.
void PlanFileAllocationSize(const FileDescriptorProto& proto, internal::FlatAllocator& alloc) {
  alloc.PlanArray<FileDescriptor>(1);
  alloc.PlanArray<std::string>(2);  // name and package
  alloc.PlanArray<FileDescriptorTables>(1);
  if (proto.has_options()) alloc.PlanArray<FileOptions>(1);
  if (proto.has_source_code_info()) alloc.PlanArray<SourceCodeInfo>(1);
  alloc.PlanArray<ServiceDescriptor>(proto.service_size());
  alloc.PlanArray<std::string>(2 * proto.service_size());
  for (const ServiceDescriptorProto& service : proto.service()) {
    if (service.has_options()) alloc.PlanArray<ServiceOptions>(1);
    alloc.PlanArray<MethodDescriptor>(service.method_size());
    alloc.PlanArray<std::string>(2 * service.method_size());
    for (const MethodDescriptorProto& method : service.method()) {
      if (method.has_options()) alloc.PlanArray<MethodOptions>(1);
    }
  }
  PlanAllocationSize(proto.message_type(), alloc);
  PlanAllocationSize(proto.enum_type(), alloc);
  PlanAllocationSize(proto.extension(), alloc);
  // Sized by the proto's counts although BuildPublicAndWeakImports may drop invalid indexes,
  // because it allocates the full arrays before it looks at the entries.
  alloc.PlanArray<const FileDescriptor*>(proto.dependency_size());
  alloc.PlanArray<int>(proto.public_dependency_size());
  alloc.PlanArray<int>(proto.weak_dependency_size());
}

// --- the builder ---------------------------------------------------------------

DescriptorBuilder::DescriptorBuilder(const DescriptorPool* pool, DescriptorPool::Tables* tables,
                                     DescriptorPool::ErrorCollector* error_collector)
    : pool_(pool), tables_(tables), error_collector_(error_collector) {
  // Feature sets parsed while building keep their tsr.cpp features.
  keel::call_once(cpp_features_registration_once, &internal::RegisterCppFeaturesExtension);
}

DescriptorBuilder::~DescriptorBuilder() = default;

// Marks the build as failed whether or not a collector is present. BuildFileImpl reads that flag
// between its phases and turns it into a null result at the end; until then most steps carry on
// after an error so that one run reports as many as it can.
void DescriptorBuilder::AddError(std::string_view element_name, const Message& descriptor,
                                 ErrorLocation location, std::string_view error) {
  if (error_collector_ == nullptr) {
    // The heading appears before the first error alone, which is recognised by the flag still
    // being false. The flag must therefore be set after the logging, not before.
    if (!had_errors_) {
      LOG(ERROR) << "Invalid proto descriptor for file \"" << filename_ << "\":";
    }
    LOG(ERROR) << "  " << element_name << ": " << error;
  } else {
    error_collector_->RecordError(filename_, element_name, &descriptor, location, error);
  }
  had_errors_ = true;
}

// Leaves the error flag alone, in contrast to AddError, so a file that draws nothing but warnings
// is still built and returned.
void DescriptorBuilder::AddWarning(std::string_view element_name, const Message& descriptor,
                                   ErrorLocation location, std::string_view warning) {
  if (error_collector_ == nullptr) {
    LOG(WARNING) << filename_ << " " << element_name << ": " << warning;
  } else {
    error_collector_->RecordWarning(filename_, element_name, &descriptor, location, warning);
  }
}

// --- symbols -------------------------------------------------------------------

bool DescriptorBuilder::IsInPackage(const FileDescriptor* file, std::string_view package_name) {
  // The file's package must be the given one or lie below it. "a.b.c" is in "a.b" because the
  // character after the prefix is a dot; "a.bc" is not, although the text starts the same way. The
  // size comparison comes first and keeps the index within the string.
  const std::string& package = file->package();
  return package == package_name ||
         (package.size() > package_name.size() && package[package_name.size()] == '.' &&
          std::string_view(package).substr(0, package_name.size()) == package_name);
}

// Adds a file and everything it publicly imports, at any depth, to the visible set. The insertion
// result ends the walk at a file met before, so imports that share a dependency visit it once.
// Null stands for an import that was not resolved and is ignored.
void DescriptorBuilder::RecordPublicDependencies(const FileDescriptor* file) {
  if (file == nullptr || !visible_files_.insert(file).second) return;
  for (int i = 0; i < file->public_dependency_count(); ++i) {
    RecordPublicDependencies(file->public_dependency(i));
  }
}

// Searches the pool's own tables, then its underlay, and as a last resort asks the fallback
// database, which may build the defining file; the tables are then read again to see the outcome.
// An own symbol thus hides one of the same name in the underlay. With build_it false the database
// of this pool is left alone.
Symbol DescriptorBuilder::FindSymbolNotEnforcingDepsHelper(const DescriptorPool* pool,
                                                           std::string_view name, bool build_it) {
  // The builder's pool is held by this thread already; an underlay is
  // locked for its own search.
  PoolMutexLock lock(pool);
  Symbol result = pool->tables_->FindSymbol(name);
  if (result.IsNull() && pool->underlay_ != nullptr) {
    result = FindSymbolNotEnforcingDepsHelper(pool->underlay_, name);
  }
  if (result.IsNull() && build_it && pool->TryFindSymbolInFallbackDatabase(name)) {
    result = pool->tables_->FindSymbol(name);
  }
  return result;
}

// Applies no import rule. AllocateOptionsImpl needs that: it looks up the descriptor of an options
// type, which the file being built uses without having to import the schema that defines it.
Symbol DescriptorBuilder::FindSymbolNotEnforcingDeps(std::string_view name, bool build_it) {
  return FindSymbolNotEnforcingDepsHelper(pool_, name, build_it);
}

// Adds the import rule to the plain search: with enforcement on, a symbol must come from this file
// or from the visible set, otherwise it is remembered for the error text and null is returned. It
// also has the side effect of taking the defining file off the list of unused imports, so a lookup
// is not free of consequences.
Symbol DescriptorBuilder::FindSymbol(std::string_view name, bool build_it) {
  const Symbol result = FindSymbolNotEnforcingDeps(name, build_it);
  const FileDescriptor* file = result.GetFile();
  const bool visible = file != nullptr && (file == file_ || visible_files_.contains(file));
  // An import counts as used once one of its symbols is found.
  if (visible && !result.IsPackage()) unused_dependency_.erase(file);
  if (result.IsNull()) return result;
  if (!pool_->enforce_dependencies_ || visible) return result;
  if (result.IsPackage()) {
    // A package may be declared by several files; the one the table
    // recorded need not be imported.
    if (IsInPackage(file_, name)) return result;
    for (const FileDescriptor* dep : visible_files_) {
      if (IsInPackage(dep, name)) return result;
    }
  }
  // AddNotDefinedError uses these to name the import that would help. The name is copied because
  // the view often points into the scope buffer of LookupSymbolNoPlaceholder, which changes with
  // each round and is gone afterwards.
  possible_undeclared_dependency_ = file;
  possible_undeclared_dependency_name_ = std::string(name);
  return Symbol();
}

// Resolves a name the way nested scopes suggest, from the inside outwards. relative_to is the full
// name of the referring element, and its last component is dropped before the first attempt. From
// "a.b.M.f" the name "T" is tried as "a.b.M.T", "a.b.T", "a.T" and finally "T".
Symbol DescriptorBuilder::LookupSymbolNoPlaceholder(std::string_view name,
                                                    std::string_view relative_to,
                                                    ResolveMode resolve_mode, bool build_it) {
  // Cleared on entry so that AddNotDefinedError describes this lookup and not an earlier one. A
  // scope that holds the name in a file not imported sets the first of them, and it stays set if
  // the outer scopes find nothing either.
  possible_undeclared_dependency_ = nullptr;
  undefine_resolved_name_.clear();
  // A leading dot makes the name absolute: ".a.B" is looked up as "a.B" and no scope is tried.
  if (!name.empty() && name[0] == '.') return FindSymbol(name.substr(1), build_it);

  // The first component binds innermost first; a compound name is then not
  // searched further outwards.
  const size_t first_dot = name.find('.');
  const std::string_view first_part = name.substr(0, first_dot);
  std::string scope_to_try(relative_to);
  while (true) {
    const size_t dot = scope_to_try.rfind('.');
    // No scope is left, so the name is taken from the root, whole. A relative_to without a dot, as
    // for an element of a file without a package, comes here at once.
    if (dot == std::string::npos) return FindSymbol(name, build_it);
    scope_to_try.erase(dot);
    const size_t old_size = scope_to_try.size();
    scope_to_try.append(".").append(first_part);
    Symbol result = FindSymbol(scope_to_try, build_it);
    if (!result.IsNull()) {
      // For "T.U" only "T" was searched so far. If it is an aggregate such as a message or
      // package, "a.b.T.U" is the final answer, found or not. If it is something that cannot
      // contain names, it does not bind and the search goes on outwards.
      if (first_part.size() < name.size()) {
        if (result.IsAggregate()) {
          scope_to_try.append(name.substr(first_part.size()));
          result = FindSymbol(scope_to_try, build_it);
          // Keeps the complete name that was tried, "a.b.T.U" in that example, so that the error
          // can show which inner scope captured the first component.
          if (result.IsNull()) undefine_resolved_name_ = scope_to_try;
          return result;
        }
      } else if (resolve_mode != LOOKUP_TYPES || result.IsType()) {
        // When types are wanted, another kind of symbol with the same name is passed over. A field
        // named like the type of another field therefore does not hide that type in an outer
        // scope.
        return result;
      }
    }
    // Cuts the tried component off again, leaving the bare scope, so that the next round can drop
    // one more part from it.
    scope_to_try.erase(old_size);
  }
}

// Where the pool allows unknown types, a name that is not found becomes a placeholder of the
// requested kind, and the callers do not see a null. CrossLinkEnumDefault calls the variant
// without placeholders instead, because it has to learn whether the value exists.
Symbol DescriptorBuilder::LookupSymbol(std::string_view name, std::string_view relative_to,
                                       PlaceholderType placeholder_type, ResolveMode resolve_mode,
                                       bool build_it) {
  Symbol result = LookupSymbolNoPlaceholder(name, relative_to, resolve_mode, build_it);
  if (result.IsNull() && pool_->allow_unknown_) {
    result = pool_->NewPlaceholderWithMutexHeld(name, placeholder_type);
  }
  return result;
}

// Picks its wording from what the last lookup left behind, so call it before another lookup
// overwrites that state. The plain message is used when nothing more is known. The other two are
// independent and can both appear for one name.
void DescriptorBuilder::AddNotDefinedError(std::string_view element_name, const Message& descriptor,
                                           ErrorLocation location,
                                           std::string_view undefined_symbol) {
  if (possible_undeclared_dependency_ == nullptr && undefine_resolved_name_.empty()) {
    AddError(element_name, descriptor, location,
             [&] { return keel::StrCat("\"", undefined_symbol, "\" is not defined."); });
    return;
  }
  if (possible_undeclared_dependency_ != nullptr) {
    AddError(element_name, descriptor, location, [&] {
      return keel::StrCat("\"", possible_undeclared_dependency_name_,
                          "\" seems to be defined in \"", possible_undeclared_dependency_->name(),
                          "\", which is not imported by \"", filename_,
                          "\".  To use it here, please add the necessary import.");
    });
  }
  if (!undefine_resolved_name_.empty()) {
    AddError(element_name, descriptor, location, [&] {
      return keel::StrCat(
          "\"", undefined_symbol, "\" is resolved to \"", undefine_resolved_name_,
          "\", which is not defined. The innermost scope is searched first in name resolution. "
          "Consider using a leading '.'(i.e., \".",
          undefined_symbol, "\") to start from the outermost scope.");
    });
  }
}

// Enters a symbol in two indexes: the tables under the full name, and this file's tables under its
// parent and simple name. The first insertion decides whether the name is a duplicate. Most
// callers ignore the result, since the report already fails the file; BuildEnumValue uses it to
// add an explanation.
bool DescriptorBuilder::AddSymbol(std::string_view full_name, const void* parent,
                                  std::string_view name, const Message& proto, Symbol symbol) {
  // The tables key the symbol by its own names: the arguments only name it
  // in the reports.
  (void)parent;
  (void)name;
  // Tested before the insertion, so a name with an embedded NUL is reported and does not reach the
  // tables.
  if (full_name.find('\0') != std::string_view::npos) {
    AddError(full_name, proto, ErrorCollector::NAME,
             [&] { return keel::StrCat("\"", full_name, "\" contains null character."); });
    return false;
  }
  if (!tables_->AddSymbol(full_name, symbol)) {
    // Finds the present holder to choose the wording. Within this file the name is split at its
    // last dot, so "p.M.x" is reported as "x" already defined in "p.M". For another file that file
    // is named, or "null" when the symbol belongs to none.
    const FileDescriptor* other_file = tables_->FindSymbol(full_name).GetFile();
    if (other_file == file_) {
      const size_t dot = full_name.rfind('.');
      if (dot == std::string_view::npos) {
        AddError(full_name, proto, ErrorCollector::NAME,
                 [&] { return keel::StrCat("\"", full_name, "\" is already defined."); });
      } else {
        AddError(full_name, proto, ErrorCollector::NAME, [&] {
          return keel::StrCat("\"", full_name.substr(dot + 1), "\" is already defined in \"",
                              full_name.substr(0, dot), "\".");
        });
      }
    } else {
      AddError(full_name, proto, ErrorCollector::NAME, [&] {
        return keel::StrCat("\"", full_name, "\" is already defined in file \"",
                            other_file == nullptr ? "null" : other_file->name(), "\".");
      });
    }
    return false;
  }
  // The full name was new, so the pair of parent and simple name is expected to be new as well. A
  // clash here points at disagreement between the two indexes, not at the user's schema, which is
  // why it is logged instead of reported to the collector.
  if (!file_tables_->AddAliasUnderParent(parent, name, symbol)) {
    if (!had_errors_) {
      LOG(ERROR) << "\"" << full_name
                 << "\" not previously defined in symbols_by_name_, but was defined in "
                    "symbols_by_parent_; this shouldn't be possible.";
    }
    return false;
  }
  return true;
}

// Registers a package and its prefixes: for "a.b.c" first the whole, then "a.b", then "a" by
// recursion. The recursion ends at a prefix that is already a package, as its own prefixes were
// entered together with it. The limit on dots in BuildFileNames bounds the depth.
void DescriptorBuilder::AddPackage(std::string_view name, const Message& proto,
                                   FileDescriptor* file) {
  if (name.find('\0') != std::string_view::npos) {
    AddError(name, proto, ErrorCollector::NAME,
             [&] { return keel::StrCat("\"", name, "\" contains null character."); });
    return;
  }
  const Symbol existing = tables_->FindSymbol(name);
  if (existing.IsNull()) {
    Symbol symbol;
    if (name == file->package()) {
      symbol = Symbol(static_cast<const FileDescriptor*>(file));
    } else {
      // A prefix gets a small record with its length and the file instead of a text of its own:
      // with length 3 and the package "a.b.c", the record stands for "a.b". The full package needs
      // no record, as the file descriptor itself serves as its symbol.
      auto* sub = new (tables_->AllocateBytes(sizeof(internal::SubpackageSymbol)))
          internal::SubpackageSymbol{{Symbol::SUB_PACKAGE}, static_cast<int>(name.size()), file};
      symbol = Symbol(sub);
    }
    tables_->AddSymbol(name, symbol);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
      ValidateSymbolName(name, name, proto);
    } else {
      // Only the last component is checked at each level, since the recursion takes care of the
      // ones before it. "a..b" is caught this way: the level for "a." finds an empty component and
      // reports it.
      AddPackage(name.substr(0, dot), proto, file);
      ValidateSymbolName(name.substr(dot + 1), name, proto);
    }
  } else if (!existing.IsPackage()) {
    // Several files may share a package, so finding one is no error. A message, enum or other
    // symbol of that name is, because the name could not then also act as a scope of this file.
    const FileDescriptor* other_file = existing.GetFile();
    AddError(name, proto, ErrorCollector::NAME, [&] {
      return keel::StrCat("\"", name,
                          "\" is already defined (as something other than a package) in file \"",
                          other_file == nullptr ? "null" : other_file->name(), "\".");
    });
  }
}

// Stops at the first bad character, so one name gives at most one report. An empty name is handled
// first, as the loop would otherwise accept it.
void DescriptorBuilder::ValidateSymbolName(std::string_view name, std::string_view full_name,
                                           const Message& proto) {
  if (name.empty()) {
    AddError(full_name, proto, ErrorCollector::NAME, "Missing name.");
    return;
  }
  for (char c : name) {
    if (!IsAsciiLetterDigitOrUnderscore(c)) {
      AddError(full_name, proto, ErrorCollector::NAME,
               [&] { return keel::StrCat("\"", name, "\" is not a valid identifier."); });
      return;
    }
  }
}

// --- hints -----------------------------------------------------------------------

void DescriptorBuilder::MessageHints::RequestHintOnFieldNumbers(const Message& reason,
                                                                ErrorLocation reason_location,
                                                                int range_start, int range_end) {
  // Works in 64 bits and clamps every term to 0..kMaxNumber, so extreme range ends and repeated
  // requests cannot overflow the counter. A range from -5 to 3 asks for 3 numbers, because the
  // start is raised to 0 first.
  auto fit = [](int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, 0, FieldDescriptor::kMaxNumber));
  };
  fields_to_suggest =
      fit(int64_t{fields_to_suggest} + fit(int64_t{fit(range_end)} - int64_t{fit(range_start)}));
  // The first cause is kept and later ones only add to the count, so a message gets a single
  // suggestion placed at its first problem. The pointer refers into the proto, which must stay
  // alive until SuggestFieldNumbers has run.
  if (first_reason == nullptr) {
    first_reason = &reason;
    first_reason_location = reason_location;
  }
}

void DescriptorBuilder::RequestMessageHint(const Descriptor* message, const Message& reason,
                                           ErrorLocation location, int range_start, int range_end) {
  // A top-level extension has no enclosing message, so its callers pass null here and no
  // suggestion is made.
  if (message == nullptr) return;
  message_hints_[message].RequestHintOnFieldNumbers(reason, location, range_start, range_end);
}

// Gathers the numbers a message already uses as half-open ranges, sorts them and walks through the
// gaps from 1 upwards. It needs the completed field, extension and range arrays, which is why
// BuildFileImpl calls it after the elements are built.
void DescriptorBuilder::SuggestFieldNumbers(FileDescriptor* file,
                                            const FileDescriptorProto& proto) {
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    const auto hint = message_hints_.find(message);
    if (hint == message_hints_.end() || hint->second.fields_to_suggest <= 0) continue;
    // Caps the list at three however many fields were in trouble, so a large bad range does not
    // produce a long message.
    int to_suggest = std::min(3, hint->second.fields_to_suggest);

    std::vector<std::pair<int, int>> used;  // [from, to)
    auto add_number = [&](int number) {
      if (number <= 0 || number > FieldDescriptor::kMaxNumber) return;
      // Fields are often numbered in a row, so a number that follows the last range extends it: 1,
      // 2, 3 become the one range [1, 4). This merely keeps the list short; the scan below copes
      // with ranges that touch or overlap.
      if (!used.empty() && used.back().second == number) {
        ++used.back().second;
      } else {
        used.emplace_back(number, number + 1);
      }
    };
    auto add_range = [&](int from, int to) {
      // Brings both ends into the legal numbers and drops a range that ends up empty or reversed,
      // which can occur because invalid ranges have been reported but are still stored in the
      // descriptor.
      from = std::clamp(from, 0, FieldDescriptor::kMaxNumber + 1);
      to = std::clamp(to, 0, FieldDescriptor::kMaxNumber + 1);
      if (from < to) used.emplace_back(from, to);
    };
    for (int j = 0; j < message->field_count(); ++j) add_number(message->field(j)->number());
    for (int j = 0; j < message->extension_count(); ++j) {
      add_number(message->extension(j)->number());
    }
    for (int j = 0; j < message->reserved_range_count(); ++j) {
      add_range(message->reserved_range(j)->start, message->reserved_range(j)->end);
    }
    for (int j = 0; j < message->extension_range_count(); ++j) {
      add_range(message->extension_range(j)->start_number(),
                message->extension_range(j)->end_number());
    }
    // These two entries are always present. The first ends the scan at the largest number, and the
    // second keeps suggestions out of the reserved block. Both must be added before the sort.
    used.emplace_back(FieldDescriptor::kMaxNumber, FieldDescriptor::kMaxNumber + 1);
    used.emplace_back(FieldDescriptor::kFirstReservedNumber, FieldDescriptor::kLastReservedNumber);
    std::sort(used.begin(), used.end());

    if (hint->second.first_reason == nullptr) continue;
    std::vector<int> suggestions;
    int current = 1;
    // With fields 1, 2 and 5 and three numbers wanted, the ranges begin [1, 3), [5, 6). The first
    // moves current to 3, the second yields 3 and 4 and moves it to 6, and the next range further
    // up yields 6. Taking the maximum keeps current from moving back when ranges overlap.
    for (const auto& [from, to] : used) {
      while (current < from && to_suggest > 0) {
        suggestions.push_back(current++);
        --to_suggest;
      }
      if (to_suggest == 0) break;
      current = std::max(current, to);
    }
    AddError(message->full_name(), *hint->second.first_reason, hint->second.first_reason_location,
             [&] {
               return keel::StrCat("Suggested field numbers for ", message->full_name(), ": ",
                                   keel::StrJoin(suggestions, ", "));
             });
  }
  (void)proto;
}

// --- names and options -------------------------------------------------------------

const std::string* DescriptorBuilder::AllocateNameStrings(std::string_view scope,
                                                          std::string_view proto_name,
                                                          internal::FlatAllocator& alloc) {
  // The strings are stored as a pair, simple name first and full name second, which matches the
  // two strings planned for each such element. Without a scope the full name equals the simple
  // one, with no leading dot.
  if (scope.empty()) return alloc.AllocateStrings(proto_name, proto_name);
  return alloc.AllocateStrings(proto_name, keel::StrCat(scope, ".", proto_name));
}

// Copies an element's options into the file's storage, queues those still uninterpreted, and marks
// imports used by options that are already encoded. Null in gives null out, and cross-linking
// later replaces the null with the default instance of the options type.
template <typename OptionsT>
const OptionsT* DescriptorBuilder::AllocateOptionsImpl(std::string_view name_scope,
                                                       std::string_view element_name,
                                                       const OptionsT* proto_options,
                                                       const std::vector<int>& options_path,
                                                       std::string_view option_name,
                                                       internal::FlatAllocator& alloc) {
  if (proto_options == nullptr) return nullptr;
  // Taken before any check, so that the plan is always used up.
  OptionsT* options = alloc.AllocateArray<OptionsT>(1);
  if (!proto_options->IsInitialized()) {
    AddError(keel::StrCat(name_scope, ".", element_name), *proto_options,
             ErrorCollector::OPTION_NAME, "Uninterpreted option is missing name or value.");
    return nullptr;
  }
  // A copy through bytes: no reflection is needed while descriptors are
  // being built.
  (void)ParseNoReflection(proto_options->SerializeAsString(), *options);
  // The queue entry points at the caller's proto as well as at the copy, so both must live until
  // InterpretOptionsAndResolveFeatures has gone through the queue. That happens within the same
  // BuildFileImpl call.
  if (options->uninterpreted_option_size() > 0) {
    options_to_interpret_.push_back(OptionsToInterpret{
        std::string(name_scope), std::string(element_name), options_path, proto_options, options,
        option_name, &proto_options->uninterpreted_option(),
        options->mutable_uninterpreted_option()});
  }
  // Custom options already encoded: the imports that define them are used.
  const UnknownFieldSet& unknown = proto_options->unknown_fields();
  if (!unknown.empty()) {
    // An already encoded custom option is just a number here. To map it to its extension the
    // descriptor of the options type is needed, which is looked up by name without the import rule
    // and without building anything. If the pool does not hold that type, the step is skipped.
    const Symbol options_type = FindSymbolNotEnforcingDeps(option_name, false);
    if (const Descriptor* type = options_type.descriptor()) {
      for (int i = 0; i < unknown.field_count(); ++i) {
        if (pool_->mutex_ != nullptr) pool_->mutex_->AssertHeld();
        const FieldDescriptor* extension = pool_->InternalFindExtensionByNumberNoLock(
            type, static_cast<int>(unknown.field(i).number()));
        if (extension != nullptr) unused_dependency_.erase(extension->file());
      }
    }
  }
  return options;
}

// Places the copied options in the descriptor, along with the path that leads to them in the file
// proto: the element's own path followed by the options field's number. It reads the descriptor's
// full name, so the names must be set before this is called.
template <typename ProtoT, typename DescriptorT>
void DescriptorBuilder::AllocateOptions(const ProtoT& proto, DescriptorT* descriptor,
                                        int options_field_tag, std::string_view option_name,
                                        internal::FlatAllocator& alloc) {
  std::vector<int> path;
  descriptor->GetLocationPath(&path);
  path.push_back(options_field_tag);
  const std::string& name = OptionsElementName(*descriptor);
  descriptor->options_ = AllocateOptionsImpl(
      name, name, proto.has_options() ? &proto.options() : nullptr, path, option_name, alloc);
  // Both feature pointers start at the shared default instance, so they can be followed before
  // ResolveFeaturesImpl assigns the real ones, and also when the build ends early and never
  // resolves them.
  descriptor->proto_features_ = &FeatureSet::default_instance();
  descriptor->merged_features_ = &FeatureSet::default_instance();
}

// The ".dummy" component exists to be removed again: name lookup drops the last part of its scope
// first. For package "a.b" the scope is "a.b.dummy", so the first attempt is made in "a.b" itself
// and not in "a".
void DescriptorBuilder::AllocateFileOptions(const FileDescriptorProto& proto, FileDescriptor* file,
                                            internal::FlatAllocator& alloc) {
  const std::vector<int> path = {FileDescriptorProto::kOptionsFieldNumber};
  // Names in file options are resolved in the package itself.
  file->options_ = AllocateOptionsImpl(keel::StrCat(file->package(), ".dummy"), file->name(),
                                       proto.has_options() ? &proto.options() : nullptr, path,
                                       "tessera.FileOptions", alloc);
  file->proto_features_ = &FeatureSet::default_instance();
  file->merged_features_ = &FeatureSet::default_instance();
}

// --- features ----------------------------------------------------------------------

template <typename OptionsT>
void DescriptorBuilder::ResolveFeaturesImpl(
    std::string_view element_name, const Message& proto, const FeatureSet& parent_features,
    const OptionsT* options, const FeatureSet*& proto_features, const FeatureSet*& merged_features,
    ErrorLocation error_location, bool force_merge, const FieldDescriptor* field) {
  // Writes its two results straight into the descriptor through the references: the features the
  // element states itself, and those merged with its parent's. Both start at the default instance,
  // so a failed merge still leaves pointers that can be followed.
  proto_features = &FeatureSet::default_instance();
  merged_features = &FeatureSet::default_instance();
  // CreateFeatureResolver reports an error when it cannot make a resolver, and BuildFileImpl
  // enters the feature phase only when no error was reported, so a resolver exists at this point.
  CHECK(feature_resolver_.has_value());

  if (options != nullptr && options->has_features()) {
    // The options are the element's own copy in the file's storage; the
    // stored options never carry features.
    auto* own_options = const_cast<OptionsT*>(options);
    // Moves the features out of the options and interns them, after which the now empty field is
    // cleared. The shared default options that cross-linking installs carry no features, so the
    // cast never leads to a write into them.
    proto_features = tables_->InternFeatureSet(std::move(*own_options->mutable_features()));
    own_options->clear_features();
  }

  // A copy, because the settings derived from older syntax are added to it below. proto_features
  // must go on showing exactly what the element itself stated.
  FeatureSet base_features = *proto_features;
  if (file_->syntax_ != FileDescriptor::SYNTAX_EDITIONS) {
    // Comparing pointers is enough here: proto_features still has the default address unless the
    // element's options carried features.
    if (proto_features != &FeatureSet::default_instance()) {
      AddError(element_name, proto, error_location, "Features are only valid under editions.");
    }
    if (field != nullptr) {
      // What older syntaxes spell by labels, types and options.
      if (field->label_ == FieldDescriptor::LABEL_REQUIRED) {
        base_features.set_field_presence(FeatureSet::LEGACY_REQUIRED);
      }
      if (field->type_ == FieldDescriptor::TYPE_GROUP) {
        base_features.set_message_encoding(FeatureSet::DELIMITED);
      }
      const FieldOptions& field_options = field->options();
      // packed = true selects the packed encoding under both older syntaxes.
      if (field_options.has_packed() && field_options.packed()) {
        base_features.set_repeated_field_encoding(FeatureSet::PACKED);
      }
      if (file_->syntax_ == FileDescriptor::SYNTAX_TESSERA3) {
        // An explicit false is recorded as the expanded encoding for tessera3 alone. In a tessera2
        // file it adds nothing, and the field keeps what it inherits.
        if (field_options.has_packed() && !field_options.packed()) {
          base_features.set_repeated_field_encoding(FeatureSet::EXPANDED);
        }
        if (field_options.has_enforce_utf8() && !field_options.enforce_utf8()) {
          base_features.set_utf8_validation(FeatureSet::NONE);
        }
      }
    }
  }

  // An element that states nothing shares its parent's merged set by pointer, which saves both the
  // merge and a new set. The file forces the merge, since its parent argument is an empty default
  // instance and sharing that would leave the whole tree without resolved values.
  if (base_features.ByteSizeLong() == 0 && !force_merge) {
    merged_features = &parent_features;
    return;
  }
  keel::StatusOr<FeatureSet> merged =
      feature_resolver_->MergeFeatures(parent_features, base_features);
  // The merged pointer stays at the default instance and the reported error fails the file, so the
  // incomplete state does not get out.
  if (!merged.ok()) {
    AddError(element_name, proto, error_location, merged.status().message());
    return;
  }
  merged_features = tables_->InternFeatureSet(std::move(*merged));
}

// The root of feature inheritance. Messages, enums, extensions and services read the file's merged
// set as their parent, so this has to run before any of them.
void DescriptorBuilder::ResolveFileFeatures(const FileDescriptorProto& proto,
                                            FileDescriptor* file) {
  ResolveFeaturesImpl(proto.name(), proto, FeatureSet::default_instance(), file->options_,
                      file->proto_features_, file->merged_features_, ErrorCollector::EDITIONS,
                      /*force_merge=*/true);
}

// Works from the top down, because children read the merged set of what encloses them. The message
// itself comes first. Its oneofs must precede its fields, since a field inside a oneof inherits
// from the oneof and not from the message directly.
void DescriptorBuilder::ResolveMessageFeatures(const DescriptorProto& proto, Descriptor* message) {
  const FeatureSet& parent = message->containing_type_ != nullptr
                                 ? *message->containing_type_->merged_features_
                                 : *file_->merged_features_;
  ResolveFeaturesImpl(message->name(), proto, parent, message->options_, message->proto_features_,
                      message->merged_features_, ErrorCollector::NAME, false);
  for (int i = 0; i < message->enum_type_count_; ++i) {
    ResolveEnumFeatures(proto.enum_type(i), &message->enum_types_[i]);
  }
  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    OneofDescriptor& oneof = message->oneof_decls_[i];
    ResolveFeaturesImpl(oneof.name(), proto.oneof_decl(i), *message->merged_features_,
                        oneof.options_, oneof.proto_features_, oneof.merged_features_,
                        ErrorCollector::NAME, false);
  }
  for (int i = 0; i < message->field_count_; ++i) {
    ResolveFieldFeatures(proto.field(i), &message->fields_[i]);
  }
  for (int i = 0; i < message->nested_type_count_; ++i) {
    ResolveMessageFeatures(proto.nested_type(i), &message->nested_types_[i]);
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    ResolveFieldFeatures(proto.extension(i), &message->extensions_[i]);
  }
  for (int i = 0; i < message->extension_range_count_; ++i) {
    Descriptor::ExtensionRange& range = message->extension_ranges_[i];
    ResolveFeaturesImpl(message->name(), proto.extension_range(i), *message->merged_features_,
                        range.options_, range.proto_features_, range.merged_features_,
                        ErrorCollector::NAME, false);
  }
}

// An enum inside a message inherits from that message and a top-level one from the file. Its
// values then inherit from the enum, so the enum's own merged set has to be in place before the
// loop.
void DescriptorBuilder::ResolveEnumFeatures(const EnumDescriptorProto& proto,
                                            EnumDescriptor* enum_type) {
  const FeatureSet& parent = enum_type->containing_type_ != nullptr
                                 ? *enum_type->containing_type_->merged_features_
                                 : *file_->merged_features_;
  ResolveFeaturesImpl(enum_type->name(), proto, parent, enum_type->options_,
                      enum_type->proto_features_, enum_type->merged_features_, ErrorCollector::NAME,
                      false);
  for (int i = 0; i < enum_type->value_count_; ++i) {
    EnumValueDescriptor& value = enum_type->values_[i];
    ResolveFeaturesImpl(value.name(), proto.value(i), *enum_type->merged_features_, value.options_,
                        value.proto_features_, value.merged_features_, ErrorCollector::NAME, false);
  }
}

// The parent is the place where the field is written. An extension takes the features of its
// enclosing message or file, not those of the message it extends; a oneof member takes those of
// its oneof. The extension test comes first because the two flags also tell which member of scope_
// is meaningful.
void DescriptorBuilder::ResolveFieldFeatures(const FieldDescriptorProto& proto,
                                             FieldDescriptor* field) {
  const FeatureSet* parent;
  if (field->is_extension_) {
    parent = field->scope_.extension_scope != nullptr
                 ? field->scope_.extension_scope->merged_features_
                 : file_->merged_features_;
  } else if (field->is_oneof_) {
    parent = field->scope_.containing_oneof->merged_features_;
  } else {
    parent = field->containing_type_->merged_features_;
  }
  ResolveFeaturesImpl(field->name(), proto, *parent, field->options_, field->proto_features_,
                      field->merged_features_, ErrorCollector::NAME, false, field);
}

// A service inherits from the file and its methods from the service, so the service is resolved
// before the loop reads its merged set.
void DescriptorBuilder::ResolveServiceFeatures(const ServiceDescriptorProto& proto,
                                               ServiceDescriptor* service) {
  ResolveFeaturesImpl(service->name(), proto, *file_->merged_features_, service->options_,
                      service->proto_features_, service->merged_features_, ErrorCollector::NAME,
                      false);
  for (int i = 0; i < service->method_count_; ++i) {
    MethodDescriptor& method = service->methods_[i];
    ResolveFeaturesImpl(method.name(), proto.method(i), *service->merged_features_, method.options_,
                        method.proto_features_, method.merged_features_, ErrorCollector::NAME,
                        false);
  }
}

// Carries resolved features back into the label and type, the opposite direction to the mapping
// ResolveFeaturesImpl makes for older syntaxes. An optional field whose presence is
// LEGACY_REQUIRED becomes required, and a message field with delimited encoding becomes a group.
// It needs the final merged set, so it runs after resolution.
void DescriptorBuilder::PostProcessFieldFeatures(FieldDescriptor& field) {
  if (field.merged_features_->field_presence() == FeatureSet::LEGACY_REQUIRED &&
      field.label_ == FieldDescriptor::LABEL_OPTIONAL) {
    field.label_ = FieldDescriptor::LABEL_REQUIRED;
    // The flag belongs to a message of this file: an extension's scope,
    // never its extendee (which another file may own).
    Descriptor* owner = const_cast<Descriptor*>(field.is_extension_ ? field.scope_.extension_scope
                                                                    : field.containing_type_);
    // The owner is null for a top-level extension, which has no enclosing message to mark.
    if (owner != nullptr) owner->has_required_fields_ = true;
  }
  // Read raw: a lazily typed field must not be resolved during its build.
  if (field.type_ == FieldDescriptor::TYPE_MESSAGE &&
      field.merged_features_->message_encoding() == FeatureSet::DELIMITED) {
    field.type_ = FieldDescriptor::TYPE_GROUP;
  }
}

// Applies the field step to a whole message tree. It covers extensions declared inside the message
// too, as they carry features and labels of their own.
void DescriptorBuilder::PostProcessMessageFeatures(Descriptor& message) {
  for (int i = 0; i < message.field_count_; ++i) PostProcessFieldFeatures(message.fields_[i]);
  for (int i = 0; i < message.nested_type_count_; ++i) {
    PostProcessMessageFeatures(message.nested_types_[i]);
  }
  for (int i = 0; i < message.extension_count_; ++i) {
    PostProcessFieldFeatures(message.extensions_[i]);
  }
}

// --- files -------------------------------------------------------------------------

bool DescriptorBuilder::ExistingFileMatchesProto(const FileDescriptor* existing,
                                                 const FileDescriptorProto& proto) {
  // Converts the existing file back to a proto and compares serialized bytes. This is a strict
  // test: a field that is set to its default in one proto and unset in the other makes the two
  // differ, and the file is then treated as a different one.
  FileDescriptorProto existing_proto;
  existing->CopyTo(&existing_proto);
  // A tessera2 file copies without its syntax.
  if (existing->syntax() == FileDescriptor::SYNTAX_TESSERA2 && proto.has_syntax()) {
    existing_proto.set_syntax("tessera2");
  }
  return existing_proto.SerializeAsString() == proto.SerializeAsString();
}

// The stack from from_here on is the cycle. With pending files a, b, c and a proto named a, the
// text reads "a -> b -> c -> a", and the error is placed at b, the import that a makes. When the
// stack holds just that one file, the file itself is named.
void DescriptorBuilder::AddRecursiveImportError(const FileDescriptorProto& proto, int from_here) {
  const std::vector<std::string>& pending = tables_->pending_files_;
  const size_t start = static_cast<size_t>(from_here);
  const std::string& element = start + 1 < pending.size() ? pending[start + 1] : proto.name();
  AddError(element, proto, ErrorCollector::IMPORT, [&] {
    std::string message = "File recursively imports itself: ";
    for (size_t i = start; i < pending.size(); ++i) keel::StrAppend(&message, pending[i], " -> ");
    message += proto.name();
    return message;
  });
}

void DescriptorBuilder::PlanAllocationSize(const FileDescriptorProto& proto,
                                           internal::FlatAllocator& alloc) {
  PlanFileAllocationSize(proto, alloc);
}

// Returns the existing file when the same content is offered again, null on failure and the new
// file otherwise. Cheap refusals come first, then the imports, then a checkpoint and the build. A
// failure therefore withdraws this file's own entries while imports loaded on the way remain.
const FileDescriptor* DescriptorBuilder::BuildFile(const FileDescriptorProto& original_proto) {
  filename_ = original_proto.name();
  const FileDescriptorProto* proto = &original_proto;

  // A second copy of the descriptor schema becomes a file that forwards to
  // the first.
  std::unique_ptr<FileDescriptorProto> forwarding;
  for (size_t i = 0; i < 2; ++i) {
    if (original_proto.name() != kDescriptorProtoPaths[i]) continue;
    const std::string_view other_name = kDescriptorProtoPaths[1 - i];
    const FileDescriptor* other = tables_->FindFile(other_name);
    // Both copies have to carry the expected outer class name, so an unrelated file that merely
    // uses one of the two paths is built as it stands.
    if (other == nullptr || other->options().java_outer_classname() != "DescriptorProtos" ||
        original_proto.options().java_outer_classname() != "DescriptorProtos") {
      break;
    }
    forwarding = std::make_unique<FileDescriptorProto>();
    forwarding->set_name(original_proto.name());
    forwarding->set_package("tessera2");
    FileOptions* options = forwarding->mutable_options();
    options->set_java_outer_classname("DescriptorProtosForwarding");
    options->set_java_mutable_api(true);
    options->set_java_package("com.morvane.tessera");
    options->set_go_package("morvane.dev/tessera/types/descriptorpb");
    options->set_objc_class_prefix("TSR");
    options->set_csharp_namespace("Morvane.Tessera.Reflection");
    forwarding->add_dependency(other_name);
    // The value is an index into the dependency list, pointing at the one import just added. Being
    // public, it makes the symbols of the first copy visible to files that import this one,
    // through RecordPublicDependencies.
    forwarding->add_public_dependency(0);
    forwarding->add_message_type()->set_name("DescriptorProtoPlaceholder");
    proto = forwarding.get();
    break;
  }

  if (const FileDescriptor* existing = tables_->FindFile(filename_)) {
    // The same file offered again is the existing one; another one under
    // the same name is reported by the build below.
    if (ExistingFileMatchesProto(existing, *proto)) return existing;
  }

  // A name on this list belongs to a build still in progress further up the call stack, so meeting
  // it again means the imports lead back to their start. The test must precede the loading of
  // imports, which would otherwise descend without end.
  for (size_t i = 0; i < tables_->pending_files_.size(); ++i) {
    if (tables_->pending_files_[i] == filename_) {
      AddRecursiveImportError(*proto, static_cast<int>(i));
      return nullptr;
    }
  }

  // Counts bytes, so 511 is the longest package accepted. It is refused before any import is
  // loaded on its behalf.
  if (proto->package().size() > 511) {
    AddError(proto->package(), *proto, ErrorCollector::NAME, "Package name is too long");
    return nullptr;
  }

  // Imports are loaded before the checkpoint: they stay in the pool even
  // when this file fails.
  if (!pool_->lazily_build_dependencies_ && pool_->fallback_database_ != nullptr) {
    // Puts this file on the stack that nested builds check for cycles. It is taken off again once
    // the imports are loaded, before the file's own build starts.
    tables_->pending_files_.push_back(proto->name());
    for (const std::string& dependency : proto->dependency()) {
      // Imports already in the tables or the underlay are skipped. The outcome of a load is not
      // looked at here, because BuildImports searches for each name again and reports one that
      // still cannot be found.
      if (tables_->FindFile(dependency) == nullptr &&
          (pool_->underlay_ == nullptr ||
           pool_->underlay_->FindFileByName(dependency) == nullptr)) {
        pool_->TryFindFileInFallbackDatabase(dependency);
      }
    }
    tables_->pending_files_.pop_back();
  }

  // Everything entered in the tables from here on, including the planned storage, belongs to this
  // file and is withdrawn if the build returns null. Symbol and file entries must therefore not be
  // made before this point.
  tables_->AddCheckpoint();
  internal::FlatAllocator alloc;
  PlanAllocationSize(*proto, alloc);
  alloc.FinalizePlanning(tables_);
  const FileDescriptor* result = BuildFileImpl(*proto, alloc);
  if (result == nullptr) {
    tables_->RollbackToLastCheckpoint();
    return nullptr;
  }
  tables_->ClearLastCheckpoint();
  // Set once the checkpoint is gone, when the file can no longer be withdrawn.
  file_->finished_building_ = true;
  // On success the planned amounts must have been used exactly, so a mismatch between the Plan and
  // Build functions shows up here. The failing path returns earlier, as an aborted build may leave
  // planned storage unused.
  alloc.ExpectConsumed();
  return result;
}

// Runs the phases in the order their data requires: names and imports give elements their scope
// and visible files, cross-linking needs the registered names, option interpretation needs linked
// types, and validation reads the interpreted options. The first two can stop the build; the later
// ones keep going after errors, and those that need a sound tree are skipped once had_errors_ is
// set.
const FileDescriptor* DescriptorBuilder::BuildFileImpl(const FileDescriptorProto& proto,
                                                       internal::FlatAllocator& alloc) {
  FileDescriptor* result = alloc.AllocateArray<FileDescriptor>(1);
  file_ = result;
  result->symbol_type_ = Symbol::FULL_PACKAGE;
  SetSyntaxAndEdition(proto, result);
  CreateFeatureResolver(proto, result);
  result->is_placeholder_ = false;
  result->finished_building_ = false;
  if (!BuildFileNames(proto, result, alloc)) return nullptr;
  if (!BuildImports(proto, result, alloc)) return nullptr;
  BuildPublicAndWeakImports(proto, result, alloc);
  BuildTopLevelElements(proto, result, alloc);
  AllocateFileOptions(proto, result, alloc);
  CrossLinkFile(result, proto);
  if (!message_hints_.empty()) SuggestFieldNumbers(result, proto);
  if (!had_errors_) InterpretOptionsAndResolveFeatures(proto, result);
  if (!had_errors_ && !pool_->lazily_build_dependencies_) ValidateFileOptions(result, proto);
  // Runs on failure only. A clash between a map entry type and another element has been reported
  // as a plain duplicate by then, and this adds a message that says where the second name came
  // from.
  if (had_errors_) {
    for (int i = 0; i < result->message_type_count_; ++i) {
      DetectMapConflicts(result->message_type(i), proto.message_type(i));
    }
  }
  // Can still report an error after validation, so the final result has to be decided after this
  // call.
  CheckWeakFieldsHaveEmpty(proto, result);
  if (!had_errors_ && !unused_dependency_.empty() && !pool_->lazily_build_dependencies_) {
    LogUnusedDependency(proto, result);
  }
  return had_errors_ ? nullptr : result;
}

// An absent syntax, an empty one and "tessera2" mean the same. Older syntaxes map to a fixed
// edition, while "editions" takes it from the proto. An unrecognized syntax is reported, but the
// build goes on so that other errors are found in the same run.
void DescriptorBuilder::SetSyntaxAndEdition(const FileDescriptorProto& proto,
                                            FileDescriptor* result) {
  if (!proto.has_syntax() || proto.syntax().empty() || proto.syntax() == "tessera2") {
    result->syntax_ = FileDescriptor::SYNTAX_TESSERA2;
    result->edition_ = EDITION_TESSERA2;
  } else if (proto.syntax() == "tessera3") {
    result->syntax_ = FileDescriptor::SYNTAX_TESSERA3;
    result->edition_ = EDITION_TESSERA3;
  } else if (proto.syntax() == "editions") {
    result->syntax_ = FileDescriptor::SYNTAX_EDITIONS;
    result->edition_ = proto.edition();
  } else {
    result->syntax_ = FileDescriptor::SYNTAX_UNKNOWN;
    result->edition_ = EDITION_UNKNOWN;
    AddError(proto.name(), proto, ErrorCollector::OTHER,
             [&] { return keel::StrCat("Unrecognized syntax: ", proto.syntax()); });
  }
}

// The edition chooses the defaults, so SetSyntaxAndEdition must have run. Defaults set on the pool
// take precedence over the compiled ones. On failure no resolver is stored, and the reported error
// keeps the feature phase from running.
void DescriptorBuilder::CreateFeatureResolver(const FileDescriptorProto& proto,
                                              const FileDescriptor* result) {
  const FeatureSetDefaults& defaults = pool_->feature_set_defaults_spec_ != nullptr
                                           ? *pool_->feature_set_defaults_spec_
                                           : internal::GetCompiledFeatureSetDefaults();
  keel::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(result->edition_, defaults);
  if (resolver.ok()) {
    feature_resolver_.emplace(std::move(*resolver));
  } else {
    AddError(proto.name(), proto, ErrorCollector::EDITIONS, resolver.status().message());
  }
}

// Creates the file's own symbol tables and enters the file under its name before any element
// exists. Returns false where going on would be pointless or would flood the report. A file
// without a name is reported but not stopped here.
bool DescriptorBuilder::BuildFileNames(const FileDescriptorProto& proto, FileDescriptor* result,
                                       internal::FlatAllocator& alloc) {
  if (proto.has_source_code_info()) {
    SourceCodeInfo* info = alloc.AllocateArray<SourceCodeInfo>(1);
    info->CopyFrom(proto.source_code_info());
    result->source_code_info_ = info;
  } else {
    result->source_code_info_ = &SourceCodeInfo::default_instance();
  }
  // Must exist before the first element is built, since AddSymbol and BuildEnumValue write into
  // it.
  file_tables_ = alloc.AllocateArray<FileDescriptorTables>(1);
  result->tables_ = file_tables_;

  if (!proto.has_name()) {
    AddError("", proto, ErrorCollector::OTHER, "Missing field: FileDescriptorProto.name.");
  }
  result->name_ = alloc.AllocateStrings(proto.name());
  result->package_ = alloc.AllocateStrings(proto.has_package() ? proto.package() : "");
  result->pool_ = pool_;

  if (result->name().find('\0') != std::string::npos) {
    AddError(result->name(), proto, ErrorCollector::NAME,
             [&] { return keel::StrCat("\"", result->name(), "\" contains null character."); });
    return false;
  }
  // Stop here: an identical re-definition would otherwise also report
  // every symbol as defined twice.
  if (!tables_->AddFile(result)) {
    AddError(proto.name(), proto, ErrorCollector::OTHER,
             "A file with this name is already in the pool.");
    return false;
  }
  if (!result->package().empty()) {
    // AddPackage recurses once for each component, so this also limits its depth. A hundred dots,
    // which make 101 components, are still accepted.
    if (std::count(result->package().begin(), result->package().end(), '.') > 100) {
      AddError(result->package(), proto, ErrorCollector::NAME, "Exceeds Maximum Package Depth");
      return false;
    }
    AddPackage(result->package(), proto, result);
  }
  return true;
}

// Fills one slot for each import with a file, a placeholder or null. The slots keep the proto's
// order because public and weak imports refer to them by index. Null stays where an import was
// reported as not found, or where a lazy pool will resolve it later.
bool DescriptorBuilder::BuildImports(const FileDescriptorProto& proto, FileDescriptor* result,
                                     internal::FlatAllocator& alloc) {
  result->dependency_count_ = proto.dependency_size();
  result->dependencies_ = alloc.AllocateArray<const FileDescriptor*>(proto.dependency_size());
  result->dependencies_once_ = nullptr;
  unused_dependency_.clear();
  const keel::flat_hash_set<int> weak_deps(proto.weak_dependency().begin(),
                                           proto.weak_dependency().end());
  keel::flat_hash_set<std::string_view> seen_dependencies;
  bool need_lazy_deps = false;
  for (int i = 0; i < proto.dependency_size(); ++i) {
    const std::string& name = proto.dependency(i);
    // A repeated import is reported but still processed, so that later indexes keep pointing at
    // the right slots.
    if (!seen_dependencies.insert(name).second) {
      AddError(name, proto, ErrorCollector::IMPORT,
               [&] { return keel::StrCat("Import \"", name, "\" was listed twice."); });
    }
    // The pool's own files come first, then the underlay's. This file was entered in the tables by
    // BuildFileNames, so a self-import finds the descriptor under construction, which the test
    // below recognises.
    const FileDescriptor* dependency = tables_->FindFile(name);
    if (dependency == nullptr && pool_->underlay_ != nullptr) {
      dependency = pool_->underlay_->FindFileByName(name);
    }
    // A file that imports itself: the nested build of step 6 reported the
    // cycle already.
    if (dependency == result) return false;
    if (dependency == nullptr) {
      if (!pool_->lazily_build_dependencies_) {
        // An import that is not found is tolerated in two cases: the pool accepts unknown files,
        // or it does not enforce weak imports and this one is listed as weak. Otherwise it is an
        // error.
        if (pool_->allow_unknown_ || (!pool_->enforce_weak_ && weak_deps.contains(i))) {
          // The placeholder gets an allocator of its own, because the plan for the file did not
          // count it. Taking it from the main allocator would upset the balance checked at the end
          // of BuildFile.
          internal::FlatAllocator placeholder_alloc;
          placeholder_alloc.PlanArray<FileDescriptor>(1);
          placeholder_alloc.PlanArray<std::string>(1);
          placeholder_alloc.FinalizePlanning(tables_);
          dependency = pool_->NewPlaceholderFileWithMutexHeld(name, placeholder_alloc);
        } else {
          AddError(name, proto, ErrorCollector::IMPORT, [&] {
            return keel::StrCat("Import \"", name, "\"",
                                pool_->fallback_database_ == nullptr
                                    ? " has not been loaded."
                                    : " was not found or had errors.");
          });
        }
      }
    } else if (pool_->enforce_dependencies_ &&
               pool_->unused_import_track_files_.contains(proto.name()) &&
               dependency->public_dependency_count() == 0) {
      // Remembered as unused until FindSymbol meets a symbol from it. An import with public
      // imports of its own is left out: it may be there for what it forwards, and such a symbol
      // would be credited to the forwarded file instead.
      unused_dependency_.insert(dependency);
    }
    result->dependencies_[i] = dependency;
    if (pool_->lazily_build_dependencies_ && dependency == nullptr) need_lazy_deps = true;
  }
  if (need_lazy_deps) AllocateLazyDependencies(proto, result);
  return true;
}

// Keeps the names of unresolved imports in one block behind a once-flag, so that they can be
// resolved on first use. Resolved imports take a single NUL, which keeps the entries in step with
// the dependency indexes.
void DescriptorBuilder::AllocateLazyDependencies(const FileDescriptorProto& proto,
                                                 FileDescriptor* result) {
  // A once-flag, then per import its name (an unresolved one) or nothing,
  // each ended by a NUL.
  size_t size = sizeof(keel::once_flag);
  // For an unresolved "a.proto" followed by a resolved import the text part takes 8 + 1 = 9 bytes:
  // seven letters and a NUL, then a lone NUL. The loop that writes must test the same condition as
  // this one, or it would run past the block.
  for (int i = 0; i < result->dependency_count_; ++i) {
    size += result->dependencies_[i] == nullptr ? proto.dependency(i).size() + 1 : 1;
  }
  char* block = static_cast<char*>(tables_->AllocateBytes(static_cast<int>(size)));
  result->dependencies_once_ = new (block) keel::once_flag;
  char* names = block + sizeof(keel::once_flag);
  for (int i = 0; i < result->dependency_count_; ++i) {
    if (result->dependencies_[i] == nullptr) {
      std::memcpy(names, proto.dependency(i).data(), proto.dependency(i).size());
      names += proto.dependency(i).size();
    }
    *names++ = '\0';
  }
}

// Copies valid indexes and reports the others. The count grows only for valid ones, so the arrays
// have no gaps but may have an unused tail. Both kinds index into dependencies_, which
// BuildImports has to fill first.
void DescriptorBuilder::BuildPublicAndWeakImports(const FileDescriptorProto& proto,
                                                  FileDescriptor* result,
                                                  internal::FlatAllocator& alloc) {
  result->public_dependencies_ = alloc.AllocateArray<int>(proto.public_dependency_size());
  result->public_dependency_count_ = 0;
  for (int index : proto.public_dependency()) {
    if (index >= 0 && index < result->dependency_count_) {
      result->public_dependencies_[result->public_dependency_count_++] = index;
      if (!pool_->lazily_build_dependencies_) {
        // A public import serves the files that import this one, so it counts as used even if this
        // file mentions none of its symbols.
        unused_dependency_.erase(result->dependencies_[index]);
      }
    } else {
      AddError(proto.name(), proto, ErrorCollector::OTHER, "Invalid public dependency index.");
    }
  }

  // Holds the direct imports and what those import publicly. If this file imports B and B publicly
  // imports C, then C is visible; a file that B imports normally is not. FindSymbol reads the set,
  // so it must be ready before the first lookup. In a lazy pool it stays empty.
  visible_files_.clear();
  if (!pool_->lazily_build_dependencies_) {
    for (int i = 0; i < result->dependency_count_; ++i) {
      RecordPublicDependencies(result->dependencies_[i]);
    }
  }

  result->weak_dependencies_ = alloc.AllocateArray<int>(proto.weak_dependency_size());
  result->weak_dependency_count_ = 0;
  for (int index : proto.weak_dependency()) {
    if (index >= 0 && index < result->dependency_count_) {
      result->weak_dependencies_[result->weak_dependency_count_++] = index;
    } else {
      AddError(proto.name(), proto, ErrorCollector::OTHER, "Invalid weak dependency index.");
    }
  }
}

// Passes a null parent to mark elements as top-level, which makes the package their scope. Fields
// and methods keep their type names unresolved here; cross-linking starts after this function
// returns, so a field may refer to a type declared further down.
void DescriptorBuilder::BuildTopLevelElements(const FileDescriptorProto& proto,
                                              FileDescriptor* result,
                                              internal::FlatAllocator& alloc) {
  result->message_type_count_ = proto.message_type_size();
  result->message_types_ = alloc.AllocateArray<Descriptor>(proto.message_type_size());
  for (int i = 0; i < proto.message_type_size(); ++i) {
    BuildMessage(proto.message_type(i), nullptr, &result->message_types_[i], alloc);
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ = alloc.AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), nullptr, &result->enum_types_[i], alloc);
  }
  result->service_count_ = proto.service_size();
  result->services_ = alloc.AllocateArray<ServiceDescriptor>(proto.service_size());
  for (int i = 0; i < proto.service_size(); ++i) {
    BuildService(proto.service(i), &result->services_[i], alloc);
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ = alloc.AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), nullptr, &result->extensions_[i], true, alloc);
  }
}

// Goes through the option queue twice, with feature resolution in between, so entries have to
// survive the first pass and are cleared after the second. Features are resolved from the file
// downwards and then written back into labels and types across the whole tree, which the second
// pass finds in their final form.
void DescriptorBuilder::InterpretOptionsAndResolveFeatures(const FileDescriptorProto& proto,
                                                           FileDescriptor* result) {
  OptionInterpreter interpreter(this);
  // Plain options first: the features they set decide how extensions read.
  for (OptionsToInterpret& entry : options_to_interpret_) {
    interpreter.InterpretOptions(&entry, /*skip_extensions=*/true);
  }

  ResolveFileFeatures(proto, result);
  for (int i = 0; i < result->message_type_count_; ++i) {
    ResolveMessageFeatures(proto.message_type(i), &result->message_types_[i]);
  }
  for (int i = 0; i < result->enum_type_count_; ++i) {
    ResolveEnumFeatures(proto.enum_type(i), &result->enum_types_[i]);
  }
  for (int i = 0; i < result->extension_count_; ++i) {
    ResolveFieldFeatures(proto.extension(i), &result->extensions_[i]);
  }
  for (int i = 0; i < result->service_count_; ++i) {
    ResolveServiceFeatures(proto.service(i), &result->services_[i]);
  }
  for (int i = 0; i < result->message_type_count_; ++i) {
    PostProcessMessageFeatures(result->message_types_[i]);
  }
  for (int i = 0; i < result->extension_count_; ++i) {
    PostProcessFieldFeatures(result->extensions_[i]);
  }

  for (OptionsToInterpret& entry : options_to_interpret_) {
    interpreter.InterpretOptions(&entry, /*skip_extensions=*/false);
  }
  options_to_interpret_.clear();
  // A file without source information points at the shared default instance, which must not be
  // changed. Otherwise the pointer leads to the copy that BuildFileNames made for this file, so
  // casting away const is legitimate.
  if (result->source_code_info_ != &SourceCodeInfo::default_instance()) {
    interpreter.UpdateSourceCodeInfo(const_cast<SourceCodeInfo*>(result->source_code_info_));
  }
}

// CrossLinkFieldType uses tessera.Empty in place of a weak field's type that cannot be found. A
// file with weak imports and API version 2 must therefore be able to see that message, and the
// lookup applies the usual import rule.
void DescriptorBuilder::CheckWeakFieldsHaveEmpty(const FileDescriptorProto& proto,
                                                 const FileDescriptor* result) {
  if (result->weak_dependency_count_ > 0 && result->options().cc_api_version() == 2) {
    if (FindSymbol("tessera.Empty").IsNull() && !pool_->lazily_build_dependencies_) {
      AddError("weak", proto, ErrorCollector::IMPORT,
               "To use weak fields in tessera2 C++ API, an explicit dependency to "
               "net/tessera/proto/empty.proto must be added.");
    }
  }
}

// --- messages -----------------------------------------------------------------------

void DescriptorBuilder::BuildMessage(const DescriptorProto& proto, const Descriptor* parent,
                                     Descriptor* result, internal::FlatAllocator& alloc) {
  // Fills one message and recurses into its nested types. Field types and extendees remain names
  // until CrossLinkMessage. The message's own symbol is added after its children have been built,
  // so a name clash is reported at whichever of the two is registered later.
  const std::string_view scope = parent == nullptr ? file_->package() : parent->full_name();
  result->symbol_type_ = Symbol::MESSAGE;
  result->all_names_ = AllocateNameStrings(scope, proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);

  result->file_ = file_;
  result->containing_type_ = parent;
  result->is_placeholder_ = false;
  result->is_unqualified_placeholder_ = false;
  result->has_required_fields_ = false;
  result->well_known_type_ = Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
  result->options_ = nullptr;
  if (const auto it = tables_->well_known_types_.find(result->full_name());
      it != tables_->well_known_types_.end()) {
    result->well_known_type_ = it->second;
  }

  // The dense run of field numbers 1..n, in declaration order.
  result->sequential_field_limit_ = 0;
  // Numbers 1, 2, 4 give a limit of 2. Inside the run a field sits at index number - 1, which
  // AddToNumberTables uses to find it without a table. The limit is stored in 16 bits, hence the
  // bound of 65535.
  for (int i = 0; i < std::min(proto.field_size(), 65535); ++i) {
    if (proto.field(i).number() != i + 1) break;
    result->sequential_field_limit_ = static_cast<uint16_t>(i + 1);
  }

  // Oneofs first: fields refer to them.
  result->oneof_decl_count_ = proto.oneof_decl_size();
  result->oneof_decls_ = alloc.AllocateArray<OneofDescriptor>(proto.oneof_decl_size());
  for (int i = 0; i < proto.oneof_decl_size(); ++i) {
    BuildOneof(proto.oneof_decl(i), result, &result->oneof_decls_[i], alloc);
  }
  result->field_count_ = proto.field_size();
  result->fields_ = alloc.AllocateArray<FieldDescriptor>(proto.field_size());
  for (int i = 0; i < proto.field_size(); ++i) {
    BuildFieldOrExtension(proto.field(i), result, &result->fields_[i], false, alloc);
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ = alloc.AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), result, &result->enum_types_[i], alloc);
  }
  result->extension_range_count_ = proto.extension_range_size();
  result->extension_ranges_ =
      alloc.AllocateArray<Descriptor::ExtensionRange>(proto.extension_range_size());
  for (int i = 0; i < proto.extension_range_size(); ++i) {
    BuildExtensionRange(proto.extension_range(i), result, &result->extension_ranges_[i], alloc);
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ = alloc.AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), result, &result->extensions_[i], true, alloc);
  }
  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ =
      alloc.AllocateArray<Descriptor::ReservedRange>(proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    BuildReservedRange(proto.reserved_range(i), result, &result->reserved_ranges_[i]);
  }

  // A depth budget taken on the way down and given back on both ways out, so sibling types start
  // with the same amount. At the limit the nested types are set to an empty list, which keeps the
  // later walks from entering children that were not built.
  if (--recursion_depth_ <= 0) {
    AddError(result->full_name(), proto, ErrorCollector::OTHER,
             "Reached maximum recursion limit for nested messages.");
    result->nested_types_ = nullptr;
    result->nested_type_count_ = 0;
    ++recursion_depth_;
    return;
  }
  result->nested_type_count_ = proto.nested_type_size();
  result->nested_types_ = alloc.AllocateArray<Descriptor>(proto.nested_type_size());
  for (int i = 0; i < proto.nested_type_size(); ++i) {
    BuildMessage(proto.nested_type(i), result, &result->nested_types_[i], alloc);
  }

  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ = alloc.AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    // The array holds pointers, so each name is stored on its own and its address kept here. This
    // uses the one string and one pointer planned for every reserved name.
    result->reserved_names_[i] = alloc.AllocateStrings(proto.reserved_name(i));
  }

  AllocateOptions(proto, result, DescriptorProto::kOptionsFieldNumber, "tessera.MessageOptions",
                  alloc);
  AddSymbol(result->full_name(), parent, result->name(), proto, Symbol(result));
  // Compares the finished fields, ranges and reserved names with one another, so it has to follow
  // the steps that fill them.
  CheckMessageRanges(proto, result);

  if (file_->name() == "net/tessera/proto/descriptor.proto") {
    const auto& declarations =
        *static_cast<const internal::ExtensionDeclarationsMap*>(pool_->extension_declarations_);
    if (declarations.contains(result->full_name())) {
      ValidateOptionMessageDeclarations(result, proto);
    }
  }
  ++recursion_depth_;
}

// Looks for numbers and names claimed twice within one message. Ranges are half-open, so the end
// is printed minus one. Pairs of the same kind are compared with the second index starting after
// the first, so a pair is reported once, with the later range named as the offender.
void DescriptorBuilder::CheckMessageRanges(const DescriptorProto& proto, Descriptor* result) {
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const DescriptorProto_ReservedRange& range1 = proto.reserved_range(i);
    for (int j = i + 1; j < proto.reserved_range_size(); ++j) {
      const DescriptorProto_ReservedRange& range2 = proto.reserved_range(j);
      // Half-open ranges overlap when each starts before the other ends. 5 to 9 is stored as [5,
      // 10), so [10, 12) does not overlap it, because 10 > 10 is false, while [9, 12) does.
      if (range1.end() > range2.start() && range2.end() > range1.start()) {
        AddError(result->full_name(), range1, ErrorCollector::NUMBER, [&] {
          return keel::Substitute(
              "Reserved range $0 to $1 overlaps with already-defined range $2 to $3.",
              range2.start(), range2.end() - 1, range1.start(), range1.end() - 1);
        });
      }
    }
  }

  keel::flat_hash_set<std::string_view> reserved_names;
  for (const std::string& name : proto.reserved_name()) {
    if (!reserved_names.insert(name).second) {
      AddError(name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute("Field name \"$0\" is reserved multiple times.", name);
      });
    }
  }

  for (int i = 0; i < result->field_count_; ++i) {
    const FieldDescriptor* field = result->field(i);
    for (int j = 0; j < result->extension_range_count_; ++j) {
      const Descriptor::ExtensionRange* range = result->extension_range(j);
      if (range->start_ <= field->number() && field->number() < range->end_) {
        // Asks for a replacement number along with the error, and SuggestFieldNumbers later lists
        // free ones. The request uses the range as its reason, so the suggestion appears at the
        // range and not at the field.
        RequestMessageHint(result, proto.extension_range(j), ErrorCollector::NUMBER);
        AddError(field->full_name(), proto.extension_range(j), ErrorCollector::NUMBER, [&] {
          return keel::Substitute("Extension range $0 to $1 includes field \"$2\" ($3).",
                                  range->start_, range->end_ - 1, field->name(), field->number());
        });
      }
    }
    for (int j = 0; j < result->reserved_range_count_; ++j) {
      const Descriptor::ReservedRange* range = result->reserved_range(j);
      if (range->start <= field->number() && field->number() < range->end) {
        RequestMessageHint(result, proto.reserved_range(j), ErrorCollector::NUMBER);
        AddError(field->full_name(), proto.reserved_range(j), ErrorCollector::NUMBER, [&] {
          return keel::Substitute("Field \"$0\" uses reserved number $1.", field->name(),
                                  field->number());
        });
      }
    }
    // Reserved names are compared with the simple name exactly as written, so case and underscores
    // matter.
    if (reserved_names.contains(field->name())) {
      AddError(field->full_name(), proto.field(i), ErrorCollector::NAME,
               [&] { return keel::Substitute("Field name \"$0\" is reserved.", field->name()); });
    }
  }

  for (int i = 0; i < result->extension_range_count_; ++i) {
    const Descriptor::ExtensionRange* range1 = result->extension_range(i);
    for (int j = 0; j < result->reserved_range_count_; ++j) {
      const Descriptor::ReservedRange* range2 = result->reserved_range(j);
      if (range1->end_ > range2->start && range2->end > range1->start_) {
        AddError(result->full_name(), proto.extension_range(i), ErrorCollector::NUMBER, [&] {
          return keel::Substitute("Extension range $0 to $1 overlaps with reserved range $2 to $3.",
                                  range1->start_, range1->end_ - 1, range2->start, range2->end - 1);
        });
      }
    }
    for (int j = i + 1; j < result->extension_range_count_; ++j) {
      const Descriptor::ExtensionRange* range2 = result->extension_range(j);
      if (range1->end_ > range2->start_ && range2->end_ > range1->start_) {
        AddError(result->full_name(), proto.extension_range(i), ErrorCollector::NUMBER, [&] {
          return keel::Substitute(
              "Extension range $0 to $1 overlaps with already-defined range $2 to $3.",
              range2->start_, range2->end_ - 1, range1->start_, range1->end_ - 1);
        });
      }
    }
  }
}

// The field list starts empty, because the fields are built afterwards. CrossLinkMessage counts
// the members and sets the pointer to the first one.
void DescriptorBuilder::BuildOneof(const OneofDescriptorProto& proto, Descriptor* parent,
                                   OneofDescriptor* result, internal::FlatAllocator& alloc) {
  result->symbol_type_ = Symbol::ONEOF;
  result->all_names_ = AllocateNameStrings(parent->full_name(), proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  result->containing_type_ = parent;
  result->field_count_ = 0;
  result->fields_ = nullptr;
  AllocateOptions(proto, result, OneofDescriptorProto::kOptionsFieldNumber, "tessera.OneofOptions",
                  alloc);
  AddSymbol(result->full_name(), parent, result->name(), proto, Symbol(result));
}

// Sets the numbers and the containing message before the options, as the options step asks for the
// message's name. Bad ranges are reported and stored all the same, so code that reads them during
// this build has to cope with empty or non-positive ones.
void DescriptorBuilder::BuildExtensionRange(const DescriptorProto_ExtensionRange& proto,
                                            const Descriptor* parent,
                                            Descriptor::ExtensionRange* result,
                                            internal::FlatAllocator& alloc) {
  result->start_ = proto.start();
  result->end_ = proto.end();
  result->containing_type_ = parent;
  if (result->start_ <= 0) {
    RequestMessageHint(parent, proto, ErrorCollector::NUMBER, result->start_, result->end_);
    AddError(parent->full_name(), proto, ErrorCollector::NUMBER,
             "Extension numbers must be positive integers.");
  }
  // The upper bound depends on the wire format, known after the options.
  if (result->start_ >= result->end_) {
    AddError(parent->full_name(), proto, ErrorCollector::NUMBER,
             "Extension range end number must be greater than start number.");
  }
  AllocateOptions(proto, result, DescriptorProto_ExtensionRange::kOptionsFieldNumber,
                  "tessera.ExtensionRangeOptions", alloc);
}

// The end is exclusive in messages: the single number 5 is stored as 5 and 6, and a start equal to
// the end would cover nothing. That is why equality is refused here but not for enums.
void DescriptorBuilder::BuildReservedRange(const DescriptorProto_ReservedRange& proto,
                                           const Descriptor* parent,
                                           Descriptor::ReservedRange* result) {
  result->start = proto.start();
  result->end = proto.end();
  if (result->start <= 0) {
    RequestMessageHint(parent, proto, ErrorCollector::NUMBER, result->start, result->end);
    AddError(parent->full_name(), proto, ErrorCollector::NUMBER,
             "Reserved numbers must be positive integers.");
  }
  if (result->start >= result->end) {
    AddError(parent->full_name(), proto, ErrorCollector::NUMBER,
             "Reserved range end number must be greater than start number.");
  }
}

// Enum values may be negative, so there is no test for positive numbers and no suggestion of free
// ones.
void DescriptorBuilder::BuildReservedRange(const EnumDescriptorProto_EnumReservedRange& proto,
                                           const EnumDescriptor* parent,
                                           EnumDescriptor::ReservedRange* result) {
  result->start = proto.start();
  result->end = proto.end();
  // Both ends are inclusive: a range of one number is valid.
  if (result->start > result->end) {
    AddError(parent->full_name(), proto, ErrorCollector::NUMBER,
             "Reserved range end number must be greater than start number.");
  }
}

// Looks for elements whose name equals that of a map entry type in the same message. The nested
// types go into a map by name first, and then fields, enums and oneofs are checked against it.
// Only clashes that involve a map entry are reported, since others already have a clear duplicate
// error.
void DescriptorBuilder::DetectMapConflicts(const Descriptor* message,
                                           const DescriptorProto& proto) {
  keel::flat_hash_map<std::string_view, const Descriptor*> seen_types;
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const Descriptor* nested = message->nested_type(i);
    // A second type of the same name leaves the first in the map. Either of the two may be the map
    // entry, so both are asked. After one such clash the scan of nested types ends, while the
    // checks against fields, enums and oneofs still run.
    const auto [it, inserted] = seen_types.emplace(nested->name(), nested);
    if (!inserted && (it->second->options().map_entry() || nested->options().map_entry())) {
      AddError(message->full_name(), proto, ErrorCollector::NAME, [&] {
        return keel::StrCat("Expanded map entry type ", nested->name(),
                            " conflicts with an existing nested message type.");
      });
      break;
    }
    DetectMapConflicts(nested, proto.nested_type(i));
  }
  auto conflicts = [&](const std::string& name) {
    const auto it = seen_types.find(name);
    return it != seen_types.end() && it->second->options().map_entry();
  };
  for (int i = 0; i < message->field_count(); ++i) {
    if (conflicts(message->field(i)->name())) {
      AddError(message->full_name(), proto, ErrorCollector::NAME, [&] {
        return keel::StrCat("Expanded map entry type ", message->field(i)->name(),
                            " conflicts with an existing field.");
      });
    }
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    if (conflicts(message->enum_type(i)->name())) {
      AddError(message->full_name(), proto, ErrorCollector::NAME, [&] {
        return keel::StrCat("Expanded map entry type ", message->enum_type(i)->name(),
                            " conflicts with an existing enum type.");
      });
    }
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    if (conflicts(message->oneof_decl(i)->name())) {
      AddError(message->full_name(), proto, ErrorCollector::NAME, [&] {
        return keel::StrCat("Expanded map entry type ", message->oneof_decl(i)->name(),
                            " conflicts with an existing oneof type.");
      });
    }
  }
}

// --- fields -------------------------------------------------------------------------

void DescriptorBuilder::BuildFieldOrExtension(const FieldDescriptorProto& proto, Descriptor* parent,
                                              FieldDescriptor* result, bool is_extension,
                                              internal::FlatAllocator& alloc) {
  // Serves fields and extensions. For a field parent is its message; for an extension it is the
  // message the declaration is written in, or null at file level. The message being extended is
  // found later by CrossLinkExtendee.
  const std::string_view scope = parent == nullptr ? file_->package() : parent->full_name();
  const FieldNames names = ComputeFieldNames(proto);
  // Takes as many strings as PlanAllocationSize counted through the same ComputeFieldNames call.
  // Positions 0 and 1 are the simple and full names and extras follow from 2, which is the
  // numbering the three stored indexes use.
  std::string* all_names = alloc.AllocateEmptyStrings(2 + names.extra_count);
  all_names[0] = proto.name();
  all_names[1] = scope.empty() ? proto.name() : keel::StrCat(scope, ".", proto.name());
  for (int i = 0; i < names.extra_count; ++i) all_names[2 + i] = names.extra[i];
  result->all_names_ = all_names;
  result->lowercase_name_index_ = static_cast<uint8_t>(names.lowercase_index);
  result->camelcase_name_index_ = static_cast<uint8_t>(names.camelcase_index);
  result->json_name_index_ = static_cast<uint8_t>(names.json_index);
  result->symbol_type_ = Symbol::FIELD;
  // full_name() reads the name array, so the array pointer must be set before this. The reference
  // remains good for the rest of the function because the strings are not moved again.
  const std::string& full_name = result->full_name();
  ValidateSymbolName(proto.name(), full_name, proto);

  result->file_ = file_;
  result->number_ = proto.number();
  result->is_extension_ = is_extension;
  result->is_oneof_ = false;
  result->tessera3_optional_ = proto.tessera3_optional();
  if (proto.tessera3_optional() && file_->syntax_ != FileDescriptor::SYNTAX_TESSERA3) {
    AddError(full_name, proto, ErrorCollector::TYPE, [&] {
      return keel::StrCat(
          "The [tessera3_optional=true] option may only be set on tessera3fields, not ", full_name);
    });
  }
  result->has_json_name_ = proto.has_json_name();
  // Taken as it stands in the proto. When only a type_name is given, CrossLinkFieldType replaces
  // it with the message or enum type it finds.
  result->type_ = static_cast<uint8_t>(proto.type());
  result->label_ = static_cast<uint8_t>(proto.label());

  if (result->label_ == FieldDescriptor::LABEL_REQUIRED) {
    if (is_extension) {
      AddError(full_name, proto, ErrorCollector::TYPE,
               [&] { return keel::StrCat("The extension ", full_name, " cannot be required."); });
    }
    // For an extension this is its scope, not its extendee.
    if (parent != nullptr) parent->has_required_fields_ = true;
  }

  // Starts these in a neutral state for the steps that follow: CrossLinkFieldType sets the type or
  // DeferFieldType the once-flag, and the containing type comes from the branch below for a field
  // or from CrossLinkExtendee for an extension.
  result->default_value_uint64_t_ = 0;
  result->type_once_ = nullptr;
  result->type_descriptor_.message_type = nullptr;
  result->containing_type_ = nullptr;
  result->scope_.extension_scope = nullptr;
  result->has_default_value_ = proto.has_default_value();
  if (proto.has_default_value() && result->label_ == FieldDescriptor::LABEL_REPEATED) {
    AddError(full_name, proto, ErrorCollector::DEFAULT_VALUE,
             "Repeated fields can't have default values.");
  }
  // A type given only by type_name is known after cross-linking.
  if (proto.has_type()) ParseDefaultValue(proto, result, alloc);

  // The upper bound is tested for ordinary fields only. The number of an extension is measured
  // against the ranges of the message it extends, which is not known until CrossLinkExtendee.
  if (result->number_ <= 0) {
    RequestMessageHint(parent, proto, ErrorCollector::NUMBER);
    AddError(full_name, proto, ErrorCollector::NUMBER, "Field numbers must be positive integers.");
  } else if (!is_extension && result->number_ > FieldDescriptor::kMaxNumber) {
    RequestMessageHint(parent, proto, ErrorCollector::NUMBER);
    AddError(full_name, proto, ErrorCollector::NUMBER, [&] {
      return keel::Substitute("Field numbers cannot be greater than $0.",
                              FieldDescriptor::kMaxNumber);
    });
  }

  if (is_extension) {
    if (!proto.has_extendee()) {
      AddError(full_name, proto, ErrorCollector::EXTENDEE,
               "FieldDescriptorProto.extendee not set for extension field.");
    }
    // scope_ has one meaning for extensions and another for oneof members. is_extension_ and
    // is_oneof_ tell which applies, so code that reads it must test them first.
    result->scope_.extension_scope = parent;
    if (proto.has_oneof_index()) {
      AddError(full_name, proto, ErrorCollector::TYPE,
               "FieldDescriptorProto.oneof_index should not be set for extensions.");
    }
  } else {
    if (proto.has_extendee()) {
      AddError(full_name, proto, ErrorCollector::EXTENDEE,
               "FieldDescriptorProto.extendee set for non-extension field.");
    }
    result->containing_type_ = parent;
    if (proto.has_oneof_index()) {
      const int index = proto.oneof_index();
      // Guards the pointer arithmetic below. parent cannot be null here, because BuildMessage is
      // the one caller that passes is_extension as false and it hands over its own message. The
      // oneof array has to be filled before the fields for the same reason.
      if (index < 0 || index >= parent->oneof_decl_count_) {
        AddError(full_name, proto, ErrorCollector::TYPE, [&] {
          return keel::Substitute(
              "FieldDescriptorProto.oneof_index $0 is out of range for type \"$1\".", index,
              parent->name());
        });
      } else {
        result->is_oneof_ = true;
        result->scope_.containing_oneof = parent->oneof_decls_ + index;
      }
    }
  }

  AllocateOptions(proto, result, FieldDescriptorProto::kOptionsFieldNumber, "tessera.FieldOptions",
                  alloc);
  AddSymbol(full_name, parent, result->name(), proto, Symbol(result));
}

// Turns the text of the default into a value of the field's C++ type. It depends on label and type
// being set. Parse failures are reported and zero is stored, which does not matter further since
// the error fails the file.
void DescriptorBuilder::ParseDefaultValue(const FieldDescriptorProto& proto,
                                          FieldDescriptor* result, internal::FlatAllocator& alloc) {
  const FieldDescriptor::CppType cpp_type =
      FieldDescriptor::TypeToCppType(static_cast<FieldDescriptor::Type>(result->type_));
  if (!result->has_default_value_) {
    // String fields must point at some string, so without a default they share an empty one. This
    // takes no storage, in line with the plan, which counts a string only when a default is given.
    if (cpp_type == FieldDescriptor::CPPTYPE_STRING) {
      result->default_value_string_ = &internal::GetEmptyStringAlreadyInited();
    }
    return;
  }
  const std::string& text = proto.default_value();
  auto could_not_parse = [&] {
    AddError(result->full_name(), proto, ErrorCollector::DEFAULT_VALUE,
             [&] { return keel::StrCat("Couldn't parse default value \"", text, "\"."); });
  };
  uint64_t bits = 0;
  double value = 0;
  switch (cpp_type) {
    case FieldDescriptor::CPPTYPE_INT32:
      if (!ParseIntegerDefault(text, true, 32, &bits)) could_not_parse();
      // Keeps the low 32 bits of a sign-extended 64-bit value: -5 arrives as 0xFFFFFFFFFFFFFFFB
      // and becomes 0xFFFFFFFB, which is -5 again. The range check in the parser guarantees that
      // nothing but sign bits is cut off.
      result->default_value_int32_t_ = static_cast<int32_t>(bits);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      if (!ParseIntegerDefault(text, true, 64, &bits)) could_not_parse();
      result->default_value_int64_t_ = static_cast<int64_t>(bits);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      if (!ParseIntegerDefault(text, false, 32, &bits)) could_not_parse();
      result->default_value_uint32_t_ = static_cast<uint32_t>(bits);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      if (!ParseIntegerDefault(text, false, 64, &bits)) could_not_parse();
      result->default_value_uint64_t_ = bits;
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (!ParseFloatingDefault(text, &value)) could_not_parse();
      result->default_value_double_ = value;
      break;
    // The text is read as a double and narrowed afterwards, so one parser serves both floating
    // types.
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (!ParseFloatingDefault(text, &value)) could_not_parse();
      result->default_value_float_ = io::SafeDoubleToFloat(value);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text == "true") {
        result->default_value_bool_ = true;
      } else if (text == "false") {
        result->default_value_bool_ = false;
      } else {
        AddError(result->full_name(), proto, ErrorCollector::DEFAULT_VALUE,
                 "Boolean default must be true or false.");
      }
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Cross-linking finds the value.
      result->default_value_enum_ = nullptr;
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // The default of a string field is taken as written, while that of a bytes field is
      // C-escaped text, which can express bytes that are not valid text. Either way one string is
      // taken, the one PlanAllocationSize counted. Text with bad escapes takes none, but the file
      // has failed by then.
      if (result->type_ == FieldDescriptor::TYPE_STRING) {
        result->default_value_string_ = alloc.AllocateStrings(text);
      } else {
        std::string unescaped;
        if (keel::CUnescape(text, &unescaped)) {
          result->default_value_string_ = alloc.AllocateStrings(unescaped);
        } else {
          AddError(result->full_name(), proto, ErrorCollector::DEFAULT_VALUE,
                   "Invalid escaping in default value.");
        }
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AddError(result->full_name(), proto, ErrorCollector::DEFAULT_VALUE,
               "Messages can't have default values.");
      // Clears the flag so that CrossLinkFieldType, which makes the same test for types known only
      // after linking, does not report the same default a second time.
      result->has_default_value_ = false;
      break;
  }
}

// --- enums, services, methods ---------------------------------------------------------

void DescriptorBuilder::BuildEnum(const EnumDescriptorProto& proto, const Descriptor* parent,
                                  EnumDescriptor* result, internal::FlatAllocator& alloc) {
  // Prepares the enum before its values, because BuildEnumValue reads the full name, the dense-run
  // limit and the first value from it. The duplicate checks come last, when values, ranges and
  // reserved names are complete.
  const std::string_view scope = parent == nullptr ? file_->package() : parent->full_name();
  result->symbol_type_ = Symbol::ENUM;
  result->all_names_ = AllocateNameStrings(scope, proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  result->file_ = file_;
  result->containing_type_ = parent;
  result->is_placeholder_ = false;
  result->is_unqualified_placeholder_ = false;
  if (proto.value_size() == 0) {
    AddError(result->full_name(), proto, ErrorCollector::NAME,
             "Enums must contain at least one value.");
  }

  // The run of consecutive numbers from value 0's, at most 65534 long; a
  // run above 32767 reads as negative and only the table answers.
  int limit = 0;
  // Values 5, 6, 7, 9 give a limit of 2, so that 5 to 7 are found by index and 9 through the
  // table. The comparison is in 64 bits, since adding an index to a first value near the top of
  // the int range would overflow.
  if (proto.value_size() > 0) {
    const int64_t first = proto.value(0).number();
    for (int i = 1; i < proto.value_size() && i <= 65534; ++i) {
      if (int64_t{proto.value(i).number()} != first + i) break;
      limit = i;
    }
  }
  // A run of 40000 is stored as 40000 - 65536 = -25536. BuildEnumValue adds this to the first
  // number and then finds every value beyond the run, the first included, so all of them are
  // entered in the table.
  result->sequential_value_limit_ = static_cast<int16_t>(static_cast<uint16_t>(limit));

  result->value_count_ = proto.value_size();
  result->values_ = alloc.AllocateArray<EnumValueDescriptor>(proto.value_size());
  for (int i = 0; i < proto.value_size(); ++i) {
    BuildEnumValue(proto.value(i), result, &result->values_[i], alloc);
  }

  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ =
      alloc.AllocateArray<EnumDescriptor::ReservedRange>(proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    BuildReservedRange(proto.reserved_range(i), result, &result->reserved_ranges_[i]);
  }
  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ = alloc.AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] = alloc.AllocateStrings(proto.reserved_name(i));
  }

  AllocateOptions(proto, result, EnumDescriptorProto::kOptionsFieldNumber, "tessera.EnumOptions",
                  alloc);
  AddSymbol(result->full_name(), parent, result->name(), proto, Symbol(result));

  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const EnumDescriptorProto_EnumReservedRange& range1 = proto.reserved_range(i);
    for (int j = i + 1; j < proto.reserved_range_size(); ++j) {
      const EnumDescriptorProto_EnumReservedRange& range2 = proto.reserved_range(j);
      // Both ends belong to an enum range, so ranges that share one number overlap: 1 to 5 and 5
      // to 7 are reported because 5 >= 5 and 7 >= 1. Messages use a strict comparison for their
      // exclusive ends.
      if (range1.end() >= range2.start() && range2.end() >= range1.start()) {
        AddError(result->full_name(), range1, ErrorCollector::NUMBER, [&] {
          return keel::Substitute(
              "Reserved range $0 to $1 overlaps with already-defined range $2 to $3.",
              range2.start(), range2.end(), range1.start(), range1.end());
        });
      }
    }
  }
  keel::flat_hash_set<std::string_view> reserved_names;
  for (const std::string& name : proto.reserved_name()) {
    if (!reserved_names.insert(name).second) {
      AddError(name, proto, ErrorCollector::NAME, [&] {
        return keel::Substitute("Enum value \"$0\" is reserved multiple times.", name);
      });
    }
  }
  for (int i = 0; i < result->value_count_; ++i) {
    const EnumValueDescriptor* value = result->value(i);
    for (int j = 0; j < result->reserved_range_count_; ++j) {
      const EnumDescriptor::ReservedRange* range = result->reserved_range(j);
      if (range->start <= value->number() && value->number() <= range->end) {
        AddError(value->full_name(), proto.reserved_range(j), ErrorCollector::NUMBER, [&] {
          return keel::Substitute("Enum value \"$0\" uses reserved number $1.", value->name(),
                                  value->number());
        });
      }
    }
    if (reserved_names.contains(value->name())) {
      AddError(value->full_name(), proto.value(i), ErrorCollector::NAME,
               [&] { return keel::Substitute("Enum value \"$0\" is reserved.", value->name()); });
    }
  }
}

// Builds one value and enters it twice, as a sibling of its enum and as a child of it. The enum's
// values_ pointer, first value and run limit must be in place, so values have to be built in order
// from index 0.
void DescriptorBuilder::BuildEnumValue(const EnumValueDescriptorProto& proto,
                                       const EnumDescriptor* parent, EnumValueDescriptor* result,
                                       internal::FlatAllocator& alloc) {
  // The descriptor has two symbol bases with a tag each, so the same object can be entered as two
  // symbols. The boolean given to Symbol further down selects which of them is meant.
  static_cast<internal::SymbolBaseN<0>*>(result)->symbol_type_ = Symbol::ENUM_VALUE;
  static_cast<internal::SymbolBaseN<1>*>(result)->symbol_type_ = Symbol::ENUM_VALUE_OTHER_PARENT;
  // Values are siblings of their enum: p.E's value V is p.V.
  const std::string& enum_full_name = parent->full_name();
  // Cuts the enum's simple name off its full name and keeps the dot: "p.E" without its last
  // character is "p.", which gives "p.V". For an enum without a scope nothing remains, and the
  // value's full name is its simple one.
  const std::string_view outer_scope_with_dot =
      std::string_view(enum_full_name).substr(0, enum_full_name.size() - parent->name().size());
  result->all_names_ =
      alloc.AllocateStrings(proto.name(), keel::StrCat(outer_scope_with_dot, proto.name()));
  result->number_ = proto.number();
  result->type_ = parent;
  const std::string& full_name = result->full_name();
  ValidateSymbolName(proto.name(), full_name, proto);
  AllocateOptions(proto, result, EnumValueDescriptorProto::kOptionsFieldNumber,
                  "tessera.EnumValueOptions", alloc);

  // The outer parent is what encloses the enum, a message or the file itself, since the value
  // counts as its sibling.
  const void* outer_parent = parent->containing_type_ != nullptr
                                 ? static_cast<const void*>(parent->containing_type_)
                                 : static_cast<const void*>(file_);
  const bool added_to_outer_scope =
      AddSymbol(full_name, outer_parent, result->name(), proto, Symbol(result, false));
  // Enters the value beneath its enum in this file's tables only. The enum-qualified form gets no
  // full name in the pool-wide tables.
  const bool added_to_inner_scope =
      file_tables_->AddAliasUnderParent(parent, result->name(), Symbol(result, true));
  // New inside its enum but taken outside it, which often surprises people: two enums in one
  // package that both have a value UNKNOWN collide. If the inner insertion failed too, the name is
  // repeated within the enum and the plain duplicate error says enough.
  if (added_to_inner_scope && !added_to_outer_scope) {
    AddError(full_name, proto, ErrorCollector::NAME, [&] {
      std::string outer_scope;
      if (parent->containing_type_ == nullptr) {
        outer_scope = file_->package();
      } else {
        outer_scope = parent->containing_type_->full_name();
      }
      if (outer_scope.empty()) {
        outer_scope = "the global scope";
      } else {
        outer_scope = keel::StrCat("\"", outer_scope, "\"");
      }
      return keel::StrCat(
          "Note that enum values use C++ scoping rules, meaning that enum values are siblings of "
          "their type, not children of it.  Therefore, \"",
          result->name(), "\" must be unique within ", outer_scope, ", not just within \"",
          parent->name(), "\".");
    });
  }

  // Values inside the dense run are found by index; the table keeps the
  // first value of each number outside it.
  const int64_t first = parent->values_[0].number_;
  // With values 5, 6, 7, 9 the limit is 2, so 5 to 7 fall inside and 9 > 5 + 2 goes to the table.
  // A later alias such as a second 6 lies inside the run as well and is not entered. The sum is in
  // 64 bits to avoid overflow.
  if (result->number_ < first || result->number_ > first + parent->sequential_value_limit_) {
    file_tables_->AddEnumValueByNumber(result);
  }
}

// Services exist at file level only, so their scope is the package and the parent given to
// AddSymbol is null. The methods are built before the service registers its own name.
void DescriptorBuilder::BuildService(const ServiceDescriptorProto& proto, ServiceDescriptor* result,
                                     internal::FlatAllocator& alloc) {
  result->symbol_type_ = Symbol::SERVICE;
  result->all_names_ = AllocateNameStrings(file_->package(), proto.name(), alloc);
  result->file_ = file_;
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  result->method_count_ = proto.method_size();
  result->methods_ = alloc.AllocateArray<MethodDescriptor>(proto.method_size());
  for (int i = 0; i < proto.method_size(); ++i) {
    BuildMethod(proto.method(i), result, &result->methods_[i], alloc);
  }
  AllocateOptions(proto, result, ServiceDescriptorProto::kOptionsFieldNumber,
                  "tessera.ServiceOptions", alloc);
  AddSymbol(result->full_name(), nullptr, result->name(), proto, Symbol(result));
}

// Leaves the input and output types for CrossLinkMethod, since the messages they name may be
// declared in any order. The service pointer is set before the options, which need to know where
// the method is located.
void DescriptorBuilder::BuildMethod(const MethodDescriptorProto& proto,
                                    const ServiceDescriptor* parent, MethodDescriptor* result,
                                    internal::FlatAllocator& alloc) {
  result->symbol_type_ = Symbol::METHOD;
  result->service_ = parent;
  result->all_names_ = AllocateNameStrings(parent->full_name(), proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  AllocateOptions(proto, result, MethodDescriptorProto::kOptionsFieldNumber,
                  "tessera.MethodOptions", alloc);
  result->client_streaming_ = proto.client_streaming();
  result->server_streaming_ = proto.server_streaming();
  AddSymbol(result->full_name(), parent, result->name(), proto, Symbol(result));
}

// --- validation -------------------------------------------------------------

void DescriptorBuilder::ValidateFileOptions(const FileDescriptor* file,
                                            const FileDescriptorProto& proto) {
  // Runs after options and features have their final values, and only for a file without errors in
  // a pool that is not lazy. Descriptors and protos are walked side by side by index, which works
  // because the build keeps the proto's order.
  ValidateFileChecks(file, proto);
  for (int i = 0; i < file->message_type_count(); ++i) {
    ValidateMessageOptions(file->message_type(i), proto.message_type(i));
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    ValidateEnumOptions(file->enum_type(i), proto.enum_type(i));
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    ValidateFieldOptions(file->extension(i), proto.extension(i));
  }
  // Either of the two generic-service options is enough to trigger this. The report is made for
  // each service, so a lite file that declares none passes whatever its options say.
  const bool lite_with_generic_services =
      &file->options() != &FileOptions::default_instance() &&
      file->options().optimize_for() == FileOptions::LITE_RUNTIME &&
      (file->options().cc_generic_services() || file->options().java_generic_services());
  if (lite_with_generic_services) {
    for (int i = 0; i < file->service_count(); ++i) {
      AddError(file->service(i)->full_name(), proto.service(i), ErrorCollector::NAME,
               "Files with optimize_for = LITE_RUNTIME cannot define services unless you set "
               "both options cc_generic_services and java_generic_services to false.");
    }
  }
}

// Checks that concern the message as a whole come first, then its members, and nested messages by
// recursion. Extensions declared inside it go through the same field checks as ordinary fields.
void DescriptorBuilder::ValidateMessageOptions(const Descriptor* message,
                                               const DescriptorProto& proto) {
  CheckFieldJsonNameUniqueness(proto, message);
  ValidateExtensionRangeOptions(message, proto);
  for (int i = 0; i < message->enum_type_count(); ++i) {
    ValidateEnumOptions(message->enum_type(i), proto.enum_type(i));
  }
  for (int i = 0; i < message->field_count(); ++i) {
    ValidateFieldOptions(message->field(i), proto.field(i));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ValidateMessageOptions(message->nested_type(i), proto.nested_type(i));
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    ValidateFieldOptions(message->extension(i), proto.extension(i));
  }
}

// Finds fields whose JSON names coincide, in two passes. The first uses default names only; the
// second uses custom names where given. "foo_bar" and "fooBar" both become "fooBar" and clash in
// the first pass, while a custom name that equals another field's default is found in the second.
void DescriptorBuilder::CheckFieldJsonNameUniqueness(const DescriptorProto& proto,
                                                     const Descriptor* message) {
  struct Seen {
    const FieldDescriptorProto* field;
    bool custom;
  };
  auto pass = [&](bool use_custom) {
    keel::flat_hash_map<std::string, Seen> seen;
    for (const FieldDescriptorProto& field : proto.field()) {
      std::string name = ToJsonName(field.name());
      bool custom = false;
      // A json_name that merely repeats the default does not count as custom, so spelling it out
      // changes neither the wording nor the severity of a clash.
      if (use_custom && field.has_json_name() && field.json_name() != name) {
        name = field.json_name();
        custom = true;
      }
      if (custom && name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        AddError(message->full_name(), field, ErrorCollector::NAME, [&] {
          return keel::StrFormat(
              "The custom JSON name of field \"%s\" (\"%s\") is invalid: JSON names may not "
              "start with '[' and end with ']'.",
              field.name(), name);
        });
        continue;
      }
      // The first holder of a name stays in the map, so when three fields share a name the second
      // and third are both reported against the first.
      const auto [it, inserted] = seen.try_emplace(name, Seen{&field, custom});
      if (inserted) continue;
      const Seen& existing = it->second;
      // The pass without custom names reported clashes of default names.
      if (use_custom && !custom && !existing.custom) continue;
      auto text = [&] {
        return keel::StrFormat(
            "The %s JSON name of field \"%s\" (\"%s\") conflicts with the %s JSON name of "
            "field \"%s\"%s.",
            custom ? "custom" : "default", field.name(), name,
            existing.custom ? "custom" : "default", existing.field->name(), "");
      };
      // With the legacy JSON format a clash is only a warning, unless both names are custom: those
      // were chosen explicitly, so the clash is an error under either format.
      if ((!custom || !existing.custom) &&
          message->features().json_format() == FeatureSet::LEGACY_BEST_EFFORT) {
        AddWarning(message->full_name(), field, ErrorCollector::NAME, text);
      } else {
        AddError(message->full_name(), field, ErrorCollector::NAME, text);
      }
    }
  };
  // The legacy setting comes from the pool or from the message. It drops the custom pass
  // everywhere and keeps the default pass for tessera3 files alone, so a tessera2 message that
  // sets it is not checked at all.
  const bool legacy = pool_->deprecated_legacy_json_field_conflicts_ ||
                      message->options().deprecated_legacy_json_field_conflicts();
  if (!legacy) {
    pass(false);
    pass(true);
  } else if (file_->syntax() == FileDescriptor::SYNTAX_TESSERA3) {
    pass(false);
  }
}

// Compares enum values the way a generator with scoped, case-normalised names would see them:
// without the enum's name as prefix and in Pascal case. In an enum MyEnum, "MY_ENUM_FOO_BAR" and
// "FOO_BAR" both become "FooBar" and clash, unless they have the same number.
void DescriptorBuilder::CheckEnumValueUniqueness(const EnumDescriptorProto& proto,
                                                 const EnumDescriptor* result) {
  // Enums of other systems exempted from the rule; none in this one.
  static constexpr std::string_view kExempt[] = {""};
  if (std::binary_search(std::begin(kExempt), std::end(kExempt), result->full_name())) return;

  // The enum's name in lower case without underscores, so that "MyEnum" and "My_Enum" both match
  // values starting with "MY_ENUM_" or "MYENUM_".
  std::string prefix;
  for (char c : result->name()) {
    if (c != '_') prefix.push_back(keel::ascii_tolower(static_cast<unsigned char>(c)));
  }
  // Walks the value name and the prefix together, ignoring underscores and case in the name. If
  // the name ends early or differs, it is returned whole, so a partial match removes nothing.
  auto strip_prefix = [&](std::string_view name) -> std::string_view {
    size_t i = 0;
    for (size_t j = 0; j < prefix.size();) {
      if (i >= name.size()) return name;
      if (name[i] == '_') {
        ++i;
        continue;
      }
      if (keel::ascii_tolower(static_cast<unsigned char>(name[i])) != prefix[j]) return name;
      ++i;
      ++j;
    }
    while (i < name.size() && name[i] == '_') ++i;
    // A value that consists of the prefix alone would end up empty, so it keeps its full name.
    return i == name.size() ? name : name.substr(i);
  };
  // Lower-cases everything but the first letter of each part, so that "FOO_BAR" and "foo_bar"
  // agree as "FooBar". "FOOBAR" becomes "Foobar" and remains distinct.
  auto pascal_case = [](std::string_view name) {
    std::string out;
    bool next_upper = true;
    for (char c : name) {
      if (c == '_') {
        next_upper = true;
        continue;
      }
      out.push_back(next_upper ? keel::ascii_toupper(static_cast<unsigned char>(c))
                               : keel::ascii_tolower(static_cast<unsigned char>(c)));
      next_upper = false;
    }
    return out;
  };

  keel::flat_hash_map<std::string, const EnumValueDescriptor*> values;
  for (int i = 0; i < result->value_count(); ++i) {
    const EnumValueDescriptor* value = result->value(i);
    const auto [it, inserted] = values.try_emplace(pascal_case(strip_prefix(value->name())), value);
    if (inserted) continue;
    const EnumValueDescriptor* earlier = it->second;
    // Equal names are the duplicate-symbol error; equal numbers alias.
    if (earlier->name() != value->name() && earlier->number() != value->number()) {
      AddError(value->full_name(), proto.value(i), ErrorCollector::NAME, [&] {
        return keel::StrFormat(
            "Enum name %s has the same name as %s if you ignore case and strip out the enum name "
            "prefix (if any). (If you are using allow_alias, please assign the same numeric value "
            "to both enums.)",
            value->name(), earlier->name());
      });
    }
  }
}

// --- cross-linking --------------------------------------------------------------------

void DescriptorBuilder::CrossLinkFile(FileDescriptor* file, const FileDescriptorProto& proto) {
  // Cross-linking replaces the null options of elements that had none with a shared default
  // instance, so later code can read options without a null test. It runs after all names of the
  // file are registered, so the order of the loops does not limit which types can be referred to.
  if (file->options_ == nullptr) file->options_ = &FileOptions::default_instance();
  for (int i = 0; i < file->message_type_count_; ++i) {
    CrossLinkMessage(&file->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file->extension_count_; ++i) {
    CrossLinkField(&file->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < file->enum_type_count_; ++i) {
    CrossLinkEnum(&file->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < file->service_count_; ++i) {
    CrossLinkService(&file->services_[i], proto.service(i));
  }
}

// Links nested elements first and then gives the oneofs their fields. The later checks in this
// function depend on that assignment, so the loops have to keep their order.
void DescriptorBuilder::CrossLinkMessage(Descriptor* message, const DescriptorProto& proto) {
  if (message->options_ == nullptr) message->options_ = &MessageOptions::default_instance();
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CrossLinkMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    CrossLinkEnum(&message->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    CrossLinkField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    CrossLinkField(&message->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < message->extension_range_count_; ++i) {
    Descriptor::ExtensionRange& range = message->extension_ranges_[i];
    if (range.options_ == nullptr) range.options_ = &ExtensionRangeOptions::default_instance();
  }

  // The fields of a oneof are consecutive in the message's field array.
  for (int i = 0; i < message->field_count_; ++i) {
    const FieldDescriptor* field = message->field(i);
    if (field->containing_oneof() == nullptr) continue;
    OneofDescriptor& out_oneof_decl = message->oneof_decls_[field->containing_oneof()->index()];
    // A oneof that already has a field must have its latest one directly before this field. For a,
    // b, c with a and c in the oneof, c finds b in front of it and b is reported. A count above
    // zero also means that i is at least 1, so reading field i - 1 is within bounds.
    if (out_oneof_decl.field_count_ > 0 &&
        message->field(i - 1)->containing_oneof() != &out_oneof_decl) {
      const FieldDescriptor* previous = message->field(i - 1);
      AddError(keel::StrCat(message->full_name(), ".", previous->name()), proto.field(i - 1),
               ErrorCollector::TYPE, [&] {
                 return keel::Substitute(
                     "Fields in the same oneof must be defined consecutively. \"$0\" cannot be "
                     "defined before the completion of the \"$1\" oneof definition.",
                     previous->name(), out_oneof_decl.name());
               });
    }
    // The members are not copied: the oneof points at its first field in the message's array and
    // its count extends from there, which is why they have to be consecutive.
    if (out_oneof_decl.field_count_ == 0) out_oneof_decl.fields_ = message->field(i);
    // Holds only for consecutive members, so it is tested only while no error has been reported; a
    // broken sequence has already been reported above.
    if (!had_errors_) {
      CHECK(out_oneof_decl.fields_ + out_oneof_decl.field_count_ == message->field(i));
    }
    ++out_oneof_decl.field_count_;
  }

  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    OneofDescriptor& oneof = message->oneof_decls_[i];
    if (oneof.field_count_ == 0) {
      AddError(keel::StrCat(message->full_name(), ".", oneof.name()), proto.oneof_decl(i),
               ErrorCollector::NAME, "Oneof must have at least one field.");
    }
    if (oneof.options_ == nullptr) oneof.options_ = &OneofOptions::default_instance();
  }

  for (int i = 0; i < message->field_count_; ++i) {
    const FieldDescriptor* field = message->field(i);
    // Asks whether the oneof is synthetic, which is meaningful once the loop above has given the
    // oneofs their fields. A field marked this way has to be alone in a oneof of its own.
    if (!field->tessera3_optional_) continue;
    if (field->containing_oneof() == nullptr || !field->containing_oneof()->is_synthetic()) {
      AddError(message->full_name(), proto.field(i), ErrorCollector::OTHER,
               "Fields with tessera3_optional set must be a member of a one-field oneof");
    }
  }

  // Synthetic oneofs have to form the tail of the list, so that the real ones can be described by
  // a count. With two real ones followed by a synthetic one, first_synthetic is 2 and so is the
  // count of real ones.
  int first_synthetic = -1;
  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    if (message->oneof_decl(i)->is_synthetic()) {
      if (first_synthetic == -1) first_synthetic = i;
    } else if (first_synthetic != -1) {
      AddError(message->full_name(), proto.oneof_decl(i), ErrorCollector::OTHER,
               "Synthetic oneofs must be after all other oneofs");
    }
  }
  message->real_oneof_decl_count_ =
      first_synthetic == -1 ? message->oneof_decl_count_ : first_synthetic;
}

// Resolves the extendee first, then the type, and enters the field by number last. When either
// name cannot be resolved the field is left out of the number tables, as later conclusions about
// it would not be reliable.
void DescriptorBuilder::CrossLinkField(FieldDescriptor* field, const FieldDescriptorProto& proto) {
  if (field->options_ == nullptr) field->options_ = &FieldOptions::default_instance();
  if (proto.has_extendee() && !CrossLinkExtendee(field, proto)) return;
  if (field->containing_oneof() != nullptr && field->label() != FieldDescriptor::LABEL_OPTIONAL) {
    AddError(field->full_name(), proto, ErrorCollector::NAME,
             "Fields of oneofs must themselves have label LABEL_OPTIONAL.");
  }
  if (proto.has_type_name()) {
    if (!CrossLinkFieldType(field, proto)) return;
  } else if (field->type_ == FieldDescriptor::TYPE_MESSAGE ||
             field->type_ == FieldDescriptor::TYPE_GROUP ||
             field->type_ == FieldDescriptor::TYPE_ENUM) {
    AddError(field->full_name(), proto, ErrorCollector::TYPE,
             "Field with message or enum type missing type_name.");
  }
  AddToNumberTables(field, proto);
}

// Finds the message an extension extends and makes it the field's containing type. This lookup may
// build files even in a lazy pool, since the extendee is needed at once, for its ranges and as the
// key in the number tables.
bool DescriptorBuilder::CrossLinkExtendee(FieldDescriptor* field,
                                          const FieldDescriptorProto& proto) {
  const std::string& full_name = field->full_name();
  const Symbol extendee =
      LookupSymbol(proto.extendee(), full_name, PLACEHOLDER_EXTENDABLE_MESSAGE, LOOKUP_ALL, true);
  if (extendee.IsNull()) {
    AddNotDefinedError(full_name, proto, ErrorCollector::EXTENDEE, proto.extendee());
    return false;
  }
  if (extendee.type() != Symbol::MESSAGE) {
    AddError(full_name, proto, ErrorCollector::EXTENDEE,
             [&] { return keel::StrCat("\"", proto.extendee(), "\" is not a message type."); });
    return false;
  }
  field->containing_type_ = extendee.descriptor();
  // A number outside the declared ranges is reported, yet the function returns true so that the
  // field's type is still checked. The one exemption is tessera.bridge.MessageSet in a pool that
  // allows unknown types.
  if (field->containing_type_->FindExtensionRangeContainingNumber(field->number()) == nullptr &&
      !(pool_->allow_unknown_ && proto.extendee() == "tessera.bridge.MessageSet")) {
    AddError(full_name, proto, ErrorCollector::NUMBER, [&] {
      return keel::Substitute("\"$0\" does not declare $1 as an extension number.",
                              field->containing_type_->full_name(), field->number());
    });
  }
  return true;
}

// Resolves type_name, settles whether the field is a message or an enum if the proto did not say,
// and stores the descriptor. Returns false when the type cannot be used. A type deferred for later
// counts as success.
bool DescriptorBuilder::CrossLinkFieldType(FieldDescriptor* field,
                                           const FieldDescriptorProto& proto) {
  const std::string& full_name = field->full_name();
  const FieldOptions& proto_options =
      proto.has_options() ? proto.options() : FieldOptions::default_instance();
  // A weak field may lack its type, so it is never treated as lazy: tessera.Empty takes the place
  // of a type that is not found, and there is nothing to resolve later.
  const bool is_weak = !pool_->enforce_weak_ && proto_options.weak();
  const bool is_lazy = pool_->lazily_build_dependencies_ && !is_weak;
  // Guides the kind of placeholder when the type is unknown. A default value points to an enum,
  // because messages cannot have one.
  const bool expecting_enum =
      proto.has_default_value() || proto.type() == FieldDescriptorProto::TYPE_ENUM;
  Symbol type =
      LookupSymbol(proto.type_name(), full_name,
                   expecting_enum ? PLACEHOLDER_ENUM : PLACEHOLDER_MESSAGE, LOOKUP_TYPES, !is_lazy);
  // Nothing was built for this lookup, so null means only that the type is not loaded yet. An
  // unknown name therefore goes unreported at this stage.
  if (type.IsNull() && is_lazy) {
    DeferFieldType(field, proto);
    return true;
  }
  if (type.IsNull()) {
    if (is_weak) type = FindSymbol("tessera.Empty");
    if (type.IsNull()) {
      AddNotDefinedError(full_name, proto, ErrorCollector::TYPE, proto.type_name());
      return false;
    }
  }
  // Without an explicit type the symbol decides. The two tests further down then serve protos that
  // do state a type, and refuse one whose stated kind contradicts what the name refers to.
  if (!proto.has_type()) {
    if (type.type() == Symbol::MESSAGE) {
      field->type_ = FieldDescriptor::TYPE_MESSAGE;
    } else if (type.type() == Symbol::ENUM) {
      field->type_ = FieldDescriptor::TYPE_ENUM;
    } else {
      AddError(full_name, proto, ErrorCollector::TYPE,
               [&] { return keel::StrCat("\"", proto.type_name(), "\" is not a type."); });
      return false;
    }
  }
  const FieldDescriptor::CppType cpp_type =
      FieldDescriptor::TypeToCppType(static_cast<FieldDescriptor::Type>(field->type_));
  if (cpp_type == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (type.type() != Symbol::MESSAGE) {
      AddError(full_name, proto, ErrorCollector::TYPE,
               [&] { return keel::StrCat("\"", proto.type_name(), "\" is not a message type."); });
      return false;
    }
    field->type_descriptor_.message_type = type.descriptor();
    // Needed here as well as in ParseDefaultValue, which did not run for a field without an
    // explicit type.
    if (field->has_default_value_) {
      AddError(full_name, proto, ErrorCollector::DEFAULT_VALUE,
               "Messages can't have default values.");
    }
  } else if (cpp_type == FieldDescriptor::CPPTYPE_ENUM) {
    if (type.type() != Symbol::ENUM) {
      AddError(full_name, proto, ErrorCollector::TYPE,
               [&] { return keel::StrCat("\"", proto.type_name(), "\" is not an enum type."); });
      return false;
    }
    field->type_descriptor_.enum_type = type.enum_descriptor();
    CrossLinkEnumDefault(field, proto);
  } else {
    AddError(full_name, proto, ErrorCollector::TYPE, "Field with primitive type has type_name.");
  }
  return true;
}

// Saves what is needed to resolve the type on first use. For type "a.B" and default "X" the text
// after the flag is 4 + 2 bytes. An absent default leaves a single NUL, so the reader can tell the
// two texts apart by position.
void DescriptorBuilder::DeferFieldType(FieldDescriptor* field, const FieldDescriptorProto& proto) {
  // Resolved on first use: a once-flag, the type name and the default
  // text, each name NUL-terminated.
  const std::string& type_name = proto.type_name();
  const std::string& default_text = proto.default_value();
  const size_t size = sizeof(keel::once_flag) + type_name.size() + 1 + default_text.size() + 1;
  char* block = static_cast<char*>(tables_->AllocateBytes(static_cast<int>(size)));
  field->type_once_ = new (block) keel::once_flag;
  char* names = block + sizeof(keel::once_flag);
  // Copies the terminating NUL together with the text, which is why one is added to each size here
  // and in the total.
  std::memcpy(names, type_name.c_str(), type_name.size() + 1);
  std::memcpy(names + type_name.size() + 1, default_text.c_str(), default_text.size() + 1);
}

// Finds the enum value that a default names. It runs after the enum type is linked, because
// ParseDefaultValue could only leave the value null.
void DescriptorBuilder::CrossLinkEnumDefault(FieldDescriptor* field,
                                             const FieldDescriptorProto& proto) {
  const EnumDescriptor* enum_type = field->type_descriptor_.enum_type;
  // No value can be found in a placeholder.
  if (enum_type->is_placeholder()) field->has_default_value_ = false;
  // Without an explicit default the first declared value serves, whatever its number. An enum
  // without values keeps the null, so readers of an erroneous or placeholder enum have to expect
  // it.
  if (!field->has_default_value_) {
    if (enum_type->value_count() > 0) field->default_value_enum_ = enum_type->value(0);
    return;
  }
  const std::string& text = proto.default_value();
  if (!IsIdentifier(text)) {
    AddError(field->full_name(), proto, ErrorCollector::DEFAULT_VALUE,
             "Default value for an enum field must be an identifier.");
    return;
  }
  // Using the enum's full name as the starting scope works because lookup drops its last part: for
  // "p.E" the value "V" is tried first as "p.V", which is where values are registered.
  const Symbol value = LookupSymbolNoPlaceholder(text, enum_type->full_name(), LOOKUP_ALL, true);
  const EnumValueDescriptor* enum_value = value.enum_value_descriptor();
  // Values are siblings of their enum, so the name may belong to another enum in the same scope or
  // further out. Such a value is refused even though the lookup succeeded.
  if (enum_value != nullptr && enum_value->type() == enum_type) {
    field->default_value_enum_ = enum_value;
  } else {
    AddError(field->full_name(), proto, ErrorCollector::DEFAULT_VALUE, [&] {
      return keel::StrCat("Enum type \"", enum_type->full_name(), "\" has no value named \"", text,
                          "\".");
    });
  }
}

// Claims the field's number, first within this file and, for extensions, also in the pool. A
// repetition within the file is an error; an extension number already taken elsewhere draws only a
// warning.
void DescriptorBuilder::AddToNumberTables(FieldDescriptor* field,
                                          const FieldDescriptorProto& proto) {
  // A deferred field enters them as well, so that a number used twice is
  // reported whether or not its type is known yet.
  const std::string& full_name = field->full_name();
  const Descriptor* containing = field->containing_type_;
  if (!file_tables_->AddFieldByNumber(field)) {
    // Finds the earlier holder of the number for the report. With numbers 1, 2, 3, 3 the dense run
    // is 3 long, so the holder of 3 is field index 2; outside the run the table is asked. A null
    // containing type has no run to consult.
    const FieldDescriptor* conflicting =
        containing != nullptr && field->number() >= 1 &&
                field->number() <= containing->sequential_field_limit_
            ? containing->field(field->number() - 1)
            : file_tables_->FindFieldByNumber(containing, field->number());
    const std::string containing_name = containing == nullptr ? "unknown" : containing->full_name();
    if (field->is_extension()) {
      AddError(full_name, proto, ErrorCollector::NUMBER, [&] {
        return keel::Substitute(
            "Extension number $0 has already been used in \"$1\" by extension \"$2\".",
            field->number(), containing_name, conflicting->full_name());
      });
    } else {
      AddError(full_name, proto, ErrorCollector::NUMBER, [&] {
        return keel::Substitute("Field number $0 has already been used in \"$1\" by field \"$2\".",
                                field->number(), containing_name, conflicting->name());
      });
    }
    return;
  }
  if (!field->is_extension()) return;
  if (!tables_->AddExtension(field)) {
    // The first registration stays in force, so the lookup returns the other extension, and this
    // one is not found through the pool's extension index.
    const FieldDescriptor* other = tables_->FindExtension(containing, field->number());
    AddWarning(full_name, proto, ErrorCollector::NUMBER, [&] {
      return keel::Substitute(
          "Extension number $0 has already been used in \"$1\" by extension \"$2\" defined in "
          "$3.",
          field->number(), containing == nullptr ? "unknown" : containing->full_name(),
          other->full_name(), other->file()->name());
    });
  }
  if (proto.has_extendee() && pool_->enforce_extension_declarations_) {
    const auto& declarations =
        *static_cast<const internal::ExtensionDeclarationsMap*>(pool_->extension_declarations_);
    // containing is not null at this point: a field with an extendee gets here only after
    // CrossLinkExtendee succeeded, and that sets it.
    if (declarations.contains(containing->full_name())) {
      CheckOptionMessageExtension(*field, proto);
    }
  }
}

// An enum refers to no other element, so giving it and its values default options is all the
// linking it needs.
void DescriptorBuilder::CrossLinkEnum(EnumDescriptor* enum_type, const EnumDescriptorProto& proto) {
  if (enum_type->options_ == nullptr) enum_type->options_ = &EnumOptions::default_instance();
  for (int i = 0; i < enum_type->value_count_; ++i) {
    EnumValueDescriptor& value = enum_type->values_[i];
    if (value.options_ == nullptr) value.options_ = &EnumValueOptions::default_instance();
  }
  (void)proto;
}

void DescriptorBuilder::CrossLinkService(ServiceDescriptor* service,
                                         const ServiceDescriptorProto& proto) {
  if (service->options_ == nullptr) service->options_ = &ServiceOptions::default_instance();
  for (int i = 0; i < service->method_count_; ++i) {
    CrossLinkMethod(&service->methods_[i], proto.method(i));
  }
}

// Links the input and output types through one shared helper. In a lazy pool the lookup does not
// build files, and a name not yet loaded is kept for later instead of being reported.
void DescriptorBuilder::CrossLinkMethod(MethodDescriptor* method,
                                        const MethodDescriptorProto& proto) {
  if (method->options_ == nullptr) method->options_ = &MethodOptions::default_instance();
  const bool lazy = pool_->lazily_build_dependencies_;
  auto link = [&](const std::string& type_name, internal::LazyDescriptor* out,
                  ErrorLocation location) {
    const Symbol type =
        LookupSymbol(type_name, method->full_name(), PLACEHOLDER_MESSAGE, LOOKUP_ALL, !lazy);
    if (type.IsNull()) {
      if (lazy) {
        // Stores the name together with this file, so that the type can be resolved later. A
        // symbol that is already loaded is checked at once even in a lazy pool, so naming an enum
        // here is an error in both modes.
        out->SetLazy(type_name, file_);
      } else {
        AddNotDefinedError(method->full_name(), proto, location, type_name);
      }
    } else if (type.type() != Symbol::MESSAGE) {
      AddError(method->full_name(), proto, location,
               [&] { return keel::StrCat("\"", type_name, "\" is not a message type."); });
    } else {
      out->Set(type.descriptor());
    }
  };
  link(proto.input_type(), &method->input_type_, ErrorCollector::INPUT_TYPE);
  link(proto.output_type(), &method->output_type_, ErrorCollector::OUTPUT_TYPE);
}

}  // namespace tessera
