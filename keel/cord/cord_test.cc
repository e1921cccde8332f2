/*
 * Checks a cord's contents together with how those contents are stored. The tests build cords of
 * chosen sizes, change, share or read them, and compare the bytes with a plain std::string holding
 * the same data. CordTestPeer then exposes the root node, so a test can also tell whether a node
 * was reused, shared or copied, by comparing pointers and reference counts. Most sizes sit beside
 * a limit: 15 inline bytes, 511 bytes copied on append, 4083 bytes in an ordinary flat. Changing
 * one of those limits means working the numbers here out again.
 */
#include "keel/cord/cord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keel/cord/cord_buffer.h"
#include "keel/cord/cord_test_peer.h"
#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cord_rep_btree.h"
#include "keel/hash/hash.h"
#include "util/coding/utf8.h"

namespace keel {
namespace {

using cord_internal::CordRep;
using cord_internal::CordRepBtree;
using cord_internal::CordRepFlat;

// Repeats 23 consecutive character codes from `seed`, so bytes lost, doubled or shifted by
// anything but a multiple of 23 show up as a mismatch. A tail taken from a longer run must be cut
// with substr, because a fresh call starts again at `seed`.
std::string Bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Copies the chunks out as strings, so the result stays usable after the cord changes and shows
// where the chunk borders fall.
std::vector<std::string> ChunksOf(const Cord& c) {
  std::vector<std::string> out;
  for (std::string_view chunk : c.Chunks()) out.emplace_back(chunk);
  return out;
}

TEST(CordLayout, InlineUpTo15Bytes) {
  Cord empty;
  unsigned char bytes[16];
  CordTestPeer::Bytes(empty, bytes);
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);

  Cord c(Bytes(15));
  ASSERT_TRUE(CordTestPeer::IsInline(c));
  CordTestPeer::Bytes(c, bytes);
  // The first byte holds the inline size shifted left by one, here 30, which leaves bit 0 clear.
  // The characters follow from byte 1.
  EXPECT_EQ(bytes[0], 15 << 1);
  EXPECT_EQ(std::string(c), Bytes(15));
  EXPECT_EQ(c.EstimatedMemoryUsage(), sizeof(Cord));

