// The reflection-driven wire format on dynamic messages: both encodings of
// repeated scalars, closed enums diverted to unknown fields, maps (closed
// enum values, deterministic order), MessageSet items, UTF-8 checks, the
// limits, and the MessageSet form of unknown records.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/log/check.h"
#include "protos/testing/reflection_test.pb.h"
#include "protos/testing/reflection_test3.pb.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/map_field.h"
#include "tessera/reflection/reflection.h"
#include "tessera/reflection/reflection_test_util.h"
#include "tessera/wire/unknown_field_set.h"
#include "testing/counting_allocator.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes ints so that bytes above 0x7F can be written without casts at every call, and appends one
// by one so that zero bytes are kept. A string literal passed as a C string would end at the first
// zero.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Every message made by New comes from a prototype that the fixture's factory builds, even for
// types that also have a generated class. So TestAll::descriptor() gives a dynamic TestAll here,
// and generated objects appear only where a test constructs them directly.
class DynamicTest : public ::testing::Test {
 protected:
  // Looks the name up in the test pool, for types reached without a generated class. The check is
  // an EXPECT because gtest's ASSERT macros can only be used in functions that return void.
  std::unique_ptr<Message> NewDynamic(const char* name) {
    const Descriptor* type = testing::DynamicTestPool().FindMessageTypeByName(name);
    EXPECT_NE(type, nullptr) << name;
    return New(type);
  }
  std::unique_ptr<Message> New(const Descriptor* type) {
    return std::unique_ptr<Message>(factory_.GetPrototype(type)->New());
  }
  std::unique_ptr<Message> NewAll() { return New(tessera_unittest::TestAll::descriptor()); }
  // Resolves the name in the message's own descriptor, so it works equally for sub-messages, map
  // holders and generated objects. The name is added to the failure text because the caller's line
  // is not reported.
  static const FieldDescriptor* F(const Message& m, const char* name) {
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // Serializes through the low-level stream rather than SerializeAsString, so that each test can
  // choose deterministic output.
  static std::string Write(const Message& m, bool deterministic = false) {
    std::string out;
    {
      // The result is dropped on purpose: the call is made for the sizes it caches, which the
      // write pass needs for the length prefixes of nested messages. It must therefore come before
      // _InternalSerialize.
      m.ByteSizeLong();
      io::StringOutputStream stream(&out);
      uint8_t* target;
      // The constructor sets target to the place where writing starts, which is why target is
      // declared without a value.
      io::EpsCopyOutputStream eps(&stream, deterministic, &target);
      target = m._InternalSerialize(target, &eps);
      // Trim flushes what is still buffered and gives back the unused tail. Without it the string
      // could lack its last bytes or carry extra ones.
      eps.Trim(target);
    }
    return out;
  }

  // Holds the prototypes that the messages were created from, so it must outlive them. Messages
  // held by locals of a test body are gone before the fixture's members are destroyed.
  DynamicMessageFactory factory_;
};

TEST_F(DynamicTest, RepeatedScalarsAcceptBothEncodings) {
  auto m = NewAll();
  // Field 31 packed [1, 2], then one unpacked 3, then packed [4].
  ASSERT_TRUE(m->ParseFromString(B({0xFA, 0x01, 2, 1, 2, 0xF8, 0x01, 3, 0xFA, 0x01, 1, 4})));
  // This reflection is also used on p below. That is valid because both messages have the same
  // type and come from the same factory.
  const Reflection* r = m->GetReflection();
  EXPECT_THAT(r->GetRepeatedField<int32_t>(*m, F(*m, "repeated_int32")), ElementsAre(1, 2, 3, 4));
  // A packed field reads single values too.
  auto p = NewAll();
  // 0xE8 0x03 is the varint 488, that is field 61 with wire type 0: two separate records holding 7
  // and 8.
  ASSERT_TRUE(p->ParseFromString(B({0xE8, 0x03, 7, 0xE8, 0x03, 8})));
  EXPECT_THAT(r->GetRepeatedField<int32_t>(*p, F(*p, "packed_int32")), ElementsAre(7, 8));
  // Writing follows the field's declaration, not the form it was read in: the tag is now 490
  // (field 61, wire type 2), followed by one length of 2 and both values.
  EXPECT_EQ(Write(*p), B({0xEA, 0x03, 2, 7, 8}));
}

TEST_F(DynamicTest, WrongWireTypeOfASingularFieldIsKeptUnknown) {
  auto m = NewAll();
  ASSERT_TRUE(m->ParseFromString(B({0x0A, 1, 0x55})));  // field 1 (int32) as bytes
  const Reflection* r = m->GetReflection();
  EXPECT_FALSE(r->HasField(*m, F(*m, "optional_int32")));
  ASSERT_EQ(r->GetUnknownFields(*m).field_count(), 1);
  EXPECT_EQ(r->GetUnknownFields(*m).field(0).type(), UnknownField::TYPE_LENGTH_DELIMITED);
  // The record survives a round trip byte for byte, although the field number is declared with
  // another type.
  EXPECT_EQ(Write(*m), B({0x0A, 1, 0x55}));
}

TEST_F(DynamicTest, PackedClosedEnumDivertsUndeclaredValues) {
  auto m = NewAll();
  // 0x92 0x04 is 530, field 66 with wire type 2. The run holds the three values 1, 99 and 2, of
  // which 99 is not declared.
  ASSERT_TRUE(m->ParseFromString(B({0x92, 0x04, 3, 1, 99, 2})));  // field 66
  const Reflection* r = m->GetReflection();
  // Enum elements are read as int32_t. The declared values keep their order, and the gap left by
  // 99 closes up.
  EXPECT_THAT(r->GetRepeatedField<int32_t>(*m, F(*m, "packed_enum")), ElementsAre(1, 2));
  const UnknownFieldSet& unknown = r->GetUnknownFields(*m);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 66u);
  // The diverted value becomes a plain varint record under the field's number, not a
  // length-delimited one, even though it arrived inside a packed run.
  EXPECT_EQ(unknown.field(0).varint(), 99u);
  // A singular closed enum does the same.
  auto s = NewAll();
  ASSERT_TRUE(s->ParseFromString(B({0xA8, 0x01, 3})));  // field 21 = 3
  EXPECT_FALSE(r->HasField(*s, F(*s, "optional_enum")));
  EXPECT_EQ(r->GetUnknownFields(*s).field_count(), 1);
}

