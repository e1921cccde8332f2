// The text printer and the debug strings over messages of the test schema
// (text_format_schema_for_testing.h).
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text_format_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/flags/flag.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/flags/tessera_flags.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/message.h"
#include "tessera/text/chunked_output_for_testing.h"
#include "tessera/text/text_format.h"
#include "tessera/text/text_format_schema_for_testing.h"
#include "tessera/wire/unknown_field_set.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using text_format_testing::NewMessage;

// Tries the message's own fields first, so a short name such as "id" resolves there, then the
// pool's extensions, which are looked up by full name such as "tt.ext_int". A miss fails the test
// through EXPECT_NE but does not stop it: null is still returned, and the caller goes on to use
// it.
const FieldDescriptor* Field(const Message& message, const char* name) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (field == nullptr) field = message.GetDescriptor()->file()->pool()->FindExtensionByName(name);
  EXPECT_NE(field, nullptr) << name;
  return field;
}

const Reflection* R(const Message& message) { return message.GetReflection(); }

// The worked example: id 7, tags a and b, child.on, level HIGH, weights 0.5
// and 2, and the unknown varint 9 = 150.
std::unique_ptr<Message> WorkedExample() {
  std::unique_ptr<Message> m = NewMessage("tt.Sample");
  const Reflection* r = R(*m);
  r->SetInt32(m.get(), Field(*m, "id"), 7);
  r->AddString(m.get(), Field(*m, "tags"), "a");
  r->AddString(m.get(), Field(*m, "tags"), "b");
  Message* child = r->MutableMessage(m.get(), Field(*m, "child"));
  R(*child)->SetBool(child, Field(*child, "on"), true);
  // Set by number; the expected texts show it by name, 2 being HIGH.
  r->SetEnumValue(m.get(), Field(*m, "level"), 2);
  r->AddDouble(m.get(), Field(*m, "weights"), 0.5);
  r->AddDouble(m.get(), Field(*m, "weights"), 2.0);
  // The number has no name to print, so this entry appears as "9: 150", after the known fields.
  r->MutableUnknownFields(m.get())->AddVarint(9, 150);
  return m;
}

// EXPECT_TRUE does not end the test, so on a failed print the caller still gets and compares
// whatever text was produced.
std::string Print(const TextFormat::Printer& printer, const Message& message) {
  std::string text;
  EXPECT_TRUE(printer.PrintToString(message, &text));
  return text;
}

TEST(TextPrinterTest, WorkedExampleMultiLine) {
  EXPECT_EQ(WorkedExample()->DebugString(),
            "id: 7\n"
            "tags: \"a\"\n"
            "tags: \"b\"\n"
            "child {\n"
            "  on: true\n"
            "}\n"
            "level: HIGH\n"
            "weights: 0.5\n"
            "weights: 2\n"
            "9: 150\n");
}

TEST(TextPrinterTest, WorkedExampleSingleLine) {
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  const std::string line =
      "id: 7 tags: \"a\" tags: \"b\" child { on: true } level: HIGH weights: 0.5 weights: 2 9: 150";
  // In single-line mode the printer puts a space where a newline would go, also after the last
  // field. ShortDebugString gives the same line without that last space, hence the two
  // expectations.
  EXPECT_EQ(Print(printer, *WorkedExample()), line + " ");
  EXPECT_EQ(WorkedExample()->ShortDebugString(), line);
}

TEST(TextPrinterTest, CompactRepeatedScalarsButNotStrings) {
  TextFormat::Printer printer;
  printer.set_compact_repeated_scalars(true);
  // The two weights are joined into one bracketed list, while the two tags keep a line each
  // because strings are not compacted.
  EXPECT_EQ(Print(printer, *WorkedExample()),
            "id: 7\ntags: \"a\"\ntags: \"b\"\nchild {\n  on: true\n}\nlevel: HIGH\n"
            "weights: [0.5, 2]\n9: 150\n");
  // Options add up on one printer: compact lists are still on here, so this covers both modes
  // together.
  printer.set_single_line_mode(true);
  EXPECT_THAT(Print(printer, *WorkedExample()), HasSubstr(" weights: [0.5, 2] 9: 150 "));
}

