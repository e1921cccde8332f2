// Workloads:
//   BM_CordAppend100ByteTo1MiB     a cord grown from empty to 1 MiB by appends
//                                  of 100-byte pieces
//   BM_StringAppend100ByteTo1MiB   the same with std::string: the peer
//   BM_CordCopy1MiB                copying (and destroying) a 1 MiB cord
//   BM_StringCopy1MiB              the same with std::string: the peer
//   BM_ReturnInt                   a non-inlined function returning an int:
//                                  the peer of the two below
//   BM_ReturnOkStatus              a non-inlined function returning OkStatus()
//   BM_ReturnStatusOrInt           a non-inlined function returning
//                                  StatusOr<int> holding a value
//   BM_ReturnInlineError           a non-inlined function returning an error
//                                  without a message (still one word)
#include <benchmark/benchmark.h>

#include <string>

#include "keel/cord/cord.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"

namespace {

constexpr size_t kTotal = 1 << 20;
constexpr size_t kPiece = 100;

const std::string& Piece() {
  static const std::string* const piece = new std::string(kPiece, 'x');
  return *piece;
}

void BM_CordAppend100ByteTo1MiB(benchmark::State& state) {
  const std::string& piece = Piece();
  for (auto _ : state) {
    keel::Cord cord;
    while (cord.size() < kTotal) cord.Append(piece);
    benchmark::DoNotOptimize(cord);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_CordAppend100ByteTo1MiB);

void BM_StringAppend100ByteTo1MiB(benchmark::State& state) {
  const std::string& piece = Piece();
  for (auto _ : state) {
    std::string s;
    while (s.size() < kTotal) s.append(piece);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_StringAppend100ByteTo1MiB);

void BM_CordCopy1MiB(benchmark::State& state) {
  keel::Cord source;
  while (source.size() < kTotal) source.Append(Piece());
  for (auto _ : state) {
    keel::Cord copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CordCopy1MiB);

void BM_StringCopy1MiB(benchmark::State& state) {
  const std::string source(kTotal, 'x');
  for (auto _ : state) {
    std::string copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StringCopy1MiB);

[[gnu::noinline]] int ReturnInt(int x) {
  benchmark::DoNotOptimize(x);
  return x;
}
[[gnu::noinline]] keel::Status ReturnOkStatus(int x) {
  benchmark::DoNotOptimize(x);
  return keel::OkStatus();
}
[[gnu::noinline]] keel::StatusOr<int> ReturnStatusOrInt(int x) {
  benchmark::DoNotOptimize(x);
  return x;
}
[[gnu::noinline]] keel::Status ReturnInlineError(int x) {
  benchmark::DoNotOptimize(x);
  return keel::NotFoundError("");
}

void BM_ReturnInt(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ReturnInt(++i));
}
BENCHMARK(BM_ReturnInt);

void BM_ReturnOkStatus(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    keel::Status s = ReturnOkStatus(++i);
    benchmark::DoNotOptimize(s.ok());
  }
}
BENCHMARK(BM_ReturnOkStatus);

void BM_ReturnStatusOrInt(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    keel::StatusOr<int> v = ReturnStatusOrInt(++i);
    benchmark::DoNotOptimize(*v);
  }
}
BENCHMARK(BM_ReturnStatusOrInt);

void BM_ReturnInlineError(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    keel::Status s = ReturnInlineError(++i);
    benchmark::DoNotOptimize(s.ok());
  }
}
BENCHMARK(BM_ReturnInlineError);

}  // namespace

BENCHMARK_MAIN();