TEST_F(DynamicTest, MapEntryWithAnUndeclaredClosedEnumGoesToUnknownFields) {
  auto m = NewDynamic("tessera_dynamic.Maps");
  const FieldDescriptor* map = F(*m, "bool_color");
  // Entries {true: 2} and {false: 3 (undeclared)}.
  const std::string good = B({0x22, 4, 0x08, 1, 0x10, 2});
  // 0x22 is field 4 with wire type 2, and 4 is the entry's length. Inside, 0x08 introduces the key
  // and 0x10 the value.
  const std::string bad = B({0x22, 4, 0x08, 0, 0x10, 3});
  ASSERT_TRUE(m->ParseFromString(good + bad));
  const Reflection* r = m->GetReflection();
  EXPECT_EQ(r->FieldSize(*m, map), 1);
  MapKey key;
  key.SetBoolValue(false);
  MapValueConstRef value;
  // The key itself was well formed, but an undeclared value rejects the whole entry, so the key
  // must not turn up in the map with some default value.
  EXPECT_FALSE(r->LookupMapValue(*m, map, key, &value));
  key.SetBoolValue(true);
  ASSERT_TRUE(r->LookupMapValue(*m, map, key, &value));
  EXPECT_EQ(value.GetEnumValue(), 2);
  const UnknownFieldSet& unknown = r->GetUnknownFields(*m);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 4u);
  // substr(2) drops the tag and the length byte, leaving 08 00 10 03. The unknown record keeps the
  // complete entry, key included, so nothing is lost when it is written again.
  EXPECT_EQ(unknown.field(0).length_delimited(), bad.substr(2));
}

