// The annotation option schemas and the event-code catalogue: option
// values parsed as typed extensions of the descriptor schema's option
// messages, validity functions, defaults, required fields, packed enums,
// field-less classes, and the load-time registrations with their order and
// per-extendee counts.

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "protos/devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.pb.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/drelm/orvik/morvane/logging/event_codes.pb.h"
#include "protos/java/com/vandrel/tessera/contrib/vorlund/options/js_enum.pb.h"
#include "protos/logs/proto/logs_annotations/logs_annotations.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/storage/ostrand/public/proto/type_annotation.pb.h"
#include "protos/storage/ostrand/public/proto/wire_format_annotation.pb.h"
#include "protos/storage/quillon/annotations/proto/quillon_classification.pb.h"
#include "protos/storage/quillon/annotations/proto/retention_annotations.pb.h"
#include "protos/storage/quillon/annotations/proto/semantic_annotations.pb.h"
#include "protos/util/task/status.pb.h"
#include "protos/wireless/vistrel/privacy/annotations/proto/collection_basis_annotations.pb.h"
#include "protos/wireless/vistrel/privacy/annotations/proto/collection_basis_annotations_enums.pb.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/message_set.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/unknown_field_set.h"
#include "testing/fresh_process.h"

namespace {

using namespace std::string_literals;
using tessera::internal::ExtensionInfo;
using tessera::internal::ExtensionSet;

// Base-128 encoding, low seven bits first, with the top bit of each byte saying that another
// follows. 1500 is 0x5DC: the low bits 0x5C become 0xDC, then 1500 >> 7 leaves 0x0B, so the result
// is DC 0B. Zero skips the loop and still yields one byte.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    // The cast keeps just the low eight bits, so v needs no masking before the push.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A field option block holding extension 40075780 as a varint.
std::string SemanticTypeOption(int value) {
  // A tag is the field number shifted left by three with the wire type in the low bits. Varint is
  // wire type 0, so nothing has to be added. The value widens to 64 bits on the way into Varint,
  // so a negative one would take ten bytes.
  return Varint(uint64_t{40075780} << 3) + Varint(value);
}

TEST(AnnotationProtosTest, SemanticTypeOptionParsesAsTheTypedExtension) {
  tessera::FieldOptions options;
  ASSERT_TRUE(options.ParseFromString(SemanticTypeOption(1500)));
  ASSERT_TRUE(options.HasExtension(quillon::semantic_type));
  EXPECT_EQ(options.GetExtension(quillon::semantic_type), quillon::ST_SOFTWARE_ID);
  // An unrecognized extension would also survive a round trip, as an unknown field. The zero count
  // shows that the value really went into the typed extension.
  EXPECT_EQ(options.unknown_fields().field_count(), 0);
  EXPECT_EQ(options.SerializeAsString(), SemanticTypeOption(1500));

  // 3 is not a SemanticType: the option stays unknown and is written back.
  tessera::FieldOptions unknown;
  ASSERT_TRUE(unknown.ParseFromString(SemanticTypeOption(3)));
  EXPECT_FALSE(unknown.HasExtension(quillon::semantic_type));
  // The getter falls back to the default when the extension is absent, so the rejected 3 is
  // visible solely through the unknown fields.
  EXPECT_EQ(unknown.GetExtension(quillon::semantic_type), quillon::ST_NOT_SPECIFIED);
  ASSERT_EQ(unknown.unknown_fields().field_count(), 1);
  EXPECT_EQ(unknown.unknown_fields().field(0).number(), 40075780);
  EXPECT_EQ(unknown.SerializeAsString(), SemanticTypeOption(3));

  // Set through the identifier, read back from the bytes.
  tessera::FieldOptions set;
  // One setter for each kind of extension: enum, bool, singular message, and two repeated
  // messages. Add and Mutable return pointers into the set, so filling the sub-message changes the
  // options directly.
  set.SetExtension(quillon::semantic_type, quillon::ST_REFERER_URL);
  set.SetExtension(ostrand::is_raw_proto, true);
  set.MutableExtension(quillon::qualifier)->set_related_field(8);
  set.AddExtension(quillon::retention)->set_desired_retention(quillon::RT_YEAR);
  set.AddExtension(wireless::vistrel::privacy::collection_basis)->add_features("f");
  tessera::FieldOptions back;
  ASSERT_TRUE(back.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(back.GetExtension(quillon::semantic_type), quillon::ST_REFERER_URL);
  EXPECT_TRUE(back.GetExtension(ostrand::is_raw_proto));
  EXPECT_EQ(back.GetExtension(quillon::qualifier).related_field(), 8);
  ASSERT_EQ(back.ExtensionSize(quillon::retention), 1);
  EXPECT_EQ(back.GetExtension(quillon::retention, 0).desired_retention(), quillon::RT_YEAR);
  // The context was not set before serializing, so nothing was written for it and the reader
  // supplies the declared default.
  EXPECT_EQ(back.GetExtension(quillon::retention, 0).context(), "*");
  EXPECT_EQ(back.GetRepeatedExtension(wireless::vistrel::privacy::collection_basis).size(), 1);
}

// Reads extensions from option messages that hold none, so each value comes from the extension's
// own declaration. Some defaults are not the zero of their type: use_defaults and
// use_field_defaults are true.
TEST(AnnotationProtosTest, ExtensionDefaults) {
  const tessera::FieldOptions field;
  EXPECT_TRUE(field.GetExtension(ostrand::use_defaults));
  EXPECT_FALSE(field.GetExtension(ostrand::is_raw_proto));
  EXPECT_EQ(field.GetExtension(ostrand::format), ostrand::FieldFormat::DEFAULT_FORMAT);
  EXPECT_EQ(field.GetExtension(logs_proto::max_recursion_depth), 0);
  EXPECT_EQ(field.GetExtension(logs_proto::quarrow_filter_override_approved_by_logs_access), "");
  EXPECT_EQ(field.GetExtension(quillon::qualifier).related_field(), 0);
  EXPECT_TRUE(tessera::MessageOptions().GetExtension(ostrand::use_field_defaults));
  EXPECT_EQ(tessera::MessageOptions().GetExtension(ostrand::table_type),
            ostrand::DEFAULT_TABLE_TYPE);
  EXPECT_FALSE(tessera::OneofOptions().GetExtension(
      tessera::contrib::vorlund::options::generate_js_case_enum));
}

TEST(AnnotationProtosTest, ValidityFunctions) {
  // The range runs past both ends of the small enums, so the bounds are tested along with the gap
  // at 13 in FieldFormat. For Category_Subcategory it reaches just the lower bound; the upper one,
  // between 39 and 40, is tested after the loop.
  for (int v = -3; v <= 20; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ostrand::FieldFormat_Format_IsValid(v), v == -1 || (v >= 0 && v <= 18 && v != 13));
    EXPECT_EQ(ostrand::DeprecatedEncoding_Encoding_IsValid(v), v >= -1 && v <= 1);
    EXPECT_EQ(ostrand::TableType_IsValid(v), v >= 0 && v < 3);
    EXPECT_EQ(quillon::DataFormat_IsValid(v), v >= 0 && v < 8);
    EXPECT_EQ(proto_best_practices::Category_Subcategory_IsValid(v), v >= 0);
  }
  EXPECT_TRUE(proto_best_practices::Category_Subcategory_IsValid(39));
  EXPECT_FALSE(proto_best_practices::Category_Subcategory_IsValid(40));
  // These enums are sparse, so a number below a valid one can still be invalid: 9905 passes and 3
  // does not, 1000 passes and 11 does not.
  EXPECT_TRUE(quillon::SemanticType_IsValid(9905));
  EXPECT_FALSE(quillon::SemanticType_IsValid(3));
  EXPECT_TRUE(logs_proto::IdentifierType_IsValid(0));
  EXPECT_FALSE(logs_proto::IdentifierType_IsValid(2));
  EXPECT_TRUE(quillon::RetentionTag_IsValid(1000));
  EXPECT_FALSE(quillon::RetentionTag_IsValid(11));
  // Aliases share a number; the first declared name names it.
  EXPECT_EQ(ostrand::DeprecatedEncoding::DATE_DECIMAL, ostrand::DeprecatedEncoding::DATE_PACKED32);
  EXPECT_EQ(ostrand::DeprecatedEncoding_Encoding_Name(ostrand::DeprecatedEncoding::DATE_DECIMAL),
            "DATE_PACKED32");
}

// A string field with a non-empty default needs its presence tracked apart from its value. Unset
// reads as "*", while an explicit empty string reads as empty and is still present.
TEST(AnnotationProtosTest, RetentionContextDefaultsToStar) {
  quillon::RetentionSpec retention;
  EXPECT_EQ(retention.context(), "*");
  EXPECT_FALSE(retention.has_context());
  EXPECT_EQ(retention.desired_retention(), quillon::RT_DEFAULT);
  EXPECT_FALSE(retention.has_desired_retention());
  retention.set_context("");
  EXPECT_TRUE(retention.has_context());
  EXPECT_EQ(retention.context(), "");
  // Tag 0x12 is field 2, length-delimited, followed by length 0. The s suffix matters here:
  // without it the literal would be cut at its zero byte and lose the length.
  EXPECT_EQ(retention.SerializeAsString(), "\x12\x00"s);
  // Clearing has to bring back "*" and not leave an empty string behind, since the two mean
  // different things to a reader.
  retention.Clear();
  EXPECT_EQ(retention.context(), "*");
  EXPECT_FALSE(retention.has_context());
  quillon::RetentionSpec other;
  other.set_context("x");
  other.clear_context();
  EXPECT_EQ(other.context(), "*");
  // The default string is one object, shared.
  EXPECT_EQ(&quillon::RetentionSpec().context(), &quillon::RetentionSpec().context());
}

TEST(AnnotationProtosTest, LogsMessageDetailsTypeHasRequiredFields) {
  logs_proto::MessageDetails_Type type;
  const std::string only_source = "\x0a\x01s"s;
  // ParseFromString fails on a missing required field even when the bytes are well formed. The
  // partial variant accepts the same bytes and keeps source_type, so adding log_type is then
  // enough to complete the message.
  EXPECT_FALSE(type.ParseFromString(only_source));
  ASSERT_TRUE(type.ParsePartialFromString(only_source));
  EXPECT_FALSE(type.IsInitialized());
  type.set_log_type("l");
  EXPECT_TRUE(type.IsInitialized());

  // The table-driven parse marks the context when a field is missing.
  tessera::testing::ContextOver over(only_source, 0);
  logs_proto::MessageDetails_Type direct;
  const char* end = direct._InternalParse(over.ptr, over.ctx());
  // A non-null end means that the bytes themselves parsed. The missing field is reported
  // separately through the context, so a caller has to look at both.
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(over.ctx()->missing_required_fields());

  // MessageDetails asks its elements.
  logs_proto::MessageDetails details;
  details.add_may_appear_in()->set_source_type("s");
  EXPECT_FALSE(details.IsInitialized());
  details.mutable_may_appear_in(0)->set_log_type("l");
  // The first element is complete by now, but an empty second one makes the whole message
  // uninitialized again. The check must therefore visit every element and not stop at the first
  // good one.
  details.add_may_appear_in();
  EXPECT_FALSE(details.IsInitialized());
}

TEST(AnnotationProtosTest, PackedBasisFields) {
  wireless::vistrel::privacy::CollectionBasisAndSpec basis;
  // An empty packed field writes nothing at all, not a tag with a zero length.
  EXPECT_EQ(basis.SerializeAsString(), "");
  basis.add_basis(static_cast<wireless::vistrel::privacy::CollectionBasis>(1));
  basis.add_basis(static_cast<wireless::vistrel::privacy::CollectionBasis>(2));
  // Tag 0x0A is field 1, length-delimited; the two values then share one length of 2.
  EXPECT_EQ(basis.SerializeAsString(), "\x0a\x02\x01\x02"s);
  // Nested specifications to some depth.
  wireless::vistrel::privacy::CollectionBasisSpec root;
  auto* level = root.mutable_and_spec();
  // Each round descends two messages, an or_spec element and an and_spec element inside it, so 20
  // rounds put the final basis 40 messages below the first and_spec. The outer levels hold nothing
  // but the next level, so losing one would lose the value.
  for (int i = 0; i < 20; ++i) level = level->add_or_spec()->add_and_spec();
  level->add_basis(wireless::vistrel::privacy::CB_USER_CONSENT);
  wireless::vistrel::privacy::CollectionBasisSpec back;
  ASSERT_TRUE(back.ParseFromString(root.SerializeAsString()));
  EXPECT_EQ(back.SerializeAsString(), root.SerializeAsString());

  wireless::vistrel::privacy::MessageAnnotation annotation;
  // The setters run in the order 5, 3, 1 on purpose for the check below, which expects the output
  // order to depend on field numbers and not on the order of the calls.
  annotation.add_eligible_uses(wireless::vistrel::privacy::EC_ANALYTICS);
  annotation.add_fields(3);
  annotation.add_features("f");
  // Fields in number order: 1, 3, then the packed 5.
  EXPECT_EQ(annotation.SerializeAsString(), "\x0a\x01\x66\x18\x03\x2a\x01\x02"s);
  // An eligible use outside the enum inside a packed run stays unknown.
  wireless::vistrel::privacy::FieldAnnotation field;
  // Tag 0x2A is field 5 and the run holds 2 and 0x63, which is 99. The 2 joins the list while 99
  // is split off into the unknown fields, so one packed run can end up in two places.
  ASSERT_TRUE(field.ParseFromString("\x2a\x02\x02\x63"s));
  ASSERT_EQ(field.eligible_uses_size(), 1);
  EXPECT_EQ(field.unknown_fields().field_count(), 1);
}

TEST(AnnotationProtosTest, FieldlessClasses) {
  // These hold at compile time: a class that gets a different base stops the build before any test
  // runs.
  static_assert(std::is_base_of_v<tessera::internal::ZeroFieldsBase,
                                  ostrand::WireFormatAnnotationEmptyMessage>);
  static_assert(std::is_base_of_v<tessera::internal::ZeroFieldsBase, ostrand::FieldFormat>);
  static_assert(std::is_base_of_v<tessera::internal::ZeroFieldsBase, ostrand::DeprecatedEncoding>);
  static_assert(
      std::is_base_of_v<tessera::internal::ZeroFieldsBase, proto_best_practices::Category>);
  ostrand::FieldFormat format;
  // Field 1 as a varint means nothing to a class without fields, yet the parse succeeds and the
  // bytes are kept as unknown data and written back.
  ASSERT_TRUE(format.ParseFromString("\x08\x01"s));
  EXPECT_EQ(format.SerializeAsString(), "\x08\x01"s);
}

// Two separate outcomes of a verification: ok says that the bytes are well formed and fully
// consumed, missing_required says that a required field was absent. Either can hold without the
// other.
struct Verified {
  bool ok;
  bool missing_required;
};

// Runs a verifier straight over the bytes, without building a message. A non-null end is not
// enough for ok; the context must also have stopped exactly at the limit. The context is read
// after the call because the verifier records its findings there.
Verified Verify(tessera::internal::LazyEagerVerifyFnType verify, const std::string& bytes) {
  tessera::testing::ContextOver over(bytes, 0);
  const char* end = verify(over.ptr, over.ctx());
  return {end != nullptr && over.ctx()->EndedAtLimit(), over.ctx()->missing_required_fields()};
}

TEST(AnnotationProtosTest, MessageExtensionsCarryTheirValueTypesVerifier) {
  // One info object is refilled by each lookup. The lookups are asserted so that the test stops
  // before reading details for a registration that was not found.
  ExtensionInfo info;
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::FieldOptions::default_instance(),
                                                    40270992, &info));
  ASSERT_EQ(info.lazy_eager_verify_func, &quillon::Qualifier::InternalVerify);
  // Field 8 is an int32: five bytes for a negative value are not canonical.
  EXPECT_FALSE(Verify(info.lazy_eager_verify_func, "\x40\xff\xff\xff\xff\x0f"s).ok);
  // The same five bytes pass under tag 0x48, field 9, so the refusal above depends on the field
  // and not on the varint alone.
  EXPECT_TRUE(Verify(info.lazy_eager_verify_func, "\x48\xff\xff\xff\xff\x0f"s).ok);

  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::MessageOptions::default_instance(),
                                                    21467048, &info));
  EXPECT_EQ(info.lazy_eager_verify_func, &logs_proto::MessageDetails::InternalVerify);
  // A Type element without log_type.
  EXPECT_TRUE(Verify(info.lazy_eager_verify_func, "\x0a\x03\x0a\x01s"s).missing_required);
  EXPECT_FALSE(Verify(info.lazy_eager_verify_func, "\x0a\x06\x0a\x01s\x12\x01l"s).missing_required);

  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::FieldOptions::default_instance(),
                                                    238270952, &info));
  EXPECT_TRUE(info.is_repeated);
  // Message elements are length-delimited one by one, so a repeated message extension cannot be
  // packed.
  EXPECT_FALSE(info.is_packed);
  EXPECT_EQ(info.lazy_eager_verify_func,
            &wireless::vistrel::privacy::FieldAnnotation::InternalVerify);
  // The packed eligible uses are checked as varints.
  EXPECT_FALSE(Verify(info.lazy_eager_verify_func, "\x2a\x02\x01\x80"s).ok);

  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::FieldOptions::default_instance(),
                                                    40075780, &info));
  EXPECT_EQ(info.type, tessera::internal::kTypeEnum);
  // An enum extension carries a validity function and the argument it must be called with. It
  // gives the same verdicts on 1500 and 3 that decide between typed and unknown in the first
  // parsing test.
  EXPECT_TRUE(info.enum_validity_check.func(info.enum_validity_check.arg, 1500));
  EXPECT_FALSE(info.enum_validity_check.func(info.enum_validity_check.arg, 3));
}

