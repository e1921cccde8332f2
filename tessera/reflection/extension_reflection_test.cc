// Extensions through reflection: lazy or eager storage as the flags say,
// MessageSet items in either order and with non-message type ids, packed and
// unpacked repeated extensions, reuse of cleared elements, and extensions
// the pool does not know.

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/flags/flag.h"
#include "keel/flags/reflection.h"
#include "protos/testing/reflection_test.pb.h"
#include "protos/util/task/non_message_set_payload.pb.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/flags/tessera_flags.h"
#include "tessera/reflection/message_set.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace {

using tessera_unittest::TestAll;
using ::testing::ElementsAre;

// Builds the base-128 form by hand, so the tests choose the exact wire bytes. The low seven bits
// go first, and the high bit is set on each byte but the last. For 300 the loop pushes 0xAC and
// shifts v down to 2, which is pushed after it, giving AC 02. Zero skips the loop and still yields
// one byte.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    // The cast to char keeps only the low eight bits, so the higher bits of v drop out here and
    // are emitted by later rounds.
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The number is widened to 64 bits before the shift, so a large field number cannot lose its top
// bits. Tag(1002, 0) is 8016, written as D0 3E.
std::string Tag(uint32_t number, int wire_type) {
  return Varint(uint64_t{number} << 3 | wire_type);
}
// Wire type 2 is a length-delimited field: the tag, the byte count as a varint, then the payload
// unchanged.
std::string Ld(uint32_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}

