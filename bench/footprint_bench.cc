// What the recorder library costs a host, each figure beside plain libcurl
// measured in the same iteration: one small C host program (footprint_host)
// runs both sides in fresh processes, so process start is the same for both.
// The collector is a loopback HTTPS server in this process with a
// throw-away CA that both sides trust beside the system's store.
//
// Workloads (each iteration runs the recorder side, then the peer):
//   BM_DlopenPaired         dlopen of libdravolk.so against dlopen of
//                           libcurl, timed inside the child; counters
//                           recorder_ms, curl_ms, ratio
//   BM_WholeProcessPaired   a whole process that loads the library, makes the
//                           first recorder, records events and shuts down
//                           (which uploads them once), against a process
//                           that loads libcurl and posts a body of the same
//                           size to the same server; wall time of each child;
//                           counters recorder_ms, curl_ms, ratio,
//                           threads_after_shutdown (the host's own: 1), and
//                           the phases inside each child: rec_load_ms,
//                           rec_start_ms, rec_shutdown_ms (its upload),
//                           curl_load_ms, curl_upload_ms
//   BM_IdleResidentPaired   resident memory of an idle host with a recorder
//                           (no upload yet) against a host that loaded and
//                           initialised libcurl; counters recorder_kib,
//                           curl_kib, ratio, recorder_threads
// Medians over repetitions: --benchmark_repetitions=N.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"

extern char** environ;

namespace {

// libcurl's default bundle on Debian, which the recorder reads too.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct Loopback {
  Loopback() {
    std::string error;
    if (!collector::MakeLoopbackCertificates(folder.path(), "footprint", &files, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    collector::LogCollector::Options options;
    options.certificates = files;
    service = collector::LogCollector::Start(options, &error);
    if (service == nullptr) std::abort();
    service->SetNextRequestWaitMillis(0);
    host = "127.0.0.1:" + std::to_string(service->port());
    // The peer's trust store: the system's bundle and the test CA.
    bundle = folder.Join("bundle.pem");
    std::string text;
    for (const std::string& path : {std::string(kSystemBundle), files.ca_file}) {
      if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;)
          text.append(buffer, n);
        std::fclose(file);
      }
    }
    if (FILE* file = std::fopen(bundle.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    }
    url = "https://" + host + "/log?hasfast=true";
  }

  mv_testing::ScopedTempDir folder;
  collector::CertificateFiles files;
  std::unique_ptr<collector::LogCollector> service;
  std::string host;
  std::string url;
  std::string bundle;
};

Loopback& Server() {
  static Loopback* loopback = new Loopback();
  return *loopback;
}

struct Run {
  bool ok = false;
  int exit_code = -1;
  double wall_ms = 0;
  std::map<std::string, double> values;  // "name=value" words of its output

  double Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? 0 : it->second;
  }
};

// Runs the host with `args` and the recorder's settings pointing at the
// loopback collector; its output's "name=value" words become values.
Run RunHost(const std::vector<std::string>& args) {
  Loopback& loopback = Server();
  std::vector<std::string> env_strings = {
      "DRAVOLK_UPLOAD_HOST=" + loopback.host,
      "DRAVOLK_CA_FILE=" + loopback.files.ca_file,
      "DRAVOLK_REGISTRY_ROOT=" + loopback.folder.Join("registry"),
      "FOOTPRINT_CA_BUNDLE=" + loopback.bundle,
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DRAVOLK_", 0) != 0) env_strings.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings = {FOOTPRINT_HOST};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  Run run;
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, FOOTPRINT_HOST, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return run;
  run.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.ok = run.exit_code == 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    const size_t equals = word.find('=');
    if (equals != std::string::npos) {
      run.values[word.substr(0, equals)] = std::strtod(word.c_str() + equals + 1, nullptr);
    }
    at = end + 1;
  }
  return run;
}

