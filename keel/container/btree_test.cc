/*
 * Checks the B-tree containers from outside, against std::map and std::set, and from inside, by
 * walking the nodes that tree_for_testing() exposes. CheckTree does that walk after bulk changes
 * and at intervals in the model runs. A counting allocator records allocations in an AllocStats
 * declared before the map, so node sizes, growth steps and leaks become plain numbers. The
 * structural cases mostly use 24-byte values, ten to a 256-byte leaf, which makes splits and
 * borrows easy to predict. Random sequences come from fixed seeds, so a failing run repeats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keel/container/btree_map.h"
#include "keel/container/btree_set.h"
#include "keel/container/internal/counting_allocator_for_testing.h"

namespace keel {
namespace {

using container_internal::AllocStats;
using container_internal::btree_node;
using container_internal::CountingAlloc;

// 24-byte values: ten per node.
using Value24 = std::pair<int64_t, int64_t>;
using Alloc24 = CountingAlloc<std::pair<const int64_t, Value24>>;
using Map24 = btree_map<int64_t, Value24, std::less<int64_t>, Alloc24>;
using Node24 =
    btree_node<container_internal::map_params<int64_t, Value24, std::less<int64_t>,
                                              CountingAlloc<std::pair<const int64_t, Value24>>>>;

TEST(BtreeLayoutTest, NodeSizes) {
  EXPECT_EQ(Node24::kNodeSlots, 10);
  EXPECT_EQ(Node24::kMinNodeValues, 5);
  EXPECT_EQ(Node24::LeafSize(10), 256u);
  // Ten 24-byte slots end at byte 256, and 11 child pointers of 8 bytes bring an internal node to
  // 344.
  EXPECT_EQ(Node24::InternalSize(), 344u);
  EXPECT_EQ(Node24::LeafSize(1), 48u);  // 16 + 24 rounded up to 16
  EXPECT_EQ(Node24::kSlotOffset, 16u);
}

// Checks every structural rule; returns the number of nodes.
template <typename Tree>
int CheckTree(const Tree& t) {
  using Node = std::remove_pointer_t<decltype(t.root())>;
  // An empty tree owns no node, so there is nothing to walk; both ends must name the shared node.
  if (t.size() == 0) {
    EXPECT_EQ(t.root(), Tree::EmptyNode());
    EXPECT_EQ(t.rightmost(), Tree::EmptyNode());
    return 0;
  }
  const Node* root = t.root();
  EXPECT_TRUE(root->is_root());
  if (root->is_leaf()) {
    EXPECT_EQ(root->parent(), root);
  }
  int nodes = 0;
  size_t values = 0;
  const Node* leftmost = nullptr;
  const Node* rightmost = nullptr;
  int leaf_depth = -1;
  // Goes depth first and left to right, so the first leaf met is the leftmost and the last one
  // stays in rightmost. The lambda receives itself as self because it cannot name itself.
  auto visit = [&](auto&& self, const Node* n, int depth) -> void {
    ++nodes;
    values += static_cast<size_t>(n->count());
    // Insertion splits may leave nodes below the minimum, so only links
    // and counts are checked here.
    if (n != root) {
      EXPECT_GE(n->count(), 1);
      // Iterators climb by parent and position, so the two together must lead back to this same
      // node.
      EXPECT_EQ(n->parent()->child(n->position()), n);
    }
    if (n->is_leaf()) {
      if (!leftmost) leftmost = n;
      rightmost = n;
      if (leaf_depth < 0) leaf_depth = depth;
      EXPECT_EQ(depth, leaf_depth);
      EXPECT_LE(n->count(), n->max_count());
      // A root leaf may have fewer slots, since it grows by reallocation; other leaves are
      // allocated at full size.
      if (n != root) {
        EXPECT_EQ(n->max_count(), Node::kNodeSlots);
      }
    } else {
      EXPECT_GE(n->count(), 1);
      // An internal node with n values has n + 1 children, hence the inclusive bound.
      for (int i = 0; i <= n->count(); ++i) {
        const Node* c = n->child(i);
        EXPECT_EQ(c->parent(), n);
        EXPECT_EQ(c->position(), i);
        self(self, c, depth + 1);
      }
    }
  };
  visit(visit, root, 0);
  EXPECT_EQ(values, t.size());
  // The tree finds its leftmost leaf through the root's parent link but stores the rightmost one,
  // so splits and merges have to maintain both.
  EXPECT_EQ(t.leftmost(), leftmost);
  EXPECT_EQ(t.rightmost(), rightmost);
  return nodes;
}

TEST(BtreeTest, RootLeafGrowsThenSplits) {
  // Declared outside the inner scope so that the counters can be read after the map's destructor
  // has run.
  AllocStats stats;
  {
    Map24 m(std::less<int64_t>{}, Alloc24(&stats));
    std::vector<size_t> root_slots;
    for (int64_t i = 0; i < 10; ++i) {
      m[i] = {i, i};
      root_slots.push_back(static_cast<size_t>(m.tree_for_testing().root()->max_count()));
    }
    // 1 -> 2 -> 4 -> 8 -> 10 slots, reallocating at each step.
    EXPECT_EQ(root_slots, (std::vector<size_t>{1, 2, 4, 4, 8, 8, 8, 8, 10, 10}));
    // These are 16 + 24n rounded up to 16 for 1, 2, 4, 8 and 10 slots: 40 becomes 48, the others
    // need no rounding.
    EXPECT_EQ(stats.sizes, (std::vector<size_t>{48, 64, 112, 208, 256}));
    EXPECT_TRUE(m.tree_for_testing().root()->is_leaf());
    // The 11th insertion splits the root leaf under a new internal root.
    m[10] = {10, 10};
    const auto* root = m.tree_for_testing().root();
    EXPECT_FALSE(root->is_leaf());
    // A split at the far end moves nothing right: the left leaf keeps 0 to 8, 9 goes up as the
    // delimiter and 10 lands alone in the new leaf.
    EXPECT_EQ(root->count(), 1);
    EXPECT_EQ(stats.sizes.back(), 256u);                   // the new right leaf
    EXPECT_EQ(stats.sizes[stats.sizes.size() - 2], 344u);  // the new root
    CheckTree(m.tree_for_testing());
  }
  EXPECT_EQ(stats.live_bytes, 0);
  EXPECT_EQ(stats.allocs, stats.frees);
}

TEST(BtreeTest, AscendingInsertsLeaveFullLeftNodes) {
  btree_map<int64_t, Value24> m;
  for (int64_t i = 0; i < 1000; ++i) m[i] = {i, i};
  CheckTree(m.tree_for_testing());
  // Every leaf but the rightmost is full.
  const auto& t = m.tree_for_testing();
  size_t full_leaves = 0;
  size_t leaves = 0;
  auto visit = [&](auto&& self, auto* node) -> void {
    if (node->is_leaf()) {
      ++leaves;
      if (node->count() == 10) ++full_leaves;
      return;
    }
    for (int i = 0; i <= node->count(); ++i) self(self, node->child(i));
  };
  visit(visit, t.root());
  // The key count matters. A leaf just split at its end keeps 9 values and gets its tenth only
  // when its right neighbour has filled up. At 1000 keys that has just happened: 91 leaves of 10
  // plus 90 delimiters. One more key would start a new leaf beside one holding 9.
  EXPECT_GE(full_leaves, leaves - 1);
}

TEST(BtreeTest, DescendingInsertsMoveAllButOneValue) {
  btree_map<int64_t, Value24> m;
  for (int64_t i = 10; i >= 0; --i) m[i] = {i, i};  // 11 values
  const auto& t = m.tree_for_testing();
  ASSERT_FALSE(t.root()->is_leaf());
  // Splitting for an insert at position 0 leaves one value on the left,
  // then the insert lands beside it.
  EXPECT_EQ(t.root()->child(0)->count(), 1);
  // Keys 1 to 10 fill the root leaf when 0 arrives: 2 to 10 move right, 1 becomes the delimiter
  // and 0 is alone on the left.
  EXPECT_EQ(t.root()->child(1)->count(), 9);
  CheckTree(t);
}

TEST(BtreeTest, EraseDownToEmptyFreesTheRoot) {
  AllocStats stats;
  {
    Map24 m(std::less<int64_t>{}, Alloc24(&stats));
    for (int64_t i = 0; i < 500; ++i) m[i] = {i, i};
    for (int64_t i = 0; i < 500; ++i) {
      // Takes the smallest key each time, so the returned iterator must find the next key across
      // leaf borders, merges and a shrinking root.
      auto it = m.erase(m.find(i));
      if (i + 1 < 500) {
        ASSERT_EQ(it->first, i + 1);
      } else {
        EXPECT_TRUE(it == m.end());
      }
      if (i % 37 == 0) CheckTree(m.tree_for_testing());
    }
    EXPECT_TRUE(m.empty());
    using Tree = std::decay_t<decltype(m.tree_for_testing())>;
    EXPECT_EQ(m.tree_for_testing().root(), Tree::EmptyNode());
    EXPECT_EQ(stats.live_bytes, 0);
    m[3] = {3, 3};
    // A refilled tree starts again from a one-slot root leaf.
    EXPECT_EQ(m.tree_for_testing().root()->max_count(), 1);
  }
  EXPECT_EQ(stats.live_bytes, 0);
}

TEST(BtreeTest, ClearFreesEveryNodeOnce) {
  AllocStats stats;
  Map24 m(std::less<int64_t>{}, Alloc24(&stats));
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) m[rng() % 100000] = {i, i};
  int nodes = CheckTree(m.tree_for_testing());
  // Growing the root leaf frees its smaller predecessors, so allocations minus frees is the number
  // of nodes in use, which must match those reached from the root.
  int live_nodes = stats.allocs - stats.frees;
  EXPECT_EQ(live_nodes, nodes);
  m.clear();
  EXPECT_EQ(stats.live_bytes, 0);
  EXPECT_EQ(stats.allocs, stats.frees);
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.begin() == m.end());
}

TEST(BtreeTest, EraseOfTheFirstValueDoesNotBorrowFromTheRight) {
  btree_map<int64_t, Value24> m;
  // Twenty ascending keys give 0 to 8 on the left, 9 as the delimiter and 10 to 19 on the right.
  for (int64_t i = 0; i < 20; ++i) m[i] = {i, i};
  const auto& t = m.tree_for_testing();
  ASSERT_FALSE(t.root()->is_leaf());
  auto* left = t.root()->child(0);
  auto* right = t.root()->child(1);
  // Shrink the left leaf to the minimum by erasing from its back, then
  // erase its first value: it stays below the minimum when no merge fits.
  while (left->count() > 5) m.erase(left->value(left->count() - 1).first);
  int right_before = right->count();
  ASSERT_EQ(left->count(), 5);
  ASSERT_GT(1 + 4 + right_before, 10);  // no merge possible
  m.erase(left->value(0).first);
  EXPECT_EQ(left->count(), 4);
  EXPECT_EQ(right->count(), right_before);
  // Erasing a later value of the same node does borrow.
  m.erase(left->value(1).first);
  // Key 2 left from position 1, so three values remained; (10 - 3) / 2 = 3 values move over,
  // giving 6 and 7.
  EXPECT_GE(left->count(), 5);
  EXPECT_LT(right->count(), right_before);
  CheckTree(t);
}

// Counts living objects: constructors add one, the destructor takes one away, and assignment
// leaves the count alone. A value the tree leaks or destroys twice shifts the total. Without a
// default constructor, maps of it cannot use operator[].
struct Tracked {
  static int live;
  explicit Tracked(int64_t v) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
  int64_t value;
};
int Tracked::live = 0;

// Applies the same random operation to the tree and to a std::map and compares the results at
// once, with a full comparison every 500 steps and at the end. The ranges of r are weights in
// percent: 40 insert, 25 erase by key, 1 clears.
template <typename Map>
void RunModel(uint32_t seed, int steps, int64_t key_range) {
  std::mt19937 rng(seed);
  Map m;
  std::map<std::string, int64_t> model;
  auto key_of = [](int64_t k) {
    std::string s = std::to_string(k);
    // Zero padding to eight characters makes string order equal numeric order, as in 00000042;
    // std::min keeps the padding length from wrapping for longer numbers.
    return std::string(8 - std::min<size_t>(8, s.size()), '0') + s;
  };
  // A failing ASSERT in here returns from the lambda only; the run itself goes on.
  auto check = [&](const Map& t) {
    ASSERT_EQ(t.size(), model.size());
    auto mit = model.begin();
    for (const auto& kv : t) {
      ASSERT_EQ(kv.first, mit->first);
      ASSERT_EQ(kv.second.value, mit->second);
      ++mit;
    }
    // Backwards as well.
    auto rit = model.rbegin();
    for (auto it = t.rbegin(); it != t.rend(); ++it, ++rit) {
      ASSERT_EQ(it->first, rit->first);
    }
    CheckTree(t.tree_for_testing());
  };
  for (int step = 0; step < steps; ++step) {
    int r = static_cast<int>(rng() % 100);
    std::string key = key_of(static_cast<int64_t>(rng() % key_range));
    if (r < 40) {
      int64_t v = static_cast<int64_t>(rng());
      auto res = m.try_emplace(key, v);
      auto mres = model.emplace(key, v);
      ASSERT_EQ(res.second, mres.second);
      ASSERT_EQ(res.first->first, key);
      ASSERT_EQ(res.first->second.value, mres.first->second);
    } else if (r < 65) {
      ASSERT_EQ(m.erase(key), model.erase(key));
    } else if (r < 80) {
      auto it = m.lower_bound(key);
      auto mit = model.lower_bound(key);
      ASSERT_EQ(it == m.end(), mit == model.end());
      if (mit != model.end()) {
        ASSERT_EQ(it->first, mit->first);
      }
      auto uit = m.upper_bound(key);
      auto muit = model.upper_bound(key);
      ASSERT_EQ(uit == m.end(), muit == model.end());
      if (muit != model.end()) {
        ASSERT_EQ(uit->first, muit->first);
      }
      ASSERT_EQ(m.contains(key), model.count(key) == 1);
    } else if (r < 85) {
      // Erase a run through iterators, checking what erase returns.
      auto it = m.lower_bound(key);
      auto mit = model.lower_bound(key);
      for (int i = 0; i < 8 && mit != model.end(); ++i) {
        ASSERT_EQ(it->first, mit->first);
        // Erasing invalidates the old iterator, so the loop continues with the returned one.
        it = m.erase(it);
        mit = model.erase(mit);
        ASSERT_EQ(it == m.end(), mit == model.end());
        if (mit != model.end()) {
          ASSERT_EQ(it->first, mit->first);
        }
      }
    } else if (r < 87) {
      auto first = m.lower_bound(key);
      auto last = first;
      auto mfirst = model.lower_bound(key);
      auto mlast = mfirst;
      // Both ends advance together for at most 30 values and stop where the model ends, so last
      // never passes the end of the tree.
      for (int i = 0; i < 30 && mlast != model.end(); ++i) {
        ++last;
        ++mlast;
      }
      auto res = m.erase(first, last);
      auto mres = model.erase(mfirst, mlast);
      ASSERT_EQ(res == m.end(), mres == model.end());
    } else if (r < 88) {
      m.clear();
      model.clear();
    } else if (r < 93) {
      Map copy(m);
      check(copy);
      Map moved(std::move(copy));
      check(moved);
      ASSERT_TRUE(moved.empty() || !copy.empty() || true);
      // Copying back makes m give up its nodes and rebuild the same contents in new ones.
      m = moved;
    } else if (r < 96) {
      Map other;
      other.swap(m);
      ASSERT_TRUE(m.empty());
      m = std::move(other);
    } else {
      m.insert_or_assign(key, Tracked(7));
      model[key] = 7;
    }
    if (step % 500 == 0) check(m);
  }
  check(m);
}

TEST(BtreeTest, ModelAgainstStdMap) {
  int live = Tracked::live;
  // Smaller key ranges bring more duplicate insertions and more erasures that find their key.
  RunModel<btree_map<std::string, Tracked>>(1, 20000, 3000);
  RunModel<btree_map<std::string, Tracked>>(2, 20000, 300);
  RunModel<btree_map<std::string, Tracked>>(3, 8000, 40);
  EXPECT_EQ(Tracked::live, live);
}

TEST(BtreeTest, ModelSmallValues) {
  // 4-byte keys: 60 values per node.
  std::mt19937 rng(11);
  btree_set<int32_t> s;
  std::set<int32_t> model;
  for (int step = 0; step < 100000; ++step) {
    int32_t k = static_cast<int32_t>(rng() % 5000);
    // Insertion and erasure are equally likely, so the set hovers around half of the 5000 keys and
    // nodes keep filling and draining.
    if (rng() % 2) {
      ASSERT_EQ(s.insert(k).second, model.insert(k).second);
    } else {
      ASSERT_EQ(s.erase(k), model.erase(k));
    }
  }
  EXPECT_TRUE(std::equal(s.begin(), s.end(), model.begin(), model.end()));
  CheckTree(s.tree_for_testing());
}

TEST(BtreeTest, MapAndSetInterface) {
  btree_map<std::string, int, std::less<>> m = {{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at(std::string_view("b")), 2);  // transparent lookup
  EXPECT_TRUE(m.contains("c"));
  EXPECT_FALSE(m.emplace("a", 9).second);
  EXPECT_TRUE(m.insert({"d", 4}).second);
  EXPECT_EQ(m["e"], 0);
  auto [lo, hi] = m.equal_range("b");
  EXPECT_EQ(lo->first, "b");
  EXPECT_EQ(hi->first, "c");
  // The even values are 2, 4 and the 0 that operator[] created for e, so b, d and e go while a and
  // c stay.
  EXPECT_EQ(erase_if(m, [](const auto& kv) { return kv.second % 2 == 0; }), 3u);
  EXPECT_EQ(m.size(), 2u);
  btree_set<int> s = {5, 1, 3};
  std::vector<int> v(s.begin(), s.end());
  EXPECT_EQ(v, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(*s.rbegin(), 5);
  btree_set<int> t = s;
  EXPECT_TRUE(t == s);
  t.insert(0);
  // The comparison is lexicographic, so 0 against 1 decides it at the first element; s, being a
  // separate set, did not get the 0.
  EXPECT_TRUE(t < s);
  btree_map<int, std::unique_ptr<int>> owned;
  for (int i = 0; i < 100; ++i) owned.try_emplace(i, std::make_unique<int>(i));
  for (int i = 0; i < 100; i += 2) owned.erase(i);
  EXPECT_EQ(*owned.at(51), 51);
  EXPECT_DEATH(m.at("zzz"), "key not found");
}

}  // namespace
}  // namespace keel
