// Reflection against the generated code it stands in for, in one run.
//
// Workloads:
//   BM_{Generated,Reflection}GetInt64 / SetInt64     SessionInfo's int64 field
//   BM_{Generated,Reflection}GetString / SetString   its string field (24 bytes)
//   BM_FirstGetMetadata    the first GetMetadata of a schema file (the record
//                          schema and what it imports, built into the
//                          generated pool), timed in a forked child per
//                          iteration
//   BM_CachedGetMetadata   every later GetMetadata
//   BM_{Generated,Dynamic}Parse / Serialize   the record-batch fixture (100
//                          and 10,000 records) as the generated class and as
//                          a dynamic message of the same descriptor
// Counters: bytes_per_second and allocs (operator new calls per iteration).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/dynamic_message.h"
#include "testing/counting_allocator.h"
#include "testing/record_batch_fixture.h"

namespace {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using wireless_vistrel_drelm_morvane::SessionInfo;

// The first GetMetadata happens once per process: each iteration forks a
// child that times it and reports the nanoseconds through a pipe. Registered
// first, so that no other benchmark has built the file in the parent.
void BM_FirstGetMetadata(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    // The child leaves through _exit and never re-enters the loop. A failed fork (-1) follows the
    // parent's path: with no writer left, read returns 0 and the run ends as "child failed".
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The clock brackets only the descriptor call, so the cost of fork, pipe and process exit
      // stays out of the figure.
      const auto start = std::chrono::steady_clock::now();
      const tessera::Descriptor* type = MorvaneRecordBatch::descriptor();
      const auto end = std::chrono::steady_clock::now();
      // -1.0 marks a null descriptor. steady_clock never runs backwards, so a real measurement
      // cannot be negative and the parent can test for ns < 0.
      const double ns =
          type == nullptr ? -1.0 : std::chrono::duration<double, std::nano>(end - start).count();
      const ssize_t written = write(fds[1], &ns, sizeof ns);
      // _exit skips atexit handlers and stdio flushing, so the child does not print its copy of
      // output still buffered in the parent.
      _exit(written == sizeof ns ? 0 : 1);
    }
    // The parent must drop its own write end before reading. Otherwise a child that died without
    // writing would leave read blocked, as the pipe would never reach end of file.
    close(fds[1]);
    double ns = -1.0;
    const ssize_t got = read(fds[0], &ns, sizeof ns);
    close(fds[0]);
    int status = 0;
    // Reaps the child, so that the iterations do not pile up zombies. Success is judged by the
    // value from the pipe; status is not consulted.
    waitpid(pid, &status, 0);
    // A read error of -1 becomes a huge unsigned value in this comparison, so it fails the size
    // test just as a short read does.
    if (got != sizeof ns || ns < 0) {
      state.SkipWithError("child failed");
      return;
    }
    // The library expects seconds: 250,000 ns is passed as 0.00025 and shown as 250 us.
    state.SetIterationTime(ns * 1e-9);
  }
}
// UseManualTime makes the library report the child's time rather than the parent's loop. The fixed
// count bounds the number of forks, which the library would otherwise choose from the measured
// time.
BENCHMARK(BM_FirstGetMetadata)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

// Callers look the field up before their loop, so the reflection figures cover the access and not
// the search by name. The result is not checked here: the name must match the schema's spelling.
const tessera::FieldDescriptor* SessionField(const char* name) {
  return SessionInfo::descriptor()->FindFieldByName(name);
}

void BM_GeneratedGetInt64(benchmark::State& state) {
  SessionInfo info;
  info.set_client_start_time_usec(1700000000000000);
  for (auto _ : state) {
    // Letting the address escape makes the compiler assume that info may have changed, so the
    // getter has to load the field on each pass instead of reusing the constant set above.
    benchmark::DoNotOptimize(&info);
    benchmark::DoNotOptimize(info.client_start_time_usec());
  }
}
BENCHMARK(BM_GeneratedGetInt64);

void BM_ReflectionGetInt64(benchmark::State& state) {
  SessionInfo info;
  info.set_client_start_time_usec(1700000000000000);
  const tessera::FieldDescriptor* field = SessionField("client_start_time_usec");
  const tessera::Reflection* reflection = info.GetReflection();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&info);
    benchmark::DoNotOptimize(reflection->GetInt64(info, field));
  }
}
BENCHMARK(BM_ReflectionGetInt64);

void BM_GeneratedSetInt64(benchmark::State& state) {
  SessionInfo info;
  int64_t v = 0;
  for (auto _ : state) {
    // A new value each pass, followed by the escape of &info, keeps the stores from being merged
    // or moved out of the loop.
    info.set_client_start_time_usec(++v);
    benchmark::DoNotOptimize(&info);
  }
}
BENCHMARK(BM_GeneratedSetInt64);

void BM_ReflectionSetInt64(benchmark::State& state) {
  SessionInfo info;
  const tessera::FieldDescriptor* field = SessionField("client_start_time_usec");
  const tessera::Reflection* reflection = info.GetReflection();
  int64_t v = 0;
  for (auto _ : state) {
    reflection->SetInt64(&info, field, ++v);
    benchmark::DoNotOptimize(&info);
  }
}
BENCHMARK(BM_ReflectionSetInt64);

// At 23 characters this exceeds the inline capacity of std::string in both libstdc++ (15) and
// 64-bit libc++ (22), so a fresh copy of it allocates.
const std::string kSessionId = "4f1c2a9e-77d0-4b1e-9a42";

