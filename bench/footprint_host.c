/* A small C host for footprint_bench: the same program loads either the
 * recorder library or plain libcurl, so that both sides of every figure pay
 * the same process start. One mode per run:
 *
 *   footprint_host dlopen PATH        time dlopen(PATH); prints "ms=..."
 *   footprint_host idle-recorder PATH load, initialize_recorder, record a few
 *                                     events, wait; prints rss_kib and threads
 *   footprint_host idle-curl          load libcurl and initialise it, wait;
 *                                     prints rss_kib and threads
 *   footprint_host upload-recorder PATH  load, first recorder, one event,
 *                                     shutdown_recorder (its upload); prints
 *                                     threads before and after the shutdown
 *   footprint_host upload-curl URL FILE  load libcurl and POST the bytes of
 *                                     FILE to URL over TLS, trusting the
 *                                     bundle $FOOTPRINT_CA_BUNDLE (the
 *                                     system's with the test CA added)
 *
 * Exit status 0 on success; anything else is a failed run. */
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double NowMillis(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static long ResidentKib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  if (status == NULL) return -1;
  while (fgets(line, sizeof(line), status) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(status);
  return kib;
}

static int Threads(void) {
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  if (tasks == NULL) return -1;
  for (struct dirent* entry; (entry = readdir(tasks)) != NULL;) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

static void* Load(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) fprintf(stderr, "%s\n", dlerror());
  return library;
}

static void* Symbol(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "no %s\n", name);
    exit(3);
  }
  return symbol;
}

typedef int (*InitializeRecorder)(int, const void*, int);
typedef void (*ShutdownRecorder)(void);
typedef void (*AddInstantEvent)(long long);

/* The recorder of the ordinary host: log source 1518, empty client info. */
static void StartRecorder(void* library) {
  InitializeRecorder initialize =
      (InitializeRecorder)(uintptr_t)Symbol(library, "initialize_recorder");
  AddInstantEvent add = (AddInstantEvent)(uintptr_t)Symbol(library, "add_instant_event");
  if (!initialize(1518, "", 0)) {
    fprintf(stderr, "initialize_recorder failed\n");
    exit(4);
  }
  for (long long event = 1; event <= 8; ++event) add(event);
}

static size_t Discard(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

static int UploadWithCurl(const char* url, const char* body_file) {
  const double start = NowMillis();
  void* library = Load("libcurl.so.4");
  if (library == NULL) return 2;
  const double loaded = NowMillis();
  CURLcode (*global_init)(long) = (CURLcode(*)(long))(uintptr_t)Symbol(library, "curl_global_init");
  CURL* (*easy_init)(void) = (CURL * (*)(void))(uintptr_t)Symbol(library, "curl_easy_init");
  CURLcode (*setopt)(CURL*, CURLoption, ...) =
      (CURLcode(*)(CURL*, CURLoption, ...))(uintptr_t)Symbol(library, "curl_easy_setopt");
  CURLcode (*perform)(CURL*) = (CURLcode(*)(CURL*))(uintptr_t)Symbol(library, "curl_easy_perform");
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) =
      (CURLcode(*)(CURL*, CURLINFO, ...))(uintptr_t)Symbol(library, "curl_easy_getinfo");
  void (*cleanup)(CURL*) = (void (*)(CURL*))(uintptr_t)Symbol(library, "curl_easy_cleanup");
  struct curl_slist* (*append)(struct curl_slist*, const char*) =
      (struct curl_slist * (*)(struct curl_slist*, const char*))(uintptr_t)Symbol(
          library, "curl_slist_append");
  void (*free_all)(struct curl_slist*) =
      (void (*)(struct curl_slist*))(uintptr_t)Symbol(library, "curl_slist_free_all");

  /* $FOOTPRINT_CA_BUNDLE: the system's bundle with the test CA appended, so
   * that the peer parses the same trust store the recorder does. */
  const char* bundle = getenv("FOOTPRINT_CA_BUNDLE");
  static char body[1 << 20];
  FILE* file = fopen(body_file, "r");
  if (file == NULL) return 5;
  const size_t size = fread(body, 1, sizeof(body), file);
  fclose(file);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 6;
  CURL* easy = easy_init();
  struct curl_slist* headers = append(append(NULL, "Expect:"), "Content-Type:");
  setopt(easy, CURLOPT_URL, url);
  if (bundle != NULL) setopt(easy, CURLOPT_CAINFO, bundle);
  setopt(easy, CURLOPT_HTTPHEADER, headers);
  setopt(easy, CURLOPT_USERAGENT, "Yarl Network Agent");
  setopt(easy, CURLOPT_POSTFIELDS, body);
  setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)size);
  setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  setopt(easy, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  const double before_perform = NowMillis();
  const int ok = perform(easy) == CURLE_OK &&
                 getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  const double after_perform = NowMillis();
  cleanup(easy);
  free_all(headers);
  printf("load_ms=%.3f upload_ms=%.3f\n", loaded - start, after_perform - before_perform);
  return ok ? 0 : 7;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (strcmp(mode, "dlopen") == 0 && argc == 3) {
    const double start = NowMillis();
    void* library = Load(argv[2]);
    const double end = NowMillis();
    if (library == NULL) return 2;
    printf("ms=%.3f\n", end - start);
    return 0;
  }
  if (strcmp(mode, "idle-recorder") == 0 && argc == 3) {
    void* library = Load(argv[2]);
    if (library == NULL) return 2;
    StartRecorder(library);
    usleep(200 * 1000);
    printf("rss_kib=%ld threads=%d\n", ResidentKib(), Threads());
    return 0;
  }
  if (strcmp(mode, "idle-curl") == 0) {
    void* library = Load("libcurl.so.4");
    if (library == NULL) return 2;
    CURLcode (*global_init)(long) =
        (CURLcode(*)(long))(uintptr_t)Symbol(library, "curl_global_init");
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 6;
    usleep(200 * 1000);
    printf("rss_kib=%ld threads=%d\n", ResidentKib(), Threads());
    return 0;
  }
  if (strcmp(mode, "upload-recorder") == 0 && argc == 3) {
    const double start = NowMillis();
    void* library = Load(argv[2]);
    if (library == NULL) return 2;
    const double loaded = NowMillis();
    StartRecorder(library);
    const double started = NowMillis();
    const int before = Threads();
    ((ShutdownRecorder)(uintptr_t)Symbol(library, "shutdown_recorder"))();
    const double end = NowMillis();
    printf("threads_before=%d threads_after=%d load_ms=%.3f start_ms=%.3f shutdown_ms=%.3f\n",
           before, Threads(), loaded - start, started - loaded, end - started);
    return 0;
  }
  if (strcmp(mode, "upload-curl") == 0 && argc == 4) {
    return UploadWithCurl(argv[2], argv[3]);
  }
  return 2;
}
