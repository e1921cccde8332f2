// The text parser.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "keel/log/log.h"
#include "keel/strings/ascii.h"
#include "keel/strings/numbers.h"
#include "keel/strings/str_cat.h"
#include "tessera/descriptor/any.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/tokenizer.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/message.h"
#include "tessera/text/text_format.h"

namespace tessera {

namespace {

// ArrayInputStream takes its length as an int, so CheckInputSize compares against this bound
// before the size is cast. Packed fields use it as their byte limit too.
constexpr int kMaxInputSize = std::numeric_limits<int>::max();

// Bit n of `x`'s power-of-two test: 1, 2, 4, 8, ...
bool IsPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// The two forms of the warning line count separately, process-wide.
std::atomic<uint64_t> positioned_warning_count{0};
std::atomic<uint64_t> unpositioned_warning_count{0};

// Accepts both "0x" and "0X". A lone "0" is too short to match and stays decimal.
bool IsHexNumber(const std::string& text) {
  return text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// "017" matches, but "0" and "08" do not. ConsumeDecimalAsDouble relies on that to read "08" as
// the decimal number 8.
bool IsOctalNumber(const std::string& text) {
  return text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '7';
}

// Where a singular field outside any real oneof keeps its value: the
// offset word of the type's layout, in the split block for a split field.
const void* FieldStorage(const Message& message, const Reflection* reflection,
                         const FieldDescriptor* field) {
  const internal::ReflectionSchema& schema = reflection->schema();
  const uint32_t word = schema.offsets[field->index()];
  // For strings, bytes and messages bit 0 of the offset word is not part of the offset, so it is
  // masked off together with the top bit. A string field's word 0x80000019 gives offset 0x18,
  // while an int32 field would keep bit 0.
  const bool flagged = field->type() == FieldDescriptor::TYPE_STRING ||
                       field->type() == FieldDescriptor::TYPE_BYTES ||
                       field->type() == FieldDescriptor::TYPE_MESSAGE;
  const uint32_t offset = word & (flagged ? 0x7FFFFFFEu : 0x7FFFFFFFu);
  const char* base = reinterpret_cast<const char*>(&message);
  // The top bit counts as the split mark only if the type has a split block. The message then
  // holds a pointer to that block at split_offset, and the field's offset is relative to the
  // block, not to the message.
  if (schema.IsSplit() && (word & 0x80000000u) != 0) {
    base = *reinterpret_cast<const char* const*>(base + schema.split_offset);
  }
  return base + offset;
}

// "Error parsing text-format T: L:C: text" with one-based positions.
void LogParseError(const Descriptor* root, int line, int column, std::string_view message) {
  if (line >= 0) {
    LOG(ERROR) << "Error parsing text-format " << root->full_name() << ": " << (line + 1) << ":"
               << (column + 1) << ": " << message;
  } else {
    LOG(ERROR) << "Error parsing text-format " << root->full_name() << ": " << message;
  }
}

}  // namespace

// --- location tree -------------------------------------------------------------

TextFormat::ParseLocationTree::~ParseLocationTree() = default;

// Index -1 stands for a singular field and reads entry 0. Other negative indexes, indexes past the
// end and fields without an entry give a range of four -1 values.
TextFormat::ParseLocationRange TextFormat::ParseLocationTree::GetLocationRange(
    const FieldDescriptor* field, int index) const {
  if (index == -1) index = 0;
  auto it = locations_.find(field);
  if (it == locations_.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    return ParseLocationRange{-1, -1, -1, -1};
  }
  return it->second[static_cast<size_t>(index)];
}

// Takes indexes as GetLocationRange does, but answers a miss with null. The tree returned stays
// owned by this one, so callers must not delete it or keep it longer than its parent.
const TextFormat::ParseLocationTree* TextFormat::ParseLocationTree::GetTreeForNested(
    const FieldDescriptor* field, int index) const {
  if (index == -1) index = 0;
  auto it = nested_.find(field);
  if (it == nested_.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    return nullptr;
  }
  return it->second[static_cast<size_t>(index)].get();
}

void TextFormat::ParseLocationTree::RecordLocation(const FieldDescriptor* field,
                                                   ParseLocationRange range) {
  // ConsumeField records one range per written field, so a list such as "v: [1, 2]" adds a single
  // entry, whereas CreateNested runs once for each message in a list.
  locations_[field].push_back(range);
}

TextFormat::ParseLocationTree* TextFormat::ParseLocationTree::CreateNested(
    const FieldDescriptor* field) {
  auto& trees = nested_[field];
  // The trees are held by pointer, so the address returned stays valid when the vector grows. The
  // parser keeps that address as its current tree while it reads the nested body.
  trees.push_back(std::make_unique<ParseLocationTree>());
  return trees.back().get();
}

// --- the parser object ---------------------------------------------------------

class TextFormat::Parser::ParserImpl {
 public:
  enum SingularOverwritePolicy {
    ALLOW_SINGULAR_OVERWRITES = 0,
    FORBID_SINGULAR_OVERWRITES = 1,
  };

  // One object serves one parse. Parse calls ConsumeField for each field, which resolves the name
  // to a descriptor and then reads a scalar, a list or a message body; a body leads back to
  // ConsumeField through ConsumeMessage. Text without a descriptor goes to the Skip methods
  // instead. The tokenizer's current token, the recursion counter and the location tree are shared
  // state that these methods move along together.
  ParserImpl(const Descriptor* root_message_type, io::ZeroCopyInputStream* input,
             const Parser& options)
      : error_collector_(options.error_collector_),
        finder_(options.finder_),
        location_tree_(options.location_tree_),
        tokenizer_error_collector_(this),
        tokenizer_(input, &tokenizer_error_collector_),
        root_message_type_(root_message_type),
        singular_overwrite_policy_(options.allow_singular_overwrites_ ? ALLOW_SINGULAR_OVERWRITES
                                                                      : FORBID_SINGULAR_OVERWRITES),
        allow_case_insensitive_field_(options.allow_case_insensitive_field_),
        allow_unknown_field_(options.allow_unknown_field_),
        allow_unknown_extension_(options.allow_unknown_extension_),
        allow_unknown_enum_(options.allow_unknown_enum_),
        allow_field_number_(options.allow_field_number_),
        allow_partial_(options.allow_partial_),
        initial_recursion_limit_(options.recursion_limit_),
        recursion_limit_(options.recursion_limit_),
        no_op_fields_(options.no_op_fields_) {
    // '#' starts a comment; "//" does not.
    tokenizer_.set_allow_f_after_float(true);
    tokenizer_.set_comment_style(io::Tokenizer::HASH_COMMENTS);
    // These settings change how characters are cut into tokens, so they have to be in place before
    // the first token is read.
    if (options.allow_relaxed_whitespace_) {
      tokenizer_.set_require_space_after_number(false);
      tokenizer_.set_allow_multiline_strings(true);
    }
    // Loads the first token, as the methods below inspect the current token before moving on. A
    // tokenizer error raised here sets had_errors_, which Parse checks at the end.
    tokenizer_.Next();
  }
  // tokenizer_error_collector_ holds a raw pointer to this object and tokenizer_ a pointer to that
  // collector, so a copy would report its errors to the object it was copied from.
  ParserImpl(const ParserImpl&) = delete;
  ParserImpl& operator=(const ParserImpl&) = delete;

