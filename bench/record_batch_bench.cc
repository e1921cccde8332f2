// Parse and serialize of a realistic MorvaneRecordBatch (mixed record
// kinds, string-heavy details; testing/record_batch_fixture.h), beside
// memcpy and hand-written peers of the same bytes (bench/record_batch_peers.h),
// in one run.
//
// Workloads (argument: the number of records):
//   BM_Memcpy            copy of the serialized batch into a buffer
//   BM_Parse             ParseFromString into a reused heap batch (a reparse)
//   BM_ParseFresh        ParseFromString into a new heap batch each time
//   BM_ParseArena        ParseFromString into a batch on a new arena
//   BM_ParseArenaLent    the same, on a first block the caller lends (one
//                        buffer, reused by every parse)
//   BM_HandDecode        the peer of the arena parses: the same bytes into
//                        plain nodes on a new arena
//   BM_Serialize         SerializeToArray of a parsed batch into a buffer
//   BM_SerializeBuilt    the same, of the batch as the fixture builds it
//                        field by field on the heap (what a recorder cuts)
//   BM_SerializeArena    the same, of that batch copied onto an arena
//   BM_SerializeInOrder  the same, of that batch built record by record on
//                        an arena, as a recorder that keeps its records
//                        builds it
//   BM_HandEncode        the peer of the serializers: sizes, then bytes, of
//                        the same tree held as plain contiguous nodes
//   BM_SerializeString   SerializeAsString (the recorder's hand-over)
// Counters: bytes_per_second (of the serialized batch), bytes (its size) and
// allocs (operator new calls per iteration).

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/record_batch_peers.h"
#include "benchmark/benchmark.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "tessera/arena/arena.h"
#include "testing/counting_allocator.h"
#include "testing/record_batch_fixture.h"

namespace {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;

// The batches of every size used, built once.
const std::string& Bytes(int records) {
  static auto* const bytes = new std::map<int, std::string>;
  auto it = bytes->find(records);
  if (it == bytes->end()) {
    it = bytes->emplace(records, mv_testing::SerializedRecordBatch(records)).first;
  }
  return it->second;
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

// One parse on an arena made with `options`; out of line so that a profiler
// can select it.
[[gnu::noinline]] bool ParseOnArena(const std::string& in, const tessera::ArenaOptions& options) {
  tessera::Arena arena(options);
  auto* batch = tessera::Arena::Create<MorvaneRecordBatch>(&arena);
  const bool ok = batch->ParseFromString(in);
  benchmark::DoNotOptimize(batch);
  return ok;
}

void ParseArena(benchmark::State& state, const tessera::ArenaOptions& options) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    if (!ParseOnArena(in, options)) state.SkipWithError("parse failed");
  }
  Finish(state, in, counter);
}

void BM_ParseArena(benchmark::State& state) { ParseArena(state, tessera::ArenaOptions()); }
BENCHMARK(BM_ParseArena)->Arg(100)->Arg(10000);

void BM_ParseArenaLent(benchmark::State& state) {
  static std::vector<uint64_t>* const block = new std::vector<uint64_t>();
  block->resize(Bytes(static_cast<int>(state.range(0))).size());  // eight times the input
  tessera::ArenaOptions options;
  options.initial_block = reinterpret_cast<char*>(block->data());
  options.initial_block_size = block->size() * sizeof(uint64_t);
  ParseArena(state, options);
}
BENCHMARK(BM_ParseArenaLent)->Arg(100)->Arg(10000);

[[gnu::noinline]] bool HandDecodeOnArena(const std::string& in) {
  tessera::Arena arena;
  const mv_bench::PlainBatch* batch = mv_bench::DecodePlain(in, &arena);
  benchmark::DoNotOptimize(batch);
  return batch != nullptr;
}

void BM_HandDecode(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  {
    // The decoder reads back what the runtime wrote.
    tessera::Arena arena;
    const mv_bench::PlainBatch* batch = mv_bench::DecodePlain(in, &arena);
    std::string out(in.size(), '\0');
    if (batch == nullptr || mv_bench::ByteSize(*batch) != in.size() ||
        (mv_bench::Write(*batch, reinterpret_cast<uint8_t*>(out.data())), out != in)) {
      state.SkipWithError("the hand decoder differs from the parser");
      return;
    }
  }
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    if (!HandDecodeOnArena(in)) state.SkipWithError("decode failed");
  }
  Finish(state, in, counter);
}
BENCHMARK(BM_HandDecode)->Arg(100)->Arg(10000);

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

// The serialization of `batch` into a buffer of its size, timed.
void SerializeTimed(benchmark::State& state, const tessera::MessageLite& batch) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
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

void BM_SerializeBuilt(benchmark::State& state) {
  const MorvaneRecordBatch batch = mv_testing::MakeRecordBatch(static_cast<int>(state.range(0)));
  SerializeTimed(state, batch);
}
BENCHMARK(BM_SerializeBuilt)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000);

void BM_SerializeArena(benchmark::State& state) {
  tessera::Arena arena;
  auto* batch = tessera::Arena::Create<MorvaneRecordBatch>(&arena);
  batch->CopyFrom(mv_testing::MakeRecordBatch(static_cast<int>(state.range(0))));
  SerializeTimed(state, *batch);
}
BENCHMARK(BM_SerializeArena)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000);

// The batch as a recorder that keeps its records builds it: on the batch's
// arena, each record made with its sub-messages before the next, in the
// order they are written.
void BM_SerializeInOrder(benchmark::State& state) {
  const MorvaneRecordBatch built = mv_testing::MakeRecordBatch(static_cast<int>(state.range(0)));
  tessera::Arena arena;
  auto* batch = tessera::Arena::Create<MorvaneRecordBatch>(&arena);
  batch->mutable_records()->Reserve(built.records_size());
  for (const auto& record : built.records()) batch->add_records()->CopyFrom(record);
  if (built.has_session_info()) batch->mutable_session_info()->CopyFrom(built.session_info());
  if (built.has_session_invariants()) {
    batch->mutable_session_invariants()->CopyFrom(built.session_invariants());
  }
  SerializeTimed(state, *batch);
  state.counters["tree_bytes"] = static_cast<double>(arena.SpaceAllocated());
}
BENCHMARK(BM_SerializeInOrder)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000);

[[gnu::noinline]] uint8_t* HandEncodeOnce(const mv_bench::PlainBatch& batch, uint8_t* out) {
  mv_bench::ByteSize(batch);
  return mv_bench::Write(batch, out);
}

void BM_HandEncode(benchmark::State& state) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  tessera::Arena arena;
  const mv_bench::PlainBatch* batch =
      mv_bench::CopyToPlain(mv_testing::MakeRecordBatch(static_cast<int>(state.range(0))), &arena);
  std::string out(in.size(), '\0');
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    HandEncodeOnce(*batch, reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != in) state.SkipWithError("bytes differ");
  Finish(state, in, counter);
  state.counters["tree_bytes"] = static_cast<double>(arena.SpaceAllocated());
}
BENCHMARK(BM_HandEncode)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000);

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