TEST_F(DynamicTest, DeterministicMapOrder) {
  auto m = NewDynamic("tessera_dynamic.Maps");
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* strings = F(*m, "string_string");
  // The keys are added out of order, so that a writer which merely kept insertion order would
  // fail. "a" and "ab" also check that a prefix sorts first.
  for (const char* k : {"b", "a", "ab"}) {
    // AddMessage appends an entry to the repeated form of the map field, without going through the
    // map view. Only the key is set; the value keeps its default.
    Message* entry = r->AddMessage(m.get(), strings);
    entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(), k);
  }
  const FieldDescriptor* ints = F(*m, "int32_int32");
  for (int k : {3, -1}) {
    Message* entry = r->AddMessage(m.get(), ints);
    entry->GetReflection()->SetInt32(entry, entry->GetDescriptor()->map_key(), k);
  }
  const FieldDescriptor* bools = F(*m, "bool_color");
  for (bool k : {true, false}) {
    Message* entry = r->AddMessage(m.get(), bools);
    entry->GetReflection()->SetBool(entry, entry->GetDescriptor()->map_key(), k);
  }
  // Compares the positions of the entries in the output instead of the whole output, so the order
  // between different map fields is not tested here.
  auto check = [&](const std::string& bytes) {
    // The entry belongs to field 2 and has 5 bytes: 0A 01 'a' for the key and 12 00 for the empty
    // value, which is written although it was never set.
    const size_t a = bytes.find(B({0x12, 5, 0x0A, 1, 'a', 0x12, 0}));
    const size_t ab = bytes.find(B({0x12, 6, 0x0A, 2, 'a', 'b'}));
    const size_t b = bytes.find(B({0x12, 5, 0x0A, 1, 'b', 0x12, 0}));
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(ab, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, ab);
    EXPECT_LT(ab, b);
    // A negative int32 key is sign-extended to a ten-byte varint. With its tag that makes 11
    // bytes, and the two bytes of the value bring the entry to 13. It must come before 3, so keys
    // are compared as signed numbers, not by their encoded bytes.
    const size_t minus_one = bytes.find(B({0x0A, 13, 0x08, 0xFF}));
    const size_t three = bytes.find(B({0x0A, 4, 0x08, 3}));
    ASSERT_NE(minus_one, std::string::npos);
    EXPECT_LT(minus_one, three);
    // For bool keys false sorts before true, the reverse of the order in which they were added.
    EXPECT_LT(bytes.find(B({0x22, 4, 0x08, 0})), bytes.find(B({0x22, 4, 0x08, 1})));
  };
  check(Write(*m, true));  // entries in repeated form, sorted
  // The same through the map view.
  auto via_map = NewDynamic("tessera_dynamic.Maps");
  // Parsing the bytes gives a second message with the same entries, on which the map view can be
  // made current before writing again.
  ASSERT_TRUE(via_map->ParseFromString(Write(*m, true)));
  EXPECT_EQ(r->MapSize(*via_map, strings), 3);  // the map view is current now
  check(Write(*via_map, true));
}

TEST_F(DynamicTest, DuplicateKeysInRepeatedFormAreAllWrittenInOrder) {
  auto m = NewDynamic("tessera_dynamic.Maps");
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* ints = F(*m, "int32_int32");
  for (int v : {5, 6}) {
    // Both entries get key 1. The repeated form does not look for duplicates, so they stay two
    // separate entries.
    Message* entry = r->AddMessage(m.get(), ints);
    const Descriptor* d = entry->GetDescriptor();
    entry->GetReflection()->SetInt32(entry, d->map_key(), 1);
    entry->GetReflection()->SetInt32(entry, d->map_value(), v);
  }
  // Sorting leaves entries with equal keys in the order they were added. This matters because a
  // reader keeps the last one: swapping them would change the value read back from 6 to 5.
  EXPECT_EQ(Write(*m, true), B({0x0A, 4, 0x08, 1, 0x10, 5, 0x0A, 4, 0x08, 1, 0x10, 6}));
  // Read back as a map, the later value wins.
  auto parsed = NewDynamic("tessera_dynamic.Maps");
  ASSERT_TRUE(parsed->ParseFromString(Write(*m)));
  EXPECT_EQ(r->MapSize(*parsed, ints), 1);
  MapKey key;
  key.SetInt32Value(1);
  MapValueConstRef value;
  ASSERT_TRUE(r->LookupMapValue(*parsed, ints, key, &value));
  EXPECT_EQ(value.GetInt32Value(), 6);
}

