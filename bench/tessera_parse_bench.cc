// Table-driven parse and serialize of a message shaped like a record batch
// (100 records, each with numbers, strings, a repeated number and a nested
// timing message), against memcpy of the same bytes.
//
// Workloads:
//   BM_Memcpy                    copy of the serialized batch
//   BM_Parse/fast                parse through the fast entries
//   BM_Parse/mini                parse with no fast entries (field lookup only)
//   BM_Parse/fast_arena          fast entries, message on an arena
//   BM_Serialize                 SerializeToString of the parsed batch
// Counters: bytes_per_second, and allocs (operator new calls per iteration).

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "tessera/arena.h"
#include "tessera/tctable_fixture_for_testing.h"
#include "testing/counting_allocator.h"

namespace tessera {
namespace testing {
namespace {

std::string RecordBatch() {
  std::string batch = VarintField(kI32, 1518) + VarintField(kI64, 1798380000000000) +
                      LenField(kStr, "session-7f3a9c2e-0001");
  for (int i = 0; i < 100; ++i) {
    const std::string timing =
        VarintField(kI32, 250 + i) + VarintField(kI64, 1798380000000000 + i * 1000);
    std::string record = VarintField(kI32, 4000 + i % 37) + VarintField(kI64, 12345 + i) +
                         LenField(kStr, "com.example.package" + std::to_string(i)) +
                         LenField(kChild, timing);
    for (int j = 0; j < 3; ++j) record += VarintField(kRI32, i * 7 + j);
    record += LenField(kRStr, "metric") + LenField(kRStr, "detail text for a record");
    batch += LenField(kChildren, record);
  }
  return batch;
}

using internal::TcParseTableBase;

const TcParseTableBase* Table(bool fast) {
  static const TcParseTableBase* const fast_table = BuildFixTable({5, true});
  static const TcParseTableBase* const mini_table = BuildFixTable({5, false});
  return fast ? fast_table : mini_table;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string in = RecordBatch();
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Memcpy);

void Parse(benchmark::State& state, bool fast, bool arena) {
  const std::string in = RecordBatch();
  Fix::table = Table(fast);
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    if (arena) {
      Arena a;
      Fix* msg = Arena::Create<Fix>(&a);
      if (!msg->ParseFromString(in)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(msg);
    } else {
      Fix msg;
      if (!msg.ParseFromString(in)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(&msg);
    }
    allocs += counter.allocations();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(Parse, fast, true, false);
BENCHMARK_CAPTURE(Parse, mini, false, false);
BENCHMARK_CAPTURE(Parse, fast_arena, true, true);
BENCHMARK_CAPTURE(Parse, mini_arena, false, true);

void BM_Serialize(benchmark::State& state) {
  const std::string in = RecordBatch();
  Fix::table = Table(true);
  Fix msg;
  if (!msg.ParseFromString(in) || msg.SerializeAsString() != in) {
    state.SkipWithError("round trip differs");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    msg.AppendToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Serialize);

}  // namespace
}  // namespace testing
}  // namespace tessera
BENCHMARK_MAIN();