  Cord three("abc");
  three.RemoveSuffix(1);
  CordTestPeer::Bytes(three, bytes);
  EXPECT_EQ(bytes[0], 2 << 1);
  // With the size in byte 0, "abc" fills bytes 1 to 3, so the removed 'c' was in byte 3.
  EXPECT_EQ(bytes[3], 0) << "dropped bytes are zeroed";
}

TEST(CordLayout, SixteenBytesMakeOneSmallFlat) {
  Cord c(Bytes(16));
  CordRep* rep = CordTestPeer::Tree(c);
  ASSERT_NE(rep, nullptr);
  ASSERT_TRUE(rep->IsFlat());
  // 16 bytes plus 13 of overhead make 29, which is raised to the 32-byte minimum. That leaves 32 -
  // 13 = 19 usable bytes.
  EXPECT_EQ(rep->flat()->AllocatedSize(), 32u);
  EXPECT_EQ(rep->flat()->Capacity(), 19u);
  EXPECT_EQ(cord_internal::GetEstimatedMemoryUsage(rep), 32u);
  unsigned char bytes[16];
  CordTestPeer::Bytes(c, bytes);
  // Bit 0 is set for a tree and clear for an inline size, so this byte alone tells the two forms
  // apart.
  EXPECT_EQ(bytes[0], 1) << "not sampled";
}

TEST(CordLayout, LargestFlatAndFirstTree) {
  Cord one(Bytes(4083));
  CordRep* rep = CordTestPeer::Tree(one);
  ASSERT_TRUE(rep->IsFlat());
  EXPECT_EQ(rep->flat()->AllocatedSize(), 4096u);

  // One byte more than a 4096-byte flat can hold forces a second flat, and two flats need a tree
  // above them. Height 0 means the root's edges are the data nodes themselves.
  Cord two(Bytes(4084));
  rep = CordTestPeer::Tree(two);
  ASSERT_TRUE(rep->IsBtree());
  EXPECT_EQ(rep->btree()->height(), 0);
  ASSERT_EQ(rep->btree()->size(), 2u);
  EXPECT_EQ(rep->btree()->Edge(rep->btree()->begin())->length, 4083u);
  EXPECT_EQ(rep->btree()->Edge(rep->btree()->back())->length, 1u);
  EXPECT_EQ(std::string(two), Bytes(4084));
}

TEST(CordLayout, FlatSizeClasses) {
  // The loop takes in both places where the size step changes: tag 66 is 512 bytes and 67 is 576,
  // tag 186 is 8192 and 187 is 12288.
  for (int tag = cord_internal::FLAT; tag <= cord_internal::MAX_FLAT_TAG; ++tag) {
    const size_t size = cord_internal::TagToAllocatedSize(static_cast<uint8_t>(tag));
    EXPECT_EQ(cord_internal::AllocatedSizeToTag(size), tag) << size;
  }
  EXPECT_EQ(cord_internal::TagToAllocatedSize(cord_internal::MAX_FLAT_TAG), 256u * 1024);
  // `allocated` is the request plus 13, rounded up to a size class and capped. For example, 20
  // gives 33 and then 40, while 5000 gives 5013 and then 5056 as a large flat but stops at 4096 as
  // an ordinary one.
  struct Case {
    size_t request;
    bool large;
    size_t allocated;
  } cases[] = {
      {0, false, 32},
      {19, false, 32},
      {20, false, 40},
      {499, false, 512},
      {500, false, 576},
      {4083, false, 4096},
      {5000, false, 4096},
      {5000, true, 5056},
      {8179, true, 8192},
      {8180, true, 12288},
      {300000, true, 256 * 1024},
  };
  for (const Case& c : cases) {
    CordRepFlat* flat =
        c.large ? CordRepFlat::New(CordRepFlat::Large(), c.request) : CordRepFlat::New(c.request);
    EXPECT_EQ(flat->AllocatedSize(), c.allocated) << c.request;
    // One reference counts as 2, so a new flat has exactly one owner and the Unref below frees it.
    EXPECT_EQ(flat->refcount.load(), 2);
    EXPECT_EQ(flat->length, 0u);
    CordRep::Unref(flat);
  }
}

TEST(CordAppend, FillsPrivateFlatInPlace) {
  Cord c(Bytes(16));  // a 32-byte flat with 3 spare bytes
  CordRep* before = CordTestPeer::Tree(c);
  c.Append("x");
  EXPECT_EQ(CordTestPeer::Tree(c), before);
  EXPECT_EQ(std::string(c), Bytes(16) + "x");

  // A shared flat is left alone.
  Cord copy = c;
  // The flat still has 2 spare bytes, but `copy` now holds it too. Writing there would change a
  // shared node, so `c` has to move to another one.
  c.Append("y");
  EXPECT_EQ(std::string(copy), Bytes(16) + "x");
  EXPECT_EQ(std::string(c), Bytes(16) + "xy");
  EXPECT_EQ(CordTestPeer::Tree(copy), before);
}

TEST(CordAppend, NewFlatsGrowWithTheCord) {
  Cord c;
  for (int i = 0; i < 1000; ++i) c.Append(std::string_view("0123456789", 10));
  // 10 KB in 10-byte pieces: spare room is filled first and new flats get
  // a tenth of the length, so the chunks grow geometrically.
  EXPECT_LT(ChunksOf(c).size(), 80u);
  EXPECT_TRUE(CordTestPeer::IsValid(c));
  EXPECT_EQ(c.size(), 10000u);
}

TEST(CordAppend, SmallTreeSourcesAreCopiedLargeOnesShared) {
  // 511 is the largest source that is copied and 512 the smallest that is shared, so the two
  // rounds take different paths through Append.
  for (size_t n : {511u, 512u}) {
    Cord src;
    src.Append(Bytes(300, 'A'));
    src.Append(Cord(Bytes(n - 300, 'b')));
    src.RemoveSuffix(0);
    ASSERT_EQ(src.size(), n);
    CordRep* src_root = CordTestPeer::Tree(src);
    ASSERT_TRUE(src_root->IsBtree());
    CordRep* src_edge = src_root->btree()->Edge(src_root->btree()->back());
    // The count is taken before the append because only the difference matters: one more holder
    // adds 2.
    const int32_t refs_before = src_edge->refcount.load();

    Cord dst(Bytes(40, 'z'));
    dst.Append(src);
    EXPECT_EQ(std::string(dst), Bytes(40, 'z') + std::string(src));
    if (n == 511) {
      EXPECT_EQ(src_edge->refcount.load(), refs_before) << "bytes copied";
    } else {
      // The source root is merged into the destination: its edges are shared.
      EXPECT_EQ(src_edge->refcount.load(), refs_before + 2) << "tree shared";
    }
    EXPECT_TRUE(CordTestPeer::IsValid(dst));
  }
}

TEST(CordAppend, MoveTakesTheTree) {
  Cord src(Bytes(5000));
  CordRep* root = CordTestPeer::Tree(src);
  CordRep* last_edge = root->btree()->Edge(root->btree()->back());
  Cord dst(Bytes(20));
  dst.Append(std::move(src));
  EXPECT_TRUE(src.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(std::string(dst), Bytes(20) + Bytes(5000));
  CordRep* dst_root = CordTestPeer::Tree(dst);
  EXPECT_EQ(dst_root->btree()->Edge(dst_root->btree()->back()), last_edge);
  // A count of 2 is a single owner. Had the move shared the edge and left the source's reference
  // behind, the count would be 4.
  EXPECT_EQ(last_edge->refcount.load(), 2) << "no new reference";

  // Source and destination are the same object here, so the append must not lose or reread its
  // source while changing itself. 600 bytes is above the copy limit and "ab" stays inline, which
  // covers both kinds of source.
  Cord self(Bytes(600));
  self.Append(self);
  EXPECT_EQ(std::string(self), Bytes(600) + Bytes(600));
  self.Prepend(self);
  EXPECT_EQ(self.size(), 2400u);
  Cord small("ab");
  small.Append(small);
  EXPECT_EQ(std::string(small), "abab");
}

TEST(CordAppend, PreciseChunks) {
  Cord c("abc");
  c.AppendPrecise("de");
  EXPECT_TRUE(CordTestPeer::IsInline(c));
  c.AppendPrecise(Bytes(100));
  std::vector<std::string> chunks = ChunksOf(c);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], Bytes(100));
  CordRep* root = CordTestPeer::Tree(c);
  // 100 bytes plus 13 is 113, and the next multiple of 8 is 120. The flat is sized for its data
  // with no extra room for growth.
  EXPECT_EQ(root->btree()->Edge(root->btree()->back())->flat()->AllocatedSize(), 120u);
  // Too much for one chunk: nothing is lost.
  c.AppendPrecise(Bytes(5000));
  EXPECT_EQ(std::string(c), "abcde" + Bytes(100) + Bytes(5000));
}