TEST_F(DynamicTest, MapEntryWritesBothFieldsEvenWhenUnset) {
  auto m = NewDynamic("tessera_dynamic.Maps");
  const Reflection* r = m->GetReflection();
  r->AddMessage(m.get(), F(*m, "int32_int32"));
  // The entry has length 4, with key 0 and value 0 both spelled out, where an ordinary message
  // would leave unset fields out.
  EXPECT_EQ(Write(*m), B({0x0A, 4, 0x08, 0, 0x10, 0}));
}

TEST_F(DynamicTest, PackedWritesItsLengthAndNothingWhenEmpty) {
  auto m = NewAll();
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* packed = F(*m, "packed_int32");
  // An empty packed field leaves no tag and no zero length behind.
  EXPECT_EQ(Write(*m), "");
  for (int v : {1, 300, -1}) r->AddInt32(m.get(), packed, v);
  // The length is 13: one byte for 1, two for 300 (AC 02) and ten for -1, which is sign-extended
  // to 64 bits.
  EXPECT_EQ(Write(*m), B({0xEA, 0x03, 13, 0x01, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0x01}));
}

TEST_F(DynamicTest, InvalidUtf8FailsTheParseWithItsLine) {
  // In a fresh process: the line is rate-limited process-wide.
  if (mv_testing::ChildSwitch() != "fresh") {
    // The parent only starts the child and checks its exit code. The child runs this same test
    // with the switch set, skips this branch and does the real work below.
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("fresh");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    return;
  }
  auto m = New(tessera_unittest3::Implicit::descriptor());
  mv_testing::ScopedLogCapture capture;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The record is field
  // 3 with length 2.
  EXPECT_FALSE(m->ParseFromString(B({0x1A, 2, 0xC3, 0x28})));
  // An ASSERT, because back() on an empty list is undefined.
  ASSERT_FALSE(capture.texts().empty());
  EXPECT_THAT(capture.texts().back(),
              HasSubstr("String field 'tessera_unittest3.Implicit.s' contains invalid UTF-8 "
                        "data when parsing"));
  // Bytes are not checked.
  EXPECT_TRUE(m->ParseFromString(B({0x22, 2, 0xC3, 0x28})));
}

TEST_F(DynamicTest, InvalidUtf8IsLoggedAndWrittenWhenSerialized) {
  // The line is rate-limited per process: a fresh one writes it.
  if (mv_testing::ChildSwitch() != "write") {
    // Here the parent checks the log line itself, by reading what the child wrote to stderr.
    const auto result = mv_testing::RerunThisTest("write");
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_THAT(result.stderr_text,
                HasSubstr("String field 'tessera_unittest3.Implicit.s' contains invalid UTF-8 "
                          "data when serializing"));
    return;
  }
  auto m = New(tessera_unittest3::Implicit::descriptor());
  // The setter takes the invalid bytes as they are, so the check under test is the one made on
  // serialization.
  m->GetReflection()->SetString(m.get(), F(*m, "s"), B({0xC3, 0x28}));
  const std::string bytes = Write(*m);
  // The child reports through its exit code: 0 only if the invalid bytes were written unchanged.
  // Logging the problem neither drops nor alters the field.
  std::exit(bytes == B({0x1A, 2, 0xC3, 0x28}) ? 0 : 1);
}

