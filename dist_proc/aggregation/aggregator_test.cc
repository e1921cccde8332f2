// The aggregator family's shared parts: value type names, the value type in
// a saved state, the status forms derived from boolean ones, and the empty
// result iterator.

#include "dist_proc/aggregation/aggregator.h"

#include <cstdint>
#include <string>

#include "dist_proc/aggregation/value_type.h"
#include "gtest/gtest.h"
#include "testing/status_matchers.h"

namespace dist_proc::aggregation {
namespace {

// The fallback text carries the id itself, so two unnamed ids stay distinguishable. It covers more
// than large custom ids: 13 lies just past the named 12, and a negative id such as -7 takes the
// same path.
TEST(ValueTypeNameTest, NamesEveryKindOfId) {
  struct Case {
    int32_t id;
    std::string name;
  };
  for (const Case& c :
       {Case{0, "UNKNOWN"}, Case{1, "DefaultOpsType::INT8"}, Case{4, "DefaultOpsType::INT64"},
        Case{11, "DefaultOpsType::BYTES_OR_UTF8_STRING"}, Case{12, "DefaultOpsType::UTF16_STRING"},
        Case{101, "CustomValueType::FINGERPRINT_2011"},
        Case{999, "<unnamed custom value type 999>"}, Case{13, "<unnamed custom value type 13>"},
        Case{-7, "<unnamed custom value type -7>"}}) {
    EXPECT_EQ(ValueTypeName(c.id), c.name) << c.id;
  }
}

// Setting 4 first matters: id 0 has to remove a type already stored, not merely skip writing one.
// value_type() reads 0 for an unset field as well as for a stored 0, so only has_value_type()
// tells the two apart.
TEST(ValueTypeNameTest, IdZeroLeavesTheStateWithoutAValueType) {
  AggregatorStateProto state;
  SetValueTypeInState(4, &state);
  EXPECT_TRUE(state.has_value_type());
  EXPECT_EQ(state.value_type(), 4);
  SetValueTypeInState(0, &state);
  EXPECT_FALSE(state.has_value_type());
  EXPECT_EQ(state.value_type(), 0);
}

// An aggregator that implements only the boolean forms, answering as told.
class Boolean final : public Aggregator<int, int, Boolean> {
 public:
  // One answer drives all three boolean operations that have a status form, so a single object
  // makes them all fail or all succeed.
  explicit Boolean(bool answer) : answer_(answer) {}
  void Reset() override {}
  bool MergeFromProto(const AggregatorStateProto&) override { return answer_; }
  bool SerializeToProto(AggregatorStateProto*) override { return answer_; }
  int64_t MemoryUsage() const override { return 0; }
  bool Add(const int&) override { return answer_; }
  bool MergeFromAggregator(const Boolean&) override { return answer_; }
  AggregatorStatsProto GetStats() override { return {}; }
  std::unique_ptr<AggregatorResultIterator<int>> CreateResultIterator() override {
    return std::make_unique<internal::EmptyResultIterator<int, int>>();
  }
  const int& Result() override { return result_; }

 private:
  bool answer_;
  int result_ = 0;
};

// Boolean does not override the status forms, so these calls run the ones inherited from
// Aggregator, which have nothing but a bool to build a status from. The text therefore names the
// operation and points to the log.
TEST(AggregatorTest, StatusFormsCarryOnlyAFixedInternalText) {
  Boolean no(false);
  AggregatorStateProto state;
  keel::Status status = no.MergeFromProtoWithStatus(state);
  EXPECT_THAT(status, mv_testing::StatusIs(keel::StatusCode::kInternal));
  EXPECT_EQ(status.message(), "MergeFromProto returned false; see ERROR log");
  status = no.SerializeToProtoWithStatus(&state);
  EXPECT_THAT(status, mv_testing::StatusIs(keel::StatusCode::kInternal));
  EXPECT_EQ(status.message(), "SerializeToProto returned false; see ERROR log");
  // Passing the object to itself is fine here, because the override ignores its argument.
  status = no.MergeFromAggregatorWithStatus(no);
  EXPECT_THAT(status, mv_testing::StatusIs(keel::StatusCode::kInternal));
  EXPECT_EQ(status.message(), "MergeFromAggregator returned false; see ERROR log");

  Boolean yes(true);
  EXPECT_OK(yes.MergeFromProtoWithStatus(state));
  EXPECT_OK(yes.SerializeToProtoWithStatus(&state));
  EXPECT_OK(yes.MergeFromAggregatorWithStatus(yes));
}

TEST(AggregatorTest, EmptyResultIteratorIsDoneAtOnce) {
  internal::EmptyResultIterator<int64_t, int> it;
  EXPECT_TRUE(it.Done());
  EXPECT_FALSE(it.Next());
  // Done() is asked again to show that a failed Next() leaves the iterator at its end.
  EXPECT_TRUE(it.Done());
  EXPECT_EQ(it.value(), 0);
  EXPECT_EQ(it.weight(), 0);
  // Comparing addresses shows that the shared default instance is returned, not an empty copy.
  EXPECT_EQ(&it.value_stats(), &AggregatorValueStatsProto::default_instance());
  internal::EmptyResultIterator<double, int> doubles;
  EXPECT_EQ(doubles.value(), 0.0);
}

}  // namespace
}  // namespace dist_proc::aggregation
