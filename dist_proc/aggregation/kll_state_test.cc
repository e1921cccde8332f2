// The saved state of KLLQuantile: its exact bytes in both level encodings,
// saving twice, save-then-merge round trips with and without a sampler, the
// options derived from a state, and every refusal of a state, each of which
// must leave the sketch exactly as it was.

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dist_proc/aggregation/kll_quantile.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "protos/dist_proc/aggregation/proto/variance.pb.h"
#include "testing/status_matchers.h"

namespace dist_proc::aggregation {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;

// EXPECT_OK is used because the ASSERT macros only compile in functions that return void. It does
// not stop the helper, which then dereferences the result, so a test that expects creation to fail
// calls Create itself, as OptionsFromAState does.
std::unique_ptr<KLLQuantile<int64_t>> Make(KLLQuantileOptions options,
                                           std::mt19937_64* gen = nullptr) {
  // The random source is built from a reference to the caller's generator. Each test that passes
  // one declares it before its sketches, so it is destroyed after them.
  if (gen != nullptr) options.random_source = keel::BitGenRef(*gen);
  keel::StatusOr<std::unique_ptr<KLLQuantile<int64_t>>> quantile =
      KLLQuantile<int64_t>::Create(options);
  EXPECT_OK(quantile);
  return std::move(*quantile);
}

KLLQuantileOptions WithK(int32_t k) {
  KLLQuantileOptions options;
  options.k = k;
  return options;
}

// Takes a non-const reference because saving sorts the levels of the sketch. Tests that look at
// compactors() after calling this therefore see sorted levels.
std::string Saved(KLLQuantile<int64_t>& quantile) {
  AggregatorStateProto state;
  EXPECT_OK(quantile.SerializeToProtoWithStatus(&state));
  return state.SerializeAsString();
}

AggregatorStateProto Parse(const std::string& bytes) {
  AggregatorStateProto state;
  EXPECT_TRUE(state.ParseFromString(bytes));
  return state;
}

// Protobuf wire bytes, as tag then value: type 113, num_values 3 and value type 4. Then 8a 07 is
// the tag of extension field 113, and 15 gives its length: 21 bytes, made of the 13 of kParameters
// and the 8 of one compactor. Another number of values or a longer level needs a new header.
const std::string kHeader = "\x08\x71\x10\x03\x20\x04\x8a\x07\x15"s;
// Four fields of the extension: k 4096 (80 20), inv_eps 1000 (e8 07), then min and max as
// length-prefixed byte strings that each hold one varint. The min is 1, and the max is ac 02,
// which is 0x2c + 2 * 128 = 300.
const std::string kParameters = "\x08\x80\x20\x10\xe8\x07\x1a\x01\x01\x22\x02\xac\x02"s;

TEST(KLLStateTest, WorkedExampleByteForByte) {
  auto quantile = Make(KLLQuantileOptions());
  for (int64_t v : {5, 1, 300}) quantile->Add(v);
  // The values are added unsorted but written in order: 01, 05, ac 02 for 1, 5, 300. The 0a tag
  // selects packed_values, with a length of 4 bytes.
  EXPECT_EQ(Saved(*quantile), kHeader + kParameters + "\x2a\x06\x0a\x04\x01\x05\xac\x02"s);
  // Saving sorted the level in place.
  EXPECT_THAT(quantile->sketch().compactors()[0], ElementsAre(1, 5, 300));

  KLLQuantileOptions diff;
  diff.use_diff_encoding = true;
  auto diffed = Make(diff);
  for (int64_t v : {5, 1, 300}) diffed->Add(v);
  // The diff encoding uses tag 12 instead of 0a and writes the first value whole, then the gap to
  // the previous one: 1, 5 - 1 = 4, 300 - 5 = 295, which is a7 02. The gaps rely on the level
  // being sorted first.
  EXPECT_EQ(Saved(*diffed), kHeader + kParameters + "\x2a\x06\x12\x04\x01\x04\xa7\x02"s);

  // An empty sketch: no min, max or levels.
  auto empty = Make(KLLQuantileOptions());
  // The count of 0 is still written out, so the bytes contain a NUL. The s suffix keeps it; a
  // plain C string would end there. The extension shrinks to 6 bytes, k and inv_eps alone.
  EXPECT_EQ(Saved(*empty), "\x08\x71\x10\x00\x20\x04\x8a\x07\x06\x08\x80\x20\x10\xe8\x07"s);
}

TEST(KLLStateTest, NegativeValuesAndEmptyLevels) {
  KLLQuantileOptions diff;
  diff.use_diff_encoding = true;
  auto quantile = Make(diff);
  for (int64_t v : {3, -2}) quantile->Add(v);
  AggregatorStateProto state;
  ASSERT_OK(quantile->SerializeToProtoWithStatus(&state));
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);
  // Negative values are written as the varint of their 64-bit two's complement, without zigzag, so
  // even -2 takes ten bytes.
  const std::string minus_two = "\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;
  EXPECT_EQ(kll.min(), minus_two);
  EXPECT_EQ(kll.max(), "\x03");
  ASSERT_EQ(kll.compactors_size(), 1);
  // Sorting puts -2 first, written whole, and the gap 3 - (-2) = 5 follows as a single byte.
  EXPECT_EQ(kll.compactors(0).diff_encoded_packed_values(), minus_two + "\x05");

