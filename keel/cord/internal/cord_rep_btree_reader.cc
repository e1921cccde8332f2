/*
 * Steps a navigator over the data edges of a tree and keeps remaining_, the number of bytes behind
 * the current chunk, in line with it. Skip and Read work out their position from that count, so
 * Init has to come before them.
 */
#include "keel/cord/internal/cord_rep_btree_reader.h"

namespace keel::cord_internal {

std::string_view CordRepBtreeReader::Init(CordRepBtree* tree) {
  CordRep* edge = navigator_.InitFirst(tree);
  remaining_ = tree->length - edge->length;
  return EdgeData(edge);
}

std::string_view CordRepBtreeReader::Next() {
  if (remaining_ == 0) return {};
  // Bytes remain, so a further edge exists and the result is not null.
  CordRep* edge = navigator_.Next();
  remaining_ -= edge->length;
  return EdgeData(edge);
}

std::string_view CordRepBtreeReader::Seek(size_t offset) {
  const CordRepBtreeNavigator::Position pos = navigator_.Seek(offset);
  if (pos.edge == nullptr) {
    remaining_ = 0;
    return {};
  }
  remaining_ = length() - offset - (pos.edge->length - pos.offset);
  return EdgeData(pos.edge).substr(pos.offset);
}

std::string_view CordRepBtreeReader::Skip(size_t skip) {
  return Seek(length() - remaining_ + skip);
}

std::string_view CordRepBtreeReader::Read(size_t n, size_t chunk_size, CordRep*& tree) {
  // With length 100, 60 bytes remaining and 5 unread in the chunk, start is 35.
  const size_t start = length() - remaining_ - chunk_size;
  tree = n == 0 ? nullptr : btree()->SubTree(start, n);
  return Seek(start + n);
}

}  // namespace keel::cord_internal
