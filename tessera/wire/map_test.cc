/*
 * Drives Map through its public calls and, after batches of changes, uses MapTestPeer to look at
 * the buckets behind them. The model tests run seeded random steps on a Map and a
 * std::unordered_map side by side, so a failure repeats with the same seed. The tree and sizing
 * tests choose keys by hash or by count to reach a given table shape, then check the number of
 * buckets, lists and trees. Several tests run once on the heap and once on an arena, and there the
 * map has to be destroyed before its arena is deleted.
 */
#include "tessera/wire/map.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/map_test_peer.h"

namespace tessera {
namespace internal {
namespace {

using Peer = MapTestPeer;

template <typename K>
K KeyFrom(uint64_t v);
// Shifts the range so that negative keys occur too: with a key space of 3000 the keys run from
// -500 to 2499.
template <>
int32_t KeyFrom<int32_t>(uint64_t v) {
  return static_cast<int32_t>(v) - 500;
}
// The multiplier is odd, so multiplication modulo 2^64 maps distinct inputs to distinct keys while
// spreading them over the whole 64-bit range.
template <>
uint64_t KeyFrom<uint64_t>(uint64_t v) {
  return v * 0x9E3779B97F4A7C15ULL;
}
template <>
bool KeyFrom<bool>(uint64_t v) {
  return (v & 1) != 0;
}
// The prefix varies the key length; 9 gives "kk9". Distinct inputs stay distinct because the
// digits follow the prefix in full.
template <>
std::string KeyFrom<std::string>(uint64_t v) {
  return std::string(v % 7, 'k') + std::to_string(v);
}

// Random inserts, overwrites, erases, finds and full iterations against
// std::unordered_map, checking the table's invariants as it grows and
// shrinks.
template <typename K, typename V>
void RunModelTest(Arena* arena, uint64_t key_space, int steps, uint32_t seed) {
  Map<K, V> map(arena);
  std::unordered_map<K, V> model;
  std::mt19937_64 rng(seed);
  for (int step = 0; step < steps; ++step) {
    const K key = KeyFrom<K>(rng() % key_space);
    // Of ten outcomes, 0 to 4 write, 5 to 7 erase and 8 to 9 look up, so the map tends to grow
    // between the drains below.
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const V value = static_cast<V>(rng() % 1000);
      map[key] = value;
      model[key] = value;
    } else if (op < 8) {
      EXPECT_EQ(map.erase(key), model.erase(key));
    } else {
      auto it = map.find(key);
      auto mit = model.find(key);
      // Comparing both "not found" results first keeps the dereference below to the case where
      // both sides hold the key. A failed ASSERT returns from this helper, not from the calling
      // test.
      ASSERT_EQ(it == map.end(), mit == model.end());
      if (mit != model.end()) {
        EXPECT_EQ(it->second, mit->second);
      }
    }
    // Occasionally drain most of the map so that the next insert shrinks.
    if (step % 997 == 996) {
      for (auto it = map.begin(); it != map.end();) {
        if (rng() % 8 != 0) {
          // The model goes first because it->first lives in the node that the next statement
          // erases. That erase returns the iterator to continue from, so the loop advances by
          // exactly one of the two branches.
          model.erase(it->first);
          it = map.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (step % 101 == 0) {
      Peer::CheckInvariants(map);
      ASSERT_EQ(map.size(), model.size());
      std::unordered_map<K, V> seen;
      // emplace reports false when iteration yields a key twice; the comparison after the loop
      // catches keys that were missed or have a wrong value.
      for (const auto& kv : map) EXPECT_TRUE(seen.emplace(kv.first, kv.second).second);
      EXPECT_EQ(seen, model);
    }
  }
  Peer::CheckInvariants(map);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  Peer::CheckInvariants(map);
}

TEST(MapModelTest, AgainstUnorderedMap) {
  // A null arena means heap allocation. Each map is local to RunModelTest and is gone before the
  // delete, which does nothing for the null pointer.
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    RunModelTest<int32_t, int>(arena, 3000, 20000, 1);
    RunModelTest<uint64_t, int64_t>(arena, 500, 20000, 2);
    RunModelTest<bool, int>(arena, 2, 2000, 3);
    RunModelTest<std::string, int>(arena, 3000, 20000, 4);
    delete arena;
  }
}

// The same against a key pool that shares the low 6 hash bits, so that
// buckets turn into trees, are erased down and are moved by resizes.
template <typename K>
void RunCollidingModelTest(Arena* arena, uint32_t seed) {
  Map<K, int> map(arena);
  std::unordered_map<K, int> model;
  const K anchor = KeyFrom<K>(0);
  // The anchor is inserted before any hash is taken, so the pool is chosen on a table that has
  // already left its initial one-bucket state.
  map[anchor] = 0;
  model[anchor] = 0;
  auto& base = Peer::Base(map);
  std::vector<K> pool = {anchor};
  for (uint64_t v = 1; pool.size() < 40; ++v) {
    const K k = KeyFrom<K>(v);
    // 63 masks the low 6 bits. With at most 64 buckets the whole pool therefore falls into one
    // bucket; larger tables start to split it.
    if ((base.HashOf(k) & 63) == (base.HashOf(anchor) & 63)) pool.push_back(k);
  }
  std::mt19937_64 rng(seed);
  size_t max_trees = 0;
  for (int step = 0; step < 6000; ++step) {
    // Mostly pool keys, some others to move the table size around.
    const K key = rng() % 4 != 0 ? pool[rng() % pool.size()] : KeyFrom<K>(1000 + rng() % 300);
    if (rng() % 3 != 0) {
      map[key] = step;
      model[key] = step;
    } else {
      EXPECT_EQ(map.erase(key), model.erase(key));
    }
    if (step % 50 == 0) {
      Peer::CheckInvariants(map);
      // Trees come and go as keys are erased and the table is resized, so the highest count seen
      // is kept. Without the final check that it is above zero, the test could pass without having
      // met a tree.
      max_trees = std::max(max_trees, Peer::TreeBuckets(map));
      for (const auto& kv : model) ASSERT_EQ(map.at(kv.first), kv.second);
    }
  }
  EXPECT_GT(max_trees, 0u);
  ASSERT_EQ(map.size(), model.size());
}

TEST(MapModelTest, CollidingKeysMakeTrees) {
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    RunCollidingModelTest<uint64_t>(arena, 5);
    RunCollidingModelTest<std::string>(arena, 6);
    delete arena;
  }
}

// Keys whose hash agrees with `anchor`'s in the low `bits` bits, and whose
// bit `split_bit` alternates, so that a later doubling splits them.
std::vector<uint64_t> CollidingKeys(Map<uint64_t, int>& map, uint64_t anchor, int bits,
                                    size_t count) {
  // The map lends its hash function and nothing is inserted. For 4 bits the mask is 15, so about
  // one candidate in 16 is accepted. The scan starts after the anchor and moves upwards, so the
  // keys are distinct and exclude it.
  auto& base = Peer::Base(map);
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const uint64_t target = base.HashOf(anchor) & mask;
  std::vector<uint64_t> keys;
  for (uint64_t k = anchor + 1; keys.size() < count; ++k) {
    if ((base.HashOf(k) & mask) == target) keys.push_back(k);
  }
  return keys;
}

TEST(MapTreeTest, NinthNodeInOneBucketMakesATree) {
  Map<uint64_t, int> map;
  map[1000] = 0;
  auto& base = Peer::Base(map);
  EXPECT_EQ(base.num_buckets(), 2u);
  // Nine keys that share their bucket up to 16 buckets; the map reaches 16
  // buckets at the ninth element, with all nine in one list of 8 + 1.
  std::vector<uint64_t> keys = CollidingKeys(map, 1000, 4, 8);
  for (size_t i = 0; i < keys.size(); ++i) {
    map[keys[i]] = static_cast<int>(i + 1);
    // After step i the map holds i + 2 elements: i = 6 makes eight, which still fit a list, and i
    // = 7 adds the ninth.
    if (i < 7) {
      EXPECT_EQ(Peer::TreeBuckets(map), 0u) << i;
    }
  }
  EXPECT_EQ(base.num_buckets(), 16u);
  ASSERT_EQ(Peer::TreeBuckets(map), 1u);
  // The bucket number is taken after the last growth. It stays valid through the erasures below
  // because erasing does not resize.
  const map_index_t b = base.BucketNumber(1000);
  EXPECT_TRUE(TableEntryIsTree(Peer::Entry(map, b)));
  Peer::CheckInvariants(map);
  EXPECT_EQ(map.at(1000), 0);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(map.at(keys[i]), static_cast<int>(i + 1));

  // Erasing every node of the tree bucket empties it; the next insertion
  // there starts a list.
  map.erase(1000);
  for (uint64_t k : keys) map.erase(k);
  EXPECT_TRUE(TableEntryIsEmpty(Peer::Entry(map, b)));
  Peer::CheckInvariants(map);
  // One element against 16 buckets: the cut-off is 12, (1*5/4+1) << 3 = 16 is the first value to
  // reach it, and 16 >> 3 leaves 2 buckets. The old bucket number is stale after that, so it is
  // computed again.
  map[1000] = 7;  // also shrinks the table to 2 buckets
  EXPECT_EQ(base.num_buckets(), 2u);
  EXPECT_TRUE(TableEntryIsNonEmptyList(Peer::Entry(map, base.BucketNumber(1000))));
  Peer::CheckInvariants(map);
}

TEST(MapTreeTest, ResizeSpreadsATreeIntoLists) {
  Map<uint64_t, int> map;
  map[5] = 0;
  auto& base = Peer::Base(map);
  // Share the low 4 hash bits; bit 4 splits them 5 / 5 at 32 buckets.
  const uint64_t mask4 = 15;
  const uint64_t target = base.HashOf(5) & mask4;
  const uint64_t bit4 = (base.HashOf(5) >> 4) & 1;
  std::vector<uint64_t> keys;
  // The count for the anchor's side starts at 1 because key 5 is already in the map. Nine more
  // keys, four on its side and five on the other, make ten.
  size_t same = 1, other = 0;
  for (uint64_t k = 6; keys.size() < 9; ++k) {
    const uint64_t h = base.HashOf(k);
    if ((h & mask4) != target) continue;
    const bool is_same = ((h >> 4) & 1) == bit4;
    if (is_same && same < 5) {
      ++same;
      keys.push_back(k);
    } else if (!is_same && other < 5) {
      ++other;
      keys.push_back(k);
    }
  }
  for (uint64_t k : keys) map[k] = 1;
  EXPECT_EQ(base.num_buckets(), 16u);
  EXPECT_EQ(Peer::TreeBuckets(map), 1u);
  // Grow to 32 buckets with keys elsewhere.
  for (uint64_t k = 1000000; base.num_buckets() < 32; ++k) {
    // Candidates that would land in the crowded bucket are skipped, so the fillers cannot lengthen
    // it. Ten elements are present, and the third filler makes thirteen, which doubles the table
    // to 32.
    if ((base.HashOf(k) & mask4) != target) map[k] = 2;
  }
  // Five nodes on each side of bit 4 are few enough for lists, so the resize must turn the tree
  // back into two of them.
  EXPECT_EQ(Peer::TreeBuckets(map), 0u);
  Peer::CheckInvariants(map);
  EXPECT_EQ(map.at(5), 0);
  for (uint64_t k : keys) EXPECT_EQ(map.at(k), 1);
}

// By bytes alone "aaa" would precede "zz"; here length 2 sorts before length 3, and bytes decide
// between equal lengths. A null view equals an empty string but not the integer key 0.
TEST(MapTreeTest, StringTreeKeysOrderByLengthFirst) {
  EXPECT_TRUE(VariantKey(std::string_view("zz")) < VariantKey(std::string_view("aaa")));
  EXPECT_FALSE(VariantKey(std::string_view("aaa")) < VariantKey(std::string_view("zz")));
  EXPECT_TRUE(VariantKey(std::string_view("ab")) < VariantKey(std::string_view("ac")));
  EXPECT_TRUE(VariantKey(std::string_view()) == VariantKey(std::string_view("")));
  EXPECT_FALSE(VariantKey(std::string_view()) == VariantKey(uint64_t{0}));
}

TEST(MapTreeTest, StringKeysInATreeBucket) {
  Map<std::string, int> map;
  map["anchor"] = 0;
  auto& base = Peer::Base(map);
  const uint64_t target = base.HashOf("anchor") & 15;
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 12; ++i) {
    // Prefixes of zero to four letters mix the key lengths, so both parts of the tree's ordering
    // are used; 7 gives "xx7".
    std::string k = std::string(static_cast<size_t>(i % 5), 'x') + std::to_string(i);
    if ((base.HashOf(k) & 15) == target) keys.push_back(k);
  }
  // Eight of the twelve keys join the anchor, which makes nine nodes in one bucket. The other four
  // stay out, so looking up keys[9] has to search the tree and miss.
  for (size_t i = 0; i < 8; ++i) map[keys[i]] = static_cast<int>(i);
  ASSERT_EQ(base.num_buckets(), 16u);
  EXPECT_EQ(Peer::TreeBuckets(map), 1u);
  Peer::CheckInvariants(map);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(map.at(keys[i]), static_cast<int>(i));
  EXPECT_FALSE(map.contains(keys[9]));
  // Overwrite through the tree, then erase from its middle.
  map[keys[3]] = 33;
  EXPECT_EQ(map.at(keys[3]), 33);
  EXPECT_EQ(map.erase(keys[4]), 1u);
  EXPECT_FALSE(map.contains(keys[4]));
  Peer::CheckInvariants(map);
}

TEST(MapSizingTest, GrowthPoints) {
  Map<int32_t, int> map;
  auto& base = Peer::Base(map);
  EXPECT_EQ(base.num_buckets(), 1u);
  EXPECT_EQ(base.seed(), 0u);
  // Entry i is the bucket count after i + 1 insertions. Tables of 2, 4 and 8 buckets fill to one
  // element per bucket; 16 buckets take 12 elements, three quarters, and the thirteenth doubles
  // them.
  const std::vector<uint32_t> expected = {2, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 32};
  for (size_t i = 0; i < expected.size(); ++i) {
    map[static_cast<int32_t>(i)] = 1;
    EXPECT_EQ(base.num_buckets(), expected[i]) << "after " << i + 1 << " elements";
  }
}

TEST(MapSizingTest, ShrinksOnInsertAfterErasure) {
  Map<int32_t, int> map;
  auto& base = Peer::Base(map);
  // 1024 buckets would take 768 elements, so 1000 elements need 2048, which take 1536.
  for (int i = 0; i < 1000; ++i) map[i] = i;
  EXPECT_EQ(base.num_buckets(), 2048u);
  const uint32_t seed = base.seed();
  for (int i = 10; i < 1000; ++i) map.erase(i);
  EXPECT_EQ(base.num_buckets(), 2048u);  // erasure never resizes
  map[5000] = 1;
  // 11 elements: hi cut-off 1536, the smallest k with (11*5/4+1) << k >= 1536
  // is 7, so 2048 >> 7 buckets.
  EXPECT_EQ(base.num_buckets(), 16u);
  // The seed has to survive the shrink.
  EXPECT_EQ(base.seed(), seed);
  Peer::CheckInvariants(map);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(map.at(i), i);
  EXPECT_EQ(map.at(5000), 1);
}

TEST(MapSizingTest, ClearKeepsBuckets) {
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    {
      // The inner scope destroys the map before the arena is deleted.
      Map<std::string, std::string> map(arena);
      for (int i = 0; i < 1000; ++i) map[std::to_string(i)] = std::string(40, 'v');
      const uint32_t buckets = Peer::Base(map).num_buckets();
      map.clear();
      EXPECT_EQ(Peer::Base(map).num_buckets(), buckets);
      // An index equal to the bucket count is how the table marks that no bucket is occupied.
      EXPECT_EQ(Peer::Base(map).index_of_first_non_null(), buckets);
      for (uint32_t b = 0; b < buckets; ++b) EXPECT_EQ(Peer::Entry(map, b), 0u);
      map["again"] = "x";
      EXPECT_EQ(map.size(), 1u);
      Peer::CheckInvariants(map);
    }
    delete arena;
  }
}

TEST(MapTest, FirstNonEmptyIndexAdvancesOnErase) {
  Map<uint64_t, int> map;
  for (uint64_t k = 0; k < 6; ++k) map[k] = 1;
  auto& base = Peer::Base(map);
  // Erase buckets front to back; the index follows the first occupied one.
  while (!map.empty()) {
    // One node goes per pass, so a bucket with two nodes stays first for a second pass. Six nodes
    // are too few for a tree, hence the head must come from a list.
    const map_index_t first = base.index_of_first_non_null();
    NodeBase* head = TableEntryIsList(Peer::Entry(map, first))
                         ? TableEntryToNode(Peer::Entry(map, first))
                         : nullptr;
    ASSERT_NE(head, nullptr);
    map.erase(base.KeyOf(head));
    Peer::CheckInvariants(map);
  }
  EXPECT_EQ(base.index_of_first_non_null(), base.num_buckets());
}

TEST(MapTest, EmptyStringKeyThroughNullView) {
  Map<std::string, int> map;
  map[""] = 4;
  EXPECT_TRUE(map.contains(std::string_view()));
  EXPECT_EQ(map.at(std::string_view()), 4);
  // Writing through the null view must find the existing entry rather than add a second one.
  map[std::string_view()] = 5;
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(""), 5);
}

TEST(MapTest, CopyMoveSwap) {
  // Declared first, so it is destroyed after the map that allocates from it.
  Arena arena;
  Map<std::string, std::string> a;
  for (int i = 0; i < 50; ++i)
    a[std::to_string(i)] = std::string(30, static_cast<char>('a' + i % 26));
  Map<std::string, std::string> b(a);
  EXPECT_EQ(b.size(), 50u);
  Map<std::string, std::string> on_arena(&arena, a);
  EXPECT_EQ(on_arena.at("3"), a.at("3"));
  Map<std::string, std::string> moved(std::move(b));
  EXPECT_EQ(moved.size(), 50u);
  Map<std::string, std::string> small{{"x", "y"}};
  // The two maps differ in size and in where they allocate, so both sides are checked for the
  // other's contents.
  small.swap(on_arena);
  EXPECT_EQ(small.size(), 50u);
  EXPECT_EQ(on_arena.size(), 1u);
  EXPECT_EQ(on_arena.at("x"), "y");
  // Overwrites a map that already holds 50 elements. The expected value has travelled from a
  // through on_arena and small.
  moved = small;
  EXPECT_EQ(moved.at("25"), a.at("25"));
}

}  // namespace
}  // namespace internal
}  // namespace tessera
