// The tessera text format: printing any full message as text for people,
// and reading such text back into a message.
//
// The printer walks a message through its descriptor and reflection, so
// generated and dynamic messages print alike: one "name: value" entry per
// field value, sub-messages between braces, map entries in key order,
// extensions as "[full.name]", fields the schema does not know by their
// numbers at the end of each message. Text goes straight into the chunks of
// a ZeroCopyOutputStream through a TextGenerator; the text of each value
// comes from a value printer. With the stock value printer and options that
// leave the entries as they are, each type's plan (text_format_plan.h)
// gives the fields and whole entries go into the chunk at once.
//
//   std::string text = message.DebugString();         // multi-line
//   std::string line = message.ShortDebugString();    // one line
//   TextFormat::Parser parser;
//   if (!parser.ParseFromString(text, &message)) ...  // errors went to the log
//
// The parser reads fields by name, extensions and Any payloads in square
// brackets, nested messages in braces or angle brackets and lists in square
// brackets, and checks every value's range for its field type. Errors go to
// an io::ErrorCollector with zero-based positions, or to the log with
// one-based ones.
//
// Thread safety: a configured Printer only reads its options while
// printing and may serve several threads at once; a Parser and each parse
// belong to one thread. The messages involved must not change during a
// call. Nothing here locks.
#ifndef TESSERA_TEXT_TEXT_FORMAT_H_
#define TESSERA_TEXT_TEXT_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/container/flat_hash_set.h"

namespace tessera {

class Descriptor;
class FieldDescriptor;
class Message;
class MessageFactory;
class Reflection;
class UnknownFieldSet;

namespace io {
class ErrorCollector;
class ZeroCopyInputStream;
class ZeroCopyOutputStream;
}  // namespace io

namespace internal {

class TextPlan;

// The type-URL prefixes of the type registry that Any payloads name; only
// these are looked up in a descriptor pool.
inline constexpr std::array<std::string_view, 2> kAnyTypeUrlPrefixes = {"type.vandrel.com/",
                                                                        "type.vandrelprod.com/"};

// The default lookup of an Any payload type: null unless `prefix` is one of
// kAnyTypeUrlPrefixes; else the message type `full_type_name` in the pool
// of `message`'s type (or null).
const Descriptor* FindAnyTypeInPool(const Message& message, std::string_view prefix,
                                    std::string_view full_type_name);
// The default lookup of an extension by name: in the pool of `message`'s
// type, the extension of that type whose printable name is `name` (for a
// MessageSet extendee also its message type's name), or null.
const FieldDescriptor* FindExtensionInPool(const Message& message, std::string_view name);

}  // namespace internal

class TextFormat {
 public:
  TextFormat() = delete;

  // The text sink that value printers write to.
  class BaseTextGenerator {
   public:
    BaseTextGenerator() = default;
    BaseTextGenerator(const BaseTextGenerator&) = delete;
    BaseTextGenerator& operator=(const BaseTextGenerator&) = delete;
    virtual ~BaseTextGenerator();

    virtual void Indent() {}
    virtual void Outdent() {}
    // The number of spaces that begin an indented line.
    virtual size_t IndentationWidth() const { return 0; }
    virtual void Print(const char* text, size_t size) = 0;
    // `first`, the silent marker (once per print call), `second`.
    virtual void PrintWithMarker(std::string_view first, std::string_view second) {
      Print(first);
      Print(second);
    }
    // `text` followed by the silent marker (once per print call).
    virtual void PrintWithMarker(std::string_view text) { Print(text); }

    void Print(std::string_view text) { Print(text.data(), text.size()); }
  };

  // Gives the text of every value, field name and message brace. The
  // defaults produce the debug-string texts; a value printer holds no data
  // unless a subclass adds some.
  class FastFieldValuePrinter {
   public:
    FastFieldValuePrinter() = default;
    FastFieldValuePrinter(const FastFieldValuePrinter&) = delete;
    FastFieldValuePrinter& operator=(const FastFieldValuePrinter&) = delete;
    virtual ~FastFieldValuePrinter();