TEST(TextPrinterTest, EmptyAndTinyMessages) {
  std::unique_ptr<Message> m = NewMessage("tt.Sample");
  EXPECT_EQ(m->DebugString(), "");
  EXPECT_EQ(m->ShortDebugString(), "");
  R(*m)->SetInt32(m.get(), Field(*m, "id"), 7);
  EXPECT_EQ(m->DebugString(), "id: 7\n");
  EXPECT_EQ(m->ShortDebugString(), "id: 7");
  // Asking for the mutable child is enough to make it present, so it prints as an empty pair of
  // braces before anything in it is set.
  Message* child = R(*m)->MutableMessage(m.get(), Field(*m, "child"));
  EXPECT_EQ(m->DebugString(), "id: 7\nchild {\n}\n");
  R(*child)->SetBool(child, Field(*child, "on"), true);
  EXPECT_EQ(m->ShortDebugString(), "id: 7 child { on: true }");
}

TEST(TextPrinterTest, EveryScalarKind) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  const Reflection* r = R(*m);
  // Written as a subtraction because 2147483648 alone does not fit an int, so the minimum cannot
  // be spelled as a negated int literal.
  r->SetInt32(m.get(), Field(*m, "i32"), -2147483647 - 1);
  r->SetInt64(m.get(), Field(*m, "i64"), std::numeric_limits<int64_t>::min());
  r->SetUInt32(m.get(), Field(*m, "u32"), 4294967295u);
  r->SetUInt64(m.get(), Field(*m, "u64"), std::numeric_limits<uint64_t>::max());
  r->SetInt32(m.get(), Field(*m, "s32"), -5);
  r->SetInt64(m.get(), Field(*m, "s64"), 0);  // set to its default: still listed
  r->SetUInt32(m.get(), Field(*m, "f32"), 1);
  r->SetUInt64(m.get(), Field(*m, "f64"), 2);
  r->SetInt32(m.get(), Field(*m, "sf32"), -3);
  r->SetInt64(m.get(), Field(*m, "sf64"), -4);
  // The float has to be formatted at float precision: widened to double first, 0.1f would show as
  // 0.10000000149011612 instead of 0.1.
  r->SetFloat(m.get(), Field(*m, "fl"), 0.1f);
  r->SetDouble(m.get(), Field(*m, "db"), 0.1);
  // As with s64, a field explicitly set to its default is listed, here as "b: false".
  r->SetBool(m.get(), Field(*m, "b"), false);
  // Bytes outside printable ASCII come out as three octal digits, even when they form valid UTF-8:
  // 0xC3 is 3*64 + 0*8 + 3, so \303, and 0xA9 is 2*64 + 5*8 + 1, so \251. The tab, both kinds of
  // quote and the backslash get short escapes.
  r->SetString(m.get(), Field(*m, "s"), "\xC3\xA9\t\"'\\\x01");
  // The length is given because the leading zero byte would otherwise end the literal and leave an
  // empty string.
  r->SetString(m.get(), Field(*m, "by"), std::string("\0\x7F\xFF", 3));
  r->SetEnumValue(m.get(), Field(*m, "level"), 1);
  r->AddDouble(m.get(), Field(*m, "r_db"), std::numeric_limits<double>::infinity());
  r->AddDouble(m.get(), Field(*m, "r_db"), -std::numeric_limits<double>::infinity());
  // The sign of a NaN is dropped: the expected text is "nan", whereas the negative infinity above
  // keeps its minus.
  r->AddDouble(m.get(), Field(*m, "r_db"), -std::nan(""));
  // Doubles print short when that reads back exactly, as 0.1 does. Fifteen digits of 1/3 would
  // read back as a different value, so 17 significant digits are printed.
  r->AddDouble(m.get(), Field(*m, "r_db"), 1.0 / 3);
  r->AddBool(m.get(), Field(*m, "r_b"), true);
  EXPECT_EQ(m->DebugString(),
            "i32: -2147483648\n"
            "i64: -9223372036854775808\n"
            "u32: 4294967295\n"
            "u64: 18446744073709551615\n"
            "s32: -5\n"
            "s64: 0\n"
            "f32: 1\n"
            "f64: 2\n"
            "sf32: -3\n"
            "sf64: -4\n"
            "fl: 0.1\n"
            "db: 0.1\n"
            "b: false\n"
            "s: \"\\303\\251\\t\\\"\\'\\\\\\001\"\n"
            "by: \"\\000\\177\\377\"\n"
            "level: LOW\n"
            "r_db: inf\n"
            "r_db: -inf\n"
            "r_db: nan\n"
            "r_db: 0.33333333333333331\n"
            "r_b: true\n");
}

