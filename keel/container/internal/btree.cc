#include "keel/container/internal/btree.h"

namespace keel::container_internal {

const BtreeEmptyNode* GetBtreeEmptyNode() {
  // Constant-initialised, so it exists before any dynamic initialiser runs.
  static constexpr BtreeEmptyNode kEmpty = {&kEmpty, 0, 0, 0, 0};
  return &kEmpty;
}

}  // namespace keel::container_internal
