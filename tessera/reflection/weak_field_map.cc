/*
 * Keeps sub-messages by field number in a map that writers create through MutableMap and readers
 * treat as empty while its pointer is null. Ownership hangs on the arena word: with a null arena,
 * a message that leaves the map for good is deleted, otherwise nothing is deleted here. Swapping
 * one field moves pointers between owners that share an arena and copies contents between those
 * that do not.
 */
#include "tessera/reflection/weak_field_map.h"

#include <utility>

#include "tessera/arena/arena.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/message.h"

namespace tessera::internal {

namespace {

void DeleteIfHeap(Message* message, Arena* arena) {
  if (arena == nullptr) delete message;
}

}  // namespace

const Message& WeakFieldMap::Get(int32_t number, const Message& default_instance) const {
  if (map_ == nullptr) return default_instance;
  auto it = map_->find(number);
  return it == map_->end() ? default_instance : *it->second;
}

WeakFieldMap::Map* WeakFieldMap::MutableMap() {
  if (map_ != nullptr) return map_;
  if (arena_ == nullptr) {
    map_ = new Map();
  } else {
    // The arena frees the object's memory; the cleanup frees the nodes.
    map_ = Arena::Create<Map>(arena_);
  }
  return map_;
}

Message* WeakFieldMap::Mutable(int32_t number, const Message& default_instance) {
  // operator[] inserts a null slot for a new number, and the reference lets the next line fill it
  // with no second lookup. Left null, it would break Get, which dereferences what it finds.
  Message*& slot = (*MutableMap())[number];
  if (slot == nullptr) slot = static_cast<Message*>(default_instance.New(arena_));
  return slot;
}

void WeakFieldMap::SetAllocated(int32_t number, Message* message) {
  Map* map = MutableMap();
  auto it = map->find(number);
  if (message == nullptr) {
    if (it == map->end()) return;
    DeleteIfHeap(it->second, arena_);
    map->erase(it);
    return;
  }
  if (it == map->end()) {
    map->emplace(number, message);
    return;
  }
  // Storing the pointer that is already there must not delete it, or the entry would dangle.
  if (it->second != message) DeleteIfHeap(it->second, arena_);
  it->second = message;
}

void WeakFieldMap::Clear(int32_t number) {
  if (map_ == nullptr) return;
  auto it = map_->find(number);
  if (it == map_->end()) return;
  DeleteIfHeap(it->second, arena_);
  map_->erase(it);
}

void WeakFieldMap::SwapField(WeakFieldMap* other, int32_t number) {
  Map* mine = MutableMap();
  Map* theirs = other->MutableMap();
  auto a = mine->find(number);
  auto b = theirs->find(number);
  const bool has_a = a != mine->end();
  const bool has_b = b != theirs->end();
  if (!has_a && !has_b) return;
  // Equal arenas, two null ones included, mean the same ownership rules on both sides, so bare
  // pointers may change maps.
  const bool same_arena = arena_ == other->arena_;
  if (has_a && has_b) {
    if (same_arena) {
      std::swap(a->second, b->second);
    } else {
      a->second->GetReflection()->Swap(a->second, b->second);
    }
    return;
  }
  // Exactly one side holds the field: move it (or a copy) across.
  WeakFieldMap* from = has_a ? this : other;
  WeakFieldMap* to = has_a ? other : this;
  auto from_it = has_a ? a : b;
  Message* moving = from_it->second;
  // The pointer was read out before this, since erasing invalidates the iterator.
  from->map_->erase(from_it);
  if (same_arena) {
    to->map_->emplace(number, moving);
    return;
  }
  Message* copy = static_cast<Message*>(moving->New(to->arena_));
  copy->CopyFrom(*moving);
  to->map_->emplace(number, copy);
  DeleteIfHeap(moving, from->arena_);
}

// The arena moves with the map, so each map stays paired with the arena its messages belong to.
void WeakFieldMap::InternalSwap(WeakFieldMap* other) {
  std::swap(map_, other->map_);
  std::swap(arena_, other->arena_);
}

void WeakFieldMap::ListFields(const Descriptor* descriptor,
                              std::vector<const FieldDescriptor*>* out) const {
  if (map_ == nullptr) return;
  for (const auto& [number, message] : *map_) {
    (void)message;
    const FieldDescriptor* field = descriptor->FindFieldByNumber(number);
    if (field != nullptr) out->push_back(field);
  }
}

size_t WeakFieldMap::SpaceUsedExcludingSelfLong() const {
  if (map_ == nullptr) return 0;
  size_t total = 0;
  for (const auto& [number, message] : *map_) {
    (void)number;
    total += message->SpaceUsedLong() + 24;
  }
  return total;
}

void WeakFieldMap::Destroy() {
  if (map_ == nullptr) return;
  // On an arena nothing is freed here, and only the pointer is reset.
  if (arena_ == nullptr) {
    for (auto& [number, message] : *map_) {
      (void)number;
      delete message;
    }
    delete map_;
  }
  map_ = nullptr;
}

}  // namespace tessera::internal
