// The option interpreter of one file build: each uninterpreted option is
// resolved against its options message (and the extensions the file can
// see), its value is checked and encoded for the option field's type, and
// the encoding is merged into the options' unknown fields; a parse of the
// options from their own bytes then turns every option the compiled options
// class knows into a typed field. Unknown fields and not reflection setters,
// because the compiled options classes do not know the file's own custom
// options.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"
#include "keel/synchronization/mutex.h"
#include "tessera/descriptor/descriptor_builder.h"
#include "tessera/io/tokenizer.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/text/text_format.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera {

using ErrorCollector = DescriptorPool::ErrorCollector;

namespace {

// Nesting allowed in an aggregate option value.
constexpr int kAggregateRecursionLimit = 100;

// Single-line output can end in a space after the last field, which is trimmed here because the
// caller puts more text after it. An empty message gives an empty string, and the emptiness test
// keeps back() from being called on it.
std::string ShortText(const Message& message) {
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  std::string text;
  printer.PrintToString(message, &text);
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Collects the text parser's errors of one aggregate value, "; " between
// them; warnings are dropped.
class AggregateErrorCollector : public io::ErrorCollector {
 public:
  // The position is dropped because it counts lines and columns within the aggregate text, while
  // the builder reports the error at the option itself. Two errors "a" and "b" end up as "a; b".
  void RecordError(int line, int column, std::string_view message) override {
    (void)line;
    (void)column;
    if (!error_.empty()) error_ += "; ";
    error_.append(message);
  }
  void RecordWarning(int line, int column, std::string_view message) override {
    (void)line;
    (void)column;
    (void)message;
  }

  // Read by SetAggregateOption once the parse has failed; it stays empty if the parser reports
  // nothing.
  std::string error_;
};

}  // namespace

// Resolves the extensions and Any types named inside an aggregate value
// through the builder, whose pool is locked by this thread already.
class DescriptorBuilder::OptionInterpreter::AggregateOptionFinder : public TextFormat::Finder {
 public:
  explicit AggregateOptionFinder(DescriptorBuilder* builder) : builder_(builder) {}

  // The name is looked up in the scope of the message that is being filled, so an aggregate can
  // use names relative to that message. A name that resolves to neither a field nor a usable
  // message type gives null.
  const FieldDescriptor* FindExtension(Message* message, const std::string& name) const override {
    AssertPoolHeld();
    const Descriptor* descriptor = message->GetDescriptor();
    const Symbol result = builder_->LookupSymbolNoPlaceholder(name, descriptor->full_name());
    if (const FieldDescriptor* field = result.field_descriptor()) return field;
    // A MessageSet item may be named by its message type.
    if (const Descriptor* foreign_type = result.descriptor();
        foreign_type != nullptr && descriptor->options().message_set_wire_format()) {
      // The item's message type has to declare the extension itself: an optional message field
      // that extends the set being parsed and has the enclosing type as its own type. An extension
      // declared anywhere else is not found by this route and must be written with its own name.
      for (int i = 0; i < foreign_type->extension_count(); ++i) {
        const FieldDescriptor* extension = foreign_type->extension(i);
        if (extension->containing_type() == descriptor &&
            extension->type() == FieldDescriptor::TYPE_MESSAGE && extension->is_optional() &&
            extension->message_type() == foreign_type) {
          return extension;
        }
      }
    }
    return nullptr;
  }

  const Descriptor* FindAnyType(const Message& message, const std::string& prefix,
                                const std::string& name) const override {
    (void)message;
    // Only the two listed URL prefixes are resolved against the pool. A type URL under another
    // prefix gives null before the builder is asked at all.
    if (prefix != internal::kAnyTypeUrlPrefixes[0] && prefix != internal::kAnyTypeUrlPrefixes[1]) {
      return nullptr;
    }
    AssertPoolHeld();
    return builder_->FindSymbol(name).descriptor();
  }

 private:
  // A pool without a mutex has no lock to assert, so the check applies only where one exists. The
  // finder never takes the lock itself: the thread that runs the build already holds it, and
  // locking again from inside the parser would block on it.
  void AssertPoolHeld() const {
    if (builder_->pool_->mutex_ != nullptr) builder_->pool_->mutex_->AssertHeld();
  }