// The same number on different extendees is one registration each.
TEST(AnnotationProtosTest, SharedNumbersOnDifferentExtendees) {
  ExtensionInfo info;
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::FieldOptions::default_instance(),
                                                    69646961, &info));
  EXPECT_EQ(info.message_info.prototype, &quillon::LocationQualifier::default_instance());
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::MessageOptions::default_instance(),
                                                    69646961, &info));
  // The casts give the braced list a single element type; three different options types could not
  // be deduced as one list.
  for (const tessera::MessageLite* extendee :
       {static_cast<const tessera::MessageLite*>(&tessera::FieldOptions::default_instance()),
        static_cast<const tessera::MessageLite*>(&tessera::MessageOptions::default_instance()),
        static_cast<const tessera::MessageLite*>(&tessera::FileOptions::default_instance())}) {
    ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(extendee, 21596320, &info));
    EXPECT_EQ(info.type, tessera::internal::kTypeBool);
  }
  // Number 26652850 is a bool on FieldOptions and a string on MessageOptions, so a lookup by
  // number alone would return the wrong type for one of them. An extendee without that number
  // finds nothing.
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::FieldOptions::default_instance(),
                                                    26652850, &info));
  EXPECT_EQ(info.type, tessera::internal::kTypeBool);
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::MessageOptions::default_instance(),
                                                    26652850, &info));
  EXPECT_EQ(info.type, tessera::internal::kTypeString);
  EXPECT_FALSE(ExtensionSet::FindRegisteredExtension(&tessera::EnumOptions::default_instance(),
                                                     26652850, &info));
}