TEST_F(DynamicTest, LimitsFailTheParse) {
  // The varint F0 FF FF FF 07 in the first input is 0x7FFFFFF0, just one above the limit, so the
  // length itself must be refused, not merely found longer than the input.
  auto m = NewAll();
  // A length above 0x7fffffef.
  EXPECT_FALSE(m->ParseFromString(B({0x72, 0xF0, 0xFF, 0xFF, 0xFF, 0x07})));
  // A mismatched end tag: group 16 closed by 17's end tag.
  EXPECT_FALSE(m->ParseFromString(B({0x83, 0x01, 0x8C, 0x01})));
  // 0x83 0x01 is 131, the start tag of group 16, and 0x84 0x01 is 132, its end tag. With the
  // matching end tag the same empty group parses.
  EXPECT_TRUE(m->ParseFromString(B({0x83, 0x01, 0x84, 0x01})));
  // Depth: 100 nested messages parse, 101 do not.
  auto nest = [](int levels) {
    std::string inner;
    // Builds from the inside out, because each length prefix needs the finished size of what it
    // encloses. nest(1) is 0A 00 and nest(2) is 0A 02 0A 00.
    for (int i = 0; i < levels; ++i) {
      std::string outer = B({0x0A});
      std::string length;
      size_t n = inner.size();
      // A do loop, so that size 0 still yields one length byte. Sizes above 127 need more: 128
      // gives 0x80 with the continuation bit set, then 0x01.
      do {
        length.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        n >>= 7;
      } while (n != 0);
      inner = outer + length + inner;
    }
    return inner;
  };
  auto rec = New(tessera_unittest::Recursive::descriptor());
  // Both inputs are well formed and differ by a single level, so only the depth limit can explain
  // the different results.
  EXPECT_TRUE(rec->ParseFromString(nest(100)));
  EXPECT_FALSE(rec->ParseFromString(nest(101)));
}

TEST_F(DynamicTest, MessageSetItemsInEitherOrder) {
  auto set = NewDynamic("tessera_dynamic.MessageSetLike");
  const FieldDescriptor* item =
      testing::DynamicTestPool().FindExtensionByName("tessera_dynamic.MessageSetItemA.item");
  ASSERT_NE(item, nullptr);
  // The parse can only resolve the item if the extension is found by number. Checking the pool,
  // the reflection and the declared range separately shows which one is at fault if the parse
  // below fails.
  EXPECT_EQ(testing::DynamicTestPool().FindExtensionByNumber(set->GetDescriptor(), 1547769), item);
  EXPECT_EQ(set->GetReflection()->FindKnownExtensionByNumber(1547769), item);
  EXPECT_TRUE(set->GetDescriptor()->IsExtensionNumber(1547769));
  // 1547769 = 0xF9 0xBB 0x5E; the message is {15: 7}.
  const std::string id = B({0x10, 0xF9, 0xBB, 0x5E});
  // 0x1A is field 3 of the item, the message bytes. Their content 78 07 is field 15 with value 7.
  const std::string payload = B({0x1A, 2, 0x78, 7});
  // 0x0B and 0x0C are the start and end tags of group 1, which encloses each item.
  ASSERT_TRUE(set->ParseFromString(B({0x0B}) + id + payload + B({0x0C})));
  const std::string type_first = Write(*set);
  auto other = NewDynamic("tessera_dynamic.MessageSetLike");
  // With the payload first, the parser meets the bytes before it knows their type, and can only
  // interpret them once the type id has arrived.
  ASSERT_TRUE(other->ParseFromString(B({0x0B}) + payload + id + B({0x0C})));
  // The order of the input is not remembered: the type id is written first in both cases.
  EXPECT_EQ(Write(*other), type_first);
  EXPECT_EQ(type_first, B({0x0B}) + id + payload + B({0x0C}));
  const Message& sub = set->GetReflection()->GetMessage(*set, item);
  std::vector<const FieldDescriptor*> listed;
  // The item counts as a set extension field, so ListFields reports it like any other field.
  set->GetReflection()->ListFields(*set, &listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], item);
  EXPECT_EQ(sub.GetDescriptor()->full_name(), "tessera_dynamic.MessageSetItemA");
  std::string sub_bytes;
  sub.AppendPartialToString(&sub_bytes);
  EXPECT_EQ(sub_bytes, B({0x78, 7}));
  EXPECT_EQ(sub.GetReflection()->GetInt32(sub, sub.GetDescriptor()->FindFieldByNumber(15)), 7);
  // A type id of 0 fails; an unknown one is kept and written back as an item.
  EXPECT_FALSE(other->ParseFromString(B({0x0B, 0x10, 0x00}) + payload + B({0x0C})));
  auto unknown = NewDynamic("tessera_dynamic.MessageSetLike");
  // 0x99 0x01 is type id 153, for which no extension is known.
  const std::string strange = B({0x0B, 0x10, 0x99, 0x01}) + payload + B({0x0C});
  ASSERT_TRUE(unknown->ParseFromString(strange));
  EXPECT_EQ(unknown->GetReflection()->GetUnknownFields(*unknown).field_count(), 1);
  EXPECT_EQ(Write(*unknown), strange);
  // Unknown records of other kinds are neither written nor counted.
  unknown->GetReflection()->MutableUnknownFields(unknown.get())->AddVarint(5, 1);
  EXPECT_EQ(Write(*unknown), strange);
  // Size and output must leave out the same records, since callers size their buffers from
  // ByteSizeLong.
  EXPECT_EQ(unknown->ByteSizeLong(), strange.size());
}