// A gtest ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded
// with EXPECT and the name that was asked for.
const FieldDescriptor* Ext(const char* name) {
  const FieldDescriptor* f = DescriptorPool::generated_pool()->FindExtensionByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// A TestAll with ext_message {value: 7}.
std::string MessageExtensionBytes() {
  tessera_unittest::Sub sub;
  sub.set_value(7);
  return Ld(1004, sub.SerializeAsString());
}

TEST(ExtensionLazinessTest, OrdinaryMessageExtensionsAreLazyUntilTheFlagSaysEager) {
  const FieldDescriptor* ext = Ext("tessera_unittest.ext_message");
  // The flags are process-wide, so the saver puts them back when the test ends and the loop cannot
  // influence tests that run after it.
  keel::FlagSaver saver;
  for (bool eager : {false, true}) {
    SCOPED_TRACE(eager ? "eagerly_parse_extensions" : "flags off");
    keel::SetFlag(&FLAGS_eagerly_parse_extensions, eager);
    // A fresh message for each flag value, because the choice between lazy and eager storage is
    // made while parsing.
    TestAll m;
    ASSERT_TRUE(m.ParseFromString(MessageExtensionBytes()));
    // Laziness is asked before any read of the extension, since the reads below parse the bytes
    // that a lazy holder keeps.
    const Reflection* r = m.GetReflection();
    EXPECT_EQ(r->IsLazyExtension(m, ext), !eager);
    // Reading parses a lazy one; the value is the same either way.
    EXPECT_EQ(m.GetExtension(tessera_unittest::ext_message).value(), 7);
    const Message& read = r->GetMessage(m, ext);
    EXPECT_EQ(read.GetDescriptor(), tessera_unittest::Sub::descriptor());
    // Reading through const accessors must not alter what is written: the bytes match the input
    // for both kinds of storage.
    EXPECT_EQ(m.SerializeAsString(), MessageExtensionBytes());
  }
}

TEST(ExtensionLazinessTest, MergedExtensionsAreLazyOnlyWithTheMergeFlag) {
  const FieldDescriptor* ext = Ext("tessera_unittest.ext_message");
  keel::FlagSaver saver;
  // The source is built through MutableExtension and not parsed, so laziness in the destination
  // can come only from the merge itself.
  TestAll source;
  source.MutableExtension(tessera_unittest::ext_message)->set_value(3);
  for (bool lazy_after_merge : {false, true}) {
    keel::SetFlag(&FLAGS_lazy_fields_after_merge, lazy_after_merge);
    // Starts without the extension on each pass, so the merge has to create the entry and consults
    // CreateLazyExtensionForMerge, which returns null while the flag is false.
    TestAll dest;
    dest.MergeFrom(source);
    EXPECT_EQ(dest.GetReflection()->IsLazyExtension(dest, ext), lazy_after_merge);
    EXPECT_EQ(dest.GetExtension(tessera_unittest::ext_message).value(), 3);
  }
}

std::string NonMessageSetPayloadBytes() {
  util::NonMessageSetPayload payload;
  payload.add_payloads()->set_type_url("t/x");
  return payload.SerializeAsString();
}

// One item, the type id before or after the message.
std::string Item(uint32_t type_id, const std::string& message, bool type_id_first) {
  // A MessageSet item is a group numbered 1 (start tag 0B, end tag 0C) that holds the type id as
  // varint field 2 (tag 10) and the message as length-delimited field 3 (tag 1A).
  const std::string id = Tag(2, 0) + Varint(type_id);
  const std::string body = Ld(3, message);
  return Tag(1, 3) + (type_id_first ? id + body : body + id) + Tag(1, 4);
}

// With the message first, the parser meets the payload before it knows which extension it belongs
// to. Of the four combinations only one is lazy: type id first with the flag off. The content read
// back must be the same in all four.
TEST(MessageSetItemTest, OnlyAnItemWithItsTypeIdFirstCanBeLazy) {
  const FieldDescriptor* ext = Ext("util.NonMessageSetPayload.message_set_extension");
  keel::FlagSaver saver;
  for (bool eager_flag : {false, true}) {
    keel::SetFlag(&FLAGS_eagerly_parse_message_sets, eager_flag);
    for (bool type_id_first : {true, false}) {
      SCOPED_TRACE(std::string(eager_flag ? "eager flag, " : "") +
                   (type_id_first ? "type id first" : "message first"));
      bridge::MessageSet set;
      ASSERT_TRUE(
          set.ParseFromString(Item(ext->number(), NonMessageSetPayloadBytes(), type_id_first)));
      EXPECT_EQ(set.GetReflection()->IsLazyExtension(set, ext), type_id_first && !eager_flag);
      const auto& got =
          static_cast<const util::NonMessageSetPayload&>(set.GetReflection()->GetMessage(set, ext));
      ASSERT_EQ(got.payloads_size(), 1);
      EXPECT_EQ(got.payloads(0).type_url(), "t/x");
      // The extension claims the item in either order, so nothing may be left among the unknown
      // fields.
      EXPECT_TRUE(set.GetReflection()->GetUnknownFields(set).empty());
    }
  }
}

// An extension of MessageSet that is not a message: no schema can declare it,
// but a registration can. Its items stay unknown, numbered by the type id.
constexpr int kInt32ExtensionOfMessageSet = 424242;
// Runs as the initializer of a namespace-scope constant, so the type id is registered before the
// test that uses it parses anything.
const bool registered = [] {
  internal::ExtensionSet::RegisterExtension(&bridge::MessageSet::default_instance(),
                                            kInt32ExtensionOfMessageSet, internal::kTypeInt32,
                                            false, false);
  return true;
}();

TEST(MessageSetItemTest, ItemsOfANonMessageTypeIdAreKeptAsUnknownLengthDelimitedFields) {
  ASSERT_TRUE(registered);
  for (bool type_id_first : {true, false}) {
    SCOPED_TRACE(type_id_first ? "type id first" : "message first");
    bridge::MessageSet set;
    // Neither payload byte is zero, so the conversion from a C string keeps both of them. They are
    // compared raw below, never as a parsed message.
    ASSERT_TRUE(set.ParseFromString(Item(kInt32ExtensionOfMessageSet, "\x08\x01", type_id_first)));
    const UnknownFieldSet& unknown = set.GetReflection()->GetUnknownFields(set);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), kInt32ExtensionOfMessageSet);
    ASSERT_EQ(unknown.field(0).type(), UnknownField::TYPE_LENGTH_DELIMITED);
    EXPECT_EQ(unknown.field(0).length_delimited(), "\x08\x01");
    EXPECT_FALSE(set.extensions().Has(kInt32ExtensionOfMessageSet));
    // Written back as an item.
    bridge::MessageSet again;
    // A second parse shows that the unknown field was written in a form that a MessageSet reads
    // back with the same payload.
    ASSERT_TRUE(again.ParseFromString(set.SerializeAsString()));
    EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field(0).length_delimited(),
              "\x08\x01");
  }
}

