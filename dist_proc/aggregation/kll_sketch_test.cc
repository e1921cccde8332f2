// The KLL sketch core: k from inv_eps and inv_delta, level capacities,
// compaction by one random bit, the sampler, weighted placement, merges of
// live cores and of read levels (all or nothing), and the bookkeeping that
// every operation must keep consistent.

#include "dist_proc/aggregation/kll_sketch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/status_matchers.h"

namespace dist_proc::aggregation::internal {
namespace {

using Sketch = KLLSketch<int64_t, DefaultOps<int64_t>>;
using Levels = std::vector<std::vector<int64_t>>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A random source that hands out given words, then `fill` for ever. Only for
// draws that need no rejection (a fill of 0 would reject for ever).
class FixedBits {
 public:
  using result_type = uint64_t;
  // An empty word list makes the source constant from the first draw. With fill 0, compactions
  // keep the even positions and a draw below a power of two returns 0.
  explicit FixedBits(std::vector<uint64_t> words = {}, uint64_t fill = 0)
      : words_(std::move(words)), fill_(fill) {}
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }
  // drawn_ counts fill words as well as listed ones, so tests can tell how much randomness an
  // operation consumed.
  uint64_t operator()() {
    ++drawn_;
    return next_ < words_.size() ? words_[next_++] : fill_;
  }
  int drawn() const { return drawn_; }

