// CordRepBtree: the B-tree that joins the chunks of a long cord.
//
// A node holds up to 6 edges. A leaf (height 0) holds data edges (flat,
// external, or a substring of one); an internal node holds nodes one level
// lower. Trees are at most 12 levels tall. Every operation that changes a
// tree copies the shared nodes on its path first, so trees may be shared
// freely between cords, including cords used on different threads.
//
// Functions taking a `CordRepBtree* tree` consume the caller's reference to
// it and return a tree (or node) carrying that reference.
#ifndef KEEL_CORD_INTERNAL_CORD_REP_BTREE_H_
#define KEEL_CORD_INTERNAL_CORD_REP_BTREE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "keel/cord/internal/cord_rep.h"

namespace keel::cord_internal {

class CordRepBtree : public CordRep {
 public:
  enum EdgeType { kFront, kBack };

  static constexpr size_t kMaxCapacity = 6;
  static constexpr int kMaxDepth = 12;
  static constexpr int kMaxHeight = kMaxDepth - 1;

  struct ExtractResult {
    CordRep* tree;       // what is left, possibly a data edge or null
    CordRep* extracted;  // the extracted flat, or null
  };
  // An edge index and an offset (or count) within that edge.
  struct Position {
    size_t index;
    size_t n;
  };

  // A tree holding `rep`: `rep` itself when it is a tree, else a new leaf
  // with `rep` as its only edge.
  static CordRepBtree* Create(CordRep* rep);

  // Frees `tree` and drops its edges. Called once the count is gone.
  static void Destroy(CordRepBtree* tree);

  // Appends or prepends a data edge or a whole tree.
  static CordRepBtree* Append(CordRepBtree* tree, CordRep* rep);
  static CordRepBtree* Prepend(CordRepBtree* tree, CordRep* rep);

  // Appends or prepends `data` in new flats, each sized for the data still
  // to come plus `extra` bytes where that fits a flat.
  static CordRepBtree* Append(CordRepBtree* tree, std::string_view data, size_t extra = 0);
  static CordRepBtree* Prepend(CordRepBtree* tree, std::string_view data, size_t extra = 0);

  // Removes the last `n` bytes. Returns the remaining tree, a data edge when
  // only part of one edge is left, or null when nothing is left.
  static CordRep* RemoveSuffix(CordRepBtree* tree, size_t n);

  // A new reference to a tree (or data edge) holding `n` bytes from
  // `offset`, sharing whole edges. Requires 0 < n and offset + n <= length.
  CordRep* SubTree(size_t offset, size_t n);
  // The first `n` bytes, as SubTree(0, n).
  CordRep* CopyPrefix(size_t n) { return SubTree(0, n); }

  // Up to `size` writable bytes at the end of the last flat when the whole
  // right spine is privately owned; the bytes are counted in the lengths
  // along the path. Empty when there is no such room.
  std::span<char> GetAppendBuffer(size_t size);

  // Takes the last flat out of `tree` when it and the right spine are
  // privately owned and the flat has `min_capacity` bytes free.
  static ExtractResult ExtractAppendBuffer(CordRepBtree* tree, size_t min_capacity);

  // True when the tree is one leaf with one edge; gives its bytes.
  bool IsFlat(std::string_view* fragment) const;
  // True when the `n` bytes from `offset` lie within one data edge.
  bool IsFlat(size_t offset, size_t n, std::string_view* fragment) const;

  char GetCharacter(size_t offset) const;

  // A tree of the same data edges with every node filled left to right.
  static CordRepBtree* Rebuild(CordRepBtree* tree);

  int height() const { return storage[0]; }
  size_t begin() const { return storage[1]; }
  size_t end() const { return storage[2]; }
  size_t back() const { return end() - 1; }
  size_t size() const { return end() - begin(); }
  CordRep* Edge(size_t index) const { return edges_[index]; }
  CordRep* Edge(EdgeType edge_type) const { return edges_[edge_type == kFront ? begin() : back()]; }
  std::span<CordRep* const> Edges() const { return {edges_ + begin(), edges_ + end()}; }

  // The edge holding byte `offset` (< length) and the offset within it.
  Position IndexOf(size_t offset) const;
  // The edge holding byte n - 1 (0 < n <= length) and how many of its
  // bytes the first n bytes take.
  Position IndexBefore(size_t n) const;

  // Structural checks for tests: heights, lengths, edge kinds, counts.
  static bool IsValid(const CordRepBtree* tree);

  // A new empty node of `height` holding one reference.
  static CordRepBtree* New(int height = 0);
  // A new node one level above `rep` (a leaf for a data edge) holding it.
  static CordRepBtree* New(CordRep* rep);
  // A new node one level above two trees of equal height.
  static CordRepBtree* New(CordRepBtree* front, CordRepBtree* back);

  // Internal helpers, public for the tree operations in the .cc file.
  enum Action { kSelf, kCopied, kPopped };
  struct OpResult {
    CordRepBtree* tree;
    Action action;
  };
  void set_begin(size_t begin) { storage[1] = static_cast<uint8_t>(begin); }
  void set_end(size_t end) { storage[2] = static_cast<uint8_t>(end); }
  // Frees the node alone, leaving its edges to their new holder.
  static void DeleteNode(CordRepBtree* tree) { delete tree; }
  // A copy of this node whose edges each gain a reference.
  CordRepBtree* Copy() const;
  // A copy of this node taking no references, with the given length.
  CordRepBtree* CopyRaw(size_t new_length) const;
  void AlignBegin();
  void AlignEnd();
  template <EdgeType edge_type>
  void Add(CordRep* rep);
  template <EdgeType edge_type>
  void Add(std::span<CordRep* const> edges);
  OpResult ToOpResult(bool owned);
  template <EdgeType edge_type>
  OpResult AddEdge(bool owned, CordRep* edge, size_t delta);
  template <EdgeType edge_type>
  OpResult SetEdge(bool owned, CordRep* edge, size_t delta);
  template <EdgeType edge_type>
  std::string_view AddData(std::string_view data, size_t extra);

  CordRep* edges_[kMaxCapacity];
};
static_assert(sizeof(CordRepBtree) == 64);

inline CordRepBtree* CordRep::btree() { return static_cast<CordRepBtree*>(this); }
inline const CordRepBtree* CordRep::btree() const { return static_cast<const CordRepBtree*>(this); }

}  // namespace keel::cord_internal

#endif  // KEEL_CORD_INTERNAL_CORD_REP_BTREE_H_