TEST(CordPrepend, InlineFlatAndTree) {
  Cord c("world");
  c.Prepend("hello ");
  EXPECT_EQ(std::string(c), "hello world");
  EXPECT_TRUE(CordTestPeer::IsInline(c));
  c.Prepend(Bytes(30));
  EXPECT_EQ(std::string(c), Bytes(30) + "hello world");
  // 9000 bytes exceed two full flats (8166), so this prepend has to add several chunks in front,
  // in the right order.
  c.Prepend(Bytes(9000, 'Q'));
  EXPECT_EQ(std::string(c), Bytes(9000, 'Q') + Bytes(30) + "hello world");
  Cord other(Bytes(700, 'r'));
  c.Prepend(other);
  EXPECT_EQ(c.size(), 700u + 9000 + 30 + 11);
  EXPECT_TRUE(c.StartsWith(Bytes(700, 'r')));
  EXPECT_TRUE(c.EndsWith("o world"));
  EXPECT_TRUE(CordTestPeer::IsValid(c));
}

TEST(CordRemove, SuffixAndPrefix) {
  Cord c(Bytes(100));
  // Removing everything must also drop the tree, since an empty cord is held inline and a root of
  // length 0 is not valid.
  c.RemoveSuffix(100);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(CordTestPeer::IsInline(c));

  Cord flat(Bytes(100));
  CordRep* root = CordTestPeer::Tree(flat);
  flat.RemoveSuffix(10);
  EXPECT_EQ(CordTestPeer::Tree(flat), root) << "private flat shortened in place";
  Cord shared = flat;
  flat.RemoveSuffix(10);
  // `shared` still needs all 90 bytes of the flat, so its length cannot be cut. A substring node
  // over the first 80 bytes is used instead.
  EXPECT_TRUE(CordTestPeer::Tree(flat)->IsSubstring());
  EXPECT_EQ(std::string(shared), Bytes(90));
  EXPECT_EQ(std::string(flat), Bytes(80));
  flat.RemovePrefix(5);
  EXPECT_EQ(std::string(flat), Bytes(80).substr(5));
  // The second cut refers straight to the flat, with start 5 and length 75, rather than stacking
  // one substring on another.
  EXPECT_EQ(CordTestPeer::Tree(flat)->substring()->child, root) << "substring of substring";

  Cord tree(Bytes(20000));
  // An ordinary flat holds at most 4083 bytes, so cutting 4090 from either end drops at least one
  // whole edge and trims another.
  tree.RemovePrefix(4090);
  tree.RemoveSuffix(4090);
  EXPECT_EQ(std::string(tree), Bytes(20000).substr(4090, 20000 - 2 * 4090));
  EXPECT_TRUE(CordTestPeer::IsValid(tree));
  Cord inl("abcdef");
  inl.RemovePrefix(2);
  EXPECT_EQ(std::string(inl), "cdef");
}

