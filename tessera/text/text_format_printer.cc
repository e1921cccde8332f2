// The text printer, the debug strings and the default lookups shared with
// the parser.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keel/log/log.h"
#include "keel/strings/escaping.h"
#include "keel/strings/numbers.h"
#include "keel/strings/str_cat.h"
#include "tessera/arena/any_type_url.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/descriptor/any.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/flags/text_format_switches.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/tokenizer.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/text_format_plan.h"
#include "tessera/text/text_format.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {

namespace {

// What redaction prints in place of a value.
constexpr std::string_view kRedactionText = "[REDACTED:debug_redact]";
// The marker goes after the kept bytes, so a cut value can print longer than the limit: with a
// limit of 3, "abcdef" becomes "abc...<truncated>...".
constexpr std::string_view kTruncationMarker = "...<truncated>...";
// How deep length-delimited unknown fields are opened as nested sets.
constexpr int kUnknownFieldRecursionBudget = 10;

// PrintMessage and PrintField both ask this, and must agree: the first lists an entry's unset key
// or value, the second still counts it as one value to print.
bool IsMapEntryType(const Descriptor* descriptor) { return descriptor->options().map_entry(); }

// Ordinary fields first, by declaration; then extensions by number.
bool FieldDeclarationOrderLess(const FieldDescriptor* a, const FieldDescriptor* b) {
  // When just one of the two is an extension, `a` comes first exactly if `b` is that extension.
  // Below this line both are of the same sort, so the two orders by number and by index never mix.
  if (a->is_extension() != b->is_extension()) return b->is_extension();
  if (a->is_extension()) return a->number() < b->number();
  return a->index() < b->index();
}

// Compares the keys of two map entries of one map field.
class MapEntryKeyLess {
 public:
  // `key_field` must be the key of the entry type that both compared messages have; operator()
  // reads it through each message's own reflection without checking.
  explicit MapEntryKeyLess(const FieldDescriptor* key_field) : key_field_(key_field) {}

  bool operator()(const Message* a, const Message* b) const {
    const Reflection* ra = a->GetReflection();
    const Reflection* rb = b->GetReflection();
    switch (key_field_->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        return ra->GetBool(*a, key_field_) < rb->GetBool(*b, key_field_);
      case FieldDescriptor::CPPTYPE_INT32:
        return ra->GetInt32(*a, key_field_) < rb->GetInt32(*b, key_field_);
      case FieldDescriptor::CPPTYPE_INT64:
        return ra->GetInt64(*a, key_field_) < rb->GetInt64(*b, key_field_);
      case FieldDescriptor::CPPTYPE_UINT32:
        return ra->GetUInt32(*a, key_field_) < rb->GetUInt32(*b, key_field_);
      case FieldDescriptor::CPPTYPE_UINT64:
        return ra->GetUInt64(*a, key_field_) < rb->GetUInt64(*b, key_field_);
      case FieldDescriptor::CPPTYPE_STRING: {
        // The getter may build the string in the scratch and return a reference to it. Both
        // references are alive during the comparison, so each side needs its own scratch.
        std::string scratch_a;
        std::string scratch_b;
        // std::string compares its bytes as unsigned, a prefix first.
        return ra->GetStringReference(*a, key_field_, &scratch_a) <
               rb->GetStringReference(*b, key_field_, &scratch_b);
      }
      default:
        LOG(ERROR) << "Invalid key for map field.";
        return true;
    }
  }

 private:
  const FieldDescriptor* const key_field_;
};

// The entries of a map field in key order (equal keys keep their order).
std::vector<const Message*> SortedMapEntries(const Message& message, const Reflection* reflection,
                                             const FieldDescriptor* field) {
  // The pointers lead into `message` itself; nothing is copied. The result is usable only while
  // the map field stays unchanged.
  std::vector<const Message*> entries;
  const int size = reflection->FieldSize(message, field);
  entries.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i)
    entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
  // Sorting moves the pointers and leaves the message untouched, which is why a const message can
  // be printed in key order.
  std::stable_sort(entries.begin(), entries.end(),
                   MapEntryKeyLess(field->message_type()->map_key()));
  return entries;
}

// Formats into a stack buffer and takes the length from the returned end pointer, so no string is
// allocated. Used for field numbers and for unknown varints.
template <typename T>
void PrintDecimal(T value, TextFormat::Printer::TextGenerator* generator) {
  char buffer[keel::numbers_internal::kFastToBufferSize];
  const char* end = keel::numbers_internal::FastIntToBuffer(value, buffer);
  generator->Print(buffer, static_cast<size_t>(end - buffer));
}

// "0x" and `value` in `digits` lower-case hex digits, zero-filled.
std::string ZeroFilledHex(uint64_t value, int digits) {
  // The result holds the digits alone; PrintUnknownFields writes the "0x" before it. Digits are
  // filled from the right: 31 with 8 digits puts 'f' last, then '1', then stops at zero, giving
  // "0000001f". A value too wide for `digits` would lose its high digits, so callers pass 8 for 32
  // bits and 16 for 64.
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value != 0; --i) {
    text[static_cast<size_t>(i)] = "0123456789abcdef"[value & 15];
    value >>= 4;
  }
  return text;
}

// The bytes of a length-delimited record (a cord payload is copied).
std::string LengthDelimitedBytes(const UnknownField& field) {
  // With the flag set the payload already is a std::string and can be returned directly. Otherwise
  // a copy of the record is used to reach the bytes as a string.
  if ((field.type_word() & UnknownField::kStringPayloadFlag) != 0) return field.length_delimited();
  UnknownField copy = field;
  // The plain assignment above still shares the payload with `field`. DeepCopy has to run before
  // Delete, so that Delete frees the copy's payload and not the one the field set owns.
  copy.DeepCopy();
  std::string bytes = copy.length_delimited();
  copy.Delete();
  return bytes;
}