  // Borrowed, not owned; the finder lives on the stack of SetAggregateOption and so ends before
  // the interpreter does.
  DescriptorBuilder* const builder_;
};

DescriptorBuilder::OptionInterpreter::OptionInterpreter(DescriptorBuilder* builder)
    : builder_(builder), dynamic_factory_(std::make_unique<DynamicMessageFactory>()) {
  CHECK(builder_);
}

DescriptorBuilder::OptionInterpreter::~OptionInterpreter() = default;

// Reports at the name of the current option. It dereferences options_to_interpret_ and
// uninterpreted_option_, so it may be called only while InterpretOptions is working on an option.
// The constant false result lets a caller report and fail in one return statement.
template <typename MakeError>
bool DescriptorBuilder::OptionInterpreter::AddNameError(MakeError&& make_error) {
  builder_->AddError(options_to_interpret_->element_name, *uninterpreted_option_,
                     ErrorCollector::OPTION_NAME, std::forward<MakeError>(make_error));
  return false;
}

// Same contract as AddNameError, but the error is placed at the option's value instead of its
// name.
template <typename MakeError>
bool DescriptorBuilder::OptionInterpreter::AddValueError(MakeError&& make_error) {
  builder_->AddError(options_to_interpret_->element_name, *uninterpreted_option_,
                     ErrorCollector::OPTION_VALUE, std::forward<MakeError>(make_error));
  return false;
}

// Runs one pass over the options of one element. With skip_extensions set it takes the options
// whose name starts with a plain field, otherwise those that start with an extension. The first
// option that fails ends the pass with false, and the later ones are not tried. A failed parse at
// the end is reported as an error too, but the result is still true.
bool DescriptorBuilder::OptionInterpreter::InterpretOptions(OptionsToInterpret* entry,
                                                            bool skip_extensions) {
  options_to_interpret_ = entry;
  Message* options = entry->options;
  // Clears the two current-option pointers on every way out, including the early return on a
  // failed option, so that neither is left pointing into an entry this call no longer handles.
  struct Reset {
    OptionInterpreter* self;
    ~Reset() {
      self->options_to_interpret_ = nullptr;
      self->uninterpreted_option_ = nullptr;
    }
  } reset{this};

  const Descriptor* options_descriptor = OptionsDescriptor(*entry);
  // A missing options type gives a null field here, so that both a missing type and a type without
  // the field stop at the one CHECK below.
  const FieldDescriptor* uninterpreted_options_field =
      options_descriptor == nullptr ? nullptr
                                    : options_descriptor->FindFieldByName("uninterpreted_option");
  CHECK(uninterpreted_options_field != nullptr)
      << "No field named \"uninterpreted_option\" in the Options proto.";
  // The result list is rebuilt in each pass, while the loop reads original_uninterpreted, which
  // stays whole. That is why an option kept in the first pass has to be added once more in the
  // second.
  entry->uninterpreted->Clear();

  // Builds the path under which the source information lists the option as written: element path,
  // number of the uninterpreted option field, index. With element path {4, 0, 7} and field number
  // 999, the third option has the path {4, 0, 7, 999, 2}.
  Path src_path = entry->element_path;
  src_path.push_back(uninterpreted_options_field->number());
  for (int i = 0; i < entry->original_uninterpreted->size(); ++i) {
    src_path.push_back(i);
    uninterpreted_option_ = &entry->original_uninterpreted->Get(i);
    if (!InterpretSingleOption(options, src_path, entry->element_path, skip_extensions, i)) {
      return false;
    }
    src_path.pop_back();
  }
  options_to_interpret_ = nullptr;
  uninterpreted_option_ = nullptr;

  // Parse the options from their own bytes, so that the values written as
  // unknown fields become fields and extensions.
  std::unique_ptr<Message> unparsed(static_cast<Message*>(options->New()));
  // The copy has two uses: its bytes feed the parse that overwrites the options, and it restores
  // them if that parse fails.
  unparsed->CopyFrom(*options);
  std::string bytes;
  const bool ok = unparsed->AppendPartialToString(&bytes) && options->ParseFromString(bytes);
  if (!ok) {
    builder_->AddError(entry->element_name, *entry->original_options, ErrorCollector::OTHER, [&] {
      return keel::StrCat(
          "Some options could not be correctly parsed using the proto descriptors compiled into "
          "this binary.\nUnparsed options: ",
          ShortText(*unparsed), "\nParsing attempt:  ", ShortText(*options));
    });
    // Has to come after the error, whose text shows the options as the failed parse left them.
    // Afterwards the options are back in the form with the values as unknown fields.
    options->CopyFrom(*unparsed);
  }
  return true;
}

// Null is returned only when the pool being built is the generated pool and the type was not found
// in it; both callers treat that as fatal.
const Descriptor* DescriptorBuilder::OptionInterpreter::OptionsDescriptor(
    const OptionsToInterpret& entry) {
  // The options type as the file being built sees it; the compiled one
  // when the pool has none.
  const Symbol symbol = builder_->FindSymbolNotEnforcingDeps(entry.options_type);
  if (const Descriptor* descriptor = symbol.descriptor()) {
    // Options of this type are in use, so an import of the file that defines it must not be
    // reported as unused.
    builder_->unused_dependency_.erase(descriptor->file());
    return descriptor;
  }
  // The generated pool's own builds have found it above (and hold the lock
  // its descriptors are assigned under).
  if (builder_->pool_ == DescriptorPool::internal_generated_pool()) return nullptr;
  return entry.options->GetDescriptor();
}

// Takes one option through all steps: decide whether this pass handles it, resolve the name part
// by part, make sure a singular field is still free, encode the value, wrap it in its parent
// messages, merge it and note its new path. True also covers an option that was left to the other
// pass or kept as written; false means an error has been reported.
bool DescriptorBuilder::OptionInterpreter::InterpretSingleOption(Message* options,
                                                                 const Path& src_path,
                                                                 const Path& options_path,
                                                                 bool skip_extensions, int index) {
  const UninterpretedOption& option = *uninterpreted_option_;
  if (option.name_size() == 0) {
    // Left to the pass that handles extensions, so that the error for a nameless option appears
    // once and not in both passes. The reserved name below is treated the same way.
    if (skip_extensions) return true;
    return AddNameError([] { return std::string("Option must have a name."); });
  }
  if (option.name(0).name_part() == "uninterpreted_option") {
    if (skip_extensions) return true;
    return AddNameError(
        [] { return std::string("Option must not use reserved name \"uninterpreted_option\"."); });
  }
  // Only the first name part decides the pass. An option named foo.(bar) belongs to the first pass
  // and (bar).foo to the second, whatever parts come later.
  if (option.name(0).is_extension() == skip_extensions) {
    // An option of the first pass that stayed as written stays so: the
    // second pass starts from an empty list again.
    if (!skip_extensions && kept_in_first_pass_.contains({options_to_interpret_, index})) {
      AddWithoutInterpreting(option);
    }
    return true;
  }
  // Used where a name can't be resolved but that is no error. It returns true, so the pass goes on
  // with the next option. The note is needed in the first pass only, since the second one rebuilds
  // the list that this option must end up in.
  auto keep_as_written = [&] {
    AddWithoutInterpreting(option);
    if (skip_extensions) kept_in_first_pass_.insert({options_to_interpret_, index});
    return true;
  };

  const Descriptor* options_descriptor = OptionsDescriptor(*options_to_interpret_);
  CHECK(options_descriptor);

  // Moves down as the name is walked: it starts at the options type and becomes the message type
  // of each intermediate field, so that each part is checked against the message it is written in.
  const Descriptor* descriptor = options_descriptor;
  const FieldDescriptor* field = nullptr;
  std::vector<const FieldDescriptor*> intermediate_fields;
  // The name as the user would write it, for the error texts: an extension part my.opt followed by
  // a field part foo gives "(my.opt).foo".
  std::string debug_msg_name;
  Path dest_path = options_path;
  for (int i = 0; i < option.name_size(); ++i) {
    // Cleared for each part, so that the "is resolved to" error below can't pick up a name left
    // over from an earlier lookup.
    builder_->undefine_resolved_name_.clear();
    const std::string& name_part = option.name(i).name_part();
    if (!debug_msg_name.empty()) debug_msg_name += ".";
    if (option.name(i).is_extension()) {
      keel::StrAppend(&debug_msg_name, "(", name_part, ")");
      // An extension name is resolved from the scope of the element that carries the option, not
      // from the message walked to so far; a plain name is searched only among the fields of that
      // message.
      const Symbol symbol = builder_->LookupSymbol(name_part, options_to_interpret_->name_scope);
      field = symbol.field_descriptor();
    } else {
      debug_msg_name += name_part;
      field = descriptor->FindFieldByName(name_part);
    }

    if (field == nullptr) {
      // A pool that allows unknown names keeps the whole option as written, even if earlier parts
      // of its name were resolved. Nothing has been merged into the options yet at this point.
      if (builder_->pool_->allow_unknown_) return keep_as_written();
      if (!builder_->undefine_resolved_name_.empty()) {
        return AddNameError([&] {
          return keel::StrCat(
              "Option \"", debug_msg_name, "\" is resolved to \"(",
              builder_->undefine_resolved_name_,
              ")\", which is not defined. The innermost scope is searched first in name "
              "resolution. Consider using a leading '.'(i.e., \"(.",
              std::string_view(debug_msg_name).substr(1), "\") to start from the outermost scope.");
        });
      }
      return AddNameError([&] {
        return keel::StrCat("Option \"", debug_msg_name,
                            "\" unknown. Ensure that your proto definition file imports the proto "
                            "which defines the option.");
      });
    }
    // An extension can exist and still extend another message, for instance one made for field
    // options that is used on a message. If the extended type is only a placeholder, the question
    // can't be decided and the option is kept.
    if (field->containing_type() != descriptor) {
      if (field->containing_type()->is_placeholder()) return keep_as_written();
      return AddNameError([&] {
        return keel::StrCat("Option field \"", debug_msg_name,
                            "\" is not a field or extension of message \"", descriptor->name(),
                            "\".");
      });
    }
    dest_path.push_back(field->number());
    // The checks apply to every part but the last. The last one may be of any type and may be
    // repeated; the ones before it must be singular messages, because the name goes on inside them
    // and has no way to say which element of a repeated field is meant.
    if (i + 1 < option.name_size()) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        return AddNameError([&] {
          return keel::StrCat("Option \"", debug_msg_name, "\" is an atomic type, not a message.");
        });
      }
      if (field->is_repeated()) {
        return AddNameError([&] {
          return keel::StrCat("Option field \"", debug_msg_name,
                              "\" is a repeated message. Repeated message options must be "
                              "initialized using an aggregate value.");
        });
      }
      intermediate_fields.push_back(field);
      descriptor = field->message_type();
    }
  }

  // A repeated field may be given many times, each use adding an element, so only a singular one
  // is checked for an earlier value.
  if (!field->is_repeated() &&
      !ExamineIfOptionIsSet(intermediate_fields.begin(), intermediate_fields.end(), field,
                            debug_msg_name, options->mutable_unknown_fields())) {
    return false;
  }

  // The value is encoded in a set of its own, so a value that is refused leaves the options
  // untouched.
  UnknownFieldSet unknown_fields;
  if (!SetOptionValue(field, &unknown_fields)) return false;

  // Wrap the value in the messages the name walked through, innermost
  // first.
  for (auto it = intermediate_fields.rbegin(); it != intermediate_fields.rend(); ++it) {
    // For a name whose parts have the numbers 50001, 2 and 3 and the varint value 1, the set
    // starts as field 3 = 1. The first round makes it field 2 with the bytes 18 01, the second
    // field 50001 with the bytes 12 02 18 01.
    UnknownFieldSet parent;
    const FieldDescriptor* intermediate = *it;
    switch (intermediate->type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        std::string* out = parent.AddLengthDelimited(static_cast<uint32_t>(intermediate->number()));
        CHECK(unknown_fields.SerializeToString(out))
            << "Unexpected failure while serializing option submessage " << debug_msg_name << "\".";
        break;
      }
      case FieldDescriptor::TYPE_GROUP:
        parent.AddGroup(static_cast<uint32_t>(intermediate->number()))->MergeFrom(unknown_fields);
        break;
      default:
        LOG(FATAL) << "Invalid wire type for CPPTYPE_MESSAGE: " << intermediate->type();
    }
    unknown_fields = std::move(parent);
  }
  // Two options below the same message each add their own record with that message's number. The
  // wire format merges repeated records of a singular message, so the later parse joins them into
  // one.
  options->mutable_unknown_fields()->MergeFrom(unknown_fields);

  if (field->is_repeated()) {
    // Counted per full path, so each element and each repeated option has its own numbering. The
    // first use of a repeated option with the path {4, 0, 7, 50002} is recorded as {4, 0, 7,
    // 50002, 0}, the next one ends in 1.
    int& count = repeated_option_counts_[dest_path];
    dest_path.push_back(count++);
  }
  // UpdateSourceCodeInfo later uses this entry to replace the path as written by the path of the
  // field. Options that were skipped, kept or refused never get here and keep their old path.
  interpreted_paths_[src_path] = std::move(dest_path);
  return true;
}

