// Parse and serialize of a realistic MorvaneRecordBatch (mixed record
// kinds, string-heavy details; testing/record_batch_fixture.h) of 100 and
// of 10,000 records, against memcpy of the same bytes, in one run.
//
// Workloads (argument: the number of records):
//   BM_Memcpy            copy of the serialized batch into a buffer
//   BM_Parse             ParseFromString into a reused heap batch
//   BM_ParseFresh        ParseFromString into a new heap batch each time
//   BM_ParseArena        ParseFromString into a batch on a new arena
//   BM_Serialize         SerializeToArray of a parsed batch into a buffer
//   BM_SerializeString   SerializeAsString (the recorder's hand-over)
// Counters: bytes_per_second (of the serialized batch), bytes (its size) and
// allocs (operator new calls per iteration).

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "tessera/arena.h"
#include "testing/counting_allocator.h"
#include "testing/record_batch_fixture.h"

namespace {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;

const std::string& Bytes(int records) {
  static const std::string small = mv_testing::SerializedRecordBatch(100);
  static const std::string large = mv_testing::SerializedRecordBatch(10000);
  return records == 100 ? small : large;
}

void Finish(benchmark::State& state, const std::string& bytes,
            const mv_testing::AllocationCounter& counter) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(counter.allocations()),
                                                benchmark::Counter::kAvgIterations);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  std::string out(in.size(), '\0');
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Finish(state, in, counter);
}
BENCHMARK(BM_Memcpy)->Arg(100)->Arg(10000);

void BM_Parse(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  MorvaneRecordBatch batch;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    if (!batch.ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&batch);
  }
  Finish(state, in, counter);
}
BENCHMARK(BM_Parse)->Arg(100)->Arg(10000);

void BM_ParseFresh(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    MorvaneRecordBatch batch;
    if (!batch.ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&batch);
  }
  Finish(state, in, counter);
}
BENCHMARK(BM_ParseFresh)->Arg(100)->Arg(10000);

void BM_ParseArena(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    tessera::Arena arena;
    auto* batch = tessera::Arena::Create<MorvaneRecordBatch>(&arena);
    if (!batch->ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(batch);
  }
  Finish(state, in, counter);
}
BENCHMARK(BM_ParseArena)->Arg(100)->Arg(10000);

void BM_Serialize(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  MorvaneRecordBatch batch;
  batch.ParseFromString(in);
  std::string out(in.size(), '\0');
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    if (!batch.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
      state.SkipWithError("serialize failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != in) state.SkipWithError("bytes differ");
  Finish(state, in, counter);
}
BENCHMARK(BM_Serialize)->Arg(100)->Arg(10000);

void BM_SerializeString(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  MorvaneRecordBatch batch;
  batch.ParseFromString(in);
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    std::string out = batch.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in, counter);
}
BENCHMARK(BM_SerializeString)->Arg(100)->Arg(10000);

}  // namespace
BENCHMARK_MAIN();