// Every registration made at load, by extendee, and in each file's
// declaration order.
TEST(AnnotationProtosTest, LoadTimeRegistrations) {
  // Read in a fresh process: a descriptor build, by any earlier case,
  // registers the feature-set extension as well.
  if (mv_testing::ChildSwitch() != "load") {
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("load");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    return;
  }
  const auto order = ExtensionSet::RegistrationOrderForTesting();
  // Keyed by the address of each default instance, the same pointer the registration order
  // records. The names serve failure messages alone.
  const std::map<const tessera::MessageLite*, std::pair<const char*, int>> expected = {
      {&tessera::FieldOptions::default_instance(), {"FieldOptions", 22}},
      {&tessera::MessageOptions::default_instance(), {"MessageOptions", 16}},
      {&tessera::EnumValueOptions::default_instance(), {"EnumValueOptions", 9}},
      {&tessera::FileOptions::default_instance(), {"FileOptions", 6}},
      {&tessera::EnumOptions::default_instance(), {"EnumOptions", 2}},
      {&tessera::MethodOptions::default_instance(), {"MethodOptions", 1}},
      {&tessera::OneofOptions::default_instance(), {"OneofOptions", 2}},
      {&tessera::ServiceOptions::default_instance(), {"ServiceOptions", 1}},
      {&tessera::bridge::MessageSet::default_instance(), {"MessageSet", 4}},
      {&dist_proc::aggregation::AggregatorStatsProto::default_instance(),
       {"AggregatorStatsProto", 2}},
      {&dist_proc::aggregation::AggregatorStateProto::default_instance(),
       {"AggregatorStateProto", 2}},
  };
  std::map<const tessera::MessageLite*, int> counts;
  for (const auto& [extendee, number] : order) ++counts[extendee];
  int total = 0;
  for (const auto& [extendee, want] : expected) {
    EXPECT_EQ(counts[extendee], want.second) << want.first;
    total += want.second;
  }
  // The loop above visits just the extendees in the table, so a registration on another extendee
  // would go unnoticed there. Comparing the total with the size of the whole order catches it.
  EXPECT_EQ(static_cast<int>(order.size()), total);
  // The table sums to 67: 22 + 16 + 9 + 6 + 2 + 1 + 2 + 1 + 4 + 2 + 2. A changed count has to be
  // changed here as well.
  EXPECT_EQ(total, 67);

  // Index of a registration in load order. A missing one records a failure but does not stop the
  // test, and the index returned is then the size of the order.
  auto position = [&](const tessera::MessageLite* extendee, int number) {
    auto it = std::find(order.begin(), order.end(), std::make_pair(extendee, number));
    EXPECT_NE(it, order.end()) << number;
    return it - order.begin();
  };
  // Requires neighbours and not merely ascending positions: each entry must sit exactly one after
  // the previous, so a registration slipped in between fails too.
  auto in_order = [&](const std::vector<std::pair<const tessera::MessageLite*, int>>& list) {
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(position(list[i].first, list[i].second),
                position(list[i - 1].first, list[i - 1].second) + 1)
          << list[i].second;
    }
  };
  const auto* field = &tessera::FieldOptions::default_instance();
  const auto* msg = &tessera::MessageOptions::default_instance();
  const auto* file = &tessera::FileOptions::default_instance();
  const auto* value = &tessera::EnumValueOptions::default_instance();
  in_order({{value, 320991228}, {value, 356980671}, {value, 356983357}, {value, 435656701}});
  // Field and message options alternate in this run, which shows that registration follows
  // declaration order and is not grouped by extendee.
  in_order({{field, 69661525},
            {field, 163760138},
            {field, 337961191},
            {msg, 49730018},
            {msg, 49727810},
            {msg, 86830980},
            {field, 68711883},
            {field, 49796453},
            {field, 62897319},
            {field, 49779519},
            {msg, 49659010},
            {field, 238270952},
            {msg, 271193650},
            {field, 40075780}});
  in_order({{file, 43601160}, {file, 71304954}, {value, 268862122}, {file, 358478963}});
  in_order({{field, 21713708}, {field, 21623477}, {field, 23459630}, {field, 21596320}});
  // The annotation files load before the ones that use them.
  EXPECT_LT(position(field, 40075780), position(value, 320991228));
}

