#include "keel/container/internal/raw_hash_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/container/flat_hash_set.h"
#include "keel/container/internal/counting_allocator_for_testing.h"
#include "keel/container/node_hash_map.h"

namespace keel::container_internal {
namespace {

template <typename Set>
const CommonFields& Common(const Set& s) {
  return RawHashSetTestPeer::common(s);
}

TEST(RawHashSetTest, EmptyTableUsesTheSharedEmptyGroup) {
  flat_hash_set<int64_t> s;
  const CommonFields& c = Common(s);
  EXPECT_EQ(c.control(), EmptyGroup());
  EXPECT_EQ(c.slots(), nullptr);
  EXPECT_EQ(c.capacity(), 0u);
  EXPECT_EQ(c.growth_left(), 0u);
  const ctrl_t* g = EmptyGroup() - 16;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g[i], 0);
  EXPECT_EQ(g[16], kSentinel);
  for (int i = 17; i < 32; ++i) EXPECT_EQ(g[i], kEmpty);
  EXPECT_TRUE(s.begin() == s.end());
  EXPECT_FALSE(s.contains(3));
}

TEST(RawHashSetTest, CapacitySequence) {
  flat_hash_set<int64_t> s;
  std::vector<size_t> caps;
  std::vector<size_t> grew_at;
  for (int64_t i = 0; i < 1000; ++i) {
    size_t before = s.capacity();
    s.insert(i);
    if (s.capacity() != before) {
      caps.push_back(s.capacity());
      grew_at.push_back(s.size());
    }
  }
  EXPECT_EQ(caps, (std::vector<size_t>{1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047}));
  // The size right after each growth: a table grows on the insertion after
  // it is 7/8 full, so capacities 1, 3 and 7 fill completely, 15 holds 14
  // (it grows on its 15th insertion), 31 holds 28.
  EXPECT_EQ(grew_at, (std::vector<size_t>{1, 2, 4, 8, 15, 29, 57, 113, 225, 449, 897}));
}

TEST(RawHashSetTest, GrowthLeftAndControlBytes) {
  flat_hash_set<int64_t> s;
  for (int64_t i = 0; i < 20; ++i) {
    s.insert(i);
    const CommonFields& c = Common(s);
    size_t cap = c.capacity();
    EXPECT_EQ(c.growth_left(), CapacityToGrowth(cap) - s.size());
    const ctrl_t* ctrl = c.control();
    size_t full = 0;
    for (size_t j = 0; j < cap; ++j) full += IsFull(ctrl[j]);
    EXPECT_EQ(full, s.size());
    EXPECT_EQ(ctrl[cap], kSentinel);
    // The clones mirror the first bytes wherever a slot is mirrored.
    for (size_t j = 0; j < cap; ++j) {
      size_t mirror = ((j - kNumClonedBytes) & cap) + (kNumClonedBytes & cap);
      EXPECT_EQ(ctrl[mirror], ctrl[j]);
    }
    for (size_t j = cap + 1; j < cap + 1 + kNumClonedBytes; ++j) {
      EXPECT_TRUE(IsEmpty(ctrl[j]) || ctrl[j] == ctrl[j - cap - 1]);
    }
  }
}

TEST(RawHashSetTest, BlockLayoutPerSlotSize) {
  struct Row {
    size_t slot_size;
    size_t slot_align;
    size_t (*block)(size_t c);
  };
  const Row rows[] = {
      {4, 4, [](size_t c) { return ((((c + 27) & ~size_t{3}) + 4 * c) + 7) & ~size_t{7}; }},
      {8, 8, [](size_t c) { return (9 * c + 31) & ~size_t{7}; }},
      {16, 8, [](size_t c) { return (17 * c + 31) & ~size_t{7}; }},
      {24, 8, [](size_t c) { return (25 * c + 31) & ~size_t{7}; }},
      {32, 8, [](size_t c) { return (33 * c + 31) & ~size_t{7}; }},
      {48, 8, [](size_t c) { return (49 * c + 31) & ~size_t{7}; }},
      {56, 8, [](size_t c) { return (57 * c + 31) & ~size_t{7}; }},
      {64, 8, [](size_t c) { return (65 * c + 31) & ~size_t{7}; }},
  };
  for (const Row& r : rows) {
    for (size_t c = 1; c < (1u << 12); c = c * 2 + 1) {
      EXPECT_EQ(AllocSize(c, r.slot_size, r.slot_align), r.block(c)) << r.slot_size << " " << c;
    }
  }
  for (size_t c = 1; c < 1000; c = c * 2 + 1) {
    EXPECT_EQ(SlotOffset(c, 8), (c + 24 + 7) & ~size_t{7});
    EXPECT_EQ(SlotOffset(c, 4), (c + 27) & ~size_t{3});
  }
}

TEST(RawHashSetTest, AllocatesTheExactBlock) {
  AllocStats stats;
  using Set =
      flat_hash_set<uint32_t, Hash<uint32_t>, std::equal_to<uint32_t>, CountingAlloc<uint32_t>>;
  {
    Set s(0, Hash<uint32_t>(), std::equal_to<uint32_t>(), CountingAlloc<uint32_t>(&stats));
    for (uint32_t i = 0; i < 100; ++i) {
      s.insert(i);
      size_t cap = s.capacity();
      EXPECT_EQ(stats.last_alloc(), AllocSize(cap, 4, 4));
      EXPECT_EQ(static_cast<size_t>(stats.live_bytes), AllocSize(cap, 4, 4));
      const CommonFields& c = Common(s);
      // The block starts 8 bytes before the control bytes.
      EXPECT_EQ(static_cast<char*>(c.slots()) - static_cast<char*>(c.backing_array_start()),
                static_cast<ptrdiff_t>(SlotOffset(cap, 4)));
    }
  }
  EXPECT_EQ(stats.live_bytes, 0);
}

// A hasher that lets a test choose every hash value.
struct IdentityHash {
  size_t operator()(uint64_t v) const { return v; }
};
using IdSet = flat_hash_set<uint64_t, IdentityHash>;

TEST(RawHashSetTest, InsertIntoTombstoneCostsNoGrowth) {
  IdSet s;
  for (uint64_t i = 0; i < 7; ++i) s.insert(i << 7);  // all H2 = 0
  ASSERT_EQ(s.capacity(), 7u);
  ASSERT_EQ(Common(s).growth_left(), 0u);
  // Capacity 7 is one group, so an erased slot becomes EMPTY again (no
  // probe window was ever full) and gives back one unit of growth.
  s.erase(uint64_t{3} << 7);
  EXPECT_EQ(Common(s).growth_left(), 1u);
  s.insert(uint64_t{100} << 7);
  EXPECT_EQ(s.capacity(), 7u);
  EXPECT_EQ(Common(s).growth_left(), 0u);
}

TEST(RawHashSetTest, ReusingADeletedSlotWhenGrowthLeftIsZero) {
  IdSet s;
  // Fill a table of capacity 31 to its growth limit of 28.
  for (uint64_t i = 0; i < 28; ++i) s.insert(i << 7);
  ASSERT_EQ(s.capacity(), 31u);
  ASSERT_EQ(Common(s).growth_left(), 0u);
  // With 28 of 31 slots full every 16-byte window is crowded: erasing
  // leaves a tombstone and gives back no growth.
  uint64_t victim = 0;
  for (const uint64_t v : s) {
    victim = v;
    break;
  }
  s.erase(victim);
  const ctrl_t* ctrl = Common(s).control();
  size_t deleted = 0;
  for (size_t i = 0; i < 31; ++i) deleted += IsDeleted(ctrl[i]);
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(Common(s).growth_left(), 0u);
  // An insert whose first free slot is that tombstone lands there at once.
  s.insert(victim);
  EXPECT_EQ(s.capacity(), 31u);
  EXPECT_EQ(s.size(), 28u);
}

TEST(RawHashSetTest, ChurnAtConstantSizeNeverGrows) {
  // 24 live keys in capacity 31: 24 * 32 <= 31 * 25, so each time growth
  // runs out the table rehashes in place instead of doubling.
  flat_hash_set<uint64_t> s;
  std::deque<uint64_t> live;
  uint64_t next = 0;
  for (; next < 24; ++next) {
    s.insert(next);
    live.push_back(next);
  }
  ASSERT_EQ(s.capacity(), 31u);
  for (int round = 0; round < 5000; ++round) {
    s.insert(next);
    live.push_back(next++);
    s.erase(live.front());
    live.pop_front();
    ASSERT_EQ(s.capacity(), 31u) << round;
  }
  ASSERT_EQ(s.size(), 24u);
  for (uint64_t v : live) EXPECT_TRUE(s.contains(v));
}

TEST(RawHashSetTest, InPlaceRehashLeavesNoTombstones) {
  // 28 keys with one probe start and distinct H2 values fill one long run,
  // so erasing inside it leaves tombstones.
  IdSet s;
  for (uint64_t j = 0; j < 28; ++j) s.insert((uint64_t{5} << 7) | j);
  ASSERT_EQ(s.capacity(), 31u);
  auto count_deleted = [&s] {
    size_t n = 0;
    for (size_t i = 0; i < 31; ++i) n += IsDeleted(Common(s).control()[i]);
    return n;
  };
  for (uint64_t j = 10; j < 15; ++j) s.erase((uint64_t{5} << 7) | j);
  ASSERT_EQ(s.size(), 23u);
  ASSERT_EQ(count_deleted(), 5u);
  ASSERT_EQ(Common(s).growth_left(), 0u);
  // A key with another probe start needs an EMPTY slot: growth is 0, the
  // table is at most 25/32 full, so it rehashes in place.
  uint64_t other = 0;
  for (uint64_t start = 100;; ++start) {
    other = start << 7;
    if (!IsDeleted(Common(s).control()[find_first_non_full(Common(s), other).offset])) {
      break;
    }
  }
  s.insert(other);
  EXPECT_EQ(s.capacity(), 31u);
  EXPECT_EQ(s.size(), 24u);
  EXPECT_EQ(count_deleted(), 0u);
  EXPECT_EQ(Common(s).growth_left(), CapacityToGrowth(31) - 24);
  for (uint64_t j = 0; j < 28; ++j) {
    EXPECT_EQ(s.contains((uint64_t{5} << 7) | j), j < 10 || j >= 15) << j;
  }
  EXPECT_TRUE(s.contains(other));
}

TEST(RawHashSetTest, ClearReusesSmallArraysOnly) {
  AllocStats stats;
  using Set =
      flat_hash_set<uint64_t, Hash<uint64_t>, std::equal_to<uint64_t>, CountingAlloc<uint64_t>>;
  Set s(0, Hash<uint64_t>(), std::equal_to<uint64_t>(), CountingAlloc<uint64_t>(&stats));
  for (uint64_t i = 0; i < 100; ++i) s.insert(i);
  ASSERT_EQ(s.capacity(), 127u);
  const ctrl_t* ctrl = Common(s).control();
  int allocs = stats.allocs;
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.capacity(), 127u);
  EXPECT_EQ(Common(s).control(), ctrl);
  EXPECT_EQ(Common(s).growth_left(), CapacityToGrowth(127));
  for (size_t i = 0; i < 127 + 16; ++i) {
    EXPECT_EQ(ctrl[i], i == 127 ? kSentinel : kEmpty);
  }
  s.insert(5);
  EXPECT_EQ(stats.allocs, allocs);

