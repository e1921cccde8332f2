// The encoded descriptor database over every compiled-in schema file.
//
// Workloads:
//   BM_IndexAllCompiledInFiles      Add of every registered file into a new
//                                   database, then the first lookup (which
//                                   merges the trees into arrays); counters:
//                                   files, schema_bytes, alloc_bytes and
//                                   allocs per run (operator new; the index
//                                   keeps offsets, never a copy of the bytes)
//   BM_FindNameOfFileContainingSymbol  the index's symbol search over the
//                                   top-level and nested names of all files
//   BM_StdMapFind                   the peer: std::map<std::string, ...>::find
//                                   of the same names, each mapped to its file
//   BM_FindFileContainingSymbol     the full find, which also parses the file
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "testing/counting_allocator.h"

namespace tessera {
namespace {

std::vector<const internal::DescriptorTable*> Tables() {
  (void)FileDescriptorProto::default_instance().GetMetadata();
  (void)::tsr::CppFeatures::default_instance().GetMetadata();
  return internal::RegisteredDescriptorTables();
}

// Every top-level symbol and one nested name below each message, with the
// file that declares it.
std::vector<std::pair<std::string, std::string>> Symbols() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const internal::DescriptorTable* t : Tables()) {
    FileDescriptorProto f;
    f.ParseFromArray(t->descriptor, t->size);
    auto full = [&](const std::string& n) {
      return f.package().empty() ? n : f.package() + "." + n;
    };
    for (const auto& m : f.message_type()) {
      out.push_back({full(m.name()), f.name()});
      for (const auto& field : m.field())
        out.push_back({full(m.name()) + "." + field.name(), f.name()});
    }
    for (const auto& e : f.enum_type()) out.push_back({full(e.name()), f.name()});
    for (const auto& x : f.extension()) out.push_back({full(x.name()), f.name()});
  }
  return out;
}

void BM_IndexAllCompiledInFiles(benchmark::State& state) {
  const auto tables = Tables();
  int64_t schema_bytes = 0;
  for (const auto* t : tables) schema_bytes += t->size;
  int64_t alloc_bytes = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    EncodedDescriptorDatabase db;
    for (const auto* t : tables) db.Add(t->descriptor, t->size);
    std::string name;
    benchmark::DoNotOptimize(
        db.FindNameOfFileContainingSymbol("tessera.FileDescriptorProto", &name));
    alloc_bytes = counter.bytes();
    allocs = counter.allocations();
  }
  state.counters["files"] = static_cast<double>(tables.size());
  state.counters["schema_bytes"] = static_cast<double>(schema_bytes);
  state.counters["alloc_bytes"] = static_cast<double>(alloc_bytes);
  state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_IndexAllCompiledInFiles)->Unit(benchmark::kMicrosecond);

EncodedDescriptorDatabase& Database() {
  static EncodedDescriptorDatabase* db = [] {
    auto* d = new EncodedDescriptorDatabase;
    for (const auto* t : Tables()) d->Add(t->descriptor, t->size);
    return d;
  }();
  return *db;
}

void BM_FindNameOfFileContainingSymbol(benchmark::State& state) {
  const auto symbols = Symbols();
  EncodedDescriptorDatabase& db = Database();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.FindNameOfFileContainingSymbol(symbols[i].first, &out));
    if (++i == symbols.size()) i = 0;
  }
  state.counters["names"] = static_cast<double>(symbols.size());
}
BENCHMARK(BM_FindNameOfFileContainingSymbol);

void BM_StdMapFind(benchmark::State& state) {
  const auto symbols = Symbols();
  std::map<std::string, std::string> map(symbols.begin(), symbols.end());
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(symbols[i].first);
    if (it != map.end()) out = it->second;
    benchmark::DoNotOptimize(out);
    if (++i == symbols.size()) i = 0;
  }
  state.counters["names"] = static_cast<double>(symbols.size());
}
BENCHMARK(BM_StdMapFind);

void BM_FindFileContainingSymbol(benchmark::State& state) {
  const auto symbols = Symbols();
  EncodedDescriptorDatabase& db = Database();
  FileDescriptorProto out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.FindFileContainingSymbol(symbols[i].first, &out));
    if (++i == symbols.size()) i = 0;
  }
}
BENCHMARK(BM_FindFileContainingSymbol)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessera

BENCHMARK_MAIN();
