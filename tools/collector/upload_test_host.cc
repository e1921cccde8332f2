// A host of libdravolk.so for the end-to-end upload test: runs the commands
// of its command line in order, then exits 0.
//
//   init SOURCE          initialize_recorder(SOURCE) with an empty client info
//   record T N BASE      T threads each record N instant events of event
//                        70000 + thread, descriptors BASE + thread * N + i
//   session              start_new_session() (an export that keeps the back-off)
//   token TEXT           set_experiment_token(TEXT) (an export that clears it)
//   oauth TEXT           set_oauth_token(TEXT)
//   touch PATH           creates PATH (tells the test a step is done)
//   wait-file PATH       waits until PATH exists (at most 60 s)
//   shutdown             shutdown_recorder() (the last export, at once)
//   timed-shutdown       the same, then prints "shutdown took N ms"
//   flood N EVENT        N instant events of EVENT (descriptors 0 .. N-1)
//   big N                N instant events of N codes from 80000 on, one
//                        each (one large batch)
//   cycles N             N times: overwrite_recorder(null), then an event
//                        that makes a new fallback recorder
//   replace-cycles N SOURCE
//                        N times: overwrite_recorder(null), initialize_recorder
//                        (SOURCE), the instant event 95000 with descriptor n
//                        (1 to N), shutdown_recorder(); after cycle 5 and
//                        after the last prints "cycle C: descriptors D,
//                        resident K KiB"
//   record-while-replacing T N R
//                        T threads each record N instant events, each of a
//                        code of its own (1000000 + thread * N + i), while this
//                        thread makes R times a new fallback recorder
//                        (overwrite_recorder(null), then an event 96000)
//   sessions N           N times: the instant event 98000 with descriptor n
//                        (0 to N-1), then start_new_session() (N batches)
//   token-in-thread TEXT set_experiment_token(TEXT) on a thread of its own
//   join-token-thread    waits for that thread; prints "token change ended N
//                        ms after the shutdown began"
//   sleep MS             sleeps MS milliseconds
//   elapsed              prints "elapsed N ms" (since the host started)
//   spawned-inherits     starts "sh -c 'ls /proc/$$/fd'" as system() does and
//                        prints "a spawned program inherits N descriptors:
//                        LIST" (besides those this host had at its start)
//   sockets              prints "sockets N": the sockets open in this process
//   threads-at-most N MS waits up to MS until the process has at most N
//                        threads besides those it had at its start (a
//                        sanitizer's, say); prints "threads N", N counted
//                        the same way
//   peak-memory          prints "peak memory N KiB" (the most resident so far)
//   background-record    starts a thread that records, until background-stop,
//                        instant events of the codes 71000 to 71499 with
//                        descriptors 0, 1, 2, ... (about 50 a millisecond)
//   background-stop      stops and joins that thread
//   fork-children K      K times: forks a child that records the instant
//                        event 99000 with descriptor k (0 to K-1), shuts the
//                        recorder down, prints "child k shutdown took N ms"
//                        and ends; waits for it (at most 60 s, then kills it
//                        and prints "child k hung")
//
// Exit codes: 0 done, 2 bad command line, 3 init refused, 4 wait timed out,
// 6 more threads than allowed, 7 fork failed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "include/dravolk/dravolk.h"

namespace {

bool Exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

void SleepMillis(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

int DescriptorCount() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count - 1;  // the listing's own
}

long ResidentKib() {
  long pages_total = 0;
  long pages_resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(statm);
  if (read != 2) return -1;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The descriptors open now, by number.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> open;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return open;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(fds)) {
      open.push_back(entry->d_name);
    }
  }
  closedir(fds);
  return open;
}

// The descriptors a program started now inherits, besides those in `had`.
std::vector<std::string> InheritedDescriptors(const std::vector<std::string>& had) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char script[] = "ls /proc/$$/fd";
  char* args[] = {sh, dash_c, script, nullptr};
  pid_t child = -1;
  const int error = posix_spawn(&child, sh, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string listing;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) listing.append(buffer, n);
  close(out[0]);
  if (error != 0) return {"spawn failed"};
  waitpid(child, nullptr, 0);
  std::vector<std::string> inherited;
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string fd = listing.substr(start, end - start);
    start = end + 1;
    if (!fd.empty() && std::find(had.begin(), had.end(), fd) == had.end()) {
      inherited.push_back(fd);
    }
  }
  return inherited;
}