TEST(TextPrinterTest, EnumNumbersWithoutANamePrintAsNumbers) {
  std::unique_ptr<Message> m = NewMessage("tt3.Open");
  R(*m)->SetEnumValue(m.get(), Field(*m, "e"), 99);
  EXPECT_EQ(m->DebugString(), "e: 99\n");
  // Overwrites the 99; a negative number without a name keeps its sign.
  R(*m)->SetEnumValue(m.get(), Field(*m, "e"), -7);
  EXPECT_EQ(m->ShortDebugString(), "e: -7");
}

TEST(TextPrinterTest, RepeatedMessagesGroupsExtensionsAndOneofs) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  const Reflection* r = R(*m);
  for (int i = 0; i < 2; ++i) {
    Message* child = r->AddMessage(m.get(), Field(*m, "r_child"));
    // The first child gets x = 0 explicitly, so "x: 0" is expected rather than an empty block.
    R(*child)->SetInt32(child, Field(*child, "x"), i);
  }
  // The group is looked up by its field name, "mygroup", but is printed under the name "MyGroup".
  Message* group = r->MutableMessage(m.get(), Field(*m, "mygroup"));
  R(*group)->SetInt32(group, Field(*group, "a"), 1);
  r->SetString(m.get(), Field(*m, "ob"), "picked");
  // Extensions print their full name in brackets, which keeps them apart from ordinary fields.
  r->SetInt32(m.get(), Field(*m, "tt.ext_int"), 5);
  r->MutableMessage(m.get(), Field(*m, "tt.ext_child"));
  EXPECT_EQ(m->DebugString(),
            "r_child {\n  x: 0\n}\n"
            "r_child {\n  x: 1\n}\n"
            "MyGroup {\n  a: 1\n}\n"
            "ob: \"picked\"\n"
            "[tt.ext_int]: 5\n"
            "[tt.ext_child] {\n}\n");
}