void BM_GeneratedGetString(benchmark::State& state) {
  SessionInfo info;
  info.set_session_id(kSessionId);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&info);
    benchmark::DoNotOptimize(info.session_id().data());
  }
}
BENCHMARK(BM_GeneratedGetString);

void BM_ReflectionGetString(benchmark::State& state) {
  SessionInfo info;
  info.set_session_id(kSessionId);
  const tessera::FieldDescriptor* field = SessionField("session_id");
  const tessera::Reflection* reflection = info.GetReflection();
  // Lives outside the loop, so its construction is not timed, and it outlives any reference the
  // call returns into it.
  std::string scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&info);
    benchmark::DoNotOptimize(reflection->GetStringReference(info, field, &scratch).data());
  }
}
BENCHMARK(BM_ReflectionGetString);

void BM_GeneratedSetString(benchmark::State& state) {
  SessionInfo info;
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    info.set_session_id(kSessionId);
    benchmark::DoNotOptimize(&info);
  }
  // kAvgIterations divides the total by the iteration count: 1,000 allocations over 1,000 passes
  // show as 1, while a single one on the first pass shows as 0.001.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(counter.allocations()),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GeneratedSetString);

void BM_ReflectionSetString(benchmark::State& state) {
  SessionInfo info;
  const tessera::FieldDescriptor* field = SessionField("session_id");
  const tessera::Reflection* reflection = info.GetReflection();
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    // By value, as the interface takes it: the copy is part of the cost.
    reflection->SetString(&info, field, kSessionId);
    benchmark::DoNotOptimize(&info);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(counter.allocations()),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReflectionSetString);

void BM_CachedGetMetadata(benchmark::State& state) {
  MorvaneRecordBatch batch;
  // This untimed call absorbs any one-time building, leaving only repeat calls in the loop.
  benchmark::DoNotOptimize(batch.GetMetadata().descriptor);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&batch);
    benchmark::DoNotOptimize(batch.GetMetadata().reflection);
  }
}
BENCHMARK(BM_CachedGetMetadata);

// ---------------------------------------------------------------- batches

const std::string& Bytes(int records) {
  // Both batches are built on the first call, whichever size is asked for. Callers fetch their
  // input before the loop, so this is not timed.
  static const std::string small = mv_testing::SerializedRecordBatch(100);
  static const std::string large = mv_testing::SerializedRecordBatch(10000);
  // Any count other than 100 yields the 10,000-record batch, so a new Arg value needs its own case
  // here.
  return records == 100 ? small : large;
}

const tessera::Message& DynamicPrototype() {
  // The factory is never deleted, so the prototype and the messages made from it stay usable until
  // exit. It must be declared before the prototype, whose initializer uses it.
  static tessera::DynamicMessageFactory* const factory = new tessera::DynamicMessageFactory;
  static const tessera::Message* const prototype =
      factory->GetPrototype(MorvaneRecordBatch::descriptor());
  return *prototype;
}

void Finish(benchmark::State& state, const std::string& bytes,
            const mv_testing::AllocationCounter& counter) {
  // Call this after the loop, when iterations() is final: 100 passes over 5,000 bytes give
  // 500,000, which the library divides by the elapsed time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(counter.allocations()),
                                                benchmark::Counter::kAvgIterations);
}

// Takes the base class so that generated and dynamic messages run the same loop. One message
// receives every parse, so allocs averages the first pass with those that find the message already
// used.
void Parse(benchmark::State& state, tessera::Message* batch) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    if (!batch->ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(batch);
  }
  Finish(state, in, counter);
}

void BM_GeneratedParse(benchmark::State& state) {
  MorvaneRecordBatch batch;
  Parse(state, &batch);
}
BENCHMARK(BM_GeneratedParse)->Arg(100)->Arg(10000);

void BM_DynamicParse(benchmark::State& state) {
  // New() returns a mutable message that the caller owns; the shared prototype itself stays const.
  std::unique_ptr<tessera::Message> batch(DynamicPrototype().New());
  Parse(state, batch.get());
}
BENCHMARK(BM_DynamicParse)->Arg(100)->Arg(10000);

void Serialize(benchmark::State& state, tessera::Message* batch) {
  const std::string& in = Bytes(static_cast<int>(state.range(0)));
  // Filling the message is setup, done before the counter exists and before timing starts.
  batch->ParseFromString(in);
  // Sized to the input exactly, so the output buffer is allocated once, outside the loop, and an
  // encoding longer than the input would not fit.
  std::string out(in.size(), '\0');
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    if (!batch->SerializeToArray(out.data(), static_cast<int>(out.size()))) {
      state.SkipWithError("serialize failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Checks the last pass against the input byte for byte, so both message kinds must encode fields
  // in the order the fixture used. The buffer began as zeros, so a shorter encoding would leave a
  // tail that shows up here.
  if (out != in) state.SkipWithError("bytes differ");
  Finish(state, in, counter);
}

void BM_GeneratedSerialize(benchmark::State& state) {
  MorvaneRecordBatch batch;
  Serialize(state, &batch);
}
BENCHMARK(BM_GeneratedSerialize)->Arg(100)->Arg(10000);

void BM_DynamicSerialize(benchmark::State& state) {
  std::unique_ptr<tessera::Message> batch(DynamicPrototype().New());
  Serialize(state, batch.get());
}
BENCHMARK(BM_DynamicSerialize)->Arg(100)->Arg(10000);

}  // namespace
BENCHMARK_MAIN();
