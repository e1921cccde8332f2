/*
 * Edits, slices, searches and rebuilds the trees that hold a long cord's bytes. Adding at either
 * end walks down the outer spine to the level where the new edge belongs, notes where sharing
 * starts, changes or copies the node there, and carries the outcome back to the root as an
 * OpResult. A full node stays as it is and a sibling goes one level up, which may add a root and,
 * past the height limit, cause a rebuild. Removal and slicing descend by byte position instead.
 * When an operation ends, a node's length equals the sum of its edges' lengths, and each edge slot
 * in use stands for one reference.
 */
#include "keel/cord/internal/cord_rep_btree.h"

#include <algorithm>
#include <cstring>

#include "keel/base/log_severity.h"
#include "keel/base/raw_logging.h"

namespace keel::cord_internal {
namespace {

using EdgeType = CordRepBtree::EdgeType;
using OpResult = CordRepBtree::OpResult;
constexpr EdgeType kFront = CordRepBtree::kFront;
constexpr EdgeType kBack = CordRepBtree::kBack;

// Ends the process when a rebuilt tree is still too tall.
void CheckHeight(const CordRepBtree* tree) {
  if (tree->height() > CordRepBtree::kMaxHeight) {
    raw_log_internal::RawLog(
        LogSeverity::kFatal, "third_party/keel/strings/internal/cord_rep_btree", 280,
        "Check %s failed: %s", "tree->height() <= CordRepBtree::kMaxHeight", "Max height exceeded");
  }
}

// The path from a root down one spine, and the depth from which nodes on it
// are shared (and so must be copied before they change).
template <EdgeType edge_type>
struct StackOperations {
  bool owned(int depth) const { return depth < share_depth; }

  // Records the `depth` nodes above the returned one.
  CordRepBtree* BuildStack(CordRepBtree* tree, int depth) {
    int current = 0;
    // Stops at the first shared node. Nodes below it count as shared even when their own count is
    // one, because other trees reach them through it.
    while (current < depth && tree->refcount_is_one()) {
      stack[current++] = tree;
      tree = tree->Edge(edge_type)->btree();
    }
    // Adds one when the returned node is private too, so that owned(depth) also answers for it.
    // With depth 2 and three private nodes, share_depth is 3 and owned(2) holds. If the middle
    // node is shared, share_depth is 1 and just the root may change in place.
    share_depth = current + (tree->refcount_is_one() ? 1 : 0);
    while (current < depth) {
      stack[current++] = tree;
      tree = tree->Edge(edge_type)->btree();
    }
    return tree;
  }

  // Carries `result` of a change at `depth` up to the root; `length` is the
  // number of bytes the change added.
  CordRepBtree* Unwind(CordRepBtree* tree, int depth, size_t length, OpResult result) {
    // Each pass turns the outcome of one level into that of its parent. A popped node becomes a
    // new outer edge of the parent, which may itself be full and pop again; a copied node replaces
    // the parent's outer edge, and the parent is copied in turn if it is shared.
    while (depth > 0) {
      CordRepBtree* node = stack[--depth];
      const bool node_owned = owned(depth);
      switch (result.action) {
        case CordRepBtree::kPopped:
          result = node->AddEdge<edge_type>(node_owned, result.tree, length);
          break;
        case CordRepBtree::kCopied:
          result = node->SetEdge<edge_type>(node_owned, result.tree, length);
          break;
        case CordRepBtree::kSelf:
          // Changed in place: everything above is owned too.
          node->length += length;
          while (depth > 0) {
            node = stack[--depth];
            node->length += length;
          }
          return node;
      }
    }
    return Finalize(tree, result);
  }

  static CordRepBtree* Finalize(CordRepBtree* tree, OpResult result) {
    switch (result.action) {
      case CordRepBtree::kPopped:
        tree = edge_type == kBack ? CordRepBtree::New(tree, result.tree)
                                  : CordRepBtree::New(result.tree, tree);
        // Spines are recorded in arrays of kMaxDepth entries, so a root of height 12 must not
        // leave here. Rebuilding packs the same data edges into full nodes, which lowers the tree
        // unless it was already dense.
        if (tree->height() > CordRepBtree::kMaxHeight) {
          tree = CordRepBtree::Rebuild(tree);
          CheckHeight(tree);
        }
        return tree;
      case CordRepBtree::kCopied:
        // The new path holds its own references to the edges it kept, so the caller's reference to
        // the old root can go. Dropping it earlier could free nodes that Unwind still reads.
        CordRep::Unref(tree);
        return result.tree;
      case CordRepBtree::kSelf:
        break;
    }
    return result.tree;
  }

