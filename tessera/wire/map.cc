/*
 * Implements the parts of the map that need no key type: walking, node and table memory, tree
 * buckets and clearing. The typed layer supplies what is missing, a GetKey function for tree keys
 * and a ClearInput for destroying nodes. Tree operations keep the tree and the next chain through
 * its nodes in step, because walking and clearing follow the chain inside a bucket. They leave the
 * element count and the first non-empty index to the caller.
 */
#include "tessera/wire/map.h"

#include <algorithm>
#include <string>

#include "tessera/wire/message_lite.h"

namespace tessera {
namespace internal {

// One empty bucket lets lookups in a new map run without a null check. Its grow limit is 0, so the
// first insertion moves to a real table before writing.
alignas(8) const TableEntryPtr kGlobalEmptyTable[1] = {0};

UntypedMapIterator::UntypedMapIterator(const UntypedMapBase* map) : map_(map) {
  // In an empty map this index equals the number of buckets, so the search ends at once with a
  // null node.
  SearchFrom(map->index_of_first_non_null_);
}

// Needs a current node, and reads its next pointer, so step past a node before erasing it.
void UntypedMapIterator::PlusPlus() {
  if (node_->next != nullptr) {
    node_ = node_->next;
    return;
  }
  SearchFrom(bucket_index_ + 1);
}

void UntypedMapIterator::SearchFrom(map_index_t start_bucket) {
  for (map_index_t i = start_bucket; i < map_->num_buckets_; ++i) {
    const TableEntryPtr entry = map_->table_[i];
    if (TableEntryIsEmpty(entry)) continue;
    bucket_index_ = i;
    if (TableEntryIsList(entry)) {
      node_ = TableEntryToNode(entry);
    } else {
      // Never empty: an emptied tree empties its bucket.
      node_ = TableEntryToTree(entry)->begin()->second;
    }
    return;
  }
  // Iterators compare by node alone, so a null node equals the default-constructed end.
  node_ = nullptr;
  bucket_index_ = 0;
}

NodeBase* UntypedMapBase::AllocNode(size_t size) {
  if (arena_ == nullptr) return static_cast<NodeBase*>(::operator new(size));
  return static_cast<NodeBase*>(arena_->AllocateForArray(size));
}

void UntypedMapBase::DeallocNode(NodeBase* node, size_t size) {
  (void)size;
  // Arena nodes stay where they are until the arena goes.
  if (arena_ == nullptr) ::operator delete(node);
}

TableEntryPtr* UntypedMapBase::CreateEmptyTable(map_index_t n) {
  const size_t bytes = sizeof(TableEntryPtr) * n;
  void* mem = arena_ == nullptr ? ::operator new(bytes) : arena_->AllocateForArray(bytes);
  std::memset(mem, 0, bytes);
  return static_cast<TableEntryPtr*>(mem);
}

void UntypedMapBase::DeleteTable(TableEntryPtr* table, map_index_t n) {
  const size_t bytes = sizeof(TableEntryPtr) * n;
  if (arena_ == nullptr) {
    ::operator delete(table);
  } else {
    arena_->ReturnArrayMemory(table, bytes);
  }
}

// Frees the tree but not its nodes; TransferTree goes on to walk their chain.
void UntypedMapBase::DestroyTree(TreeForMap* tree) {
  // On an arena the tree's memory and its registered destructor stay.
  if (arena_ == nullptr) delete tree;
}

bool UntypedMapBase::ListIsLong(NodeBase* head) {
  size_t count = 0;
  for (NodeBase* node = head; node != nullptr; node = node->next) {
    // Stops at the eighth node: a list of seven can take one more, a list of eight turns into a
    // tree.
    if (++count >= kMaxListLength) return true;
  }
  return false;
}

// Mixes in the addresses of table and map, so bucket order differs between maps. The seed feeds
// the bucket choice, so changing it while nodes are stored would make them unfindable.
uint32_t UntypedMapBase::NewSeed(const TableEntryPtr* table) const {
  using keel::hash_internal::MixingHashState;
  const uint64_t h = MixingHashState::combine(MixingHashState(), uint64_t{0}, table,
                                              static_cast<const void*>(this))
                         .state();
  return static_cast<uint32_t>(h);
}

void UntypedMapBase::InsertUniqueInTree(map_index_t b, GetKey get_key, NodeBase* node) {
  if (TableEntryIsNonEmptyList(table_[b])) {
    table_[b] = ConvertToTree(TableEntryToNode(table_[b]), get_key);
  }
  TreeForMap* tree = TableEntryToTree(table_[b]);
  const auto it = tree->try_emplace(get_key(node), node).first;
  // Links the node between its neighbours in key order: adding 5 between 3 and 9 sets 3's next to
  // 5 and 5's next to 9.
  if (it != tree->begin()) std::prev(it)->second->next = node;
  const auto following = std::next(it);
  node->next = following == tree->end() ? nullptr : following->second;
}

TableEntryPtr UntypedMapBase::ConvertToTree(NodeBase* node, GetKey get_key) {
  TreeForMap* tree =
      Arena::Create<TreeForMap>(arena_, std::less<VariantKey>(),
                                MapAllocator<std::pair<const VariantKey, NodeBase*>>(arena_));
  // Follows the old list links, so relinking has to wait until this loop is done.
  for (; node != nullptr; node = node->next) tree->try_emplace(get_key(node), node);
  // Chain the nodes in key order so the bucket can be walked without the tree.
  NodeBase* following = nullptr;
  auto it = tree->end();
  // Runs from the last node to the first and needs at least one node, as stepping back from the
  // end of an empty tree is invalid.
  do {
    --it;
    it->second->next = following;
    following = it->second;
  } while (it != tree->begin());
  return TreeToTableEntry(tree);
}

void UntypedMapBase::EraseFromTree(map_index_t b, TreeIterator tree_it) {
  TreeForMap* tree = TableEntryToTree(table_[b]);
  // The first node has no predecessor to relink; walks start from the tree's new first node.
  if (tree_it != tree->begin()) {
    std::prev(tree_it)->second->next = tree_it->second->next;
  }
  // A string's tree key points into the node's own bytes, so the node must not be destroyed before
  // this.
  tree->erase(tree_it);
  if (tree->empty()) {
    DestroyTree(tree);
    table_[b] = 0;
  }
}

std::pair<NodeBase*, map_index_t> UntypedMapBase::FindFromTree(map_index_t b, VariantKey key,
                                                               TreeIterator* it) const {
  TreeForMap* tree = TableEntryToTree(table_[b]);
  const auto tree_it = tree->lower_bound(key);
  // Set even when the key is missing; it is then the next larger key or the end.
  if (it != nullptr) *it = tree_it;
  if (tree_it != tree->end() && tree_it->first == key) return {tree_it->second, b};
  return {nullptr, b};
}

// Returns the new head, which differs only when the first node is removed; the item's own next
// pointer is left alone.
NodeBase* UntypedMapBase::EraseFromLinkedList(NodeBase* item, NodeBase* head) {
  if (head == item) return head->next;
  for (NodeBase* node = head; node->next != nullptr; node = node->next) {
    if (node->next == item) {
      node->next = item->next;
      break;
    }
  }
  return head;
}

void UntypedMapBase::ClearTable(ClearInput input) {
  // On an arena no destructor runs here; those that are needed were registered when the nodes were
  // made.
  if (arena_ == nullptr) {
    for (map_index_t b = index_of_first_non_null_; b < num_buckets_; ++b) {
      NodeBase* node;
      const TableEntryPtr entry = table_[b];
      if (TableEntryIsEmpty(entry)) continue;
      if (TableEntryIsTree(entry)) {
        TreeForMap* tree = TableEntryToTree(entry);
        // The first node is fetched before the tree goes, since the chain lives in the nodes.
        node = tree->empty() ? nullptr : tree->begin()->second;
        delete tree;
      } else {
        node = TableEntryToNode(entry);
      }
      while (node != nullptr) {
        NodeBase* next = node->next;
        if (input.destroy_kind & ClearInput::kKeyIsString) {
          static_cast<std::string*>(node->GetVoidKey())->~basic_string();
        }
        void* value = reinterpret_cast<char*>(node) + input.value_offset;
        if (input.destroy_kind & ClearInput::kValueIsString) {
          static_cast<std::string*>(value)->~basic_string();
        }
        if (input.destroy_kind & ClearInput::kValueIsMessage) {
          static_cast<MessageLite*>(value)->~MessageLite();
        }
        // Map's function destroys key and value together, so combining it with the bits above
        // would destroy them twice.
        if (input.destroy_kind & ClearInput::kUseDestroyFunction) input.destroy_node(node);
        DeallocNode(node, input.node_size);
        node = next;
      }
    }
  }
  if (input.reset_table) {
    // Writes to the table, so callers must first rule out the shared empty one.
    std::fill(table_, table_ + num_buckets_, TableEntryPtr{0});
    num_elements_ = 0;
    index_of_first_non_null_ = num_buckets_;
  } else {
    // The members still describe the released table; the map must end here or be reset with
    // InitEmpty.
    DeleteTable(table_, num_buckets_);
  }
}

}  // namespace internal
}  // namespace tessera
