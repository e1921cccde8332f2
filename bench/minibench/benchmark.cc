/*
 * Times registered benchmark functions and prints a console row per run, taking a small part of
 * Google Benchmark's command line. Registration fills a process-wide list, Initialize sets the
 * shared filter, minimum time and list flag, and RunSpecifiedBenchmarks walks the list and hands
 * matching runs to RunOne. RunOne repeats a benchmark with growing iteration counts, while State
 * counts the iterations and keeps the wall-clock time. Flags take effect only if Initialize is
 * called before RunSpecifiedBenchmarks.
 */
#include "benchmark/benchmark.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

namespace benchmark {
namespace {

// The list is built on first use, so a registration made during another file's static
// initialization finds it ready. It is never deleted, so no destructor runs at exit.
std::vector<std::unique_ptr<internal::Benchmark>>& Registered() {
  static auto* list = new std::vector<std::unique_ptr<internal::Benchmark>>;
  return *list;
}

// As a regular expression, "." matches any name that is not empty, so the default selects
// everything.
std::string filter = ".";
double min_time = 0.5;
bool list_only = false;

// The calling thread's processor time in seconds.
double ThreadCpuSeconds() {
#if defined(_WIN32)
  FILETIME creation, exit, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts 100 ns ticks, hence the factor 1e-7.
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
#endif
}

struct Times {
  double real = 0;
  double cpu = 0;
};

// A value with a decimal prefix, as the console reporter of Google
// Benchmark prints it.
std::string Human(double v) {
  const double base = 1000.0;
  const char* prefixes[] = {"", "k", "M", "G", "T", "P"};
  int i = 0;
  // 1234567 is divided twice and prints as "1.235M". The bound on i stops at the last prefix, so
  // larger values stay in "P".
  while (std::abs(v) >= base && i < 5) {
    v /= base;
    ++i;
  }
  char text[64];
  if (i == 0) {
    snprintf(text, sizeof text, "%.4g", v);
  } else {
    snprintf(text, sizeof text, "%.4g%s", v, prefixes[i]);
  }
  return text;
}

// A time in the run's unit: whole numbers from 100 up, three digits below.
std::string Time(double v) {
  char text[64];
  snprintf(text, sizeof text, v >= 100 ? "%.0f" : "%.3g", v);
  return text;
}

const char* UnitName(TimeUnit unit) {
  switch (unit) {
    case kSecond:
      return "s";
    case kMillisecond:
      return "ms";
    case kMicrosecond:
      return "us";
    case kNanosecond:
      break;
  }
  return "ns";
}

double UnitScale(TimeUnit unit) {
  switch (unit) {
    case kSecond:
      return 1;
    case kMillisecond:
      return 1e3;
    case kMicrosecond:
      return 1e6;
    case kNanosecond:
      break;
  }
  return 1e9;
}

// The name is used both for filtering and for printing. Arguments 8 and 64 with the single
// argument name "n" turn "BM_X" into "BM_X/n:8/64"; a missing or empty argument name leaves the
// bare number.
std::string RunName(const internal::Benchmark& b, const std::vector<int64_t>& args) {
  std::string name = b.name();
  for (size_t i = 0; i < args.size(); ++i) {
    name += "/";
    if (i < b.arg_names().size() && !b.arg_names()[i].empty()) name += b.arg_names()[i] + ":";
    name += std::to_string(args[i]);
  }
  return name;
}

void RunOne(const internal::Benchmark& b, const std::vector<int64_t>& args) {
  const std::string name = RunName(b, args);
  const double wanted = b.min_time() > 0 ? b.min_time() : min_time;
  // A fixed iteration count is run once as given; otherwise the search starts at one iteration.
  IterationCount n = b.iterations() > 0 ? b.iterations() : 1;
  for (;;) {
    // Each try gets a new State, so the printed figures come from the last try alone.
    State state(n, args);
    const double cpu_start = ThreadCpuSeconds();
    b.Run(state);
    const double cpu = ThreadCpuSeconds() - cpu_start;
    if (state.error()) {
      printf("%-40s ERROR OCCURRED: '%s'\n", name.c_str(), state.error_message().c_str());
      return;
    }
    const double seconds = state.seconds();
    if (b.iterations() > 0 || seconds >= wanted || n >= 1000000000) {
      // At least 1, because the divisions below would otherwise fail for a function that never
      // entered its loop.
      const IterationCount done = std::max<IterationCount>(state.iterations(), 1);
      // Turns total seconds into time per iteration: 0.7 s over 1000 iterations in microseconds
      // gives a scale of 1000 and prints 700.
      const double scale = UnitScale(b.unit()) / static_cast<double>(done);
      std::string extra;
      if (state.bytes() > 0 && seconds > 0) {
        extra += " bytes_per_second=" + Human(static_cast<double>(state.bytes()) / seconds) + "/s";
      }
      if (state.items() > 0 && seconds > 0) {
        extra += " items_per_second=" + Human(static_cast<double>(state.items()) / seconds) + "/s";
      }
      for (const auto& [counter_name, counter] : state.counters) {
        double v = counter.value;
        if (counter.flags & Counter::kAvgIterations) v /= static_cast<double>(done);
        if ((counter.flags & Counter::kIsRate) && seconds > 0) v /= seconds;
        extra +=
            " " + counter_name + "=" + Human(v) + ((counter.flags & Counter::kIsRate) ? "/s" : "");
      }
      if (!state.label().empty()) extra += " " + state.label();
      printf("%-40s %10s %-2s %10s %-2s %12lld%s\n", name.c_str(), Time(seconds * scale).c_str(),
             UnitName(b.unit()), Time(cpu * scale).c_str(), UnitName(b.unit()),
             static_cast<long long>(done), extra.c_str());
      fflush(stdout);
      return;
    }
    // The next try aims at 1.4 times the wanted time, growing at most
    // tenfold.
    const double factor = seconds > 0 ? wanted * 1.4 / seconds : 10.0;
    const double next = static_cast<double>(n) * std::min(std::max(factor, 1.0), 10.0);
    // The n + 1 guarantees progress when truncation would not: one iteration taking 0.49 s of a
    // wanted 0.5 s gives a factor of about 1.43, which truncates back to 1, so the next try uses
    // 2.
    n = std::max<IterationCount>(n + 1, static_cast<IterationCount>(next));
  }
}

}  // namespace

void State::Start() {
  running_ = true;
  started_ = std::chrono::steady_clock::now();
}

// Only the first call counts. With 1000 iterations planned and 400 left after an error, 600 are
// recorded as completed.
void State::Stop(IterationCount left) {
  if (stopped_) return;
  stopped_ = true;
  if (running_) PauseTiming();
  completed_ = max_iterations_ - left;
}

bool State::KeepRunning() {
  // A negative count marks a loop not yet started, so the clock starts at the first check and
  // setup code before the loop is not timed.
  if (keep_running_left_ < 0) {
    keep_running_left_ = max_iterations_;
    Start();
  }
  if (keep_running_left_ > 0 && !error_) {
    --keep_running_left_;
    return true;
  }
  Stop(keep_running_left_);
  return false;
}

void State::PauseTiming() {
  // A second pause in a row must not add the same span again.
  if (!running_) return;
  seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  running_ = false;
}

void State::ResumeTiming() {
  if (running_) return;
  running_ = true;
  started_ = std::chrono::steady_clock::now();
}

namespace internal {

Benchmark* RegisterBenchmarkInternal(Benchmark* benchmark) {
  Registered().emplace_back(benchmark);
  return benchmark;
}

void UseCharPointer(char const volatile*) {}

}  // namespace internal

void Initialize(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "--benchmark_filter=", 19) == 0) {
      filter = arg + 19;
    } else if (strncmp(arg, "--benchmark_min_time=", 21) == 0) {
      // atof stops at the "s" suffix. Text without a number yields 0, which the first
      // one-iteration try already satisfies.
      min_time = atof(arg + 21);  // "0.2" or "0.2s"
    } else if (strcmp(arg, "--benchmark_list_tests") == 0 ||
               strcmp(arg, "--benchmark_list_tests=true") == 0) {
      list_only = true;
    } else if (strncmp(arg, "--benchmark_", 12) == 0) {
      // Google Benchmark's other settings (repetitions, formats) have no
      // effect here.
    } else {
      // Arguments not consumed here move down in order behind argv[0], leaving them for
      // ReportUnrecognizedArguments or the program itself.
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

bool ReportUnrecognizedArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    fprintf(stderr, "%s: unrecognized argument '%s'\n", argv[0], argv[i]);
  return argc > 1;
}

size_t RunSpecifiedBenchmarks() {
  std::regex wanted;
  try {
    wanted = std::regex(filter);
  } catch (const std::regex_error&) {
    fprintf(stderr, "invalid --benchmark_filter '%s'\n", filter.c_str());
    return 0;
  }
  size_t runs = 0;
  bool header = false;
  for (const auto& b : Registered()) {
    std::vector<std::vector<int64_t>> arg_sets = b->args();
    // One empty set makes a benchmark without arguments run once.
    if (arg_sets.empty()) arg_sets.push_back({});
    for (const std::vector<int64_t>& args : arg_sets) {
      const std::string name = RunName(*b, args);
      // The search is unanchored, so "Add" selects every name containing it.
      if (!std::regex_search(name, wanted)) continue;
      // Listed names count towards the result too, even though they are not run.
      ++runs;
      if (list_only) {
        printf("%s\n", name.c_str());
        continue;
      }
      if (!header) {
        printf("%-40s %13s %13s %12s\n", "Benchmark", "Time", "CPU", "Iterations");
        header = true;
      }
      RunOne(*b, args);
    }
  }
  return runs;
}

void Shutdown() {}

}  // namespace benchmark