TEST_F(DynamicTest, UnknownRecordsBeyondTheFieldNumberRangeAreNotWrittenAsFields) {
  auto m = NewAll();
  UnknownFieldSet* unknown = m->GetReflection()->MutableUnknownFields(m.get());
  // The largest field number is 2^29 - 1. A tag shifts the number left by three bits, so 2^29
  // would become 2^32 and no longer fit in 32 bits.
  unknown->AddLengthDelimited(1u << 29)->assign("x");
  unknown->AddVarint(1, 2);
  mv_testing::ScopedLogCapture capture;
  // Only the oversized record is left out. The varint record after it is still written, as 08 02.
  EXPECT_EQ(Write(*m), B({0x08, 2}));
  EXPECT_EQ(m->ByteSizeLong(), 2u);
  EXPECT_FALSE(capture.texts().empty());
}

TEST_F(DynamicTest, SizingAndWritingAllocateNothingOnceWarm) {
  tessera_unittest::TestAll source;
  // These strings are longer than the buffer that common string implementations keep inside the
  // object, so any copy made while sizing or writing would show up as an allocation.
  source.set_optional_string(std::string(40, 's'));
  source.mutable_optional_message()->set_text(std::string(30, 't'));
  for (int i = 0; i < 20; ++i) {
    tessera_unittest::Sub* sub = source.add_repeated_message();
    sub->set_value(i);
    sub->add_numbers(i * 1000);
    source.add_repeated_string(std::string(static_cast<size_t>(i), 'r'));
  }
  source.add_repeated_int32(-1);
  const std::string bytes = source.SerializeAsString();
  std::unique_ptr<Message> m = NewAll();
  ASSERT_TRUE(m->ParseFromString(bytes));
  // The buffer is allocated up front, so that the counted loop only writes into existing memory.
  std::string out(bytes.size(), '\0');
  ASSERT_TRUE(m->SerializeToArray(out.data(), static_cast<int>(out.size())));  // warms up
  mv_testing::AllocationCounter counter;
  for (int i = 0; i < 3; ++i) {
    // The dynamic message must also agree on the size with the generated one that produced the
    // bytes.
    EXPECT_EQ(m->ByteSizeLong(), bytes.size());
    ASSERT_TRUE(m->SerializeToArray(out.data(), static_cast<int>(out.size())));
  }
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_EQ(out, bytes);
}

