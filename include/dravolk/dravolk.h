/* The exports of libdravolk.so, the morvane event recorder.
 *
 * The library keeps one recorder per process. initialize_recorder creates
 * it with the upload transport for a log source; any other call made
 * before creates a fallback recorder instead, whose log source comes from
 * the registry value LogSource (doc/registry_store.md) and which, without
 * one, prints every batch to standard output. The recorder queues what the
 * calls report and cuts it into one record batch every 60 seconds, when a
 * session starts, when the experiment token changes or is cleared, and at
 * shutdown. The recorder lives until the process ends, unless
 * overwrite_recorder replaces it.
 *
 * Arguments: events, descriptors, metric numbers, values, steps, durations
 * and handles are signed 64-bit integers, accepted whatever their value.
 * Texts are NUL-terminated UTF-8 (bytes are kept as given); a null text is
 * the empty text. A serialized message is a pointer and a byte count: a
 * negative count, or a null pointer with a positive count, is bytes that do
 * not parse, and a count of 0 is an empty message (the pointer is not
 * read). No call throws, crashes on such arguments or reports an error code
 * other than its stated result; failures are logged (to standard error)
 * with an ERROR line.
 *
 * Threads: every call may come from any thread at any time. Recording
 * calls only queue; the calls that export at once (set_experiment_token
 * with a new token, clear_experiment_token, start_new_session and its
 * variant, shutdown_recorder) block until the transport has taken the
 * batch; with the upload transport, until its upload ends: at most
 * DRAVOLK_REQUEST_DEADLINE_MS, and for shutdown_recorder at most
 * DRAVOLK_SHUTDOWN_WAIT_MS. No call waits for an upload of another call.
 * The library's threads: the recorder's flush thread, and the upload's
 * network threads, which start with an upload and end when idle.
 *
 * Settings (environment variables, read when they are needed; a bad value
 * is ignored with a WARNING or ERROR line; doc/settings.md has them all):
 *   DRAVOLK_UPLOAD_HOST          host[:port] of the log-collection service
 *                                (default log.morvane.example)
 *   DRAVOLK_CA_FILE              PEM file of CA certificates trusted besides
 *                                the system's (Linux)
 *   DRAVOLK_REGISTRY_ROOT        the registry store's folder (Linux; default
 *                                /etc/morvane/registry)
 *   DRAVOLK_REQUEST_DEADLINE_MS  the longest one upload request may take,
 *                                from its start to its reply (default
 *                                300000, 5 minutes; 1 to 2147483647)
 *   DRAVOLK_SHUTDOWN_WAIT_MS     how long shutdown_recorder waits for the
 *                                network (default 10000; 0 to 2147483647)
 */
#ifndef DRAVOLK_DRAVOLK_H_
#define DRAVOLK_DRAVOLK_H_

#include <stdbool.h>
#include <stdint.h>

/* The version of the library this header belongs to, "MAJOR.MINOR.PATCH"
 * (the version of its CMake and pkg-config packages). The event codes'
 * names are in dravolk/event_codes.h. */
#define DRAVOLK_VERSION "0.1.0"

#if defined(__GNUC__)
#define DRAVOLK_EXPORT __attribute__((visibility("default")))
#else
#define DRAVOLK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Recorder life and access ---- */

/* Creates the recorder with the upload transport for log_source (1518,
 * 1649 or 2003) and the serialized MorvaneClientInfo record. True when it
 * was created. False, with an ERROR line, when a recorder already exists
 * (any earlier call creates one; it then counts event 7), when the record
 * does not parse, or for another log source; no recorder is created then. */
DRAVOLK_EXPORT bool initialize_recorder(int32_t log_source, const void* client_info, int32_t size);

/* Installs an upload transport for log_source in the recorder (creating a
 * fallback recorder first when none exists), replacing its transport and
 * any OAuth token that transport kept. For another log source: an ERROR
 * line, no change, and no recorder is created. `ignored` is not read. */
DRAVOLK_EXPORT void initialize_mirrox_transport(int64_t ignored, int32_t log_source);

/* Replaces the published recorder with `recorder` (null included; the next
 * call then creates a new fallback recorder). A replaced recorder that the
 * library made is released: once the calls that were using it have
 * returned, it exports everything it holds and shuts down as
 * shutdown_recorder does, on a thread of its own, and its threads,
 * connections and memory go; a pointer to it is then no recorder any more.
 * Any other pointer stays the caller's. Only a pointer to a recorder of this
 * library is usable: the calls that need the library's own recorder
 * (set_oauth_token, clear_experiment_token, get_last_batch_debug_string) do
 * nothing, with one ERROR line, for any other pointer. Always true. */
DRAVOLK_EXPORT bool overwrite_recorder(void* recorder);