// Follows the intermediate fields down through the records merged so far and reports an error if
// the innermost field is already there. After opt = { a: 1 }, the option opt.b = 2 passes, since
// the search goes inside opt and finds no b. In the other order the second one is refused, since
// opt itself then has a record.
bool DescriptorBuilder::OptionInterpreter::ExamineIfOptionIsSet(
    std::vector<const FieldDescriptor*>::const_iterator intermediate,
    std::vector<const FieldDescriptor*>::const_iterator end, const FieldDescriptor* innermost,
    const std::string& debug_name, UnknownFieldSet* unknown_fields) {
  if (intermediate == end) {
    // The end of the name has been reached: a record with the field's number means it is set,
    // whatever its wire type or value.
    for (int i = 0; i < unknown_fields->field_count(); ++i) {
      if (unknown_fields->field(i).number() == static_cast<uint32_t>(innermost->number())) {
        return AddNameError(
            [&] { return keel::StrCat("Option \"", debug_name, "\" was already set."); });
      }
    }
    return true;
  }
  const FieldDescriptor* field = *intermediate;
  // The search can't stop at the first match, because every earlier option that went through this
  // message left a record of its own.
  for (int i = 0; i < unknown_fields->field_count(); ++i) {
    UnknownField* record = unknown_fields->mutable_field(i);
    if (record->number() != static_cast<uint32_t>(field->number())) continue;
    switch (field->type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        if (record->type() == UnknownField::TYPE_LENGTH_DELIMITED) {
          record->EnsureStringPayload();
          // A scratch copy of the submessage, used for the search only. Bytes that don't parse as
          // fields count as not holding the option.
          UnknownFieldSet nested;
          const std::string& bytes = record->length_delimited();
          if (nested.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
              !ExamineIfOptionIsSet(intermediate + 1, end, innermost, debug_name, &nested)) {
            return false;
          }
        }
        break;
      case FieldDescriptor::TYPE_GROUP:
        // A group is stored as a nested set, not as bytes, so it is searched in place without a
        // parse.
        if (record->type() == UnknownField::TYPE_GROUP &&
            !ExamineIfOptionIsSet(intermediate + 1, end, innermost, debug_name,
                                  record->mutable_group())) {
          return false;
        }
        break;
      default:
        LOG(FATAL) << "Invalid wire type for CPPTYPE_MESSAGE: " << field->type();
    }
  }
  return true;
}

