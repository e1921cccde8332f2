// The base library's flags. Each is defined, with its default and update
// callback, by a static initialiser in this folder under the name of the
// file that owns its meaning (logging, synchronisation and cords, tables,
// command-line parsing, process settings; the message runtime's flags are
// in tessera/flags/). Linking the catalogue applies every default to the
// settings it drives while the library loads: the log thresholds and
// prefix, table and cord sampling, the status stack-trace switch.
#ifndef KEEL_FLAGS_CATALOGUE_CATALOGUE_H_
#define KEEL_FLAGS_CATALOGUE_CATALOGUE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "keel/flags/flag.h"

// Logging.
KEEL_DECLARE_FLAG(bool, logtostderr);
KEEL_DECLARE_FLAG(bool, alsologtostderr);
KEEL_DECLARE_FLAG(int32_t, stderrthreshold);
KEEL_DECLARE_FLAG(int32_t, minloglevel);
KEEL_DECLARE_FLAG(int32_t, logbuflevel);
KEEL_DECLARE_FLAG(bool, threaded_logging);
KEEL_DECLARE_FLAG(std::string, log_backtrace_at);
KEEL_DECLARE_FLAG(bool, log_prefix);
KEEL_DECLARE_FLAG(int32_t, v);
KEEL_DECLARE_FLAG(std::string, vmodule);
KEEL_DECLARE_FLAG(std::string, log_dir);
KEEL_DECLARE_FLAG(std::string, log_link);

// Synchronisation and cords.
KEEL_DECLARE_FLAG(bool, synch_check_invariants);
KEEL_DECLARE_FLAG(int32_t, synch_deadlock_detection);
KEEL_DECLARE_FLAG(int32_t, cordstat_mean_interval);
KEEL_DECLARE_FLAG(int32_t, copy_sharing_threshold);
KEEL_DECLARE_FLAG(bool, cord_steals_from_rvalue_strings);
KEEL_DECLARE_FLAG(bool, cord_shallow_subcords);

// Table sampling.
KEEL_DECLARE_FLAG(bool, tablestat_sample_enabled);
KEEL_DECLARE_FLAG(int32_t, tablestat_sample_parameter);
KEEL_DECLARE_FLAG(int32_t, tablestat_max_samples);

// Command-line parsing; nothing processes them.
KEEL_DECLARE_FLAG(std::vector<std::string>, flagfile);
KEEL_DECLARE_FLAG(std::vector<std::string>, fromenv);
KEEL_DECLARE_FLAG(std::vector<std::string>, tryfromenv);
KEEL_DECLARE_FLAG(std::vector<std::string>, undefok);

// Process and diagnostics settings of the base layer.
KEEL_DECLARE_FLAG(std::string, mlock_style);
KEEL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);
KEEL_DECLARE_FLAG(std::string, chroot);
KEEL_DECLARE_FLAG(bool, silent_init);
KEEL_DECLARE_FLAG(bool, tracer_debug_refcounts);
KEEL_DECLARE_FLAG(bool, rpc_add_ktrace_annotations);
KEEL_DECLARE_FLAG(bool, rpc_add_ktrace_clear_once);
KEEL_DECLARE_FLAG(bool, rpc_add_ktrace_set_once);
KEEL_DECLARE_FLAG(std::string, procfs_prefix);
KEEL_DECLARE_FLAG(bool, ret_check_abort_on_failure);
KEEL_DECLARE_FLAG(bool, util_status_save_stack_trace);

#endif  // KEEL_FLAGS_CATALOGUE_CATALOGUE_H_
