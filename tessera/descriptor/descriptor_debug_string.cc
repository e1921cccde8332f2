// Descriptors rendered as schema-language text: each printer appends the
// element at a nesting depth (two blanks per level) to one string, with its
// options as "option ...;" lines or a bracketed list, and, when asked, the
// comments recorded in the file's source-code information.
#include <string>
#include <string_view>
#include <vector>

#include "keel/container/flat_hash_set.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_join.h"
#include "keel/strings/substitute.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_options_text.h"
#include "tessera/descriptor/feature_resolver.h"

namespace tessera {
namespace {

// Each descriptor kind has a DebugStringWithOptions that starts an empty string and hands it to a
// DebugString taking a nesting depth, which appends its own text and then calls the same method on
// its children one level deeper. A message drives its nested types, enums, fields, oneofs and
// extensions, and a file drives its messages, enums, services and extensions. Options pass through
// OptionsToPrint and then one of two formatters, whose false result tells the caller to write no
// brackets, braces or blank line. A SourceLocationCommentPrinter made at the start of each element
// writes its comments before and after that element's text. Nothing is shared between calls except
// the output string, so the order of appends is the order of the text.
constexpr std::string_view kLabelNames[] = {"ERROR", "optional", "required", "repeated"};
// Indexed directly by type(), so an entry's position is what ties it to its type. Inserting or
// reordering names would mislabel every field whose type sits after the change.
constexpr std::string_view kTypeNames[] = {"ERROR",    "double",   "float",   "int64",  "uint64",
                                           "int32",    "fixed64",  "fixed32", "bool",   "string",
                                           "group",    "message",  "bytes",   "uint32", "enum",
                                           "sfixed32", "sfixed64", "sint32",  "sint64"};

// Two blanks per level, so depth 2 gives four blanks. The depth must not be negative, because the
// cast to size_t would turn it into a huge length.
std::string Prefix(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The element's options as printed: a copy, with the features written on
// the element itself in place of the options' own.
template <typename OptionsT>
OptionsT OptionsToPrint(const OptionsT& options, const FeatureSet& proto_features) {
  // Work on a copy because the descriptor's options are const and the features may have to be
  // replaced before printing.
  OptionsT copy;
  copy.CopyFrom(options);
  // The test compares addresses, not contents: only the shared default instance means that no
  // features were written on the element. In that case the copy keeps exactly what the options
  // held, and no features entry is added to it.
  if (&proto_features != &FeatureSet::default_instance()) {
    copy.mutable_features()->CopyFrom(proto_features);
  }
  return copy;
}

// One "option name = value;" line per option value.
bool FormatLineOptions(int depth, const Message& options, const DescriptorPool* pool,
                       std::string* output) {
  std::vector<std::string> entries;
  // On false nothing has been appended to output. A method relies on this to choose between a body
  // in braces and a plain semicolon, and a file to decide whether a blank line follows.
  if (!internal::RetrieveOptions(depth, options, pool, &entries)) return false;
  const std::string prefix = Prefix(depth);
  for (const std::string& entry : entries) {
    keel::StrAppend(output, prefix, "option ", entry, ";\n");
  }
  return true;
}

// The options joined with ", ", without brackets.
bool FormatBracketedOptions(int depth, const Message& options, const DescriptorPool* pool,
                            std::string* output) {
  std::vector<std::string> entries;
  // The brackets are left to the caller because a field may already have opened them for its
  // default or JSON name. As above, false leaves output untouched.
  if (!internal::RetrieveOptions(depth, options, pool, &entries)) return false;
  output->append(keel::StrJoin(entries, ", "));
  return true;
}

// The comments of one element, printed around it when the options ask for
// them and the file knows where the element was declared.
class SourceLocationCommentPrinter {
 public:
  // The lookup happens once, here, and only when comments are wanted; otherwise have_source_loc_
  // stays false and both Add methods do nothing. The file has to be the one that declares the
  // descriptor, since the location path is looked up in its source information. Oneofs, enum
  // values and methods therefore pass the file of their parent.
  template <typename DescriptorT>
  SourceLocationCommentPrinter(const DescriptorT* descriptor, const FileDescriptor* file,
                               std::string prefix, const DebugStringOptions& options)
      : options_(options), prefix_(std::move(prefix)) {
    if (options_.include_comments) {
      std::vector<int> path;
      descriptor->GetLocationPath(&path);
      have_source_loc_ = file->GetSourceLocation(path, &source_loc_);
    }
  }

  void AddPreComment(std::string* output) const {
    if (!have_source_loc_) return;
    for (const std::string& detached : source_loc_.leading_detached_comments) {
      // The extra line break leaves a blank line after each detached comment. Without it the text
      // would join the next comment block and read as part of the element's leading comment.
      keel::StrAppend(output, FormatComment(detached), "\n");
    }
    if (!source_loc_.leading_comments.empty()) {
      output->append(FormatComment(source_loc_.leading_comments));
    }
  }

  void AddPostComment(std::string* output) const {
    if (have_source_loc_ && !source_loc_.trailing_comments.empty()) {
      output->append(FormatComment(source_loc_.trailing_comments));
    }
  }

  // Turns one recorded comment into "//" lines at the element's indentation, each ending in a line
  // break. In the normal form " Hello\n world \n" is trimmed at both ends to "Hello\n world" and
  // gives "// Hello" and "//  world"; blanks at the start of inner lines survive, because only the
  // text as a whole is trimmed.
  std::string FormatComment(std::string_view comment_text) const {
    std::string_view text = comment_text;
    std::string_view marker = "// ";
    if (options_.verbatim_comments) {
      // Only one final line break is dropped, since the loop below would otherwise print an empty
      // comment line for it. Other white space stays, and the marker has no blank of its own
      // because the recorded text normally brings one: " Hello" becomes "// Hello".
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      marker = "//";
    } else {
      while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
      while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
    }
    std::string output;
    size_t start = 0;
    // The body runs at least once, so a text trimmed down to nothing still yields one line holding
    // only the marker. A line break at the very end is safe too: start then equals the length, for
    // which substr returns an empty view.
    while (true) {
      const size_t end = text.find('\n', start);
      const std::string_view line =
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      keel::StrAppend(&output, prefix_, marker, line, "\n");
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return output;
  }

 private:
  // Both Add methods check this first, and source_loc_ holds meaningful data only when it is true.
  bool have_source_loc_ = false;
  SourceLocation source_loc_;
  DebugStringOptions options_;
  std::string prefix_;
};

// The group types printed with the fields that use them (not as nested
// types of their own).
template <typename Container>
void AddGroupTypes(const Container& fields, keel::flat_hash_set<const Descriptor*>* groups) {
  for (const FieldDescriptor* field : fields) {
    // Under editions a field of this type prints as a reference such as ".ed.M.Sub" without a
    // body, so its message must still be printed by itself. Leaving out the syntax check would
    // drop that definition from the output.
    if (field->type() == FieldDescriptor::TYPE_GROUP &&
        field->file()->syntax() != FileDescriptor::SYNTAX_EDITIONS) {
      groups->insert(field->message_type());
    }
  }
}

// Extensions in runs of one extendee, each run in "extend .X { }".
template <typename ExtensionAt>
void PrintExtensions(int count, ExtensionAt extension_at, int depth, std::string* contents,
                     const DebugStringOptions& options,
                     void (*print)(const FieldDescriptor*, int, std::string*,
                                   const DebugStringOptions&)) {
  const std::string prefix = Prefix(depth);
  // Starts as null so that the first extension opens a block.
  const Descriptor* containing_type = nullptr;
  for (int i = 0; i < count; ++i) {
    const FieldDescriptor* extension = extension_at(i);
    // Only neighbours are compared, which keeps declaration order: extendees A, A, B, A give three
    // blocks, with A opened twice.
    if (extension->containing_type() != containing_type) {
      // Closes the block of the previous run; there is none before the first extension. The last
      // block is closed after the loop.
      if (i > 0) keel::StrAppend(contents, prefix, "}\n");
      containing_type = extension->containing_type();
      keel::StrAppend(contents, prefix, "extend .", containing_type->full_name(), " {\n");
    }
    print(extension, depth + 1, contents, options);
  }
  if (count > 0) keel::StrAppend(contents, prefix, "}\n");
}

}  // namespace

// --- messages ----------------------------------------------------------------------

std::string Descriptor::DebugString() const { return DebugStringWithOptions({}); }

// Depth 0 and a true last argument make this a complete declaration. For a map entry type the
// result is an empty string.
std::string Descriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  DebugString(0, &contents, options, true);
  return contents;
}

// The last argument is false when a group field calls this to print its body. That field has
// already written the indentation, label, name and options, so the text here continues its line
// with " {".
void Descriptor::DebugString(int depth, std::string* contents, const DebugStringOptions& options,
                             bool include_opening_clause) const {
  // A map entry type is already expressed by its field, as in "map<string, .pkg.Value> names =
  // 8;". Printing the type as well would declare it a second time.
  if (this->options().map_entry()) return;
  const std::string prefix = Prefix(depth);
  const SourceLocationCommentPrinter comments(this, file(), prefix, options);
  if (include_opening_clause) {
    comments.AddPreComment(contents);
    keel::StrAppend(contents, prefix, "message ", name());
  }
  contents->append(" {\n");

  FormatLineOptions(depth + 1, OptionsToPrint(this->options(), proto_features()), file()->pool(),
                    contents);

  keel::flat_hash_set<const Descriptor*> groups;
  std::vector<const FieldDescriptor*> members;
  for (int i = 0; i < field_count(); ++i) members.push_back(field(i));
  for (int i = 0; i < extension_count(); ++i) members.push_back(extension(i));
  // Fields and extensions are gathered together because a group used by either has its body
  // printed at the point of use. The nested type loop below then skips those types.
  AddGroupTypes(members, &groups);

  for (int i = 0; i < nested_type_count(); ++i) {
    if (!groups.contains(nested_type(i)))
      nested_type(i)->DebugString(depth + 1, contents, options, true);
  }
  for (int i = 0; i < enum_type_count(); ++i)
    enum_type(i)->DebugString(depth + 1, contents, options);
  for (int i = 0; i < field_count(); ++i) {
    const FieldDescriptor* member = field(i);
    // A tessera3 optional field sits in a oneof that is not a real one, and for it this returns
    // null. The field then prints as an ordinary member, as in "optional int32 maybe = 2;".
    const OneofDescriptor* oneof = member->real_containing_oneof();
    if (oneof == nullptr) {
      member->DebugString(depth + 1, contents, options);
    } else if (oneof->field(0) == member) {
      // The whole oneof is printed when its first member comes up, and later members match neither
      // branch. Each member thus appears once, at the place where the oneof begins among the
      // fields.
      oneof->DebugString(depth + 1, contents, options);
    }
  }

  for (int i = 0; i < extension_range_count(); ++i) {
    const ExtensionRange* range = extension_range(i);
    keel::StrAppend(contents, prefix, "  extensions ", range->start_);
    // The stored end is exclusive while the text is inclusive: 100 and 200 print as "100 to 199".
    // A range of one number, where end is start + 1, prints that number alone.
    if (range->end_ > range->start_ + 1) keel::StrAppend(contents, " to ", range->end_ - 1);
    // Collected separately because the opening bracket may only be written once it is known that
    // there are options.
    std::string range_options;
    if (FormatBracketedOptions(depth + 1, OptionsToPrint(range->options(), *range->proto_features_),
                               file()->pool(), &range_options)) {
      keel::StrAppend(contents, " [", range_options, "]");
    }
    contents->append(";\n");
  }

  PrintExtensions(
      extension_count(), [this](int i) { return extension(i); }, depth + 1, contents, options,
      [](const FieldDescriptor* f, int d, std::string* c, const DebugStringOptions& o) {
        f->DebugString(d, c, o);
      });

  // The count check also protects the replace after the loop, which assumes that at least one
  // entry has left a trailing separator.
  if (reserved_range_count() > 0) {
    keel::StrAppend(contents, prefix, "  reserved ");
    for (int i = 0; i < reserved_range_count(); ++i) {
      const ReservedRange* range = reserved_range(i);
      // Ends are exclusive here, so 5 and 6 mean just 5. An end beyond kMaxNumber prints as "max":
      // the pairs 5, 6 and 10, 536870912 give "reserved 5, 10 to max;".
      if (range->end == range->start + 1) {
        keel::StrAppend(contents, range->start, ", ");
      } else if (range->end > FieldDescriptor::kMaxNumber) {
        keel::StrAppend(contents, range->start, " to max, ");
      } else {
        keel::StrAppend(contents, range->start, " to ", range->end - 1, ", ");
      }
    }
    // Every entry ends in a comma and a blank, exactly two characters, and the last pair is
    // swapped for the end of the statement.
    contents->replace(contents->size() - 2, 2, ";\n");
  }
  if (reserved_name_count() > 0) {
    keel::StrAppend(contents, prefix, "  reserved ");
    for (int i = 0; i < reserved_name_count(); ++i) {
      // Escaping keeps a quote inside a name from ending the literal: q"uote prints as "q\"uote".
      keel::StrAppend(contents, "\"", keel::CEscape(reserved_name(i)), "\", ");
    }
    contents->replace(contents->size() - 2, 2, ";\n");
  }

  keel::StrAppend(contents, prefix, "}\n");
  comments.AddPostComment(contents);
}

// --- fields ------------------------------------------------------------------------

std::string FieldDescriptor::DebugString() const { return DebugStringWithOptions({}); }

// An extension makes no sense without its extendee, so it is wrapped in an extend block and
// indented by one level. When a message or file is printed, PrintExtensions writes that block and
// calls the DebugString with a depth directly.
std::string FieldDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  int depth = 0;
  if (is_extension()) {
    keel::StrAppend(&contents, "extend .", containing_type()->full_name(), " {\n");
    depth = 1;
  }
  DebugString(depth, &contents, options);
  if (is_extension()) contents.append("}\n");
  return contents;
}

// Message and enum types carry a leading dot before the full name, so the reference does not
// depend on the scope in which the text is read.
std::string FieldDescriptor::FieldTypeNameDebugString() const {
  switch (type()) {
    case TYPE_GROUP:
      // Outside editions the keyword "group" is enough, because the type's name and body follow in
      // the field's own text. Under editions there is no such form, and the field falls through to
      // the message type's full name.
      if (file()->syntax() != FileDescriptor::SYNTAX_EDITIONS)
        return std::string(kTypeNames[type()]);
      [[fallthrough]];
    case TYPE_MESSAGE:
      return keel::StrCat(".", message_type()->full_name());
    case TYPE_ENUM:
      return keel::StrCat(".", enum_type()->full_name());
    default:
      return std::string(kTypeNames[type()]);
  }
}

void FieldDescriptor::DebugString(int depth, std::string* contents,
                                  const DebugStringOptions& debug_string_options) const {
  const std::string prefix = Prefix(depth);
  std::string field_type;
  if (is_map()) {
    const Descriptor* entry = message_type();
    // The entry's first field is the key and its second the value. Only their type names are used,
    // so labels and numbers of the entry fields never reach the output.
    field_type = keel::Substitute("map<$0, $1>", entry->field(0)->FieldTypeNameDebugString(),
                                  entry->field(1)->FieldTypeNameDebugString());
  } else {
    field_type = FieldTypeNameDebugString();
  }

  std::string label = keel::StrCat(kLabelNames[label_], " ");
  // Labels the syntax implies are left out.
  if (is_map() || real_containing_oneof() != nullptr ||
      (is_optional() && !has_optional_keyword())) {
    // A tessera2 optional field keeps its label because the keyword was written, while a singular
    // tessera3 field loses it. A map field is stored as repeated, yet its declaration takes no
    // label.
    label.clear();
  }
  // Editions express presence through the field_presence feature, so neither "optional" nor
  // "required" is printed there. "repeated" remains, except on a map, which was cleared above.
  if (file()->syntax() == FileDescriptor::SYNTAX_EDITIONS && (is_optional() || is_required())) {
    label.clear();
  }

  const SourceLocationCommentPrinter comments(this, file(), prefix, debug_string_options);
  comments.AddPreComment(contents);

  // True just for the old group syntax. It makes the line use the type's name, since the group
  // declares both at once: field "name" of type Name prints as "group Name = 5".
  const bool group_body =
      type() == TYPE_GROUP && file()->syntax() != FileDescriptor::SYNTAX_EDITIONS;
  keel::StrAppend(contents, prefix, label, field_type, " ",
                  group_body ? message_type()->name() : name(), " = ", number());

  // Records whether the bracket is open, so each of the three parts below knows whether to write "
  // [" or ", ". With all three present the line ends in "[default = 5, json_name = "x", deprecated
  // = true]".
  bool bracketed = false;
  if (has_default_value()) {
    bracketed = true;
    keel::StrAppend(contents, " [default = ", DefaultValueAsString(true));
  }
  if (has_json_name()) {
    contents->append(bracketed ? ", " : " [");
    bracketed = true;
    keel::StrAppend(contents, "json_name = \"", keel::CEscape(json_name()), "\"");
  }
  std::string formatted_options;
  // The field's own depth is passed, not one more, so that a value spanning several lines closes
  // under the start of the field: "features = {" is followed by deeper lines and then "  }];" at
  // depth 1.
  if (FormatBracketedOptions(depth, OptionsToPrint(options(), proto_features()), file()->pool(),
                             &formatted_options)) {
    contents->append(bracketed ? ", " : " [");
    bracketed = true;
    contents->append(formatted_options);
  }
  if (bracketed) contents->append("]");

  if (group_body) {
    if (debug_string_options.elide_group_body) {
      contents->append(" { ... };\n");
    } else {
      // The body gets the same depth, because its closing brace must line up with the field. The
      // message printer also writes the final brace and line break, so no semicolon is added here.
      message_type()->DebugString(depth, contents, debug_string_options, false);
    }
  } else {
    contents->append(";\n");
  }
  // Comes after the group body as well, so a trailing comment on a group field follows its closing
  // brace.
  comments.AddPostComment(contents);
}

// --- oneofs ------------------------------------------------------------------------

std::string OneofDescriptor::DebugString() const { return DebugStringWithOptions({}); }

std::string OneofDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  DebugString(0, &contents, options);
  return contents;
}