TEST(TextPrinterTest, MapEntriesInKeyOrder) {
  // Entries are added through reflection as plain repeated messages, in scrambled order, so the
  // sorted output has to come from the printer. Each key type has its own trap in the comparison.
  std::unique_ptr<Message> m =
      text_format_testing::NewDynamicMessage(text_format_testing::Type("tt.Maps"));
  const Reflection* r = R(*m);
  // Both setters get the entry and the descriptor of its key or value, taken from the entry's own
  // type, so one helper serves maps of different types. They run before add_entry returns, which
  // keeps the references they capture to the loop's key valid.
  auto add_entry = [&](const char* map, auto set_key, auto set_value) {
    Message* entry = r->AddMessage(m.get(), Field(*m, map));
    set_key(entry, Field(*entry, "key"));
    set_value(entry, Field(*entry, "value"));
  };
  // Sorted as signed numbers: -1, 0, 3.
  for (int key : {3, -1, 0}) {
    add_entry(
        "int_map", [&](Message* e, const FieldDescriptor* f) { R(*e)->SetInt32(e, f, key); },
        [&](Message* e, const FieldDescriptor* f) { R(*e)->SetString(e, f, std::to_string(key)); });
  }
  // Bytes compare as unsigned, so "\xC3" (195) goes last; as a signed char it would be -61 and go
  // first. A prefix sorts before the longer key, "a" before "ab". The unset message value is still
  // printed, as an empty block.
  for (const char* key : {"b", "ab", "\xC3", "a"}) {
    add_entry(
        "str_map", [&](Message* e, const FieldDescriptor* f) { R(*e)->SetString(e, f, key); },
        [&](Message*, const FieldDescriptor*) {});  // value left unset
  }
  // false sorts before true, the reverse of the order of insertion.
  for (bool key : {true, false}) {
    add_entry(
        "bool_map", [&](Message* e, const FieldDescriptor* f) { R(*e)->SetBool(e, f, key); },
        [&](Message* e, const FieldDescriptor* f) { R(*e)->SetInt32(e, f, key ? 1 : 0); });
  }
  // 2^63 must come after 2. Compared as a signed 64-bit number it would be negative and come
  // first.
  for (uint64_t key : {uint64_t{1} << 63, uint64_t{2}}) {
    add_entry(
        "u64_map", [&](Message* e, const FieldDescriptor* f) { R(*e)->SetUInt64(e, f, key); },
        [&](Message*, const FieldDescriptor*) {});
  }
  // The opposite case: the signed minimum must come before 2, although its bit pattern read as
  // unsigned is 2^63. The unset integer values print as 0.
  for (int64_t key : {int64_t{2}, std::numeric_limits<int64_t>::min()}) {
    add_entry(
        "i64_map", [&](Message* e, const FieldDescriptor* f) { R(*e)->SetInt64(e, f, key); },
        [&](Message*, const FieldDescriptor*) {});
  }
  EXPECT_EQ(m->DebugString(),
            "int_map {\n  key: -1\n  value: \"-1\"\n}\n"
            "int_map {\n  key: 0\n  value: \"0\"\n}\n"
            "int_map {\n  key: 3\n  value: \"3\"\n}\n"
            "str_map {\n  key: \"a\"\n  value {\n  }\n}\n"
            "str_map {\n  key: \"ab\"\n  value {\n  }\n}\n"
            "str_map {\n  key: \"b\"\n  value {\n  }\n}\n"
            "str_map {\n  key: \"\\303\"\n  value {\n  }\n}\n"
            "bool_map {\n  key: false\n  value: 0\n}\n"
            "bool_map {\n  key: true\n  value: 1\n}\n"
            "u64_map {\n  key: 2\n  value: 0\n}\n"
            "u64_map {\n  key: 9223372036854775808\n  value: 0\n}\n"
            "i64_map {\n  key: -9223372036854775808\n  value: 0\n}\n"
            "i64_map {\n  key: 2\n  value: 0\n}\n");
}

TEST(TextPrinterTest, UnknownFields) {
  std::unique_ptr<Message> m = NewMessage("tt.Child");
  UnknownFieldSet* unknown = R(*m)->MutableUnknownFields(m.get());
  // These bytes parse as a field set: 0x08 is field 1 with a varint, and 0x01 is its value. The
  // payload is therefore shown opened, as "7 { 1: 1 }", not as a string.
  unknown->AddLengthDelimited(7, std::string("\x08\x01", 2));
  // Fixed-width unknowns print in hex, padded to their full width: eight digits here and sixteen
  // for the 64-bit field below, which tells them apart from varints.
  unknown->AddFixed32(8, 1);
  unknown->AddFixed64(9, 0xABC);
  // Not a valid field set: the first byte, 'n' or 0x6E, has 6 in its low three bits, which is no
  // wire type. The printer falls back to an escaped string.
  unknown->AddLengthDelimited(10, "not a set\x01");
  unknown->AddLengthDelimited(11, "");
  // A group prints in the same braces as an opened payload.
  unknown->AddGroup(12)->AddVarint(1, 2);
  EXPECT_EQ(m->DebugString(),
            "7 {\n"
            "  1: 1\n"
            "}\n"
            "8: 0x00000001\n"
            "9: 0x0000000000000abc\n"
            "10: \"not a set\\001\"\n"
            "11: \"\"\n"
            "12 {\n"
            "  1: 2\n"
            "}\n");
  EXPECT_EQ(m->ShortDebugString(),
            "7 { 1: 1 } 8: 0x00000001 9: 0x0000000000000abc 10: \"not a set\\001\" 11: \"\" "
            "12 { 1: 2 }");
}