  // Reads fields until the end of input; false on the first failing field,
  // after any reported error, or when a required field is missing.
  bool Parse(Message* output) {
    while (!LookingAtType(io::Tokenizer::END)) {
      // A failure stops at the first bad field, and the fields read before it stay in the output.
      if (!ConsumeField(output)) return false;
    }
    // A tokenizer error does not make ConsumeField return false by itself. The parse may run to
    // the end of input and still have to fail here.
    if (had_errors_) return false;
    // The check waits until the end because a required field may appear anywhere in the text. It
    // covers the whole output, including what was in it before a merge.
    if (!allow_partial_ && !output->IsInitialized()) {
      // A missing field has no token to point at, hence line -1.
      ReportError(-1, 0, "Message missing required fields: " + output->InitializationErrorString());
      return false;
    }
    return true;
  }

  void ReportError(int line, int column, std::string_view message) {
    // Set before the message is passed on, so the parse fails whether the error goes to a
    // collector or to the log.
    had_errors_ = true;
    if (error_collector_ == nullptr) {
      LogParseError(root_message_type_, line, column, message);
    } else {
      error_collector_->RecordError(line, column, message);
    }
  }

  // A warning leaves had_errors_ alone, so it does not fail the parse. A collector gets each
  // warning; without one, the log is thinned out by the counters.
  void ReportWarning(int line, int column, std::string_view message) {
    if (error_collector_ != nullptr) {
      error_collector_->RecordWarning(line, column, message);
      return;
    }
    if (line >= 0) {
      // fetch_add returns the count before the addition, so 1 is added to get this warning's own
      // number. Only powers of two are logged: 100 positioned warnings give seven lines, for N =
      // 1, 2, 4, 8, 16, 32 and 64.
      const uint64_t n = positioned_warning_count.fetch_add(1, std::memory_order_relaxed) + 1;
      if (IsPowerOfTwo(n)) {
        LOG(WARNING) << "Warning parsing text-format " << root_message_type_->full_name() << ": "
                     << (line + 1) << ":" << (column + 1) << " (N = " << n << "): " << message;
      }
    } else {
      const uint64_t n = unpositioned_warning_count.fetch_add(1, std::memory_order_relaxed) + 1;
      if (IsPowerOfTwo(n)) {
        LOG(WARNING) << "Warning parsing text-format " << root_message_type_->full_name()
                     << " (N = " << n << "): " << message;
      }
    }
  }

 private:
  // Tokenizer errors count as parse errors.
  class ParserErrorCollector final : public io::ErrorCollector {
   public:
    explicit ParserErrorCollector(ParserImpl* parser) : parser_(parser) {}
    void RecordError(int line, int column, std::string_view message) override {
      parser_->ReportError(line, column, message);
    }
    void RecordWarning(int line, int column, std::string_view message) override {
      parser_->ReportWarning(line, column, message);
    }

   private:
    ParserImpl* const parser_;
  };

  // Errors and warnings at the current token.
  void ReportError(std::string_view message) {
    ReportError(tokenizer_.current().line, tokenizer_.current().column, message);
  }
  void ReportWarning(std::string_view message) {
    ReportWarning(tokenizer_.current().line, tokenizer_.current().column, message);
  }

  // Reads one field with its value and an optional separator. When a step fails, the recursion
  // counter and location tree may be left as they were at that depth; this is harmless because
  // false is passed up through the callers and ends the parse.
  bool ConsumeField(Message* message) {
    const Reflection* reflection = message->GetReflection();
    // Taken before the name is consumed, so that the recorded range starts at the field's name or
    // its opening bracket.
    const int start_line = tokenizer_.current().line;
    const int start_column = tokenizer_.current().column;

    const FieldDescriptor* any_type_url_field = nullptr;
    const FieldDescriptor* any_value_field = nullptr;
    // The test for an Any comes first, so "[" is consumed here only inside such a message. There
    // the bracket holds a type URL; in other messages it is left for the extension branch below.
    if (internal::GetAnyFieldDescriptors(message->GetDescriptor(), &any_type_url_field,
                                         &any_value_field) &&
        TryConsume("[")) {
      return ConsumeAnyExpansion(message, any_type_url_field, any_value_field);
    }

    std::string field_name;
    const FieldDescriptor* field = nullptr;
    if (TryConsume("[")) {
      if (!ConsumeExtensionName(message, &field_name, &field)) return false;
    } else {
      if (!ConsumeNamedField(message, &field_name, &field)) return false;
    }
    if (field == nullptr) {
      // Unknown or reserved: a value after ':' unless a message body
      // follows.
      if (TryConsumeBeforeWhitespace(":")) {
        // The whitespace after ':' is a token of its own at this point. Left in place, it would
        // hide the "{" or "<" that the next line looks for.
        TryConsumeWhitespace();
        if (!LookingAt("{") && !LookingAt("<")) return SkipFieldValue();
      }
      return SkipFieldMessage();
    }

    if (field->options().deprecated()) {
      ReportWarning("text format contains deprecated field \"" + field_name + "\"");
    }
    // Checked before the value is read, so a duplicate is refused while the message still holds
    // its first value.
    if (singular_overwrite_policy_ == FORBID_SINGULAR_OVERWRITES &&
        !CheckNotSetYet(*message, field, field_name)) {
      return false;
    }
    // Set when ConsumeSeparatorBeforeValue has already read a weak field from a string; reading a
    // value again would then take the next field's tokens.
    bool value_done = false;
    if (!ConsumeSeparatorBeforeValue(message, field, field_name, &value_done)) return false;
    if (!value_done && !ConsumeValueOrList(message, reflection, field, field_name)) return false;

    // Fields may be followed by one ';' or ','.
    if (!TryConsume(";")) TryConsume(",");

    // Done after the value and the separator. The range therefore ends after the ';' or ',' if
    // there was one, and a field whose value failed gets no entry. By now ConsumeFieldMessage has
    // put location_tree_ back to the tree of this message.
    if (location_tree_ != nullptr) {
      location_tree_->RecordLocation(
          field, ParseLocationRange{start_line, start_column, tokenizer_.previous().line,
                                    tokenizer_.previous().end_column});
    }
    return true;
  }