  for (uint64_t i = 0; i < 200; ++i) s.insert(i);
  ASSERT_EQ(s.capacity(), 255u);
  s.clear();
  EXPECT_EQ(s.capacity(), 0u);
  EXPECT_EQ(Common(s).control(), EmptyGroup());
  EXPECT_EQ(stats.live_bytes, 0);
  s.insert(1);
  EXPECT_EQ(s.capacity(), 1u);
}

TEST(RawHashSetTest, MovedFromTableIsEmptyAndUsable) {
  flat_hash_map<std::string, int> a;
  for (int i = 0; i < 50; ++i) a[std::to_string(i)] = i;
  flat_hash_map<std::string, int> b(std::move(a));
  EXPECT_EQ(b.size(), 50u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT: testing the moved-from state
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(Common(a).control(), EmptyGroup());
  EXPECT_EQ(Common(a).size_word(), 0u);
  a["x"] = 1;
  EXPECT_EQ(a.at("x"), 1);
  EXPECT_EQ(a.capacity(), 1u);
  flat_hash_map<std::string, int> c;
  c = std::move(b);
  EXPECT_EQ(c.size(), 50u);
  EXPECT_EQ(b.size(), 0u);  // NOLINT
  b["y"] = 2;
  EXPECT_EQ(b.size(), 1u);
}

// Counts live instances to catch leaks and double destruction.
struct Tracked {
  static int live;
  explicit Tracked(uint64_t v) : value(v), alive(new int(1)) { ++live; }
  Tracked(const Tracked& o) : value(o.value), alive(new int(*o.alive)) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value), alive(std::move(o.alive)) { ++live; }
  Tracked& operator=(const Tracked& o) {
    value = o.value;
    alive = std::make_unique<int>(*o.alive);
    return *this;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    value = o.value;
    alive = std::move(o.alive);
    return *this;
  }
  ~Tracked() { --live; }
  bool operator==(const Tracked& o) const { return value == o.value; }
  uint64_t value;
  std::unique_ptr<int> alive;
};
int Tracked::live = 0;