// Whether a singular field without a has-bit or oneof holds a value: one
// other than zero, as Reflection::HasField decides.
bool ImplicitlyPresent(const internal::TextPlan::Field& f, const Message& message) {
  using Plan = internal::TextPlan;
  // Numbers are tested by their raw bits, not by numeric comparison. So a float of 0.0 is absent,
  // while -0.0, whose bits are 0x80000000, counts as present and is printed.
  switch (f.kind) {
    case Plan::Kind::kInt32:
    case Plan::Kind::kUInt32:
    case Plan::Kind::kFloat:
    case Plan::Kind::kEnum:
      return Plan::At<uint32_t>(message, f.offset) != 0;
    case Plan::Kind::kInt64:
    case Plan::Kind::kUInt64:
    case Plan::Kind::kDouble:
      return Plan::At<uint64_t>(message, f.offset) != 0;
    case Plan::Kind::kBool:
      return Plan::At<uint8_t>(message, f.offset) != 0;
    case Plan::Kind::kString:
      return !Plan::At<internal::ArenaStringPtr>(message, f.offset).Get().empty();
    case Plan::Kind::kMessage:
      return Plan::At<const Message*>(message, f.offset) != nullptr;
    case Plan::Kind::kGeneral:
      break;
  }
  return false;
}

// Writers of one scalar value's text for PlannedFieldPrinter::Scalars: at
// most the bound it is given, and maybe a NUL after it.
struct DecimalText {
  // One template serves the four integer types; the type given to Scalars picks the conversion.
  // The returned pointer is the end of the text, before any NUL.
  template <typename T>
  char* operator()(char* p, T value) const {
    return keel::numbers_internal::FastIntToBuffer(value, p);
  }
};
struct DoubleText {
  char* operator()(char* p, double value) const {
    // Any NaN prints the same, whatever its sign.
    if (std::isnan(value)) {
      std::memcpy(p, "nan", 3);
      return p + 3;
    }
    // SimpleDtoaToBuffer reports a length, which is added to `p` to give the end pointer that
    // Scalars expects.
    return p + io::SimpleDtoaToBuffer(value, p);
  }
};
struct FloatText {
  char* operator()(char* p, float value) const {
    if (std::isnan(value)) {
      std::memcpy(p, "nan", 3);
      return p + 3;
    }
    keel::numbers_internal::FloatToBuffer(value, p);
    // The end is found by the NUL that closes the text, so the buffer needs room for that NUL as
    // well as for the digits.
    return p + std::strlen(p);
  }
};
// Writes no NUL. The longer word, "false", sets the limit of 5 that Print passes for this kind.
struct BoolText {
  char* operator()(char* p, bool value) const {
    if (value) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  }
};

}  // namespace

// The fields of one message printed through its type's plan, one function
// per kind of field: each value an entry "name: value" (a message a block
// "name {" ... "}"), written through the generator's direct lane.
class TextFormat::Printer::PlannedFieldPrinter {
 public:
  using Plan = internal::TextPlan;

  PlannedFieldPrinter(const Printer& printer, const Message& message, const Reflection* reflection,
                      TextGenerator* generator)
      : printer_(printer),
        message_(message),
        reflection_(reflection),
        generator_(generator),
        end_(printer.single_line_mode_ ? ' ' : '\n') {}

  // Whether the candidate `f` holds a value, by its kind of presence.
  bool Present(const Plan::Field& f) const {
    // An empty repeated field may pass as present: Print then loops over no elements and writes
    // nothing. A has-bit field is not tested here again, so the walk over candidates must already
    // have checked its bit.
    switch (f.presence_kind) {
      case Plan::Presence::kRepeated:
      case Plan::Presence::kHasBit:  // set
        return true;
      case Plan::Presence::kOneof:
        // The members of a oneof share one case word holding the number of the member that is set.
        // If it holds 5, only the member numbered 5 is present; its siblings share the word and
        // fail the test. Reading a sibling's storage instead would misread the set member's bytes.
        return Plan::At<uint32_t>(message_, f.presence) == f.number;
      case Plan::Presence::kImplicit:
        return ImplicitlyPresent(f, message_);
      case Plan::Presence::kReflected:
        return reflection_->HasField(message_, f.descriptor);
    }
    return false;
  }

  void Print(const Plan::Field& f) const {
    // The limits cover the longest text plus a NUL. For int32 "-2147483648" is 11 characters, so
    // 12; uint32 has up to 10 digits, so 11; the 64-bit types reach 20 characters, so 21. Lowering
    // one to the bare text length leaves no spare byte for a writer that needs it.
    switch (f.kind) {
      case Plan::Kind::kInt32:
        return Scalars<int32_t>(f, 12, DecimalText());
      case Plan::Kind::kInt64:
        return Scalars<int64_t>(f, 21, DecimalText());
      case Plan::Kind::kUInt32:
        return Scalars<uint32_t>(f, 11, DecimalText());
      case Plan::Kind::kUInt64:
        return Scalars<uint64_t>(f, 21, DecimalText());
      case Plan::Kind::kDouble:
        return Scalars<double>(f, 32, DoubleText());
      case Plan::Kind::kFloat:
        return Scalars<float>(f, 21, FloatText());
      case Plan::Kind::kBool:
        return Scalars<bool>(f, 5, BoolText());
      case Plan::Kind::kEnum:
        return Enums(f);
      case Plan::Kind::kString:
        return Strings(f);
      case Plan::Kind::kMessage:
        return Messages(f);
      case Plan::Kind::kGeneral:
        // PrintField would write nothing for an empty field either, since compact lists rule out
        // planned printing. Returning here saves its set-up, such as sorting map entries.
        if (repeated(f) && reflection_->FieldSize(message_, f.descriptor) == 0) return;
        printer_.PrintField(message_, reflection_, f.descriptor, generator_);
        return;
    }
  }