// Adds exactly one record for the option field when the value fits its type. On false an error has
// been reported and the set is unchanged. The nesting above the field is added later, by
// InterpretSingleOption.
bool DescriptorBuilder::OptionInterpreter::SetOptionValue(const FieldDescriptor* option_field,
                                                          UnknownFieldSet* unknown_fields) {
  switch (option_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
      return SetSignedOption(option_field, unknown_fields);
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      return SetUnsignedOption(option_field, unknown_fields);
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return SetFloatingOption(option_field, unknown_fields);
    case FieldDescriptor::CPPTYPE_BOOL:
      return SetBoolOption(option_field, unknown_fields);
    case FieldDescriptor::CPPTYPE_ENUM:
      return SetEnumOption(option_field, unknown_fields);
    case FieldDescriptor::CPPTYPE_STRING:
      // Only a quoted string is taken; a bare identifier or a number is refused and not turned
      // into text.
      if (!uninterpreted_option_->has_string_value()) {
        return AddValueError([&] {
          return keel::StrCat("Value must be quoted string for string option \"",
                              option_field->full_name(), "\".");
        });
      }
      unknown_fields->AddLengthDelimited(static_cast<uint32_t>(option_field->number()),
                                         uninterpreted_option_->string_value());
      return true;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return SetAggregateOption(option_field, unknown_fields);
  }
  return true;
}

