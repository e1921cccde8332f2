/*
 * Picks the feature defaults for one edition from a list and merges the features of schema
 * elements over them. Create checks the whole list and keeps a copy of one entry, MergeFeatures
 * layers parent and child over that copy, and both rely on ValidateMergedFeatures. The internal
 * part supplies the built-in list by parsing a byte constant, which needs the tsr.cpp extension
 * registered beforehand.
 */
#include "tessera/descriptor/feature_resolver.h"

#include <utility>

#include "keel/base/call_once.h"
#include "keel/strings/match.h"
#include "keel/strings/str_cat.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/wire/extension_set.h"

namespace tessera {

std::string_view ShortEditionName(Edition edition) {
  std::string_view name = Edition_Name(edition);
  // sizeof counts the literal's terminating zero, so subtracting 1 strips exactly the 8 prefix
  // characters: "EDITION_2023" becomes "2023".
  if (keel::StartsWith(name, "EDITION_")) name.remove_prefix(sizeof("EDITION_") - 1);
  return name;
}

namespace {

keel::Status Error(std::string_view message) { return keel::FailedPreconditionError(message); }

// The feature's value is one of its enum's values other than 0.
bool Known(int value, int max) {
  // The cast turns a negative number into a huge one, so one comparison rejects both ends: with
  // max 3, -1 becomes 4294967295 and fails like 4, while 1 to 3 pass.
  return static_cast<unsigned>(value) <= static_cast<unsigned>(max) && value != 0;
}

}  // namespace

// Stops at the first feature that fails, in the order below. The text says UNKNOWN for an
// out-of-range number too, not just for 0. Each literal limit is the highest number accepted, so a
// new enum value is refused until its limit here is raised.
keel::Status FeatureResolver::ValidateMergedFeatures(const FeatureSet& features) {
  if (!Known(features.field_presence(), 3)) {
    return Error(
        "Feature field `field_presence` must resolve to a known value, found "
        "FIELD_PRESENCE_UNKNOWN");
  }
  if (!Known(features.enum_type(), 2)) {
    return Error(
        "Feature field `enum_type` must resolve to a known value, found ENUM_TYPE_UNKNOWN");
  }
  if (!Known(features.repeated_field_encoding(), 2)) {
    return Error(
        "Feature field `repeated_field_encoding` must resolve to a known value, found "
        "REPEATED_FIELD_ENCODING_UNKNOWN");
  }
  if (!Known(features.utf8_validation(), 3)) {
    return Error(
        "Feature field `utf8_validation` must resolve to a known value, found "
        "UTF8_VALIDATION_UNKNOWN");
  }
  if (!Known(features.message_encoding(), 2)) {
    return Error(
        "Feature field `message_encoding` must resolve to a known value, found "
        "MESSAGE_ENCODING_UNKNOWN");
  }
  if (!Known(features.json_format(), 2)) {
    return Error(
        "Feature field `json_format` must resolve to a known value, found JSON_FORMAT_UNKNOWN");
  }
  return keel::OkStatus();
}

keel::StatusOr<FeatureResolver> FeatureResolver::Create(Edition edition,
                                                        const FeatureSetDefaults& defaults) {
  if (defaults.minimum_edition() > edition) {
    return Error(keel::StrCat("Edition ", ShortEditionName(edition),
                              " is earlier than the minimum supported edition ",
                              ShortEditionName(defaults.minimum_edition())));
  }
  if (defaults.maximum_edition() < edition) {
    return Error(keel::StrCat("Edition ", ShortEditionName(edition),
                              " is later than the maximum supported edition ",
                              ShortEditionName(defaults.maximum_edition())));
  }
  bool has_previous = false;
  Edition previous = EDITION_UNKNOWN;
  for (const FeatureSetDefaults_FeatureSetEditionDefault& entry : defaults.defaults()) {
    if (entry.edition() == EDITION_UNKNOWN) {
      return Error(
          keel::StrCat("Invalid edition ", ShortEditionName(EDITION_UNKNOWN), " specified."));
    }
    if (has_previous && entry.edition() <= previous) {
      return Error(keel::StrCat("Feature set defaults are not strictly increasing.  Edition ",
                                ShortEditionName(previous), " is greater than or equal to edition ",
                                ShortEditionName(entry.edition()), "."));
    }
    keel::Status status = ValidateMergedFeatures(entry.features());
    if (!status.ok()) return status;
    previous = entry.edition();
    has_previous = true;
  }
  const auto& entries = defaults.defaults();
  int first_above = 0;
  // Counts the leading entries not above `edition`, which works because the order was checked
  // above. With entries TESSERA2 and 2023 and edition TESSERA3, the loop stops at 1 and entry 0 is
  // used.
  while (first_above < entries.size() && entries.Get(first_above).edition() <= edition) {
    ++first_above;
  }
  // Reached for an empty list, or when `edition` lies below the first entry though within the
  // declared bounds. Returning here keeps the index below from becoming -1.
  if (first_above == 0) {
    return Error(keel::StrCat("No valid default found for edition ", ShortEditionName(edition)));
  }
  return FeatureResolver(entries.Get(first_above - 1).features());
}

keel::StatusOr<FeatureSet> FeatureResolver::MergeFeatures(const FeatureSet& merged_parent,
                                                          const FeatureSet& unmerged_child) const {
  // Works on a copy, so the resolver's own defaults stay untouched. Later merges win, hence parent
  // before child. Since Create validated the defaults, an unknown value can only come from a field
  // that the parent or child sets explicitly.
  FeatureSet merged(defaults_);
  merged.MergeFrom(merged_parent);
  merged.MergeFrom(unmerged_child);
  keel::Status status = ValidateMergedFeatures(merged);
  if (!status.ok()) return status;
  return merged;
}

namespace internal {

// Entries TESSERA2, TESSERA3 and 2023 (each: field_presence, enum_type,
// repeated_field_encoding, utf8_validation, message_encoding, json_format,
// then tsr.cpp legacy_closed_enum), minimum TESSERA2, maximum 2023. The
// schema compiler derives the same bytes from the schemas' edition
// defaults.
const char kBuiltInFeatureSetDefaults[kBuiltInFeatureSetDefaultsSize + 1] =
    "\x0a\x16\x12\x11\x08\x01\x10\x02\x18\x02\x20\x03\x28\x01\x30\x02\xc2\x3e\x02\x08\x01\x18"
    "\xe6\x07"
    "\x0a\x16\x12\x11\x08\x02\x10\x01\x18\x01\x20\x02\x28\x01\x30\x01\xc2\x3e\x02\x08\x00\x18"
    "\xe7\x07"
    "\x0a\x16\x12\x11\x08\x01\x10\x01\x18\x01\x20\x02\x28\x01\x30\x01\xc2\x3e\x02\x08\x00\x18"
    "\xe8\x07"
    "\x20\xe6\x07\x28\xe8\x07";

namespace {

keel::once_flag cpp_extension_once;

ExtensionSet& ExtensionsOf(FeatureSet& features) {
  // The parse table names where the class keeps its extension set.
  return *reinterpret_cast<ExtensionSet*>(reinterpret_cast<char*>(&features) +
                                          FeatureSet::_table_.header.extension_offset);
}

constexpr int kCppExtensionNumber = 1000;
constexpr uint8_t kMessageType = 11;

}  // namespace

void RegisterCppFeaturesExtension() {
  keel::call_once(cpp_extension_once, [] {
    ExtensionInfo info;
    if (ExtensionSet::FindRegisteredExtension(&FeatureSet::default_instance(), kCppExtensionNumber,
                                              &info)) {
      return;
    }
    ExtensionSet::RegisterMessageExtension(
        &FeatureSet::default_instance(), kCppExtensionNumber, kMessageType, false, false,
        &::tsr::CppFeatures::default_instance(), &::tsr::CppFeatures::InternalVerify,
        LazyAnnotation::kUndefined);
  });
}

const ::tsr::CppFeatures& CppFeaturesOf(const FeatureSet& features) {
  // The const_cast serves to share ExtensionsOf with the mutable accessor; only reads follow. An
  // absent extension and one holding default values look the same to the caller.
  const ExtensionSet& extensions = ExtensionsOf(const_cast<FeatureSet&>(features));
  if (!extensions.Has(kCppExtensionNumber)) return ::tsr::CppFeatures::default_instance();
  return static_cast<const ::tsr::CppFeatures&>(
      extensions.GetMessage(kCppExtensionNumber, ::tsr::CppFeatures::default_instance()));
}

::tsr::CppFeatures* MutableCppFeaturesOf(FeatureSet* features) {
  RegisterCppFeaturesExtension();
  return static_cast<::tsr::CppFeatures*>(ExtensionsOf(*features).MutableMessage(
      kCppExtensionNumber, kMessageType, ::tsr::CppFeatures::default_instance(), nullptr));
}

const FeatureSetDefaults& GetCompiledFeatureSetDefaults() {
  static const FeatureSetDefaults* const defaults = [] {
    // Has to precede the parse: without a registered extension the tsr.cpp bytes would not be kept
    // as one, and CppFeaturesOf would answer with the default instance.
    RegisterCppFeaturesExtension();
    auto* parsed = new FeatureSetDefaults;
    // The constant is fixed at build time and checked by the tests.
    (void)ParseNoReflection(
        std::string_view(kBuiltInFeatureSetDefaults, kBuiltInFeatureSetDefaultsSize), *parsed);
    return parsed;
  }();
  return *defaults;
}

void MoveFeatureSet(FeatureSet* from, FeatureSet* to) {
  // Two heap messages both report a null arena and so count as equal: they are swapped, and `from`
  // ends up with the old contents of `to`. In the copying branch `from` keeps its value.
  if (from->GetArena() == to->GetArena()) {
    to->InternalSwap(from);
  } else {
    to->CopyFrom(*from);
  }
}

}  // namespace internal
}  // namespace tessera