 private:
  static bool repeated(const Plan::Field& f) {
    return f.presence_kind == Plan::Presence::kRepeated;
  }

  // Writes "name: " and returns the position after it.
  static char* PutName(const Plan::Field& f, char* p) {
    // Does no bounds check: the caller must have reserved the name's size plus 2 for ": ".
    std::memcpy(p, f.name.data(), f.name.size());
    p += f.name.size();
    *p++ = ':';
    *p++ = ' ';
    return p;
  }

  // `put` writes a value's text of at most `limit` bytes.
  template <typename T, typename Put>
  void Scalars(const Plan::Field& f, size_t limit, Put put) const {
    // Name, ": ", the value's text and the closing character. An int32 field named "id" asks for 2
    // + 2 + 12 + 1 = 17 bytes. This is an upper bound; Emit learns the real length from the
    // pointer the callback returns.
    const size_t bound = f.name.size() + 2 + limit + 1;
    const auto entry = [&](T value) {
      generator_->Emit(bound, [&](char* p) {
        // `put` returns the end of its text, so a NUL it may have written there is overwritten by
        // `end_` in the next step and does not reach the output.
        p = put(PutName(f, p), value);
        *p++ = end_;
        return p;
      });
    };
    // The plan's kind has to match the stored type exactly, as At reinterprets the bytes at the
    // offset as T or as RepeatedField<T>.
    if (repeated(f)) {
      for (const T value : Plan::At<RepeatedField<T>>(message_, f.offset)) entry(value);
    } else {
      entry(Plan::At<T>(message_, f.offset));
    }
  }

  void Enums(const Plan::Field& f) const {
    if (repeated(f)) {
      // Enum values are stored as plain int32 numbers, so numbers without a name in the type can
      // turn up and are passed on to Enum as they are.
      for (const int32_t number : Plan::At<RepeatedField<int32_t>>(message_, f.offset)) {
        Enum(f, number);
      }
    } else {
      Enum(f, Plan::At<int32_t>(message_, f.offset));
    }
  }

  // The value's name, or its number when the type has no name for it.
  void Enum(const Plan::Field& f, int32_t number) const {
    const std::string* name = nullptr;
    // The table starts at `enum_base`: with a base of -1, number 1 lands in slot 2. The
    // subtraction is done in 64 bits because a number near the int32 limits could overflow in 32,
    // and a wrapped result might pass the range check below.
    const int64_t slot = int64_t{number} - f.enum_base;
    if (slot >= 0 && slot < static_cast<int64_t>(f.enum_names.size())) {
      // An entry may be null. Then the number itself is printed, without a descriptor lookup;
      // FindValueByNumber is asked only for numbers outside the table.
      name = f.enum_names[static_cast<size_t>(slot)];
    } else if (const EnumValueDescriptor* value = f.enum_type->FindValueByNumber(number)) {
      name = &value->name();
    }
    // Without a name, 12 bytes hold the longest int32 text, 11 characters, and its NUL. The final
    // 1 is for `end_`.
    generator_->Emit(f.name.size() + 2 + (name != nullptr ? name->size() : 12) + 1, [&](char* p) {
      p = PutName(f, p);
      if (name != nullptr) {
        std::memcpy(p, name->data(), name->size());
        p += name->size();
      } else {
        p = keel::numbers_internal::FastIntToBuffer(number, p);
      }
      *p++ = end_;
      return p;
    });
  }

  void Strings(const Plan::Field& f) const {
    if (repeated(f)) {
      // The container is untyped and hands out raw element pointers. The cast below is correct
      // only because the plan marks this field as kString.
      const auto& values = Plan::At<internal::RepeatedPtrFieldBase>(message_, f.offset);
      for (int i = 0; i < values.size(); ++i) {
        String(f, *static_cast<const std::string*>(values.RawElement(i)));
      }
    } else {
      String(f, Plan::At<internal::ArenaStringPtr>(message_, f.offset).Get());
    }
  }

  // The value quoted and escaped.
  void String(const Plan::Field& f, const std::string& value) const {
    // Both ways of getting room below run this same lambda, so the text is identical whichever is
    // taken.
    const auto fill = [&](char* p) {
      p = PutName(f, p);
      *p++ = '"';
      p = keel::CEscapeToBuffer(value, p);
      *p++ = '"';
      *p++ = end_;
      return p;
    };
    // The 5 bytes are ": ", the two quotes and `end_`.
    const size_t fixed = f.name.size() + 5;
    // An escaped byte takes at most 4 characters, as in "\001", so 4 times the size is enough
    // without looking at the value first. A 10-byte value in a field "s" asks for 1 + 5 + 40 = 46
    // bytes. If Reserve has no such room it returns null, and the exact length is worked out at
    // the cost of a second pass over the value.
    if (char* start = generator_->Reserve(fixed + 4 * value.size())) {
      generator_->Commit(fill(start));
      return;
    }
    // No more room taken than the text needs.
    generator_->Emit(fixed + keel::CEscapedLength(value), fill);
  }