// Each extension is sent in the form it does not declare: 1001 is declared unpacked but arrives as
// one packed block, 1002 is declared packed but arrives as single elements.
TEST(RepeatedExtensionTest, PackedAndUnpackedEncodingsAreBothAccepted) {
  const std::string packed_payload = Varint(1) + Varint(2) + Varint(300);
  const std::string unpacked_elements =
      Tag(1002, 0) + Varint(4) + Tag(1002, 0) + Varint(5);  // 1002 is declared packed
  TestAll m;
  ASSERT_TRUE(m.ParseFromString(Ld(1001, packed_payload) + unpacked_elements));
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* unpacked = Ext("tessera_unittest.ext_repeated_int32");
  const FieldDescriptor* packed = Ext("tessera_unittest.ext_packed_int32");
  ASSERT_EQ(r->FieldSize(m, unpacked), 3);
  // 300 takes two bytes in the packed block, so this also checks that elements are split at varint
  // ends and not at every byte.
  EXPECT_EQ(r->GetRepeatedInt32(m, unpacked, 2), 300);
  ASSERT_EQ(r->FieldSize(m, packed), 2);
  EXPECT_EQ(r->GetRepeatedInt32(m, packed, 1), 5);
  EXPECT_TRUE(r->GetUnknownFields(m).empty());
  // Each is written in its declared form.
  EXPECT_EQ(m.SerializeAsString(), Tag(1001, 0) + Varint(1) + Tag(1001, 0) + Varint(2) +
                                       Tag(1001, 0) + Varint(300) +
                                       Ld(1002, Varint(4) + Varint(5)));
}

// The enum declares 1 and 5 but not 3 and 9. The declared values stay in the extension in their
// order, and each of the others becomes a varint unknown field of its own under number 1007, not
// one packed block.
TEST(RepeatedExtensionTest, PackedClosedEnumKeepsDeclaredValuesAndDivertsTheOthers) {
  TestAll m;
  ASSERT_TRUE(m.ParseFromString(Ld(1007, Varint(1) + Varint(3) + Varint(5) + Varint(9))));
  const FieldDescriptor* ext = Ext("tessera_unittest.ext_packed_enum");
  const Reflection* r = m.GetReflection();
  ASSERT_EQ(r->FieldSize(m, ext), 2);
  EXPECT_EQ(r->GetRepeatedEnumValue(m, ext, 0), 1);
  EXPECT_EQ(r->GetRepeatedEnumValue(m, ext, 1), 5);
  const UnknownFieldSet& unknown = r->GetUnknownFields(m);
  ASSERT_EQ(unknown.field_count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(unknown.field(i).number(), 1007);
    EXPECT_EQ(unknown.field(i).type(), UnknownField::TYPE_VARINT);
  }
  EXPECT_EQ(unknown.field(0).varint(), 3u);
  EXPECT_EQ(unknown.field(1).varint(), 9u);
}

TEST(RepeatedExtensionTest, AddMessageReusesAClearedElement) {
  const FieldDescriptor* ext = Ext("tessera_unittest.ext_repeated_message");
  TestAll m;
  const Reflection* r = m.GetReflection();
  Message* first = r->AddMessage(&m, ext);
  r->AddMessage(&m, ext);
  // Clearing drops the size to zero but keeps both elements allocated. The next AddMessage
  // therefore takes back the first one, which the pointer comparison proves.
  r->ClearField(&m, ext);
  EXPECT_EQ(r->FieldSize(m, ext), 0);
  Message* again = r->AddMessage(&m, ext);
  EXPECT_EQ(again, first);
  EXPECT_EQ(r->FieldSize(m, ext), 1);
}

TEST(ExtensionListingTest, ExtensionsThePoolDoesNotKnowAreNotListed) {
  bridge::MessageSet set;
  // Set without a descriptor, under a number no schema file declares.
  set.extensions().SetInt32(7777, internal::kTypeInt32, 5, nullptr);
  // Creating the message is enough to make it present, even with no field set. The set now holds
  // two extensions, of which only this one has a descriptor.
  set.MutableExtension(util::NonMessageSetPayload::message_set_extension);
  std::vector<const FieldDescriptor*> fields;
  // For 7777 the stored descriptor is null and the pool lookup finds nothing, so the entry is
  // skipped.
  set.GetReflection()->ListFields(set, &fields);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->full_name(), "util.NonMessageSetPayload.message_set_extension");
}

}  // namespace
}  // namespace tessera
