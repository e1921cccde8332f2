// Edition feature resolution: the features in force for each element of a
// schema file.
//
// A FeatureResolver holds the defaults of one edition, picked from a
// FeatureSetDefaults list; MergeFeatures lays a parent's merged features
// and then a child's own features over those defaults and checks that all
// six features resolve to known values. tessera2 and tessera3 files are
// treated as the editions EDITION_TESSERA2 and EDITION_TESSERA3. Errors are
// FAILED_PRECONDITION statuses; nothing here logs.
//
// The built-in defaults (TESSERA2, TESSERA3 and 2023, with the tsr.cpp
// feature extension) are a 78-byte constant parsed once per process. A
// resolver is const after Create and may be shared; the built-in defaults
// are read-only after their first use.
#ifndef TESSERA_DESCRIPTOR_FEATURE_RESOLVER_H_
#define TESSERA_DESCRIPTOR_FEATURE_RESOLVER_H_

#include <string_view>

#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/third_party/tessera/cpp_features.pb.h"

namespace tessera {

class Arena;

// The name of the Edition value without its "EDITION_" prefix ("2023",
// "TESSERA2", "99997_TEST_ONLY"); a name without the prefix is returned
// whole, a number that names no value gives "".
std::string_view ShortEditionName(Edition edition);

class FeatureResolver {
 public:
  // Checks `defaults` (known editions, strictly increasing, every entry
  // fully resolved) and picks the entry with the greatest edition not above
  // `edition`; `edition` must lie within the list's declared bounds.
  static keel::StatusOr<FeatureResolver> Create(Edition edition,
                                                const FeatureSetDefaults& defaults);

  FeatureResolver(FeatureResolver&&) = default;
  FeatureResolver& operator=(FeatureResolver&&) = default;

  // The edition defaults, then `merged_parent`, then `unmerged_child`
  // (message merge: set fields replace, extensions merge field by field),
  // validated.
  keel::StatusOr<FeatureSet> MergeFeatures(const FeatureSet& merged_parent,
                                           const FeatureSet& unmerged_child) const;

  // OK when all six features hold a known value other than 0; the tsr.cpp
  // extension is not checked.
  static keel::Status ValidateMergedFeatures(const FeatureSet& features);

  const FeatureSet& defaults() const { return defaults_; }

 private:
  explicit FeatureResolver(FeatureSet defaults) : defaults_(std::move(defaults)) {}

  FeatureSet defaults_;
};

namespace internal {

// The serialized built-in FeatureSetDefaults.
inline constexpr int kBuiltInFeatureSetDefaultsSize = 78;
extern const char kBuiltInFeatureSetDefaults[kBuiltInFeatureSetDefaultsSize + 1];

// The built-in defaults, parsed once on first use and never freed.
const FeatureSetDefaults& GetCompiledFeatureSetDefaults();

// Registers the extension tsr.cpp (FeatureSet field 1000, a tsr::CppFeatures
// message) once per process, so that feature sets parsed from bytes keep it
// as an extension. Does nothing when another part registered it already.
void RegisterCppFeaturesExtension();

// The tsr.cpp features carried by `features`, or the default instance.
const ::tsr::CppFeatures& CppFeaturesOf(const FeatureSet& features);
// The tsr.cpp features of `features`, created when absent.
::tsr::CppFeatures* MutableCppFeaturesOf(FeatureSet* features);

// Moves `from` into `to`, which lives on `arena` (null: the heap): swapped
// when both live on the same arena, copied otherwise.
void MoveFeatureSet(FeatureSet* from, FeatureSet* to);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_FEATURE_RESOLVER_H_