// Chooses between two texts: out_of_range is for an integer that doesn't fit, the other one for a
// value of the wrong kind. Setting 3000000000 on an int32 option gives "Value out of range,
// -2147483648 to 2147483647, ...". Bound is signed or unsigned to suit the caller, so that the
// limits print correctly.
template <typename Bound>
bool DescriptorBuilder::OptionInterpreter::AddRangeError(const FieldDescriptor* option_field,
                                                         bool out_of_range, Bound min, Bound max,
                                                         const char* type_name) {
  return AddValueError([&] {
    if (out_of_range) {
      return keel::StrFormat("Value out of range, %d to %d, for %s option \"%s\".", min, max,
                             type_name, option_field->full_name());
    }
    return keel::StrFormat("Value must be integer, from %d to %d, for %s option \"%s\".", min, max,
                           type_name, option_field->full_name());
  });
}

// An integer arrives either as a positive value, held unsigned, or as a negative one, held signed.
// Each form is checked against its own limit before it is narrowed; a value in neither form is not
// an integer.
bool DescriptorBuilder::OptionInterpreter::SetSignedOption(const FieldDescriptor* option_field,
                                                           UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *uninterpreted_option_;
  const int number = option_field->number();
  const FieldDescriptor::Type type = option_field->type();
  if (option_field->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (option.has_positive_int_value()) {
      // Compared as unsigned, before the cast: 2147483647 passes and 2147483648 is refused. After
      // narrowing, the excess could no longer be seen.
      if (option.positive_int_value() > static_cast<uint64_t>(kMax)) {
        return AddRangeError(option_field, true, kMin, kMax, "int32");
      }
      SetInt32(number, static_cast<int32_t>(option.positive_int_value()), type, unknown_fields);
    } else if (option.has_negative_int_value()) {
      // The negative side reaches one further than the positive: -2147483648 is still accepted,
      // -2147483649 is not.
      if (option.negative_int_value() < kMin) {
        return AddRangeError(option_field, true, kMin, kMax, "int32");
      }
      SetInt32(number, static_cast<int32_t>(option.negative_int_value()), type, unknown_fields);
    } else {
      return AddRangeError(option_field, false, kMin, kMax, "int32");
    }
    return true;
  }
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (option.has_positive_int_value()) {
    // The unsigned source can hold twice the int64 range, so a check is needed for 64 bits as
    // well: 9223372036854775808 is refused here and would otherwise turn negative.
    if (option.positive_int_value() > static_cast<uint64_t>(kMax)) {
      return AddRangeError(option_field, true, kMin, kMax, "int64");
    }
    SetInt64(number, static_cast<int64_t>(option.positive_int_value()), type, unknown_fields);
  } else if (option.has_negative_int_value()) {
    // No range check is needed, since the negative form is already an int64.
    SetInt64(number, option.negative_int_value(), type, unknown_fields);
  } else {
    return AddRangeError(option_field, false, kMin, kMax, "int64");
  }
  return true;
}

