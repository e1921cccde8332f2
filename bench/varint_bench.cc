// Varint::Parse64WithLimit beside a plain LEB128 loop over the same buffer
// of 10,000 varints.
//
// Workloads (argument: the value mix):
//   BM_Parse64WithLimit/{0,1,2}   the reader under test, each call given the
//                                 buffer's end as its limit
//   BM_PlainLoop/{0,1,2}          the peer: seven bits per byte until a byte
//                                 below 0x80, no limit and no length check
// Mixes: 0 mostly short values (as tags and lengths are: three in four take
// one or two bytes, the rest any length), 1 one byte each, 2 ten bytes each.
// Counter: items_per_second (varints decoded).
#include <cstdint>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "util/coding/varint.h"

namespace {

constexpr int kValues = 10000;

const std::string& Buffer(int mix) {
  static const std::string* const buffers = [] {
    auto* b = new std::string[3];
    std::mt19937_64 rng(4);
    char tmp[Varint::kMax64];
    for (int i = 0; i < kValues; ++i) {
      const uint64_t mixed = rng() >> (rng() % 4 == 0 ? rng() % 64 : 50 + rng() % 14);
      b[0].append(tmp, Varint::Encode64(tmp, mixed));
      b[1].append(tmp, Varint::Encode64(tmp, rng() % 128));
      b[2].append(tmp, Varint::Encode64(tmp, rng() | uint64_t{1} << 63));
    }
    return b;
  }();
  return buffers[mix];
}

// Both loops start on a 64-byte boundary, so that where the linker happens
// to place them does not decide which one is faster.
[[gnu::aligned(64)]] void BM_Parse64WithLimit(benchmark::State& state) {
  const std::string& buf = Buffer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const char* p = buf.data();
    const char* const limit = p + buf.size();
    uint64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint64_t v;
      p = Varint::Parse64WithLimit(p, limit, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_Parse64WithLimit)->Arg(0)->Arg(1)->Arg(2);

[[gnu::aligned(64)]] void BM_PlainLoop(benchmark::State& state) {
  const std::string& buf = Buffer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.data());
    uint64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint64_t v = 0;
      int shift = 0;
      unsigned char b;
      do {
        b = *p++;
        v |= uint64_t{b & 0x7Fu} << shift;
        shift += 7;
      } while (b & 0x80);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_PlainLoop)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