// Payloads nested eleven levels deep: ten are opened, the eleventh printed
// as an escaped string.
TEST(TextPrinterTest, UnknownPayloadsAreOpenedTenLevelsDeep) {
  std::string payload("\x08\x01", 2);  // 1: 1
  for (int level = 0; level < 10; ++level) {
    // 0x0A is the tag of field 1, length-delimited. One byte is enough for the length because each
    // round adds two bytes: after ten rounds the payload is 22 bytes, well under the 128 at which
    // a varint length needs a second byte.
    payload = std::string(1, '\x0A') + static_cast<char>(payload.size()) + payload;  // 1: {...}
  }
  std::unique_ptr<Message> m = NewMessage("tt.Child");
  R(*m)->MutableUnknownFields(m.get())->AddLengthDelimited(5, payload);
  // Builds ten opened levels, "5 { 1 { 1 ...", around the innermost bytes. Those would parse as
  // "1: 1" as well, so printing them as a string shows that the depth limit decides, not the
  // content.
  std::string expected = "5";
  for (int level = 0; level < 10; ++level) expected += " { 1";
  expected += ": \"\\010\\001\"";
  for (int level = 0; level < 10; ++level) expected += " }";
  EXPECT_EQ(m->ShortDebugString(), expected);
}

TEST(TextPrinterTest, InitialIndentLevel) {
  TextFormat::Printer printer;
  // Each level is two spaces, so lines start with four, and the child's field, one level deeper,
  // with six.
  printer.set_initial_indent_level(2);
  EXPECT_EQ(Print(printer, *WorkedExample()),
            "    id: 7\n"
            "    tags: \"a\"\n"
            "    tags: \"b\"\n"
            "    child {\n"
            "      on: true\n"
            "    }\n"
            "    level: HIGH\n"
            "    weights: 0.5\n"
            "    weights: 2\n"
            "    9: 150\n");
}

TEST(TextPrinterTest, AStreamThatRefusesAChunkFailsThePrint) {
  // One chunk of ten bytes is accepted, so the print stops in the middle of the second line. What
  // was already written, "id: 7\n" plus "tags", stays in the output even though Print returns
  // false.
  io_testing::ChunkedOutput output(10, 1);
  TextFormat::Printer printer;
  EXPECT_FALSE(printer.Print(*WorkedExample(), &output));
  EXPECT_EQ(output.bytes(), "id: 7\ntags");
  // The same chunk size with room to spare: tokens split across chunk borders must join up into
  // the same text as DebugString.
  io_testing::ChunkedOutput roomy(10, 100);
  EXPECT_TRUE(printer.Print(*WorkedExample(), &roomy));
  EXPECT_EQ(roomy.bytes(), WorkedExample()->DebugString());
}

// The value holds wire bytes. Callers pass plain literals, which end at the first zero byte, so a
// payload containing one needs a std::string with an explicit length.
std::unique_ptr<Message> AnyOf(const std::string& type_url, const std::string& value) {
  std::unique_ptr<Message> holder = NewMessage("tt.AnyHolder");
  Message* any = R(*holder)->MutableMessage(holder.get(), Field(*holder, "any"));
  R(*any)->SetString(any, Field(*any, "type_url"), type_url);
  R(*any)->SetString(any, Field(*any, "value"), value);
  return holder;
}