// Only the positive form is accepted. A negative number is therefore reported with the "must be
// integer" text, whose lower limit of 0 tells the user what is wrong.
bool DescriptorBuilder::OptionInterpreter::SetUnsignedOption(const FieldDescriptor* option_field,
                                                             UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *uninterpreted_option_;
  const int number = option_field->number();
  const FieldDescriptor::Type type = option_field->type();
  if (option_field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    if (!option.has_positive_int_value()) {
      return AddRangeError(option_field, false, uint64_t{0}, kMax, "uint32");
    }
    // 4294967295 is the last value accepted; the comparison is made in 64 bits, before the cast.
    if (option.positive_int_value() > kMax) {
      return AddRangeError(option_field, true, uint64_t{0}, kMax, "uint32");
    }
    SetUInt32(number, static_cast<uint32_t>(option.positive_int_value()), type, unknown_fields);
    return true;
  }
  if (!option.has_positive_int_value()) {
    return AddRangeError(option_field, false, uint64_t{0}, std::numeric_limits<uint64_t>::max(),
                         "uint64");
  }
  SetUInt64(number, option.positive_int_value(), type, unknown_fields);
  return true;
}

// Integers are accepted for floating-point options too and are converted to double first. Beyond
// 2^53 that can round: 9007199254740993 becomes 9007199254740992. A value that is none of the
// three number forms is refused.
bool DescriptorBuilder::OptionInterpreter::SetFloatingOption(const FieldDescriptor* option_field,
                                                             UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *uninterpreted_option_;
  const bool is_float = option_field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
  double value;
  if (option.has_double_value()) {
    value = option.double_value();
  } else if (option.has_positive_int_value()) {
    value = static_cast<double>(option.positive_int_value());
  } else if (option.has_negative_int_value()) {
    value = static_cast<double>(option.negative_int_value());
  } else {
    return AddValueError([&] {
      return keel::StrCat("Value must be number for ", is_float ? "float" : "double", " option \"",
                          option_field->full_name(), "\".");
    });
  }
  const auto number = static_cast<uint32_t>(option_field->number());
  if (is_float) {
    // The wire format carries the bit pattern and not the number, so 1.0 is stored as 0x3F800000
    // for a float and 0x3FF0000000000000 for a double. Narrowing goes through the helper because a
    // plain cast of a double outside the float range is undefined in C++.
    unknown_fields->AddFixed32(number, std::bit_cast<uint32_t>(io::SafeDoubleToFloat(value)));
  } else {
    unknown_fields->AddFixed64(number, std::bit_cast<uint64_t>(value));
  }
  return true;
}

// Only the bare words true and false are accepted; 1, 0 and a quoted "true" are refused.
bool DescriptorBuilder::OptionInterpreter::SetBoolOption(const FieldDescriptor* option_field,
                                                         UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *uninterpreted_option_;
  const std::string& full_name = option_field->full_name();
  if (!option.has_identifier_value()) {
    return AddValueError([&] {
      return keel::StrCat("Value must be identifier for boolean option \"", full_name, "\".");
    });
  }
  const auto number = static_cast<uint32_t>(option_field->number());
  if (option.identifier_value() == "true") {
    unknown_fields->AddVarint(number, 1);
  } else if (option.identifier_value() == "false") {
    // False is written as a record as well, so the option counts as set and a second setting of it
    // is refused.
    unknown_fields->AddVarint(number, 0);
  } else {
    return AddValueError([&] {
      return keel::StrCat("Value must be \"true\" or \"false\" for boolean option \"", full_name,
                          "\".");
    });
  }
  return true;
}