  void Messages(const Plan::Field& f) const {
    if (repeated(f)) {
      const auto& values = Plan::At<internal::RepeatedPtrFieldBase>(message_, f.offset);
      for (int i = 0; i < values.size(); ++i) {
        Block(f, *static_cast<const Message*>(values.RawElement(i)));
      }
    } else {
      const Message* sub = Plan::At<const Message*>(message_, f.offset);
      // A field can be present while its pointer is null, for instance by its has-bit. GetMessage
      // then supplies a message to print, so the block still appears with its braces.
      Block(f, sub != nullptr ? *sub : reflection_->GetMessage(message_, f.descriptor));
    }
  }

  // The sub-message's entries, a level deeper, between braces.
  void Block(const Plan::Field& f, const Message& sub) const {
    // The 3 bytes are the space, the opening brace and `end_`. The line is closed before Indent is
    // called, so the deeper level applies from the first entry of `sub`.
    generator_->Emit(f.name.size() + 3, [&](char* p) {
      std::memcpy(p, f.name.data(), f.name.size());
      p += f.name.size();
      *p++ = ' ';
      *p++ = '{';
      *p++ = end_;
      return p;
    });
    generator_->Indent();
    // Goes back through the printer's own dispatch, not straight to the plan, so a registered
    // message printer, an Any or a message with extensions is handled properly at any depth.
    printer_.Print(sub, generator_);
    // Must come before the closing brace is written, or the brace would stand at the level of the
    // entries.
    generator_->Outdent();
    generator_->Emit(2, [&](char* p) {
      *p++ = '}';
      *p++ = end_;
      return p;
    });
  }

  // References and pointers only: this object is built on the stack in PrintPlanned and must not
  // outlive that call.
  const Printer& printer_;
  const Message& message_;
  const Reflection* const reflection_;
  TextGenerator* const generator_;
  const char end_;
};

// --- default lookups ---------------------------------------------------------

namespace internal {

const Descriptor* FindAnyTypeInPool(const Message& message, std::string_view prefix,
                                    std::string_view full_type_name) {
  // The prefix has to equal one of the two known ones exactly. Any other gives null, as an unknown
  // type does, and PrintAny then leaves the message to be printed as ordinary fields.
  if (prefix != kAnyTypeUrlPrefixes[0] && prefix != kAnyTypeUrlPrefixes[1]) return nullptr;
  // Searches the pool that `message`'s own type came from, so a payload type known only to another
  // pool is not found.
  return message.GetDescriptor()->file()->pool()->FindMessageTypeByName(full_type_name);
}

const FieldDescriptor* FindExtensionInPool(const Message& message, std::string_view name) {
  // The descriptor serves twice: its file gives the pool to search, and it names the type that the
  // extension must extend.
  const Descriptor* descriptor = message.GetDescriptor();
  return descriptor->file()->pool()->FindExtensionByPrintableName(descriptor, name);
}

}  // namespace internal

TextFormat::Finder::~Finder() = default;

const FieldDescriptor* TextFormat::Finder::FindExtension(Message* message,
                                                         const std::string& name) const {
  return internal::FindExtensionInPool(*message, name);
}

const FieldDescriptor* TextFormat::Finder::FindExtensionByNumber(const Descriptor* descriptor,
                                                                 int number) const {
  return descriptor->file()->pool()->FindExtensionByNumber(descriptor, number);
}

const Descriptor* TextFormat::Finder::FindAnyType(const Message& message, const std::string& prefix,
                                                  const std::string& name) const {
  // The same lookup PrintAny makes when no finder is set, so a plain Finder and no Finder expand
  // the same types.
  return internal::FindAnyTypeInPool(message, prefix, name);
}

MessageFactory* TextFormat::Finder::FindExtensionFactory(const FieldDescriptor*) const {
  // Null says that this finder has no factory to offer for the extension.
  return nullptr;
}

// --- field names ---------------------------------------------------------------

void TextFormat::FastFieldValuePrinter::PrintFieldName(const Message&, const Reflection*,
                                                       const FieldDescriptor* field,
                                                       BaseTextGenerator* generator) const {
  // The extension test comes first, so an extension that is a group gets its bracketed full name,
  // not its type's name.
  if (field->is_extension()) {
    generator->Print(std::string_view("["));
    generator->Print(field->PrintableNameForExtension());
    generator->Print(std::string_view("]"));
  } else if (field->type() == FieldDescriptor::TYPE_GROUP) {
    // Groups are named by their type.
    generator->Print(field->message_type()->name());
  } else {
    generator->Print(field->name());
  }
}

// --- the printer -----------------------------------------------------------------

TextFormat::Printer::Printer() : default_value_printer_(new DebugStringFieldValuePrinter) {}

TextFormat::Printer::~Printer() = default;

void TextFormat::Printer::SetDefaultFieldValuePrinter(FastFieldValuePrinter* printer) {
  // Null is ignored, which keeps a default printer in place for GetFieldPrinter to return.
  if (printer == nullptr) return;
  // Takes ownership and destroys the previous default printer. The flag below then turns planned
  // printing off, since the plan writes values itself and would bypass the new printer.
  default_value_printer_.reset(printer);
  stock_value_printer_ = false;
}

// A second registration for the same field returns false and the first stays. try_emplace builds
// the owning pointer only when it inserts, so on false the caller still owns `printer`.
bool TextFormat::Printer::RegisterFieldValuePrinter(const FieldDescriptor* field,
                                                    FastFieldValuePrinter* printer) {
  if (field == nullptr || printer == nullptr) return false;
  return field_value_printers_.try_emplace(field, printer).second;
}

// Ownership works as in RegisterFieldValuePrinter. A message printer does not turn planned
// printing off, because Print looks for one before it considers the plan.
bool TextFormat::Printer::RegisterMessagePrinter(const Descriptor* descriptor,
                                                 MessagePrinter* printer) {
  if (descriptor == nullptr || printer == nullptr) return false;
  return message_printers_.try_emplace(descriptor, printer).second;
}

