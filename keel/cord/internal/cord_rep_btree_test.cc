/*
 * Checks the btree, its reader and its navigator by comparing the bytes of the resulting trees
 * with plain strings built alongside. The helpers grow trees one flat at a time, so with at most 6
 * edges to a node the expected heights and sizes can be worked out by hand. Append, Prepend,
 * RemoveSuffix and Rebuild take over the references passed to them. A test that still needs the
 * old tree therefore takes a second reference first, and releases each surviving result at its
 * end.
 */
#include "keel/cord/internal/cord_rep_btree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cord_rep_btree_navigator.h"
#include "keel/cord/internal/cord_rep_btree_reader.h"

namespace keel::cord_internal {
namespace {

// Flats named by their content, so trees can be compared against strings.
CordRep* Flat(std::string_view s) { return NewFlatCopy(s); }

// Collects the bytes by recursion, left to right: a rep that is not a btree is a data edge and
// ends the descent. It goes through the edges directly and not through the reader, so an error in
// the reader cannot hide itself here.
std::string Content(const CordRep* rep) {
  if (!rep->IsBtree()) return std::string(EdgeData(rep));
  std::string out;
  for (const CordRep* edge : rep->btree()->Edges()) out += Content(edge);
  return out;
}

// Lengths cycle through 1 to 7 and letters through a to z, so neighbouring edges always differ and
// a lost or swapped one changes the content. Letter(0) is "a" and Letter(8) is "ii".
std::string Letter(int i) { return std::string(1 + i % 7, static_cast<char>('a' + i % 26)); }

// A tree of `n` one-flat edges appended one by one.
CordRepBtree* TreeOf(int n, std::string* content, int first = 0) {
  CordRepBtree* tree = CordRepBtree::Create(Flat(Letter(first)));
  *content = Letter(first);
  // The bound is first + n, so n = 3 with first = 10 gives letters 10, 11 and 12. Each Append
  // consumes the old tree, and only the returned pointer may be used afterwards.
  for (int i = first + 1; i < first + n; ++i) {
    tree = CordRepBtree::Append(tree, Flat(Letter(i)));
    *content += Letter(i);
  }
  return tree;
}

TEST(CordRepBtree, SevenEdgesSplitIntoTwoLeaves) {
  std::string content;
  // Six flats fill the first leaf; the seventh opens a second leaf, and the two need a root above
  // them.
  CordRepBtree* tree = TreeOf(7, &content);
  ASSERT_EQ(tree->height(), 1);
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->Edge(tree->begin())->btree()->size(), 6u);
  EXPECT_EQ(tree->Edge(tree->back())->btree()->size(), 1u);
  EXPECT_EQ(Content(tree), content);
  EXPECT_TRUE(CordRepBtree::IsValid(tree));
  CordRep::Unref(tree);
}

TEST(CordRepBtree, GrowsOnlyAtTheRoot) {
  std::string content;
  // A tree of height 2 holds at most 6 * 6 * 6 = 216 data edges, so the 217th forces a root of
  // height 3.
  CordRepBtree* tree = TreeOf(6 * 6 * 6 + 1, &content);
  EXPECT_EQ(tree->height(), 3);
  EXPECT_TRUE(CordRepBtree::IsValid(tree));
  EXPECT_EQ(Content(tree), content);
  // Prepending mirrors appending.
  for (int i = 0; i < 50; ++i) {
    tree = CordRepBtree::Prepend(tree, Flat("P"));
    content.insert(0, "P");
  }
  EXPECT_TRUE(CordRepBtree::IsValid(tree));
  EXPECT_EQ(Content(tree), content);
  CordRep::Unref(tree);
}

TEST(CordRepBtree, SharedTreesAreCopiedOnWrite) {
  std::string content;
  CordRepBtree* tree = TreeOf(40, &content);
  // Append consumes one reference. The second keeps the old tree alive and marks it as shared, so
  // it has to be copied and not changed in place.
  CordRep::Ref(tree);  // a second holder
  CordRepBtree* grown = CordRepBtree::Append(tree, Flat("new"));
  EXPECT_NE(grown, tree);
  EXPECT_EQ(Content(tree), content);
  EXPECT_EQ(Content(grown), content + "new");
  // The untouched left part is shared, not copied.
  EXPECT_EQ(grown->Edge(grown->begin()), tree->Edge(tree->begin()));
  EXPECT_TRUE(CordRepBtree::IsValid(tree));
  EXPECT_TRUE(CordRepBtree::IsValid(grown));

  CordRep::Ref(grown);
  // The temporary string is gone after this statement, so the later content check also shows that
  // the tree holds its own copy of the bytes. They must not show up in grown, which has a second
  // holder here.
  CordRepBtree* more = CordRepBtree::Append(grown, std::string_view(std::string(10000, 'z')));
  EXPECT_EQ(Content(grown), content + "new");
  EXPECT_EQ(Content(more), content + "new" + std::string(10000, 'z'));
  CordRep::Unref(tree);
  CordRep::Unref(grown);
  CordRep::Unref(more);
}

TEST(CordRepBtree, MergeOfEqualHeights) {
  // Edges that fit one node are joined into it.
  std::string a, b;
  CordRepBtree* left = TreeOf(3, &a);
  CordRepBtree* right = TreeOf(3, &b, 10);
  // Both inputs are consumed, which is why only the merged tree is released. Starting the right
  // tree at letter 10 makes its content differ from the left one.
  CordRepBtree* merged = CordRepBtree::Append(left, right);
  EXPECT_EQ(merged->height(), 0);
  EXPECT_EQ(merged->size(), 6u);
  EXPECT_EQ(Content(merged), a + b);
  CordRep::Unref(merged);

  // More than 6: a new root one level higher.
  left = TreeOf(4, &a);
  // 4 + 3 = 7 edges are one too many for a single leaf, so both leaves stay and become the two
  // children of the new root.
  right = TreeOf(3, &b, 10);
  merged = CordRepBtree::Append(left, right);
  EXPECT_EQ(merged->height(), 1);
  EXPECT_EQ(merged->size(), 2u);
  EXPECT_EQ(Content(merged), a + b);
  CordRep::Unref(merged);

  // A shorter tree merges into the right spine of a taller one, and a
  // taller one takes a shorter one at its front.
  left = TreeOf(100, &a);
  right = TreeOf(2, &b, 50);
  merged = CordRepBtree::Append(left, right);
  EXPECT_TRUE(CordRepBtree::IsValid(merged));
  EXPECT_EQ(Content(merged), a + b);
  // The next TreeOf call overwrites b, so the joined text has to be saved first.
  const std::string joined = a + b;
  CordRepBtree* small = TreeOf(2, &b, 70);
  merged = CordRepBtree::Append(small, merged);
  // 100 flats fill 17 leaves under three nodes, which gives height 2. Adding two flats at either
  // end must not make the tree taller.
  EXPECT_EQ(merged->height(), 2);
  EXPECT_TRUE(CordRepBtree::IsValid(merged));
  EXPECT_EQ(Content(merged), b + joined);
  CordRep::Unref(merged);
}

TEST(CordRepBtree, RemoveSuffixCases) {
  std::string content;
  CordRepBtree* tree = TreeOf(40, &content);
  // Keeping bytes of the first edge only gives that data edge.
  const size_t first = tree->Edge(tree->begin())->btree()->Edge(0)->length;
  // One byte is kept, which is exactly the first flat, "a". The result is then a plain data edge
  // and no longer a btree.
  CordRep* rest = CordRepBtree::RemoveSuffix(tree, tree->length - 1);
  ASSERT_FALSE(rest->IsBtree());
  EXPECT_EQ(Content(rest), content.substr(0, 1));
  EXPECT_LE(rest->length, first);
  CordRep::Unref(rest);

  tree = TreeOf(40, &content);
  // Removing everything consumes the tree and returns null, so there is nothing left to release.
  EXPECT_EQ(CordRepBtree::RemoveSuffix(tree, tree->length), nullptr);

  // Every cut point, private and shared.
  CordRepBtree* base = TreeOf(60, &content);
  // The 60 flats hold 234 bytes: eight cycles of 28, then 1 + 2 + 3 + 4. As 234 is a multiple of
  // 3, the steps also reach the cut that removes everything and gives null.
  for (size_t n = 0; n <= base->length; n += 3) {
    for (bool shared : {false, true}) {
      // Each round cuts a tree of its own, because RemoveSuffix consumes its argument and base is
      // needed for the next round.
      CordRepBtree* copy = CordRepBtree::Rebuild(base->Copy());
      if (shared) CordRep::Ref(copy);
      CordRep* cut = CordRepBtree::RemoveSuffix(copy, n);
      const std::string expected = content.substr(0, content.size() - n);
      if (cut == nullptr) {
        EXPECT_TRUE(expected.empty());
      } else {
        EXPECT_EQ(Content(cut), expected) << n;
        if (cut->IsBtree()) {
          EXPECT_TRUE(CordRepBtree::IsValid(cut->btree()));
        }
        CordRep::Unref(cut);
      }
      if (shared) {
        // A cut through a shared tree must leave the other holder's view unchanged.
        EXPECT_EQ(Content(copy), content);
        CordRep::Unref(copy);
      }
    }
  }
  CordRep::Unref(base);
}

TEST(CordRepBtree, SubTreeSharesWholeEdges) {
  std::string content;
  CordRepBtree* tree = TreeOf(300, &content);
  // The fixed seed makes the same ranges come up in every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const size_t offset = rng() % tree->length;
    // The offset is below the length, so the divisor is at least 1 and n runs from 1 to the bytes
    // left. No range is empty or passes the end.
    const size_t n = 1 + rng() % (tree->length - offset);
    CordRep* sub = tree->SubTree(offset, n);
    EXPECT_EQ(Content(sub), content.substr(offset, n));
    if (sub->IsBtree()) {
      EXPECT_TRUE(CordRepBtree::IsValid(sub->btree()));
    }
    std::string_view flat;
    // The two calls must agree: a range inside one data edge is flat, and SubTree then returns a
    // rep that is not a btree.
    EXPECT_EQ(tree->IsFlat(offset, n, &flat), !sub->IsBtree());
    CordRep::Unref(sub);
  }
  EXPECT_TRUE(CordRepBtree::IsValid(tree));
  CordRep::Unref(tree);
}

