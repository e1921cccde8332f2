// The aggregator state and statistics schemas: defaults, required fields,
// extensions through their typed identifiers, the closed AggregatorType,
// the Compactor oneof, field-less classes, the verify functions registered
// with the extensions, and the load-time registrations.

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "gtest/gtest.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/dist_proc/aggregation/proto/custom-value-type.pb.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "protos/dist_proc/aggregation/proto/variance.pb.h"
#include "protos/drelm/orvik/metricsrecorder/statistics.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/message_set.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/unknown_field_set.h"

namespace dist_proc {
namespace aggregation {
namespace {

using namespace std::string_literals;
using drelm::orvik::metricsrecorder::StatisticsProto;

// A state with both required fields set, so it passes a full parse. The KLL extension holds k =
// 200, which takes two varint bytes: 200 is 72 + 128, giving C8 01.
AggregatorStateProto KllState(int64_t num_values) {
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  state.set_num_values(num_values);
  state.MutableExtension(kll_quantiles_state)->set_k(200);
  return state;
}

TEST(AggregatorStateProtoTest, DefaultsAndRequiredFields) {
  AggregatorStateProto state;
  EXPECT_EQ(state.type(), SUM);
  EXPECT_EQ(state.num_values(), 0);
  EXPECT_EQ(state.encoding_version(), 1);
  EXPECT_EQ(state.value_type(), 0);
  // The getter returned SUM although nothing was set, so only the has method can tell an absent
  // type from an explicit SUM.
  EXPECT_FALSE(state.has_type());
  EXPECT_FALSE(state.has_encoding_version());
  EXPECT_FALSE(state.IsInitialized());
  state.set_type(VARIANCE);
  EXPECT_FALSE(state.IsInitialized());
  // Presence is what the required check asks for, not a nonzero value: an explicit 0 completes the
  // message.
  state.set_num_values(0);
  EXPECT_TRUE(state.IsInitialized());

  // A value other than the default shows that clearing, of the whole message or of this field
  // alone, restores the declared default of 1 rather than zero.
  state.set_encoding_version(7);
  state.Clear();
  EXPECT_EQ(state.type(), SUM);
  EXPECT_EQ(state.encoding_version(), 1);
  EXPECT_FALSE(state.has_type());
  EXPECT_FALSE(state.IsInitialized());
  state.set_encoding_version(7);
  state.clear_encoding_version();
  EXPECT_EQ(state.encoding_version(), 1);
}

TEST(AggregatorStateProtoTest, ExtensionIsWrittenAfterTheFieldsInNumberOrder) {
  AggregatorStateProto state = KllState(3);
  // Set after the extension but still written before it, because the output follows field numbers
  // and not the order of the calls.
  state.set_value_type(4);
  // 1: 113, 2: 3, 4: 4, then 113 (8A 07) holding {k: 200}.
  EXPECT_EQ(state.SerializeAsString(), "\x08\x71\x10\x03\x20\x04\x8a\x07\x03\x08\xc8\x01"s);

  AggregatorStateProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(state.SerializeAsString()));
  EXPECT_TRUE(parsed.HasExtension(kll_quantiles_state));
  EXPECT_FALSE(parsed.HasExtension(variance_state));
  EXPECT_EQ(parsed.GetExtension(kll_quantiles_state).k(), 200);
  EXPECT_EQ(parsed.GetExtension(variance_state).mean(), 0.0);  // the default instance
  // Reading the absent variance extension above must not have created it; if it had, these bytes
  // would differ.
  EXPECT_EQ(parsed.SerializeAsString(), state.SerializeAsString());