TEST_F(DynamicTest, InitializationErrorsNameThePathOfEachMissingField) {
  using tessera_unittest::Required;
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "generated");
    // release() gives the first branch a plain Message pointer, to which the Required pointer of
    // the other branch converts. A unique_ptr in one branch and a raw pointer in the other would
    // have no common type.
    std::unique_ptr<Message> m(dynamic ? New(Required::descriptor()).release() : new Required);
    const Reflection* r = m->GetReflection();
    EXPECT_FALSE(m->IsInitialized());
    // Creating the child without filling it is enough to make its own required field count as
    // missing.
    r->MutableMessage(m.get(), F(*m, "child"));
    Message* last = nullptr;
    for (int i = 0; i < 3; ++i) {
      last = r->AddMessage(m.get(), F(*m, "items"));
      // Items 0 and 1 are complete and the third is not, so the error must carry the index 2.
      // After the loop, last still points to that item and is used again below.
      if (i != 2) last->GetReflection()->SetInt32(last, F(*last, "a"), i);
    }
    std::vector<std::string> errors;
    m->FindInitializationErrors(&errors);
    EXPECT_THAT(errors, ElementsAre("a", "child.a", "items[2].a"));
    EXPECT_FALSE(m->IsInitialized());

    std::string partial;
    // The partial form skips the check for required fields, which gives input that is valid on the
    // wire but incomplete.
    ASSERT_TRUE(m->AppendPartialToString(&partial));
    // New() on the message gives another of the same kind, so the parse is tested on a dynamic
    // message in one round and on a generated one in the other.
    std::unique_ptr<Message> parsed(m->New());
    {
      mv_testing::ScopedLogCapture capture;
      EXPECT_FALSE(parsed->ParseFromString(partial));
      ASSERT_FALSE(capture.texts().empty());
      EXPECT_THAT(capture.texts().back(),
                  HasSubstr("Can't parse message of type \"tessera_unittest.Required\" because it "
                            "is missing required fields: a, child.a, items[2].a"));
    }
    EXPECT_TRUE(parsed->ParsePartialFromString(partial));

    r->SetInt32(m.get(), F(*m, "a"), 1);
    // The child already exists, so this returns it instead of adding a new one.
    Message* child = r->MutableMessage(m.get(), F(*m, "child"));
    child->GetReflection()->SetInt32(child, F(*child, "a"), 2);
    last->GetReflection()->SetInt32(last, F(*last, "a"), 3);
    errors.clear();
    m->FindInitializationErrors(&errors);
    EXPECT_THAT(errors, ElementsAre());
    EXPECT_TRUE(m->IsInitialized());
  }
  // Inside an extension the name is the extension's full name in brackets.
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "generated");
    std::unique_ptr<Message> m(dynamic ? NewAll().release() : new tessera_unittest::TestAll);
    const FieldDescriptor* ext =
        DescriptorPool::generated_pool()->FindExtensionByName("tessera_unittest.ext_required");
    ASSERT_NE(ext, nullptr);
    // The factory is passed so that the extension's message can be created from one of its
    // prototypes. Its required field then makes the whole outer message uninitialized.
    Message* sub = m->GetReflection()->MutableMessage(m.get(), ext, &factory_);
    EXPECT_EQ(m->InitializationErrorString(), "(tessera_unittest.ext_required).a");
    sub->GetReflection()->SetInt32(sub, F(*sub, "a"), 1);
    EXPECT_TRUE(m->IsInitialized());
  }
}