    virtual void PrintBool(bool value, BaseTextGenerator* generator) const;
    virtual void PrintInt32(int32_t value, BaseTextGenerator* generator) const;
    virtual void PrintUInt32(uint32_t value, BaseTextGenerator* generator) const;
    virtual void PrintInt64(int64_t value, BaseTextGenerator* generator) const;
    virtual void PrintUInt64(uint64_t value, BaseTextGenerator* generator) const;
    virtual void PrintFloat(float value, BaseTextGenerator* generator) const;
    virtual void PrintDouble(double value, BaseTextGenerator* generator) const;
    virtual void PrintString(const std::string& value, BaseTextGenerator* generator) const;
    virtual void PrintBytes(const std::string& value, BaseTextGenerator* generator) const;
    virtual void PrintEnum(int32_t number, const std::string& name,
                           BaseTextGenerator* generator) const;
    // "[" + printable name + "]" for an extension, the type's name for a
    // group, else the field's name.
    virtual void PrintFieldName(const Message& message, const Reflection* reflection,
                                const FieldDescriptor* field, BaseTextGenerator* generator) const;
    // `field_index` is the element's position in a repeated field (-1 for a
    // singular field), `field_count` the number of entries printed for it.
    virtual void PrintFieldName(const Message& message, int field_index, int field_count,
                                const Reflection* reflection, const FieldDescriptor* field,
                                BaseTextGenerator* generator) const;
    virtual void PrintMessageStart(const Message& message, int field_index, int field_count,
                                   bool single_line_mode, BaseTextGenerator* generator) const;
    // True when the content was printed here; false leaves it to the
    // printer.
    virtual bool PrintMessageContent(const Message& message, int field_index, int field_count,
                                     bool single_line_mode, BaseTextGenerator* generator) const;
    virtual void PrintMessageEnd(const Message& message, int field_index, int field_count,
                                 bool single_line_mode, BaseTextGenerator* generator) const;
  };

  // Takes over the printing of whole messages of one type.
  class MessagePrinter {
   public:
    MessagePrinter() = default;
    MessagePrinter(const MessagePrinter&) = delete;
    MessagePrinter& operator=(const MessagePrinter&) = delete;
    virtual ~MessagePrinter();
    virtual void Print(const Message& message, bool single_line_mode,
                       BaseTextGenerator* generator) const = 0;
  };

  // Resolves extensions, Any payload types and extension factories for the
  // parser (and Any types for the printer). The defaults use the pool of
  // the message's type.
  class Finder {
   public:
    Finder() = default;
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;
    virtual ~Finder();

    // The extension of `message`'s type named `name` (its full name), or
    // null.
    virtual const FieldDescriptor* FindExtension(Message* message, const std::string& name) const;
    // The extension of `descriptor` with `number`, or null.
    virtual const FieldDescriptor* FindExtensionByNumber(const Descriptor* descriptor,
                                                         int number) const;
    // The type an Any payload names (`prefix` ends with its "/"), or null.
    virtual const Descriptor* FindAnyType(const Message& message, const std::string& prefix,
                                          const std::string& name) const;
    // The factory of `field`'s sub-messages, or null for the message's own.
    virtual MessageFactory* FindExtensionFactory(const FieldDescriptor* field) const;
  };

  // Where each field set by a parse was written; see Parser.
  struct ParseLocationRange {
    int start_line = 0;
    int start_column = 0;
    int end_line = 0;
    int end_column = 0;
  };

  class ParseLocationTree {
   public:
    ParseLocationTree() = default;
    ParseLocationTree(const ParseLocationTree&) = delete;
    ParseLocationTree& operator=(const ParseLocationTree&) = delete;
    ~ParseLocationTree();

    // The range of the `index`th value given for `field` (-1 for a singular
    // field: the first), or a range of all -1 when there is none.
    ParseLocationRange GetLocationRange(const FieldDescriptor* field, int index) const;
    // The tree of the `index`th message value given for `field`, or null.
    const ParseLocationTree* GetTreeForNested(const FieldDescriptor* field, int index) const;