  // After "[" in an Any: the type URL, "]", an optional ':' and the
  // payload, which is stored serialized.
  bool ConsumeAnyExpansion(Message* message, const FieldDescriptor* any_type_url_field,
                           const FieldDescriptor* any_value_field) {
    const Reflection* reflection = message->GetReflection();
    std::string prefix;
    std::string full_type_name;
    if (!ConsumeAnyTypeUrl(&full_type_name, &prefix)) return false;
    if (!ConsumeBeforeWhitespace("]")) return false;
    TryConsumeWhitespace();
    // The ':' is optional before a message body.
    if (TryConsumeBeforeWhitespace(":")) TryConsumeWhitespace();
    const std::string type_url = prefix + full_type_name;
    // The finder, when set, replaces the pool lookup entirely; there is no second attempt in the
    // pool if it returns null.
    const Descriptor* value_type =
        finder_ != nullptr ? finder_->FindAnyType(*message, prefix, full_type_name)
                           : internal::FindAnyTypeInPool(*message, prefix, full_type_name);
    if (value_type == nullptr) {
      ReportError("Could not find type \"" + type_url + "\" stored in vandrel.tessera.Any.");
      return false;
    }
    // The payload goes into a local string first. If it is malformed, or the Any is already
    // filled, the message keeps its old type URL and value.
    std::string serialized_value;
    if (!ConsumeAnyValue(value_type, &serialized_value)) return false;
    // Either field being set counts as a duplicate, since writing the two below would overwrite
    // it. Unlike the check in ConsumeField, this one comes after the payload has been read.
    if (singular_overwrite_policy_ == FORBID_SINGULAR_OVERWRITES &&
        ((!any_type_url_field->is_repeated() &&
          reflection->HasField(*message, any_type_url_field)) ||
         (!any_value_field->is_repeated() && reflection->HasField(*message, any_value_field)))) {
      ReportError("Non-repeated Any specified multiple times.");
      return false;
    }
    // The URL and the bytes are written together once nothing can fail any more, so the two
    // describe the same type.
    reflection->SetString(message, any_type_url_field, type_url);
    reflection->SetString(message, any_value_field, std::move(serialized_value));
    return true;
  }

  // After "[": the extension's name and "]". An extension that is not
  // found leaves `field` null (to be skipped) when unknown ones are
  // allowed.
  bool ConsumeExtensionName(Message* message, std::string* field_name,
                            const FieldDescriptor** field) {
    const Descriptor* descriptor = message->GetDescriptor();
    if (!ConsumeFullTypeName(field_name)) return false;
    if (!ConsumeBeforeWhitespace("]")) return false;
    TryConsumeWhitespace();
    *field = finder_ != nullptr ? finder_->FindExtension(message, *field_name)
                                : internal::FindExtensionInPool(*message, *field_name);
    if (*field != nullptr) return true;
    // Either option is enough to let an unknown extension pass. The warning below then replaces
    // the error, and returning true with a null field makes ConsumeField skip the value.
    if (!allow_unknown_field_ && !allow_unknown_extension_) {
      ReportError("Extension \"" + *field_name + "\" is not defined or is not an extension of \"" +
                  descriptor->full_name() + "\".");
      return false;
    }
    ReportWarning("Ignoring extension \"" + *field_name +
                  "\" which is not defined or is not an extension of \"" + descriptor->full_name() +
                  "\".");
    return true;
  }

  // A field's name (or number). A reserved name or number, or an unknown
  // one where those are allowed, leaves `field` null (to be skipped).
  bool ConsumeNamedField(Message* message, std::string* field_name, const FieldDescriptor** field) {
    const Descriptor* descriptor = message->GetDescriptor();
    if (!ConsumeIdentifierBeforeWhitespace(field_name)) return false;
    TryConsumeWhitespace();
    bool reserved_field = false;
    int32_t field_number = 0;
    // Numbers are looked up only when allowed. With just unknown fields allowed, ConsumeIdentifier
    // still accepts "7", but it is treated as a name, matches no field and is skipped with a
    // warning.
    if (allow_field_number_ &&
        keel::numbers_internal::safe_strto32_base(*field_name, &field_number, 10)) {
      // A number in an extension range is looked up as an extension and does not reach the
      // reserved or ordinary lookup. If no such extension is found, it counts as unknown.
      if (descriptor->IsExtensionNumber(field_number)) {
        *field = finder_ != nullptr
                     ? finder_->FindExtensionByNumber(descriptor, field_number)
                     : descriptor->file()->pool()->FindExtensionByNumber(descriptor, field_number);
      } else if (descriptor->IsReservedNumber(field_number)) {
        reserved_field = true;
      } else {
        *field = descriptor->FindFieldByNumber(field_number);
      }
    } else {
      *field = LookUpFieldByName(descriptor, *field_name);
      // A declared field wins over a reserved name, as the reserved names are consulted only after
      // the lookup fails.
      if (*field == nullptr) reserved_field = descriptor->IsReservedName(*field_name);
    }
    // A reserved field returns with a null `field` and without a message, so its value is skipped
    // silently even when unknown fields are forbidden.
    if (*field != nullptr || reserved_field) return true;
    const std::string text = "Message type \"" + descriptor->full_name() +
                             "\" has no field named \"" + *field_name + "\".";
    if (!allow_unknown_field_) {
      ReportError(text);
      return false;
    }
    ReportWarning(text);
    return true;
  }

  // The field of that name: exactly, or a group by its type's name (which
  // is its field's name capitalised), or case-insensitively when allowed.
  const FieldDescriptor* LookUpFieldByName(const Descriptor* descriptor,
                                           const std::string& field_name) const {
    const FieldDescriptor* field = descriptor->FindFieldByName(field_name);
    if (field == nullptr) {
      // This lowercase attempt is meant for groups alone. For a group type MyGroup with field
      // mygroup, the text "MyGroup" is found here, while "Count" for an ordinary field count is
      // turned back into a miss.
      field = descriptor->FindFieldByName(keel::AsciiStrToLower(field_name));
      if (field != nullptr && field->type() != FieldDescriptor::TYPE_GROUP) field = nullptr;
    }
    // The spelling must be the type's name exactly. The text "mygroup" or "MYGROUP" finds the
    // group's field above but is dropped here, because the type is called MyGroup.
    if (field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP &&
        field->message_type()->name() != field_name) {
      field = nullptr;
    }
    // Tried last, so an exact match is preferred over one that differs in case. It also brings
    // back the group spellings rejected just above when the option is on.
    if (field == nullptr && allow_case_insensitive_field_) {
      field = descriptor->FindFieldByLowercaseName(keel::AsciiStrToLower(field_name));
    }
    return field;
  }

