// WeakFieldMap: the storage of every weak message field of one message, an
// ordered map from field number to sub-message created on the first write.
//
// The member is two words {map, arena}. Without an arena the map owns its
// sub-messages and deletes them when they are replaced, cleared or the map
// is destroyed; with one, the map object and the sub-messages belong to the
// arena. An entry never holds a null message once an operation returns.
//
// Not thread-safe: the map belongs to its message and follows its rules.
#ifndef TESSERA_REFLECTION_WEAK_FIELD_MAP_H_
#define TESSERA_REFLECTION_WEAK_FIELD_MAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keel/container/btree_map.h"

namespace tessera {

class Arena;
class Descriptor;
class FieldDescriptor;
class Message;

namespace internal {

class WeakFieldMap {
 public:
  using Map = keel::btree_map<int32_t, Message*>;

  constexpr WeakFieldMap() = default;
  explicit WeakFieldMap(Arena* arena) : arena_(arena) {}
  WeakFieldMap(const WeakFieldMap&) = delete;
  WeakFieldMap& operator=(const WeakFieldMap&) = delete;

  Arena* arena() const { return arena_; }
  bool has_map() const { return map_ != nullptr; }
  size_t size() const { return map_ == nullptr ? 0 : map_->size(); }

  // The message stored for `number`, or `default_instance`; allocates
  // nothing.
  const Message& Get(int32_t number, const Message& default_instance) const;
  // The message for `number`, made from `default_instance` on the arena
  // when absent.
  Message* Mutable(int32_t number, const Message& default_instance);
  // Stores `message` for `number` (null removes the entry), deleting a
  // replaced heap message. The map is created in either case.
  void SetAllocated(int32_t number, Message* message);
  // Removes the entry for `number`, deleting its heap message.
  void Clear(int32_t number);
  // Swaps the entry for `number` with `other`'s (the arena cases of the
  // weak-field swap).
  void SwapField(WeakFieldMap* other, int32_t number);
  // Exchanges the two words.
  void InternalSwap(WeakFieldMap* other);
  // Appends the field of `descriptor` for each entry, in ascending number.
  void ListFields(const Descriptor* descriptor, std::vector<const FieldDescriptor*>* out) const;
  size_t SpaceUsedExcludingSelfLong() const;
  // Frees what the map owns; the map pointer is null afterwards.
  void Destroy();

  // The map, created empty on first use.
  Map* MutableMap();

 private:
  Map* map_ = nullptr;
  Arena* arena_ = nullptr;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_WEAK_FIELD_MAP_H_
