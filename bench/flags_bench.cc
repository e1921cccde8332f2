// Flag reads beside their peers.
//
// Workloads:
//   BM_GetBoolFlag / BM_GetInt32Flag   keel::GetFlag of a word-sized flag
//   BM_AtomicLoad                      the peer: one relaxed std::atomic load
//   BM_GetStringFlag                   a string flag (copied under its guard)
//   BM_SetInt32Flag                    a store with no callback
//   BM_ParseInt32Flag                  ParseFrom of a decimal text
#include <atomic>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "keel/flags/flag.h"

KEEL_FLAG(bool, bench_bool, true, "a bool");
KEEL_FLAG(int32_t, bench_int, 42, "an int");
KEEL_FLAG(std::string, bench_string, "a short value", "a string");

namespace {

std::atomic<int32_t> peer_word{42};

void BM_GetBoolFlag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keel::GetFlag(FLAGS_bench_bool));
}
BENCHMARK(BM_GetBoolFlag);

void BM_GetInt32Flag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keel::GetFlag(FLAGS_bench_int));
}
BENCHMARK(BM_GetInt32Flag);

void BM_AtomicLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(peer_word.load(std::memory_order_relaxed));
}
BENCHMARK(BM_AtomicLoad);

void BM_GetStringFlag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keel::GetFlag(FLAGS_bench_string));
}
BENCHMARK(BM_GetStringFlag);

void BM_SetInt32Flag(benchmark::State& state) {
  int32_t v = 0;
  for (auto _ : state) keel::SetFlag(&FLAGS_bench_int, ++v);
}
BENCHMARK(BM_SetInt32Flag);

void BM_ParseInt32Flag(benchmark::State& state) {
  std::string error;
  auto& flag = keel::GetFlagReflectionHandle(FLAGS_bench_int);
  for (auto _ : state) {
    benchmark::DoNotOptimize(flag.ParseFrom("12345", keel::flags_internal::SET_FLAGS_VALUE,
                                            keel::flags_internal::ValueSource::kProgrammaticChange,
                                            error));
  }
}
BENCHMARK(BM_ParseInt32Flag);

}  // namespace

BENCHMARK_MAIN();