TEST(TextPrinterTest, AnyPayloadsAreExpanded) {
  // 08 01 is field 1, "on", set to true; 10 05 is field 2, "x", set to 5.
  const std::unique_ptr<Message> holder = AnyOf("type.vandrel.com/tt.Child", "\x08\x01\x10\x05");
  EXPECT_EQ(holder->DebugString(),
            "any {\n"
            "  [type.vandrel.com/tt.Child] {\n"
            "    on: true\n"
            "    x: 5\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(holder->ShortDebugString(), "any { [type.vandrel.com/tt.Child] { on: true x: 5 } }");
  // Without the option the Any is an ordinary message.
  TextFormat::Printer plain;
  EXPECT_EQ(
      Print(plain, *holder),
      "any {\n  type_url: \"type.vandrel.com/tt.Child\"\n  value: \"\\010\\001\\020\\005\"\n}\n");
}

TEST(TextPrinterTest, AnyPayloadsThatCannotBeShownArePrintedAsFields) {
  struct Case {
    std::string type_url;
    std::string value;
    std::string warning;
  };
  // The first two fail at the type lookup, one for its type name and one for its host, although
  // tt.Child itself exists. The third gets past the lookup and fails in parsing, since 0x0A
  // announces a length-delimited field and then the bytes end.
  const Case cases[] = {
      {"type.vandrel.com/tt.Nope", "",
       "Can't print proto content: proto type type.vandrel.com/tt.Nope not found"},
      {"elsewhere.example/tt.Child", "",
       "Can't print proto content: proto type elsewhere.example/tt.Child not found"},
      {"type.vandrelprod.com/tt.Child", "\x0A",
       "type.vandrelprod.com/tt.Child: failed to parse contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_url);
    // A fresh capture per case, installed before the printing, so the single expected warning can
    // come only from this case.
    mv_testing::ScopedLogCapture capture;
    const std::unique_ptr<Message> holder = AnyOf(c.type_url, c.value);
    // Only the start is compared, because the value may follow the URL, as in the third case.
    EXPECT_THAT(holder->ShortDebugString(), HasSubstr("any { type_url: \"" + c.type_url + "\""));
    EXPECT_THAT(capture.texts(), ElementsAre(c.warning));
    EXPECT_EQ(capture.sink().lines()[0].severity, keel::LogSeverity::kWarning);
  }
  // A URL without a '/' is not expanded, and nothing is logged.
  mv_testing::ScopedLogCapture capture;
  EXPECT_EQ(AnyOf("no-slash", "")->ShortDebugString(), "any { type_url: \"no-slash\" }");
  EXPECT_TRUE(capture.texts().empty());
}

TEST(TextPrinterTest, AFinderLooksUpAnyTypes) {
  class ChildFinder : public TextFormat::Finder {
   public:
    // Answers tt.Child whatever is asked. The method is const, so the field that records the call
    // has to be mutable.
    const Descriptor* FindAnyType(const Message&, const std::string& prefix,
                                  const std::string& name) const override {
      seen = prefix + "|" + name;
      return text_format_testing::Type("tt.Child");
    }
    mutable std::string seen;
  } finder;
  TextFormat::Printer printer;
  printer.set_expand_any_payloads(true);
  printer.set_single_line_mode(true);
  // The printer is given the address of a local object, which is declared before the printer and
  // so outlives it.
  printer.SetFinder(&finder);
  // The brackets keep the URL as it stands in the message, not the name of the type the finder
  // returned.
  EXPECT_EQ(Print(printer, *AnyOf("x.y/whatever", "\x08\x01")),
            "any { [x.y/whatever] { on: true } } ");
  // The URL is split after the slash, so the prefix includes it.
  EXPECT_EQ(finder.seen, "x.y/|whatever");
}

TEST(TextPrinterTest, PrinterOptions) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  const Reflection* r = R(*m);
  r->SetString(m.get(), Field(*m, "secret"), "hunter2");
  Message* secret_child = r->MutableMessage(m.get(), Field(*m, "secret_child"));
  R(*secret_child)->SetInt32(secret_child, Field(*secret_child, "x"), 1);
  r->SetInt32(m.get(), Field(*m, "tt.ext_int"), 3);
  r->SetString(m.get(), Field(*m, "s"), "abcdefgh");
  r->SetInt32(m.get(), Field(*m, "i32"), 4);
  r->MutableUnknownFields(m.get())->AddVarint(999, 1);

  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  // With no further options set, the sensitive fields are shown in full, and so is the unknown
  // field 999.
  EXPECT_EQ(Print(printer, *m),
            "i32: 4 s: \"abcdefgh\" secret: \"hunter2\" secret_child { x: 1 } [tt.ext_int]: 3 "
            "999: 1 ");

  TextFormat::Printer numbers;
  numbers.set_single_line_mode(true);
  numbers.set_print_field_numbers(true);
  numbers.set_omit_unknown_fields(true);
  numbers.set_string_truncation_length(3);
  // Numbers replace names, also for the extension, which loses its brackets and becomes "100: 3".
  // Strings are cut to three bytes with the marker inside the quotes, numbers are not cut, and the
  // unknown 999 is gone.
  EXPECT_EQ(Print(numbers, *m),
            "1: 4 14: \"abc...<truncated>...\" 54: \"hun...<truncated>...\" 55 { 2: 1 } 100: 3 ");

  TextFormat::Printer redacting;
  redacting.set_single_line_mode(true);
  redacting.set_redact_sensitive_fields(true);
  // Sensitive fields keep their name but lose their value; a message gets "name: marker" in place
  // of a block. An unknown field keeps its number and shows just its wire kind, as nothing tells
  // whether its value is sensitive.
  EXPECT_EQ(Print(redacting, *m),
            "i32: 4 s: \"abcdefgh\" secret: [REDACTED:debug_redact] "
            "secret_child: [REDACTED:debug_redact] [tt.ext_int]: 3 "
            "999: UNKNOWN_VARINT [REDACTED:debug_redact] ");
}

TEST(TextPrinterTest, FieldsInDeclarationOrder) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  const Reflection* r = R(*m);
  // Set in an order that matches neither expected output, so the order has to come from the
  // printer.
  r->SetInt32(m.get(), Field(*m, "tt.ext_int"), 1);
  r->SetInt32(m.get(), Field(*m, "late"), 19);
  r->SetInt32(m.get(), Field(*m, "high"), 300);
  r->SetInt32(m.get(), Field(*m, "i32"), 2);
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  // By default extensions are sorted among ordinary fields by number: ext_int is 100, as the
  // output of PrinterOptions shows, and falls between late and high.
  EXPECT_EQ(Print(printer, *m), "i32: 2 late: 19 [tt.ext_int]: 1 high: 300 ");
  // Ordinary fields by declaration, then extensions.
  printer.set_fields_in_declaration_order(true);
  EXPECT_EQ(Print(printer, *m), "i32: 2 high: 300 late: 19 [tt.ext_int]: 1 ");
}

