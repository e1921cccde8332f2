// Process and diagnostics flags of the base layer. Most describe start-up
// work that this library never does and drive nothing;
// util_status_save_stack_trace drives the status stack-trace switch.
#include <cstdint>
#include <string>

#include "keel/flags/catalogue/catalogue.h"
#include "keel/status/status.h"

namespace {

// The one callback in this file: it copies the flag's current value into the status library's
// switch, in both directions, so storing false turns stack traces off again.
void UpdateStatusSaveStackTrace() {
  keel::status_internal::SetStatusStackTraceEnabled(
      keel::GetFlag(FLAGS_util_status_save_stack_trace));
}

}  // namespace

// The defining files are given as literals because these flags are filed under several different
// names. From here down to ret_check_abort_on_failure no callback is attached, so storing a value
// changes nothing but the flag.
KEEL_FLAG_IN_FILE("base/mlock_flags.cc", std::string, mlock_style, "",
                  "How to lock memory: 'none', 'startup', 'all', 'executable-all', "
                  "'executable-hot' or 'executable'.");
// The default of 0 falls under "not positive", so it stands for unlimited.
KEEL_FLAG_IN_FILE("base/resource.cc", int32_t, virtual_memory_limit_mb, 0,
                  "Largest virtual memory size in MB; not positive means unlimited.");
KEEL_FLAG_IN_FILE("base/init_vandrel_flags.cc", std::string, chroot, "",
                  "Directory to change root to when running as root.");
KEEL_FLAG_IN_FILE("base/init_vandrel_flags.cc", bool, silent_init, false,
                  "No log message on initialization");
KEEL_FLAG_IN_FILE("base/tracer.cc", bool, tracer_debug_refcounts, false,
                  "Keep the call stack of every reference taken to a tracer, for debugging.");
// This flag and the next two report the same defining file; keep the three strings identical when
// changing one.
KEEL_FLAG_IN_FILE("base/tracecontext-ktrace.cc", bool, rpc_add_ktrace_annotations, false,
                  "Make extra system calls when sending and receiving messages so that ktrace "
                  "can easily get timestamps for message activity. Put each new hash/name into "
                  "stderr once.");
// The only flag in this file that defaults to true; its counterpart rpc_add_ktrace_set_once
// defaults to false.
KEEL_FLAG_IN_FILE("base/tracecontext-ktrace.cc", bool, rpc_add_ktrace_clear_once, true,
                  "Clear all new hash/name bits.");
KEEL_FLAG_IN_FILE("base/tracecontext-ktrace.cc", bool, rpc_add_ktrace_set_once, false,
                  "Set all new hash/name bits.");
KEEL_FLAG_IN_FILE("base/proc_maps.cc", std::string, procfs_prefix, "",
                  "string to prepend to /proc filenames opened via OpenProcFile");
KEEL_FLAG_IN_FILE("util/task/contrib/status_macros/ret_check.cc", bool, ret_check_abort_on_failure,
                  false,
                  "Forces RET_CHECK* macros to behave like CHECK and crash the process on "
                  "failure.  It can be useful in some test cases, but not recommended in "
                  "production.");
// The callback is what links this flag to the switch; without it, a new value would be stored but
// not passed on from here.
KEEL_FLAG_IN_FILE("util/task/status.cc", bool, util_status_save_stack_trace, false,
                  "Save the full stack trace of the point where an error status is made, and "
                  "show it in the status text.")
    .OnUpdate(UpdateStatusSaveStackTrace);
