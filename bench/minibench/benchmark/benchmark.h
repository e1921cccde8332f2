// A small stand-in for Google Benchmark's interface, for the Windows build
// (Debian ships no Google Benchmark sources to cross-compile): single-thread
// drivers with arguments, named captures, byte and item rates, counters,
// paused timing and errors. Each benchmark runs for at least
// --benchmark_min_time seconds (0.5 by default) after a short calibration,
// and prints one line in Google Benchmark's console layout.
#ifndef MV_BENCH_MINIBENCH_BENCHMARK_BENCHMARK_H_
#define MV_BENCH_MINIBENCH_BENCHMARK_BENCHMARK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

using IterationCount = int64_t;

// The values only count up from zero; they are not scale factors.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

// A number plus flags that converts to and from double implicitly, so a driver can write
// counters["bytes"] = some double. Such an assignment replaces the whole Counter, and the flags go
// back to kDefaults.
class Counter {
 public:
  // Each flag is a separate bit, but | on this enum yields an int, so a combination needs a cast
  // back to Flags.
  enum Flags {
    kDefaults = 0,
    kIsRate = 1,
    kAvgThreads = 2,
    kAvgIterations = 4,
    kIsIterationInvariant = 8,
  };
  Counter(double v = 0.0, Flags f = kDefaults) : value(v), flags(f) {}  // NOLINT
  operator double() const { return value; }                             // NOLINT
  double value;
  Flags flags;
};

class State {
 public:
  class Iterator {
   public:
    explicit Iterator(State* state) : state_(state), left_(state ? state->max_iterations_ : 0) {}
    // Ignores its argument: the count left and the error flag alone end the loop. With 3
    // iterations the body runs at left_ 3, 2 and 1, and the test at 0 calls Stop(0). An error in
    // the first of 10 iterations gives Stop(9).
    bool operator!=(const Iterator&) const {
      if (left_ > 0 && !state_->error_) return true;
      state_->Stop(left_);
      return false;
    }
    Iterator& operator++() {
      --left_;
      return *this;
    }
    // Loops name it `_` and never use it.
    struct [[gnu::unused]] Value {};
    Value operator*() const { return Value(); }

   private:
    State* state_;
    IterationCount left_;
  };

  State(IterationCount iterations, std::vector<int64_t> args)
      : max_iterations_(iterations), args_(std::move(args)) {}

  // Start runs here, once per range-for loop, so a driver's set-up above the loop comes before it.
  Iterator begin() {
    Start();
    return Iterator(this);
  }
  Iterator end() { return Iterator(nullptr); }
  bool KeepRunning();