  int share_depth = 0;
  CordRepBtree* stack[CordRepBtree::kMaxDepth];
};

// Adds a data edge at the front or back of `tree`.
template <EdgeType edge_type>
CordRepBtree* AddCordRep(CordRepBtree* tree, CordRep* rep) {
  const int depth = tree->height();
  const size_t length = rep->length;
  StackOperations<edge_type> ops;
  CordRepBtree* leaf = ops.BuildStack(tree, depth);
  const OpResult result = leaf->AddEdge<edge_type>(ops.owned(depth), rep, length);
  return ops.Unwind(tree, depth, length, result);
}

// Merges `src` into `dst` at the given side. `dst` must be at least as tall.
template <EdgeType edge_type>
CordRepBtree* Merge(CordRepBtree* dst, CordRepBtree* src) {
  // Going down by the height difference lands on the node of `dst` that is as tall as `src`, so
  // the two can pool their edges or stand side by side. With heights 3 and 1 the walk takes two
  // steps.
  const int depth = dst->height() - src->height();
  const size_t length = src->length;
  StackOperations<edge_type> ops;
  CordRepBtree* merge_node = ops.BuildStack(dst, depth);
  OpResult result;
  // Nodes of 4 and 2 edges fit into one. With 4 and 3 both stay whole, and `src` itself goes up as
  // the popped node together with its reference.
  if (merge_node->size() + src->size() <= CordRepBtree::kMaxCapacity) {
    result = merge_node->ToOpResult(ops.owned(depth));
    result.tree->Add<edge_type>(src->Edges());
    result.tree->length += length;
    // The edges now sit in two nodes. A private `src` hands over its references and only the node
    // is freed; a shared one keeps its own, so each edge gains a reference before `src` is
    // released.
    if (src->refcount_is_one()) {
      CordRepBtree::DeleteNode(src);
    } else {
      for (CordRep* edge : src->Edges()) CordRep::Ref(edge);
      CordRep::Unref(src);
    }
  } else {
    result = {src, CordRepBtree::kPopped};
  }
  if (depth > 0) return ops.Unwind(dst, depth, length, result);
  return ops.Finalize(dst, result);
}

// A substring covering all of its child is the child.
CordRep* Normalize(CordRep* rep) {
  if (rep->IsSubstring() && rep->substring()->start == 0 &&
      rep->length == rep->substring()->child->length) {
    // The child is referenced first, since releasing the substring may drop the last other
    // reference to it.
    CordRep* child = CordRep::Ref(rep->substring()->child);
    CordRep::Unref(rep);
    return child;
  }
  return rep;
}

// Merge needs the taller tree as its destination. When `rep` is taller, the roles and the side are
// both swapped, which keeps the byte order: appending a tall tree to a short one equals prepending
// the short one to the tall one.
template <EdgeType edge_type>
CordRepBtree* AddRep(CordRepBtree* tree, CordRep* rep) {
  if (!rep->IsBtree()) return AddCordRep<edge_type>(tree, Normalize(rep));
  CordRepBtree* other = rep->btree();
  if (tree->height() >= other->height()) return Merge<edge_type>(tree, other);
  constexpr EdgeType kOther = edge_type == kBack ? kFront : kBack;
  return Merge<kOther>(other, tree);
}

// Fills the free slots of the outer leaf first, then adds what is left in new leaves, each merged
// in as a tree of height 0. A full outer leaf is skipped, so it isn't copied for nothing.
template <EdgeType edge_type>
CordRepBtree* AddDataToTree(CordRepBtree* tree, std::string_view data, size_t extra) {
  if (data.empty()) return tree;
  const size_t original = data.size();
  const int depth = tree->height();
  StackOperations<edge_type> ops;
  CordRepBtree* leaf = ops.BuildStack(tree, depth);
  if (leaf->size() < CordRepBtree::kMaxCapacity) {
    OpResult result = leaf->ToOpResult(ops.owned(depth));
    data = result.tree->AddData<edge_type>(data, extra);
    // The difference is the number of bytes the leaf took. The leaf has already counted them in
    // AddData, so Unwind adds them to the nodes above it.
    tree = ops.Unwind(tree, depth, original - data.size(), result);
  }
  while (!data.empty()) {
    CordRepBtree* new_leaf = CordRepBtree::New(0);
    data = new_leaf->AddData<edge_type>(data, extra);
    tree = AddRep<edge_type>(tree, new_leaf);
  }
  return tree;
}

// A data edge for the first `n` bytes of `edge` (consumed), shortened in
// place when privately owned.
CordRep* ResizeEdge(CordRep* edge, size_t n) {
  // Shortening changes the length alone and leaves the bytes where they are. A shared edge must
  // keep its length for its other holders, so it is wrapped in a substring, as is a private edge
  // of another kind.
  if (edge->refcount_is_one() && (edge->IsFlat() || edge->IsSubstring())) {
    edge->length = n;
    return edge;
  }
  return CordRepSubstring::Substring(edge, 0, n);
}

// Copies keeping the height, so the result can stand in for `node` as the
// edge of a node one level up. Each returns a new reference.
CordRep* CopySuffixKeepHeight(CordRepBtree* node, size_t offset);
CordRep* CopyPrefixKeepHeight(CordRepBtree* node, size_t n);

// `height` is that of the node holding `edge`: at 0 the edge is data and is cut with a substring,
// above 0 it is a node one level lower.
CordRep* SuffixOfEdge(CordRep* edge, int height, size_t offset) {
  if (height == 0) {
    return CordRepSubstring::Substring(CordRep::Ref(edge), offset, edge->length - offset);
  }
  return CopySuffixKeepHeight(edge->btree(), offset);
}

CordRep* PrefixOfEdge(CordRep* edge, int height, size_t n) {
  if (height == 0) return CordRepSubstring::Substring(CordRep::Ref(edge), 0, n);
  return CopyPrefixKeepHeight(edge->btree(), n);
}

// Copies just the nodes along the cut and shares the edges to its right. SuffixOfEdge calls back
// here one level down, until a leaf is cut or the cut falls on the start of a node. Needs `offset`
// below the node's length, as IndexOf does.
CordRep* CopySuffixKeepHeight(CordRepBtree* node, size_t offset) {
  if (offset == 0) return CordRep::Ref(node);
  const CordRepBtree::Position pos = node->IndexOf(offset);
  CordRepBtree* sub = CordRepBtree::New(node->height());
  size_t end = 0;
  sub->edges_[end++] = SuffixOfEdge(node->Edge(pos.index), node->height(), pos.n);
  for (size_t i = pos.index + 1; i < node->end(); ++i) {
    sub->edges_[end++] = CordRep::Ref(node->Edge(i));
  }
  sub->set_end(end);
  sub->length = node->length - offset;
  return sub;
}

// The mirror case: edges left of the cut are shared and the cut edge goes through PrefixOfEdge.
// IndexBefore reports a cut at the end of an edge as that edge's full length, so a child node that
// is kept whole is shared, not copied.
CordRep* CopyPrefixKeepHeight(CordRepBtree* node, size_t n) {
  if (n == node->length) return CordRep::Ref(node);
  const CordRepBtree::Position pos = node->IndexBefore(n);
  CordRepBtree* sub = CordRepBtree::New(node->height());
  size_t end = 0;
  for (size_t i = node->begin(); i < pos.index; ++i) {
    sub->edges_[end++] = CordRep::Ref(node->Edge(i));
  }
  sub->edges_[end++] = PrefixOfEdge(node->Edge(pos.index), node->height(), pos.n);
  sub->set_end(end);
  sub->length = n;
  return sub;
}

// Rebuild: appends data edges to a tree built left to right, one open node
// per level.
struct RebuildState {
  // The unfinished rightmost node of each height, or null where there is none.
  CordRepBtree* open[CordRepBtree::kMaxDepth + 2] = {};
  int top = 0;

