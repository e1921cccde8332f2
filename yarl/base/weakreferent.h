// Referents and weak references of the networking base.
//
//   - Referent: an allocator-aware counted object (allocator.h, shareable.h);
//     ReferentPtr<T> is the SharedPtr that holds one. Network managers,
//     requests, connections and header lists are held this way.
//   - WeakReferent: a referent that can also be held weakly. Its proxy, made
//     at the first weak reference (through the referent's allocator), points
//     back at it until it dies; the referent holds one count of the proxy
//     and every weak reference one more, so the proxy outlives the referent
//     while weak references remain.
//   - WeakReferentPtr<T>: the weak reference. Acquire gives a ReferentPtr
//     while the referent lives and an empty one after; it never brings back
//     an object whose count has reached 0.
//
// A weak reference must be made from an object that a ReferentPtr owns.
// Made from an unowned object (count 0) it logs ERROR "Input pointer was not
// owned by a ReferentPtr and will be deleted" and deletes the object during
// the same call; the weak reference then acquires nothing.
//
// Thread-safety: referents may be referenced, weakly referenced, acquired
// and released on any threads. One WeakReferentPtr object is not safe for
// concurrent modification; each thread uses its own copies.
#ifndef YARL_BASE_WEAKREFERENT_H_
#define YARL_BASE_WEAKREFERENT_H_

#include <atomic>
#include <type_traits>
#include <utility>

#include "yarl/base/allocator.h"
#include "yarl/base/port/spin_lock.h"
#include "yarl/base/shareable.h"

namespace yarl::base {

class Referent : public Allocatable, public Shareable {
 protected:
  Referent() = default;
};

template <typename T>
using ReferentPtr = SharedPtr<T>;

class WeakReferent : public Referent {
 public:
  // The object a weak reference keeps: a pointer back to the referent,
  // cleared when the referent dies, under a spin lock.
  class Proxy : public Allocatable, public Shareable {
   public:
    explicit Proxy(WeakReferent* referent) : referent_(referent) {}

    // A counted reference to the referent while it lives, else empty.
    template <typename T>
    SharedPtr<T> Acquire() {
      port::SpinLockHolder hold(&lock_);
      SharedPtr<T> result;
      if (referent_ != nullptr) {
        // A count of 0 means the referent is inside OnZeroRefCount, which
        // waits for this lock to clear referent_; leave it dying.
        if (referent_->AddReference() != 0) result = SharedPtr<T>(static_cast<T*>(referent_));
        referent_->RemoveReferenceWithoutDestroying();
      }
      return result;
    }

    // Whether the referent still lives; a snapshot, for tests.
    bool HasReferent() {
      port::SpinLockHolder hold(&lock_);
      return referent_ != nullptr;
    }

   private:
    friend class WeakReferent;

    WeakReferent* referent_;  // not counted; guarded by lock_
    port::SpinLock lock_;
  };

  // Cuts the proxy off (so no weak reference acquires this object any more),
  // releases the referent's count of it, and destroys and frees the object.
  void OnZeroRefCount() override;

  // The proxy, made on the first call (lock-free: when two threads race, one
  // proxy is installed and the other freed); null only when its allocator
  // has no memory. Borrowed; for weak references.
  Proxy* GetOrCreateProxy();

  // The proxy if one was made; for tests.
  Proxy* GetProxyForTesting() const { return proxy_.load(std::memory_order_acquire); }

 protected:
  WeakReferent() = default;
  ~WeakReferent() override;

 private:
  std::atomic<Proxy*> proxy_{nullptr};
};

template <typename T>
class WeakReferentPtr {
  static_assert(std::is_base_of_v<WeakReferent, T>, "T must derive from WeakReferent");

 public:
  WeakReferentPtr() = default;
  explicit WeakReferentPtr(T* referent) { Reset(referent); }
  explicit WeakReferentPtr(const SharedPtr<T>& referent) { Reset(referent.Get()); }

  // Refers weakly to `referent` (nothing when null), releasing the proxy held
  // before. See the header comment for an unowned referent.
  void Reset(T* referent) {
    proxy_.Reset();
    if (referent == nullptr) return;
    proxy_ = MakeProxyReference(referent);
  }
  void Reset() { proxy_.Reset(); }

  // A counted reference while the referent lives, else empty.
  SharedPtr<T> Acquire() const {
    if (!proxy_) return SharedPtr<T>();
    return proxy_->template Acquire<T>();
  }

  // Whether this refers to nothing at all (not even to a dead referent).
  bool IsEmpty() const { return !proxy_; }

 private:
  // Steps 2 to 6 of making a weak reference (weakreferent.cc).
  static SharedPtr<WeakReferent::Proxy> MakeProxyReference(WeakReferent* referent);

  SharedPtr<WeakReferent::Proxy> proxy_;
};

// Not a member template, so that its body (which logs) lives in one file.
SharedPtr<WeakReferent::Proxy> MakeWeakProxyReference(WeakReferent* referent);

template <typename T>
SharedPtr<WeakReferent::Proxy> WeakReferentPtr<T>::MakeProxyReference(WeakReferent* referent) {
  return MakeWeakProxyReference(referent);
}

}  // namespace yarl::base

#endif  // YARL_BASE_WEAKREFERENT_H_
