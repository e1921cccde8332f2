/*
 * Tries the hash containers through their public interface: string lookup by view and literal, the
 * insertion calls, move-only values, sets and the node-based variants. Each test builds its own
 * containers and checks return values as well as contents, since many calls report whether they
 * inserted or how much they erased. No test relies on the order of elements.
 */
#include "keel/container/flat_hash_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/container/flat_hash_set.h"
#include "keel/container/node_hash_map.h"
#include "keel/container/node_hash_set.h"

namespace keel {
namespace {

TEST(FlatHashMapTest, StringKeysTakeViewsAndCStrings) {
  flat_hash_map<std::string, int> m;
  m["alpha"] = 1;
  m.emplace("beta", 2);
  m.insert({"gamma", 3});
  std::string_view v = "alpha";
  EXPECT_EQ(m.find(v)->second, 1);
  EXPECT_TRUE(m.contains("beta"));
  EXPECT_EQ(m.count(std::string("gamma")), 1u);
  EXPECT_EQ(m.erase(std::string_view("beta")), 1u);
  EXPECT_FALSE(m.contains("beta"));
  EXPECT_EQ(m.at("gamma"), 3);
}

TEST(FlatHashMapTest, MapOperations) {
  flat_hash_map<int, std::string> m;
  // The arguments after the key go to the string's constructor, so 3 and 'x' give xxx. A later
  // try_emplace or emplace on the same key leaves the present value alone.
  auto [it, inserted] = m.try_emplace(1, 3, 'x');
  EXPECT_TRUE(inserted);
  EXPECT_EQ(it->second, "xxx");
  EXPECT_FALSE(m.try_emplace(1, "no").second);
  EXPECT_EQ(m[1], "xxx");
  EXPECT_FALSE(m.insert_or_assign(1, "yes").second);
  EXPECT_EQ(m[1], "yes");
  EXPECT_TRUE(m.insert_or_assign(2, "two").second);
  EXPECT_FALSE(m.emplace(2, "dup").second);
  EXPECT_EQ(m[2], "two");
  EXPECT_EQ(m[3], "");
  EXPECT_EQ(m.size(), 3u);
  flat_hash_map<int, std::string> copy = m;
  EXPECT_TRUE(copy == m);
  copy[3] = "changed";
  EXPECT_TRUE(copy != m);
  EXPECT_EQ(erase_if(m, [](const auto& kv) { return kv.first > 1; }), 2u);
  EXPECT_EQ(m.size(), 1u);
}

TEST(FlatHashMapTest, MoveOnlyValuesAndInitializerLists) {
  flat_hash_map<int, std::unique_ptr<int>> m;
  for (int i = 0; i < 100; ++i) m.emplace(i, std::make_unique<int>(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*m.at(i), i);
  flat_hash_map<int, int> init = {{1, 10}, {2, 20}, {1, 30}};
  EXPECT_EQ(init.size(), 2u);
  // Key 1 occurs twice in the list and the first entry wins, hence two elements and 10 rather than
  // 30.
  EXPECT_EQ(init[1], 10);
  std::vector<std::pair<int, int>> pairs = {{5, 50}, {6, 60}};
  flat_hash_map<int, int> ranged(pairs.begin(), pairs.end());
  EXPECT_EQ(ranged.at(6), 60);
}

TEST(FlatHashMapTest, AtOnAMissingKeyEndsTheProcess) {
  flat_hash_map<int, int> m;
  EXPECT_DEATH(m.at(4), "key not found");
}

TEST(FlatHashSetTest, Basics) {
  flat_hash_set<std::string> s = {"a", "b", "c"};
  EXPECT_TRUE(s.contains("a"));
  EXPECT_FALSE(s.insert("a").second);
  EXPECT_TRUE(s.insert("d").second);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(erase_if(s, [](const std::string& x) { return x < "c"; }), 2u);
  EXPECT_EQ(s, (flat_hash_set<std::string>{"c", "d"}));
  flat_hash_set<const int*> ptrs;
  int x = 0;
  ptrs.insert(&x);
  EXPECT_TRUE(ptrs.contains(&x));
}

TEST(NodeHashMapTest, ElementsKeepTheirAddress) {
  node_hash_map<int, std::string> m;
  m[0] = "zero";
  const std::string* p = &m[0];
  // These insertions make the table grow, yet the pointer taken before must still name the same
  // string, which the flat map does not promise.
  for (int i = 1; i < 1000; ++i) m[i] = std::to_string(i);
  EXPECT_EQ(&m[0], p);
  EXPECT_EQ(*p, "zero");
  node_hash_set<std::string> s;
  const std::string* q = &*s.insert("kept").first;
  for (int i = 0; i < 1000; ++i) s.insert(std::to_string(i));
  EXPECT_EQ(&*s.find("kept"), q);
}

}  // namespace
}  // namespace keel