TEST(CordDeathTest, RemovePastTheEndIsFatal) {
  Cord c(Bytes(16));
  // The pattern pins the message prefix as well, including the number 753, so a change to that
  // number fails this test even when the check itself still works.
  EXPECT_DEATH(
      c.RemoveSuffix(17),
      "cord( : |:)753\\] (RAW: )?Check n <= size\\(\\) failed: Requested suffix size 17 exceeds "
      "Cord's size 16");
  // EXPECT_DEATH runs its statement in a child process, so `small` still has 3 bytes for the
  // second check.
  Cord small("abc");
  EXPECT_DEATH(small.RemoveSuffix(4), "Requested suffix size 4 exceeds Cord's size 3");
  EXPECT_DEATH(small.RemovePrefix(4), "Requested prefix size 4 exceeds Cord's size 3");
}

TEST(CordFlatten, LargeTreeBecomesOneExternalNode) {
  Cord c;
  for (int i = 0; i < 50; ++i) c.Append(Cord(Bytes(100, static_cast<char>('a' + i % 20))));
  ASSERT_EQ(c.size(), 5000u);
  // The expected bytes are copied out first because Flatten replaces the cord's tree.
  std::string expected(c);
  EXPECT_FALSE(c.TryFlat().has_value());
  std::string_view flat = c.Flatten();
  EXPECT_EQ(flat, expected);
  CordRep* rep = CordTestPeer::Tree(c);
  // 5000 bytes do not fit an ordinary flat of 4083, so the joined bytes go into an external node,
  // estimated at its length plus 40. The 620-byte cord below does fit, and becomes a flat.
  ASSERT_TRUE(rep->IsExternal());
  EXPECT_EQ(cord_internal::GetEstimatedMemoryUsage(rep), 5000u + 40);
  EXPECT_EQ(c.TryFlat(), std::optional<std::string_view>(flat));

  Cord small;
  small.Append(Bytes(20));
  small.Append(Cord(Bytes(600)));
  std::string small_expected(small);
  EXPECT_EQ(small.Flatten(), small_expected);
  EXPECT_TRUE(CordTestPeer::Tree(small)->IsFlat());
}