const TextFormat::FastFieldValuePrinter* TextFormat::Printer::GetFieldPrinter(
    const FieldDescriptor* field) const {
  // A printer registered for the field wins over the default one. The test for an empty map spares
  // the lookup in the common case, as this runs for each name and value printed.
  if (!field_value_printers_.empty()) {
    auto it = field_value_printers_.find(field);
    if (it != field_value_printers_.end()) return it->second.get();
  }
  return default_value_printer_.get();
}

bool TextFormat::Printer::Print(const Message& message, io::ZeroCopyOutputStream* output) const {
  TextGenerator generator(output, insert_silent_marker_, initial_indent_level_);
  // Settled once per call, from the printer's options, and carried by the generator to all nested
  // messages. It must be set before printing starts.
  generator.planned_ = PlannedPrinting();
  Print(message, &generator);
  // The generator hands back the unwritten rest of its chunk as it goes.
  return !generator.failed();
}

bool TextFormat::Printer::PrintToString(const Message& message, std::string* output) const {
  // The old content goes first, because the stream appends to the string. When false is returned,
  // the string may hold part of the text.
  output->clear();
  io::StringOutputStream stream(output);
  return Print(message, &stream);
}

void TextFormat::Printer::PrintFieldValueToString(const Message& message,
                                                  const FieldDescriptor* field, int index,
                                                  std::string* output) const {
  // Writes the bare value, without name or line end. `index` matters only for a repeated field,
  // where it must be a valid position; PrintFieldValue ignores it for a singular one.
  output->clear();
  io::StringOutputStream stream(output);
  TextGenerator generator(&stream, /*insert_silent_marker=*/false, initial_indent_level_);
  PrintFieldValue(message, message.GetReflection(), field, index, &generator);
}

void TextFormat::Printer::Print(const Message& message, TextGenerator* generator) const {
  // The dispatch for top-level and nested messages alike. The order counts: the wire form if there
  // is no reflection, then a printer registered for the type, then the plan, and last the general
  // walk by reflection.
  const Metadata metadata = message.GetMetadata();
  if (metadata.reflection == nullptr) {
    // Without reflection all that is known is the wire form.
    UnknownFieldSet unknown_fields;
    // The input stream reads these bytes in place, so the string has to live until parsing is
    // done.
    const std::string bytes = message.SerializeAsString();
    io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    unknown_fields.ParseFromZeroCopyStream(&input);
    PrintUnknownFields(unknown_fields, generator, kUnknownFieldRecursionBudget);
    return;
  }
  // Checked before the plan and before Any expansion, so a registered printer takes over its whole
  // type, including unknown fields.
  if (!message_printers_.empty()) {
    auto it = message_printers_.find(metadata.descriptor);
    if (it != message_printers_.end()) {
      it->second->Print(message, single_line_mode_, generator);
      return;
    }
  }
  if (generator != nullptr && generator->planned_) {
    const internal::TextPlan* plan = metadata.reflection->GetTextPlan();
    // Two cases leave the plan even when planned printing is on. An Any to be expanded needs
    // PrintAny, which only PrintMessage calls, and a message with extensions is left to
    // ListFields. The choice is made per message, so a sub-message of either can still use its own
    // plan.
    if (plan != nullptr && !(expand_any_payloads_ && plan->is_any()) &&
        !plan->HasExtensions(message)) {
      PrintPlanned(message, metadata.reflection, *plan, generator);
      return;
    }
  }
  PrintMessage(message, generator);
}

bool TextFormat::Printer::PlannedPrinting() const {
  // The options listed here change names, values, order or layout in ways PlannedFieldPrinter does
  // not look at, so a new option of that sort must be added. Single-line mode, Any expansion and
  // omitted unknown fields are missing on purpose: `end_`, Print and PrintPlanned take care of
  // them. A truncation length of 0 or less means no limit.
  return stock_value_printer_ && field_value_printers_.empty() && !print_field_numbers_ &&
         !compact_repeated_scalars_ && !redact_sensitive_fields_ && !fields_in_declaration_order_ &&
         string_truncation_length_ <= 0;
}

void TextFormat::Printer::PrintPlanned(const Message& message, const Reflection* reflection,
                                       const internal::TextPlan& plan,
                                       TextGenerator* generator) const {
  // No fields are walked for the type's default instance, so a block printed for it has nothing
  // between its braces unless unknown fields follow.
  if (&message != plan.default_instance()) {
    const PlannedFieldPrinter fields(*this, message, reflection, generator);
    // The walk offers candidates, not a final list of set fields, hence the test with Present
    // before each Print.
    plan.ForEachCandidate(message, [&](const internal::TextPlan::Field& f) {
      if (fields.Present(f)) fields.Print(f);
    });
  }
  // Unknown fields come after the known ones, as in PrintMessage; both paths have to give the same
  // text.
  if (!omit_unknown_fields_ && plan.HasUnknownFields(message)) {
    PrintUnknownFields(reflection->GetUnknownFields(message), generator,
                       kUnknownFieldRecursionBudget);
  }
}