TEST(CordRepBtree, AppendBufferAndExtraction) {
  CordRepBtree* tree = CordRepBtree::Create(NewFlatCopy("abc", 100));
  std::span<char> region = tree->GetAppendBuffer(10);
  ASSERT_EQ(region.size(), 10u);
  std::memcpy(region.data(), "0123456789", 10);
  // GetAppendBuffer itself adds the 10 bytes to the length, 3 + 10 = 13, so a caller has to fill
  // the whole region it is given.
  EXPECT_EQ(tree->length, 13u);
  EXPECT_EQ(Content(tree), "abc0123456789");

  CordRep::Ref(tree);
  EXPECT_TRUE(tree->GetAppendBuffer(10).empty()) << "shared";
  // With a second holder nothing can be taken out, and the tree stays usable for the extraction
  // further down.
  CordRepBtree::ExtractResult none = CordRepBtree::ExtractAppendBuffer(tree, 1);
  EXPECT_EQ(none.extracted, nullptr);
  CordRep::Unref(tree);

  // A leaf whose only edge is a private flat with room gives it up whole.
  CordRepBtree::ExtractResult result = CordRepBtree::ExtractAppendBuffer(tree, 16);
  EXPECT_EQ(result.tree, nullptr);
  ASSERT_NE(result.extracted, nullptr);
  EXPECT_EQ(Content(result.extracted), "abc0123456789");
  CordRep::Unref(result.extracted);

  // Deeper: the emptied leaf goes and a single remaining child replaces
  // the root.
  std::string content;
  // Six flats fill the first leaf, so "tail" ends up alone in a second one and its removal empties
  // that leaf.
  CordRepBtree* big = TreeOf(6, &content);
  big = CordRepBtree::Append(big, NewFlatCopy("tail", 64));
  ASSERT_EQ(big->height(), 1);
  result = CordRepBtree::ExtractAppendBuffer(big, 32);
  ASSERT_NE(result.extracted, nullptr);
  EXPECT_EQ(Content(result.extracted), "tail");
  ASSERT_TRUE(result.tree->IsBtree());
  EXPECT_EQ(result.tree->btree()->height(), 0);
  EXPECT_EQ(Content(result.tree), content);
  EXPECT_TRUE(CordRepBtree::IsValid(result.tree->btree()));
  CordRep::Unref(result.tree);
  CordRep::Unref(result.extracted);
}