TEST(TextPrinterTest, ValuePrintersAndMessagePrinters) {
  class Shouting : public TextFormat::FastFieldValuePrinter {
   public:
    void PrintString(const std::string& value,
                     TextFormat::BaseTextGenerator* generator) const override {
      // Replaces the value only, quotes and escapes included; the field name and colon still come
      // from the printer.
      generator->Print("<" + value + ">");
    }
  };
  class Hidden : public TextFormat::MessagePrinter {
   public:
    void Print(const Message&, bool, TextFormat::BaseTextGenerator* generator) const override {
      // The space at the end belongs to the output: the printer writes the braces around this text
      // but adds no separator before the closing one.
      generator->Print(std::string_view("hidden "));
    }
  };
  std::unique_ptr<Message> m = WorkedExample();
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  // A successful registration hands the object to the printer, which deletes it.
  EXPECT_TRUE(printer.RegisterFieldValuePrinter(Field(*m, "tags"), new Shouting));
  // A field takes one value printer. The second registration is refused and ownership stays with
  // the caller, hence the delete.
  auto* second = new Shouting;
  EXPECT_FALSE(printer.RegisterFieldValuePrinter(Field(*m, "tags"), second));
  delete second;
  // Message printers are registered by type, not by field, so this one applies wherever a tt.Child
  // is printed.
  EXPECT_TRUE(printer.RegisterMessagePrinter(text_format_testing::Type("tt.Child"), new Hidden));
  EXPECT_EQ(Print(printer, *m),
            "id: 7 tags: <a> tags: <b> child { hidden } level: HIGH weights: 0.5 weights: 2 "
            "9: 150 ");
}