void TextFormat::Printer::PrintMessage(const Message& message, TextGenerator* generator) const {
  if (generator == nullptr) return;
  const Descriptor* descriptor = message.GetDescriptor();
  // PrintAny writes nothing before its last check has passed. On false the message can therefore
  // go on below and be printed as plain type URL and value fields, with no half-written text
  // before them.
  if (expand_any_payloads_ && descriptor->full_name() == "vandrel.tessera.Any" &&
      PrintAny(message, generator)) {
    return;
  }
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // A map entry skips ListFields, which lists only fields that are set. Thus an entry with key 0
  // still shows its key.
  if (IsMapEntryType(descriptor)) {
    // Both key and value, set or not.
    fields.push_back(descriptor->field(0));
    fields.push_back(descriptor->field(1));
  } else {
    reflection->ListFields(message, &fields);
  }
  // Without this option the fields keep the order in which ListFields returns them.
  if (fields_in_declaration_order_) {
    std::stable_sort(fields.begin(), fields.end(), FieldDeclarationOrderLess);
  }
  for (const FieldDescriptor* field : fields) PrintField(message, reflection, field, generator);
  if (!omit_unknown_fields_) {
    PrintUnknownFields(reflection->GetUnknownFields(message), generator,
                       kUnknownFieldRecursionBudget);
  }
}

void TextFormat::Printer::PrintField(const Message& message, const Reflection* reflection,
                                     const FieldDescriptor* field, TextGenerator* generator) const {
  const FieldDescriptor::CppType cpp_type = field->cpp_type();
  const bool repeated = field->is_repeated();
  // Compact form is for numbers, bools and enums. Strings and messages go on to be printed one
  // entry per element.
  if (compact_repeated_scalars_ && repeated && cpp_type != FieldDescriptor::CPPTYPE_STRING &&
      cpp_type != FieldDescriptor::CPPTYPE_MESSAGE) {
    PrintCompactRepeated(message, reflection, field, generator);
    return;
  }

  // The number of entries to write: the element count for a repeated field, otherwise 0 or 1. At 0
  // the loop below does nothing, not even the name.
  int count = 0;
  if (repeated) {
    count = reflection->FieldSize(message, field);
  } else if (reflection->HasField(message, field) || IsMapEntryType(field->containing_type())) {
    count = 1;
  }

  std::vector<const Message*> map_entries;
  const bool is_map = cpp_type == FieldDescriptor::CPPTYPE_MESSAGE && field->is_map();
  // A map field is a repeated field of entry messages, so this vector has exactly `count` elements
  // and the loop may index it with `i`.
  if (is_map) map_entries = SortedMapEntries(message, reflection, field);

  const std::string_view end = single_line_mode_ ? " " : "\n";
  for (int i = 0; i < count; ++i) {
    // Printers are told -1 for a singular field. For a map, the index is the position in key
    // order, not the position in which the entry is stored.
    const int field_index = repeated ? i : -1;
    PrintFieldName(message, field_index, count, reflection, field, generator);

    if (cpp_type != FieldDescriptor::CPPTYPE_MESSAGE) {
      generator->PrintWithMarker(": ");
      PrintFieldValue(message, reflection, field, field_index, generator);
      generator->Print(end);
      continue;
    }
    // Scalars are redacted inside PrintFieldValue, one by one; messages have to be caught here,
    // before a brace is opened. A field with three elements gives the single entry "name:
    // [REDACTED:debug_redact]".
    if (redact_sensitive_fields_ && field->options().debug_redact()) {
      // Once for the whole field, whatever the number of elements.
      generator->PrintWithMarker(": ", kRedactionText);
      generator->Print(end);
      break;
    }
    const FastFieldValuePrinter* printer = GetFieldPrinter(field);
    // The map case must be asked first, since a map field is repeated too and would otherwise be
    // read in stored order.
    const Message& sub_message = is_map     ? *map_entries[static_cast<size_t>(i)]
                                 : repeated ? reflection->GetRepeatedMessage(message, field, i)
                                            : reflection->GetMessage(message, field);
    // The field's printer writes the opening and the closing, while the generator keeps the level
    // in between. Indent and Outdent must stay paired around the content.
    printer->PrintMessageStart(sub_message, field_index, count, single_line_mode_, generator);
    generator->Indent();
    // True means that the printer has written the content itself. On false the message goes
    // through the normal dispatch in Print, one level deeper.
    if (!printer->PrintMessageContent(sub_message, field_index, count, single_line_mode_,
                                      generator)) {
      Print(sub_message, generator);
    }
    generator->Outdent();
    printer->PrintMessageEnd(sub_message, field_index, count, single_line_mode_, generator);
  }
}

void TextFormat::Printer::PrintCompactRepeated(const Message& message, const Reflection* reflection,
                                               const FieldDescriptor* field,
                                               TextGenerator* generator) const {
  const int size = reflection->FieldSize(message, field);
  // The name is written once for the whole list, hence index -1 with the full element count. The
  // values 1, 2 and 3 of "ids" print as "ids: [1, 2, 3]".
  PrintFieldName(message, -1, size, reflection, field, generator);
  generator->PrintWithMarker(": ", "[");
  for (int i = 0; i < size; ++i) {
    if (i > 0) generator->Print(std::string_view(", "));
    PrintFieldValue(message, reflection, field, i, generator);
  }
  generator->Print(single_line_mode_ ? std::string_view("] ") : std::string_view("]\n"));
}

void TextFormat::Printer::PrintFieldName(const Message& message, int field_index, int field_count,
                                         const Reflection* reflection, const FieldDescriptor* field,
                                         TextGenerator* generator) const {
  // The number replaces the name entirely: field printers are not asked, and an extension gets no
  // brackets.
  if (print_field_numbers_) {
    PrintDecimal(static_cast<uint32_t>(field->number()), generator);
    return;
  }
  GetFieldPrinter(field)->PrintFieldName(message, field_index, field_count, reflection, field,
                                         generator);
}