TEST(CordRepBtree, RebuildPacksADegenerateTree) {
  // A chain of single-edge nodes, as uneven merges can leave behind.
  std::string content;
  CordRepBtree* tree = CordRepBtree::Create(Flat("x"));
  content = "x";
  // Each New wraps the tree in a node one level higher, so eight rounds lead from height 0 to
  // height 8 with a single data edge at the bottom.
  for (int h = 1; h <= 8; ++h) {
    CordRepBtree* up = CordRepBtree::New(tree);
    tree = up;
  }
  ASSERT_EQ(tree->height(), 8);
  for (int i = 0; i < 20; ++i) {
    CordRepBtree* leaf = CordRepBtree::Create(Flat(Letter(i)));
    // Seven wraps bring the leaf to height 7, the height of the children of the root built above.
    for (int h = 0; h < 7; ++h) leaf = CordRepBtree::New(leaf);
    tree = CordRepBtree::Append(tree, leaf);
    content += Letter(i);
  }
  ASSERT_TRUE(CordRepBtree::IsValid(tree));
  // Rebuild consumes one reference; the other lets the test check that the old tree still reads
  // the same.
  CordRep::Ref(tree);
  CordRepBtree* packed = CordRepBtree::Rebuild(tree);
  EXPECT_EQ(packed->height(), 1);  // 21 edges: four leaves
  EXPECT_EQ(packed->size(), 4u);
  EXPECT_EQ(Content(packed), content);
  EXPECT_EQ(Content(tree), content) << "a shared tree survives its rebuild";
  EXPECT_TRUE(CordRepBtree::IsValid(packed));
  CordRep::Unref(tree);
  CordRep::Unref(packed);
}