  // With overwrites forbidden: a singular field, or a oneof, already set is
  // an error.
  bool CheckNotSetYet(const Message& message, const FieldDescriptor* field,
                      const std::string& field_name) {
    const Reflection* reflection = message.GetReflection();
    // This asks the message, not a record of the text read so far. After a merge without Clear, a
    // field that was set beforehand is therefore refused as well.
    if (!field->is_repeated() && reflection->HasField(message, field)) {
      ReportError("Non-repeated field \"" + field_name + "\" is specified multiple times.");
      return false;
    }
    const OneofDescriptor* oneof = field->containing_oneof();
    // The same member written twice is caught above, so a set oneof here means a different member.
    // Setting this field would silently clear that one.
    if (oneof != nullptr && reflection->HasOneof(message, oneof)) {
      const FieldDescriptor* other = reflection->GetOneofFieldDescriptor(message, oneof);
      ReportError("Field \"" + field_name + "\" is specified along with field \"" + other->name() +
                  "\", another member of oneof \"" + oneof->name() + "\".");
      return false;
    }
    return true;
  }

  // The ':' before a value (optional before a message body). A weak
  // message written as its serialized bytes is read here (`value_done`).
  bool ConsumeSeparatorBeforeValue(Message* message, const FieldDescriptor* field,
                                   const std::string& field_name, bool* value_done) {
    // A scalar must have its ':', and a missing one is an error. For messages the colon is
    // optional, because "{" or "<" already marks where the value starts.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!ConsumeBeforeWhitespace(":")) return false;
      TryConsumeWhitespace();
      return true;
    }
    const bool consumed_colon = TryConsumeBeforeWhitespace(":");
    if (consumed_colon) TryConsumeWhitespace();
    // A string is taken as serialized bytes only after a colon and only for a weak field. In other
    // message fields it is left in place and fails when the opening delimiter is expected.
    if (consumed_colon && field->options().weak() && LookingAtType(io::Tokenizer::STRING)) {
      std::string bytes;
      if (!ConsumeString(&bytes)) return false;
      MessageFactory* factory = finder_ != nullptr ? finder_->FindExtensionFactory(field) : nullptr;
      if (!message->GetReflection()
               ->MutableMessage(message, field, factory)
               ->ParseFromString(bytes)) {
        ReportError("Could not parse weak field \"" + field_name + "\" as wire-encoded string.");
        return false;
      }
      *value_done = true;
    }
    return true;
  }

  // One value, or for a repeated field a list in "[ ]" ("[]" is empty) or
  // the packed bytes of its elements.
  bool ConsumeValueOrList(Message* message, const Reflection* reflection,
                          const FieldDescriptor* field, const std::string& field_name) {
    const bool is_message = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    // The bracket is taken only for a repeated field. For a singular one it stays the current
    // token and is reported by whichever method expects the value.
    if (field->is_repeated() && TryConsume("[")) {
      if (TryConsume("]")) return true;
      while (true) {
        if (is_message ? !ConsumeFieldMessage(message, reflection, field)
                       : !ConsumeFieldValue(message, reflection, field)) {
          return false;
        }
        if (TryConsume("]")) return true;
        // After a comma the loop demands another element, so "[1, 2]" is read but "[1, ]" fails on
        // the closing bracket.
        if (!Consume(",")) return false;
      }
    }
    if (is_message) return ConsumeFieldMessage(message, reflection, field);
    // Strings and bytes are not packable, so a string token cannot be an ordinary element of this
    // field and must hold its packed encoding.
    if (field->is_repeated() && field->is_packable() && LookingAtType(io::Tokenizer::STRING)) {
      return ConsumePackedAsWireBytes(message, field, field_name);
    }
    return ConsumeFieldValue(message, reflection, field);
  }

  bool ConsumeFieldMessage(Message* message, const Reflection* reflection,
                           const FieldDescriptor* field) {
    // The counter holds the levels still free. With a limit of 100, the 100th nested body brings
    // it to 0 and is read; the 101st brings it to -1 and is refused before its delimiter is looked
    // at.
    if (--recursion_limit_ < 0) {
      ReportTooDeep();
      return false;
    }
    ParseLocationTree* parent_tree = location_tree_;
    // Locations of the fields inside go into a tree of their own. Without a location tree the
    // pointer stays null at every depth.
    if (parent_tree != nullptr) location_tree_ = parent_tree->CreateNested(field);

    std::string delimiter;
    if (!ConsumeMessageDelimiter(&delimiter)) return false;
    MessageFactory* factory = finder_ != nullptr ? finder_->FindExtensionFactory(field) : nullptr;
    // A repeated field gets a new element for each body. A singular one reuses the message already
    // there, so "child { v: 1 } child { }" keeps v when overwrites are allowed.
    Message* target = field->is_repeated() ? reflection->AddMessage(message, field, factory)
                                           : reflection->MutableMessage(message, field, factory);
    if (!ConsumeMessage(target, delimiter)) return false;

    // Gives the level back, so the limit bounds depth and not the number of messages: a thousand
    // sibling messages use one level in turn.
    ++recursion_limit_;
    location_tree_ = parent_tree;
    return true;
  }

  bool ConsumeMessage(Message* message, const std::string& delimiter) {
    // The loop stops at either closing sign, and Consume then insists on the matching one, so "{
    // v: 1 >" is an error. At the end of input neither sign is found, and ConsumeField fails on
    // the missing name, so an unclosed body cannot loop forever.
    while (!LookingAt(">") && !LookingAt("}")) {
      if (!ConsumeField(message)) return false;
    }
    return Consume(delimiter);
  }

  bool ConsumeMessageDelimiter(std::string* delimiter) {
    // The choice made here is remembered in `delimiter`, because a body opened with "<" has to be
    // closed with ">" and one opened with "{" with "}".
    if (TryConsume("<")) {
      *delimiter = ">";
      return true;
    }
    if (!Consume("{")) return false;
    *delimiter = "}";
    return true;
  }