TEST(TextPrinterTest, PrintFieldValueToString) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  const Reflection* r = R(*m);
  r->AddInt32(m.get(), Field(*m, "r_i32"), 10);
  r->AddInt32(m.get(), Field(*m, "r_i32"), 20);
  Message* child = r->MutableMessage(m.get(), Field(*m, "child"));
  R(*child)->SetBool(child, Field(*child, "on"), true);
  R(*child)->SetInt32(child, Field(*child, "x"), 3);
  r->SetString(m.get(), Field(*m, "s"), "q\"");
  // Starts non-empty to show that the call replaces the string rather than appending to it.
  std::string text = "old";
  TextFormat::PrintFieldValueToString(*m, Field(*m, "r_i32"), 1, &text);
  EXPECT_EQ(text, "20");
  // Singular fields take -1 as the index; repeated ones take the element's position, as in the
  // call above.
  TextFormat::PrintFieldValueToString(*m, Field(*m, "s"), -1, &text);
  EXPECT_EQ(text, "\"q\\\"\"");
  // A message value prints as its contents alone, without the field name or braces.
  TextFormat::PrintFieldValueToString(*m, Field(*m, "child"), -1, &text);
  EXPECT_EQ(text, "on: true\nx: 3\n");
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  // The marker option leaves this output unchanged; the space at the end comes from single-line
  // mode.
  printer.set_insert_silent_marker(true);
  printer.PrintFieldValueToString(*m, Field(*m, "child"), -1, &text);
  EXPECT_EQ(text, "on: true x: 3 ");
}

// A message whose class has no reflection: all that can be shown is its
// wire form.
class NoReflection final : public internal::ZeroFieldsBase {
 public:
  Message* New(Arena*) const override { return new NoReflection; }
  // No descriptor and no reflection, so there are no field names or types for the printer to use.
  Metadata GetMetadata() const override { return {nullptr, nullptr}; }
};

TEST(TextPrinterTest, AMessageWithoutReflectionPrintsAsUnknownFields) {
  NoReflection m;
  // 08 96 01 is field 1 with the varint 150: the low seven bits of 0x96 give 22, and 1 << 7 adds
  // 128. 12 02 08 01 is field 2 with a two-byte payload that itself parses as "1: 1", so it is
  // shown opened.
  ASSERT_TRUE(m.ParseFromString(std::string("\x08\x96\x01\x12\x02\x08\x01", 7)));
  EXPECT_EQ(m.DebugString(), "1: 150\n2 {\n  1: 1\n}\n");
}

// Each call has its own printer and generator; the message is only read.
TEST(TextPrinterTest, DebugStringsFromManyThreadsAtOnce) {
  const std::unique_ptr<Message> m = WorkedExample();
  // The reference texts are made before any thread starts, so each thread compares with a
  // single-threaded result.
  const std::string text = m->DebugString();
  const std::string line = m->ShortDebugString();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // Captures locals by reference, which holds because the threads are joined before the test
    // returns. Mismatches go into an atomic counter and are checked once, on the main thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (m->DebugString() != text || m->ShortDebugString() != line) ++mismatches;
      }
    });
  }
  // Must come before the counter is read, and a std::thread that is destroyed while still joinable
  // ends the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TextPrinterTest, FlagsChangeNoOutput) {
  const std::string before = WorkedExample()->DebugString();
  const std::string short_before = WorkedExample()->ShortDebugString();
  // The flags are global to the process. The formats are chosen to show up if they were used: with
  // "%.1f" the weight 2 would print as "2.0".
  keel::SetFlag(&FLAGS_tessera_enable_debug_format_marker, true);
  keel::SetFlag(&FLAGS_tessera_enable_debug_text_redaction, false);
  FLAGS_format_for_double = "%.1f";
  FLAGS_format_for_float = "%e";
  FLAGS_protocol_printer_format_large_ints_as_decimal = true;
  EXPECT_EQ(WorkedExample()->DebugString(), before);
  EXPECT_EQ(WorkedExample()->ShortDebugString(), short_before);
  // Puts the flags back for later tests in this process; EXPECT_EQ does not return early, so this
  // also runs after a mismatch. The values are literals, not saved copies, so a changed default
  // has to be changed here too.
  keel::SetFlag(&FLAGS_tessera_enable_debug_format_marker, false);
  keel::SetFlag(&FLAGS_tessera_enable_debug_text_redaction, true);
  FLAGS_format_for_double = "%g";
  FLAGS_format_for_float = "%f";
  FLAGS_protocol_printer_format_large_ints_as_decimal = false;
}

}  // namespace
}  // namespace tessera