    void RecordLocation(const FieldDescriptor* field, ParseLocationRange range);
    // Appends a nested tree for `field` and returns it (owned by this tree).
    ParseLocationTree* CreateNested(const FieldDescriptor* field);

   private:
    keel::flat_hash_map<const FieldDescriptor*, std::vector<ParseLocationRange>> locations_;
    keel::flat_hash_map<const FieldDescriptor*, std::vector<std::unique_ptr<ParseLocationTree>>>
        nested_;
  };

  class Printer {
   public:
    // The text generator of one print call (see BaseTextGenerator): keeps
    // track of line starts and indentation (two spaces a level) and copies
    // the text into the chunks of `output`. A chunk the stream refuses sets
    // `failed`, and everything after it is dropped.
    class TextGenerator final : public BaseTextGenerator {
     public:
      // `output` is not owned and must outlive the generator.
      TextGenerator(io::ZeroCopyOutputStream* output, bool insert_silent_marker,
                    int initial_indent_level);
      // Hands the unwritten rest of the current chunk back to the stream
      // unless `failed` is set.
      ~TextGenerator() override;

      void Indent() override;
      // Refused (with an ERROR line) at level 0 or below the initial level.
      void Outdent() override;
      size_t IndentationWidth() const override;
      void Print(const char* text, size_t size) override;
      void PrintWithMarker(std::string_view first, std::string_view second) override;
      void PrintWithMarker(std::string_view text) override;
      using BaseTextGenerator::Print;

      bool failed() const { return failed_; }

     private:
      friend class Printer;

      // The printer's direct lane: room for `size` bytes at the cursor in
      // the current chunk, behind the indentation a line start takes
      // (written here); null, with nothing written, when the chunk has less
      // room. The caller then prints the same bytes with Print.
      char* Reserve(size_t size) {
        const size_t indent =
            at_start_of_line_ && indent_level_ > 0 ? 2 * static_cast<size_t>(indent_level_) : 0;
        if (indent + size > static_cast<size_t>(buffer_size_)) return nullptr;
        if (indent > 0) {
          std::memset(buffer_, ' ', indent);
          buffer_ += indent;
          buffer_size_ -= static_cast<int>(indent);
        }
        at_start_of_line_ = false;
        return buffer_;
      }
      // Ends what Reserve began: the bytes up to `end` (at least one) are
      // written.
      void Commit(char* end) {
        buffer_size_ -= static_cast<int>(end - buffer_);
        buffer_ = end;
        at_start_of_line_ = end[-1] == '\n';
      }
      // Prints the bytes that `fill(start)` writes from `start` up to the
      // end it returns (at most `bound` bytes, at least one, a line break
      // only as the last): in the chunk when it has room, else with Print.
      template <typename Fill>
      void Emit(size_t bound, Fill fill) {
        if (char* start = Reserve(bound)) {
          Commit(fill(start));
          return;
        }
        EmitWithPrint(bound, fill);
      }
      template <typename Fill>
      [[gnu::noinline]] void EmitWithPrint(size_t bound, Fill fill) {
        char local[256];
        std::string heap;
        char* start = local;
        if (bound > sizeof local) {
          heap.resize(bound);
          start = heap.data();
        }
        Print(start, static_cast<size_t>(fill(start) - start));
      }

      void Write(const char* data, size_t size);
      void WriteIndent();
      void PrintMarker();

      io::ZeroCopyOutputStream* const output_;
      char* buffer_ = nullptr;
      int buffer_size_ = 0;
      bool at_start_of_line_ = true;
      bool failed_ = false;
      bool insert_silent_marker_;
      // Set by the printer when its options let it print through the type
      // plans and the direct lane.
      bool planned_ = false;
      int indent_level_;
      const int initial_indent_level_;
    };

    // The value printer every printer owns as its default.
    class DebugStringFieldValuePrinter final : public FastFieldValuePrinter {};

    Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer();

