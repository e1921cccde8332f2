/*
 * Keeps sampling records in a process-wide list that is changed under a spin lock but read without
 * it. TrackCord links a new record at the head; Untrack unlinks it and passes it to the delete
 * queue. Readers hold a snapshot, which keeps unlinked records in memory, and the release stores
 * paired with acquire loads let them see complete records.
 */
#include "keel/cord/internal/cordstat_info.h"

#include <algorithm>

#include "keel/base/spinlock.h"
#include "keel/debugging/stacktrace.h"
#include "keel/time/clock.h"

namespace keel::cord_internal {
namespace {

struct RecordList {
  base_internal::SpinLock lock;
  std::atomic<CordstatInfo*> head{nullptr};
};

RecordList& GlobalList() {
  static RecordList* const list = new RecordList;
  return *list;
}

std::atomic<int32_t> g_mean_interval{50000};

}  // namespace

CordstatInfo* CordstatInfo::TrackCord(CordRep* rep, CordstatMethod method,
                                      const CordstatInfo* parent) {
  auto* info = new CordstatInfo(rep, parent, method);
  RecordList& list = GlobalList();
  base_internal::SpinLockHolder holder(&list.lock);
  CordstatInfo* head = list.head.load(std::memory_order_acquire);
  if (head != nullptr) head->ci_prev_.store(info, std::memory_order_release);
  info->ci_next_.store(head, std::memory_order_release);
  // Stored last: a reader that finds the record through head must already see its fields and its
  // next link.
  list.head.store(info, std::memory_order_release);
  return info;
}

CordstatInfo::CordstatInfo(CordRep* rep, const CordstatInfo* parent, CordstatMethod method)
    : rep_(rep == nullptr ? nullptr : CordRep::Ref(rep)),
      method_(method),
      parent_method_(parent != nullptr ? parent->method_ : CordstatMethod::kUnknown),
      create_time_(Now()) {
  if (parent != nullptr) {
    // A copy records where its parent came from: the parent's own parent
    // stack when it has one.
    const bool grand = parent->parent_stack_depth_ > 0;
    // A copy of a copy thus still points to the first cord's creation stack, not to that of the
    // copy in between.
    const void* const* src = grand ? parent->parent_stack_ : parent->stack_;
    parent_stack_depth_ = grand ? parent->parent_stack_depth_ : parent->stack_depth_;
    std::copy(src, src + parent_stack_depth_, parent_stack_);
    for (size_t i = 0; i < kCordstatMethodCount; ++i) {
      counts_[i].store(parent->counts_[i].load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
    }
  }
  const int depth = GetStackTrace(const_cast<void**>(stack_), static_cast<int>(kMaxStackDepth), 1);
  // A failed or empty trace gives depth 0; entries of stack_ from the depth upwards are not set.
  stack_depth_ = depth > 0 ? static_cast<size_t>(depth) : 0;
  counts_[static_cast<size_t>(method)].fetch_add(1, std::memory_order_relaxed);
}

CordstatInfo::~CordstatInfo() {
  if (rep_ != nullptr) CordRep::Unref(rep_);
}

// The record keeps its own links, so a reader standing on it can still move on. The inner block
// ends the spin lock before Delete takes the queue mutex.
void CordstatInfo::Untrack() {
  {
    RecordList& list = GlobalList();
    base_internal::SpinLockHolder holder(&list.lock);
    CordstatInfo* prev = ci_prev_.load(std::memory_order_acquire);
    CordstatInfo* next = ci_next_.load(std::memory_order_acquire);
    if (next != nullptr) next->ci_prev_.store(prev, std::memory_order_release);
    if (prev != nullptr) {
      prev->ci_next_.store(next, std::memory_order_release);
    } else {
      list.head.store(next, std::memory_order_release);
    }
  }
  // A snapshot may still be reading this record: it keeps its root until
  // the queue frees it.
  CordstatHandle::Delete(this);
}

void CordstatInfo::Lock(CordstatMethod method) {
  mutex_.Lock();
  counts_[static_cast<size_t>(method)].fetch_add(1, std::memory_order_relaxed);
}

void CordstatInfo::Unlock() { mutex_.Unlock(); }

void CordstatInfo::SetCordRep(CordRep* rep) {
  // The new root is referenced before the old one is released, so setting the same root again
  // cannot free it.
  if (rep != nullptr) CordRep::Ref(rep);
  if (rep_ != nullptr) CordRep::Unref(rep_);
  rep_ = rep;
}

CordRep* CordstatInfo::RefCordRep() {
  // Without the mutex, SetCordRep could release the root between the null check and the new
  // reference. The caller must release the result.
  MutexLock lock(&mutex_);
  return rep_ == nullptr ? nullptr : CordRep::Ref(rep_);
}

// The snapshot argument is not read; it makes callers show that they hold one while they walk the
// list.
CordstatInfo* CordstatInfo::Head(const CordstatSnapshot&) {
  return GlobalList().head.load(std::memory_order_acquire);
}

CordstatInfo* CordstatInfo::Next(const CordstatSnapshot&) const {
  return ci_next_.load(std::memory_order_acquire);
}

int32_t GetCordstatMeanInterval() { return g_mean_interval.load(std::memory_order_relaxed); }

void SetCordstatMeanInterval(int32_t mean_interval) {
  // Relaxed order is enough, as no other data depends on this value.
  g_mean_interval.store(mean_interval, std::memory_order_relaxed);
}

}  // namespace keel::cord_internal