/* Counts the records still queued (event 5) and the durations still open
 * (event 4), records event 2, and the first time also stops the 60-second
 * flushing and exports everything at once, on the calling thread; that
 * last batch also counts what the per-event limit dropped from it (event
 * 3), and its upload goes on, set after set, until every stored event is
 * delivered. With the upload transport the first call waits for the
 * network at most DRAVOLK_SHUTDOWN_WAIT_MS (10 seconds unless set) in all,
 * an upload the flushing has in flight, other threads' uploads in flight
 * and the last exports of recorders that overwrite_recorder replaced
 * included; when that time runs out it cancels what is in flight (another
 * thread's call waiting on an upload then returns), logs one WARNING line
 * with the number of events (one per batch) not delivered, and returns.
 * Afterwards no thread and no socket of the library's is left. Events not
 * delivered stay in memory: they are lost when
 * the process exits, and so is everything still queued when the process
 * exits without this call. Later calls only count; what is recorded
 * afterwards leaves only with a token change, a token clear or a new
 * session. */
DRAVOLK_EXPORT void shutdown_recorder(void);

/* Exports what is queued, then starts a new session (a new id and start
 * time) with the current invariants. */
DRAVOLK_EXPORT void start_new_session(void);
/* The same with the serialized SessionInvariants in place of the current
 * ones. False (an ERROR line) when they do not parse; the new session then
 * starts with the current invariants. */
DRAVOLK_EXPORT bool start_new_session_overwrite_invariants(const void* data, int32_t size);

/* The log source of the recorder, 1518; creates no recorder. */
DRAVOLK_EXPORT int32_t morvane_recorder_log_source(void);
/* The same function under a second name. */
DRAVOLK_EXPORT int32_t morvane_emulator_windows_log_source(void);

/* Gives the installed upload transport the OAuth token for its later
 * uploads. Nothing happens while another transport (the debug transport)
 * is installed; a transport installed later starts without a token. */
DRAVOLK_EXPORT void set_oauth_token(const char* token);
/* Sends the device cookie (present, also when empty) with every later
 * export. Exports nothing now. */
DRAVOLK_EXPORT void set_dorrick_cookie(const char* cookie);
/* Sets the experiment token to the `length` bytes at `token` (NUL bytes
 * included; with length 0 the empty token). A token different from the
 * current one (or the first) exports what is queued at once, under the
 * old token, before it is stored. A negative length, or a null token with a
 * positive length, changes nothing (an ERROR line). */
DRAVOLK_EXPORT void set_experiment_token(const char* token, int32_t length);
/* When a token is set: exports what is queued at once, then removes it. */
DRAVOLK_EXPORT void clear_experiment_token(void);

/* Copies the text of the last batch cut (empty before the first) into
 * buffer, cut to size - 1 bytes and NUL-terminated. Nothing is written when
 * size is 0 or less, or buffer is null. */
DRAVOLK_EXPORT void get_last_batch_debug_string(char* buffer, int32_t size);

/* The serialized size of the current session invariants. When buffer is
 * not null and size is at least that, the invariants are written to it.
 * Call once with a null buffer to learn the size, then with a buffer of
 * that size. */
DRAVOLK_EXPORT int64_t get_session_invariants(void* buffer, int64_t size);
/* Merges the serialized SessionInvariants into the current ones (set fields
 * overwrite; a list of static flags replaces the current list). False (an
 * ERROR line, nothing merged) when they do not parse. */
DRAVOLK_EXPORT bool merge_session_invariants(const void* data, int32_t size);

/* ---- Events, durations, counters ---- */

/* An instant event at the current time; with a descriptor, a metric value,
 * serialized RecordDetails, or package details. Details that do not parse
 * are dropped silently and the event is recorded without them. A package
 * version string may be null (present and empty then). */
DRAVOLK_EXPORT void add_instant_event(int64_t event);
DRAVOLK_EXPORT void add_instant_event_with_descriptor(int64_t event, int64_t descriptor);
DRAVOLK_EXPORT void add_instant_event_with_metric(int64_t event, int64_t metric_value);
DRAVOLK_EXPORT void add_instant_event_with_serialized_details(int64_t event, const void* data,
                                                              int32_t size);
DRAVOLK_EXPORT void add_instant_event_with_descriptor_and_serialized_details(int64_t event,
                                                                             int64_t descriptor,
                                                                             const void* data,
                                                                             int32_t size);
DRAVOLK_EXPORT void add_instant_event_with_metric_and_serialized_details(int64_t event,
                                                                         int64_t metric_value,
                                                                         const void* data,
                                                                         int32_t size);
DRAVOLK_EXPORT void add_instant_event_with_package_name(int64_t event, const char* package_name);
DRAVOLK_EXPORT void add_instant_event_with_package_details(int64_t event, const char* package_name,
                                                           const char* version_string,
                                                           int32_t version_code);
DRAVOLK_EXPORT void add_instant_event_with_descriptor_and_package_name(int64_t event,
                                                                       int64_t descriptor,
                                                                       const char* package_name);
DRAVOLK_EXPORT void add_instant_event_with_descriptor_and_package_details(
    int64_t event, int64_t descriptor, const char* package_name, const char* version_string,
    int32_t version_code);
