// Print, parse, compare bytes: random messages of every compiled-in message
// type and of the test schema survive a trip through text, multi-line and
// single-line, unchanged to the byte. The same messages print alike
// through the printer's type plans and field by field.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/strings/str_cat.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/io/zero_copy_stream.h"
#include "tessera/reflection/message.h"
#include "tessera/text/chunked_output_for_testing.h"
#include "tessera/text/text_format.h"
#include "tessera/text/text_format_schema_for_testing.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace {

using text_format_testing::NewDynamicMessage;
using text_format_testing::NewMessage;

// Fill asks this of message fields, and the parse-back sweep over the compiled-in types asks it of
// each type. The printer comparison does not ask, so there such types do take part as top-level
// messages.
bool IsMessageSet(const Descriptor* type) { return type->options().message_set_wire_format(); }

// Map and weak fields exist only in messages laid out at run time.
bool HasMapField(const Descriptor* type) {
  // Looks at the type's own fields, not at those of its submessages. A weak field counts too,
  // whatever the name says.
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->is_map() || type->field(i)->options().weak()) return true;
  }
  return false;
}

// With `dynamic` false the generated class is used only where it can be: a type with a map or weak
// field gets a dynamic message either way.
std::unique_ptr<Message> NewTestMessage(const Descriptor* type, bool dynamic) {
  return dynamic || HasMapField(type) ? NewDynamicMessage(type) : NewMessage(type);
}

// Fills a message through reflection, with each choice drawn from one seeded engine. The draws
// form a single sequence, so adding, removing or reordering one changes what a given seed produces
// from there on.
class RandomFiller {
 public:
  explicit RandomFiller(uint64_t seed) : rng_(seed) {}