  // Weight 4 leaves levels 0 and 1 empty: their compactors are present with
  // zero length.
  auto weighted = Make(KLLQuantileOptions());
  // A weight of 4 = 2^2 puts one item straight into level 2, since an item in level h stands for
  // 2^h values. The count still grows by 4, not by 1.
  weighted->AddWeighted(-1, 4);
  ASSERT_OK(weighted->SerializeToProtoWithStatus(&state));
  const KllQuantilesStateProto& levels = state.GetExtension(kll_quantiles_state);
  ASSERT_EQ(levels.compactors_size(), 3);
  // Presence matters here: a compactor with no encoding set at all is refused on merge as
  // unsupported, so an empty level must still say which encoding it uses.
  EXPECT_TRUE(levels.compactors(0).has_packed_values());
  EXPECT_EQ(levels.compactors(0).packed_values(), "");
  EXPECT_EQ(levels.compactors(1).packed_values(), "");
  EXPECT_EQ(levels.compactors(2).packed_values(), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  EXPECT_EQ(state.num_values(), 4);
}

TEST(KLLStateTest, SavingTwiceGivesIdenticalBytes) {
  std::mt19937_64 gen(5);
  auto quantile = Make(WithK(5), &gen);
  // The small k of 5 with this many values forces a sampler into use, so the comparison below
  // covers its saved fields as well as the levels.
  for (int i = 0; i < 50000; ++i) quantile->Add(static_cast<int64_t>(gen() % 100000));
  ASSERT_NE(quantile->sketch().sampler(), nullptr);
  const std::string once = Saved(*quantile);
  // Equal bytes show that a save draws nothing random and changes nothing that a later save would
  // write. The in-place sort of the first save is harmless to the second.
  EXPECT_EQ(Saved(*quantile), once);

  // Saving reuses a state that held something else.
  AggregatorStateProto state;
  // The type, the version and the foreign extension must all be replaced or cleared. Any leftover
  // would show up as extra or different bytes in the comparison with the first save.
  state.set_type(VARIANCE);
  state.set_encoding_version(7);
  state.MutableExtension(variance_state)->set_mean(3);
  ASSERT_OK(quantile->SerializeToProtoWithStatus(&state));
  EXPECT_EQ(state.SerializeAsString(), once);
}

TEST(KLLStateTest, SaveThenMergeRoundTripsWithoutASampler) {
  std::mt19937_64 gen_a(6);
  std::mt19937_64 gen_b(7);
  auto a = Make(KLLQuantileOptions(), &gen_a);
  // The cast comes before the shift, so the shift keeps the sign. The input then holds both
  // negative and positive values with long varints.
  for (int i = 0; i < 100000; ++i) a->Add(static_cast<int64_t>(gen_a()) >> 20);
  ASSERT_EQ(a->sketch().sampler(), nullptr);
  const std::string saved = Saved(*a);

  // The second sketch has its own seed, so equal results cannot come from both sketches drawing
  // the same random numbers.
  auto b = Make(KLLQuantileOptions(), &gen_b);
  ASSERT_OK(b->MergeFromProtoWithStatus(Parse(saved)));
  // This compares the levels item by item and in order. It works because saving has already sorted
  // the levels of the first sketch in memory.
  EXPECT_EQ(b->sketch().compactors(), a->sketch().compactors());
  EXPECT_EQ(b->min(), a->min());
  EXPECT_EQ(b->max(), a->max());
  EXPECT_EQ(b->num_values(), a->num_values());
  EXPECT_EQ(b->sketch().total_capacity(), a->sketch().total_capacity());
  EXPECT_EQ(Saved(*b), saved);
}

TEST(KLLStateTest, SaveThenMergeRoundTripsWithASampler) {
  std::mt19937_64 gen(8);
  auto a = Make(WithK(3), &gen);
  // A thousand values at k 3 bring the sampler into use. The loop below then adds values until the
  // sampler holds a partial weight, because at weight 0 there would be no pending item to carry
  // through the round trip.
  for (int i = 0; i < 1000; ++i) a->Add(i);
  while (a->sketch().sampler()->sampled_weight() == 0) a->Add(-5);
  const std::string saved = Saved(*a);
  const AggregatorStateProto state = Parse(saved);
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);
  ASSERT_TRUE(kll.has_sampler());
  EXPECT_TRUE(kll.sampler().has_sampled_item());
  EXPECT_EQ(kll.sampler().sampled_weight(), a->sketch().sampler()->sampled_weight());
  EXPECT_EQ(kll.sampler().log_capacity(), a->sketch().sampler()->log_capacity());

