// Workloads:
//   BM_LogInfoToDiscardingSink  one INFO line ("request 42 took 17 ms from
//                               worker-3") through LOG to a sink that drops it
//   BM_FprintfToDevNull         the same text, prefix included, with fprintf
//                               to /dev/null: the peer
//   BM_LogInfoEncodingRead      the INFO line to a sink that reads the
//                               encoded pieces as well as the text
//   BM_LogErrorToDevNull        an ERROR line through the global sinks with
//                               standard error on /dev/null (a process without
//                               a console: the line reaches no one)
//   BM_LogBelowMinLevel         an INFO line while the minimum level is ERROR
//   BM_LogFirstNDisabled        a LOG_FIRST_N statement past its budget
//   BM_RawLogToDevNull          the same text through RAW_LOG with standard
//                               error on /dev/null
// Counter: allocs (operator new calls per line).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>

#include "keel/base/raw_logging.h"
#include "keel/log/globals.h"
#include "keel/log/log.h"
#include "testing/counting_allocator.h"

namespace {

class DiscardingSink : public keel::LogSink {
 public:
  void Send(const keel::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.text_message_with_prefix_and_newline().data());
  }
};

class EncodingSink : public keel::LogSink {
 public:
  void Send(const keel::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.text_message_with_prefix_and_newline().data());
    benchmark::DoNotOptimize(entry.encoded_message().data());
  }
};

// Standard error on /dev/null for the scope.
class StderrToDevNull {
 public:
  StderrToDevNull() : saved_(::dup(2)), null_(::open("/dev/null", O_WRONLY)) { ::dup2(null_, 2); }
  ~StderrToDevNull() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(null_);
  }
  StderrToDevNull(const StderrToDevNull&) = delete;
  StderrToDevNull& operator=(const StderrToDevNull&) = delete;

 private:
  int saved_;
  int null_;
};

void CountAllocs(benchmark::State& state, int64_t allocs) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_LogInfoToDiscardingSink(benchmark::State& state) {
  DiscardingSink sink;
  int id = 42;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    LOG(INFO).ToSinkOnly(&sink) << "request " << id << " took " << 17 << " ms from "
                                << "worker-3";
  }
  CountAllocs(state, counter.allocations());
}
BENCHMARK(BM_LogInfoToDiscardingSink);

void BM_FprintfToDevNull(benchmark::State& state) {
  std::FILE* null = std::fopen("/dev/null", "w");
  int id = 42;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    std::fprintf(null,
                 "I0000 00:00:1798383464.001984    1084 log_bench.cc:36] "
                 "request %d took %d ms from %s\n",
                 id, 17, "worker-3");
  }
  CountAllocs(state, counter.allocations());
  std::fclose(null);
}
BENCHMARK(BM_FprintfToDevNull);

void BM_LogInfoEncodingRead(benchmark::State& state) {
  EncodingSink sink;
  int id = 42;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    LOG(INFO).ToSinkOnly(&sink) << "request " << id << " took " << 17 << " ms from "
                                << "worker-3";
  }
  CountAllocs(state, counter.allocations());
}
BENCHMARK(BM_LogInfoEncodingRead);

void BM_LogErrorToDevNull(benchmark::State& state) {
  StderrToDevNull null;
  int id = 42;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    LOG(ERROR) << "request " << id << " took " << 17 << " ms from "
               << "worker-3";
  }
  CountAllocs(state, counter.allocations());
}
BENCHMARK(BM_LogErrorToDevNull);

void BM_LogBelowMinLevel(benchmark::State& state) {
  DiscardingSink sink;
  keel::SetMinLogLevel(keel::LogSeverity::kError);
  int id = 42;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    LOG(INFO).ToSinkOnly(&sink) << "request " << id << " took " << 17 << " ms from "
                                << "worker-3";
  }
  CountAllocs(state, counter.allocations());
  keel::SetMinLogLevel(keel::LogSeverity::kInfo);
}
BENCHMARK(BM_LogBelowMinLevel);

void BM_LogFirstNDisabled(benchmark::State& state) {
  DiscardingSink sink;
  for (auto _ : state) {
    LOG_FIRST_N(INFO, 1).ToSinkOnly(&sink) << "once";
  }
}
BENCHMARK(BM_LogFirstNDisabled);

void BM_RawLogToDevNull(benchmark::State& state) {
  StderrToDevNull null;
  int id = 42;
  for (auto _ : state) {
    RAW_LOG(INFO, "request %d took %d ms from %s", id, 17, "worker-3");
  }
}
BENCHMARK(BM_RawLogToDevNull);

}  // namespace

BENCHMARK_MAIN();