// Called by the message printer for the first member of the oneof, with the depth of the message's
// other members. Comments are looked up through the containing message's file.
void OneofDescriptor::DebugString(int depth, std::string* contents,
                                  const DebugStringOptions& options) const {
  const std::string prefix = Prefix(depth);
  const SourceLocationCommentPrinter comments(this, containing_type()->file(), prefix, options);
  comments.AddPreComment(contents);
  keel::StrAppend(contents, prefix, "oneof ", name(), " {");
  FormatLineOptions(depth + 1, OptionsToPrint(this->options(), *proto_features_),
                    containing_type()->file()->pool(), contents);
  // Eliding affects just the members; the oneof's options have been written by then. Without
  // options the result is "oneof o { ... }" on a single line.
  if (options.elide_oneof_body) {
    contents->append(" ... }\n");
  } else {
    contents->append("\n");
    // The members need no special treatment: the field printer drops the label of a field in a
    // real oneof by itself.
    for (int i = 0; i < field_count(); ++i) field(i)->DebugString(depth + 1, contents, options);
    keel::StrAppend(contents, prefix, "}\n");
  }
  comments.AddPostComment(contents);
}

// --- enums -------------------------------------------------------------------------

std::string EnumDescriptor::DebugString() const { return DebugStringWithOptions({}); }

