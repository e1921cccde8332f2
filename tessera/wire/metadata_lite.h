// InternalMetadata: the word after the virtual-table pointer of every message.
//
// Bit 0 clear: the word is the message's owning arena (null on the heap) and
// the message has no unknown fields. Bit 0 set: the word minus 1 points to
// the unknown-field container {owning arena, unknown fields}, where the
// unknown fields are a std::string of raw wire bytes for lite messages and
// an UnknownFieldSet for full ones. The container is made on first write, on
// the owning arena (which runs its destructor) or on the heap, and lives as
// long as the message. Not thread-safe: a message has one writer at a time.
#ifndef TESSERA_WIRE_METADATA_LITE_H_
#define TESSERA_WIRE_METADATA_LITE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "tessera/arena/arena.h"

namespace tessera {
namespace internal {

class InternalMetadata {
 public:
  constexpr InternalMetadata() : ptr_(0) {}
  explicit InternalMetadata(Arena* arena) : ptr_(reinterpret_cast<intptr_t>(arena)) {}
  InternalMetadata(const InternalMetadata&) = delete;
  InternalMetadata& operator=(const InternalMetadata&) = delete;

  // Frees a heap container; an arena's container is the arena's.
  template <typename T>
  void Delete() {
    if (have_unknown_fields() && arena() == nullptr) {
      delete PtrValue<Container<T>>();
      ptr_ = 0;
    }
  }

  Arena* arena() const {
    if (have_unknown_fields()) return PtrValue<ContainerBase>()->arena;
    return PtrValue<Arena>();
  }
  bool have_unknown_fields() const { return (ptr_ & kUnknownFieldsTagMask) != 0; }

  // The unknown fields, or `default_instance()` while there is no container.
  template <typename T>
  const T& unknown_fields(const T& (*default_instance)()) const {
    if (have_unknown_fields()) return PtrValue<Container<T>>()->unknown_fields;
    return default_instance();
  }
  template <typename T>
  T* mutable_unknown_fields() {
    if (have_unknown_fields()) return &PtrValue<Container<T>>()->unknown_fields;
    return MutableUnknownFieldsSlow<T>();
  }

  void InternalSwap(InternalMetadata* other) { std::swap(ptr_, other->ptr_); }
  template <typename T>
  void Swap(InternalMetadata* other) {
    if (have_unknown_fields() || other->have_unknown_fields()) {
      using std::swap;
      swap(*mutable_unknown_fields<T>(), *other->mutable_unknown_fields<T>());
    }
  }

  template <typename T>
  void MergeFrom(const InternalMetadata& other) {
    if (other.have_unknown_fields()) {
      DoMergeFrom<T>(other.PtrValue<Container<T>>()->unknown_fields);
    }
  }
  template <typename T>
  void Clear() {
    if (have_unknown_fields()) DoClear<T>();
  }

  // Creates the container and returns its unknown fields.
  template <typename T>
  T* MutableUnknownFieldsSlow();
  template <typename T>
  void DoClear() {
    mutable_unknown_fields<T>()->Clear();
  }
  template <typename T>
  void DoMergeFrom(const T& other) {
    mutable_unknown_fields<T>()->MergeFrom(other);
  }

 private:
  static constexpr intptr_t kUnknownFieldsTagMask = 1;

  struct ContainerBase {
    Arena* arena = nullptr;
  };
  template <typename T>
  struct Container : ContainerBase {
    T unknown_fields;
  };

  template <typename U>
  U* PtrValue() const {
    return reinterpret_cast<U*>(ptr_ & ~kUnknownFieldsTagMask);
  }

  intptr_t ptr_;
};

template <typename T>
T* InternalMetadata::MutableUnknownFieldsSlow() {
  Arena* const my_arena = arena();
  auto* container = Arena::Create<Container<T>>(my_arena);
  container->arena = my_arena;
  ptr_ = reinterpret_cast<intptr_t>(container) | kUnknownFieldsTagMask;
  return &container->unknown_fields;
}

template <>
inline void InternalMetadata::DoClear<std::string>() {
  mutable_unknown_fields<std::string>()->clear();
}
template <>
inline void InternalMetadata::DoMergeFrom<std::string>(const std::string& other) {
  mutable_unknown_fields<std::string>()->append(other);
}

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_METADATA_LITE_H_