// The value must be given by name, not by number, and must belong to the option's own enum.
bool DescriptorBuilder::OptionInterpreter::SetEnumOption(const FieldDescriptor* option_field,
                                                         UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *uninterpreted_option_;
  const std::string& full_name = option_field->full_name();
  if (!option.has_identifier_value()) {
    return AddValueError([&] {
      return keel::StrCat("Value must be identifier for enum-valued option \"", full_name, "\".");
    });
  }
  const EnumDescriptor* enum_type = option_field->enum_type();
  const std::string& identifier = option.identifier_value();
  const EnumValueDescriptor* enum_value = nullptr;
  bool sibling = false;
  if (enum_type->file()->pool() == DescriptorPool::internal_generated_pool()) {
    // The generated pool's own lock is held by nobody here; its values
    // are searched in place.
    enum_value = enum_type->FindValueByName(identifier);
  } else {
    // Values are siblings of their enum: pkg.E's value V is pkg.V.
    const std::string& enum_name = enum_type->full_name();
    // Cuts the enum's short name off its full name and leaves the dot: for pkg.Msg.Kind, 12 - 4 =
    // 8 characters remain, "pkg.Msg.", and the value FAST is looked up as pkg.Msg.FAST.
    const std::string fully_qualified = keel::StrCat(
        std::string_view(enum_name).substr(0, enum_name.size() - enum_type->name().size()),
        identifier);
    const Symbol symbol = builder_->FindSymbolNotEnforcingDeps(fully_qualified);
    if (const EnumValueDescriptor* found = symbol.enum_value_descriptor()) {
      builder_->unused_dependency_.erase(found->type()->file());
      // Enums declared side by side share one scope for their values, so the name can lead to a
      // value of a neighbouring enum. Such a value is refused, and the flag adds the reason to the
      // error.
      if (found->type() == enum_type) {
        enum_value = found;
      } else {
        sibling = true;
      }
    }
  }
  if (enum_value == nullptr) {
    return AddValueError([&] {
      return keel::StrCat("Enum type \"", enum_type->full_name(), "\" has no value named \"",
                          identifier, "\" for option \"", full_name,
                          sibling ? "\". This appears to be a value from a sibling type." : "\".");
    });
  }
  // Negative enum numbers are sign-extended to 64 bits, as for int32: -1 is written as a varint
  // with all 64 bits set.
  unknown_fields->AddVarint(static_cast<uint32_t>(option_field->number()),
                            static_cast<uint64_t>(static_cast<int64_t>(enum_value->number())));
  return true;
}

// Parses the text between the braces into a message of the option's type, then serializes that
// message to get the payload of the record. The message is built from the descriptor alone, so no
// compiled class is needed for it.
bool DescriptorBuilder::OptionInterpreter::SetAggregateOption(const FieldDescriptor* option_field,
                                                              UnknownFieldSet* unknown_fields) {
  if (!uninterpreted_option_->has_aggregate_value()) {
    return AddValueError([&] {
      return keel::StrCat("Option \"", option_field->full_name(),
                          "\" is a message. To set the entire message, use syntax like \"",
                          option_field->name(),
                          " = { <proto text format> }\". To set fields within it, use syntax like "
                          "\"",
                          option_field->name(), ".foo = value\".");
    });
  }

  const Descriptor* type = option_field->message_type();
  // The factory keeps the prototype; only the new instance belongs to this call.
  std::unique_ptr<Message> dynamic(dynamic_factory_->GetPrototype(type)->New());
  CHECK(dynamic.get() != nullptr) << "Could not create an instance of "
                                  << option_field->DebugString();

  // The collector and the finder are declared before the parser, which is given pointers to them,
  // so that they outlive it.
  AggregateErrorCollector collector;
  AggregateOptionFinder finder(builder_);
  TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  parser.SetFinder(&finder);
  parser.SetRecursionLimit(kAggregateRecursionLimit);
  if (!parser.ParseFromString(uninterpreted_option_->aggregate_value(), dynamic.get())) {
    return AddValueError([&] {
      return keel::StrCat("Error while parsing option value for \"", option_field->name(),
                          "\": ", collector.error_);
    });
  }
  std::string serial;
  dynamic->AppendPartialToString(&serial);
  const auto number = static_cast<uint32_t>(option_field->number());
  // A message field holds its payload as bytes, while a group has no length on the wire and is
  // kept as a nested set, so its bytes are parsed back into one.
  if (option_field->type() == FieldDescriptor::TYPE_MESSAGE) {
    unknown_fields->AddLengthDelimited(number, serial);
  } else {
    CHECK(option_field->type() == FieldDescriptor::TYPE_GROUP);
    unknown_fields->AddGroup(number)->ParseFromArray(serial.data(),
                                                     static_cast<int>(serial.size()));
  }
  return true;
}

// The value's range has been checked already; what is left is the wire form, which depends on the
// declared type and not on the C++ type. A type outside the three cases contradicts the caller's
// choice by cpp_type and is fatal.
void DescriptorBuilder::OptionInterpreter::SetInt32(int number, int32_t value,
                                                    FieldDescriptor::Type type,
                                                    UnknownFieldSet* unknown_fields) {
  const auto n = static_cast<uint32_t>(number);
  switch (type) {
    case FieldDescriptor::TYPE_INT32:
      // Sign-extended to 64 bits, as the wire format wants for int32: -1 becomes ten bytes of
      // varint, and a reader that takes the field as int64 still sees -1.
      unknown_fields->AddVarint(n, static_cast<uint64_t>(static_cast<int64_t>(value)));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      unknown_fields->AddFixed32(n, static_cast<uint32_t>(value));
      break;
    case FieldDescriptor::TYPE_SINT32:
      // ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3, so that small negative numbers stay short.
      unknown_fields->AddVarint(n, internal::WireFormatLite::ZigZagEncode32(value));
      break;
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_INT32: " << type;
  }
}