std::string EnumDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  DebugString(0, &contents, options);
  return contents;
}

void EnumDescriptor::DebugString(int depth, std::string* contents,
                                 const DebugStringOptions& options) const {
  const std::string prefix = Prefix(depth);
  const SourceLocationCommentPrinter comments(this, file(), prefix, options);
  comments.AddPreComment(contents);
  keel::StrAppend(contents, prefix, "enum ", name(), " {\n");
  FormatLineOptions(depth + 1, OptionsToPrint(this->options(), proto_features()), file()->pool(),
                    contents);
  for (int i = 0; i < value_count(); ++i) value(i)->DebugString(depth + 1, contents, options);

  if (reserved_range_count() > 0) {
    keel::StrAppend(contents, prefix, "  reserved ");
    for (int i = 0; i < reserved_range_count(); ++i) {
      const ReservedRange* range = reserved_range(i);
      // Enum ranges have an inclusive end, unlike those of messages, so -1 and -1 mean the single
      // value -1, and nothing is subtracted below. This test comes first, so a range holding only
      // INT32_MAX prints the number.
      if (range->end == range->start) {
        keel::StrAppend(contents, range->start, ", ");
      } else if (range->end == INT32_MAX) {
        // The largest int32 is the upper limit for enum numbers, so 2 and 2147483647 print as "2
        // to max".
        keel::StrAppend(contents, range->start, " to max, ");
      } else {
        keel::StrAppend(contents, range->start, " to ", range->end, ", ");
      }
    }
    contents->replace(contents->size() - 2, 2, ";\n");
  }
  if (reserved_name_count() > 0) {
    keel::StrAppend(contents, prefix, "  reserved ");
    for (int i = 0; i < reserved_name_count(); ++i) {
      keel::StrAppend(contents, "\"", keel::CEscape(reserved_name(i)), "\", ");
    }
    contents->replace(contents->size() - 2, 2, ";\n");
  }
  keel::StrAppend(contents, prefix, "}\n");
  comments.AddPostComment(contents);
}