  // Removing the extension takes its tag, length and content out of the output and leaves the
  // three ordinary fields as they were.
  parsed.ClearExtension(kll_quantiles_state);
  EXPECT_FALSE(parsed.HasExtension(kll_quantiles_state));
  EXPECT_EQ(parsed.SerializeAsString(), "\x08\x71\x10\x03\x20\x04"s);
}

TEST(AggregatorStateProtoTest, ExtensionsOnAnArenaAndAcrossMessages) {
  tessera::Arena arena;
  auto* state = tessera::Arena::Create<AggregatorStateProto>(&arena);
  state->set_type(VARIANCE);
  state->set_num_values(2);
  state->MutableExtension(variance_state)->set_mean(1.5);
  state->MutableExtension(variance_state)->set_scaled_variance(0.5);
  // The extension's message is created on the arena of the state that holds it, so it shares that
  // state's lifetime.
  EXPECT_EQ(state->GetExtension(variance_state).GetArena(), &arena);

  // The copy is built without an arena, from a source that lives on one, and must carry the
  // extension's values along.
  AggregatorStateProto copy(*state);
  EXPECT_EQ(copy.GetExtension(variance_state).mean(), 1.5);
  AggregatorStateProto merged;
  // The target already has this extension, so the merge goes into the existing message field by
  // field: 9.0 gives way to the source's 0.5.
  merged.MutableExtension(variance_state)->set_scaled_variance(9.0);
  merged.MergeFrom(*state);
  EXPECT_EQ(merged.GetExtension(variance_state).scaled_variance(), 0.5);
  EXPECT_EQ(merged.num_values(), 2);

  // An extension's value type must be initialized for the state to be.
  AggregatorStatsProto stats;
  stats.set_num_values(1);
  // Two extensions with different numbers sit side by side in one message, and each must come back
  // under its own identifier.
  stats.MutableExtension(kll_quantiles_stats)->set_inv_eps(100);
  stats.MutableExtension(variance_stats)->set_variance(2.0);
  EXPECT_TRUE(stats.IsInitialized());
  AggregatorStatsProto stats_back;
  ASSERT_TRUE(stats_back.ParseFromString(stats.SerializeAsString()));
  EXPECT_EQ(stats_back.GetExtension(kll_quantiles_stats).inv_eps(), 100);
  EXPECT_EQ(stats_back.GetExtension(variance_stats).variance(), 2.0);
}

TEST(AggregatorStateProtoTest, OutOfRangeTypeStaysUnknown) {
  AggregatorStateProto state;
  // The bytes are field 1 = 99 and field 2 = 3. Since 99 is no AggregatorType, the required type
  // ends up absent, and only a partial parse can succeed.
  ASSERT_TRUE(state.ParsePartialFromString("\x08\x63\x10\x03"s));
  EXPECT_FALSE(state.has_type());
  EXPECT_EQ(state.type(), SUM);
  EXPECT_EQ(state.num_values(), 3);
  // The rejected value is not lost: it moves to the unknown fields under its number, so writing
  // the message again passes it on.
  ASSERT_EQ(state.unknown_fields().field_count(), 1);
  EXPECT_EQ(state.unknown_fields().field(0).number(), 1);
  EXPECT_EQ(state.unknown_fields().field(0).varint(), 99u);
  // Known fields first, the unknown 99 last.
  EXPECT_EQ(state.SerializeAsString(), "\x10\x03\x08\x63"s);
  // Without a valid type the required check fails the full parse.
  EXPECT_FALSE(AggregatorStateProto().ParseFromString("\x08\x63\x10\x03"s));
  // 6F is 111, a declared type, so the same layout now passes the full parse.
  EXPECT_TRUE(AggregatorStateProto().ParseFromString("\x08\x6f\x10\x03"s));
  EXPECT_TRUE(AggregatorType_IsValid(0));
  EXPECT_TRUE(AggregatorType_IsValid(122));
  // 99 lies between the valid 0 and 122, so validity is membership in a set with gaps and not a
  // range check.
  EXPECT_FALSE(AggregatorType_IsValid(99));
  EXPECT_FALSE(AggregatorType_IsValid(123));
}

TEST(AggregatorStateProtoTest, CompactorOneofKeepsOneMember) {
  KllQuantilesStateProto_Compactor compactor;
  compactor.set_packed_values("\x01\x02"s);
  EXPECT_EQ(compactor.compactor_values_case(), KllQuantilesStateProto_Compactor::kPackedValues);
  // Asking for a mutable member is enough to select it, and this drops the packed values set
  // before.
  compactor.mutable_other_values()->add_values("a");
  EXPECT_FALSE(compactor.has_packed_values());
  EXPECT_EQ(compactor.compactor_values_case(), KllQuantilesStateProto_Compactor::kOtherValues);
  // 1A is field 3 with a length, 03 its three bytes: field 1, length 1, "a". No trace of the
  // earlier member is written.
  EXPECT_EQ(compactor.SerializeAsString(), "\x1a\x03\x0a\x01\x61"s);
  compactor.set_diff_encoded_packed_values("d");
  EXPECT_FALSE(compactor.has_other_values());
  // 12 is field 2 with a length, followed by the single byte "d".
  EXPECT_EQ(compactor.SerializeAsString(), "\x12\x01\x64"s);
  compactor.clear_compactor_values();
  EXPECT_EQ(compactor.compactor_values_case(),
            KllQuantilesStateProto_Compactor::COMPACTOR_VALUES_NOT_SET);
  EXPECT_EQ(compactor.SerializeAsString(), "");
}

TEST(AggregatorStateProtoTest, FieldlessClassesKeepWhatArrives) {
  // The base class is checked at compile time, so a schema change that gives one of these types a
  // field stops the build here.
  static_assert(std::is_base_of_v<tessera::internal::ZeroFieldsBase, DefaultOpsType>);
  static_assert(std::is_base_of_v<tessera::internal::ZeroFieldsBase, CustomValueType>);
  static_assert(std::is_base_of_v<tessera::internal::ZeroFieldsBase, AggregatorValueStatsProto>);
  DefaultOpsType ops;
  EXPECT_EQ(ops.SerializeAsString(), "");
  // Field 1 = 5 and field 2 = "x", five bytes in all. The class declares neither, so both are kept
  // as unknown fields and written back unchanged.
  ASSERT_TRUE(ops.ParseFromString("\x08\x05\x12\x01x"s));
  EXPECT_EQ(ops.SerializeAsString(), "\x08\x05\x12\x01x"s);
  EXPECT_EQ(ops.ByteSizeLong(), 5u);
  DefaultOpsType copy(ops);
  EXPECT_EQ(copy.SerializeAsString(), ops.SerializeAsString());
  // Clear drops the unknown fields too, so the size falls back to zero.
  ops.Clear();
  EXPECT_EQ(ops.ByteSizeLong(), 0u);

  EXPECT_TRUE(DefaultOpsType::Id_IsValid(0));
  EXPECT_TRUE(DefaultOpsType_Id_IsValid(12));
  EXPECT_FALSE(DefaultOpsType_Id_IsValid(13));
  EXPECT_FALSE(DefaultOpsType_Id_IsValid(-1));
  EXPECT_TRUE(CustomValueType_Id_IsValid(0));
  EXPECT_TRUE(CustomValueType_Id_IsValid(CustomValueType::FLOAT_RANGE));
  // The numbers of this enum are sparse: 0 and FLOAT_RANGE are valid, but 1 is not.
  EXPECT_FALSE(CustomValueType_Id_IsValid(1));
  EXPECT_EQ(DefaultOpsType_Id_Name(DefaultOpsType::INT64), "INT64");
  DefaultOpsType_Id id;
  ASSERT_TRUE(DefaultOpsType_Id_Parse("UINT16", &id));
  EXPECT_EQ(id, DefaultOpsType::UINT16);
}

// A state travels inside a MessageSet as the item with type id 130046566.
TEST(AggregatorStateProtoTest, StateAsAMessageSetItem) {
  tessera::bridge::MessageSet set;
  *set.MutableExtension(AggregatorStateProto::message_set_extension) = KllState(3);
  // The state is written as an item of the set with its own KLL extension nested inside, so the
  // checks below cover both levels of extension.
  const std::string bytes = set.SerializeAsString();
  tessera::bridge::MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  ASSERT_TRUE(parsed.HasExtension(AggregatorStateProto::message_set_extension));
  const AggregatorStateProto& state =
      parsed.GetExtension(AggregatorStateProto::message_set_extension);
  EXPECT_EQ(state.num_values(), 3);
  EXPECT_EQ(state.GetExtension(kll_quantiles_state).k(), 200);
}

// The two answers are kept apart so that a test can ask about malformed bytes and about absent
// required fields separately.
struct Verified {
  bool ok;
  bool missing_required;
};

// Runs a verifier directly over the bytes, without building a message. A null result means it
// rejected them; a non-null one counts as ok only if the reading also ended at the limit.
Verified Verify(tessera::internal::LazyEagerVerifyFnType verify, const std::string& bytes) {
  tessera::testing::ContextOver over(bytes, 0);
  const char* end = verify(over.ptr, over.ctx());
  return {end != nullptr && over.ctx()->EndedAtLimit(), over.ctx()->missing_required_fields()};
}

TEST(AggregatorStateProtoTest, RegisteredVerifiers) {
  // One record serves every lookup in this test and is refilled by each, so its fields are checked
  // before the next lookup.
  tessera::internal::ExtensionInfo info;
  ASSERT_TRUE(tessera::internal::ExtensionSet::FindRegisteredExtension(
      &tessera::bridge::MessageSet::default_instance(), 130046566, &info));
  const auto verify = info.lazy_eager_verify_func;
  // The set's item must carry the verifier of the state class itself, which the checks below then
  // call through this pointer.
  ASSERT_EQ(verify, &AggregatorStateProto::InternalVerify);

  const Verified good = Verify(verify, KllState(3).SerializeAsString());
  EXPECT_TRUE(good.ok);
  EXPECT_FALSE(good.missing_required);
  // Field 2 missing; field 1 outside AggregatorType: both count as missing.
  EXPECT_TRUE(Verify(verify, "\x08\x71"s).missing_required);
  EXPECT_TRUE(Verify(verify, "\x08\x63\x10\x03"s).missing_required);
  // With 111, a declared type, in place of 99, the same two fields satisfy the required check.
  EXPECT_FALSE(Verify(verify, "\x08\x6f\x10\x03"s).missing_required);
  // The KLL extension is checked by its own verifier: a compactor whose
  // bytes are cut short fails.
  EXPECT_FALSE(Verify(verify, "\x08\x71\x10\x03\x8a\x07\x04\x2a\x02\x0a\x05"s).ok);
  // Here the compactor claims five bytes while the extension has one left. In the case above, the
  // compactor's length fits, but the field inside it claims five bytes and has none.
  EXPECT_FALSE(Verify(verify, "\x08\x71\x10\x03\x8a\x07\x03\x2a\x05\x0a"s).ok);
  // A five-byte negative k is not canonical.
  EXPECT_FALSE(Verify(&KllQuantilesStateProto::InternalVerify, "\x08\xff\xff\xff\xff\x0f"s).ok);
  // The accepted form of -1 is sign-extended to 64 bits: nine bytes of seven bits each and a tenth
  // for the last bit.
  EXPECT_TRUE(Verify(&KllQuantilesStateProto::InternalVerify,
                     "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s)
                  .ok);

  // Registrations are keyed by extendee and number together, so both numbers can exist on the
  // state and on the statistics message. The casts give the braced list one element type; the two
  // classes' pointers would otherwise not deduce to a common one.
  for (int number : {111, 113}) {
    for (const tessera::MessageLite* extendee :
         {static_cast<const tessera::MessageLite*>(&AggregatorStateProto::default_instance()),
          static_cast<const tessera::MessageLite*>(&AggregatorStatsProto::default_instance())}) {
      ASSERT_TRUE(
          tessera::internal::ExtensionSet::FindRegisteredExtension(extendee, number, &info));
      EXPECT_EQ(info.type, tessera::internal::kTypeMessage);
      EXPECT_NE(info.lazy_eager_verify_func, nullptr);
      EXPECT_FALSE(info.is_repeated);
    }
  }
  // After the loop the record describes 113 on the statistics message, so the state's own entry
  // has to be looked up again.
  ASSERT_TRUE(tessera::internal::ExtensionSet::FindRegisteredExtension(
      &AggregatorStateProto::default_instance(), 113, &info));
  // Compared by address: the registration must point at the one default instance of the class, not
  // at an equal message.
  EXPECT_EQ(info.message_info.prototype, &KllQuantilesStateProto::default_instance());
  EXPECT_EQ(info.lazy_eager_verify_func, &KllQuantilesStateProto::InternalVerify);
  // Declared only: nothing registers 112.
  EXPECT_FALSE(tessera::internal::ExtensionSet::FindRegisteredExtension(
      &AggregatorStateProto::default_instance(), 112, &info));
}

// The value options live in the compiled-in description and read back as
// typed extensions of EnumValueOptions.
TEST(AggregatorStateProtoTest, EnumValueOptionsInTheDescription) {
  // The generated code carries the schema as serialized bytes; parsing them yields the description
  // that the checks below walk through.
  tessera::FileDescriptorProto file;
  ASSERT_TRUE(
      file.ParseFromArray(descriptor_table_dist_proc_aggregation_proto_aggregator_proto.descriptor,
                          descriptor_table_dist_proc_aggregation_proto_aggregator_proto.size));
  EXPECT_EQ(file.name(), "dist_proc/aggregation/proto/aggregator.proto");
  const tessera::DescriptorProto* ops = nullptr;
  // The message is found by name, so its position in the file does not matter. The pointer refers
  // into file and stays valid while file is left unchanged.
  for (const auto& m : file.message_type()) {
    if (m.name() == "DefaultOpsType") ops = &m;
  }
  ASSERT_NE(ops, nullptr);
  ASSERT_EQ(ops->enum_type_size(), 1);
  const tessera::EnumDescriptorProto& id = ops->enum_type(0);
  // Thirteen values agree with the valid range of 0 to 12 checked for this enum in the field-less
  // class test.
  ASSERT_EQ(id.value_size(), 13);
  EXPECT_EQ(id.value(4).name(), "INT64");
  EXPECT_EQ(id.value(4).options().GetExtension(DefaultOpsType::unsigned_counterpart),
            DefaultOpsType::UINT64);
  // Not every value carries the option, so its presence is asked for; the getter alone would
  // return a default.
  EXPECT_FALSE(id.value(5).options().HasExtension(DefaultOpsType::unsigned_counterpart));
  EXPECT_TRUE(id.value(12).options().deprecated());

  // AGGREGATOR_TYPE_UNSPECIFIED is declared last.
  ASSERT_EQ(file.enum_type_size(), 1);
  EXPECT_EQ(file.enum_type(0).value(0).name(), "SUM");
  // The index is the place in the declaration, not the enum number, so these two checks pin the
  // order of the schema's text.
  EXPECT_EQ(file.enum_type(0).value(23).name(), "AGGREGATOR_TYPE_UNSPECIFIED");

  tessera::FileDescriptorProto custom;
  ASSERT_TRUE(custom.ParseFromArray(
      descriptor_table_dist_proc_aggregation_proto_custom_value_type_proto.descriptor,
      descriptor_table_dist_proc_aggregation_proto_custom_value_type_proto.size));
  // This is the second declared value, not the value numbered 1, which CustomValueType does not
  // have.
  const auto& value = custom.message_type(0).enum_type(0).value(1);
  EXPECT_EQ(value.options().GetExtension(CustomValueType::cpp_ops),
            "dist_proc::aggregation::Fingerprint2011Ops");
  EXPECT_EQ(value.options().GetExtension(CustomValueType::java_serops), "");
}

TEST(AggregatorStateProtoTest, FilesRegisterDependenciesFirst) {
  std::vector<std::string> names;
  // The tables are listed in the order of their registration, so a position in names tells which
  // file came first.
  for (const auto* table : tessera::internal::RegisteredDescriptorTables()) {
    names.push_back(table->filename);
  }
  // Gives names.size() for an absent name, so a position below the size also proves that the file
  // is registered.
  auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const std::ptrdiff_t aggregator = position("dist_proc/aggregation/proto/aggregator.proto");
  ASSERT_LT(aggregator, static_cast<std::ptrdiff_t>(names.size()));
  // An absent message_set.proto would get the size as its position and fail this check as well.
  EXPECT_LT(position("net/tessera/bridge/proto/message_set.proto"), aggregator);
  EXPECT_LT(aggregator, position("dist_proc/aggregation/proto/variance.proto"));
  EXPECT_LT(aggregator, position("dist_proc/aggregation/proto/kll-quantiles.proto"));
  EXPECT_LT(aggregator, position("drelm/orvik/metricsrecorder/statistics.proto"));
  // Being after the aggregator file does not prove presence, since the position of an absent name
  // is larger too; hence the separate bound.
  EXPECT_LT(position("drelm/orvik/metricsrecorder/statistics.proto"),
            static_cast<std::ptrdiff_t>(names.size()));
  EXPECT_LT(position("dist_proc/aggregation/proto/custom-value-type.proto"),
            static_cast<std::ptrdiff_t>(names.size()));
}

TEST(StatisticsProtoTest, GoldenBytes) {
  StatisticsProto stats;
  stats.set_num_values(3);
  stats.set_mean(2.0);
  // 08 03 is num_values. 11 is field 2 as a fixed 64-bit value, where 2.0 in little-endian order
  // is seven zero bytes and then 40. That makes 2 + 9 = 11 bytes.
  EXPECT_EQ(stats.SerializeAsString(), "\x08\x03\x11\x00\x00\x00\x00\x00\x00\x00\x40"s);
  EXPECT_EQ(stats.ByteSizeLong(), 11u);
  // An explicit zero is present and therefore written: one tag byte and eight bytes of value raise
  // the size from 11 to 20.
  stats.set_scaled_variance(0.0);
  EXPECT_EQ(stats.ByteSizeLong(), 20u);
  *stats.mutable_kll_sketch() = KllState(3);
  const std::string bytes = stats.SerializeAsString();
  // The sketch follows the 20 bytes of the other fields. 22 is field 4 with a length, and 0A
  // counts ten bytes: four for type and num_values, six for the KLL extension.
  EXPECT_EQ(bytes.substr(20, 2), "\x22\x0a"s);
  StatisticsProto back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.kll_sketch().GetExtension(kll_quantiles_state).k(), 200);
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(StatisticsProtoTest, KllSketchWithoutRequiredFields) {
  StatisticsProto stats;
  EXPECT_TRUE(stats.IsInitialized());
  // The call alone makes an empty sketch present, and its missing required fields then make the
  // enclosing message incomplete. Without a sketch there was nothing to require.
  stats.mutable_kll_sketch();
  EXPECT_FALSE(stats.IsInitialized());
  stats.mutable_kll_sketch()->set_type(KLL_QUANTILES);
  stats.mutable_kll_sketch()->set_num_values(0);
  EXPECT_TRUE(stats.IsInitialized());

  // num_values 3, kll_sketch {type KLL}: a partial parse accepts it, a full
  // one does not.
  const std::string missing = "\x08\x03\x22\x02\x08\x71"s;
  EXPECT_FALSE(StatisticsProto().ParseFromString(missing));
  StatisticsProto partial;
  ASSERT_TRUE(partial.ParsePartialFromString(missing));
  // The partial parse keeps the incomplete sketch with the type it did receive, and leaves it to
  // the caller to ask whether the message is complete.
  EXPECT_EQ(partial.kll_sketch().type(), KLL_QUANTILES);
  EXPECT_FALSE(partial.IsInitialized());
}

TEST(StatisticsProtoTest, MergeOverwritesOnlyWhatIsPresent) {
  StatisticsProto target;
  target.set_num_values(4);
  target.set_mean(1.0);
  target.set_scaled_variance(2.0);
  *target.mutable_kll_sketch() = KllState(4);
  StatisticsProto source;
  // Only the mean is present in the source. Its num_values would read as a default, but an absent
  // field must not overwrite the target's 4.
  source.set_mean(5.0);
  target.MergeFrom(source);
  EXPECT_EQ(target.num_values(), 4);
  EXPECT_EQ(target.mean(), 5.0);
  EXPECT_EQ(target.scaled_variance(), 2.0);
  EXPECT_EQ(target.kll_sketch().num_values(), 4);

  // A present sketch merges field by field.
  StatisticsProto more;
  // This sketch has no type, yet it can be merged: a merge does not ask for required fields, and
  // the target keeps its own type and extension.
  more.mutable_kll_sketch()->set_num_values(9);
  target.MergeFrom(more);
  EXPECT_EQ(target.kll_sketch().num_values(), 9);
  EXPECT_EQ(target.kll_sketch().type(), KLL_QUANTILES);
  EXPECT_EQ(target.kll_sketch().GetExtension(kll_quantiles_state).k(), 200);

  // The address is remembered to show below that Clear keeps the sketch's object for reuse instead
  // of freeing it.
  const AggregatorStateProto* sketch = &target.kll_sketch();
  target.Clear();
  EXPECT_FALSE(target.has_kll_sketch());
  // While the sketch is absent, the getter returns the shared default instance and not the
  // retained object.
  EXPECT_EQ(&target.kll_sketch(), &AggregatorStateProto::default_instance());
  // Cleared in place and reused.
  EXPECT_EQ(target.mutable_kll_sketch(), sketch);
  // The reused object must come back empty: the 9 merged in earlier is gone.
  EXPECT_FALSE(target.kll_sketch().has_num_values());
}

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc
