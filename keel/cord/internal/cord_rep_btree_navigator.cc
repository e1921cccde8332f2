/*
 * Walks the data edges of a tree in either direction, keeping for each level the current node and
 * the index of the edge taken in it. An Init call fills this path from the root down to a leaf and
 * must come before any step or Seek. The nodes are held without taking references, so the tree
 * must stay alive and unchanged meanwhile.
 */
#include "keel/cord/internal/cord_rep_btree_navigator.h"

namespace keel::cord_internal {

template <CordRepBtree::EdgeType edge_type>
CordRep* CordRepBtreeNavigator::Descend(int height) {
  CordRep* edge = node_[height]->Edge(index_[height]);
  while (height > 0) {
    --height;
    CordRepBtree* node = edge->btree();
    node_[height] = node;
    index_[height] =
        static_cast<uint8_t>(edge_type == CordRepBtree::kFront ? node->begin() : node->back());
    edge = node->Edge(index_[height]);
  }
  return edge;
}

template <CordRepBtree::EdgeType edge_type>
CordRep* CordRepBtreeNavigator::Init(CordRepBtree* tree) {
  height_ = tree->height();
  node_[height_] = tree;
  index_[height_] =
      static_cast<uint8_t>(edge_type == CordRepBtree::kFront ? tree->begin() : tree->back());
  return Descend<edge_type>(height_);
}

CordRep* CordRepBtreeNavigator::InitFirst(CordRepBtree* tree) {
  return Init<CordRepBtree::kFront>(tree);
}

CordRep* CordRepBtreeNavigator::InitLast(CordRepBtree* tree) {
  return Init<CordRepBtree::kBack>(tree);
}

CordRepBtreeNavigator::Position CordRepBtreeNavigator::InitOffset(CordRepBtree* tree,
                                                                  size_t offset) {
  height_ = tree->height();
  node_[height_] = tree;
  return Seek(offset);
}

CordRep* CordRepBtreeNavigator::Next() {
  int height = 0;
  // Climbs to the lowest level that has an edge further right. Nothing is written until one is
  // found, so at the end the position stays on the last edge.
  while (index_[height] + 1u >= node_[height]->end()) {
    if (++height > height_) return nullptr;
  }
  ++index_[height];
  return Descend<CordRepBtree::kFront>(height);
}

CordRep* CordRepBtreeNavigator::Previous() {
  int height = 0;
  while (index_[height] <= node_[height]->begin()) {
    if (++height > height_) return nullptr;
  }
  --index_[height];
  return Descend<CordRepBtree::kBack>(height);
}

CordRepBtreeNavigator::Position CordRepBtreeNavigator::Seek(size_t offset) {
  CordRepBtree* node = node_[height_];
  // Leaves before the path is touched: an earlier position survives, but after InitOffset there is
  // none to step from.
  if (offset >= node->length) return {nullptr, 0};
  int height = height_;
  for (;;) {
    const CordRepBtree::Position pos = node->IndexOf(offset);
    index_[height] = static_cast<uint8_t>(pos.index);
    CordRep* edge = node->Edge(pos.index);
    if (height == 0) return {edge, pos.n};
    node = edge->btree();
    node_[--height] = node;
    offset = pos.n;
  }
}

}  // namespace keel::cord_internal