TEST(CordMemory, EstimatesCountEveryNode) {
  Cord c(Bytes(16));
  EXPECT_EQ(c.EstimatedMemoryUsage(), sizeof(Cord) + 32);
  Cord sub = Cord(Bytes(100)).Subcord(10, 50);
  CordRep* rep = CordTestPeer::Tree(sub);
  ASSERT_TRUE(rep->IsSubstring());
  // The substring node takes 32 bytes and is charged for its whole child, a 120-byte flat,
  // although only 50 of the bytes are in use.
  EXPECT_EQ(cord_internal::GetEstimatedMemoryUsage(rep), 32u + 120);
  Cord tree(Bytes(4084));
  // This adds 64 for the tree node, 4096 for the full flat and 32 for the flat holding the last
  // byte.
  EXPECT_EQ(cord_internal::GetEstimatedMemoryUsage(CordTestPeer::Tree(tree)), 64u + 4096 + 32);
}

TEST(CordBuffer, DefaultAndCustomLimits) {
  EXPECT_EQ(CordBuffer().capacity(), 15u);
  EXPECT_EQ(CordBuffer::CreateWithDefaultLimit(15).capacity(), 15u);
  EXPECT_EQ(CordBuffer::CreateWithDefaultLimit(16).capacity(), 19u);
  EXPECT_EQ(CordBuffer::CreateWithDefaultLimit(100000).capacity(), 4083u);
  // `expected_capacity` is an allocation less 13 bytes of overhead: 8179 comes from 8192 and 65523
  // from 65536. It can be lower than the request, so a writer must go by capacity() and not by
  // what it asked for.
  struct Case {
    size_t block_size;
    size_t capacity;
    size_t expected_capacity;
  } cases[] = {
      {65536, 100, 107},          // 113 rounded to 120
      {4096, 5000, 4083},         // at least a block: the block
      {65536, 8192, 8179},        // a power of two as it is
      {65536, 8100, 8179},        // rounded up: 92 bytes of slop
      {65536, 8000, 4083},        // 192 bytes of slop: rounded down
      {65536, 8185, 4083},        // 7 bytes of slop: no room for the header
      {1 << 20, 1 << 20, 65523},  // both capped at 64 KiB
  };
  for (const Case& c : cases) {
    CordBuffer b = CordBuffer::CreateWithCustomLimit(c.block_size, c.capacity);
    EXPECT_EQ(b.capacity(), c.expected_capacity) << c.block_size << " " << c.capacity;
    EXPECT_EQ(b.length(), 0u);
  }
}