  void Add(int level, CordRep* edge) {
    CordRepBtree* node = open[level];
    // A full node moves up only when another edge arrives, so its length is final when the parent
    // adds it. With seven data edges, the seventh sends the leaf of six to a new node at level 1
    // and then starts a second leaf.
    if (node != nullptr && node->size() == CordRepBtree::kMaxCapacity) {
      open[level] = nullptr;
      Add(level + 1, node);
      node = nullptr;
    }
    if (node == nullptr) {
      node = open[level] = CordRepBtree::New(level);
      top = std::max(top, level);
    }
    node->edges_[node->end()] = edge;
    node->set_end(node->end() + 1);
    node->length += edge->length;
  }

  // Walks the data edges below `node` in order. With `consume`, the caller's
  // reference to `node` is given up: a private node is freed as its edges
  // move over, a shared one keeps them and is released.
  void Walk(CordRepBtree* node, bool consume) {
    // References can move out of a private node only. Below a shared one, `consume` is false for
    // the whole subtree: its nodes stay untouched and each data edge gains a reference for the new
    // tree.
    const bool owned = consume && node->refcount_is_one();
    for (CordRep* edge : node->Edges()) {
      if (node->height() == 0) {
        Add(0, owned ? edge : CordRep::Ref(edge));
      } else {
        Walk(edge->btree(), owned);
      }
    }
    if (owned) {
      CordRepBtree::DeleteNode(node);
    } else if (consume) {
      CordRep::Unref(node);
    }
  }