  // The body of an expanded Any, serialized; it does not count against the
  // recursion limit.
  bool ConsumeAnyValue(const Descriptor* value_type, std::string* serialized_value) {
    // The payload's type is known only by its descriptor, so it is built as a dynamic message. The
    // factory is declared before the value and so outlives it.
    DynamicMessageFactory factory;
    const Message* prototype = factory.GetPrototype(value_type);
    if (prototype == nullptr) return false;
    std::unique_ptr<Message> value(static_cast<Message*>(prototype->New(nullptr)));
    // A payload is one level: Any inside Any would nest without end.
    if (--recursion_limit_ < 0) {
      // A payload takes one level from the same counter as a nested message and returns it after
      // its body, so an Any expanded inside another is bounded by the configured limit as well.
      ReportTooDeep();
      return false;
    }
    std::string delimiter;
    if (!ConsumeMessageDelimiter(&delimiter)) return false;
    if (!ConsumeMessage(value.get(), delimiter)) return false;
    ++recursion_limit_;
    // The outer message sees only bytes in its value field, so its own check in Parse cannot
    // notice a required field missing in the payload.
    if (!allow_partial_ && !value->IsInitialized()) {
      ReportError("Value of type \"" + value_type->full_name() +
                  "\" stored in vandrel.tessera.Any has missing required fields");
      return false;
    }
    // The partial form is used because completeness has either been checked just above or been
    // waived by allow_partial_.
    value->AppendPartialToString(serialized_value);
    return true;
  }

  // host.name/full.type.Name: the prefix keeps its '/'.
  bool ConsumeAnyTypeUrl(std::string* full_type_name, std::string* prefix) {
    std::string url;
    if (!ConsumeIdentifier(&url)) return false;
    // From "host.name/pkg.Node" this loop gathers "host.name"; the prefix becomes "host.name/" and
    // the type name "pkg.Node". One slash is accepted: in "a/b/c" the second one fails where the
    // caller expects "]".
    while (TryConsume(".")) {
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      url.append(".").append(part);
    }
    if (!Consume("/")) return false;
    url.append("/");
    *prefix = std::move(url);
    return ConsumeFullTypeName(full_type_name);
  }

  bool ConsumeFullTypeName(std::string* name) {
    if (!ConsumeIdentifier(name)) return false;
    // The name is rebuilt from its tokens, so whitespace or comments around the dots disappear and
    // "pkg . Node" becomes "pkg.Node".
    while (TryConsume(".")) {
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      name->append(".").append(part);
    }
    return true;
  }