TEST(CordBuffer, RoundTripThroughACord) {
  // Inline: the bytes move into the buffer and the cord empties.
  Cord c("abc");
  CordBuffer b = c.GetAppendBuffer(10);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(std::string_view(b.data(), b.length()), "abc");
  std::memcpy(b.available().data(), "defgh", 5);
  // Writing through available() does not change the length. The new bytes count only once the
  // length is raised.
  b.IncreaseLengthBy(5);
  c.Append(std::move(b));
  EXPECT_EQ(std::string(c), "abcdefgh");

  // A private flat with room is handed out with its bytes.
  Cord f(Bytes(100));
  f.RemoveSuffix(50);
  CordRep* root = CordTestPeer::Tree(f);
  // The flat has capacity 107 and holds 50 bytes, so 57 are free and the request for 50 fits. The
  // buffer takes the node over without copying.
  CordBuffer fb = f.GetAppendBuffer(50);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(fb.length(), 50u);
  EXPECT_EQ(fb.data(), root->flat()->Data());
  f.Append(std::move(fb));
  EXPECT_EQ(CordTestPeer::Tree(f), root);

  // The last flat of a tree.
  Cord t(Bytes(4084));
  t.Append(Bytes(10, 'x'));
  // The last flat has capacity 19 and holds 1 + 10 bytes, leaving 8 free. That falls short of the
  // 100 asked for but just meets `min_capacity`, so this flat is handed out.
  CordBuffer tb = t.GetAppendBuffer(100, /*min_capacity=*/8);
  EXPECT_EQ(t.size(), 4083u);
  EXPECT_TRUE(CordTestPeer::Tree(t)->IsFlat()) << "single remaining edge replaces the tree";
  EXPECT_EQ(std::string_view(tb.data(), tb.length()), Bytes(4084).substr(4083) + Bytes(10, 'x'));
  t.Append(std::move(tb));
  EXPECT_EQ(std::string(t), Bytes(4084) + Bytes(10, 'x'));

  // A shared flat is not handed out.
  Cord s(Bytes(100));
  Cord s2 = s;
  CordBuffer sb = s.GetAppendBuffer(50);
  // The cord keeps its bytes and the buffer starts empty, because writing into the flat would also
  // change `s2`.
  EXPECT_EQ(s.size(), 100u);
  EXPECT_EQ(sb.length(), 0u);

  // Prepending a filled buffer, inline and flat.
  Cord p("tail");
  CordBuffer small_buffer;
  std::memcpy(small_buffer.data(), "hd:", 3);
  small_buffer.SetLength(3);
  p.Prepend(std::move(small_buffer));
  CordBuffer big = CordBuffer::CreateWithDefaultLimit(100);
  // The temporary string lives until the end of this statement, which is long enough for the copy.
  std::memcpy(big.data(), Bytes(60).data(), 60);
  big.SetLength(60);
  p.Prepend(std::move(big));
  EXPECT_EQ(std::string(p), Bytes(60) + "hd:tail");

  Cord custom(Bytes(5));
  CordBuffer cb = custom.GetCustomAppendBuffer(8192, 6000);
  EXPECT_EQ(cb.length(), 5u);
  // 6005 bytes do not fit a page-friendly size: rounded down to 4 KiB.
  EXPECT_EQ(cb.capacity(), 4083u);
}

TEST(CordIteration, ChunksCharsAndReads) {
  Cord c;
  c.Append(Cord(Bytes(1000, 'a')));
  c.Append(Cord(Bytes(1000, 'b')));
  c.Append(Cord(Bytes(1000, 'c')));
  std::string expected(c);
  std::vector<std::string> chunks = ChunksOf(c);
  // Each piece is above the 511-byte copy limit, so it is shared as its own chunk and the borders
  // fall at 1000 and 2000.
  EXPECT_EQ(chunks.size(), 3u);
  std::string joined;
  for (const std::string& s : chunks) joined += s;
  EXPECT_EQ(joined, expected);

  std::string chars;
  for (char ch : c.Chars()) chars += ch;
  EXPECT_EQ(chars, expected);

  Cord::CharIterator it = c.char_begin();
  Cord::Advance(&it, 990);
  EXPECT_EQ(*it, expected[990]);
  EXPECT_EQ(Cord::ChunkRemaining(it).size(), 10u);
  // The read takes the last 10 bytes of the first chunk, all 1000 of the second and 10 of the
  // third, which leaves the iterator at 2010.
  Cord piece = Cord::AdvanceAndRead(&it, 1020);  // across two chunk borders
  EXPECT_EQ(std::string(piece), expected.substr(990, 1020));
  EXPECT_EQ(*it, expected[2010]);
  Cord small = Cord::AdvanceAndRead(&it, 5);
  EXPECT_TRUE(CordTestPeer::IsInline(small));
  EXPECT_EQ(std::string(small), expected.substr(2010, 5));
  // Only 985 bytes are left, so the oversized request is clipped and the iterator stops at the
  // end.
  Cord rest = Cord::AdvanceAndRead(&it, 100000);
  EXPECT_EQ(std::string(rest), expected.substr(2015));
  EXPECT_TRUE(it == c.char_end());

  // A single-node cord is shared whole or as a substring.
  Cord single(Bytes(3000));
  CordRep* root = CordTestPeer::Tree(single);
  Cord::CharIterator sit = single.char_begin();
  Cord whole = Cord::AdvanceAndRead(&sit, 3000);
  EXPECT_EQ(CordTestPeer::Tree(whole), root);
  sit = single.char_begin();
  Cord::Advance(&sit, 100);
  Cord part = Cord::AdvanceAndRead(&sit, 200);
  ASSERT_TRUE(CordTestPeer::Tree(part)->IsSubstring());
  EXPECT_EQ(CordTestPeer::Tree(part)->substring()->child, root);
  EXPECT_EQ(std::string(part), Bytes(3000).substr(100, 200));

  EXPECT_EQ(c[0], 'a');
  EXPECT_EQ(c[1500], expected[1500]);
  EXPECT_EQ(c[2999], expected[2999]);
}