// The 64-bit counterpart of SetInt32. The casts keep the bits of a negative value as they are;
// only the sint64 form changes them, -3 becoming 5.
void DescriptorBuilder::OptionInterpreter::SetInt64(int number, int64_t value,
                                                    FieldDescriptor::Type type,
                                                    UnknownFieldSet* unknown_fields) {
  const auto n = static_cast<uint32_t>(number);
  switch (type) {
    case FieldDescriptor::TYPE_INT64:
      unknown_fields->AddVarint(n, static_cast<uint64_t>(value));
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      unknown_fields->AddFixed64(n, static_cast<uint64_t>(value));
      break;
    case FieldDescriptor::TYPE_SINT64:
      unknown_fields->AddVarint(n, internal::WireFormatLite::ZigZagEncode64(value));
      break;
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_INT64: " << type;
  }
}

// Unsigned values are widened with zeros, so 4294967295 takes five bytes as a varint, or four in
// the fixed form.
void DescriptorBuilder::OptionInterpreter::SetUInt32(int number, uint32_t value,
                                                     FieldDescriptor::Type type,
                                                     UnknownFieldSet* unknown_fields) {
  const auto n = static_cast<uint32_t>(number);
  switch (type) {
    case FieldDescriptor::TYPE_UINT32:
      unknown_fields->AddVarint(n, value);
      break;
    case FieldDescriptor::TYPE_FIXED32:
      unknown_fields->AddFixed32(n, value);
      break;
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_UINT32: " << type;
  }
}

void DescriptorBuilder::OptionInterpreter::SetUInt64(int number, uint64_t value,
                                                     FieldDescriptor::Type type,
                                                     UnknownFieldSet* unknown_fields) {
  const auto n = static_cast<uint32_t>(number);
  switch (type) {
    case FieldDescriptor::TYPE_UINT64:
      unknown_fields->AddVarint(n, value);
      break;
    case FieldDescriptor::TYPE_FIXED64:
      unknown_fields->AddFixed64(n, value);
      break;
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_UINT64: " << type;
  }
}

// Adds a copy to the entry's result list, which InterpretOptions cleared at the start of the pass;
// the original list is not changed.
void DescriptorBuilder::OptionInterpreter::AddWithoutInterpreting(
    const UninterpretedOption& uninterpreted_option) {
  options_to_interpret_->uninterpreted->Add()->CopyFrom(uninterpreted_option);
}

// --- source information ------------------------------------------------------------------

void DescriptorBuilder::OptionInterpreter::UpdateSourceCodeInfo(SourceCodeInfo* info) {
  // Rewrites the locations of interpreted options, for instance from {4, 0, 7, 999, 0} to {4, 0,
  // 7, 50001}. It works from the paths recorded by InterpretSingleOption, so it has to run after
  // the options have been interpreted.
  if (interpreted_paths_.empty()) return;
  RepeatedPtrField<SourceCodeInfo_Location>* locations = info->mutable_location();
  RepeatedPtrField<SourceCodeInfo_Location> new_locations;
  // Becomes true at the first location to be replaced. Until then nothing is copied, and a list
  // without a match is left as it is.
  bool copying = false;
  // Points at a key of interpreted_paths_, which stays valid because the map is not changed here.
  const Path* matched = nullptr;
  Path path;
  for (int i = 0; i < locations->size(); ++i) {
    const SourceCodeInfo_Location& location = locations->Get(i);
    path.assign(location.path().begin(), location.path().end());
    if (matched != nullptr) {
      // A part of the option last replaced: gone with it.
      if (path.size() >= matched->size() &&
          std::equal(matched->begin(), matched->end(), path.begin())) {
        continue;
      }
      // This location lies outside the replaced option, so the skipping ends. It still goes
      // through the lookup below, because it may be the next option. Skipping this way relies on
      // the parts of an option directly following the option's own location.
      matched = nullptr;
    }
    const auto it = interpreted_paths_.find(path);
    if (it == interpreted_paths_.end()) {
      if (copying) new_locations.Add()->CopyFrom(location);
      continue;
    }
    matched = &it->first;
    if (!copying) {
      copying = true;
      new_locations.Reserve(locations->size());
      // Catches up on the i locations passed over before the first match, so that the new list
      // keeps their order.
      for (int j = 0; j < i; ++j) new_locations.Add()->CopyFrom(locations->Get(j));
    }
    SourceCodeInfo_Location* replaced = new_locations.Add();
    // Everything but the path is taken over from the old location.
    replaced->CopyFrom(location);
    replaced->clear_path();
    for (int number : it->second) replaced->add_path(number);
  }
  if (copying) locations->Swap(&new_locations);
}

}  // namespace tessera