  auto b = Make(WithK(3), &gen);
  ASSERT_OK(b->MergeFromProtoWithStatus(Parse(saved)));
  ASSERT_NE(b->sketch().sampler(), nullptr);
  EXPECT_EQ(b->sketch().sampler()->capacity(), a->sketch().sampler()->capacity());
  EXPECT_EQ(b->sketch().sampler()->sampled_weight(), a->sketch().sampler()->sampled_weight());
  EXPECT_EQ(b->sketch().sampler()->sampled_item(), a->sketch().sampler()->sampled_item());
  // The bytes also cover what the checks above leave out, such as the levels, the count, and the
  // min and max.
  EXPECT_EQ(Saved(*b), saved);
}

TEST(KLLStateTest, MergingAStateTakesTheSmallerKFromMultiLevelStates) {
  std::mt19937_64 gen(9);
  auto coarse = Make(WithK(16), &gen);
  for (int i = 0; i < 100; ++i) coarse->Add(i);
  auto into = Make(KLLQuantileOptions(), &gen);
  // The value 1000 lies outside the 0 to 99 of the other sketch, so the merged min must come from
  // the state and the max from the receiving sketch.
  into->Add(1000);
  ASSERT_OK(into->MergeFromProtoWithStatus(Parse(Saved(*coarse))));
  // A hundred values at k 16 fill more than one level, so the result takes min(4096, 16) = 16.
  EXPECT_EQ(into->sketch().k(), 16);
  EXPECT_EQ(into->num_values(), 101);
  EXPECT_EQ(into->min(), 0);
  EXPECT_EQ(into->max(), 1000);

  // A single-level state keeps k.
  auto single = Make(WithK(16), &gen);
  single->Add(1);
  auto keeps = Make(KLLQuantileOptions(), &gen);
  ASSERT_OK(keeps->MergeFromProtoWithStatus(Parse(Saved(*single))));
  EXPECT_EQ(keeps->sketch().k(), 4096);
}

TEST(KLLStateTest, OtherValuesAreAcceptedWhenRead) {
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  // The count is taken as declared and not checked against the levels: two items of weight 1 and
  // one of weight 2 would add up to 4, yet the merge accepts 3.
  state.set_num_values(3);
  // Value type 4 is the one an int64 sketch writes and requires. Without it the merge stops before
  // it looks at the extension.
  state.set_value_type(4);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->set_k(100);
  kll->set_inv_eps(10);
  kll->set_min("\x01");
  kll->set_max("\x09");
  // In this form each value is a byte string of its own, holding exactly one varint.
  auto* values = kll->add_compactors()->mutable_other_values();
  values->add_values("\x09");
  values->add_values("\x01");
  kll->add_compactors()->set_packed_values("\x05");
  auto quantile = Make(KLLQuantileOptions());
  ASSERT_OK(quantile->MergeFromProtoWithStatus(state));
  // The level keeps the order of the state, 9 before 1. Reading does not sort, so code that needs
  // sorted levels cannot assume it after a merge.
  EXPECT_THAT(quantile->sketch().compactors()[0], ElementsAre(9, 1));
  EXPECT_THAT(quantile->sketch().compactors()[1], ElementsAre(5));
  EXPECT_EQ(quantile->sketch().k(), 100);
  EXPECT_EQ(quantile->sketch().inv_eps(), 10);
}