  // A missing argument reads as 0: after Arg(100), range(0) is 100 and range(1) is 0.
  int64_t range(size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
  IterationCount iterations() const { return completed_; }
  IterationCount max_iterations() const { return max_iterations_; }
  int thread_index() const { return 0; }
  int threads() const { return 1; }

  void PauseTiming();
  void ResumeTiming();
  // Only records the error; it does not leave the loop. The rest of the current pass still runs,
  // and the next loop test stops. Called before the loop, it keeps the body from running at all.
  // The message must not be null, and a later call replaces an earlier one.
  void SkipWithError(const char* message) {
    error_ = true;
    error_message_ = message;
  }
  // Takes a total for the whole run, which is why drivers multiply by iterations() after the loop.
  void SetBytesProcessed(int64_t bytes) { bytes_ = bytes; }
  void SetItemsProcessed(int64_t items) { items_ = items; }
  void SetLabel(const std::string& label) { label_ = label; }

  std::map<std::string, Counter> counters;

  // For the runner.
  double seconds() const { return seconds_; }
  bool error() const { return error_; }
  const std::string& error_message() const { return error_message_; }
  int64_t bytes() const { return bytes_; }
  int64_t items() const { return items_; }
  const std::string& label() const { return label_; }

 private:
  void Start();
  void Stop(IterationCount left);

  const IterationCount max_iterations_;
  const std::vector<int64_t> args_;
  IterationCount completed_ = 0;
  IterationCount keep_running_left_ = -1;
  std::chrono::steady_clock::time_point started_;
  bool running_ = false;
  bool stopped_ = false;
  double seconds_ = 0;
  bool error_ = false;
  std::string error_message_;
  int64_t bytes_ = 0;
  int64_t items_ = 0;
  std::string label_;
};

namespace internal {

// Each setter returns this, so settings chain after the registration macro. Registration comes
// first in that chain, so args_ is still empty when RegisterBenchmarkInternal receives the
// pointer.
class Benchmark {
 public:
  Benchmark(std::string name, std::function<void(State&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  // Appends one argument set: Arg(100)->Arg(10000) leaves {{100}, {10000}}, whereas Args({100,
  // 10000}) adds a single set of two.
  Benchmark* Arg(int64_t x) {
    args_.push_back({x});
    return this;
  }
  Benchmark* Args(const std::vector<int64_t>& xs) {
    args_.push_back(xs);
    return this;
  }
  // Replaces the earlier names, unlike Arg, which adds.
  Benchmark* ArgName(const std::string& name) {
    arg_names_ = {name};
    return this;
  }
  Benchmark* ArgNames(const std::vector<std::string>& names) {
    arg_names_ = names;
    return this;
  }
  Benchmark* Unit(TimeUnit unit) {
    unit_ = unit;
    return this;
  }
  Benchmark* Iterations(IterationCount n) {
    iterations_ = n;
    return this;
  }
  // Has no effect; it lets chains that name it compile.
  Benchmark* UseRealTime() { return this; }
  Benchmark* MinTime(double seconds) {
    min_time_ = seconds;
    return this;
  }

  const std::string& name() const { return name_; }
  const std::vector<std::vector<int64_t>>& args() const { return args_; }
  const std::vector<std::string>& arg_names() const { return arg_names_; }
  TimeUnit unit() const { return unit_; }
  IterationCount iterations() const { return iterations_; }
  double min_time() const { return min_time_; }
  void Run(State& state) const { fn_(state); }

 private:
  std::string name_;
  std::function<void(State&)> fn_;
  std::vector<std::vector<int64_t>> args_;
  std::vector<std::string> arg_names_;
  TimeUnit unit_ = kNanosecond;
  IterationCount iterations_ = 0;
  double min_time_ = 0;
};

Benchmark* RegisterBenchmarkInternal(Benchmark* benchmark);
void UseCharPointer(char const volatile*);

}  // namespace internal

// The callable is stored in a std::function, so it must be copyable.
template <class Lambda>
internal::Benchmark* RegisterBenchmark(const char* name, Lambda&& fn) {
  return internal::RegisterBenchmarkInternal(
      new internal::Benchmark(name, std::function<void(State&)>(std::forward<Lambda>(fn))));
}

// The empty asm emits no instruction, but claims to read the value and to touch memory, so the
// compiler has to produce the value.
template <class T>
inline void DoNotOptimize(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}
// For a modifiable lvalue the asm also claims to write it, so the compiler can't reuse what it
// knew of the value.
template <class T>
inline void DoNotOptimize(T& value) {
  asm volatile("" : "+r,m"(value) : : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
size_t RunSpecifiedBenchmarks();
void Shutdown();

}  // namespace benchmark

#define MV_MINIBENCH_CONCAT2(a, b) a##b
#define MV_MINIBENCH_CONCAT(a, b) MV_MINIBENCH_CONCAT2(a, b)
#define MV_MINIBENCH_NAME MV_MINIBENCH_CONCAT(mv_minibench_registered_, __LINE__)

// Registers during static initialization, before main. It ends without a semicolon so that
// ->Arg(...) can follow.
#define BENCHMARK(fn)                                                           \
  [[maybe_unused]] static ::benchmark::internal::Benchmark* MV_MINIBENCH_NAME = \
      ::benchmark::RegisterBenchmark(#fn, fn)

// The arguments are pasted into a lambda without captures, so they are evaluated at each run, not
// at registration. BENCHMARK_CAPTURE(F, small, 8) registers "F/small" and calls F(st, 8).
#define BENCHMARK_CAPTURE(fn, test_case, ...)                                   \
  [[maybe_unused]] static ::benchmark::internal::Benchmark* MV_MINIBENCH_NAME = \
      ::benchmark::RegisterBenchmark(#fn "/" #test_case,                        \
                                     [](::benchmark::State& st) { fn(st, __VA_ARGS__); })

// The closing declaration of main takes the semicolon written after the macro.
#define BENCHMARK_MAIN()                                                \
  int main(int argc, char** argv) {                                     \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    return 0;                                                           \
  }                                                                     \
  int main(int, char**)

#endif  // MV_BENCH_MINIBENCH_BENCHMARK_BENCHMARK_H_
