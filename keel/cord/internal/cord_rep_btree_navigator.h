// CordRepBtreeNavigator: a position on the data edges of a cord tree.
//
// It records, per level, the node and the edge index on the path from the
// root to the current data edge. It holds no references: the tree must
// outlive it and must not change while it is in use.
#ifndef KEEL_CORD_INTERNAL_CORD_REP_BTREE_NAVIGATOR_H_
#define KEEL_CORD_INTERNAL_CORD_REP_BTREE_NAVIGATOR_H_

#include <cstddef>
#include <cstdint>

#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cord_rep_btree.h"

namespace keel::cord_internal {

class CordRepBtreeNavigator {
 public:
  // A data edge and an offset within it.
  struct Position {
    CordRep* edge;
    size_t offset;
  };

  // True once initialised on a tree.
  explicit operator bool() const { return height_ >= 0; }
  CordRepBtree* btree() const { return height_ >= 0 ? node_[height_] : nullptr; }
  // The current data edge.
  CordRep* Current() const { return node_[0]->Edge(index_[0]); }

  // Positions on the first or last data edge of `tree` and returns it.
  CordRep* InitFirst(CordRepBtree* tree);
  CordRep* InitLast(CordRepBtree* tree);
  // Positions on the data edge holding byte `offset`; a null edge when the
  // offset is past the end.
  Position InitOffset(CordRepBtree* tree, size_t offset);

  // The following or preceding data edge, or null at either end (the
  // position is then unchanged).
  CordRep* Next();
  CordRep* Previous();

  // Moves to the data edge holding byte `offset` of the whole tree.
  Position Seek(size_t offset);

  void Reset() { height_ = -1; }

 private:
  template <CordRepBtree::EdgeType edge_type>
  CordRep* Init(CordRepBtree* tree);
  // Descends from the edge at `height` along the front or back edges.
  template <CordRepBtree::EdgeType edge_type>
  CordRep* Descend(int height);

  int height_ = -1;
  uint8_t index_[CordRepBtree::kMaxDepth];
  CordRepBtree* node_[CordRepBtree::kMaxDepth];
};

}  // namespace keel::cord_internal

#endif  // KEEL_CORD_INTERNAL_CORD_REP_BTREE_NAVIGATOR_H_