TEST_F(DynamicTest, GettersAllocateNothing) {
  tessera_unittest::TestAll generated;
  generated.set_optional_int64(-5);
  generated.set_optional_string(std::string(40, 's'));
  generated.add_repeated_string(std::string(30, 'r'));
  generated.add_repeated_int32(7);
  generated.mutable_optional_message()->set_value(3);
  generated.add_repeated_message()->set_value(4);
  generated.set_optional_enum(tessera_unittest::CLOSED_FIVE);
  std::unique_ptr<Message> dynamic = NewAll();
  // Going through the wire gives the dynamic message the same content, so both kinds answer the
  // same calls below.
  ASSERT_TRUE(dynamic->ParseFromString(generated.SerializeAsString()));
  for (const Message* m :
       {static_cast<const Message*>(&generated), static_cast<const Message*>(dynamic.get())}) {
    const Reflection* r = m->GetReflection();
    const FieldDescriptor* int64_field = F(*m, "optional_int64");
    const FieldDescriptor* string_field = F(*m, "optional_string");
    const FieldDescriptor* repeated_string = F(*m, "repeated_string");
    const FieldDescriptor* repeated_int32 = F(*m, "repeated_int32");
    const FieldDescriptor* message_field = F(*m, "optional_message");
    const FieldDescriptor* unset_group = F(*m, "optionalgroup");
    const FieldDescriptor* repeated_message = F(*m, "repeated_message");
    const FieldDescriptor* enum_field = F(*m, "optional_enum");
    // Adds the results into one number, so that the counted run can be compared with the first and
    // no getter's result goes unused.
    auto read = [&] {
      // Passed to getters that may need room for a copy. An empty string normally allocates
      // nothing, but copying the long values into it would, and the counter would catch it.
      std::string scratch;
      int64_t sum = r->GetInt64(*m, int64_field) + r->GetRepeatedInt32(*m, repeated_int32, 0);
      sum += static_cast<int64_t>(r->GetStringReference(*m, string_field, &scratch).size());
      sum += static_cast<int64_t>(
          r->GetRepeatedStringReference(*m, repeated_string, 0, &scratch).size());
      sum += r->GetMessage(*m, message_field)
                     .GetReflection()
                     ->HasField(r->GetMessage(*m, message_field),
                                F(r->GetMessage(*m, message_field), "value"))
                 ? 1
                 : 0;
      // The group was never set, so this reads a default instance, which has no fields to size.
      sum += static_cast<int64_t>(r->GetMessage(*m, unset_group).ByteSizeLong());
      sum += r->GetRepeatedMessage(*m, repeated_message, 0).GetCachedSize();
      sum += r->GetEnum(*m, enum_field)->number() + r->GetEnumValue(*m, enum_field);
      sum += r->HasField(*m, message_field) ? 1 : 0;
      sum += r->FieldSize(*m, repeated_message);
      return sum;
    };
    const int64_t first = read();  // the first read of an unset message finds its prototype
    mv_testing::AllocationCounter counter;
    EXPECT_EQ(read(), first);
    EXPECT_EQ(counter.allocations(), 0) << (m == dynamic.get() ? "dynamic" : "generated");
  }
}

TEST_F(DynamicTest, DefaultsOfEveryKindReadInNewMessages) {
  Arena arena;
  for (Message* m : {NewAll().release(),
                     factory_.GetPrototype(tessera_unittest::TestAll::descriptor())->New(&arena)}) {
    const Reflection* r = m->GetReflection();
    EXPECT_EQ(r->GetInt32(*m, F(*m, "default_int32")), 41);
    EXPECT_EQ(r->GetString(*m, F(*m, "default_string")), "hello");
    EXPECT_EQ(r->GetString(*m, F(*m, "default_cord")), "cord");
    EXPECT_EQ(r->GetEnumValue(*m, F(*m, "default_enum")), 5);
    EXPECT_EQ(r->GetDouble(*m, F(*m, "default_double")), -2.5);
    // Reading a default does not set the field, and ListFields below must not report it either.
    EXPECT_FALSE(r->HasField(*m, F(*m, "default_int32")));
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(*m, &fields);
    EXPECT_TRUE(fields.empty());
    // The arena frees the message created on it, so only the heap message may be deleted here.
    if (m->GetArena() == nullptr) delete m;
  }
}

}  // namespace
}  // namespace tessera
