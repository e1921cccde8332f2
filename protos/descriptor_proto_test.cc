// The generated classes of the descriptor schema on the wire: the compiled-in
// description survives a parse and a serialize byte for byte, closed enums,
// packed fields, zigzag and sign-extended numbers, defaults and the
// required-field rule behave as the schema says.

#include <string>

#include "gtest/gtest.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/generated_file_registry.h"

namespace tessera {
namespace {

// Copies by explicit length, since a serialized description may contain zero bytes that would end
// a C string early.
std::string Bytes(const internal::DescriptorTable& table) {
  return std::string(table.descriptor, static_cast<size_t>(table.size));
}

TEST(DescriptorProtoTest, CompiledInDescriptionsRoundTrip) {
  for (const internal::DescriptorTable* table :
       {&descriptor_table_net_tessera_proto_descriptor_proto,
        &descriptor_table_third_party_tessera_cpp_features_proto}) {
    SCOPED_TRACE(table->filename);
    const std::string bytes = Bytes(*table);
    FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(bytes));
    EXPECT_EQ(file.name(), table->filename);
    EXPECT_FALSE(file.has_syntax());
    // Equal bytes mean that parsing lost nothing and that the fields come back in the same order
    // and encoding. The copy below has to meet the same test.
    EXPECT_EQ(file.SerializeAsString(), bytes);
    FileDescriptorProto copy(file);
    EXPECT_EQ(copy.SerializeAsString(), bytes);
  }
}

TEST(DescriptorProtoTest, EveryFieldParsesOnFastAndMiniPaths) {
  // Field numbers from 1 to 50 and 999: some have fast slots, others are
  // found through the field lookup; all must land in their fields.
  FileOptions options;
  options.set_java_package("p");
  // Chosen to differ from the default of 2, as CODE_SIZE differs from SPEED and false from true
  // for cc_enable_arenas. A field lost in the parse would read as its default and be caught.
  options.set_cc_api_version(7);
  options.set_optimize_for(FileOptions::CODE_SIZE);
  options.set_java_multiple_files(true);
  options.set_cc_enable_arenas(false);
  options.set_ruby_package("r");
  options.set_go_api_flag("g");
  options.set_cc_enable_method_handles(true);
  options.mutable_features()->set_field_presence(FeatureSet::IMPLICIT);
  // No name parts are added, so their required fields do not come into play and the parse can
  // succeed.
  options.add_uninterpreted_option()->set_identifier_value("x");
  const std::string bytes = options.SerializeAsString();
  FileOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.java_package(), "p");
  EXPECT_EQ(parsed.cc_api_version(), 7);
  EXPECT_EQ(parsed.optimize_for(), FileOptions::CODE_SIZE);
  EXPECT_TRUE(parsed.java_multiple_files());
  EXPECT_TRUE(parsed.has_cc_enable_arenas());
  EXPECT_FALSE(parsed.cc_enable_arenas());
  EXPECT_EQ(parsed.ruby_package(), "r");
  EXPECT_EQ(parsed.go_api_flag(), "g");
  EXPECT_TRUE(parsed.cc_enable_method_handles());
  EXPECT_EQ(parsed.features().field_presence(), FeatureSet::IMPLICIT);
  EXPECT_EQ(parsed.uninterpreted_option(0).identifier_value(), "x");
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

TEST(DescriptorProtoTest, OutOfRangeEnumsBecomeUnknownFieldsWrittenLast) {
  // name "f", type 19, tessera3_optional true
  const std::string in("\x0a\x01\x66\x28\x13\x88\x01\x01", 8);
  FieldDescriptorProto field;
  ASSERT_TRUE(field.ParseFromString(in));
  EXPECT_FALSE(field.has_type());
  EXPECT_EQ(field.type(), FieldDescriptorProto::TYPE_DOUBLE);
  // 28 13, the type field with value 19, stood in the middle of the input and now comes last:
  // unknown fields follow the known ones. The getter meanwhile reports the default type.
  EXPECT_EQ(field.SerializeAsString(), std::string("\x0a\x01\x66\x88\x01\x01\x28\x13", 8));
  FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(std::string("\x70\xe8\x07", 3)));  // edition 1000
  EXPECT_EQ(file.edition(), EDITION_2023);
  // Parsing clears the message first. Otherwise the edition from the previous parse would remain,
  // since 3 is rejected and does not overwrite it.
  ASSERT_TRUE(file.ParseFromString(std::string("\x70\x03", 2)));  // edition 3
  EXPECT_FALSE(file.has_edition());
}