TEST(CordCompare, OrderAndEquality) {
  Cord a(Bytes(5000));
  // The same bytes with chunk borders in other places, so comparing has to step through both cords
  // independently.
  Cord b;
  b.Append(Bytes(2000));
  b.Append(Cord(Bytes(5000).substr(2000)));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, Bytes(5000));
  EXPECT_EQ(a.Compare(b), 0);
  Cord c = b;
  c.RemoveSuffix(1);
  EXPECT_LT(c, a);
  EXPECT_GT(a, c);
  // Both cords are 5000 bytes long again and differ only in the last byte. As a signed char, 0xff
  // would be -1 and sort below the letters.
  c.Append("\xff");
  EXPECT_GT(c, a) << "bytes compare unsigned";
  EXPECT_LT(Cord("abc"), std::string_view("abd"));
  EXPECT_NE(Cord("abc"), std::string_view("ab"));
  EXPECT_TRUE(Cord().empty());
  EXPECT_EQ(Cord(), std::string_view());
  std::ostringstream out;
  out << b;
  EXPECT_EQ(out.str(), Bytes(5000));
}

TEST(CordAssign, FromBytesReusesPrivateFlat) {
  Cord c(Bytes(1000));
  CordRep* root = CordTestPeer::Tree(c);
  // The flat for 1000 bytes is not shared and has room for 500, so its node is overwritten. The
  // 2000 bytes assigned next exceed its capacity of 1011.
  c = std::string_view(Bytes(500));
  EXPECT_EQ(CordTestPeer::Tree(c), root);
  EXPECT_EQ(std::string(c), Bytes(500));
  c = std::string_view(Bytes(2000));
  EXPECT_EQ(std::string(c), Bytes(2000));
  c = "short";
  EXPECT_TRUE(CordTestPeer::IsInline(c));
  std::string_view self = c.Flatten();
  // The source view points into the cord's own inline bytes, so the assignment must not clear or
  // overwrite them before they are read.
  c = self.substr(1);
  EXPECT_EQ(std::string(c), "hort");
  Cord d(Bytes(3000));
  c = d;
  EXPECT_EQ(CordTestPeer::Tree(c), CordTestPeer::Tree(d));
  c = Cord("x");
  EXPECT_EQ(std::string(c), "x");
  c.Clear();
  EXPECT_TRUE(c.empty());
}

