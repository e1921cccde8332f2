/* The public headers in a strict C99 program, the code lists used as a C
 * host uses them: a lookup from number to name (whose switch only compiles
 * when no two codes share a number), and the versions.
 * Exit status 0 when every check holds; each failure is printed. */
#include <dravolk/dravolk.h>
#include <dravolk/event_codes.h>
#include <sentrel/sentrel.h>
#include <stdio.h>
#include <string.h>

/* The enumerator and its list entry name the same number (a negative array
 * size otherwise). */
#define CHECK_EVENT(name, number, kind) \
  typedef char check_event_##name[(DRAVOLK_EVENT_##name == (number)) ? 1 : -1];
#define CHECK_LOG_SOURCE(name, number) \
  typedef char check_log_source_##name[(DRAVOLK_LOG_SOURCE_##name == (number)) ? 1 : -1];
DRAVOLK_EVENT_CODE_LIST(CHECK_EVENT)
DRAVOLK_LOG_SOURCE_LIST(CHECK_LOG_SOURCE)

#define NAME_CASE(name, number, kind) \
  case number:                        \
    return #name;
static const char* EventName(int64_t code) {
  switch (code) { DRAVOLK_EVENT_CODE_LIST(NAME_CASE) }
  return NULL;
}

#define KIND_CASE(name, number, kind) \
  case number:                        \
    return kind;
static dravolk_event_kind EventKind(int64_t code) {
  switch (code) { DRAVOLK_EVENT_CODE_LIST(KIND_CASE) }
  return DRAVOLK_KIND_PLAIN;
}

#define COUNT(name, number, kind) +1
#define LOG_SOURCE_NAME_CASE(name, number) \
  case number:                             \
    return #name;
static const char* LogSourceName(int32_t source) {
  switch (source) { DRAVOLK_LOG_SOURCE_LIST(LOG_SOURCE_NAME_CASE) }
  return NULL;
}

static int failures = 0;

static void ExpectName(const char* got, const char* want, long long number) {
  if ((got == NULL) != (want == NULL) || (got != NULL && strcmp(got, want) != 0)) {
    fprintf(stderr, "%lld: name %s, expected %s\n", number, got ? got : "(none)",
            want ? want : "(none)");
    ++failures;
  }
}

int main(void) {
  const dravolk_event_code recorder_created = DRAVOLK_EVENT_RECORDER_INSTANCE_CREATED;
  const int64_t as_export_argument = DRAVOLK_EVENT_EMULATOR_FPS;
  ExpectName(EventName(recorder_created), "RECORDER_INSTANCE_CREATED", 1);
  ExpectName(EventName(as_export_argument), "EMULATOR_FPS", as_export_argument);
  ExpectName(EventName(7), "RECORDER_INITIALIZED_TWICE", 7);
  ExpectName(EventName(30053), "MRVS_INSTALL_GAME_DROPPED", 30053);
  ExpectName(EventName(50002), NULL, 50002); /* reserved */
  ExpectName(EventName(123456), NULL, 123456);
  ExpectName(LogSourceName(DRAVOLK_LOG_SOURCE_MORVANE_RECORDER), "MORVANE_RECORDER", 1518);
  ExpectName(LogSourceName(2003), "MORVANE_RECORDER_AUTOMATION", 2003);

  if (EventKind(DRAVOLK_EVENT_EMULATOR_MAIN_PROCESS_CPU_USAGE) != DRAVOLK_KIND_HISTOGRAM ||
      EventKind(DRAVOLK_EVENT_RECORDER_INSTANCE_CREATED) != DRAVOLK_KIND_PLAIN) {
    fprintf(stderr, "kinds of 10001 and 1 are wrong\n");
    ++failures;
  }
  if (0 DRAVOLK_EVENT_CODE_LIST(COUNT) != 365) {
    fprintf(stderr, "the list holds %d codes, expected 365\n", 0 DRAVOLK_EVENT_CODE_LIST(COUNT));
    ++failures;
  }
  if (strcmp(DRAVOLK_VERSION, MV_PROJECT_VERSION) != 0 ||
      strcmp(SENTREL_VERSION, MV_PROJECT_VERSION) != 0) {
    fprintf(stderr, "versions %s and %s, the project's is %s\n", DRAVOLK_VERSION, SENTREL_VERSION,
            MV_PROJECT_VERSION);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