std::string EnumValueDescriptor::DebugString() const { return DebugStringWithOptions({}); }

std::string EnumValueDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  DebugString(0, &contents, options);
  return contents;
}

void EnumValueDescriptor::DebugString(int depth, std::string* contents,
                                      const DebugStringOptions& options) const {
  const std::string prefix = Prefix(depth);
  const SourceLocationCommentPrinter comments(this, type()->file(), prefix, options);
  comments.AddPreComment(contents);
  keel::StrAppend(contents, prefix, name(), " = ", number());
  std::string formatted_options;
  // The value's own depth is used, as for fields, to align the closing brace of options that span
  // lines.
  if (FormatBracketedOptions(depth, OptionsToPrint(this->options(), *proto_features_),
                             type()->file()->pool(), &formatted_options)) {
    keel::StrAppend(contents, " [", formatted_options, "]");
  }
  contents->append(";\n");
  comments.AddPostComment(contents);
}

// --- services and methods ------------------------------------------------------------

std::string ServiceDescriptor::DebugString() const { return DebugStringWithOptions({}); }

std::string ServiceDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  DebugString(0, &contents, options);
  return contents;
}

void ServiceDescriptor::DebugString(int depth, std::string* contents,
                                    const DebugStringOptions& options) const {
  const std::string prefix = Prefix(depth);
  const SourceLocationCommentPrinter comments(this, file(), prefix, options);
  comments.AddPreComment(contents);
  keel::StrAppend(contents, prefix, "service ", name(), " {\n");
  FormatLineOptions(depth + 1, OptionsToPrint(this->options(), *proto_features_), file()->pool(),
                    contents);
  // Methods are printed in index order, each ending its own line, so nothing is needed between
  // them.
  for (int i = 0; i < method_count(); ++i) method(i)->DebugString(depth + 1, contents, options);
  keel::StrAppend(contents, prefix, "}\n");
  comments.AddPostComment(contents);
}