// A deliberately weak hash (many equal H1 and H2 values) so that probe
// chains, tombstones and the in-place rehash are exercised hard.
struct WeakHash {
  size_t operator()(uint64_t v) const { return (v % 61) * 0x10001; }
};

struct ConstantHash {
  size_t operator()(uint64_t) const { return 0x12345; }
};

template <typename Map, typename MakeKey>
void RunModel(uint32_t seed, int steps, MakeKey make_key, uint64_t key_range) {
  std::mt19937 rng(seed);
  Map m;
  std::unordered_map<decltype(make_key(0)), uint64_t> model;
  auto check = [&](const Map& t) {
    ASSERT_EQ(t.size(), model.size());
    size_t n = 0;
    for (const auto& kv : t) {
      auto it = model.find(kv.first);
      ASSERT_TRUE(it != model.end());
      ASSERT_EQ(it->second, kv.second.value);
      ++n;
    }
    ASSERT_EQ(n, model.size());
    const CommonFields& c = Common(t);
    if (c.capacity() != 0) {
      ASSERT_TRUE(IsValidCapacity(c.capacity()));
      ASSERT_LE(t.size(), CapacityToGrowth(c.capacity()));
    }
  };
  for (int step = 0; step < steps; ++step) {
    uint64_t r = rng() % 100;
    auto key = make_key(rng() % key_range);
    if (r < 40) {
      uint64_t v = rng();
      auto res = m.try_emplace(key, v);
      auto mres = model.emplace(key, v);
      ASSERT_EQ(res.second, mres.second);
      ASSERT_EQ(res.first->second.value, mres.first->second);
    } else if (r < 65) {
      ASSERT_EQ(m.erase(key), model.erase(key));
    } else if (r < 85) {
      auto it = m.find(key);
      auto mit = model.find(key);
      ASSERT_EQ(it == m.end(), mit == model.end());
      if (mit != model.end()) {
        ASSERT_EQ(it->second.value, mit->second);
      }
    } else if (r < 88) {
      // Erase through iterators while iterating.
      for (auto it = m.begin(); it != m.end();) {
        if (it->second.value % 3 == 0) {
          model.erase(it->first);
          it = m.erase(it);
        } else {
          ++it;
        }
      }
    } else if (r < 90) {
      m.rehash(rng() % 300);
    } else if (r < 91) {
      m.clear();
      model.clear();
    } else if (r < 94) {
      Map copy(m);
      check(copy);
      Map moved(std::move(copy));
      check(moved);
      m = moved;
    } else if (r < 97) {
      Map other;
      other.swap(m);
      check(other);
      ASSERT_EQ(m.size(), 0u);
      m = std::move(other);
    } else {
      m.reserve(rng() % 500);
    }
    if (step % 64 == 0) check(m);
  }
  check(m);
}