  CordRepBtree* Finish() {
    // Closes the partly filled nodes from the leaves up. Add may open a higher level when the
    // parent is full, so `top` is read again on each pass. With seven data edges, the leaf holding
    // one joins the leaf of six under the root.
    for (int level = 0; level < top; ++level) {
      if (open[level] != nullptr) {
        CordRepBtree* node = open[level];
        open[level] = nullptr;
        Add(level + 1, node);
      }
    }
    return open[top];
  }
};

// The expected height falls by one per level, which forces the leaves to the same depth. Empty
// nodes and edges without bytes are rejected, and a substring must lie within a flat or external
// child, not within another substring.
bool IsValidNode(const CordRepBtree* node, int expected_height) {
  if (node->tag != BTREE || node->height() != expected_height) return false;
  if (node->begin() > node->end() || node->end() > CordRepBtree::kMaxCapacity) return false;
  if (node->size() == 0) return false;
  if (node->refcount.load(std::memory_order_relaxed) < 2) return false;
  size_t sum = 0;
  for (const CordRep* edge : node->Edges()) {
    if (edge == nullptr || edge->length == 0) return false;
    if (node->height() == 0) {
      if (!IsDataEdge(edge)) return false;
      if (edge->IsSubstring()) {
        const CordRep* child = edge->substring()->child;
        if (!(child->IsFlat() || child->IsExternal())) return false;
        if (edge->substring()->start + edge->length > child->length) return false;
      }
      if (edge->IsFlat() && edge->length > edge->flat()->Capacity()) return false;
    } else if (!edge->IsBtree() || !IsValidNode(edge->btree(), expected_height - 1)) {
      return false;
    }
    sum += edge->length;
  }
  return sum == node->length;
}

}  // namespace

// Sets up the header and leaves `edges_` uninitialized, so slots outside begin() to end() must not
// be followed.
CordRepBtree* CordRepBtree::New(int height) {
  auto* tree = new CordRepBtree;
  tree->length = 0;
  tree->tag = BTREE;
  tree->storage[0] = static_cast<uint8_t>(height);
  tree->storage[1] = 0;
  tree->storage[2] = 0;
  return tree;
}

CordRepBtree* CordRepBtree::New(CordRep* rep) {
  CordRepBtree* tree = New(rep->IsBtree() ? rep->btree()->height() + 1 : 0);
  tree->edges_[0] = rep;
  tree->set_end(1);
  tree->length = rep->length;
  return tree;
}

// Takes over both references. The height is read from `front` alone, so a `back` of another height
// would break the level rule unnoticed.
CordRepBtree* CordRepBtree::New(CordRepBtree* front, CordRepBtree* back) {
  CordRepBtree* tree = New(front->height() + 1);
  tree->edges_[0] = front;
  tree->edges_[1] = back;
  tree->set_end(2);
  tree->length = front->length + back->length;
  return tree;
}

CordRepBtree* CordRepBtree::Create(CordRep* rep) {
  if (rep->IsBtree()) return rep->btree();
  return New(Normalize(rep));
}

void CordRepBtree::Destroy(CordRepBtree* tree) {
  for (CordRep* edge : tree->Edges()) CordRep::Unref(edge);
  DeleteNode(tree);
}

// The edge pointers are duplicated without references, so the caller must add one for each edge it
// keeps: Copy does so for the full range, SetEdge for all but the slot it replaces.
CordRepBtree* CordRepBtree::CopyRaw(size_t new_length) const {
  auto* copy = new CordRepBtree;
  copy->length = new_length;
  copy->tag = BTREE;
  std::memcpy(copy->storage, storage, sizeof(storage));
  std::memcpy(copy->edges_, edges_, sizeof(edges_));
  return copy;
}

CordRepBtree* CordRepBtree::Copy() const {
  CordRepBtree* copy = CopyRaw(length);
  for (CordRep* edge : Edges()) CordRep::Ref(edge);
  return copy;
}

// Moves the edges down to slot 0 so that the free slots lie at the end, where appends write. Edges
// in slots 2 to 5 move to 0 to 3, and end() goes from 6 to 4. The ranges may overlap, hence
// memmove. The node must be one the caller may change.
void CordRepBtree::AlignBegin() {
  const size_t delta = begin();
  if (delta == 0) return;
  const size_t new_end = end() - delta;
  std::memmove(edges_, edges_ + delta, new_end * sizeof(CordRep*));
  set_begin(0);
  set_end(new_end);
}

// Moves the edges up against the last slot, leaving the free ones in front for prepends: begin 0
// and end 4 become 2 and 6. The move comes before the setters because begin() and size() read the
// stored range.
void CordRepBtree::AlignEnd() {
  const size_t delta = kMaxCapacity - end();
  if (delta == 0) return;
  const size_t new_begin = begin() + delta;
  std::memmove(edges_ + new_begin, edges_ + begin(), size() * sizeof(CordRep*));
  set_begin(new_begin);
  set_end(kMaxCapacity);
}

// Stores the edge and takes over its reference, but leaves the node's length to the caller. There
// must be a free slot, as nothing here checks for one.
template <CordRepBtree::EdgeType edge_type>
void CordRepBtree::Add(CordRep* rep) {
  if (edge_type == kBack) {
    AlignBegin();
    edges_[end()] = rep;
    set_end(end() + 1);
  } else {
    AlignEnd();
    set_begin(begin() - 1);
    edges_[begin()] = rep;
  }
}

template <CordRepBtree::EdgeType edge_type>
void CordRepBtree::Add(std::span<CordRep* const> edges) {
  if (edge_type == kBack) {
    AlignBegin();
    for (CordRep* edge : edges) {
      edges_[end()] = edge;
      set_end(end() + 1);
    }
  } else {
    AlignEnd();
    // Runs backwards because each edge goes in front of the one before. Given edges 1, 2, 3, it
    // stores 3, then 2, then 1, and the node reads 1, 2, 3.
    for (size_t i = edges.size(); i > 0; --i) {
      set_begin(begin() - 1);
      edges_[begin()] = edges[i - 1];
    }
  }
}

CordRepBtree::OpResult CordRepBtree::ToOpResult(bool owned) {
  return owned ? OpResult{this, kSelf} : OpResult{Copy(), kCopied};
}

template <CordRepBtree::EdgeType edge_type>
CordRepBtree::OpResult CordRepBtree::AddEdge(bool owned, CordRep* edge, size_t delta) {
  // A full node isn't changed, so it needs no copy even when it is shared.
  if (size() >= kMaxCapacity) {
    // Full: a new node of this height holding only `edge` goes one level up.
    CordRepBtree* popped = New(height());
    popped->edges_[0] = edge;
    popped->set_end(1);
    popped->length = edge->length;
    return {popped, kPopped};
  }
  OpResult result = ToOpResult(owned);
  result.tree->Add<edge_type>(edge);
  result.tree->length += delta;
  return result;
}

template <CordRepBtree::EdgeType edge_type>
CordRepBtree::OpResult CordRepBtree::SetEdge(bool owned, CordRep* edge, size_t delta) {
  const size_t idx = edge_type == kFront ? begin() : back();
  OpResult result;
  if (owned) {
    result = {this, kSelf};
    // This is the child that was copied one level down. The copy already has references to the
    // edges it uses, so they outlive this release.
    CordRep::Unref(edges_[idx]);
  } else {
    result = {CopyRaw(length), kCopied};
    for (size_t i = begin(); i < end(); ++i) {
      // The replaced slot is left out: the copy gets the new edge there, and the old node keeps
      // its own reference to the old one.
      if (i != idx) CordRep::Ref(edges_[i]);
    }
  }
  result.tree->edges_[idx] = edge;
  result.tree->length += delta;
  return result;
}

// Writes flats until the data or the free slots run out, and returns the part that did not fit.
// Needs a node that is private to the caller, since the edges and the length change in place.
template <CordRepBtree::EdgeType edge_type>
std::string_view CordRepBtree::AddData(std::string_view data, size_t extra) {
  if (edge_type == kBack) {
    AlignBegin();
    while (!data.empty() && end() < kMaxCapacity) {
      CordRepFlat* flat = CordRepFlat::New(data.size() + extra);
      const size_t n = std::min(data.size(), flat->Capacity());
      std::memcpy(flat->Data(), data.data(), n);
      flat->length = n;
      edges_[end()] = flat;
      set_end(end() + 1);
      length += n;
      data.remove_prefix(n);
    }
  } else {
    AlignEnd();
    while (!data.empty() && begin() > 0) {
      CordRepFlat* flat = CordRepFlat::New(data.size() + extra);
      const size_t n = std::min(data.size(), flat->Capacity());
      // Prepending takes bytes from the tail of the data, so the chunk next to the existing bytes
      // goes in first. If a flat takes 4 of 10 bytes, it gets bytes 6 to 9, and bytes 0 to 5
      // remain for the flats in front of it.
      std::memcpy(flat->Data(), data.data() + data.size() - n, n);
      flat->length = n;
      set_begin(begin() - 1);
      edges_[begin()] = flat;
      length += n;
      data.remove_suffix(n);
    }
  }
  return data;
}

CordRepBtree* CordRepBtree::Append(CordRepBtree* tree, CordRep* rep) {
  return AddRep<kBack>(tree, rep);
}

CordRepBtree* CordRepBtree::Prepend(CordRepBtree* tree, CordRep* rep) {
  return AddRep<kFront>(tree, rep);
}

CordRepBtree* CordRepBtree::Append(CordRepBtree* tree, std::string_view data, size_t extra) {
  return AddDataToTree<kBack>(tree, data, extra);
}

CordRepBtree* CordRepBtree::Prepend(CordRepBtree* tree, std::string_view data, size_t extra) {
  return AddDataToTree<kFront>(tree, data, extra);
}

// An offset on a boundary belongs to the later edge: with edges of 10 and 20 bytes, offset 10
// gives index 1 and n 0. The scan has no end check, so an offset at or past the length would run
// off the edges.
CordRepBtree::Position CordRepBtree::IndexOf(size_t offset) const {
  size_t index = begin();
  while (offset >= edges_[index]->length) {
    offset -= edges_[index]->length;
    ++index;
  }
  return {index, offset};
}

// A count on a boundary belongs to the earlier edge: with edges of 10 and 20 bytes, 10 gives index
// 0 and n 10, while 25 gives index 1 and n 15.
CordRepBtree::Position CordRepBtree::IndexBefore(size_t n) const {
  size_t index = begin();
  while (n > edges_[index]->length) {
    n -= edges_[index]->length;
    ++index;
  }
  return {index, n};
}

CordRep* CordRepBtree::RemoveSuffix(CordRepBtree* tree, size_t n) {
  if (n == 0) return tree;
  if (n >= tree->length) {
    CordRep::Unref(tree);
    return nullptr;
  }
  size_t keep = tree->length - n;

  // While the kept bytes lie in the first edge, that edge becomes the top.
  CordRep* top = tree;
  // If a tree is left after this loop, the kept bytes reach past its first edge, so the trimmed
  // top still has at least two edges.
  while (top->IsBtree() && keep <= top->btree()->Edge(kFront)->length) {
    // Referenced before the parent is released, because that may free the parent and drop its
    // edges.
    CordRep* first = CordRep::Ref(top->btree()->Edge(kFront));
    CordRep::Unref(top);
    top = first;
  }
  if (!top->IsBtree()) return ResizeEdge(top, keep);

  CordRepBtree* node = top->btree();
  if (!node->refcount_is_one()) {
    CordRepBtree* copy = node->Copy();
    CordRep::Unref(node);
    node = copy;
  }
  CordRepBtree* result = node;
  for (;;) {
    // `node` is privately owned here.
    const Position pos = node->IndexBefore(keep);
    // With edges of 10, 20 and 30 bytes and 25 to keep, the position is index 1 with n 15: the
    // third edge is released, and the second is cut to 15 bytes here or in the next pass.
    for (size_t i = pos.index + 1; i < node->end(); ++i) CordRep::Unref(node->Edge(i));
    node->set_end(pos.index + 1);
    node->length = keep;
    CordRep* last = node->Edge(pos.index);
    if (pos.n == last->length) break;
    if (node->height() == 0) {
      node->edges_[pos.index] = ResizeEdge(last, pos.n);
      break;
    }
    // Other holders still need the full child, so it can't be trimmed in place. The old child is
    // released only after its prefix has been copied, as the copy reads from it.
    if (!last->refcount_is_one()) {
      node->edges_[pos.index] = CopyPrefixKeepHeight(last->btree(), pos.n);
      CordRep::Unref(last);
      break;
    }
    node = last->btree();
    keep = pos.n;
  }
  return result;
}

CordRep* CordRepBtree::SubTree(size_t offset, size_t n) {
  const CordRepBtree* node = this;
  for (;;) {
    const Position front = node->IndexOf(offset);
    CordRep* edge = node->Edge(front.index);
    // While one edge holds the whole range, the search moves into it, so the result is no taller
    // than the lowest node that spans the range.
    if (front.n + n <= edge->length) {
      if (node->height() == 0) {
        return CordRepSubstring::Substring(CordRep::Ref(edge), front.n, n);
      }
      node = edge->btree();
      offset = front.n;
      continue;
    }
    // The range spans several edges of `node`.
    const int height = node->height();
    // With edges of 10, 20 and 30 bytes, offset 5 and n 40, the front is index 0 with n 5 and the
    // back index 2 with n 15: 5 bytes of the first edge, all 20 of the second and 15 of the third.
    const Position back = node->IndexBefore(offset + n);
    CordRepBtree* sub = New(height);
    size_t end = 0;
    sub->edges_[end++] = SuffixOfEdge(edge, height, front.n);
    for (size_t i = front.index + 1; i < back.index; ++i) {
      sub->edges_[end++] = CordRep::Ref(node->Edge(i));
    }
    sub->edges_[end++] = PrefixOfEdge(node->Edge(back.index), height, back.n);
    sub->set_end(end);
    sub->length = n;
    return sub;
  }
}

std::span<char> CordRepBtree::GetAppendBuffer(size_t size) {
  CordRepBtree* stack[kMaxDepth];
  int depth = 0;
  CordRepBtree* node = this;
  for (;;) {
    // The whole path is checked before anything changes, since the lengths grow in place and
    // another holder of a node would see them grow.
    if (!node->refcount_is_one()) return {};
    stack[depth++] = node;
    if (node->height() == 0) break;
    node = node->Edge(kBack)->btree();
  }
  CordRep* edge = node->Edge(kBack);
  if (!edge->IsFlat() || !edge->refcount_is_one()) return {};
  const size_t avail = edge->flat()->Capacity() - edge->length;
  if (avail == 0) return {};
  const size_t delta = std::min(avail, size);
  std::span<char> region(edge->flat()->Data() + edge->length, delta);
  // The bytes count as content before they are written, so the caller has to fill the whole region
  // before the tree is read.
  edge->length += delta;
  for (int i = 0; i < depth; ++i) stack[i]->length += delta;
  return region;
}

// All conditions are tested before the first change, so a refusal hands back `tree` untouched with
// a null `extracted`.
CordRepBtree::ExtractResult CordRepBtree::ExtractAppendBuffer(CordRepBtree* tree,
                                                              size_t min_capacity) {
  ExtractResult result{tree, nullptr};
  CordRepBtree* stack[kMaxDepth];
  int depth = 0;
  CordRepBtree* node = tree;
  for (;;) {
    if (!node->refcount_is_one()) return result;
    stack[depth++] = node;
    if (node->height() == 0) break;
    node = node->Edge(kBack)->btree();
  }
  CordRep* edge = node->Edge(kBack);
  if (!edge->IsFlat() || !edge->refcount_is_one()) return result;
  if (edge->flat()->Capacity() - edge->length < min_capacity) return result;
  // The leaf's reference to the flat passes to the caller, which is why the count isn't touched
  // when the slot is removed below.
  result.extracted = edge;
  const size_t length = edge->length;

  // Remove the edge; free the nodes it leaves empty, bottom up.
  for (;;) {
    node = stack[--depth];
    node->set_end(node->end() - 1);
    node->length -= length;
    // An emptied node is freed, and the next pass removes its slot from the parent. The first node
    // with edges left ends this; the nodes above it keep their edges and lose just the length.
    if (node->size() > 0) break;
    DeleteNode(node);
    if (depth == 0) {
      result.tree = nullptr;
      return result;
    }
  }
  while (depth > 0) stack[--depth]->length -= length;

  // A top node with a single edge gives way to that edge.
  CordRep* top = tree;
  while (top->IsBtree() && top->btree()->size() == 1) {
    CordRep* only = top->btree()->Edge(kBack);
    DeleteNode(top->btree());
    top = only;
  }
  result.tree = top;
  return result;
}

bool CordRepBtree::IsFlat(std::string_view* fragment) const {
  if (height() != 0 || size() != 1) return false;
  if (fragment != nullptr) *fragment = EdgeData(Edge(kFront));
  return true;
}

// Gives up at the first level where the range crosses from one edge into the next, as no single
// data edge can then hold it. An empty range, or one past the end, gives false.
bool CordRepBtree::IsFlat(size_t offset, size_t n, std::string_view* fragment) const {
  if (n == 0 || offset + n > length) return false;
  const CordRepBtree* node = this;
  for (;;) {
    const Position pos = node->IndexOf(offset);
    const CordRep* edge = node->Edge(pos.index);
    if (pos.n + n > edge->length) return false;
    if (node->height() == 0) {
      if (fragment != nullptr) *fragment = EdgeData(edge).substr(pos.n, n);
      return true;
    }
    node = edge->btree();
    offset = pos.n;
  }
}

// Each level turns the offset into one within the chosen edge. It must be less than the tree's
// length, because IndexOf does not check.
char CordRepBtree::GetCharacter(size_t offset) const {
  const CordRepBtree* node = this;
  for (;;) {
    const Position pos = node->IndexOf(offset);
    const CordRep* edge = node->Edge(pos.index);
    if (node->height() == 0) return EdgeData(edge)[pos.n];
    node = edge->btree();
    offset = pos.n;
  }
}

// The new height depends on the number of data edges, not on the old shape, so sparse nodes left
// by earlier edits are squeezed out.
CordRepBtree* CordRepBtree::Rebuild(CordRepBtree* tree) {
  RebuildState state;
  state.Walk(tree, /*consume=*/true);
  return state.Finish();
}

bool CordRepBtree::IsValid(const CordRepBtree* tree) {
  return tree != nullptr && tree->height() <= kMaxHeight && IsValidNode(tree, tree->height());
}

}  // namespace keel::cord_internal