TEST(CordRepBtreeReader, ReadsChunksAndSharedRanges) {
  std::string content;
  CordRepBtree* tree = TreeOf(50, &content);
  CordRepBtreeReader reader;
  std::string seen(reader.Init(tree));
  // An empty chunk marks the end, which works because no flat in the tree is empty.
  for (std::string_view chunk = reader.Next(); !chunk.empty(); chunk = reader.Next()) {
    seen += chunk;
  }
  EXPECT_EQ(seen, content);
  EXPECT_EQ(reader.remaining(), 0u);

  // Reading everything that is left shares every edge.
  std::string_view first = reader.Init(tree);
  std::vector<int32_t> counts;
  // 50 flats give a tree of height 2, so these loops visit the root's children and the nodes below
  // them. Sharing a child adds a reference to that child alone, so the counts saved from the level
  // below must not change.
  for (CordRep* leaf : tree->Edges()) {
    for (CordRep* edge : leaf->btree()->Edges()) counts.push_back(edge->refcount.load());
  }
  CordRep* all = nullptr;
  // Right after Init the start works out as 0, and reading the full length moves past the end, so
  // the returned chunk is empty.
  EXPECT_TRUE(reader.Read(tree->length, first.size(), all).empty());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(Content(all), content);
  size_t i = 0;
  for (CordRep* leaf : tree->Edges()) {
    for (CordRep* edge : leaf->btree()->Edges()) {
      EXPECT_EQ(edge->refcount.load(), counts[i++]) << "leaves shared, edges untouched";
    }
  }
  for (CordRep* leaf : tree->Edges()) EXPECT_GE(leaf->refcount.load(), 4);
  CordRep::Unref(all);

  // A read from the middle of a chunk, then the chunk after it.
  first = reader.Init(tree);
  // The first chunk is 1 byte long, so skipping 10 lands on byte 11. That is the second byte of
  // "eeeee", which covers bytes 10 to 14, and the chunk returned is the 4 bytes left of it.
  std::string_view after = reader.Skip(10);
  const size_t pos = content.size() - reader.remaining() - after.size();
  EXPECT_EQ(std::string(after), content.substr(pos, after.size()));
  CordRep* part = nullptr;
  // Passing one byte less than the chunk size says that its first byte is already used. The read
  // thus covers bytes 12 to 31, and the next chunk starts at byte 32, which is pos + 21.
  std::string_view next = reader.Read(20, after.size() - 1, part);
  EXPECT_EQ(Content(part), content.substr(pos + 1, 20));
  EXPECT_EQ(std::string(next), content.substr(pos + 21, next.size()));
  CordRep::Unref(part);

  CordRepBtreeNavigator nav;
  CordRep* last = nav.InitLast(tree);
  EXPECT_EQ(Content(last), Letter(49));
  // The failed step leaves the position on letter 49, so Previous gives letter 48.
  EXPECT_EQ(nav.Next(), nullptr);
  EXPECT_EQ(Content(nav.Previous()), Letter(48));
  CordRep::Unref(tree);
}

}  // namespace
}  // namespace keel::cord_internal