TEST(RawHashSetTest, ModelIntegerKeys) {
  int live_before = Tracked::live;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    RunModel<flat_hash_map<uint64_t, Tracked>>(
        seed, 40000, [](uint64_t k) { return k; }, 2000);
  }
  EXPECT_EQ(Tracked::live, live_before);
}

TEST(RawHashSetTest, ModelWeakHash) {
  int live_before = Tracked::live;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    RunModel<flat_hash_map<uint64_t, Tracked, WeakHash>>(
        seed, 20000, [](uint64_t k) { return k; }, 600);
  }
  // Every key on one probe sequence with one H2: each lookup walks the
  // whole chain, across groups and around the end of the array.
  RunModel<flat_hash_map<uint64_t, Tracked, ConstantHash>>(
      5, 6000, [](uint64_t k) { return k; }, 200);
  EXPECT_EQ(Tracked::live, live_before);
}

TEST(RawHashSetTest, ModelStringKeys) {
  int live_before = Tracked::live;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    RunModel<flat_hash_map<std::string, Tracked>>(
        seed, 30000, [](uint64_t k) { return "key-" + std::to_string(k * 7919); }, 1500);
  }
  EXPECT_EQ(Tracked::live, live_before);
}

TEST(RawHashSetTest, ModelNodeMap) {
  int live_before = Tracked::live;
  RunModel<node_hash_map<uint64_t, Tracked>>(
      7, 30000, [](uint64_t k) { return k; }, 1000);
  RunModel<node_hash_map<uint64_t, Tracked, WeakHash>>(
      8, 20000, [](uint64_t k) { return k; }, 500);
  EXPECT_EQ(Tracked::live, live_before);
}

}  // namespace
}  // namespace keel::container_internal
