// Workloads:
//   BM_ArenaCreateSmall / BM_NewDeleteSmall: 1000 16-byte objects per round,
//     on an arena (freed with it) against new/delete each.
//   BM_EpsCopyVarints / BM_EpsCopyStrings: a 64 MiB run of varints, or of
//     100-byte string fields, written through EpsCopyOutputStream into a
//     stream of 64 KiB chunks; BM_MemcpySameBytes copies the same bytes
//     (the limit).
//   BM_RepeatedFieldAdd / BM_VectorPushBack: one million int32 appends.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"

namespace {

// Times small allocations, stream writes and array growth, each beside a plain C++ counterpart.
// The stream benchmarks wrap one preallocated target in a fresh ArrayOutputStream per iteration,
// carry the write pointer from call to call, and trim the stream before reading the byte count.
// Objects built inside a state loop have their construction and destruction timed; vectors
// declared before it do not.
struct Small {
  int64_t a;
  int64_t b;
};

constexpr int kObjects = 1000;

void BM_ArenaCreateSmall(benchmark::State& state) {
  for (auto _ : state) {
    tessera::Arena arena;
    for (int i = 0; i < kObjects; ++i) {
      Small* s = tessera::Arena::Create<Small>(&arena);
      s->a = i;
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(state.iterations() * kObjects * sizeof(Small));
}
BENCHMARK(BM_ArenaCreateSmall);

void BM_NewDeleteSmall(benchmark::State& state) {
  // Only the pointer stores into this vector are timed, not its allocation. All 1000 objects are
  // alive before the first delete, as they are on the arena.
  std::vector<Small*> objects(kObjects);
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) {
      objects[i] = new Small;
      objects[i]->a = i;
      benchmark::DoNotOptimize(objects[i]);
    }
    for (Small* s : objects) delete s;
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(state.iterations() * kObjects * sizeof(Small));
}
BENCHMARK(BM_NewDeleteSmall);

constexpr size_t kRunBytes = 64 << 20;
constexpr int kChunk = 64 << 10;

// Bytes of the varint run: values cycling through 1- to 5-byte encodings.
std::vector<uint32_t> VarintValues() {
  std::vector<uint32_t> values;
  size_t bytes = 0;
  uint32_t v = 1;
  // Five bytes is the longest 32-bit varint, so this test keeps the run inside kRunBytes and
  // leaves at most 4 bytes unused.
  while (bytes + 5 <= kRunBytes) {
    values.push_back(v);
    bytes += tessera::io::CodedOutputStream::VarintSize32(v);
    // From 1 the values go 138, 18085, 2369142, 310357609, taking 1, 2, 3, 4 and 5 bytes. After
    // every fifth value the mask cuts the next to at most 127, which is one byte again.
    v = v * 131 + 7;
    if (values.size() % 5 == 0) v &= 0x7F;
  }
  return values;
}

void BM_EpsCopyVarints(benchmark::State& state) {
  static const std::vector<uint32_t> values = VarintValues();
  std::vector<uint8_t> target(kRunBytes);
  int64_t written = 0;
  for (auto _ : state) {
    tessera::io::ArrayOutputStream out(target.data(), kRunBytes, kChunk);
    uint8_t* ptr;
    tessera::io::EpsCopyOutputStream stream(&out, false, &ptr);
    for (uint32_t v : values) {
      // UnsafeVarint is static and sees only the value and the pointer, so it cannot know where
      // the buffer ends. EnsureSpace has to come before each call, and its returned pointer must
      // be used.
      ptr = stream.EnsureSpace(ptr);
      ptr = tessera::io::EpsCopyOutputStream::UnsafeVarint(v, ptr);
    }
    // out cannot tell how far ptr has moved, so the stream is trimmed to ptr before ByteCount is
    // read.
    stream.Trim(ptr);
    written = out.ByteCount();
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * written);
}
BENCHMARK(BM_EpsCopyVarints)->Unit(benchmark::kMillisecond);

void BM_EpsCopyStrings(benchmark::State& state) {
  const std::string value(100, 'v');
  // 67108864 / 102 gives 657930 fields, or 67108860 bytes, so the run fits the target with 4 bytes
  // to spare.
  const size_t fields = kRunBytes / 102;  // tag + length + 100 bytes
  std::vector<uint8_t> target(kRunBytes);
  int64_t written = 0;
  for (auto _ : state) {
    tessera::io::ArrayOutputStream out(target.data(), kRunBytes, kChunk);
    uint8_t* ptr;
    tessera::io::EpsCopyOutputStream stream(&out, false, &ptr);
    for (size_t i = 0; i < fields; ++i) ptr = stream.WriteString(1, value, ptr);
    stream.Trim(ptr);
    written = out.ByteCount();
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * written);
}
BENCHMARK(BM_EpsCopyStrings)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<uint8_t> source(kRunBytes, 0x5A);
  std::vector<uint8_t> target(kRunBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kRunBytes);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * kRunBytes);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

constexpr int kAdds = 1000000;

void BM_RepeatedFieldAdd(benchmark::State& state) {
  for (auto _ : state) {
    tessera::RepeatedField<int32_t> field;
    // No capacity is reserved here or in the vector version, so both times include growing from
    // empty.
    for (int i = 0; i < kAdds; ++i) field.Add(i);
    benchmark::DoNotOptimize(field.data());
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
  state.SetBytesProcessed(state.iterations() * kAdds * sizeof(int32_t));
}
BENCHMARK(BM_RepeatedFieldAdd);

void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int32_t> v;
    for (int i = 0; i < kAdds; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
  state.SetBytesProcessed(state.iterations() * kAdds * sizeof(int32_t));
}
BENCHMARK(BM_VectorPushBack);

}  // namespace

BENCHMARK_MAIN();