std::string MethodDescriptor::DebugString() const { return DebugStringWithOptions({}); }

std::string MethodDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  DebugString(0, &contents, options);
  return contents;
}

void MethodDescriptor::DebugString(int depth, std::string* contents,
                                   const DebugStringOptions& options) const {
  const std::string prefix = Prefix(depth);
  const SourceLocationCommentPrinter comments(this, service()->file(), prefix, options);
  comments.AddPreComment(contents);
  keel::StrAppend(contents, prefix, "rpc ", name(), "(", client_streaming() ? "stream " : "", ".",
                  input_type()->full_name(), ") returns (", server_streaming() ? "stream " : "",
                  ".", output_type()->full_name(), ")");
  // The options go to a separate string first, because their presence decides the ending: lines in
  // braces when there are some, a semicolon when there are none. They are formatted one level
  // deeper, as they stand inside those braces.
  std::string formatted_options;
  if (FormatLineOptions(depth + 1, OptionsToPrint(this->options(), *proto_features_),
                        service()->file()->pool(), &formatted_options)) {
    keel::StrAppend(contents, " {\n", formatted_options, prefix, "}\n");
  } else {
    contents->append(";\n");
  }
  comments.AddPostComment(contents);
}

// --- files -------------------------------------------------------------------------

std::string FileDescriptor::DebugString() const { return DebugStringWithOptions({}); }