TEST(EventCodesTest, Catalogue) {
  using namespace morvane::logging;
  EXPECT_EQ(RECORDER_INSTANCE_CREATED, 1);
  EXPECT_EQ(RECORDER_INITIALIZED_TWICE, 7);
  EXPECT_EQ(EMULATOR_MAIN_PROCESS_CPU_USAGE, 10001);
  EXPECT_EQ(HYPERVISOR_USER_ACCEPTED_RESTART, 50004);
  EXPECT_EQ(INSTALLER_INSTALL_FAILURE, 80023);
  EXPECT_TRUE(MorvaneEventCode_IsValid(0));
  // 50001 is reserved in the enum, as the description confirms below, and a reserved number is not
  // a valid value. Its name, like that of 50002, is therefore an empty string.
  EXPECT_FALSE(MorvaneEventCode_IsValid(50001));
  EXPECT_FALSE(MorvaneEventCode_IsValid(123456));
  EXPECT_EQ(MorvaneEventCode_Name(MRVS_INSTALL_GAME_DROPPED), "MRVS_INSTALL_GAME_DROPPED");
  EXPECT_EQ(MorvaneEventCode_Name(static_cast<MorvaneEventCode>(50002)), "");

  tessera::FileDescriptorProto file;
  // Reads the compiled-in description through the generated class, using the table's explicit size
  // because serialized bytes may contain zeros.
  ASSERT_TRUE(
      file.ParseFromArray(descriptor_table_drelm_orvik_morvane_logging_event_codes_proto.descriptor,
                          descriptor_table_drelm_orvik_morvane_logging_event_codes_proto.size));
  EXPECT_EQ(file.name(), "drelm/orvik/morvane/logging/event_codes.proto");
  EXPECT_EQ(file.package(), "morvane.logging");
  EXPECT_EQ(file.message_type_size(), 0);
  ASSERT_EQ(file.enum_type_size(), 1);
  ASSERT_EQ(file.extension_size(), 4);
  const tessera::EnumDescriptorProto& codes = file.enum_type(0);
  EXPECT_EQ(codes.value_size(), 365);
  ASSERT_EQ(codes.reserved_range_size(), 3);
  EXPECT_EQ(codes.reserved_range(0).start(), 50001);
  EXPECT_EQ(codes.reserved_range(2).end(), 50003);  // inclusive in enums

  std::vector<int> numbers;
  int histograms = 0, metrics = 0, summarized = 0, described = 0;
  for (const auto& v : codes.value()) {
    numbers.push_back(v.number());
    const tessera::EnumValueOptions& o = v.options();
    // Each getter returns a bool that adds 0 or 1 to its counter. The summarized extension must be
    // written with its namespace, because the local counter of the same name hides it.
    histograms += o.GetExtension(histogram);
    metrics += o.GetExtension(metric);
    summarized += o.GetExtension(morvane::logging::summarized);
    described += o.HasExtension(description);
    // The three flags exclude one another, so their sum for a single code is 0 or 1.
    EXPECT_LE(o.GetExtension(histogram) + o.GetExtension(metric) +
                  o.GetExtension(morvane::logging::summarized),
              1)
        << v.name();
    // Multiples of 10000, zero among them, open a block of codes and carry no description; every
    // other code must have one. 10000 is a base, for example, and 10001 is not.
    const bool base = v.number() == 0 || v.number() % 10000 == 0;
    EXPECT_EQ(o.HasExtension(description), !base) << v.name();
  }
  EXPECT_EQ(histograms, 7);
  EXPECT_EQ(metrics, 32);
  EXPECT_EQ(summarized, 6);
  // The 8 are the base values excluded by the rule above, so adding a block changes this number as
  // well as the value count.
  EXPECT_EQ(described, 365 - 8);
  // 30053 between 30024 and 30025; ascending everywhere else.
  const auto at = std::find(numbers.begin(), numbers.end(), 30053) - numbers.begin();
  EXPECT_EQ(numbers[at - 1], 30024);
  EXPECT_EQ(numbers[at + 1], 30025);
  // The numbers were collected in declaration order. With the one exception removed, the rest must
  // be sorted; equal neighbours would pass, so this does not test uniqueness.
  numbers.erase(numbers.begin() + at);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));

  // Returns a pointer into the parsed file, valid as long as that file is alive and unchanged, or
  // null when no value has the number. Callers assert on null before they dereference it.
  const auto find = [&](int number) -> const tessera::EnumValueDescriptorProto* {
    for (const auto& v : codes.value()) {
      if (v.number() == number) return &v;
    }
    return nullptr;
  };
  ASSERT_NE(find(10001), nullptr);
  EXPECT_EQ(find(10001)->name(), "EMULATOR_MAIN_PROCESS_CPU_USAGE");
  EXPECT_TRUE(find(10001)->options().GetExtension(histogram));
  EXPECT_FALSE(find(10001)->options().GetExtension(metric));
  ASSERT_NE(find(1), nullptr);
  EXPECT_EQ(find(1)->options().GetExtension(description),
            "The MorvaneRecorder instance was created. Logged from the MorvaneRecorder's "
            "constructor.");
  EXPECT_FALSE(find(1)->options().GetExtension(histogram));
  EXPECT_EQ(find(50001), nullptr);
}

}  // namespace
