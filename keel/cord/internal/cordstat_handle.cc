/*
 * Delays the deletion of records while snapshots exist, using one doubly linked queue under a
 * global mutex. Snapshots join at the tail when constructed, and Delete puts records behind them.
 * A non-empty queue always starts with a snapshot, because records are queued only behind
 * something and leave together with the oldest snapshot in front of them.
 */
#include "keel/cord/internal/cordstat_handle.h"

#include "keel/base/thread_annotations.h"
#include "keel/synchronization/mutex.h"

namespace keel::cord_internal {
namespace {

struct DeleteQueue {
  Mutex mutex;
  CordstatHandle* tail KEEL_GUARDED_BY(mutex) = nullptr;
};

DeleteQueue& GlobalQueue() {
  // Never freed, so handles destroyed during process exit still find a live mutex.
  static DeleteQueue* const queue = new DeleteQueue;
  return *queue;
}

}  // namespace

CordstatHandle::CordstatHandle(bool is_snapshot) : is_snapshot_(is_snapshot) {
  if (is_snapshot) {
    DeleteQueue& queue = GlobalQueue();
    MutexLock lock(&queue.mutex);
    CordstatHandle* tail = queue.tail;
    if (tail != nullptr) {
      dq_prev_ = tail;
      tail->dq_next_ = this;
    }
    queue.tail = this;
  }
}

// With a queue of S1, A, S2, B, destroying S1 also frees A and leaves S2, B. Destroying S2 first
// only unlinks it, and B then waits for S1.
CordstatHandle::~CordstatHandle() {
  if (!is_snapshot_) return;
  std::vector<CordstatHandle*> to_delete;
  {
    DeleteQueue& queue = GlobalQueue();
    MutexLock lock(&queue.mutex);
    CordstatHandle* next = dq_next_;
    if (dq_prev_ == nullptr) {
      // The oldest snapshot: the handles queued behind it, up to the next
      // snapshot, are free to go.
      while (next != nullptr && !next->is_snapshot()) {
        to_delete.push_back(next);
        next = next->dq_next_;
      }
    } else {
      dq_prev_->dq_next_ = next;
    }
    if (next != nullptr) {
      next->dq_prev_ = dq_prev_;
    } else {
      queue.tail = dq_prev_;
    }
  }
  // Runs after the mutex is released, so record destructors, which may free a whole cord tree, do
  // not hold up the queue.
  for (CordstatHandle* handle : to_delete) delete handle;
}

bool CordstatHandle::SafeToDelete() const {
  if (is_snapshot_) return true;
  DeleteQueue& queue = GlobalQueue();
  MutexLock lock(&queue.mutex);
  // The queue starts with a snapshot, so an empty one means that none exists.
  return queue.tail == nullptr;
}

void CordstatHandle::Delete(CordstatHandle* handle) {
  if (handle == nullptr) return;
  DeleteQueue& queue = GlobalQueue();
  {
    MutexLock lock(&queue.mutex);
    CordstatHandle* tail = queue.tail;
    if (!handle->is_snapshot() && tail != nullptr) {
      handle->dq_prev_ = tail;
      tail->dq_next_ = handle;
      queue.tail = handle;
      return;
    }
  }
  // The mutex must be free by now, because a snapshot's destructor locks it again.
  delete handle;
}

std::vector<const CordstatHandle*> CordstatHandle::DiagnosticsGetDeleteQueue() {
  std::vector<const CordstatHandle*> handles;
  DeleteQueue& queue = GlobalQueue();
  MutexLock lock(&queue.mutex);
  for (const CordstatHandle* p = queue.tail; p != nullptr; p = p->dq_prev_) {
    if (!p->is_snapshot()) handles.insert(handles.begin(), p);
  }
  return handles;
}

}  // namespace keel::cord_internal
