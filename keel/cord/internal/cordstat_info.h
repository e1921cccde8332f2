// CordstatInfo: the sampling record of one sampled cord.
//
// A record keeps a reference to the cord's root, the stacks of its creation
// and of its parent's, the creating methods, per-method update counts and
// its creation time. Records are linked into one process-wide list under a
// spin lock; a record's own fields are guarded by its mutex.
//
// Cords in this system are never sampled: sampling would start only by
// copying an already sampled cord, and no cord is ever chosen. The records
// are defined for diagnostics and are not created by the cord itself.
#ifndef KEEL_CORD_INTERNAL_CORDSTAT_INFO_H_
#define KEEL_CORD_INTERNAL_CORDSTAT_INFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "keel/base/thread_annotations.h"
#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cordstat_handle.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"

namespace keel::cord_internal {

// The cord operations a record counts.
enum class CordstatMethod : uint8_t {
  kUnknown,
  kAppendCord,
  kAppendCordBuffer,
  kAppendExternalMemory,
  kAppendString,
  kAssignCord,
  kAssignString,
  kClear,
  kConstructorCord,
  kConstructorString,
  kCordReader,
  kFlatten,
  kGetAppendBuffer,
  kGetAppendRegion,
  kMakeCordFromExternal,
  kMoveAppendCord,
  kMoveAssignCord,
  kMovePrependCord,
  kPrependCord,
  kPrependCordBuffer,
  kPrependString,
  kRemovePrefix,
  kRemoveSuffix,
  kSubcord,
  kAppendPrecise,
  kNumMethods,
};
inline constexpr size_t kCordstatMethodCount = static_cast<size_t>(CordstatMethod::kNumMethods);
static_assert(kCordstatMethodCount == 25);

class CordstatInfo final : public CordstatHandle {
 public:
  static constexpr size_t kMaxStackDepth = 64;

  // Starts tracking `rep` (a new reference is taken), created by `method`,
  // optionally as a copy of the cord of `parent`. The record is linked into
  // the global list; Untrack ends it.
  static CordstatInfo* TrackCord(CordRep* rep, CordstatMethod method,
                                 const CordstatInfo* parent = nullptr);

  // Unlinks the record and deletes it through the delete queue.
  void Untrack();

  // Bracket an update of the sampled cord by `method`.
  void Lock(CordstatMethod method) KEEL_EXCLUSIVE_LOCK_FUNCTION(mutex_);
  void Unlock() KEEL_UNLOCK_FUNCTION(mutex_);
  // Replaces the tracked root (taking a reference; null allowed).
  void SetCordRep(CordRep* rep) KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A new reference to the tracked root, or null.
  CordRep* RefCordRep() KEEL_LOCKS_EXCLUDED(mutex_);

  // The first record of the list and the one after this, for iteration
  // while a snapshot is held.
  static CordstatInfo* Head(const CordstatSnapshot& snapshot);
  CordstatInfo* Next(const CordstatSnapshot& snapshot) const;

  std::span<const void* const> GetStack() const { return {stack_, stack_depth_}; }
  std::span<const void* const> GetParentStack() const {
    return {parent_stack_, parent_stack_depth_};
  }
  CordstatMethod method() const { return method_; }
  CordstatMethod parent_method() const { return parent_method_; }
  int64_t update_count(CordstatMethod method) const {
    return counts_[static_cast<size_t>(method)].load(std::memory_order_relaxed);
  }
  Time create_time() const { return create_time_; }

 private:
  CordstatInfo(CordRep* rep, const CordstatInfo* parent, CordstatMethod method);
  ~CordstatInfo() override;

  // Links of the global list, guarded by its spin lock.
  std::atomic<CordstatInfo*> ci_prev_{nullptr};
  std::atomic<CordstatInfo*> ci_next_{nullptr};

  mutable Mutex mutex_;
  CordRep* rep_ KEEL_GUARDED_BY(mutex_);

  // Constant after construction.
  const void* stack_[kMaxStackDepth];
  const void* parent_stack_[kMaxStackDepth];
  size_t stack_depth_ = 0;
  size_t parent_stack_depth_ = 0;
  const CordstatMethod method_;
  const CordstatMethod parent_method_;
  const Time create_time_;

  std::atomic<int64_t> counts_[kCordstatMethodCount] = {};
};

// The sampling interval setting: one in N cords on average, 0 to disable.
// Stored for the flag of the same meaning; nothing samples by it.
int32_t GetCordstatMeanInterval();
void SetCordstatMeanInterval(int32_t mean_interval);

}  // namespace keel::cord_internal

#endif  // KEEL_CORD_INTERNAL_CORDSTAT_INFO_H_