    // Prints `message`; true when every byte reached `output`.
    bool Print(const Message& message, io::ZeroCopyOutputStream* output) const;
    // Clears `output` and prints `message` into it; true (a string never
    // refuses).
    bool PrintToString(const Message& message, std::string* output) const;
    // Clears `output` and prints one value of `field` of `message` into it:
    // the bare value, no name, no separator, no newline (a message value as
    // its entries without braces). `index` selects the element of a
    // repeated field and is ignored for a singular one.
    void PrintFieldValueToString(const Message& message, const FieldDescriptor* field, int index,
                                 std::string* output) const;

    // Options, set after construction and before printing. The level is 0
    // or more.
    void set_initial_indent_level(int level) { initial_indent_level_ = level; }
    void set_single_line_mode(bool value) { single_line_mode_ = value; }
    void set_print_field_numbers(bool value) { print_field_numbers_ = value; }
    void set_compact_repeated_scalars(bool value) { compact_repeated_scalars_ = value; }
    void set_insert_silent_marker(bool value) { insert_silent_marker_ = value; }
    void set_redact_sensitive_fields(bool value) { redact_sensitive_fields_ = value; }
    void set_omit_unknown_fields(bool value) { omit_unknown_fields_ = value; }
    void set_fields_in_declaration_order(bool value) { fields_in_declaration_order_ = value; }
    void set_expand_any_payloads(bool value) { expand_any_payloads_ = value; }
    // Values of string and bytes fields longer than `length` bytes (when it
    // is above 0) are cut and marked "...<truncated>...".
    void set_string_truncation_length(int64_t length) { string_truncation_length_ = length; }
    // Takes ownership; null keeps the current default.
    void SetDefaultFieldValuePrinter(FastFieldValuePrinter* printer);
    // Takes ownership of `printer` for `field`; false (and `printer` stays
    // the caller's) when the field already has one or an argument is null.
    bool RegisterFieldValuePrinter(const FieldDescriptor* field, FastFieldValuePrinter* printer);
    // The same for whole messages of `descriptor`'s type.
    bool RegisterMessagePrinter(const Descriptor* descriptor, MessagePrinter* printer);
    // `finder` is not owned; null restores the pool lookup.
    void SetFinder(const Finder* finder) { finder_ = finder; }

   private:
    friend class TextFormat;

    void Print(const Message& message, TextGenerator* generator) const;
    void PrintMessage(const Message& message, TextGenerator* generator) const;
    // PrintMessage through the type's plan (see PlannedPrinting).
    void PrintPlanned(const Message& message, const Reflection* reflection,
                      const internal::TextPlan& plan, TextGenerator* generator) const;
    // PrintPlanned's printer of one message's fields, a function per kind
    // of field (text_format_printer.cc).
    class PlannedFieldPrinter;
    void PrintField(const Message& message, const Reflection* reflection,
                    const FieldDescriptor* field, TextGenerator* generator) const;
    void PrintCompactRepeated(const Message& message, const Reflection* reflection,
                              const FieldDescriptor* field, TextGenerator* generator) const;
    void PrintFieldName(const Message& message, int field_index, int field_count,
                        const Reflection* reflection, const FieldDescriptor* field,
                        TextGenerator* generator) const;
    void PrintFieldValue(const Message& message, const Reflection* reflection,
                         const FieldDescriptor* field, int index, TextGenerator* generator) const;
    void PrintUnknownFields(const UnknownFieldSet& unknown_fields, TextGenerator* generator,
                            int recursion_budget) const;
    bool PrintAny(const Message& message, TextGenerator* generator) const;
    const FastFieldValuePrinter* GetFieldPrinter(const FieldDescriptor* field) const;
    // Whether the options print what the plans print: the stock value
    // printer for every field, field names, no redaction, truncation,
    // compact lists or declaration order.
    bool PlannedPrinting() const;

    int initial_indent_level_ = 0;
    bool single_line_mode_ = false;
    bool print_field_numbers_ = false;
    bool compact_repeated_scalars_ = false;
    bool insert_silent_marker_ = false;
    bool redact_sensitive_fields_ = false;
    bool omit_unknown_fields_ = false;
    bool fields_in_declaration_order_ = false;
    bool expand_any_payloads_ = false;
    int64_t string_truncation_length_ = 0;
    // No default value printer was set: the stock one prints.
    bool stock_value_printer_ = true;
    std::unique_ptr<const FastFieldValuePrinter> default_value_printer_;
    keel::flat_hash_map<const FieldDescriptor*, std::unique_ptr<const FastFieldValuePrinter>>
        field_value_printers_;
    keel::flat_hash_map<const Descriptor*, std::unique_ptr<const MessagePrinter>> message_printers_;
    const Finder* finder_ = nullptr;
  };