  bool ConsumeFieldValue(Message* message, const Reflection* reflection,
                         const FieldDescriptor* field) {
    // The scalar cases share one order: read the value, ask SkipNoOp whether storing it matters,
    // then add or set it. The value's tokens are consumed either way, so a skipped write leaves
    // the tokenizer at the same place as a real one.
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int64_t value = 0;
        // The bound is the type's largest positive value; ConsumeSignedInteger derives the
        // negative and hexadecimal bounds from it. The result then fits 32 bits, so the cast below
        // loses nothing.
        if (!ConsumeSignedInteger(&value, std::numeric_limits<int32_t>::max())) return false;
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_int32())) {
          repeated ? reflection->AddInt32(message, field, static_cast<int32_t>(value))
                   : reflection->SetInt32(message, field, static_cast<int32_t>(value));
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t value = 0;
        if (!ConsumeSignedInteger(&value, std::numeric_limits<int64_t>::max())) return false;
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_int64())) {
          repeated ? reflection->AddInt64(message, field, value)
                   : reflection->SetInt64(message, field, value);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint64_t value = 0;
        // A leading '-' is a separate token, not an integer, so a negative number is refused here
        // as "Expected integer".
        if (!ConsumeUnsignedInteger(&value, std::numeric_limits<uint32_t>::max())) return false;
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_uint32())) {
          repeated ? reflection->AddUInt32(message, field, static_cast<uint32_t>(value))
                   : reflection->SetUInt32(message, field, static_cast<uint32_t>(value));
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t value = 0;
        if (!ConsumeUnsignedInteger(&value, std::numeric_limits<uint64_t>::max())) return false;
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_uint64())) {
          repeated ? reflection->AddUInt64(message, field, value)
                   : reflection->SetUInt64(message, field, value);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        double value = 0;
        if (!ConsumeDouble(&value)) return false;
        // The default is compared with the narrowed value, as that is what would be stored. The
        // double 0.1 differs from a float default of 0.1, but its narrowed form is equal.
        const float narrowed = io::SafeDoubleToFloat(value);
        if (!SkipNoOp(*message, reflection, field, narrowed == field->default_value_float())) {
          repeated ? reflection->AddFloat(message, field, narrowed)
                   : reflection->SetFloat(message, field, narrowed);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double value = 0;
        if (!ConsumeDouble(&value)) return false;
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_double())) {
          repeated ? reflection->AddDouble(message, field, value)
                   : reflection->SetDouble(message, field, value);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        if (!ConsumeString(&value)) return false;
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_string())) {
          repeated ? reflection->AddString(message, field, std::move(value))
                   : reflection->SetString(message, field, std::move(value));
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        bool value = false;
        if (LookingAtType(io::Tokenizer::INTEGER)) {
          uint64_t number = 0;
          // With a maximum of 1, the text 0 gives false and 1 gives true, while 2 is reported as
          // out of range.
          if (!ConsumeUnsignedInteger(&number, 1)) return false;
          value = number != 0;
        } else {
          std::string text;
          if (!ConsumeIdentifier(&text)) return false;
          if (text == "true" || text == "True" || text == "t") {
            value = true;
          } else if (text == "false" || text == "False" || text == "f") {
            value = false;
          } else {
            ReportError("Invalid value for boolean field \"" + field->name() + "\". Value: \"" +
                        text + "\".");
            return false;
          }
        }
        if (!SkipNoOp(*message, reflection, field, value == field->default_value_bool())) {
          repeated ? reflection->AddBool(message, field, value)
                   : reflection->SetBool(message, field, value);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const EnumDescriptor* enum_type = field->enum_type();
        const EnumValueDescriptor* enum_value = nullptr;
        std::string value_text;
        bool have_number = false;
        int64_t number = 0;
        if (LookingAtType(io::Tokenizer::IDENTIFIER)) {
          if (!ConsumeIdentifier(&value_text)) return false;
          enum_value = enum_type->FindValueByName(value_text);
        } else if (LookingAt("-") || LookingAtType(io::Tokenizer::INTEGER)) {
          if (!ConsumeSignedInteger(&number, std::numeric_limits<int32_t>::max())) return false;
          have_number = true;
          // Made from the parsed number, so messages show it in decimal: 0x10 appears as 16.
          value_text = keel::StrCat(number);
          enum_value = enum_type->FindValueByNumber(static_cast<int>(number));
        } else {
          ReportError("Expected integer or identifier, got: " + tokenizer_.current().text);
          return false;
        }
        int stored = 0;
        if (enum_value != nullptr) {
          stored = enum_value->number();
        } else if (have_number && !field->legacy_enum_field_treated_as_closed()) {
          // An open enum keeps numbers it does not name.
          stored = static_cast<int>(number);
        } else {
          const std::string text = "Unknown enumeration value of \"" + value_text +
                                   "\" for field \"" + field->name() + "\".";
          // Reached by an unknown name, or by an unknown number where the enum is treated as
          // closed. If this is allowed, the token has already been consumed, so returning true
          // drops the value and parsing goes on after it.
          if (!allow_unknown_enum_) {
            ReportError(text);
            return false;
          }
          ReportWarning(text);
          return true;
        }
        const EnumValueDescriptor* default_value = field->default_value_enum();
        const bool is_default = default_value != nullptr && default_value->number() == stored;
        if (!SkipNoOp(*message, reflection, field, is_default)) {
          // Stored by number and not by descriptor, because an open enum can hold a number that
          // has no descriptor.
          repeated ? reflection->AddEnumValue(message, field, stored)
                   : reflection->SetEnumValue(message, field, stored);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Messages go through ConsumeFieldMessage.
        break;
    }
    return false;
  }

  // With no-op recording on: true (and the field's storage recorded) when
  // setting a singular field without presence that holds its default to a
  // default again would change nothing.
  bool SkipNoOp(const Message& message, const Reflection* reflection, const FieldDescriptor* field,
                bool new_is_default) {
    // A repeated field gains an element even from a default value, and a field with presence
    // changes from unset to set. In both cases the write has an effect and must not be skipped.
    if (no_op_fields_ == nullptr || !new_is_default || field->is_repeated() ||
        field->has_presence()) {
      return false;
    }
    // The new value being the default is not enough. If the field holds 5 and the text says 0, the
    // write must happen; it changes nothing only if the field already holds 0.
    bool current_is_default = false;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        current_is_default = reflection->GetInt32(message, field) == field->default_value_int32();
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        current_is_default = reflection->GetInt64(message, field) == field->default_value_int64();
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        current_is_default = reflection->GetUInt32(message, field) == field->default_value_uint32();
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        current_is_default = reflection->GetUInt64(message, field) == field->default_value_uint64();
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        current_is_default = reflection->GetFloat(message, field) == field->default_value_float();
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        current_is_default = reflection->GetDouble(message, field) == field->default_value_double();
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        current_is_default = reflection->GetBool(message, field) == field->default_value_bool();
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const EnumValueDescriptor* default_value = field->default_value_enum();
        current_is_default = default_value != nullptr &&
                             reflection->GetEnumValue(message, field) == default_value->number();
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // Gives GetStringReference a place to build the string if it cannot refer to a stored one.
        // It has to live until the comparison is done.
        std::string scratch;
        current_is_default = reflection->GetStringReference(message, field, &scratch) ==
                             field->default_value_string();
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
    if (!current_is_default) return false;
    // The entry is the address of the field's storage inside this message, so it identifies the
    // field only as long as the message stays alive and in place.
    no_op_fields_->insert(FieldStorage(message, reflection, field));
    return true;
  }

  // A repeated scalar field written as its packed encoding in a string.
  bool ConsumePackedAsWireBytes(Message* message, const FieldDescriptor* field,
                                const std::string& field_name) {
    std::string packed;
    if (!ConsumeString(&packed)) return false;
    std::string wire;
    // A tag and a length are put in front of the bytes so that the normal wire parser can read
    // them as one packed field. For field 4 with the bytes 01 02 the result is 22 02 01 02: 4
    // shifted left by 3 is 32, and wire type 2 makes 34, or hex 22.
    AppendVarint(static_cast<uint64_t>(field->number()) << 3 | 2, &wire);
    AppendVarint(packed.size(), &wire);
    wire.append(packed);
    io::ArrayInputStream input(wire.data(), static_cast<int>(wire.size()));
    io::CodedInputStream coded(&input);
    coded.SetTotalBytesLimit(kMaxInputSize);
    // Merging appends the elements to those read earlier instead of replacing them. The partial
    // form leaves required fields to the final check in Parse, as later text may still set them.
    if (!message->MergePartialFromCodedStream(&coded)) {
      ReportError("Could not parse packed field \"" + field_name + "\" as wire-encoded string.");
      return false;
    }
    return true;
  }

  static void AppendVarint(uint64_t value, std::string* output) {
    // Writes seven bits at a time, lowest first, with the high bit set on each byte that has a
    // successor. The value 300 becomes AC 02. Zero skips the loop and still gives one byte.
    while (value >= 0x80) {
      output->push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    output->push_back(static_cast<char>(value));
  }

  bool ConsumeSignedInteger(int64_t* value, uint64_t max_value) {
    if (TryConsume("-")) {
      uint64_t magnitude = 0;
      // The negative side reaches one further than the positive: for 32 bits the magnitude may be
      // 2147483648. For 64 bits that magnitude does not fit in int64_t, so it is mapped straight
      // to the minimum instead of being negated.
      if (!ConsumeUnsignedInteger(&magnitude, max_value + 1)) return false;
      *value = magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                   ? std::numeric_limits<int64_t>::min()
                   : -static_cast<int64_t>(magnitude);
      return true;
    }
    // This refers to the tokenizer's current token, so it must be examined before a Consume call
    // moves on and changes the text.
    const std::string& text = tokenizer_.current().text;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
      // Hexadecimal text is a bit pattern of the field's width.
      uint64_t bits = 0;
      // Twice the maximum plus one covers every bit of the field: 4294967295 for 32 bits. So
      // 0xFFFFFFFF gives -1 in an int32 field. After a '-' the branch above applies, and -0x10 is
      // simply -16.
      if (!ConsumeUnsignedInteger(&bits, 2 * max_value + 1)) return false;
      *value = max_value == static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                   ? static_cast<int32_t>(static_cast<uint32_t>(bits))
                   : static_cast<int64_t>(bits);
      return true;
    }
    uint64_t magnitude = 0;
    if (!ConsumeUnsignedInteger(&magnitude, max_value)) return false;
    *value = static_cast<int64_t>(magnitude);
    return true;
  }

  bool ConsumeUnsignedInteger(uint64_t* value, uint64_t max_value) {
    if (!LookingAtType(io::Tokenizer::INTEGER)) {
      ReportError("Expected integer, got: " + tokenizer_.current().text);
      return false;
    }
    if (!io::Tokenizer::ParseInteger(tokenizer_.current().text, max_value, value)) {
      // The token has not been consumed yet, so the error points at the number itself. Only a
      // successful parse moves on.
      ReportError("Integer out of range (" + tokenizer_.current().text + ")");
      return false;
    }
    tokenizer_.Next();
    return true;
  }

  bool ConsumeDouble(double* value) {
    // The sign is a token of its own. It is remembered here and applied at the end, which lets
    // "-inf" work and makes "-0" a negative zero, since the negation is done on the double.
    const bool negative = TryConsume("-");
    if (LookingAtType(io::Tokenizer::INTEGER)) {
      if (!ConsumeDecimalAsDouble(value)) return false;
    } else if (LookingAtType(io::Tokenizer::FLOAT)) {
      *value = io::Tokenizer::ParseFloat(tokenizer_.current().text);
      tokenizer_.Next();
    } else if (LookingAtType(io::Tokenizer::IDENTIFIER)) {
      // Lowercased, so "Infinity" and "NaN" are accepted too; the error for another word shows it
      // in lowercase.
      const std::string text = keel::AsciiStrToLower(tokenizer_.current().text);
      if (text == "inf" || text == "inff" || text == "infinity") {
        *value = std::numeric_limits<double>::infinity();
      } else if (text == "nan") {
        *value = std::numeric_limits<double>::quiet_NaN();
      } else {
        ReportError("Expected double, got: " + text);
        return false;
      }
      tokenizer_.Next();
    } else {
      ReportError("Expected double, got: " + tokenizer_.current().text);
      return false;
    }
    if (negative) *value = -*value;
    return true;
  }

  bool ConsumeDecimalAsDouble(double* value) {
    if (!LookingAtType(io::Tokenizer::INTEGER)) {
      ReportError("Expected integer, got: " + tokenizer_.current().text);
      return false;
    }
    const std::string& text = tokenizer_.current().text;
    // Floating-point fields refuse these forms, so "010" is an error and not silently 8 or 10.
    if (IsHexNumber(text) || IsOctalNumber(text)) {
      ReportError("Expect a decimal number, got: " + text);
      return false;
    }
    uint64_t integer = 0;
    if (io::Tokenizer::ParseInteger(text, std::numeric_limits<uint64_t>::max(), &integer)) {
      *value = static_cast<double>(integer);
    } else {
      // Beyond 64 bits (or a leading zero before an 8 or 9).
      *value = io::Tokenizer::ParseFloat(text);
    }
    // Must come last, as `text` refers to the current token and both conversions above read it.
    tokenizer_.Next();
    return true;
  }

  // Adjacent literals concatenate.
  bool ConsumeString(std::string* text) {
    if (!LookingAtType(io::Tokenizer::STRING)) {
      ReportError("Expected string, got: " + tokenizer_.current().text);
      return false;
    }
    // Cleared once before the loop, as ParseStringAppend adds to what is there: "ab" "cd" gives
    // abcd.
    text->clear();
    while (LookingAtType(io::Tokenizer::STRING)) {
      io::Tokenizer::ParseStringAppend(tokenizer_.current().text, text);
      tokenizer_.Next();
    }
    return true;
  }

  bool ConsumeIdentifier(std::string* identifier) {
    // An integer token passes as a name if field numbers are allowed, and also if unknown fields
    // or extensions are, so that a number the message does not know can be skipped like an unknown
    // name.
    if (LookingAtType(io::Tokenizer::IDENTIFIER) ||
        ((allow_field_number_ || allow_unknown_field_ || allow_unknown_extension_) &&
         LookingAtType(io::Tokenizer::INTEGER))) {
      *identifier = tokenizer_.current().text;
      tokenizer_.Next();
      return true;
    }
    ReportError("Expected identifier, got: " + tokenizer_.current().text);
    return false;
  }

  // --- skipping --------------------------------------------------------------

  bool SkipField() {
    // There is no descriptor here, so the syntax alone decides how to skip. Dots and slashes are
    // accepted in any mix, which covers extension names and type URLs without telling them apart.
    if (TryConsume("[")) {
      // An extension name or a type URL.
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      while (TryConsume(".") || TryConsume("/")) {
        if (!ConsumeIdentifier(&part)) return false;
      }
      if (!ConsumeBeforeWhitespace("]")) return false;
    } else {
      std::string name;
      if (!ConsumeIdentifierBeforeWhitespace(&name)) return false;
    }
    TryConsumeWhitespace();
    if (TryConsumeBeforeWhitespace(":")) {
      TryConsumeWhitespace();
      if (!LookingAt("{") && !LookingAt("<")) {
        if (!SkipFieldValue()) return false;
      } else {
        if (!SkipFieldMessage()) return false;
      }
    } else {
      // Without a colon only a message body can follow, so a scalar such as "name 1" fails on the
      // missing "{".
      if (!SkipFieldMessage()) return false;
    }
    if (!TryConsume(";")) TryConsume(",");
    return true;
  }

  bool SkipFieldMessage() {
    // Skipped text draws on the same counter as parsed text; otherwise unknown fields could nest
    // without limit and exhaust the stack.
    if (--recursion_limit_ < 0) {
      ReportTooDeep();
      return false;
    }
    std::string delimiter;
    if (!ConsumeMessageDelimiter(&delimiter)) return false;
    while (!LookingAt(">") && !LookingAt("}")) {
      if (!SkipField()) return false;
    }
    // As in ConsumeMessage, the closing sign must match the opening one even though the content is
    // thrown away.
    if (!Consume(delimiter)) return false;
    ++recursion_limit_;
    return true;
  }

  bool SkipFieldValue() {
    // A value takes a level as well, because lists inside lists recurse through this method. The
    // level is returned when the value ends, so a long flat list needs no more depth than a short
    // one.
    if (--recursion_limit_ < 0) {
      ReportTooDeep();
      return false;
    }
    // Adjacent literals form one value, so they are skipped together, as ConsumeString would read
    // them.
    if (LookingAtType(io::Tokenizer::STRING)) {
      while (LookingAtType(io::Tokenizer::STRING)) tokenizer_.Next();
      ++recursion_limit_;
      return true;
    }
    if (TryConsume("[")) {
      if (!TryConsume("]")) {
        while (true) {
          // The field's type is unknown, so each element is judged by its first token, and scalars
          // and message bodies may be mixed in one list.
          if (!LookingAt("{") && !LookingAt("<")) {
            if (!SkipFieldValue()) return false;
          } else {
            if (!SkipFieldMessage()) return false;
          }
          if (TryConsume("]")) break;
          if (!Consume(",")) return false;
        }
      }
      ++recursion_limit_;
      return true;
    }
    // An optional '-', then an integer, a float or an identifier.
    const bool has_minus = TryConsume("-");
    if (!LookingAtType(io::Tokenizer::INTEGER) && !LookingAtType(io::Tokenizer::FLOAT) &&
        !LookingAtType(io::Tokenizer::IDENTIFIER)) {
      ReportError("Cannot skip field value, unexpected token: " + tokenizer_.current().text);
      ++recursion_limit_;
      return false;
    }
    // A '-' may precede a number or one of these four words in any case. "-inf" is skipped, but
    // "-foo" is refused, since no negated identifier other than these can be a value.
    if (has_minus && LookingAtType(io::Tokenizer::IDENTIFIER)) {
      const std::string text = keel::AsciiStrToLower(tokenizer_.current().text);
      if (text != "inf" && text != "infinity" && text != "inff" && text != "nan") {
        ReportError("Invalid float number: " + text);
        ++recursion_limit_;
        return false;
      }
    }
    tokenizer_.Next();
    ++recursion_limit_;
    return true;
  }

  // The message names the limit as configured; the working counter is already -1 when this is
  // called.
  void ReportTooDeep() {
    ReportError(
        keel::StrCat("Message is too deep, the parser exceeded the configured recursion "
                     "limit of ",
                     initial_recursion_limit_, "."));
  }

  // --- tokens -------------------------------------------------------------------

  bool LookingAt(std::string_view text) const { return tokenizer_.current().text == text; }
  bool LookingAtType(io::Tokenizer::TokenType type) const {
    return tokenizer_.current().type == type;
  }

  // Compares the raw token text. A string literal keeps its quotes there, so the literal "{" is
  // not mistaken for an opening brace. Nothing is reported on a mismatch, which makes this the
  // test for optional tokens.
  bool TryConsume(std::string_view text) {
    if (tokenizer_.current().text == text) {
      tokenizer_.Next();
      return true;
    }
    return false;
  }

  bool Consume(std::string_view text) {
    if (TryConsume(text)) return true;
    ReportError("Expected \"" + std::string(text) + "\", found \"" + tokenizer_.current().text +
                "\".");
    return false;
  }

  // These read one token and let the whitespace right after it be seen as
  // a token of its own, which TryConsumeWhitespace then takes.
  bool ConsumeBeforeWhitespace(std::string_view text) {
    // The flag must be on while Consume moves past the token, because that step decides whether
    // the whitespace after it becomes the current token. It is switched off at once so that later
    // steps drop whitespace again.
    tokenizer_.set_report_whitespace(true);
    const bool result = Consume(text);
    tokenizer_.set_report_whitespace(false);
    return result;
  }
  bool TryConsumeBeforeWhitespace(std::string_view text) {
    tokenizer_.set_report_whitespace(true);
    const bool result = TryConsume(text);
    tokenizer_.set_report_whitespace(false);
    return result;
  }
  bool ConsumeIdentifierBeforeWhitespace(std::string* identifier) {
    tokenizer_.set_report_whitespace(true);
    const bool result = ConsumeIdentifier(identifier);
    tokenizer_.set_report_whitespace(false);
    return result;
  }
  // Callers run this right after one of the three methods above, so that their next look at the
  // current token sees real content. Whitespace is optional there, which is why they ignore the
  // result.
  bool TryConsumeWhitespace() {
    if (LookingAtType(io::Tokenizer::WHITESPACE)) {
      tokenizer_.Next();
      return true;
    }
    return false;
  }

  // Null sends errors and warnings to the log.
  io::ErrorCollector* const error_collector_;
  // Null means that types and extensions are looked up through descriptor pools instead.
  const Finder* const finder_;
  // Not const, unlike its neighbours: it points to the tree of the message being read and moves
  // down and back up in ConsumeFieldMessage.
  ParseLocationTree* location_tree_;
  // Must be declared before tokenizer_, which is constructed with its address and destroyed before
  // it.
  ParserErrorCollector tokenizer_error_collector_;
  io::Tokenizer tokenizer_;
  const Descriptor* const root_message_type_;
  const SingularOverwritePolicy singular_overwrite_policy_;
  const bool allow_case_insensitive_field_;
  const bool allow_unknown_field_;
  const bool allow_unknown_extension_;
  const bool allow_unknown_enum_;
  const bool allow_field_number_;
  const bool allow_partial_;
  const int initial_recursion_limit_;
  // The levels still free, lowered and raised as bodies open and close; initial_recursion_limit_
  // keeps the configured value for the error text.
  int recursion_limit_;
  // Not reset once set, so a single error anywhere fails the parse.
  bool had_errors_ = false;
  // Null turns the recording off, and SkipNoOp then lets each value be written. The set belongs to
  // the caller.
  keel::flat_hash_set<const void*>* const no_op_fields_;
};