int SocketCount() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(fds)) {
    struct stat info;
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      ++count;
    }
  }
  closedir(fds);
  return count;
}

int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

}  // namespace

// When the last shutdown began.
std::chrono::steady_clock::time_point shutdown_began;

int main(int argc, char** argv) {
  // A sanitizer may start a thread of its own with the first thread made:
  // have it started before the count.
  std::thread([] {}).join();
  const auto started = std::chrono::steady_clock::now();
  const int own_threads = ThreadCount();
  const std::vector<std::string> descriptors_at_start = OpenDescriptors();
  // Detached when the host ends early (a failed command), not joined.
  struct TokenThread {
    ~TokenThread() {
      if (thread.joinable()) thread.detach();
    }
    std::thread thread;
  } token;
  std::thread& token_thread = token.thread;
  struct BackgroundThread {
    ~BackgroundThread() {
      if (thread.joinable()) thread.detach();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
  } background;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (command == "init") {
      const char* source = next();
      if (source == nullptr) return 2;
      if (!initialize_recorder(std::atoi(source), nullptr, 0)) return 3;
    } else if (command == "record") {
      const char* threads_text = next();
      const char* count_text = next();
      const char* base_text = next();
      if (base_text == nullptr) return 2;
      const int threads = std::atoi(threads_text);
      const int64_t count = std::atoll(count_text);
      const int64_t base = std::atoll(base_text);
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, count, base] {
          for (int64_t n = 0; n < count; ++n) {
            add_instant_event_with_descriptor(70000 + t, base + t * count + n);
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
    } else if (command == "session") {
      start_new_session();
    } else if (command == "token") {
      const char* token = next();
      if (token == nullptr) return 2;
      set_experiment_token(token, static_cast<int32_t>(std::strlen(token)));
    } else if (command == "oauth") {
      const char* token = next();
      if (token == nullptr) return 2;
      set_oauth_token(token);
    } else if (command == "touch") {
      const char* path = next();
      if (path == nullptr) return 2;
      if (FILE* file = std::fopen(path, "w")) std::fclose(file);
    } else if (command == "wait-file") {
      const char* path = next();
      if (path == nullptr) return 2;
      int waited = 0;
      while (!Exists(path)) {
        if (++waited > 6000) return 4;
        SleepMillis(10);
      }
    } else if (command == "shutdown") {
      shutdown_began = std::chrono::steady_clock::now();
      shutdown_recorder();
    } else if (command == "timed-shutdown") {
      const auto start = std::chrono::steady_clock::now();
      shutdown_began = start;
      shutdown_recorder();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::printf("shutdown took %lld ms\n", static_cast<long long>(took.count()));
      std::fflush(stdout);
    } else if (command == "flood") {
      const char* count_text = next();
      const char* event_text = next();
      if (event_text == nullptr) return 2;
      const int64_t count = std::atoll(count_text);
      const int64_t event = std::atoll(event_text);
      for (int64_t n = 0; n < count; ++n) add_instant_event_with_descriptor(event, n);
    } else if (command == "big") {
      const char* count_text = next();
      if (count_text == nullptr) return 2;
      const int64_t count = std::atoll(count_text);
      for (int64_t n = 0; n < count; ++n) add_instant_event_with_descriptor(80000 + n, n);
    } else if (command == "cycles") {
      const char* count_text = next();
      if (count_text == nullptr) return 2;
      const int count = std::atoi(count_text);
      for (int n = 0; n < count; ++n) {
        overwrite_recorder(nullptr);
        add_instant_event(90000 + n);
      }
    } else if (command == "replace-cycles") {
      const char* count_text = next();
      const char* source = next();
      if (source == nullptr) return 2;
      const int count = std::atoi(count_text);
      for (int n = 1; n <= count; ++n) {
        overwrite_recorder(nullptr);
        if (!initialize_recorder(std::atoi(source), nullptr, 0)) return 3;
        add_instant_event_with_descriptor(95000, n);
        shutdown_recorder();
        if (n == 5 || n == count) {
          std::printf("cycle %d: descriptors %d, resident %ld KiB\n", n, DescriptorCount(),
                      ResidentKib());
          std::fflush(stdout);
        }
      }
    } else if (command == "record-while-replacing") {
      const char* threads_text = next();
      const char* count_text = next();
      const char* replacements_text = next();
      if (replacements_text == nullptr) return 2;
      const int threads = std::atoi(threads_text);
      const int64_t count = std::atoll(count_text);
      const int replacements = std::atoi(replacements_text);
      std::atomic<int> started{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, count, &started] {
          started.fetch_add(1);
          for (int64_t n = 0; n < count; ++n) add_instant_event(1000000 + t * count + n);
        });
      }
      while (started.load() < threads) std::this_thread::yield();
      for (int n = 0; n < replacements; ++n) {
        overwrite_recorder(nullptr);
        add_instant_event(96000);
      }
      for (std::thread& worker : workers) worker.join();
    } else if (command == "sessions") {
      const char* count_text = next();
      if (count_text == nullptr) return 2;
      const int64_t count = std::atoll(count_text);
      for (int64_t n = 0; n < count; ++n) {
        add_instant_event_with_descriptor(98000, n);
        start_new_session();
      }
    } else if (command == "token-in-thread") {
      const char* token = next();
      if (token == nullptr || token_thread.joinable()) return 2;
      token_thread = std::thread(
          [token] { set_experiment_token(token, static_cast<int32_t>(std::strlen(token))); });
    } else if (command == "join-token-thread") {
      if (!token_thread.joinable()) return 2;
      token_thread.join();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - shutdown_began);
      std::printf("token change ended %lld ms after the shutdown began\n",
                  static_cast<long long>(took.count()));
      std::fflush(stdout);
    } else if (command == "spawned-inherits") {
      const std::vector<std::string> inherited = InheritedDescriptors(descriptors_at_start);
      std::string list;
      for (const std::string& fd : inherited) list += " " + fd;
      std::printf("a spawned program inherits %zu descriptors:%s\n", inherited.size(),
                  list.c_str());
      std::fflush(stdout);
    } else if (command == "sockets") {
      std::printf("sockets %d\n", SocketCount());
      std::fflush(stdout);
    } else if (command == "elapsed") {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      std::printf("elapsed %lld ms\n", static_cast<long long>(took.count()));
      std::fflush(stdout);
    } else if (command == "background-record") {
      if (background.thread.joinable()) return 2;
      background.stop = false;
      background.thread = std::thread([&background] {
        for (int64_t n = 0; !background.stop.load(); ++n) {
          add_instant_event_with_descriptor(71000 + n % 500, n);
          if (n % 50 == 49) SleepMillis(1);
        }
      });
    } else if (command == "background-stop") {
      if (!background.thread.joinable()) return 2;
      background.stop = true;
      background.thread.join();
    } else if (command == "fork-children") {
      const char* count_text = next();
      if (count_text == nullptr) return 2;
      const int count = std::atoi(count_text);
      std::fflush(stdout);
      for (int k = 0; k < count; ++k) {
        const pid_t child = fork();
        if (child < 0) return 7;
        if (child == 0) {
          add_instant_event_with_descriptor(99000, k);
          const auto start = std::chrono::steady_clock::now();
          shutdown_recorder();
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          std::printf("child %d shutdown took %lld ms\n", k, static_cast<long long>(took.count()));
          std::fflush(stdout);
          _exit(0);
        }
        int status = 0;
        int waited = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
          if (++waited > 6000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            std::printf("child %d hung\n", k);
            std::fflush(stdout);
            break;
          }
          SleepMillis(10);
        }
      }
    } else if (command == "sleep") {
      const char* millis_text = next();
      if (millis_text == nullptr) return 2;
      SleepMillis(std::atol(millis_text));
    } else if (command == "peak-memory") {
      struct rusage usage = {};
      getrusage(RUSAGE_SELF, &usage);
      std::printf("peak memory %ld KiB\n", usage.ru_maxrss);
      std::fflush(stdout);
    } else if (command == "threads-at-most") {
      const char* count_text = next();
      const char* millis_text = next();
      if (millis_text == nullptr) return 2;
      const int allowed = std::atoi(count_text);
      const long millis = std::atol(millis_text);
      int threads = ThreadCount() - own_threads;
      for (long waited = 0; threads > allowed && waited < millis; waited += 10) {
        SleepMillis(10);
        threads = ThreadCount() - own_threads;
      }
      std::printf("threads %d\n", threads);
      std::fflush(stdout);
      if (threads > allowed) return 6;
    } else {
      std::fprintf(stderr, "upload_test_host: unknown command %s\n", command.c_str());
      return 2;
    }
  }
  return 0;
}
