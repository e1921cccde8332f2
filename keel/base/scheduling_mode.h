// Whether a lock or once-flag marks its holder's rescheduling-disabled
// depth (kernel-only) or not (cooperative).
#ifndef KEEL_BASE_SCHEDULING_MODE_H_
#define KEEL_BASE_SCHEDULING_MODE_H_

namespace keel::base_internal {

enum SchedulingMode {
  SCHEDULE_KERNEL_ONLY = 0,
  SCHEDULE_COOPERATIVE_AND_KERNEL = 1,
};

}  // namespace keel::base_internal

#endif  // KEEL_BASE_SCHEDULING_MODE_H_