TEST(DescriptorProtoTest, NegativeNumbersAndZigzag) {
  FieldDescriptorProto field;
  field.set_number(-1);
  // A negative int32 is sign-extended to 64 bits, which takes ten varint bytes, plus one for the
  // tag.
  EXPECT_EQ(field.ByteSizeLong(), 11u);
  MethodOptions method;
  method.set_client_logging(-1);
  // Zigzag maps -1 to 1, so one byte is enough after tag 0x58, field 11. The field of the same
  // name in StreamOptions is not zigzag and needs ten bytes for the same value.
  EXPECT_EQ(method.SerializeAsString(), std::string("\x58\x01", 2));
  StreamOptions stream;
  stream.set_client_logging(-1);
  EXPECT_EQ(stream.SerializeAsString(),
            std::string("\x30\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
}

TEST(DescriptorProtoTest, PackedAndExpandedRepeatedFields) {
  SourceCodeInfo_Location location;
  EXPECT_EQ(location.SerializeAsString(), "");
  location.add_path(1);
  location.add_path(2);
  // Packed: one tag and one length cover both values.
  EXPECT_EQ(location.SerializeAsString(), std::string("\x0a\x02\x01\x02", 4));
  FieldOptions options;
  options.add_targets(FieldOptions::TARGET_TYPE_FILE);
  options.add_targets(FieldOptions::TARGET_TYPE_FIELD);
  options.add_targets(FieldOptions::TARGET_TYPE_METHOD);
  // Not packed: each value repeats the two-byte tag 98 01, field 19, so three values take nine
  // bytes.
  EXPECT_EQ(options.SerializeAsString(), std::string("\x98\x01\x01\x98\x01\x04\x98\x01\x09", 9));
}

TEST(DescriptorProtoTest, OptionsDefaults) {
  const FileOptions file;
  EXPECT_EQ(file.cc_api_version(), 2);
  EXPECT_EQ(file.optimize_for(), FileOptions::SPEED);
  EXPECT_TRUE(file.cc_enable_arenas());
  // The getter returns true while presence is false, so a default cannot be told from a set value
  // without the has method.
  EXPECT_FALSE(file.has_cc_enable_arenas());
  const MethodOptions method;
  EXPECT_EQ(method.deadline(), -1.0);
  EXPECT_EQ(method.client_logging(), 256);
  EXPECT_EQ(method.server_required_security_level(), MethodOptions::STRONG_PRIVACY_AND_INTEGRITY);
  EXPECT_EQ(method.legacy_client_initial_tokens(), -1);
  EXPECT_EQ(ExtensionRangeOptions().verification(), ExtensionRangeOptions::UNVERIFIED);
  EXPECT_TRUE(FieldOptions().enforce_utf8());
  EXPECT_EQ(ServiceOptions().failure_detection_delay(), -1.0);
  EXPECT_EQ(StreamOptions().token_unit(), StreamOptions::MESSAGE);
}

TEST(DescriptorProtoTest, MissingNamePartFieldIsNotInitialized) {
  FileDescriptorProto file;
  UninterpretedOption_NamePart* part =
      file.mutable_options()->add_uninterpreted_option()->add_name();
  part->set_name_part("x");
  // The gap is four levels down, in a name part inside an uninterpreted option of the file's
  // options, and the check has to descend that far.
  EXPECT_FALSE(file.IsInitialized());
  // Setting false satisfies the rule, because a required field needs presence and not a particular
  // value.
  part->set_is_extension(false);
  EXPECT_TRUE(file.IsInitialized());
}

TEST(DescriptorProtoTest, ClearKeepsSubMessagesAndMergeMergesThem) {
  FieldDescriptorProto field;
  FieldOptions* options = field.mutable_options();
  options->set_deprecated(true);
  // Clear empties the sub-message but keeps its allocation, so the pointer taken earlier stays
  // usable and is handed out again. Presence is checked before mutable_options, which would set
  // it.
  field.Clear();
  EXPECT_FALSE(field.has_options());
  EXPECT_EQ(field.mutable_options(), options);
  EXPECT_FALSE(options->has_deprecated());

  MethodOptions to;
  to.set_deadline(5.0);
  MethodOptions from;
  // -1.0 is also the default, but it was set explicitly. The merge goes by presence, so it must
  // replace 5.0.
  from.set_deadline(-1.0);
  to.MergeFrom(from);
  EXPECT_TRUE(to.has_deadline());
  EXPECT_EQ(to.deadline(), -1.0);
}

TEST(DescriptorProtoTest, ArenaCopiesAndMoves) {
  Arena arena;
  FileDescriptorProto* on_arena = Arena::Create<FileDescriptorProto>(&arena);
  FileDescriptorProto heap;
  heap.set_name("a.proto");
  heap.mutable_options()->set_deprecated(true);
  // Merging from the heap into an arena message copies, and the new sub-message is created on the
  // destination's arena. The heap message stays intact for the comparison below.
  on_arena->MergeFrom(heap);
  EXPECT_EQ(on_arena->options().GetArena(), &arena);
  EXPECT_EQ(on_arena->SerializeAsString(), heap.SerializeAsString());
  // Comes last because the source's contents are not to be relied on after the move.
  FileDescriptorProto moved(std::move(heap));
  EXPECT_EQ(moved.name(), "a.proto");
}

}  // namespace
}  // namespace tessera
