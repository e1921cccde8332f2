// Cleanup nodes of the arena: records of destructors that run when the arena
// dies. Nodes live at the top of arena blocks and grow downward; the kind sits
// in the two low bits of the first word so that the two commonest destructors
// (std::string and keel::Cord) need only one word. Not thread-safe: each node
// list belongs to one SerialArena.
#ifndef TESSERA_ARENA_ARENA_CLEANUP_H_
#define TESSERA_ARENA_ARENA_CLEANUP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "keel/cord/cord.h"

namespace tessera {
namespace internal {

// Runs the destructor of a T that lives at `object`.
template <typename T>
void arena_destruct_object(void* object) {
  static_cast<T*>(object)->~T();
}

namespace cleanup {

enum class Tag : uintptr_t {
  kDynamic = 0,  // {object, destructor}: 16 bytes
  kString = 1,   // object | 1: std::string destructor, 8 bytes
  kCord = 2,     // object | 2: keel::Cord destructor, 8 bytes
};

using Destructor = void (*)(void*);

inline Tag TypeToTag(Destructor destructor) {
  if (destructor == &arena_destruct_object<std::string>) return Tag::kString;
  if (destructor == &arena_destruct_object<keel::Cord>) return Tag::kCord;
  return Tag::kDynamic;
}

inline size_t Size(Tag tag) { return tag == Tag::kDynamic ? 16 : 8; }
inline size_t Size(Destructor destructor) { return Size(TypeToTag(destructor)); }

// Writes the node for (object, destructor) at `pos`.
inline void CreateNode(Tag tag, void* pos, const void* object, Destructor destructor) {
  auto* words = static_cast<uintptr_t*>(pos);
  const uintptr_t addr = reinterpret_cast<uintptr_t>(object);
  if (tag == Tag::kDynamic) {
    words[0] = addr;
    words[1] = reinterpret_cast<uintptr_t>(destructor);
  } else {
    words[0] = addr | static_cast<uintptr_t>(tag);
  }
}

// Runs the node at `pos` and returns its size.
size_t DestroyNode(const void* pos);

// The object that the node at `pos` refers to (for prefetching).
inline void* NodeObject(const void* pos) {
  return reinterpret_cast<void*>(*static_cast<const uintptr_t*>(pos) & ~static_cast<uintptr_t>(3));
}

}  // namespace cleanup
}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_ARENA_ARENA_CLEANUP_H_