TEST(CordExternal, ReleaserRunsOnce) {
  int released = 0;
  std::string storage = Bytes(2000);
  {
    // The cord refers to `storage` without owning it, so `storage` is declared outside the scope
    // and outlives both cords.
    Cord c = MakeCordFromExternal(storage, [&](std::string_view data) {
      EXPECT_EQ(data.data(), storage.data());
      ++released;
    });
    Cord copy = c;
    copy.RemovePrefix(10);
    // 1990 bytes are above the copy limit, so both halves of `c` rest on the same external node,
    // and the releaser must wait for the last holder.
    c.Append(copy);
    EXPECT_EQ(std::string(c), storage + storage.substr(10));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  // With no bytes to hold, the releaser runs during this call and not when `empty` is destroyed.
  // It also shows the form that takes no argument.
  Cord empty = MakeCordFromExternal(std::string_view(), [&] { ++released; });
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(empty.empty());
}

TEST(CordSubcord, RangesClipAndShare) {
  std::string s = Bytes(10000);
  Cord c(s);
  EXPECT_EQ(std::string(c.Subcord(0, 10000)), s);
  EXPECT_EQ(std::string(c.Subcord(4000, 200)), s.substr(4000, 200));
  // Only 10 bytes remain from 9990, so the length is clipped. A start past the end gives an empty
  // cord.
  EXPECT_EQ(std::string(c.Subcord(9990, 50)), s.substr(9990));
  EXPECT_TRUE(c.Subcord(20000, 5).empty());
  // The range crosses the border at 4083, so 3 bytes from one flat and 7 from the next are
  // gathered into an inline value.
  EXPECT_TRUE(CordTestPeer::IsInline(c.Subcord(4080, 10)));
  EXPECT_EQ(std::string(c.Subcord(4080, 10)), s.substr(4080, 10));
  Cord big = c.Subcord(100, 9000);
  EXPECT_TRUE(CordTestPeer::IsValid(big));
  EXPECT_EQ(std::string(big), s.substr(100, 9000));
}

TEST(CordUtf8, ValidationSeesCodePointsAcrossChunks) {
  // A four-byte code point whose bytes fall into three different chunks
  // (prepending shares trees of any size).
  static const char kMiddle[] = "\x9F";
  Cord c(std::string("\x98\x80") + std::string(600, 'c'));
  c.Prepend(MakeCordFromExternal(std::string_view(kMiddle, 1), [] {}));
  c.Prepend(Cord(std::string(599, 'a') + "\xF0"));
  ASSERT_GE(ChunksOf(c).size(), 3u);
  EXPECT_TRUE(utf8::IsStructurallyValidCord(c));
  EXPECT_EQ(ChunksOf(c)[1], "\x9F");
  // 601 bytes keep the 599 letters and the first two bytes of the four-byte sequence.
  Cord broken = c.Subcord(0, 601);  // cut inside the code point
  EXPECT_FALSE(utf8::IsStructurallyValidCord(broken));
  // C0 80 is an overlong form of the zero character, which UTF-8 does not allow, even though the
  // sequence across the chunks is still whole.
  c.Append(Cord(std::string(600, 'd') + "\xC0\x80"));
  EXPECT_FALSE(utf8::IsStructurallyValidCord(c));
}

TEST(CordHash, MatchesStringOfTheSameBytes) {
  keel::Hash<Cord> cord_hash;
  keel::Hash<std::string> string_hash;
  Cord flat("short");
  Cord tree;
  tree.Append(Cord(Bytes(600)));
  tree.Append(Cord(Bytes(700)));
  EXPECT_EQ(cord_hash(flat), string_hash("short"));
  // The hash must depend on the bytes alone and not on the chunk borders, here at 600, or equal
  // cords could hash differently.
  EXPECT_EQ(cord_hash(tree), string_hash(std::string(tree)));
  EXPECT_NE(cord_hash(tree), cord_hash(flat));
}

TEST(CordThreads, SharedChunksAcrossThreads) {
  // Each thread owns its cords; all of them share the base's chunks.
  Cord base;
  for (int i = 0; i < 200; ++i) base.Append(Cord(Bytes(600, static_cast<char>('a' + i % 26))));
  const std::string expected(base);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. `base` is shared by reference
    // and must not be changed until the threads are joined.
    threads.emplace_back([&base, &expected, t] {
      for (int round = 0; round < 200; ++round) {
        Cord mine = base;
        // The last shared flat has capacity 627 for its 600 bytes. The 27 spare bytes must not be
        // filled in place, since other threads see the same node.
        mine.Append(Bytes(100 + t));
        mine.RemovePrefix(static_cast<size_t>(round));
        Cord part = mine.Subcord(1000, 5000);
        part.Prepend(mine.Subcord(0, 700));
        if (std::string(part) !=
            expected.substr(round, 700) + expected.substr(round + 1000, 5000)) {
          ADD_FAILURE() << "thread " << t << " round " << round;
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::string(base), expected);
  EXPECT_TRUE(CordTestPeer::IsValid(base));
}

}  // namespace
}  // namespace keel
