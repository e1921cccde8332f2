// Map-field table benchmarks, each beside std::unordered_map in the same
// run:
//   insert of 1M keys into an empty map (uint64_t and std::string keys);
//   find of the same 1M keys in shuffled order;
//   the same insert on an arena (tessera::Map only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/arena.h"
#include "tessera/map.h"

namespace {

constexpr size_t kKeys = 1000000;

const std::vector<uint64_t>& IntKeys() {
  static const std::vector<uint64_t> keys = [] {
    std::mt19937_64 rng(1);
    std::vector<uint64_t> v(kKeys);
    for (auto& k : v) k = rng();
    return v;
  }();
  return keys;
}

const std::vector<std::string>& StringKeys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 rng(2);
    std::vector<std::string> v(kKeys);
    for (auto& k : v) k = "key/" + std::to_string(rng() % 100000000000ULL);
    return v;
  }();
  return keys;
}

template <typename Keys>
Keys Shuffled(const Keys& keys) {
  Keys copy = keys;
  std::shuffle(copy.begin(), copy.end(), std::mt19937_64(3));
  return copy;
}

template <typename M, typename Keys>
void Insert(benchmark::State& state, const Keys& keys) {
  for (auto _ : state) {
    M map;
    for (const auto& k : keys) map[k] = 1;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <typename M, typename Keys>
void Find(benchmark::State& state, const Keys& keys) {
  M map;
  for (const auto& k : keys) map[k] = 1;
  const Keys order = Shuffled(keys);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& k : order) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_Insert_Int_Tessera(benchmark::State& s) { Insert<tessera::Map<uint64_t, int>>(s, IntKeys()); }
void BM_Insert_Int_Std(benchmark::State& s) { Insert<std::unordered_map<uint64_t, int>>(s, IntKeys()); }
void BM_Find_Int_Tessera(benchmark::State& s) { Find<tessera::Map<uint64_t, int>>(s, IntKeys()); }
void BM_Find_Int_Std(benchmark::State& s) { Find<std::unordered_map<uint64_t, int>>(s, IntKeys()); }
void BM_Insert_String_Tessera(benchmark::State& s) {
  Insert<tessera::Map<std::string, int>>(s, StringKeys());
}
void BM_Insert_String_Std(benchmark::State& s) {
  Insert<std::unordered_map<std::string, int>>(s, StringKeys());
}
void BM_Find_String_Tessera(benchmark::State& s) {
  Find<tessera::Map<std::string, int>>(s, StringKeys());
}
void BM_Find_String_Std(benchmark::State& s) {
  Find<std::unordered_map<std::string, int>>(s, StringKeys());
}

void BM_Insert_Int_TesseraArena(benchmark::State& state) {
  for (auto _ : state) {
    tessera::Arena arena;
    tessera::Map<uint64_t, int> map(&arena);
    for (uint64_t k : IntKeys()) map[k] = 1;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

BENCHMARK(BM_Insert_Int_Tessera)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Int_Std)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Int_TesseraArena)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_Int_Tessera)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_Int_Std)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_String_Tessera)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_String_Std)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_String_Tessera)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_String_Std)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
