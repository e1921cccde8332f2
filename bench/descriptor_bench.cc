// Parse and serialize of FileDescriptorProto over the serialized description
// of descriptor.proto itself, beside memcpy of the same bytes.
//
// Workloads:
//   BM_MemcpyDescription       copy of the bytes (the floor)
//   BM_ParseDescription        ParseFromString into one reused message
//   BM_SerializeDescription    SerializeToString of the parsed message

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/reflection/generated_message_reflection.h"

namespace {

std::string Description() {
  const auto& table = descriptor_table_net_tessera_proto_descriptor_proto;
  return std::string(table.descriptor, static_cast<size_t>(table.size));
}

void BM_MemcpyDescription(benchmark::State& state) {
  const std::string bytes = Description();
  std::string out(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyDescription);

void BM_ParseDescription(benchmark::State& state) {
  const std::string bytes = Description();
  tessera::FileDescriptorProto proto;
  for (auto _ : state) {
    bool ok = proto.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseDescription);

void BM_SerializeDescription(benchmark::State& state) {
  const std::string bytes = Description();
  tessera::FileDescriptorProto proto;
  if (!proto.ParseFromString(bytes)) {
    state.SkipWithError("the description does not parse");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    bool ok = proto.SerializeToString(&out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SerializeDescription);

}  // namespace

BENCHMARK_MAIN();
