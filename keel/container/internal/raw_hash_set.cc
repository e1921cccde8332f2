/*
 * Performs the table operations that can be done without knowing the element type: freeing one
 * slot's control byte, purging tombstones in place and emptying the array. They work on the
 * CommonFields header and call back through PolicyFunctions, with `set` as the owning table, to
 * hash or move an element or to free the block. Each leaves size, growth-left and control bytes in
 * agreement.
 */
#include "keel/container/internal/raw_hash_set.h"

namespace keel::container_internal {

// Shared by tables of capacity 0: growth-left 0 makes the first insertion allocate, and the
// sentinel stops iteration at once.
alignas(16) const ctrl_t kEmptyGroup[32] = {
    0,      0,      0,      0,      0,      0,         0,      0,      0,      0,      0,
    0,      0,      0,      0,      0,      kSentinel, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
    kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,    kEmpty, kEmpty, kEmpty, kEmpty};

void EraseMetaOnly(CommonFields& common, const ctrl_t* it, size_t slot_size) {
  (void)slot_size;
  common.decrement_size();
  const ctrl_t* ctrl = common.control();
  size_t index = static_cast<size_t>(it - ctrl);
  // The unsigned wrap is intended: index 3 at capacity 31 gives 19, the group ending just before
  // index 3.
  size_t index_before = (index - kGroupWidth) & common.capacity();
  BitMask empty_after = Group(it).MaskEmpty();
  BitMask empty_before = Group(ctrl + index_before).MaskEmpty();
  // If no 16-byte window around the slot was ever all full, no probe
  // sequence passed over it, and it may become EMPTY again.
  bool was_never_full = empty_before && empty_after &&
                        empty_after.TrailingZeros() + empty_before.LeadingZeros() < kGroupWidth;
  SetCtrl(common, index, was_never_full ? kEmpty : kDeleted);
  if (was_never_full) common.set_growth_left(common.growth_left() + 1);
}

void DropDeletesWithoutResize(CommonFields& common, const PolicyFunctions& policy, void* set,
                              void* tmp_space) {
  ctrl_t* ctrl = common.control();
  const size_t capacity = common.capacity();
  for (ctrl_t* pos = ctrl; pos < ctrl + capacity; pos += kGroupWidth) {
    Group(pos).ConvertSpecialToEmptyAndFullToDeleted(pos);
  }
  // The group-wise conversion also turned the sentinel into EMPTY and left the mirror bytes
  // outdated, so both are rewritten before any probe.
  std::memcpy(ctrl + capacity + 1, ctrl, kNumClonedBytes);
  ctrl[capacity] = kSentinel;

  const size_t slot_size = policy.slot_size;
  char* slots = static_cast<char*>(common.slots());
  for (size_t i = 0; i != capacity; ++i) {
    // Only the former FULL slots are DELETED now.
    if (!IsDeleted(ctrl[i])) continue;
    char* slot = slots + i * slot_size;
    size_t hash = policy.hash_slot(set, slot);
    // Slot i is itself DELETED now, so the search can return i.
    size_t new_i = find_first_non_full(common, hash).offset;
    size_t probe_start = probe(common, hash).offset();
    // Staying within its first probe group keeps the element where it is.
    if ((((i - probe_start) ^ (new_i - probe_start)) & capacity) < kGroupWidth) {
      SetCtrl(common, i, H2(hash));
      continue;
    }
    char* new_slot = slots + new_i * slot_size;
    if (IsEmpty(ctrl[new_i])) {
      SetCtrl(common, new_i, H2(hash));
      policy.transfer(set, new_slot, slot);
      SetCtrl(common, i, kEmpty);
    } else {
      // The target holds an element not placed yet: swap and redo i.
      SetCtrl(common, new_i, H2(hash));
      policy.transfer(set, tmp_space, slot);
      policy.transfer(set, slot, new_slot);
      policy.transfer(set, new_slot, tmp_space);
      // At i = 0 this wraps, and the loop's ++i brings it back to 0.
      --i;
    }
  }
  common.set_growth_left(CapacityToGrowth(capacity) - common.size());
}

void ClearBackingArray(CommonFields& common, const PolicyFunctions& policy, void* set, bool reuse) {
  common.set_size(0);
  if (reuse) {
    ResetCtrl(common);
    common.set_growth_left(CapacityToGrowth(common.capacity()));
  } else {
    // dealloc derives the block size from the capacity, so the header is reset afterwards.
    policy.dealloc(set, common);
    common.set_control(EmptyGroup());
    common.set_slots(nullptr);
    common.set_capacity(0);
  }
}

}  // namespace keel::container_internal
