/*
 * Holds the parts of RepeatedPtrFieldBase that need not be inlined: growing the pointer array,
 * clearing, merging and releasing. They all keep one layout: elements in use first, then cleared
 * ones up to the allocated size. A merge reserves first, then fills cleared elements, then creates
 * the rest, and only at the end raises the size.
 */
#include "tessera/arena/repeated_ptr_field.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "tessera/arena/arena.h"
#include "tessera/arena/string_piece_field.h"

namespace tessera {
namespace internal {

// n counts from the capacity, not from the size. Only pointers are copied, so the elements keep
// their addresses, but pointers into the old array become invalid.
void** RepeatedPtrFieldBase::InternalExtend(int n) {
  const int capacity = Capacity();
  const long long wanted = static_cast<long long>(capacity) + n;
  int new_capacity;
  if (wanted > INT_MAX || capacity > kMaxDoublingCapacity) {
    // An overflowing sum clamps at the top: a smaller array could not hold
    // the elements already allocated.
    new_capacity = INT_MAX;
  } else if (wanted < 1) {
    new_capacity = 1;
  } else {
    // Takes the larger of the request and 2 * capacity + 1: from 3 with n = 1 it gives 7, from 1
    // with n = 4 it gives 5.
    new_capacity =
        static_cast<int>(wanted) > 2 * capacity + 1 ? static_cast<int>(wanted) : 2 * capacity + 1;
  }
  const size_t bytes = kRepHeaderSize + sizeof(void*) * static_cast<size_t>(new_capacity);
  Rep* fresh;
  if (arena_ == nullptr) {
    fresh = static_cast<Rep*>(::operator new(bytes));
  } else {
    fresh = static_cast<Rep*>(arena_->AllocateForArray(bytes));
  }
  if (using_sso()) {
    // A short-form element counts even when it is cleared (size 0); otherwise it would be lost.
    fresh->allocated_size = tagged_rep_or_elem_ != nullptr ? 1 : 0;
    fresh->elements[0] = tagged_rep_or_elem_;
  } else {
    Rep* old = rep();
    fresh->allocated_size = old->allocated_size;
    if (old->allocated_size > 0) {
      std::memcpy(fresh->elements, old->elements,
                  sizeof(void*) * static_cast<size_t>(old->allocated_size));
    }
    const size_t old_bytes = kRepHeaderSize + sizeof(void*) * static_cast<size_t>(capacity);
    if (arena_ == nullptr) {
      ::operator delete(static_cast<void*>(old));
    } else {
      arena_->ReturnArrayMemory(old, old_bytes);
    }
  }
  // The set low bit marks a rep; rep() subtracts it again.
  tagged_rep_or_elem_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(fresh) + 1);
  capacity_proxy_ = new_capacity - 1;
  return &fresh->elements[current_size_];
}

void* RepeatedPtrFieldBase::AddOutOfLineHelper(void* (*factory)(Arena*)) {
  return AddInternal(factory);
}

void RepeatedPtrFieldBase::ClearNonEmptyStrings() {
  void** e = elements();
  for (int i = 0; i < current_size_; ++i) static_cast<std::string*>(e[i])->clear();
  current_size_ = 0;
}

void RepeatedPtrFieldBase::ClearNonEmptyStringPieces() {
  void** e = elements();
  for (int i = 0; i < current_size_; ++i) {
    static_cast<StringPieceField*>(e[i])->Clear();
  }
  current_size_ = 0;
}

void RepeatedPtrFieldBase::MergeFromInternal(const RepeatedPtrFieldBase& other,
                                             void* (*copy)(Arena*, const void*),
                                             void (*merge)(const void* from, void* to)) {
  const int other_size = other.current_size_;
  if (other_size == 0) return;
  void* const* src = other.elements();
  void** dst = InternalReserveForMerge(other_size);
  const int reusable = ReusableCount(other_size);
  for (int i = 0; i < reusable; ++i) merge(src[i], dst[i]);
  // copy returns an element that already has its contents, so no merge call follows.
  for (int i = reusable; i < other_size; ++i) dst[i] = copy(arena_, src[i]);
  FinishMerge(other_size);
}

void RepeatedPtrFieldBase::MergeFromStrings(const RepeatedPtrFieldBase& other) {
  MergeFrom<StringTypeHandler>(other);
}

void RepeatedPtrFieldBase::MergeFromStringPieces(const RepeatedPtrFieldBase& other) {
  MergeFrom<StringPieceTypeHandler>(other);
}

// Needs size >= 1. With size 2 and 4 allocated, it returns element 1, lowers the allocated size to
// 3 and moves pointer 3 into slot 1, so the cleared elements stay contiguous.
void* RepeatedPtrFieldBase::UnsafeArenaReleaseLast() {
  --current_size_;
  void** e = elements();
  void* result = e[current_size_];
  if (using_sso()) {
    tagged_rep_or_elem_ = nullptr;
  } else {
    Rep* r = rep();
    --r->allocated_size;
    // The last cleared element fills the hole.
    if (current_size_ < r->allocated_size) {
      e[current_size_] = e[r->allocated_size];
    }
  }
  return result;
}

}  // namespace internal
}  // namespace tessera
