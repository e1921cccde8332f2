// Synchronisation and cord flags. The mutex performs no deadlock detection
// or invariant checking, so the two synch flags drive nothing.
#include <cstdint>

#include "keel/cord/internal/cordstat_info.h"
#include "keel/flags/catalogue/catalogue.h"
#include "keel/flags/catalogue/env_defaults.h"

namespace {

// Passed to the flag macro as the defining file, in place of this file's own path.
constexpr char kKeelFlagsFile[] = "third_party/keel/vandrel/keel_flags.cc";

// An update callback gets no arguments, so it fetches the new value from the flag itself and
// forwards it to the cord sampler.
void UpdateCordstatMeanInterval() {
  keel::cord_internal::SetCordstatMeanInterval(keel::GetFlag(FLAGS_cordstat_mean_interval));
}

}  // namespace

KEEL_FLAG_IN_FILE(kKeelFlagsFile, bool, synch_check_invariants, false,
                  "Check invariants set with Mutex::EnableInvariantDebugging()");
// The default is a function call, not a constant, so it can differ between processes with the
// environment.
KEEL_FLAG_IN_FILE(kKeelFlagsFile, int32_t, synch_deadlock_detection,
                  keel::flags_internal::SynchDeadlockDetectionDefault(),
                  "0 and opt mode: no deadlock reporting; 1: report potential deadlocks (dbg "
                  "mode only); 2: die on potential deadlock (dbg mode only)");
// Without the callback, a new value would be stored in the flag but not handed to the sampler from
// here.
KEEL_FLAG_IN_FILE(kKeelFlagsFile, int32_t, cordstat_mean_interval, 50000,
                  "Sample 1 in every N Cords on average. Set to 0 to disable.")
    .OnUpdate(UpdateCordstatMeanInterval);
// This flag and the next have no callback, so a change matters only to code that reads the flag
// itself.
KEEL_FLAG_IN_FILE(kKeelFlagsFile, int32_t, copy_sharing_threshold, 512,
                  "Deprecated: copies between cords below this size copy the bytes instead of "
                  "sharing blocks.");
KEEL_FLAG_IN_FILE(kKeelFlagsFile, bool, cord_steals_from_rvalue_strings, false,
                  "Whether a cord built from a string it may take over embeds that string as "
                  "one external chunk instead of copying it into flat chunks.");
// Retired flags take no file name here, and SaveState gives null for them.
KEEL_RETIRED_FLAG(bool, cord_enable_btree, false, "retired");
KEEL_RETIRED_FLAG(bool, cord_enable_ring_buffer, false, "retired");
KEEL_FLAG_IN_FILE(kKeelFlagsFile, bool, cord_shallow_subcords, false,
                  "Enable shallow subcords for ring buffers");