  // Reads text into a message. Options are set before parsing; one Parser
  // can parse any number of times.
  class Parser {
   public:
    Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser();

    // Clears `output` and parses all of `input` into it. True when the
    // whole input was read without an error and (unless partial messages
    // are allowed) `output` is initialised. Text longer than 2147483647
    // bytes is refused without touching `output`.
    bool ParseFromString(std::string_view input, Message* output);
    // The same from a stream.
    bool Parse(io::ZeroCopyInputStream* input, Message* output);
    // As ParseFromString without clearing `output` first.
    bool MergeFromString(std::string_view input, Message* output);
    bool Merge(io::ZeroCopyInputStream* input, Message* output);

    // Where errors and warnings go (not owned); null: the log.
    void RecordErrorsTo(io::ErrorCollector* error_collector) { error_collector_ = error_collector; }
    // Not owned; null: the pool lookups.
    void SetFinder(const Finder* finder) { finder_ = finder; }
    // Not owned; receives the source range of every field set.
    void WriteLocationsTo(ParseLocationTree* tree) { location_tree_ = tree; }
    void AllowPartialMessage(bool allow) { allow_partial_ = allow; }
    void AllowCaseInsensitiveField(bool allow) { allow_case_insensitive_field_ = allow; }
    void AllowUnknownField(bool allow) { allow_unknown_field_ = allow; }
    void AllowUnknownExtension(bool allow) { allow_unknown_extension_ = allow; }
    void AllowUnknownEnum(bool allow) { allow_unknown_enum_ = allow; }
    void AllowFieldNumber(bool allow) { allow_field_number_ = allow; }
    void AllowRelaxedWhitespace(bool allow) { allow_relaxed_whitespace_ = allow; }
    void AllowSingularOverwrites(bool allow) { allow_singular_overwrites_ = allow; }
    // The nesting limit for messages, Any payloads and skipped values
    // (default 100, as for binary input: deeper text would overflow the
    // stack of a thread).
    void SetRecursionLimit(int limit) { recursion_limit_ = limit; }
    // Not owned. Values for singular fields without presence that would set
    // a default to its default record the field's storage address here
    // instead of setting it.
    void OutputNoOpFields(keel::flat_hash_set<const void*>* no_op_fields) {
      no_op_fields_ = no_op_fields;
    }

    class ParserImpl;

   private:
    // Refuses (with the error) input over 2147483647 bytes.
    bool CheckInputSize(std::string_view input, const Message& output) const;

    io::ErrorCollector* error_collector_ = nullptr;
    const Finder* finder_ = nullptr;
    ParseLocationTree* location_tree_ = nullptr;
    bool allow_partial_ = false;
    bool allow_case_insensitive_field_ = false;
    bool allow_unknown_field_ = false;
    bool allow_unknown_extension_ = false;
    bool allow_unknown_enum_ = false;
    bool allow_field_number_ = false;
    bool allow_relaxed_whitespace_ = false;
    bool allow_singular_overwrites_ = false;
    int recursion_limit_ = 100;
    keel::flat_hash_set<const void*>* no_op_fields_ = nullptr;
  };

  // With a printer at its defaults.
  static bool Print(const Message& message, io::ZeroCopyOutputStream* output);
  static bool PrintToString(const Message& message, std::string* output);
  static void PrintFieldValueToString(const Message& message, const FieldDescriptor* field,
                                      int index, std::string* output);
  // With a parser at its defaults.
  static bool ParseFromString(std::string_view input, Message* output);
  static bool MergeFromString(std::string_view input, Message* output);
};

}  // namespace tessera

#endif  // TESSERA_TEXT_TEXT_FORMAT_H_
