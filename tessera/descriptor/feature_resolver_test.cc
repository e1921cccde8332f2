/*
 * Exercises the built-in defaults, edition names, refusals with their full texts, merging and
 * moving. Feature sets are built from plain integers and read back as rows of seven numbers, so
 * one comparison covers the six features and the tsr.cpp flag. Several tests share the
 * process-wide built-in defaults, which they only read.
 */
#include "tessera/descriptor/feature_resolver.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "testing/status_matchers.h"

namespace tessera {
namespace {

using Row = std::vector<int>;  // the six features, then legacy_closed_enum

// The last number comes through CppFeaturesOf, so a set without the extension still yields one,
// that of the default instance.
Row RowOf(const FeatureSet& f) {
  return {f.field_presence(),
          f.enum_type(),
          f.repeated_field_encoding(),
          f.utf8_validation(),
          f.message_encoding(),
          f.json_format(),
          internal::CppFeaturesOf(f).legacy_closed_enum() ? 1 : 0};
}

// Takes raw integers so that a test can pass numbers outside the enums, such as 4 or -1. The six
// fields are set explicitly, even to 0; the tsr.cpp extension stays absent.
FeatureSet Full(int presence, int enum_type, int repeated, int utf8, int message, int json) {
  FeatureSet f;
  f.set_field_presence(static_cast<FeatureSet_FieldPresence>(presence));
  f.set_enum_type(static_cast<FeatureSet_EnumType>(enum_type));
  f.set_repeated_field_encoding(static_cast<FeatureSet_RepeatedFieldEncoding>(repeated));
  f.set_utf8_validation(static_cast<FeatureSet_Utf8Validation>(utf8));
  f.set_message_encoding(static_cast<FeatureSet_MessageEncoding>(message));
  f.set_json_format(static_cast<FeatureSet_JsonFormat>(json));
  return f;
}

std::string MessageOf(const keel::Status& s) { return std::string(s.message()); }

TEST(FeatureResolverTest, BuiltInDefaultsGiveTheThreeRows) {
  const FeatureSetDefaults& defaults = internal::GetCompiledFeatureSetDefaults();
  // Writing the parsed list back must give the same 78 bytes, which shows that the parse lost
  // nothing. The explicit length keeps zero bytes inside the string.
  EXPECT_EQ(defaults.SerializeAsString(), std::string(internal::kBuiltInFeatureSetDefaults,
                                                      internal::kBuiltInFeatureSetDefaultsSize));
  EXPECT_EQ(defaults.minimum_edition(), EDITION_TESSERA2);
  EXPECT_EQ(defaults.maximum_edition(), EDITION_2023);
  // Only the TESSERA2 row ends in 1, so a tsr.cpp extension lost in parsing would show up there.
  const std::vector<std::pair<Edition, Row>> expected = {
      {EDITION_TESSERA2, {1, 2, 2, 3, 1, 2, 1}},
      {EDITION_TESSERA3, {2, 1, 1, 2, 1, 1, 0}},
      {EDITION_2023, {1, 1, 1, 2, 1, 1, 0}},
  };
  for (const auto& [edition, row] : expected) {
    auto resolver = FeatureResolver::Create(edition, defaults);
    ASSERT_OK(resolver);
    EXPECT_EQ(RowOf(resolver->defaults()), row) << ShortEditionName(edition);
  }
}

TEST(FeatureResolverTest, EditionNames) {
  EXPECT_EQ(ShortEditionName(EDITION_2023), "2023");
  EXPECT_EQ(ShortEditionName(EDITION_TESSERA2), "TESSERA2");
  EXPECT_EQ(ShortEditionName(EDITION_UNKNOWN), "UNKNOWN");
  EXPECT_EQ(ShortEditionName(EDITION_99997_TEST_ONLY), "99997_TEST_ONLY");
  EXPECT_EQ(ShortEditionName(static_cast<Edition>(12345)), "");
}

TEST(FeatureResolverTest, CreateRefusesBadDefaultsWithTheirTexts) {
  const FeatureSetDefaults& builtin = internal::GetCompiledFeatureSetDefaults();
  // Stores the entries in the order given and without checks, so that misordered or incomplete
  // lists reach Create unchanged.
  auto defaults_with = [](std::vector<std::pair<Edition, FeatureSet>> entries, Edition min,
                          Edition max) {
    FeatureSetDefaults d;
    for (auto& [edition, features] : entries) {
      auto* e = d.add_defaults();
      e->set_edition(edition);
      *e->mutable_features() = features;
    }
    d.set_minimum_edition(min);
    d.set_maximum_edition(max);
    return d;
  };
  const FeatureSet full = Full(1, 1, 1, 2, 1, 1);
  FeatureSet no_enum_type = full;
  no_enum_type.clear_enum_type();
  struct Case {
    Edition edition;
    FeatureSetDefaults defaults;
    std::string text;
  };
  // Create reports only the first problem it meets, so each case is built to reach one particular
  // check. The missing-default case declares TESSERA2 as minimum but starts its list at TESSERA3:
  // the bounds pass, the loop stops at index 0 and the last error is returned.
  const std::vector<Case> cases = {
      {EDITION_99997_TEST_ONLY, builtin,
       "Edition 99997_TEST_ONLY is later than the maximum supported edition 2023"},
      {EDITION_1_TEST_ONLY, builtin,
       "Edition 1_TEST_ONLY is earlier than the minimum supported edition TESSERA2"},
      {EDITION_TESSERA3,
       defaults_with({{EDITION_TESSERA3, full}, {EDITION_TESSERA2, full}}, EDITION_TESSERA2,
                     EDITION_2023),
       "Feature set defaults are not strictly increasing.  Edition TESSERA3 is greater than or "
       "equal to edition TESSERA2."},
      {EDITION_TESSERA3,
       defaults_with({{EDITION_TESSERA3, full}, {EDITION_TESSERA3, full}}, EDITION_TESSERA2,
                     EDITION_2023),
       "Feature set defaults are not strictly increasing.  Edition TESSERA3 is greater than or "
       "equal to edition TESSERA3."},
      {EDITION_TESSERA2, defaults_with({{EDITION_TESSERA3, full}}, EDITION_TESSERA2, EDITION_2023),
       "No valid default found for edition TESSERA2"},
      {EDITION_TESSERA3, defaults_with({{EDITION_UNKNOWN, full}}, EDITION_UNKNOWN, EDITION_2023),
       "Invalid edition UNKNOWN specified."},
      // An incomplete entry fails even when another entry would be picked.
      {EDITION_2023,
       defaults_with({{EDITION_TESSERA2, no_enum_type}, {EDITION_2023, full}}, EDITION_TESSERA2,
                     EDITION_2023),
       "Feature field `enum_type` must resolve to a known value, found ENUM_TYPE_UNKNOWN"},
  };
  for (const Case& c : cases) {
    auto resolver = FeatureResolver::Create(c.edition, c.defaults);
    ASSERT_FALSE(resolver.ok()) << c.text;
    EXPECT_EQ(resolver.status().code(), keel::StatusCode::kFailedPrecondition);
    // The whole text is compared, so even the two spaces after "increasing." are fixed by this
    // test.
    EXPECT_EQ(MessageOf(resolver.status()), c.text);
  }
  // An edition between two entries takes the earlier one.
  auto between = FeatureResolver::Create(
      EDITION_TESSERA3,
      defaults_with({{EDITION_TESSERA2, Full(3, 2, 2, 3, 2, 2)}, {EDITION_2023, full}},
                    EDITION_TESSERA2, EDITION_2023));
  // The loop in Create stops at index 1, the 2023 entry, so entry 0 is taken. Its presence of 3 is
  // LEGACY_REQUIRED, whereas the 2023 entry holds 1, which tells the two apart.
  ASSERT_OK(between);
  EXPECT_EQ(between->defaults().field_presence(), FeatureSet::LEGACY_REQUIRED);
}

TEST(FeatureResolverTest, ValidationNamesTheFirstUnknownFeature) {
  // The row with message and json both 0 pins the order of the checks, since only message_encoding
  // is named. The values 4 and -1 lie outside their enums and still yield the UNKNOWN text.
  const std::vector<std::pair<FeatureSet, std::string>> cases = {
      {Full(0, 1, 1, 2, 1, 1),
       "Feature field `field_presence` must resolve to a known value, found "
       "FIELD_PRESENCE_UNKNOWN"},
      {Full(4, 1, 1, 2, 1, 1),
       "Feature field `field_presence` must resolve to a known value, found "
       "FIELD_PRESENCE_UNKNOWN"},
      {Full(1, 3, 1, 2, 1, 1),
       "Feature field `enum_type` must resolve to a known value, found ENUM_TYPE_UNKNOWN"},
      {Full(1, 1, 0, 2, 1, 1),
       "Feature field `repeated_field_encoding` must resolve to a known value, found "
       "REPEATED_FIELD_ENCODING_UNKNOWN"},
      {Full(1, 1, 1, -1, 1, 1),
       "Feature field `utf8_validation` must resolve to a known value, found "
       "UTF8_VALIDATION_UNKNOWN"},
      {Full(1, 1, 1, 2, 0, 0),
       "Feature field `message_encoding` must resolve to a known value, found "
       "MESSAGE_ENCODING_UNKNOWN"},
      {Full(1, 1, 1, 2, 1, 3),
       "Feature field `json_format` must resolve to a known value, found JSON_FORMAT_UNKNOWN"},
  };
  for (const auto& [features, text] : cases) {
    EXPECT_EQ(MessageOf(FeatureResolver::ValidateMergedFeatures(features)), text);
  }
  // Uses the highest accepted number of every feature at once, so lowering any limit in the
  // validator would fail here.
  EXPECT_OK(FeatureResolver::ValidateMergedFeatures(Full(3, 2, 2, 3, 2, 2)));
}

TEST(FeatureResolverTest, MergeLaysChildOverParentOverDefaults) {
  auto resolver =
      FeatureResolver::Create(EDITION_TESSERA2, internal::GetCompiledFeatureSetDefaults());
  ASSERT_OK(resolver);
  const FeatureSet parent = resolver->defaults();
  FeatureSet child;
  child.set_field_presence(FeatureSet::IMPLICIT);
  auto merged = resolver->MergeFeatures(parent, child);
  ASSERT_OK(merged);
  EXPECT_EQ(RowOf(*merged), (Row{2, 2, 2, 3, 1, 2, 1}));
  // A child that sets a feature to 0 explicitly fails.
  FeatureSet zero;
  // Setting 0 marks the field as present, so the merge copies it over the parent's 1; a field left
  // unset would have kept that 1.
  zero.set_field_presence(FeatureSet::FIELD_PRESENCE_UNKNOWN);
  EXPECT_EQ(MessageOf(resolver->MergeFeatures(parent, zero).status()),
            "Feature field `field_presence` must resolve to a known value, found "
            "FIELD_PRESENCE_UNKNOWN");
  // tsr.cpp alone changes only itself, also through bytes.
  FeatureSet cpp_only;
  // The flag is set to false explicitly, so it replaces the parent's 1. The parse below keeps
  // tsr.cpp as an extension because it is registered by now, through this call at the latest.
  internal::MutableCppFeaturesOf(&cpp_only)->set_legacy_closed_enum(false);
  FeatureSet reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(cpp_only.SerializeAsString()));
  merged = resolver->MergeFeatures(parent, reparsed);
  ASSERT_OK(merged);
  EXPECT_EQ(RowOf(*merged), (Row{1, 2, 2, 3, 1, 2, 0}));
  // An empty child over an empty parent gives the edition's defaults.
  merged = resolver->MergeFeatures(FeatureSet(), FeatureSet());
  ASSERT_OK(merged);
  EXPECT_EQ(merged->SerializeAsString(), resolver->defaults().SerializeAsString());
}

TEST(FeatureResolverTest, MovingAFeatureSet) {
  FeatureSet from = Full(1, 2, 2, 3, 1, 2);
  FeatureSet to;
  // Both messages are on the heap, so this takes the swapping branch.
  internal::MoveFeatureSet(&from, &to);
  EXPECT_EQ(RowOf(to), (Row{1, 2, 2, 3, 1, 2, 0}));
  Arena arena;
  FeatureSet* on_arena = Arena::Create<FeatureSet>(&arena);
  FeatureSet source = Full(2, 1, 1, 2, 1, 1);
  // A heap message and an arena one differ in GetArena, so the copying branch runs. After a swap,
  // `source` would hold the empty contents of `on_arena` and its presence would no longer be
  // IMPLICIT.
  internal::MoveFeatureSet(&source, on_arena);
  EXPECT_EQ(on_arena->field_presence(), FeatureSet::IMPLICIT);
  EXPECT_EQ(source.field_presence(), FeatureSet::IMPLICIT);  // copied, not swapped
}

}  // namespace
}  // namespace tessera
