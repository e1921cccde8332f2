// Test access to the insides of tessera::Map: its typed table, the check of
// every structural invariant, and bucket inspection.
#ifndef TESSERA_WIRE_MAP_TEST_PEER_H_
#define TESSERA_WIRE_MAP_TEST_PEER_H_

#include <cstddef>

#include "gtest/gtest.h"
#include "tessera/wire/map.h"

namespace tessera {
namespace internal {

// Reads the table's own fields rather than going through the map's calls, so a change to the
// bucket layout or to the list and tree rules has to be followed here.
class MapTestPeer {
 public:
  // The result refers to the map itself, so it keeps showing the current table after resizes.
  template <typename K, typename V>
  static KeyMapBase<KeyForBase<K>>& Base(Map<K, V>& map) {
    return map;
  }

  // Checks every structural invariant of the table; returns the node count.
  template <typename K, typename V>
  static void CheckInvariants(Map<K, V>& map) {
    auto& base = Base(map);
    size_t count = 0;
    bool seen_non_empty = false;
    for (map_index_t b = 0; b < base.num_buckets_; ++b) {
      const TableEntryPtr entry = base.table_[b];
      if (TableEntryIsEmpty(entry)) continue;
      // The first occupied bucket met in ascending order must be the one the table has recorded.
      if (!seen_non_empty) {
        EXPECT_EQ(base.index_of_first_non_null_, b);
        seen_non_empty = true;
      }
      if (TableEntryIsList(entry)) {
        size_t length = 0;
        for (NodeBase* n = TableEntryToNode(entry); n != nullptr; n = n->next) {
          ++length;
          EXPECT_EQ(base.BucketNumber(base.KeyOf(n)), b);
        }
        EXPECT_LE(length, kMaxListLength);
        count += length;
      } else {
        TreeForMap* tree = TableEntryToTree(entry);
        ASSERT_FALSE(tree->empty());
        // Tree nodes are also linked through next in key order. Walking both together shows that
        // they hold the same nodes in the same order, and the chain must end with the tree.
        NodeBase* chained = tree->begin()->second;
        for (const auto& kv : *tree) {
          EXPECT_EQ(kv.second, chained);
          EXPECT_TRUE(kv.first == base.NodeToVariantKey(kv.second));
          EXPECT_EQ(base.BucketNumber(base.KeyOf(kv.second)), b);
          chained = chained->next;
          ++count;
        }
        EXPECT_EQ(chained, nullptr);
      }
    }
    // An empty table records the bucket count as its first occupied index.
    if (!seen_non_empty) {
      EXPECT_EQ(base.index_of_first_non_null_, base.num_buckets_);
    }
    EXPECT_EQ(count, map.size());
  }

  template <typename K, typename V>
  static size_t TreeBuckets(Map<K, V>& map) {
    auto& base = Base(map);
    size_t trees = 0;
    for (map_index_t b = 0; b < base.num_buckets_; ++b) {
      if (TableEntryIsTree(base.table_[b])) ++trees;
    }
    return trees;
  }

  // b must be below the current bucket count, and the returned entry is a copy that does not
  // follow later changes.
  template <typename K, typename V>
  static TableEntryPtr Entry(Map<K, V>& map, map_index_t b) {
    return Base(map).table_[b];
  }
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_MAP_TEST_PEER_H_