// The sections have a fixed order: syntax, package, imports, options, messages, enums, services,
// extensions. Declarations that were mixed in the source are therefore regrouped, though order
// within a kind is kept.
std::string FileDescriptor::DebugStringWithOptions(const DebugStringOptions& options) const {
  std::string contents;
  switch (syntax()) {
    case SYNTAX_TESSERA3:
      contents.append("syntax = \"tessera3\";\n\n");
      break;
    case SYNTAX_EDITIONS:
      keel::StrAppend(&contents, "edition = \"", ShortEditionName(edition()), "\";\n\n");
      break;
    // Every syntax value other than the two above is written as tessera2.
    default:
      contents.append("syntax = \"tessera2\";\n\n");
      break;
  }
  if (!package().empty()) keel::StrAppend(&contents, "package ", package(), ";\n\n");

  // The stored values are positions in the dependency list, not names, so the loop below can test
  // its index directly. Sets avoid a scan of both arrays for each import.
  keel::flat_hash_set<int> public_indexes(public_dependencies_,
                                          public_dependencies_ + public_dependency_count_);
  keel::flat_hash_set<int> weak_indexes(weak_dependencies_,
                                        weak_dependencies_ + weak_dependency_count_);
  for (int i = 0; i < dependency_count(); ++i) {
    // Public is tested first and wins if an index were in both sets.
    const char* kind = public_indexes.contains(i) ? "public "
                       : weak_indexes.contains(i) ? "weak "
                                                  : "";
    keel::StrAppend(&contents, "import ", kind, "\"", keel::CEscape(dependency(i)->name()),
                    "\";\n");
  }
  if (dependency_count() > 0) contents.append("\n");

  if (FormatLineOptions(0, OptionsToPrint(this->options(), proto_features()), pool(), &contents)) {
    contents.append("\n");
  }

  std::vector<const FieldDescriptor*> extensions;
  for (int i = 0; i < extension_count(); ++i) extensions.push_back(extension(i));
  keel::flat_hash_set<const Descriptor*> groups;
  // Only extensions declared at file level matter here, since a message gathers its own groups. A
  // group they use is defined at file level too, and its body appears in the extend block.
  AddGroupTypes(extensions, &groups);

  for (int i = 0; i < message_type_count(); ++i) {
    // Printing it here as well would define the type twice.
    if (groups.contains(message_type(i))) continue;
    message_type(i)->DebugString(0, &contents, options, true);
    contents.append("\n");
  }
  for (int i = 0; i < enum_type_count(); ++i) {
    enum_type(i)->DebugString(0, &contents, options);
    contents.append("\n");
  }
  for (int i = 0; i < service_count(); ++i) {
    service(i)->DebugString(0, &contents, options);
    contents.append("\n");
  }
  // These blocks come last and, unlike the other declarations, are not followed by a blank line.
  PrintExtensions(
      extension_count(), [this](int i) { return extension(i); }, 0, &contents, options,
      [](const FieldDescriptor* f, int d, std::string* c, const DebugStringOptions& o) {
        f->DebugString(d, c, o);
      });
  return contents;
}

}  // namespace tessera