 private:
  std::vector<uint64_t> words_;
  size_t next_ = 0;
  uint64_t fill_;
  int drawn_ = 0;
};

// The sketch keeps a reference to `gen`, not a copy, so the generator has to outlive the returned
// sketch. Tests declare it first for that reason.
template <typename Gen>
std::unique_ptr<Sketch> MakeSketch(int32_t k, Gen& gen) {
  KLLQuantileOptions options;
  options.k = k;
  options.random_source = keel::BitGenRef(gen);
  keel::StatusOr<std::unique_ptr<Sketch>> sketch = Sketch::Create(options, DefaultOps<int64_t>());
  EXPECT_OK(sketch);
  return std::move(*sketch);
}

// What every operation must leave behind.
void ExpectConsistent(const Sketch& sketch) {
  int64_t items = 0;
  for (const auto& level : sketch.compactors()) items += static_cast<int64_t>(level.size());
  EXPECT_EQ(items, sketch.num_items());
  // An int64_t item counts as 8 bytes, so the byte total can be checked against the item count.
  EXPECT_EQ(sketch.item_bytes(), 8 * items);
  // The comparison is strict because an operation that reaches the total capacity compresses
  // before it returns.
  EXPECT_LT(sketch.num_items(), sketch.total_capacity());
  EXPECT_GE(sketch.compactors().size(), 1u);
  if (const auto* sampler = sketch.sampler()) {
    EXPECT_GE(sampler->log_capacity(), 1);
    EXPECT_EQ(sampler->capacity(), int64_t{1} << sampler->log_capacity());
    EXPECT_GE(sampler->sampled_weight(), 0);
    // A full sample is handed on at once, so the weight seen between calls stays below the
    // capacity.
    EXPECT_LT(sampler->sampled_weight(), sampler->capacity());
  }
}

TEST(ComputeKTest, PowersOfTwoFromTheErrorAndFailureProbability) {
  struct Case {
    int64_t inv_eps, inv_delta;
    int32_t k;
  };
  // 500 with 100000 gives x = 2037.7, nearest to 2^11 = 2048. 100 with 100 gives 257.8 and goes
  // down to 256. 3 with 2 gives exactly 3, whose log2 of 1.58 rounds up to 2, so k is 4 and just
  // passes the minimum.
  for (const Case& c : {Case{1000, 100000, 4096}, Case{500, 100000, 2048}, Case{100, 100, 256},
                        Case{10, 1000, 32}, Case{1000, 2, 1024}, Case{3, 2, 4}}) {
    keel::StatusOr<int32_t> k = ComputeK(c.inv_eps, c.inv_delta);
    ASSERT_OK(k);
    EXPECT_EQ(*k, c.k) << c.inv_eps << " " << c.inv_delta;
  }
}

// The whole message is compared, so a change of wording in ComputeK has to be made here too. With
// inv_delta 2 the square root is 1 and x equals inv_eps, which makes the obtained k easy to
// follow: 2 gives 2 and 1 gives 1.
TEST(ComputeKTest, RefusalsNameTheirInputs) {
  struct Case {
    int64_t inv_eps, inv_delta;
    std::string text;
  };
  const std::string small =
      ") resulted in too small compactor size (expected at least 3 but obtained ";
  const std::string tail = "). Please increase the size of inv_eps and/or inv_delta.";
  for (const Case& c : {
           Case{0, 100, "Provided inv_eps:0 but inv_eps needs to be >= 1."},
           Case{-5, 100, "Provided inv_eps:-5 but inv_eps needs to be >= 1."},
           Case{10, 1, "Provided inv_delta:1 but inv_delta needs to be >= 2."},
           Case{2, 2, "Provided inv_eps (=2) and inv_delta (=2" + small + "2" + tail},
           Case{1, 2, "Provided inv_eps (=1) and inv_delta (=2" + small + "1" + tail},
           // 2^31 reads negative in 32 bits, 2^32 and beyond read 0.
           Case{int64_t{1} << 31, 2,
                "Provided inv_eps (=2147483648) and inv_delta (=2" + small + "-2147483648" + tail},
           Case{std::numeric_limits<int64_t>::max(), 2,
                "Provided inv_eps (=9223372036854775807) and inv_delta (=2" + small + "0" + tail},
       }) {
    keel::StatusOr<int32_t> k = ComputeK(c.inv_eps, c.inv_delta);
    EXPECT_THAT(k, mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
    EXPECT_EQ(k.status().message(), c.text);
  }
}

TEST(KLLSketchTest, CreateRefusesSmallOrNegativeK) {
  KLLQuantileOptions options;
  options.k = 2;
  EXPECT_EQ(Sketch::Create(options, {}).status().message(), "Provided k:2 but k needs to be >= 3.");
  options.k = 1;
  EXPECT_EQ(Sketch::Create(options, {}).status().message(), "Provided k:1 but k needs to be >= 3.");
  options.k = -1;
  EXPECT_EQ(Sketch::Create(options, {}).status().message(), "k must be >= 0");
  // k = 0 asks for a computed k. Both inputs being 2 gives x = 2 and k = 2, so this refusal comes
  // from ComputeK and not from the range check on a given k.
  options.k = 0;
  options.inv_eps = 2;
  options.inv_delta = 2;
  EXPECT_THAT(Sketch::Create(options, {}),
              mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  // inv_eps and inv_delta still hold the values refused above; they play no part once k is given.
  options.k = 3;
  ASSERT_OK(Sketch::Create(options, {}));
  // A k that is not a power of two is used unchanged; without a random
  // source of its own the sketch owns a generator.
  options.k = 1000;
  keel::StatusOr<std::unique_ptr<Sketch>> sketch = Sketch::Create(options, {});
  ASSERT_OK(sketch);
  EXPECT_EQ((*sketch)->k(), 1000);
  for (int i = 0; i < 100000; ++i) (*sketch)->Add(i);
  ExpectConsistent(**sketch);
}

TEST(KLLSketchTest, LevelCapacitiesOfTheRecordersSketch) {
  // Nineteen levels keep a capacity of 3 or more. Their sum is the total that a sketch of k 4096
  // reaches when its levels are added one at a time, and the next depth falls to 2, where the
  // sampler steps in.
  std::vector<int32_t> caps;
  for (int depth = 0; depth < 19; ++depth) caps.push_back(CapacityAtDepth(4096, depth));
  EXPECT_THAT(caps, ElementsAre(4096, 2731, 1821, 1214, 810, 540, 360, 240, 160, 107, 72, 48, 32,
                                22, 15, 10, 7, 5, 3));
  EXPECT_EQ(std::accumulate(caps.begin(), caps.end(), 0), 12293);
  EXPECT_EQ(CapacityAtDepth(4096, 19), 2);

  // One value of weight 2^19 needs a 20th level, which the sampler takes
  // instead: level 0 is covered and the total stays 12,293.
  FixedBits bits;
  auto sketch = MakeSketch(4096, bits);
  // There is no sampler at the start, so the whole weight is placed by its digits. The single set
  // bit is at position 19, and the loop adds 19 levels on the way there.
  sketch->AddWithWeight(7, 1 << 19);
  ASSERT_NE(sketch->sampler(), nullptr);
  EXPECT_EQ(sketch->sampler()->capacity(), 2);
  EXPECT_EQ(sketch->total_capacity(), 12293);
  EXPECT_EQ(sketch->compactors().size(), 20u);
  EXPECT_EQ(sketch->LevelCapacity(19), 4096);
  // With 20 levels, level 1 is at depth 18 and holds 3. Level 0 is at depth 19, where the computed
  // 2 is reported as 0.
  EXPECT_EQ(sketch->LevelCapacity(1), 3);
  EXPECT_EQ(sketch->LevelCapacity(0), 0);
  ExpectConsistent(*sketch);
}

TEST(KLLSketchTest, TheKthValueTriggersTheFirstCompaction) {
  FixedBits bits;
  auto sketch = MakeSketch(4096, bits);
  // Adds 4095 down to 1, so the level is in reverse order and the compaction has to sort it first.
  // The count stays one below the capacity and no random word is drawn.
  for (int i = 0; i < 4095; ++i) sketch->Add(4095 - i);
  EXPECT_EQ(sketch->compactors().size(), 1u);
  EXPECT_EQ(sketch->num_items(), 4095);
  EXPECT_EQ(bits.drawn(), 0);
  // The item count reaches 4096, level 0 is compacted and half of it moves up. The second level
  // adds 2731 to the total, giving 6827.
  sketch->Add(0);
  ASSERT_EQ(sketch->compactors().size(), 2u);
  EXPECT_EQ(sketch->total_capacity(), 6827);
  EXPECT_EQ(sketch->num_items(), 2048);
  EXPECT_THAT(sketch->compactors()[0], IsEmpty());
  EXPECT_EQ(sketch->compactors()[0].capacity(), 0u);  // released
  EXPECT_EQ(bits.drawn(), 1);
  // Bit 0 keeps the even positions of the sorted level: 0, 2, 4, ...
  const auto& level1 = sketch->compactors()[1];
  ASSERT_EQ(level1.size(), 2048u);
  // The sorted level was 0 to 4095, so position 2i held the value 2i.
  for (size_t i = 0; i < level1.size(); ++i) ASSERT_EQ(level1[i], static_cast<int64_t>(2 * i));
  ExpectConsistent(*sketch);
}

TEST(KLLSketchTest, CompactionParityFollowsTheRandomBit) {
  // k = 5: the fifth value fills level 0 (capacity 5) and compacts it.
  for (uint64_t word : {uint64_t{0}, uint64_t{1}, uint64_t{0xfffffffffffffffe}, ~uint64_t{0}}) {
    // The words differ in their upper bits to show that only the lowest bit decides.
    FixedBits bits({word});
    auto sketch = MakeSketch(5, bits);
    // This input has four ascending runs, starting at 50, 30, 10 and 20, so it goes through the
    // run merging in SortLevel and not through the full sort.
    for (int64_t v : {50, 30, 10, 40, 20}) sketch->Add(v);
    ASSERT_EQ(sketch->compactors().size(), 2u);
    // The second level has depth 1 below k = 5: 3.33 rounded up to 4. That is above the minimum,
    // so no sampler appears.
    EXPECT_EQ(sketch->total_capacity(), 5 + 4);
    if ((word & 1) == 0) {
      EXPECT_THAT(sketch->compactors()[1], ElementsAre(10, 30, 50)) << word;
    } else {
      EXPECT_THAT(sketch->compactors()[1], ElementsAre(20, 40)) << word;
    }
    ExpectConsistent(*sketch);
  }
}

TEST(KLLSketchTest, WeightsArePlacedByTheirBinaryDigits) {
  FixedBits bits;
  auto sketch = MakeSketch(4096, bits);
  // Bits 0 and 2 are set, so one copy goes to level 0 with weight 1 and one to level 2 with weight
  // 4. Level 1 is created on the way but stays empty.
  sketch->AddWithWeight(9, 5);  // 101
  ASSERT_EQ(sketch->compactors().size(), 3u);
  EXPECT_THAT(sketch->compactors()[0], ElementsAre(9));
  EXPECT_THAT(sketch->compactors()[1], IsEmpty());
  EXPECT_THAT(sketch->compactors()[2], ElementsAre(9));
  EXPECT_EQ(sketch->num_items(), 2);
  sketch->AddWithWeight(9, 0);
  sketch->AddWithWeight(9, -3);
  EXPECT_EQ(sketch->num_items(), 2);
  sketch->AddWithWeight(4, 1);
  EXPECT_THAT(sketch->compactors()[0], ElementsAre(9, 4));
  // Placing weights without a sampler and below the total capacity needs no randomness.
  EXPECT_EQ(bits.drawn(), 0);
  ExpectConsistent(*sketch);
}

TEST(KLLSketchTest, TheSamplerTakesTheLowestLevelAndHandsOnFullSamples) {
  // k = 3: a second level would have capacity 2, so the sampler takes level
  // 0 as soon as it is first compacted.
  FixedBits bits;
  auto sketch = MakeSketch(3, bits);
  sketch->Add(1);
  sketch->Add(2);
  EXPECT_EQ(sketch->sampler(), nullptr);
  // The third value fills level 0. Adding the second level creates the sampler, which compacts
  // level 0 itself; the outer compaction then finds it empty. Sorted 1 2 3 with bit 0 leaves 1 and
  // 3 on level 1.
  sketch->Add(3);
  ASSERT_NE(sketch->sampler(), nullptr);
  EXPECT_EQ(sketch->sampler()->log_capacity(), 1);
  EXPECT_THAT(sketch->compactors()[0], IsEmpty());
  ExpectConsistent(*sketch);

  // With the sampler, values wait as its candidate until `capacity` of them
  // were seen; every draw here is 0, so each new value becomes the candidate,
  // and a full sample moves on to level 1.
  const int before = sketch->num_items();
  sketch->Add(10);
  EXPECT_EQ(sketch->sampler()->sampled_weight(), 1);
  EXPECT_EQ(sketch->sampler()->sampled_item(), 10);
  EXPECT_EQ(sketch->num_items(), before);
  // The second value fills the sampler, and 20 goes to level 1 as its third item. That triggers a
  // compaction in which the sampler doubles to 4, yet its weight must still end at 0.
  sketch->Add(20);
  EXPECT_EQ(sketch->sampler()->sampled_weight(), 0);
  ExpectConsistent(*sketch);

  // One generator supplies both the values and the sketch's own draws, so the run is repeatable
  // from the seed.
  std::mt19937_64 gen(7);
  auto big = MakeSketch(3, gen);
  for (int i = 0; i < 200000; ++i) {
    big->Add(static_cast<int64_t>(gen() % 1000));
    // The step is odd and sampler capacities are powers of two, so the checks meet the sampler at
    // different fill levels.
    if (i % 997 == 0) ExpectConsistent(*big);
  }
  ASSERT_NE(big->sampler(), nullptr);
  // With k 3 the sketch holds at most two items between calls. At 2^10 each they would stand for
  // 2048 values, far short of 200000, so the sampler must have grown well past this.
  EXPECT_GE(big->sampler()->log_capacity(), 10);
  // Levels the sampler covers stay empty.
  for (int h = 0; h < big->sampler()->log_capacity(); ++h) {
    EXPECT_THAT(big->compactors()[h], IsEmpty()) << h;
  }
  ExpectConsistent(*big);
}

TEST(KLLSketchTest, ResetKeepsKAndTheRandomSource) {
  FixedBits bits({}, 1);
  auto sketch = MakeSketch(5, bits);
  for (int i = 0; i < 1000; ++i) sketch->Add(i);
  sketch->Reset();
  EXPECT_EQ(sketch->compactors().size(), 1u);
  EXPECT_EQ(sketch->num_items(), 0);
  EXPECT_EQ(sketch->item_bytes(), 0);
  EXPECT_EQ(sketch->total_capacity(), 5);
  EXPECT_EQ(sketch->sampler(), nullptr);
  EXPECT_EQ(sketch->k(), 5);
  // Comparing against the count before the second round shows that the same source is still in
  // use: five values fill level 0 and one compaction draws one word.
  const int drawn = bits.drawn();
  for (int i = 0; i < 5; ++i) sketch->Add(i);
  EXPECT_EQ(bits.drawn(), drawn + 1);
}

TEST(KLLSketchTest, LiveMergeTakesTheSmallerKOnlyFromMultiLevelSketches) {
  FixedBits bits;
  auto big = MakeSketch(4096, bits);
  auto small = MakeSketch(8, bits);
  // Five values are below the capacity of 8, so nothing has been compacted and the smaller k is
  // not taken over.
  for (int i = 0; i < 5; ++i) small->Add(i);  // one level
  big->MergeFrom(*small);
  EXPECT_EQ(big->k(), 4096);
  EXPECT_THAT(big->compactors()[0], ElementsAre(0, 1, 2, 3, 4));
  // The third of these values brings the count to 8 and compacts level 0. The total then is 8 + 6
  // = 14, so the remaining seven fit and the sketch stays at two levels.
  for (int i = 0; i < 10; ++i) small->Add(i);  // now two levels
  ASSERT_GE(small->compactors().size(), 2u);
  big->MergeFrom(*small);
  EXPECT_EQ(big->k(), 8);
  EXPECT_EQ(small->k(), 8);
  ExpectConsistent(*big);
  ExpectConsistent(*small);
}

TEST(KLLSketchTest, LiveMergeCarriesTheSampledItem) {
  std::mt19937_64 gen(3);
  auto with_sampler = MakeSketch(3, gen);
  for (int i = 0; i < 1000; ++i) with_sampler->Add(i);
  ASSERT_NE(with_sampler->sampler(), nullptr);
  while (with_sampler->sampler()->sampled_weight() == 0) with_sampler->Add(7);
  auto plain = MakeSketch(3, gen);
  // `plain` is empty and has no sampler, so the merge has to create one and grow it to the other's
  // capacity before the sampled item can be taken in.
  plain->MergeFrom(*with_sampler);
  ASSERT_NE(plain->sampler(), nullptr);
  EXPECT_GE(plain->sampler()->capacity(), with_sampler->sampler()->capacity());
  ExpectConsistent(*plain);

  // A core merged into itself reads a snapshot.
  plain->MergeFrom(*plain);
  ExpectConsistent(*plain);
}

TEST(KLLSketchTest, MergeFromStateRefusesBadParametersBeforeAnyChange) {
  FixedBits bits;
  auto sketch = MakeSketch(16, bits);
  sketch->Add(5);
  // Two levels are needed here, because a state with a single level would leave k and inv_eps as
  // they are.
  const Levels levels = {{1, 2}, {3}};
  EXPECT_EQ(sketch->MergeFromState(0, 16, levels).message(),
            "other_inv_eps needs to be >= 1 but 0 was provided.");
  EXPECT_EQ(sketch->MergeFromState(10, 2, levels).message(),
            "other_k needs to be >= 3 but 2 was provided.");
  // Both refused calls must leave the one item alone; the successful call below then lowers k from
  // 16 to 4.
  EXPECT_THAT(sketch->compactors()[0], ElementsAre(5));
  ASSERT_OK(sketch->MergeFromState(10, 4, levels));
  EXPECT_EQ(sketch->k(), 4);
  EXPECT_EQ(sketch->inv_eps(), 10);
  ExpectConsistent(*sketch);
}

TEST(KLLSketchTest, SavedStatesThatNeedAnOversizedSamplerChangeNothing) {
  std::mt19937_64 gen(5);
  auto sketch = MakeSketch(4096, gen);
  // The 4096th value compacts level 0 down to about half, and the remaining 904 fit below the
  // total of 6827. The sketch has two levels and no sampler.
  for (int i = 0; i < 5000; ++i) sketch->Add(i);
  // Comparing whole levels also shows that their order is untouched, although compactions on the
  // working copy sort them.
  const Levels before = sketch->compactors();
  const int32_t total = sketch->total_capacity();

  // 100 levels: the sampler would double once per level past the 19th.
  Levels many(100);
  many.back() = {42};
  keel::Status status = sketch->MergeSavedState(0, 0, 0, 1000, 4096, many);
  EXPECT_THAT(status, mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  EXPECT_EQ(status.message(), "Merging the state would grow the sampler past a capacity of 2^30.");
  EXPECT_EQ(sketch->compactors(), before);
  EXPECT_EQ(sketch->total_capacity(), total);
  EXPECT_EQ(sketch->sampler(), nullptr);

  // In turn: a capacity above 2^30, a negative exponent, a weight equal to 2^3, a negative weight,
  // and a weight of 1 where 2^0 admits only 0.
  for (auto [log_capacity, weight] : {std::pair{31, 0L}, std::pair{-1, 0L}, std::pair{3, 8L},
                                      std::pair{3, -1L}, std::pair{0, 1L}}) {
    EXPECT_THAT(sketch->MergeSavedState(log_capacity, 1, weight, 1000, 4096, {{1}}),
                mv_testing::StatusIs(keel::StatusCode::kInvalidArgument))
        << log_capacity << " " << weight;
  }
  EXPECT_EQ(sketch->compactors(), before);

  // One level more than the 49 that a sampler of 2^30 leaves with k 4096.
  Levels deeper(50);
  deeper[49] = {7, 8};
  EXPECT_THAT(sketch->MergeSavedState(30, 9, 12345, 1000, 4096, deeper),
              mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  EXPECT_EQ(sketch->compactors(), before);
  EXPECT_EQ(sketch->sampler(), nullptr);

  // A state that fits: 49 levels and a sampler of 2^30.
  Levels deep(49);
  deep[48] = {7, 8};
  ASSERT_OK(sketch->MergeSavedState(30, 9, 12345, 1000, 4096, deep));
  ASSERT_NE(sketch->sampler(), nullptr);
  EXPECT_EQ(sketch->sampler()->log_capacity(), kMaxSavedLogCapacity);
  ExpectConsistent(*sketch);
  // The sketch keeps working afterwards.
  for (int i = 0; i < 100000; ++i) sketch->Add(i);
  // The added values wait in the sampler: 12345 + 100000 is far below 2^30, so no full sample is
  // handed on.
  ExpectConsistent(*sketch);
}

TEST(KLLSketchTest, AHugeKFromAStateDoesNotWrapTheTotalCapacity) {
  FixedBits bits;
  // The first level alone brings the total to 2^31 - 1. The second would add about two thirds of
  // that again, so without saturation the sum, near 3.58 * 10^9, would not fit in 32 bits.
  auto sketch = MakeSketch(std::numeric_limits<int32_t>::max(), bits);
  ASSERT_OK(sketch->MergeSavedState(0, 0, 0, 1, std::numeric_limits<int32_t>::max(),
                                    Levels{{1}, {2}, {3}, {4}}));
  EXPECT_EQ(sketch->total_capacity(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(sketch->num_items(), 4);
  ExpectConsistent(*sketch);
}

TEST(KLLSketchTest, UniformDrawsAreUnbiasedAndConsumeOneWordUsually) {
  FixedBits bits({0x8000000000000000, 5});
  keel::BitGenRef ref(bits);
  // The first word is large, yet a range of 1 allows only 0. The second draw masks 5 with 7.
  EXPECT_EQ(UniformBelow(ref, 1), 0u);
  EXPECT_EQ(UniformBelow(ref, 8), 5u);
  EXPECT_EQ(bits.drawn(), 2);
  // m = 3: the high half of word * 3; a low half below (2^64 - 3) mod 3 = 1
  // is rejected and redrawn.
  FixedBits three({0, 0x5555555555555556, ~uint64_t{0}});
  keel::BitGenRef r3(three);
  EXPECT_EQ(UniformBelow(r3, 3), 1u);  // 0 rejected, then 0x55..56 * 3 = 2^64 + 2
  EXPECT_EQ(three.drawn(), 2);
  // The product is 3 * 2^64 - 3, so the high half is 2 and the low half is far above the rejection
  // range.
  EXPECT_EQ(UniformBelow(r3, 3), 2u);
}

// The largest rank error over every distinct value of the stream (values
// with their weights), relative to the total weight. A value's estimated
// rank is the weight of the sketch's items at or below it.
double MaxRankError(const Sketch& sketch, std::vector<std::pair<int64_t, int64_t>> stream) {
  std::vector<std::pair<int64_t, int64_t>> items;
  for (size_t h = 0; h < sketch.compactors().size(); ++h) {
    // An item on level h stands for 2^h values, so this is the weight it adds to an estimated
    // rank.
    for (int64_t item : sketch.compactors()[h]) items.push_back({item, int64_t{1} << h});
  }
  // The sampler's candidate stands for the values it has seen since its last full sample. Leaving
  // it out would make the ranks too low by up to that weight.
  if (const auto* sampler = sketch.sampler(); sampler != nullptr && sampler->sampled_weight() > 0) {
    items.push_back({sampler->sampled_item(), sampler->sampled_weight()});
  }
  std::sort(items.begin(), items.end());
  // The extra leading 0 gives an estimated rank of 0 when no item is at or below the value. For
  // items 10 with weight 2 and 20 with weight 4 the prefix is 0, 2, 6, so the value 15 is
  // estimated at 2.
  std::vector<int64_t> prefix(items.size() + 1, 0);
  for (size_t i = 0; i < items.size(); ++i) prefix[i + 1] = prefix[i] + items[i].second;

  std::sort(stream.begin(), stream.end());
  int64_t total = 0;
  for (auto& [v, w] : stream) total += w;
  double worst = 0;
  int64_t rank = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    rank += stream[i].second;
    // The true rank counts equal values together, so it is compared only at the last entry of a
    // group of duplicates.
    if (i + 1 < stream.size() && stream[i + 1].first == stream[i].first) continue;
    // Pairing the value with the largest weight puts the bound behind the items of that value,
    // whatever their own weight.
    const auto end =
        std::upper_bound(items.begin(), items.end(),
                         std::pair{stream[i].first, std::numeric_limits<int64_t>::max()});
    const int64_t estimated = prefix[static_cast<size_t>(end - items.begin())];
    worst = std::max(worst, std::abs(static_cast<double>(estimated - rank)) / total);
  }
  return worst;
}

// Seeded random streams of several shapes, added one by one, with weights,
// and merged from parts: every rank stays within 1/inv_eps of the truth.
TEST(KLLSketchPropertyTest, RankErrorStaysWithinTheStatedBound) {
  struct Config {
    int64_t inv_eps, inv_delta;
  };
  // The two settings give k 4096 and k 256, with allowed errors of 200 and 2000 ranks out of
  // 200000 values.
  for (const Config& config : {Config{1000, 100000}, Config{100, 100}}) {
    const double bound = 1.0 / static_cast<double>(config.inv_eps);
    for (int shape = 0; shape < 5; ++shape) {
      for (uint64_t seed : {1u, 2u}) {
        // There are fewer than 31 shapes, so the combinations of seed and shape start from
        // different generator states. The sketches below hold a reference to this generator, so it
        // is declared before them.
        std::mt19937_64 gen(seed * 31 + shape);
        KLLQuantileOptions options;
        options.inv_eps = config.inv_eps;
        options.inv_delta = config.inv_delta;
        options.random_source = keel::BitGenRef(gen);
        auto whole = std::move(*Sketch::Create(options, {}));
        std::vector<std::unique_ptr<Sketch>> parts;
        for (int p = 0; p < 4; ++p) parts.push_back(std::move(*Sketch::Create(options, {})));
        std::vector<std::pair<int64_t, int64_t>> stream;
        const int n = 200000;
        for (int i = 0; i < n; ++i) {
          int64_t v;
          switch (shape) {
            case 0:
              v = static_cast<int64_t>(gen());
              break;  // full range
            case 1:
              v = i;
              break;  // ascending
            case 2:
              v = n - i;
              break;  // descending
            case 3:
              v = static_cast<int64_t>(gen() % 50);
              break;    // heavy duplicates
            default: {  // skewed
              // Dropping 11 bits leaves 53, as many as a double holds exactly, and scaling by
              // 2^-53 gives u in [0, 1). The cube crowds values towards 0: u = 0.5 gives 125000
              // out of a range of a million.
              const double u = std::ldexp(static_cast<double>(gen() >> 11), -53);
              v = static_cast<int64_t>(1e6 * u * u * u);
            }
          }
          whole->Add(v);
          // Values are dealt out in turn, so the four parts get 50000 each and together hold the
          // same stream as `whole`.
          parts[i % parts.size()]->Add(v);
          stream.push_back({v, 1});
        }
        ExpectConsistent(*whole);
        EXPECT_LE(MaxRankError(*whole, stream), bound)
            << "k " << whole->k() << " shape " << shape << " seed " << seed;
        // Merging into the first part lets the error of earlier merges carry into later ones, and
        // the result must still meet the bound for a single sketch.
        for (size_t p = 1; p < parts.size(); ++p) parts[0]->MergeFrom(*parts[p]);
        ExpectConsistent(*parts[0]);
        EXPECT_LE(MaxRankError(*parts[0], stream), bound)
            << "merged, k " << whole->k() << " shape " << shape << " seed " << seed;
      }
    }
  }
}

TEST(KLLSketchPropertyTest, RankErrorWithLargeWeightsAndTheSampler) {
  for (uint64_t seed : {11u, 12u}) {
    std::mt19937_64 gen(seed);
    auto sketch = MakeSketch(4096, gen);
    std::vector<std::pair<int64_t, int64_t>> stream;
    for (int i = 0; i < 20000; ++i) {
      const int64_t v = static_cast<int64_t>(gen() % 100000);
      // Weights reach 2000000, above 2^20, so a large one placed by its digits needs level 20.
      // With k 4096 the sampler appears at the twentieth level, which is why the test can insist
      // that there is one.
      const int64_t w = 1 + static_cast<int64_t>(gen() % 2000000);
      sketch->AddWithWeight(v, w);
      stream.push_back({v, w});
    }
    ASSERT_NE(sketch->sampler(), nullptr);
    ExpectConsistent(*sketch);
    // The sketch is made from k alone. The bound is that of inv_eps 1000, which together with
    // inv_delta 100000 leads to the same k of 4096.
    EXPECT_LE(MaxRankError(*sketch, stream), 1.0 / 1000) << seed;
  }
}

}  // namespace
}  // namespace dist_proc::aggregation::internal