void BM_DlopenPaired(benchmark::State& state) {
  double recorder = 0, curl = 0;
  for (auto _ : state) {
    const Run a = RunHost({"dlopen", FOOTPRINT_RECORDER_LIBRARY});
    const Run b = RunHost({"dlopen", "libcurl.so.4"});
    if (!a.ok || !b.ok) state.SkipWithError("a host failed");
    recorder += a.Value("ms");
    curl += b.Value("ms");
    state.SetIterationTime(a.Value("ms") / 1e3);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["recorder_ms"] = recorder / n;
  state.counters["curl_ms"] = curl / n;
  state.counters["ratio"] = recorder / curl;
}
BENCHMARK(BM_DlopenPaired)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WholeProcessPaired(benchmark::State& state) {
  Loopback& loopback = Server();
  // The peer posts the bytes of the recorder's upload.
  const size_t before = loopback.service->RequestCount();
  const Run first = RunHost({"upload-recorder", FOOTPRINT_RECORDER_LIBRARY});
  if (!first.ok || loopback.service->RequestCount() != before + 1) {
    state.SkipWithError("the recorder did not upload once");
    return;
  }
  const std::string body = loopback.service->Requests().back().http.body;
  const std::string body_file = loopback.folder.Join("upload.bin");
  if (FILE* file = std::fopen(body_file.c_str(), "w")) {
    std::fwrite(body.data(), 1, body.size(), file);
    std::fclose(file);
  }
  double recorder = 0, curl = 0, threads_after = 0;
  double recorder_load = 0, recorder_start = 0, recorder_shutdown = 0, curl_load = 0,
         curl_upload = 0;
  for (auto _ : state) {
    const size_t count = loopback.service->RequestCount();
    const Run a = RunHost({"upload-recorder", FOOTPRINT_RECORDER_LIBRARY});
    const Run b = RunHost({"upload-curl", loopback.url, body_file});
    if (!a.ok || !b.ok || loopback.service->RequestCount() != count + 2) {
      const std::string error = "a host failed or did not upload once: recorder " +
                                std::to_string(a.exit_code) + ", curl " +
                                std::to_string(b.exit_code) + ", uploads " +
                                std::to_string(loopback.service->RequestCount() - count);
      state.SkipWithError(error.c_str());
      break;
    }
    recorder += a.wall_ms;
    curl += b.wall_ms;
    threads_after = std::max(threads_after, a.Value("threads_after"));
    recorder_load += a.Value("load_ms");
    recorder_start += a.Value("start_ms");
    recorder_shutdown += a.Value("shutdown_ms");
    curl_load += b.Value("load_ms");
    curl_upload += b.Value("upload_ms");
    state.SetIterationTime(a.wall_ms / 1e3);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["recorder_ms"] = recorder / n;
  state.counters["curl_ms"] = curl / n;
  state.counters["ratio"] = recorder / curl;
  state.counters["threads_after_shutdown"] = threads_after;
  // Where each side's time goes, inside the child.
  state.counters["rec_load_ms"] = recorder_load / n;
  state.counters["rec_start_ms"] = recorder_start / n;
  state.counters["rec_shutdown_ms"] = recorder_shutdown / n;
  state.counters["curl_load_ms"] = curl_load / n;
  state.counters["curl_upload_ms"] = curl_upload / n;
  state.counters["upload_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_WholeProcessPaired)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IdleResidentPaired(benchmark::State& state) {
  double recorder = 0, curl = 0, threads = 0;
  for (auto _ : state) {
    const Run a = RunHost({"idle-recorder", FOOTPRINT_RECORDER_LIBRARY});
    const Run b = RunHost({"idle-curl"});
    if (!a.ok || !b.ok) state.SkipWithError("a host failed");
    recorder += a.Value("rss_kib");
    curl += b.Value("rss_kib");
    threads = std::max(threads, a.Value("threads"));
    state.SetIterationTime(a.wall_ms / 1e3);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["recorder_kib"] = recorder / n;
  state.counters["curl_kib"] = curl / n;
  state.counters["ratio"] = recorder / curl;
  state.counters["recorder_threads"] = threads;
}
BENCHMARK(BM_IdleResidentPaired)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