// A valid saved state of ten values, changed by `edit`.
AggregatorStateProto Edited(const std::function<void(AggregatorStateProto*)>& edit) {
  auto source = Make(KLLQuantileOptions());
  for (int64_t v = 1; v <= 10; ++v) source->Add(v);
  AggregatorStateProto state;
  EXPECT_OK(source->SerializeToProtoWithStatus(&state));
  // The edit runs on the finished state, after saving, so it can build combinations that a sketch
  // would not write itself.
  edit(&state);
  return state;
}

KllQuantilesStateProto* Kll(AggregatorStateProto* state) {
  // MutableExtension creates the extension when it is absent, so calling this after ClearExtension
  // would bring an empty one back.
  return state->MutableExtension(kll_quantiles_state);
}

TEST(KLLStateTest, RefusedStatesLeaveTheSketchUnchanged) {
  using K = keel::StatusCode;
  struct Case {
    std::function<void(AggregatorStateProto*)> edit;
    K code;
    // The whole message is compared, so the text is part of what the test fixes, including the
    // limits and the offending value it quotes.
    std::string text;
  };
  const std::string mismatch =
      "ValueOps in this and the serialized aggregator must be compatible. Instead, this "
      "aggregator has value type DefaultOpsType::INT64, while the serialized aggregator has value "
      "type ";
  // Each case changes a valid state just enough to reach one check. The byte strings aim at the
  // varint reader: \x80 promises another byte that is not there, \x05\x06 has one left over, and
  // \x01\x85 fails only after a good value. Several cases append a bad second level, so the merge
  // must read everything before it changes the sketch.
  const std::vector<Case> cases = {
      {[](auto* s) { s->clear_value_type(); }, K::kInvalidArgument, mismatch + "UNKNOWN"},
      {[](auto* s) { s->set_value_type(999); }, K::kInvalidArgument,
       mismatch + "<unnamed custom value type 999>"},
      {[](auto* s) { s->set_type(VARIANCE); }, K::kInvalidArgument,
       "No kll quantiles state in proto."},
      {[](auto* s) { s->ClearExtension(kll_quantiles_state); }, K::kInvalidArgument,
       "No kll quantiles state in proto."},
      {[](auto* s) { s->set_num_values(-3); }, K::kInvalidArgument,
       "Invalid number of values found in proto. num_values found in proto: -3 but num_values "
       "needs to be >= 0."},
      {[](auto* s) { Kll(s)->set_inv_eps(0); }, K::kInvalidArgument,
       "Invalid approximation precision (epsilon) found in proto. inv_eps found in proto: 0 but "
       "inv_eps needs to be >= 1."},
      {[](auto* s) { Kll(s)->set_k(2); }, K::kInvalidArgument,
       "Invalid max compactor size (k) found in proto. k found in proto: 2 but k needs to be >= "
       "3."},
      {[](auto* s) { Kll(s)->clear_k(); }, K::kInvalidArgument,
       "Invalid max compactor size (k) found in proto. k found in proto: 0 but k needs to be >= "
       "3."},
      {[](auto* s) { Kll(s)->clear_min(); }, K::kInternal, "No min found in non-empty proto."},
      {[](auto* s) { Kll(s)->clear_max(); }, K::kInternal, "No max in non-empty proto."},
      {[](auto* s) { Kll(s)->set_min("\x05\x06"); }, K::kInternal, "Error while parsing min."},
      {[](auto* s) { Kll(s)->set_max("\x80"); }, K::kInternal, "Error while parsing max."},
      {[](auto* s) { Kll(s)->set_max(""); }, K::kInternal, "Error while parsing max."},
      {[](auto* s) { Kll(s)->mutable_compactors(0)->set_packed_values("\x01\x85"); }, K::kInternal,
       "Error while parsing packed_values in compactors."},
      {[](auto* s) { Kll(s)->add_compactors()->set_diff_encoded_packed_values("\x02\xff"); },
       K::kInternal, "Error while parsing diff_encoded_packed_values in compactors."},
      {[](auto* s) { Kll(s)->add_compactors()->mutable_other_values()->add_values(""); },
       K::kInternal, "Error while parsing other_values in compactors."},
      {[](auto* s) { Kll(s)->add_compactors()->mutable_other_values()->add_values("\x01\x02"); },
       K::kInternal, "Error while parsing other_values in compactors."},
      {[](auto* s) { Kll(s)->add_compactors(); }, K::kInternal,
       "Unsupported compactor encountered."},
      {[](auto* s) { Kll(s)->mutable_sampler()->set_sampled_item("\x81"); }, K::kInternal,
       "Error while parsing sampled item."},
      {[](auto* s) { Kll(s)->mutable_sampler()->set_log_capacity(31); }, K::kInvalidArgument,
       "Invalid sampler capacity found in proto. log_capacity found in proto: 31 but "
       "log_capacity needs to be >= 0 and <= 30."},
      {[](auto* s) { Kll(s)->mutable_sampler()->set_log_capacity(-1); }, K::kInvalidArgument,
       "Invalid sampler capacity found in proto. log_capacity found in proto: -1 but "
       "log_capacity needs to be >= 0 and <= 30."},
      {[](auto* s) {
         // A log_capacity of 3 means a capacity of 2^3 = 8, and the pending weight must stay below
         // it, so 8 is the first value refused. With log_capacity unset the capacity is 2^0 = 1,
         // which is why a weight of 1 is refused in a later case.
         Kll(s)->mutable_sampler()->set_log_capacity(3);
         Kll(s)->mutable_sampler()->set_sampled_weight(8);
       },
       K::kInvalidArgument,
       "Invalid sampled weight found in proto. sampled_weight found in proto: 8 but "
       "sampled_weight needs to be >= 0 and < 8."},
      {[](auto* s) {
         Kll(s)->mutable_sampler()->set_log_capacity(3);
         Kll(s)->mutable_sampler()->set_sampled_weight(-1);
       },
       K::kInvalidArgument,
       "Invalid sampled weight found in proto. sampled_weight found in proto: -1 but "
       "sampled_weight needs to be >= 0 and < 8."},
      {[](auto* s) { Kll(s)->mutable_sampler()->set_sampled_weight(1); }, K::kInvalidArgument,
       "Invalid sampled weight found in proto. sampled_weight found in proto: 1 but "
       "sampled_weight needs to be >= 0 and < 1."},
      {[](auto* s) { s->set_num_values(std::numeric_limits<int64_t>::max()); }, K::kInvalidArgument,
       "Merging 9223372036854775807 values into a sketch of 6 would overflow its count."},
      {[](auto* s) {
         // Empty levels count too: although they hold no items, their number alone would push the
         // sampler past its limit.
         for (int i = 0; i < 200; ++i) Kll(s)->add_compactors()->set_packed_values("");
       },
       K::kInvalidArgument, "Merging the state would grow the sampler past a capacity of 2^30."},
      {[](auto* s) {
         // A log_capacity of 30 is the largest the field check accepts, so this state gets past
         // that check and is refused for the growth instead.
         Kll(s)->mutable_sampler()->set_log_capacity(30);
         for (int i = 0; i < 100; ++i) Kll(s)->add_compactors()->set_packed_values("");
       },
       K::kInvalidArgument, "Merging the state would grow the sampler past a capacity of 2^30."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::mt19937_64 gen(10);
    // A fresh sketch per case keeps a change leaked by one refusal from hiding in the next. Its
    // six values are the 6 quoted in the overflow message.
    auto quantile = Make(KLLQuantileOptions(), &gen);
    for (int64_t v : {-4, 8, 15, 16, 23, 42}) quantile->Add(v);
    const std::string before = Saved(*quantile);
    // The total capacity is not part of the saved bytes, so comparing those alone would miss a
    // change to it.
    const int32_t total = quantile->sketch().total_capacity();
    const AggregatorStateProto state = Edited(c.edit);
    keel::Status status = quantile->MergeFromProtoWithStatus(state);
    EXPECT_THAT(status, mv_testing::StatusIs(c.code)) << "case " << i;
    EXPECT_EQ(status.message(), c.text) << "case " << i;
    EXPECT_EQ(Saved(*quantile), before) << "case " << i;
    EXPECT_EQ(quantile->sketch().total_capacity(), total) << "case " << i;
    EXPECT_EQ(quantile->sketch().sampler(), nullptr) << "case " << i;
    // The variant that returns bool must refuse the same states, reported as false.
    EXPECT_FALSE(quantile->MergeFromProto(state)) << "case " << i;
  }
}

TEST(KLLStateTest, EmptyStatesChangeNothingWhateverElseTheyCarry) {
  auto quantile = Make(KLLQuantileOptions());
  quantile->Add(3);
  const std::string before = Saved(*quantile);
  const AggregatorStateProto state = Edited([](AggregatorStateProto* s) {
    // A count of 0 ends the merge before the other fields are checked. The k of 1, the inv_eps of
    // -1, the missing min and the compactor without an encoding would each be refused in a state
    // that has values.
    s->set_num_values(0);
    Kll(s)->set_k(1);
    Kll(s)->set_inv_eps(-1);
    Kll(s)->clear_min();
    Kll(s)->add_compactors();
  });
  ASSERT_OK(quantile->MergeFromProtoWithStatus(state));
  EXPECT_EQ(Saved(*quantile), before);
}

// A state of two values spread over many one-item levels (as a host could
// send it): on a sketch of small k every level past the few it keeps doubles
// the sampler. A merge is accepted only while what it leaves can be saved
// and merged again; a refusal changes nothing.
TEST(KLLStateTest, ManyLevelsOnASmallKAreMergedOnlyWhileTheResultSavesAndMergesBack) {
  struct Case {
    int32_t k;
    // Levels beyond those the sketch keeps each double the sampler. At k 11, 35 levels need 35 - 5
    // = 30 doublings, which gives exactly 2^30 and is accepted; 36 would need 2^31. The same sum
    // gives 31 - 1 for k 3 and 49 - 19 for k 4096.
    int levels;
    bool accepted;
  };
  // k 11 keeps 5 levels beside the sampler, k 3 keeps 1 and k 4096 keeps 19.
  const Case cases[] = {{11, 35, true}, {11, 36, false},  {11, 39, false},   {3, 31, true},
                        {3, 32, false}, {4096, 49, true}, {4096, 50, false}, {11, 1000, false}};
  for (const Case& c : cases) {
    std::mt19937_64 gen(8);
    auto quantile = Make(WithK(c.k), &gen);
    for (int i = 0; i < 500; ++i) quantile->Add(static_cast<int64_t>(gen() % 1000) - 500);
    const std::string before = Saved(*quantile);
    AggregatorStateProto state = Edited([&](AggregatorStateProto* s) {
      // The declared count stays at 2 however many levels follow, so an accepted merge ends at 500
      // + 2 = 502 values.
      s->set_num_values(2);
      // This k is larger than any in the table, so the merge, which takes the smaller one, leaves
      // the k of the sketch alone and the number of kept levels is the one the table assumes.
      Kll(s)->set_k(4100);
      Kll(s)->set_min("\x02");
      Kll(s)->set_max("\x09");
      Kll(s)->clear_compactors();
      for (int i = 0; i < c.levels; ++i)
        Kll(s)->add_compactors()->mutable_other_values()->add_values("\x09");
    });
    keel::Status status = quantile->MergeFromProtoWithStatus(state);
    if (!c.accepted) {
      EXPECT_THAT(status, mv_testing::StatusIs(keel::StatusCode::kInvalidArgument))
          << c.k << " " << c.levels;
      EXPECT_EQ(status.message(),
                "Merging the state would grow the sampler past a capacity of 2^30.");
      EXPECT_EQ(Saved(*quantile), before) << c.k << " " << c.levels;
      continue;
    }
    ASSERT_OK(status) << c.k << " " << c.levels;
    EXPECT_EQ(quantile->num_values(), 502);
    ASSERT_NE(quantile->sketch().sampler(), nullptr);
    // The limit of 30 is the same one that reading a state applies to log_capacity. A sampler
    // beyond it could be saved but not merged back.
    EXPECT_LE(quantile->sketch().sampler()->log_capacity(), 30);
    auto fresh = Make(KLLQuantileOptions());
    ASSERT_OK(fresh->MergeFromProtoWithStatus(Parse(Saved(*quantile)))) << c.k << " " << c.levels;
    EXPECT_EQ(fresh->num_values(), 502);
    // The fresh sketch starts at the default k of 4096 and takes over the smaller k, because the
    // saved state has many levels.
    EXPECT_EQ(fresh->sketch().k(), c.k);
  }
}

TEST(KLLStateTest, AVarianceStateFailsOnTheValueTypeFirst) {
  auto quantile = Make(KLLQuantileOptions());
  AggregatorStateProto state;
  state.set_type(VARIANCE);
  state.set_num_values(2);
  state.MutableExtension(variance_state)->set_mean(1);
  // Both the value type and the aggregator type are wrong here, and the message shows which check
  // runs first. Once the value type is set below, the missing kll state is reported.
  keel::Status status = quantile->MergeFromProtoWithStatus(state);
  EXPECT_EQ(status.message(),
            "ValueOps in this and the serialized aggregator must be compatible. Instead, this "
            "aggregator has value type DefaultOpsType::INT64, while the serialized aggregator has "
            "value type UNKNOWN");
  state.set_value_type(4);
  EXPECT_EQ(quantile->MergeFromProtoWithStatus(state).message(),
            "No kll quantiles state in proto.");
  EXPECT_EQ(quantile->num_values(), 0);
}

TEST(KLLStateTest, OptionsFromAState) {
  AggregatorStateProto state;
  // A state with no type set reads as SUM, the default of the enum, which is why the message names
  // that type.
  keel::StatusOr<KLLQuantileOptions> options = KLLQuantileOptionsFromProto(state);
  EXPECT_THAT(options, mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  EXPECT_EQ(options.status().message(), "Aggregator is of type SUM; expected KLL_QUANTILES");
  state.set_type(VARIANCE);
  EXPECT_EQ(KLLQuantileOptionsFromProto(state).status().message(),
            "Aggregator is of type VARIANCE; expected KLL_QUANTILES");
  state.set_type(KLL_QUANTILES);
  EXPECT_EQ(KLLQuantileOptionsFromProto(state).status().message(),
            "AggregatorStateProto missing kll_quantiles_state extension");

  state.MutableExtension(kll_quantiles_state)->set_k(64);
  state.MutableExtension(kll_quantiles_state)->set_inv_eps(250);
  options = KLLQuantileOptionsFromProto(state);
  ASSERT_OK(options);
  EXPECT_EQ(options->k, 64);
  EXPECT_EQ(options->inv_eps, 250);
  // Only k and inv_eps come from the state. The other options hold fixed values, so a caller who
  // wants diff encoding or its own generator must set them on the result.
  EXPECT_EQ(options->inv_delta, 100000);
  EXPECT_FALSE(options->use_diff_encoding);
  EXPECT_FALSE(options->random_source.has_value());

  // k 0 is derived at creation from inv_eps and 100000.
  state.MutableExtension(kll_quantiles_state)->clear_k();
  // A k of 0 passes here without an error, because the range checks are left to Create. An OK
  // status does not yet mean that the options can build a sketch.
  options = KLLQuantileOptionsFromProto(state);
  ASSERT_OK(options);
  auto derived = Make(*options);
  EXPECT_EQ(derived->sketch().k(), 1024);
  // A huge inv_eps with k 0 is refused by creation, not undefined.
  state.MutableExtension(kll_quantiles_state)->set_inv_eps(std::numeric_limits<int64_t>::max());
  options = KLLQuantileOptionsFromProto(state);
  ASSERT_OK(options);
  EXPECT_THAT(KLLQuantile<int64_t>::Create(*options),
              mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
}

}  // namespace
}  // namespace dist_proc::aggregation