DRAVOLK_EXPORT void add_instant_event_with_metric_and_package_name(int64_t event,
                                                                   int64_t metric_value,
                                                                   const char* package_name);
DRAVOLK_EXPORT void add_instant_event_with_metric_and_package_details(int64_t event,
                                                                      int64_t metric_value,
                                                                      const char* package_name,
                                                                      const char* version_string,
                                                                      int32_t version_code);

/* Starts a duration of `event`; the handle (0, 1, 2, ... over the
 * recorder's life) ends or cancels it. -1 when no recorder could be made. */
DRAVOLK_EXPORT int64_t start_duration_event(int64_t event);
/* Ends the duration: an elapsed record, or, for an event whose values are
 * counted into buckets, a count of its microseconds in that histogram. True
 * when the handle was open. */
DRAVOLK_EXPORT bool end_duration_event(int64_t handle);
/* Forgets the duration; true when the handle was open. */
DRAVOLK_EXPORT bool cancel_duration_event(int64_t handle);
/* A finished duration of duration_ms milliseconds ending now (a negative
 * one is recorded with length 0). */
DRAVOLK_EXPORT void add_duration_event(int64_t event, int64_t duration_ms);

/* Adds 1 (or step) to the batch's counter of event, or of (event,
 * descriptor). */
DRAVOLK_EXPORT void increment_high_frequency_event(int64_t event);
DRAVOLK_EXPORT void increment_high_frequency_event_step(int64_t event, int64_t step);
DRAVOLK_EXPORT void increment_high_frequency_descriptor_event(int64_t event, int64_t descriptor);
DRAVOLK_EXPORT void increment_high_frequency_descriptor_event_step(int64_t event,
                                                                   int64_t descriptor,
                                                                   int64_t step);

/* ---- Histogram and summarized metrics ---- */

/* Counts value in the buckets of metric (10001, 10005, 10006 and 10008
 * have buckets); values of other metrics and negative values are dropped.
 * Details as for the instant events. */
DRAVOLK_EXPORT void increment_histogram_metric(int64_t metric, int64_t value);
DRAVOLK_EXPORT void increment_histogram_metric_with_serialized_details(int64_t metric,
                                                                       int64_t value,
                                                                       const void* data,
                                                                       int32_t size);
DRAVOLK_EXPORT void increment_histogram_metric_with_package_name(int64_t metric, int64_t value,
                                                                 const char* package_name);
DRAVOLK_EXPORT void increment_histogram_metric_with_package_details(int64_t metric, int64_t value,
                                                                    const char* package_name,
                                                                    const char* version_string,
                                                                    int32_t version_code);
/* Adds value to the summary of metric (count, mean, variance, quantiles). */
DRAVOLK_EXPORT void increment_summarized_metric(int64_t metric, int64_t value);
DRAVOLK_EXPORT void increment_summarized_metric_with_serialized_details(int64_t metric,
                                                                        int64_t value,
                                                                        const void* data,
                                                                        int32_t size);
/* Merges the statistics carried in the serialized RecordDetails (its field
 * statistics with num_values, mean, scaled_variance and kll_sketch) into
 * the summary of metric, keyed by the rest of the details. False, with an
 * ERROR line, when the bytes do not parse, a field is missing, or the
 * statistics are refused; nothing recorded before is lost then. */
DRAVOLK_EXPORT bool merge_summarized_metric(int64_t metric, const void* data, int32_t size);

/* ---- Session invariants ---- */

/* Each merges one part of the machine description into the current
 * session's invariants: the fields named by the arguments are set, others
 * keep their values. The three type names are value names of the record
 * schema's enums, matched exactly ("1394" also gives TYPE_1394); an
 * unknown name gives 0. */
DRAVOLK_EXPORT void set_os_invariants(const char* os_version, const char* os_build);
DRAVOLK_EXPORT void set_release_invariants(const char* app_version);
DRAVOLK_EXPORT void set_cpu_invariants(const char* manufacturer, const char* version, int32_t cores,
                                       int32_t logical_processors, int32_t thread_count);
DRAVOLK_EXPORT void set_gpu_invariants(const char* name, int64_t adapter_ram_bytes,
                                       const char* driver_version);
DRAVOLK_EXPORT void set_disk_invariants(const char* interface_type, int64_t disk_size_bytes);
DRAVOLK_EXPORT void set_memory_invariants(int64_t memory_size_bytes, int32_t clock_speed,
                                          const char* part_number);
DRAVOLK_EXPORT void set_locale_invariants(const char* country_code, const char* language_code);
DRAVOLK_EXPORT void set_hypervisor_invariants(const char* hypervisor_type, const char* version);
DRAVOLK_EXPORT void set_graphics_invariants(const char* backend_api_type);
DRAVOLK_EXPORT void set_motherboard_invariants(const char* manufacturer, const char* product);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLK_DRAVOLK_H_ */
