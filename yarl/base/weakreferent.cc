#include "yarl/base/weakreferent.h"

#include "yarl/base/logging.h"

namespace yarl::base {

WeakReferent::~WeakReferent() = default;

void WeakReferent::OnZeroRefCount() {
  if (Proxy* proxy = proxy_.exchange(nullptr, std::memory_order_acq_rel)) {
    {
      port::SpinLockHolder hold(&proxy->lock_);
      proxy->referent_ = nullptr;
    }
    proxy->RemoveReference();  // the referent's count of its proxy
  }
  Shareable::OnZeroRefCount();
}

WeakReferent::Proxy* WeakReferent::GetOrCreateProxy() {
  Proxy* proxy = proxy_.load(std::memory_order_acquire);
  if (proxy != nullptr) return proxy;
  auto* created = new (GetNonNullAllocator()) Proxy(this);
  if (created == nullptr) return nullptr;  // out of memory: no weak reference
  created->AddReference();                 // the referent's count
  Proxy* expected = nullptr;
  if (proxy_.compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return created;
  }
  created->RemoveReference();  // another thread installed one first
  return expected;
}

SharedPtr<WeakReferent::Proxy> MakeWeakProxyReference(WeakReferent* referent) {
  if (referent->GetRefCount() == 0) {
    YARL_LOG(ERROR) << "Input pointer was not owned by a ReferentPtr and will be deleted";
  }
  // Held while the proxy is read or made, so the referent cannot die
  // meanwhile. For an unowned referent, dropping it deletes the object.
  SharedPtr<WeakReferent> hold(referent);
  SharedPtr<WeakReferent::Proxy> proxy(hold->GetOrCreateProxy());
  hold.Reset();
  return proxy;
}

}  // namespace yarl::base
