// Workloads:
//   BM_LogInfoToDiscardingSink  one INFO line ("request 42 took 17 ms from
//                               worker-3") through LOG to a sink that drops it
//   BM_FprintfToDevNull         the same text, prefix included, with fprintf
//                               to /dev/null: the peer
//   BM_LogFirstNDisabled        a LOG_FIRST_N statement past its budget
//   BM_RawLogToDevNull          the same text through RAW_LOG with standard
//                               error on /dev/null
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>

#include "keel/log/log.h"
#include "keel/log/raw_logging.h"

namespace {

class DiscardingSink : public keel::LogSink {
 public:
  void Send(const keel::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.text_message_with_prefix_and_newline().data());
  }
};

void BM_LogInfoToDiscardingSink(benchmark::State& state) {
  DiscardingSink sink;
  int id = 42;
  for (auto _ : state) {
    LOG(INFO).ToSinkOnly(&sink) << "request " << id << " took " << 17 << " ms from "
                                << "worker-3";
  }
}
BENCHMARK(BM_LogInfoToDiscardingSink);

void BM_FprintfToDevNull(benchmark::State& state) {
  std::FILE* null = std::fopen("/dev/null", "w");
  int id = 42;
  for (auto _ : state) {
    std::fprintf(null,
                 "I0000 00:00:1798383464.001984    1084 log_bench.cc:36] "
                 "request %d took %d ms from %s\n",
                 id, 17, "worker-3");
  }
  std::fclose(null);
}
BENCHMARK(BM_FprintfToDevNull);

void BM_LogFirstNDisabled(benchmark::State& state) {
  DiscardingSink sink;
  for (auto _ : state) {
    LOG_FIRST_N(INFO, 1).ToSinkOnly(&sink) << "once";
  }
}
BENCHMARK(BM_LogFirstNDisabled);

void BM_RawLogToDevNull(benchmark::State& state) {
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  int id = 42;
  for (auto _ : state) {
    RAW_LOG(INFO, "request %d took %d ms from %s", id, 17, "worker-3");
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
}
BENCHMARK(BM_RawLogToDevNull);

}  // namespace

BENCHMARK_MAIN();
