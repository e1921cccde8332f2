/*
 * Checks the record list, the inheritance from a parent record and the delayed deletion through
 * snapshots. The tests watch the root's reference count to see whether a record is still alive,
 * since a record holds one reference until it is destroyed. In that count one reference adds 2, so
 * a root held by the test alone reads 2.
 */
#include "keel/cord/internal/cordstat_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cordstat_handle.h"

namespace keel::cord_internal {
namespace {

// Must be called with a live snapshot, and the pointers may be used only as long as the records
// exist.
std::vector<const CordstatInfo*> Records(const CordstatSnapshot& snapshot) {
  std::vector<const CordstatInfo*> out;
  for (CordstatInfo* p = CordstatInfo::Head(snapshot); p != nullptr; p = p->Next(snapshot)) {
    out.push_back(p);
  }
  return out;
}

TEST(Cordstat, RecordsAreListedAndInheritCounts) {
  EXPECT_EQ(GetCordstatMeanInterval(), 50000);
  CordRep* rep = NewFlatCopy("sampled bytes");
  CordstatInfo* parent = CordstatInfo::TrackCord(rep, CordstatMethod::kConstructorString);
  parent->Lock(CordstatMethod::kAppendString);
  parent->Unlock();
  CordstatInfo* child = CordstatInfo::TrackCord(rep, CordstatMethod::kConstructorCord, parent);
  // Three holders, the test and two records, at 2 each.
  EXPECT_EQ(rep->refcount.load(), 6) << "each record holds the root";
  EXPECT_EQ(child->parent_method(), CordstatMethod::kConstructorString);
  EXPECT_GT(parent->GetStack().size(), 0u);
  EXPECT_EQ(child->GetParentStack().size(), parent->GetStack().size());
  EXPECT_EQ(child->update_count(CordstatMethod::kConstructorString), 1);
  // The child starts with the parent's counts, one for its creation and one for the Lock call
  // above, and then adds its own creation. The parent's counts stay as they were.
  EXPECT_EQ(child->update_count(CordstatMethod::kAppendString), 1);
  EXPECT_EQ(child->update_count(CordstatMethod::kConstructorCord), 1);
  EXPECT_EQ(parent->update_count(CordstatMethod::kConstructorCord), 0);
  {
    CordstatSnapshot snapshot;
    std::vector<const CordstatInfo*> records = Records(snapshot);
    EXPECT_NE(std::find(records.begin(), records.end(), parent), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), child), records.end());
  }
  CordRep* held = child->RefCordRep();
  EXPECT_EQ(held, rep);
  CordRep::Unref(held);
  child->Lock(CordstatMethod::kClear);
  // Drops the child's reference early; RefCordRep must then return null.
  child->SetCordRep(nullptr);
  child->Unlock();
  EXPECT_EQ(child->RefCordRep(), nullptr);
  child->Untrack();
  parent->Untrack();
  // No snapshot exists at this point, so both records were deleted at once and only the test's
  // reference is left.
  EXPECT_EQ(rep->refcount.load(), 2);
  CordRep::Unref(rep);
}

TEST(Cordstat, SnapshotsDelayDeletion) {
  CordRep* rep = NewFlatCopy("x");
  CordstatInfo* info = CordstatInfo::TrackCord(rep, CordstatMethod::kSubcord);
  {
    CordstatSnapshot older;
    EXPECT_FALSE(info->SafeToDelete());
    // On the heap, because Delete below frees it while the older snapshot lives on.
    auto* newer = new CordstatSnapshot;
    info->Untrack();
    // Unlinked from the list, but kept (with its root) for the snapshots.
    EXPECT_EQ(rep->refcount.load(), 4);
    std::vector<const CordstatHandle*> queued = CordstatHandle::DiagnosticsGetDeleteQueue();
    // The queue is shared by the whole process, so this count relies on other tests leaving it
    // empty.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], info);
    // The queue is older, newer, info. Removing the middle entry only links info to the older
    // snapshot, whose end at the closing brace frees the record.
    CordstatHandle::Delete(newer);
    EXPECT_EQ(rep->refcount.load(), 4) << "the older snapshot still holds it";
  }
  EXPECT_TRUE(CordstatHandle::DiagnosticsGetDeleteQueue().empty());
  EXPECT_EQ(rep->refcount.load(), 2);
  CordRep::Unref(rep);
}

}  // namespace
}  // namespace keel::cord_internal