  // Fill and SetOne call each other: Fill picks the fields, SetOne gives one a value and comes
  // back here for a submessage, with `depth` counting the levels. Required fields may stay unset,
  // so the result can be an incomplete message.
  void Fill(Message* message, int depth) {
    const Descriptor* type = message->GetDescriptor();
    const Reflection* r = message->GetReflection();
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));
    // Extensions known to the type's own pool join the declared fields and pass through the same
    // loop, since reflection sets both in the same way.
    std::vector<const FieldDescriptor*> extensions;
    type->file()->pool()->FindAllExtensions(type, &extensions);
    fields.insert(fields.end(), extensions.begin(), extensions.end());

    for (const FieldDescriptor* field : fields) {
      if (!Chance(2)) continue;
      // The depth limit ends the recursion for types that contain themselves. The top message is
      // at depth 0 and its submessages at 1, 2 and 3; at depth 3 message fields, maps included,
      // are passed over and scalars alone remain.
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
          (depth >= 3 || IsMessageSet(field->message_type()))) {
        continue;
      }
      // Setting a second member of a oneof would drop the first, so the first member chosen keeps
      // the oneof for good.
      const OneofDescriptor* oneof = field->real_containing_oneof();
      if (oneof != nullptr && r->HasOneof(*message, oneof)) continue;
      if (field->is_map()) {
        FillMap(message, r, field, depth);
        continue;
      }
      // Gives 0 to 3 elements, so a repeated field that was chosen can still end up empty.
      const int count = field->is_repeated() ? static_cast<int>(Below(4)) : 1;
      for (int i = 0; i < count; ++i) SetOne(message, r, field, depth);
    }
  }

 private:
  // Text shows a map as its entries in key order, each with key and value;
  // so are these made.
  void FillMap(Message* message, const Reflection* r, const FieldDescriptor* field, int depth) {
    const FieldDescriptor* key = field->message_type()->map_key();
    const FieldDescriptor* value = field->message_type()->map_value();
    // A bool key has two distinct values, so such a map gets at most 2 entries, others at most 3.
    // Keys come from the index and so are distinct and ascending: 0, 1, 2, or false, true, or "a",
    // "b", "c". A repeated or unordered key would make the bytes after parsing differ from the
    // original ones.
    const int count = key->cpp_type() == FieldDescriptor::CPPTYPE_BOOL ? static_cast<int>(Below(3))
                                                                       : static_cast<int>(Below(4));
    for (int i = 0; i < count; ++i) {
      // The map is built as a list of entry messages, each then filled through its own reflection.
      Message* entry = r->AddMessage(message, field);
      const Reflection* er = entry->GetReflection();
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          er->SetInt32(entry, key, i);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          er->SetInt64(entry, key, i);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          er->SetUInt32(entry, key, static_cast<uint32_t>(i));
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          er->SetUInt64(entry, key, static_cast<uint64_t>(i));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          er->SetBool(entry, key, i == 1);
          break;
        default:
          er->SetString(entry, key, std::string(1, static_cast<char>('a' + i)));
          break;
      }
      // The value is set in each entry, without a coin toss. A message value is filled at `depth`
      // + 2, one step here and one in SetOne, so maps use up the depth limit faster than plain
      // submessages.
      SetOne(entry, er, value, depth + 1);
    }
  }

  bool Chance(uint64_t one_in) { return Below(one_in) == 0; }
  // Gives 0 to n - 1; `n` must not be 0. A plain remainder keeps the draws the same everywhere,
  // whereas the mapping of the standard distributions is left to the library.
  uint64_t Below(uint64_t n) { return rng_() % n; }

  // Integers of any width, cut down by the caller's cast. Half the draws sit at the edges: 0 to 2,
  // or the top of the range, where ~0 - 1 becomes -2 as a signed number and 4294967294 as a
  // uint32.
  uint64_t Bits() {
    switch (Below(4)) {
      case 0:
        return Below(3);
      case 1:
        return ~uint64_t{0} - Below(3);
      case 2:
        return Below(1000);
      default:
        return rng_();
    }
  }

  // Random bits read as a double reach tiny, huge and subnormal values alike. The replacements
  // below run in order and the last one wins, so an infinity displaces a negative zero.
  double Double() {
    for (;;) {
      const uint64_t bits = rng_();
      double value;
      std::memcpy(&value, &bits, sizeof(value));
      // A short binary fraction: 5 with exponent -3 gives 0.625.
      if (Chance(8))
        value = std::ldexp(static_cast<double>(Below(1000)), -static_cast<int>(Below(8)));
      // Negative zero equals zero under ==, but its bytes differ, so a text that lost the sign
      // would fail the byte comparison.
      if (Chance(16)) value = -0.0;
      if (Chance(16)) value = Chance(2) ? HUGE_VAL : -HUGE_VAL;
      // NaN is drawn again, because the printer writes each NaN as "nan" and its sign and payload
      // bits could not come back from that.
      if (!std::isnan(value)) return value;
    }
  }

  // Joins 0 to 11 pieces, so empty strings occur too.
  std::string Text(bool utf8) {
    std::string text;
    const int size = static_cast<int>(Below(12));
    for (int i = 0; i < size; ++i) {
      if (utf8) {
        // Whole characters of one to four bytes, so that any sequence of them is valid UTF-8.
        // Quotes, backslashes and line breaks need escaping, while "#" and braces would mean
        // something to the parser outside a quoted value.
        static const char* const kPieces[] = {"a",
                                              "Z",
                                              " ",
                                              "\"",
                                              "'",
                                              "\\",
                                              "\t",
                                              "\n",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              "#",
                                              "{",
                                              "}"};
        text += kPieces[Below(std::size(kPieces))];
      } else {
        text.push_back(static_cast<char>(Below(256)));
      }
    }
    return text;
  }

  // Appends to a repeated field and overwrites a singular one. FillMap also calls this for the
  // value of an entry.
  void SetOne(Message* message, const Reflection* r, const FieldDescriptor* field, int depth) {
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = static_cast<int32_t>(Bits());
        repeated ? r->AddInt32(message, field, v) : r->SetInt32(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = static_cast<int64_t>(Bits());
        repeated ? r->AddInt64(message, field, v) : r->SetInt64(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(Bits());
        repeated ? r->AddUInt32(message, field, v) : r->SetUInt32(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = Bits();
        repeated ? r->AddUInt64(message, field, v) : r->SetUInt64(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = Double();
        repeated ? r->AddDouble(message, field, v) : r->SetDouble(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        float v = static_cast<float>(Double());
        if (std::isnan(v)) v = 1.5f;
        repeated ? r->AddFloat(message, field, v) : r->SetFloat(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = Chance(2);
        repeated ? r->AddBool(message, field, v) : r->SetBool(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const EnumDescriptor* e = field->enum_type();
        // Picks by position and then takes the number, since the numbers of an enum may have gaps.
        int v =
            e->value(static_cast<int>(Below(static_cast<uint64_t>(e->value_count()))))->number();
        // An open enum also keeps numbers it does not name.
        if (!field->legacy_enum_field_treated_as_closed() && Chance(4))
          v = 1000 + static_cast<int>(Below(5));
        // The calls that take a plain number are needed here: a number without a name has no value
        // descriptor to pass.
        repeated ? r->AddEnumValue(message, field, v) : r->SetEnumValue(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // Strings and bytes share this C++ type, but only strings have to be UTF-8; bytes fields
        // get arbitrary bytes, zero included.
        std::string v = Text(field->type() == FieldDescriptor::TYPE_STRING);
        repeated ? r->AddString(message, field, std::move(v))
                 : r->SetString(message, field, std::move(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // The submessage is present from here on, even if Fill then sets nothing in it, so empty
        // submessages are tested as well.
        Message* sub = repeated ? r->AddMessage(message, field) : r->MutableMessage(message, field);
        Fill(sub, depth + 1);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Prints `message` both ways, parses each text back into a generated and a
// dynamic message of its type, and compares the bytes.
void ExpectRoundTrip(const Message& message) {
  const std::string bytes = message.SerializeAsString();
  TextFormat::Parser parser;
  // Fill leaves required fields out at random, and a strict parser would refuse those texts.
  parser.AllowPartialMessage(true);
  for (const std::string& text : {message.DebugString(), message.ShortDebugString()}) {
    std::unique_ptr<Message> backs[] = {NewTestMessage(message.GetDescriptor(), false),
                                        NewTestMessage(message.GetDescriptor(), true)};
    for (std::unique_ptr<Message>& back : backs) {
      ASSERT_TRUE(parser.ParseFromString(text, back.get())) << text;
      // Bytes are compared instead of fields, so presence and the sign of a zero count as well.
      ASSERT_EQ(back->SerializeAsString(), bytes) << text;
    }
  }
}

// Every message type of a file, nested ones included.
// (Map entries only as parts of their maps: text always shows an entry's key
// and value.)
void CollectTypes(const Descriptor* type, std::vector<const Descriptor*>* out) {
  if (!type->options().map_entry()) out->push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) CollectTypes(type->nested_type(i), out);
}

std::vector<const Descriptor*> CompiledInTypes() {
  std::vector<const Descriptor*> types;
  for (const internal::DescriptorTable* table : internal::RegisteredDescriptorTables()) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(table->filename);
    // A fatal assertion cannot be used in a function that returns a value, so a missing file is
    // reported and then skipped.
    EXPECT_NE(file, nullptr) << table->filename;
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i)
      CollectTypes(file->message_type(i), &types);
  }
  return types;
}

using io_testing::ChunkedOutput;

// Prints `message` with the stock printer, which walks the type plans, and
// with one whose default value printer was set (to the stock one: it walks
// field by field), in each layout and through streams of small chunks and
// streams that refuse one; the texts, and what reached the streams, agree.
void ExpectPlansPrintAsFieldByField(const Message& message) {
  // Layout 0 is multi-line, 1 is single-line, and 2 is multi-line starting three indent levels in.
  for (int layout = 0; layout < 3; ++layout) {
    SCOPED_TRACE(layout);
    TextFormat::Printer planned;
    TextFormat::Printer by_field;
    by_field.SetDefaultFieldValuePrinter(new TextFormat::Printer::DebugStringFieldValuePrinter);
    for (TextFormat::Printer* printer : {&planned, &by_field}) {
      printer->set_expand_any_payloads(true);
      printer->set_single_line_mode(layout == 1);
      printer->set_initial_indent_level(layout == 2 ? 3 : 0);
    }
    std::string planned_text;
    std::string by_field_text;
    ASSERT_TRUE(planned.PrintToString(message, &planned_text));
    ASSERT_TRUE(by_field.PrintToString(message, &by_field_text));
    ASSERT_EQ(planned_text, by_field_text);
    // Nine pairs of streams for each layout. Chunks of one byte put a boundary inside every longer
    // token.
    for (const int chunk_size : {1, 5, 64}) {
      for (const int chunks : {3, 40, 100000}) {
        ChunkedOutput a(chunk_size, chunks);
        ChunkedOutput b(chunk_size, chunks);
        // The results have to agree, not to be true: when a stream refuses a chunk, both printers
        // must report the same and have written the same bytes up to there.
        EXPECT_EQ(planned.Print(message, &a), by_field.Print(message, &b));
        ASSERT_EQ(a.bytes(), b.bytes()) << chunk_size << " " << chunks;
      }
    }
  }
}

TEST(TextRoundTripTest, RandomMessagesOfEveryCompiledInType) {
  const std::vector<const Descriptor*> types = CompiledInTypes();
  // Guards against an empty or shrunken registry, with which the loop would pass without testing
  // much.
  ASSERT_GT(types.size(), 200u);
  int checked = 0;
  for (const Descriptor* type : types) {
    if (IsMessageSet(type)) continue;
    SCOPED_TRACE(type->full_name());
    for (uint64_t seed = 0; seed < 8; ++seed) {
      // `checked` serves as the type's index, so types get different messages: seed 2 of index 5
      // gives 2 * 7919 + 5 = 15843.
      RandomFiller filler(seed * 7919 + static_cast<uint64_t>(checked));
      // Generated and dynamic messages alike.
      std::unique_ptr<Message> message = NewTestMessage(type, seed % 2 == 1);
      filler.Fill(message.get(), 0);
      ExpectRoundTrip(*message);
      // A fatal assertion leaves only the helper it stands in, so the test has to stop by itself.
      if (HasFatalFailure()) return;
    }
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

TEST(TextRoundTripTest, RandomMessagesOfTheTestSchema) {
  for (const char* name :
       {"tt.Kitchen", "tt.Maps", "tt.Weak", "tt.Sample", "tt.Req", "tt3.Open", "tt.AnyHolder"}) {
    SCOPED_TRACE(name);
    const Descriptor* type = text_format_testing::Type(name);
    for (uint64_t seed = 0; seed < 200; ++seed) {
      RandomFiller filler(seed);
      std::unique_ptr<Message> message = NewTestMessage(type, seed % 2 == 1);
      filler.Fill(message.get(), 0);
      ExpectRoundTrip(*message);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(TextRoundTripTest, PlansPrintAsFieldByField) {
  std::vector<const Descriptor*> types = CompiledInTypes();
  for (const char* name :
       {"tt.Kitchen", "tt.Maps", "tt.Weak", "tt.Sample", "tt.Req", "tt3.Open", "tt.AnyHolder"}) {
    types.push_back(text_format_testing::Type(name));
  }
  uint64_t seed = 0;
  for (const Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    // `seed` runs on across types, so no two messages here share one: the third type gets 16 to
    // 23.
    for (int i = 0; i < 8; ++i, ++seed) {
      RandomFiller filler(seed);
      std::unique_ptr<Message> message = NewTestMessage(type, i % 2 == 1);
      filler.Fill(message.get(), 0);
      // True for i = 2 and 6. The length-delimited bytes begin like a message (field 1 = 1, field
      // 4 = 97) but then hit "n", 0x6E, whose wire type 6 does not exist. Unknown fields are added
      // in this test, where the text is not parsed back.
      if (i % 4 == 2) {
        UnknownFieldSet* unknown = message->GetReflection()->MutableUnknownFields(message.get());
        unknown->AddVarint(90001, seed);
        unknown->AddLengthDelimited(90002, "\x08\x01 and text");
      }
      ExpectPlansPrintAsFieldByField(*message);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tessera