void TextFormat::Printer::PrintFieldValue(const Message& message, const Reflection* reflection,
                                          const FieldDescriptor* field, int index,
                                          TextGenerator* generator) const {
  const FastFieldValuePrinter* printer = GetFieldPrinter(field);
  // Tested before the value is read, so neither the field's printer nor the truncation below sees
  // a redacted value.
  if (redact_sensitive_fields_ && field->options().debug_redact()) {
    generator->Print(kRedactionText);
    return;
  }
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      printer->PrintInt32(repeated ? reflection->GetRepeatedInt32(message, field, index)
                                   : reflection->GetInt32(message, field),
                          generator);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      printer->PrintInt64(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                   : reflection->GetInt64(message, field),
                          generator);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      printer->PrintUInt32(repeated ? reflection->GetRepeatedUInt32(message, field, index)
                                    : reflection->GetUInt32(message, field),
                           generator);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      printer->PrintUInt64(repeated ? reflection->GetRepeatedUInt64(message, field, index)
                                    : reflection->GetUInt64(message, field),
                           generator);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      printer->PrintDouble(repeated ? reflection->GetRepeatedDouble(message, field, index)
                                    : reflection->GetDouble(message, field),
                           generator);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      printer->PrintFloat(repeated ? reflection->GetRepeatedFloat(message, field, index)
                                   : reflection->GetFloat(message, field),
                          generator);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      printer->PrintBool(repeated ? reflection->GetRepeatedBool(message, field, index)
                                  : reflection->GetBool(message, field),
                         generator);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated ? reflection->GetRepeatedEnumValue(message, field, index)
                                  : reflection->GetEnumValue(message, field);
      // A number the enum type does not name is no error: its decimal text is handed to PrintEnum
      // in place of a name.
      const EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
      if (value != nullptr) {
        printer->PrintEnum(number, value->name(), generator);
      } else {
        printer->PrintEnum(number, keel::StrCat(number), generator);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // `stored` may refer to this string, so it has to live as long as `stored` is used.
      std::string scratch;
      const std::string& stored =
          repeated ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                   : reflection->GetStringReference(message, field, &scratch);
      // A pointer lets the uncut value be printed where it lies; a copy is made only when it has
      // to be cut.
      const std::string* value = &stored;
      std::string truncated;
      // The limit counts stored bytes, before escaping. With a limit of 4, "abcd" stays whole and
      // "abcde" becomes "abcd" and the marker. The first test keeps 0 meaning no limit, and makes
      // the cast to unsigned valid.
      if (string_truncation_length_ > 0 &&
          stored.size() > static_cast<uint64_t>(string_truncation_length_)) {
        // Cut before escaping, so the marker stands inside the quotes.
        truncated = stored.substr(0, static_cast<size_t>(string_truncation_length_));
        truncated.append(kTruncationMarker);
        value = &truncated;
      }
      // Strings and bytes share one C++ type, so the declared type decides which of the two
      // printer methods is called.
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        printer->PrintString(*value, generator);
      } else {
        printer->PrintBytes(*value, generator);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Prints the message's entries alone, without braces. PrintField writes its braces itself
      // and does not come this way; PrintFieldValueToString does.
      Print(repeated ? reflection->GetRepeatedMessage(message, field, index)
                     : reflection->GetMessage(message, field),
            generator);
      break;
  }
}

void TextFormat::Printer::PrintUnknownFields(const UnknownFieldSet& unknown_fields,
                                             TextGenerator* generator, int recursion_budget) const {
  // The entries have no descriptor to go by: the number stands for the name, and the wire type
  // alone picks the format of the value.
  const std::string_view end = single_line_mode_ ? " " : "\n";
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    PrintDecimal(field.number(), generator);

    // A nested set: " {", its records one level deeper, "}".
    auto print_nested = [&](const UnknownFieldSet& nested) {
      // In single-line mode field 5 holding field 1 with varint 2 prints as "5 { 1: 2 } ". Each
      // nested set is given one less of the budget, in both modes.
      if (single_line_mode_) {
        generator->PrintWithMarker(" ", "{ ");
        PrintUnknownFields(nested, generator, recursion_budget - 1);
        generator->Print(std::string_view("} "));
      } else {
        generator->PrintWithMarker(" ", "{\n");
        generator->Indent();
        PrintUnknownFields(nested, generator, recursion_budget - 1);
        generator->Outdent();
        generator->Print(std::string_view("}\n"));
      }
    };

    switch (field.type()) {
      case UnknownField::TYPE_VARINT:
        // Unknown fields carry no debug_redact option to consult, so when redaction is on each of
        // their values is replaced. The number and the kind of record still show.
        if (redact_sensitive_fields_) {
          generator->PrintWithMarker(": ", "UNKNOWN_VARINT ");
          generator->Print(kRedactionText);
        } else {
          generator->PrintWithMarker(": ");
          PrintDecimal(field.varint(), generator);
        }
        generator->Print(end);
        break;
      case UnknownField::TYPE_FIXED32:
        if (redact_sensitive_fields_) {
          generator->PrintWithMarker(": ", "UNKNOWN_FIXED32 ");
          generator->Print(kRedactionText);
        } else {
          generator->PrintWithMarker(": ", "0x");
          // The width is fixed by the wire type, which tells the two fixed kinds apart in the
          // output: 255 prints as 0x000000ff here and with 16 digits as a fixed64.
          generator->Print(ZeroFilledHex(field.fixed32(), 8));
        }
        generator->Print(end);
        break;
      case UnknownField::TYPE_FIXED64:
        if (redact_sensitive_fields_) {
          generator->PrintWithMarker(": ", "UNKNOWN_FIXED64 ");
          generator->Print(kRedactionText);
        } else {
          generator->PrintWithMarker(": ", "0x");
          generator->Print(ZeroFilledHex(field.fixed64(), 16));
        }
        generator->Print(end);
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED: {
        // Kept in a local because the coded stream below reads it in place.
        const std::string bytes = LengthDelimitedBytes(field);
        UnknownFieldSet nested;
        bool is_set = false;
        // The wire does not say whether the bytes are text or a message, so they are tried as a
        // set. The bytes 08 01 parse as field 1 with varint 1 and are opened. An empty payload
        // would parse as an empty set, so it is excluded and prints as "". Once the budget is used
        // up the bytes are printed quoted.
        if (recursion_budget > 0 && !bytes.empty()) {
          io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
          // Also bounds how deep groups inside this payload may nest while it is parsed.
          input.SetRecursionLimit(recursion_budget);
          is_set = nested.ParseFromCodedStream(&input);
        }
        // Tested after the parse, since the word printed in redacted form depends on its outcome.
        if (redact_sensitive_fields_) {
          generator->PrintWithMarker(": ", is_set ? "UNKNOWN_MESSAGE " : "UNKNOWN_STRING ");
          generator->Print(kRedactionText);
          generator->Print(end);
        } else if (is_set) {
          print_nested(nested);
        } else {
          generator->PrintWithMarker(": ", "\"");
          generator->Print(keel::CEscape(bytes));
          generator->Print(std::string_view("\""));
          generator->Print(end);
        }
        break;
      }
      // The group's records are already a parsed set, so nothing is guessed here. The budget still
      // drops by one for them and can fall below zero; length-delimited records inside are then
      // printed quoted.
      case UnknownField::TYPE_GROUP:
        if (redact_sensitive_fields_) {
          generator->PrintWithMarker(": ", "UNKNOWN_GROUP ");
          generator->Print(kRedactionText);
          generator->Print(end);
        } else {
          // Groups are always opened, whatever the budget.
          print_nested(field.group());
        }
        break;
    }
  }
}

