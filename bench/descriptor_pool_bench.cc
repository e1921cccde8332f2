// Building descriptors of the compiled-in schema files.
//
// Workloads (counters per run: files, alloc_bytes and allocs of operator
// new; schema_bytes is the size of the serialized files):
//   BM_GeneratedPoolColdBuild    the process's generated pool itself, built
//                                once (a single iteration, run first: it
//                                cannot be made cold again)
//   BM_ParseAllCompiledInFiles   the peer: parsing every file into a
//                                FileDescriptorProto, which every build
//                                does first
//   BM_BuildAllCompiledInFiles   a pool like the generated one (lazy, over
//                                an encoded database of all files) built
//                                cold: FindFileByName of every file
//   BM_BuildAllCompiledInFilesValidating  the same files in a pool that
//                                builds eagerly, and so runs the validation
//                                rules and the unused-import check beside
//                                option interpretation (peer: the lazy
//                                build above)
//   BM_SchemaTextOfAllFiles      DebugString of every built file (schema-
//                                language text with its option entries),
//                                beside BM_CopyAllFilesToSchemaMessages,
//                                the copy back to FileDescriptorProto that
//                                walks the same elements
//   BM_FirstFindMessageTypeByName  the first lookup of one record class in a
//                                cold pool (builds its file only)
//   BM_FindBuiltMessageType      the same lookup once built (reader lock,
//                                one hash probe), beside std::map::find of
//                                the same name in BM_StdMapFindName
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "keel/strings/match.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/descriptor/descriptor.h"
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

// A database of every compiled-in file, shared by the workloads (its finds
// change nothing once its arrays are merged).
EncodedDescriptorDatabase& Database() {
  static EncodedDescriptorDatabase* db = [] {
    auto* d = new EncodedDescriptorDatabase;
    for (const auto* t : Tables()) d->Add(t->descriptor, t->size);
    std::vector<std::string> names;
    d->FindAllMessageNames(&names);
    return d;
  }();
  return *db;
}

// The record batch when its schema is compiled in, else the upload
// request.
std::string RecordClass() {
  std::vector<std::string> names;
  Database().FindAllMessageNames(&names);
  for (std::string_view wanted : {".MorvaneRecordBatch", ".LogRequest"}) {
    for (const std::string& name : names) {
      if (keel::EndsWith(name, wanted)) return name;
    }
  }
  return names.front();
}

void Report(benchmark::State& state, int64_t files, int64_t alloc_bytes, int64_t allocs) {
  int64_t schema_bytes = 0;
  for (const auto* t : Tables()) schema_bytes += t->size;
  state.counters["files"] = static_cast<double>(files);
  state.counters["schema_bytes"] = static_cast<double>(schema_bytes);
  state.counters["alloc_bytes"] = static_cast<double>(alloc_bytes);
  state.counters["allocs"] = static_cast<double>(allocs);
}

// First, while the generated pool is still cold.
void BM_GeneratedPoolColdBuild(benchmark::State& state) {
  const auto tables = Tables();
  int64_t alloc_bytes = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const auto* t : tables) benchmark::DoNotOptimize(pool->FindFileByName(t->filename));
    alloc_bytes = counter.bytes();
    allocs = counter.allocations();
  }
  Report(state, static_cast<int64_t>(tables.size()), alloc_bytes, allocs);
}
BENCHMARK(BM_GeneratedPoolColdBuild)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_ParseAllCompiledInFiles(benchmark::State& state) {
  const auto tables = Tables();
  int64_t alloc_bytes = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    for (const auto* t : tables) {
      FileDescriptorProto proto;
      benchmark::DoNotOptimize(proto.ParseFromArray(t->descriptor, t->size));
    }
    alloc_bytes = counter.bytes();
    allocs = counter.allocations();
  }
  Report(state, static_cast<int64_t>(tables.size()), alloc_bytes, allocs);
}
BENCHMARK(BM_ParseAllCompiledInFiles)->Unit(benchmark::kMicrosecond);

