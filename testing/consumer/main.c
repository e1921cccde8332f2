/* A C host of both installed libraries: includes the public headers, links
 * both libraries and calls real exports of each.
 *
 * dravolk: records through the fallback recorder (an empty registry folder,
 * so the batch is printed, not uploaded) with the event codes' C names, and
 * reads the batch back. sentrel: starts the crash handler program, which the
 * library finds beside itself in the installed prefix, asks it for a report
 * without a crash and reads the database's counts.
 *
 * Run with XDG_DATA_HOME, XDG_RUNTIME_DIR and DRAVOLK_REGISTRY_ROOT naming
 * one private folder, and SENTREL_CRASH_UPLOAD_URL a loopback port where
 * nothing listens. Exit status 0 when every check holds; each failure is
 * printed to standard error. */
#include <dravolk/dravolk.h>
#include <dravolk/event_codes.h>
#include <sentrel/sentrel.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

static void UseDravolk(void) {
  char batch[1 << 16];
  char wanted[64];
  int64_t duration;

  Check(morvane_recorder_log_source() == DRAVOLK_LOG_SOURCE_MORVANE_RECORDER,
        "morvane_recorder_log_source is not MORVANE_RECORDER");
  set_os_invariants("Linux", "consumer");
  Check(get_session_invariants(NULL, 0) > 0, "get_session_invariants reports no invariants");
  add_instant_event_with_descriptor(DRAVOLK_EVENT_MRVS_INSTALL_GAME_DROPPED, 3);
  increment_histogram_metric(DRAVOLK_EVENT_EMULATOR_MAIN_PROCESS_CPU_USAGE, 60);
  duration = start_duration_event(DRAVOLK_EVENT_INSTALLER_INSTALL_MORVANE_STARTED);
  Check(end_duration_event(duration), "end_duration_event did not know its handle");
  Check(!end_duration_event(duration), "end_duration_event ended a handle twice");
  shutdown_recorder();

  get_last_batch_debug_string(batch, sizeof(batch));
  snprintf(wanted, sizeof(wanted), "event_code: %d", DRAVOLK_EVENT_MRVS_INSTALL_GAME_DROPPED);
  Check(strstr(batch, wanted) != NULL, "the batch lacks the instant event");
  snprintf(wanted, sizeof(wanted), "event_code: %d", DRAVOLK_EVENT_EMULATOR_MAIN_PROCESS_CPU_USAGE);
  Check(strstr(batch, wanted) != NULL, "the batch lacks the histogram");
  snprintf(wanted, sizeof(wanted), "event_code: %d", DRAVOLK_EVENT_RECORDER_SHUTDOWN);
  Check(strstr(batch, wanted) != NULL, "the batch lacks the recorder's shutdown event");
}

static void UseSentrel(void) {
  char pipe_name[261] = "not written";
  char client_id[64] = "";
  int32_t pending = -1, uploaded = -1, skipped = -1;

  /* Before any registration the pipe name is empty. */
  get_ipc_pipe_name(pipe_name, sizeof(pipe_name));
  Check(pipe_name[0] == '\0', "get_ipc_pipe_name before registration is not empty");

  /* A handler without a database: dump_status fails, and its log line
   * names where the error was made. */
  Check(!attach_existing_crash_handler_with_version("crashkit_1_NOSUCHPIPE", "ConsumerTest",
                                                    SENTREL_VERSION),
        "attaching to a pipe nobody serves succeeded");
  Check(!dump_status(&pending, &uploaded, &skipped), "dump_status without a database succeeded");

  if (!register_crash_handler_with_version("ConsumerTest", SENTREL_VERSION)) {
    Check(0, "register_crash_handler_with_version failed (is crashkit_handler installed?)");
    return;
  }
  get_ipc_pipe_name(pipe_name, sizeof(pipe_name));
  Check(pipe_name[0] != '\0', "get_ipc_pipe_name after registration is empty");
  get_client_id(client_id, sizeof(client_id));
  Check(strlen(client_id) == 36, "get_client_id is not a UUID text");
  update_annotation("consumer", "installed");
  send_simulated_crash_report();
  /* The handler tries to upload the report at once (to a loopback port
   * nobody serves); the report is pending again once that failed. */
  for (int tries = 0; tries < 200; ++tries) {
    Check(dump_status(&pending, &uploaded, &skipped), "dump_status failed");
    if (pending == 1) break;
    nanosleep(&(struct timespec){.tv_nsec = 50 * 1000 * 1000}, NULL);
  }
  Check(pending == 1 && uploaded == 0 && skipped == 0,
        "dump_status does not count the one simulated report as pending");
}

int main(void) {
  Check(strcmp(DRAVOLK_VERSION, EXPECTED_VERSION) == 0, "DRAVOLK_VERSION is not the package's");
  Check(strcmp(SENTREL_VERSION, EXPECTED_VERSION) == 0, "SENTREL_VERSION is not the package's");
  UseDravolk();
  UseSentrel();
  return failures == 0 ? 0 : 1;
}