bool TextFormat::Printer::PrintAny(const Message& message, TextGenerator* generator) const {
  const FieldDescriptor* type_url_field = nullptr;
  const FieldDescriptor* value_field = nullptr;
  // False means that the type does not have the fields an Any needs, whatever its name says.
  if (!internal::GetAnyFieldDescriptors(message.GetDescriptor(), &type_url_field, &value_field)) {
    return false;
  }

  const Reflection* reflection = message.GetReflection();
  const std::string type_url = reflection->GetString(message, type_url_field);
  std::string prefix;
  std::string full_type_name;
  if (!internal::ParseAnyTypeUrl(type_url, &prefix, &full_type_name)) return false;

  // A finder that is set decides alone: if it returns null, the pool is not tried after it.
  const Descriptor* payload_type =
      finder_ != nullptr ? finder_->FindAnyType(message, prefix, full_type_name)
                         : internal::FindAnyTypeInPool(message, prefix, full_type_name);
  if (payload_type == nullptr) {
    LOG(WARNING) << "Can't print proto content: proto type " << type_url << " not found";
    return false;
  }
  // Has to be declared before `payload`: the dynamic message depends on its factory, and locals
  // are destroyed in reverse order, so the payload goes first.
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(payload_type);
  if (prototype == nullptr) return false;
  // No arena is given, so the new message is on the heap and the unique_ptr has to free it.
  std::unique_ptr<Message> payload(static_cast<Message*>(prototype->New(nullptr)));
  if (!payload->ParseFromString(reflection->GetString(message, value_field))) {
    LOG(WARNING) << type_url << ": failed to parse contents";
    return false;
  }
  // From here on nothing can fail, which is what allows false to mean that no text was written.
  // The output has the form "[prefix/pkg.Type] { ... }".
  generator->Print(std::string_view("["));
  generator->Print(type_url);
  generator->Print(std::string_view("]"));
  const FastFieldValuePrinter* printer = GetFieldPrinter(value_field);
  // The braces come from the printer of the value field, but it is handed the Any itself, with
  // index -1 and count 0, not the parsed payload.
  printer->PrintMessageStart(message, -1, 0, single_line_mode_, generator);
  generator->Indent();
  // The payload goes through the full dispatch, so an Any inside it is expanded as well.
  Print(*payload, generator);
  generator->Outdent();
  printer->PrintMessageEnd(message, -1, 0, single_line_mode_, generator);
  return true;
}

// --- entry points ----------------------------------------------------------------

bool TextFormat::Print(const Message& message, io::ZeroCopyOutputStream* output) {
  // Uses a temporary printer with default options, so nothing set on another Printer applies here.
  return Printer().Print(message, output);
}

bool TextFormat::PrintToString(const Message& message, std::string* output) {
  return Printer().PrintToString(message, output);
}

void TextFormat::PrintFieldValueToString(const Message& message, const FieldDescriptor* field,
                                         int index, std::string* output) {
  Printer().PrintFieldValueToString(message, field, index, output);
}

std::string Message::DebugString() const {
  std::string text;
  TextFormat::Printer printer;
  printer.set_expand_any_payloads(true);
  // Read on each call, so a change of the switch takes effect with the next debug string.
  printer.set_insert_silent_marker(internal::DebugFormatMarkerEnabled());
  printer.PrintToString(*this, &text);
  return text;
}

std::string Message::ShortDebugString() const {
  // The same as DebugString but on one line: a message with a = 1 and a sub-message b with c = 2
  // gives "a: 1 b { c: 2 }".
  std::string text;
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  printer.set_expand_any_payloads(true);
  printer.set_insert_silent_marker(internal::DebugFormatMarkerEnabled());
  printer.PrintToString(*this, &text);
  // Every entry ends with a space; the last one goes.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace tessera
