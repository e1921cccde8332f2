// Counted objects and shared references of the networking base.
// yarl::base::Shareable is the base of every object whose lifetime is an
// intrusive atomic reference count; yarl::base::SharedPtr<T> is the counted
// strong reference to one. Allocators (allocator.h), the settings
// registry's tables (setting.h), the static deleter list (static_deleter.h)
// and referents (weakreferent.h) are counted this way.
//
// A Shareable starts with count 0 and is owned once the first SharedPtr
// refers to it; it is destroyed on the thread that releases the last
// reference, through OnZeroRefCount.
//
// Thread-safety: counts change only through atomic read-modify-write
// operations with full ordering, so references to one object may be taken
// and released on any threads. One SharedPtr object is not safe for
// concurrent modification; each thread uses its own copies.
#ifndef YARL_BASE_SHAREABLE_H_
#define YARL_BASE_SHAREABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace yarl::base {

class Shareable {
 public:
  virtual ~Shareable() = default;

  // Called when the count falls from 1 to 0. The default destroys the object
  // through its virtual destructor and frees it with the object's own
  // deallocation: an allocator-aware object (allocator.h) goes back to the
  // allocator that allocated it, any other object to the ordinary heap. So a
  // Shareable owned by SharedPtr must have been created with new.
  virtual void OnZeroRefCount() { delete this; }

  // Adds one reference and returns the count before.
  int32_t AddReference() const { return ref_count_.fetch_add(1, std::memory_order_seq_cst); }

  // Drops one reference; calls OnZeroRefCount when it was the last.
  void RemoveReference() const {
    if (ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      const_cast<Shareable*>(this)->OnZeroRefCount();
    }
  }

  // Drops one reference without looking at the count that is left. Only for
  // undoing an AddReference that found the count at 0 (a dying object, see
  // weakreferent.h): the count goes back to 0 and the object stays with the
  // thread that is destroying it.
  void RemoveReferenceWithoutDestroying() const {
    ref_count_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // The count; a snapshot, for tests and checks.
  int32_t GetRefCount() const { return ref_count_.load(std::memory_order_relaxed); }

 protected:
  Shareable() = default;
  // A copy is a new object with its own count.
  Shareable(const Shareable&) : ref_count_(0) {}
  Shareable& operator=(const Shareable&) { return *this; }

 private:
  mutable std::atomic<int32_t> ref_count_{0};
};

template <typename T>
class SharedPtr {
 public:
  constexpr SharedPtr() = default;
  constexpr SharedPtr(std::nullptr_t) {}  // NOLINT: a null reference converts
  // Counts one reference to `object` when it is not null.
  explicit SharedPtr(T* object) : object_(object), counted_(object) {
    if (counted_ != nullptr) counted_->AddReference();
  }
  SharedPtr(const SharedPtr& other) : SharedPtr(other.object_) {}
  SharedPtr(SharedPtr&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        counted_(std::exchange(other.counted_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedPtr(const SharedPtr<U>& other) : SharedPtr(other.Get()) {}  // NOLINT: upcast
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedPtr(SharedPtr<U>&& other) noexcept  // NOLINT: upcast
      : object_(other.Get()), counted_(other.ReleaseCounted()) {}

  ~SharedPtr() { Reset(); }

  // Does nothing when both name the same object; otherwise counts the new
  // object first and then releases the old one.
  SharedPtr& operator=(const SharedPtr& other) {
    if (other.object_ != object_) {
      SharedPtr old(std::move(*this));
      object_ = other.object_;
      counted_ = other.counted_;
      if (counted_ != nullptr) counted_->AddReference();
    }
    return *this;
  }
  SharedPtr& operator=(SharedPtr&& other) noexcept {
    if (other.object_ != object_) {
      SharedPtr old(std::move(*this));
      object_ = std::exchange(other.object_, nullptr);
      counted_ = std::exchange(other.counted_, nullptr);
    } else if (&other != this) {
      other.Reset();
    }
    return *this;
  }

  // Releases the reference: the pointer is empty before the object's count
  // drops, so that whatever the last release runs sees an empty reference.
  void Reset() {
    const Shareable* counted = counted_;
    object_ = nullptr;
    counted_ = nullptr;
    if (counted != nullptr) counted->RemoveReference();
  }
  // Makes this refer to `object` (counting it first), as assignment does.
  void Reset(T* object) { *this = SharedPtr(object); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  friend bool operator==(const SharedPtr& a, const SharedPtr& b) { return a.object_ == b.object_; }
  friend bool operator==(const SharedPtr& a, std::nullptr_t) { return a.object_ == nullptr; }

 private:
  template <typename U>
  friend class SharedPtr;

  // Gives up the counted part without releasing it; for the upcasting move.
  const Shareable* ReleaseCounted() {
    object_ = nullptr;
    return std::exchange(counted_, nullptr);
  }

  T* object_ = nullptr;
  const Shareable* counted_ = nullptr;
};

}  // namespace yarl::base

#endif  // YARL_BASE_SHAREABLE_H_