// --- the parser ------------------------------------------------------------------

TextFormat::Parser::Parser() = default;
TextFormat::Parser::~Parser() = default;

bool TextFormat::Parser::ParseFromString(std::string_view input, Message* output) {
  // An oversized input is refused before Parse clears the output, so the message keeps its content
  // in that case.
  if (!CheckInputSize(input, *output)) return false;
  io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  return Parse(&stream, output);
}

bool TextFormat::Parser::MergeFromString(std::string_view input, Message* output) {
  // Fields already in the output stay and count as set. With overwrites forbidden, text that
  // repeats a singular one is therefore refused.
  if (!CheckInputSize(input, *output)) return false;
  io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  return Merge(&stream, output);
}

bool TextFormat::Parser::Parse(io::ZeroCopyInputStream* input, Message* output) {
  output->Clear();
  return Merge(input, output);
}

bool TextFormat::Parser::Merge(io::ZeroCopyInputStream* input, Message* output) {
  // A fresh object for each call resets the error flag and the recursion counter, so a Parser can
  // be used again after a failure. A location tree or no-op set handed in through the options is
  // not emptied here and keeps its earlier entries.
  ParserImpl parser(output->GetDescriptor(), input, *this);
  return parser.Parse(output);
}

bool TextFormat::Parser::CheckInputSize(std::string_view input, const Message& output) const {
  if (input.size() <= static_cast<size_t>(kMaxInputSize)) return true;
  const std::string message = keel::StrCat("Input size too large: ", input.size(), " bytes", " > ",
                                           kMaxInputSize, " bytes.");
  // Without a collector the refusal is logged like any other error.
  if (error_collector_ != nullptr) {
    // There is no token to point at, as the text is refused before a tokenizer exists, hence line
    // -1.
    error_collector_->RecordError(-1, 0, message);
  } else {
    LogParseError(output.GetDescriptor(), -1, 0, message);
  }
  return false;
}

bool TextFormat::ParseFromString(std::string_view input, Message* output) {
  // Uses a temporary parser with the default options; callers that need another limit or a
  // collector have to create a Parser of their own.
  return Parser().ParseFromString(input, output);
}

bool TextFormat::MergeFromString(std::string_view input, Message* output) {
  return Parser().MergeFromString(input, output);
}

}  // namespace tessera