void BM_BuildAllCompiledInFiles(benchmark::State& state) {
  const auto tables = Tables();
  EncodedDescriptorDatabase& db = Database();
  int64_t alloc_bytes = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    DescriptorPool pool(&db);
    pool.InternalSetLazilyBuildDependencies();
    for (const auto* t : tables) benchmark::DoNotOptimize(pool.FindFileByName(t->filename));
    alloc_bytes = counter.bytes();
    allocs = counter.allocations();
  }
  Report(state, static_cast<int64_t>(tables.size()), alloc_bytes, allocs);
}
BENCHMARK(BM_BuildAllCompiledInFiles)->Unit(benchmark::kMicrosecond);

void BM_BuildAllCompiledInFilesValidating(benchmark::State& state) {
  const auto tables = Tables();
  EncodedDescriptorDatabase& db = Database();
  int64_t alloc_bytes = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    DescriptorPool pool(&db);
    for (const auto* t : tables) {
      if (pool.FindFileByName(t->filename) == nullptr) {
        state.SkipWithError("a compiled-in file failed validation");
        return;
      }
    }
    alloc_bytes = counter.bytes();
    allocs = counter.allocations();
  }
  Report(state, static_cast<int64_t>(tables.size()), alloc_bytes, allocs);
}
BENCHMARK(BM_BuildAllCompiledInFilesValidating)->Unit(benchmark::kMicrosecond);

std::vector<const FileDescriptor*> BuiltFiles() {
  std::vector<const FileDescriptor*> files;
  for (const auto* t : Tables()) {
    files.push_back(DescriptorPool::generated_pool()->FindFileByName(t->filename));
  }
  return files;
}

void BM_SchemaTextOfAllFiles(benchmark::State& state) {
  const auto files = BuiltFiles();
  int64_t text_bytes = 0;
  for (auto _ : state) {
    text_bytes = 0;
    for (const FileDescriptor* file : files) {
      const std::string text = file->DebugString();
      text_bytes += static_cast<int64_t>(text.size());
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_SchemaTextOfAllFiles)->Unit(benchmark::kMicrosecond);

void BM_CopyAllFilesToSchemaMessages(benchmark::State& state) {
  const auto files = BuiltFiles();
  for (auto _ : state) {
    for (const FileDescriptor* file : files) {
      FileDescriptorProto proto;
      file->CopyTo(&proto);
      benchmark::DoNotOptimize(proto.message_type_size());
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_CopyAllFilesToSchemaMessages)->Unit(benchmark::kMicrosecond);

void BM_FirstFindMessageTypeByName(benchmark::State& state) {
  const std::string name = RecordClass();
  EncodedDescriptorDatabase& db = Database();
  int64_t alloc_bytes = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    DescriptorPool pool(&db);
    pool.InternalSetLazilyBuildDependencies();
    benchmark::DoNotOptimize(pool.FindMessageTypeByName(name));
    alloc_bytes = counter.bytes();
    allocs = counter.allocations();
  }
  state.SetLabel(name);
  Report(state, 1, alloc_bytes, allocs);
}
BENCHMARK(BM_FirstFindMessageTypeByName)->Unit(benchmark::kMicrosecond);

void BM_FindBuiltMessageType(benchmark::State& state) {
  const std::string name = RecordClass();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  benchmark::DoNotOptimize(pool->FindMessageTypeByName(name));
  for (auto _ : state) benchmark::DoNotOptimize(pool->FindMessageTypeByName(name));
  state.SetLabel(name);
}
BENCHMARK(BM_FindBuiltMessageType);

void BM_StdMapFindName(benchmark::State& state) {
  std::vector<std::string> names;
  Database().FindAllMessageNames(&names);
  std::map<std::string, const void*> map;
  for (const std::string& n : names) map.emplace(n, &n);
  const std::string name = RecordClass();
  for (auto _ : state) benchmark::DoNotOptimize(map.find(name));
}
BENCHMARK(BM_StdMapFindName);

}  // namespace
}  // namespace tessera

BENCHMARK_MAIN();
