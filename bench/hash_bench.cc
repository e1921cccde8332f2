// Hashing and container benchmarks, each beside its standard peer:
//   flat_hash_map<uint64_t, uint64_t> and <std::string, int>: insert, find
//     hit (shuffled order; for integers also in insertion order), find
//     miss, erase -- against std::unordered_map;
//   btree_map<uint64_t, uint64_t>: the same four -- against std::map;
//   Fingerprint64 and the string hash (keel::Hash<std::string_view>) over
//     8 B to 1 MiB -- against XXH3_64bits;
//   varint decode per value, mixed lengths.
#include <benchmark/benchmark.h>
// The peer hash inlined from its header, as callers of it normally use it.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keel/container/btree_map.h"
#include "keel/container/flat_hash_map.h"
#include "keel/hash/fingerprint.h"
#include "keel/hash/hash.h"
#include "util/coding/varint.h"

namespace {

// Every map benchmark uses this many keys per pass, and the item counts multiply by it, so the
// reported rate is per key: 10 iterations of a pass count as 1,000,000 items.
constexpr size_t kKeys = 100000;

// Any nonzero salt selects the miss keys. Both vectors are built once, on the first call, and then
// shared by reference, so generating them is not repeated for each map. The fixed seed gives both
// sides of a pair the same keys.
const std::vector<uint64_t>& U64Keys(uint64_t salt) {
  static std::vector<uint64_t> hit = [] {
    std::mt19937_64 rng(1);
    std::vector<uint64_t> v(kKeys);
    for (auto& k : v) k = rng() & ~uint64_t{1};  // even keys
    return v;
  }();
  // Must stay below hit, which it copies when it is initialised.
  static std::vector<uint64_t> miss = [] {
    std::vector<uint64_t> v = hit;
    // Setting bit 0 keeps the two sets disjoint by parity: a draw of 7 is stored as 6 in hit and
    // becomes 7 here, which no even key can equal.
    for (auto& k : v) k |= 1;  // odd keys: never present
    return v;
  }();
  return salt ? miss : hit;
}

// A missing key differs from its present twin only in the last character, as "key/42/h" and
// "key/42/m" do. The lengths match too, so neither the length nor the first bytes tell a miss from
// a hit.
const std::vector<std::string>& StringKeys(bool miss) {
  static std::vector<std::string> hit = [] {
    std::mt19937_64 rng(2);
    std::vector<std::string> v(kKeys);
    for (auto& k : v) k = "key/" + std::to_string(rng()) + "/h";
    return v;
  }();
  static std::vector<std::string> other = [] {
    std::vector<std::string> v = hit;
    for (auto& k : v) k.back() = 'm';
    return v;
  }();
  return miss ? other : hit;
}

// The map starts empty, without a reserve, and dies inside the loop body, so the time covers
// growth and destruction as well as the insertions.
template <typename Map>
void BM_U64_Insert(benchmark::State& state) {
  const auto& keys = U64Keys(0);
  for (auto _ : state) {
    Map m;
    for (uint64_t k : keys) m[k] = k;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// The present keys in another order than they were inserted: looking them
// up in insertion order would walk node-based maps through memory in
// allocation order, which real lookups do not.
template <typename T>
std::vector<T> Shuffled(std::vector<T> v) {
  // Works on the by-value copy, so the shared key vector keeps its insertion order for the other
  // benchmarks. The fixed seed repeats the same order on every run.
  std::mt19937_64 rng(7);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

template <typename Map>
void BM_U64_FindHit(benchmark::State& state) {
  Map m;
  for (uint64_t k : U64Keys(0)) m[k] = k;
  // Static because the library may call this function several times while it settles on an
  // iteration count; the shuffle then happens once per map type.
  static const std::vector<uint64_t> keys = Shuffled(U64Keys(0));
  for (auto _ : state) {
    uint64_t sum = 0;
    // The iterator is dereferenced without a check against end(), which holds only because every
    // key looked up was inserted above.
    for (uint64_t k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Map>
void BM_U64_FindHitInsertionOrder(benchmark::State& state) {
  const auto& keys = U64Keys(0);
  Map m;
  for (uint64_t k : keys) m[k] = k;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Map>
void BM_U64_FindMiss(benchmark::State& state) {
  Map m;
  for (uint64_t k : U64Keys(0)) m[k] = k;
  const auto& miss = U64Keys(1);
  for (auto _ : state) {
    size_t found = 0;
    // Stays 0 for these keys; counting gives each lookup a result that the compiler has to keep.
    for (uint64_t k : miss) found += m.find(k) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Map>
void BM_U64_Erase(benchmark::State& state) {
  const auto& keys = U64Keys(0);
  for (auto _ : state) {
    // Erasing empties the map, so each iteration needs a fresh one; the refill is kept off the
    // clock.
    state.PauseTiming();
    Map m;
    for (uint64_t k : keys) m[k] = k;
    state.ResumeTiming();
    for (uint64_t k : keys) m.erase(k);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// The keys are const, so each new entry has to copy its string, and that copy is part of the
// measured cost.
template <typename Map>
void BM_Str_Insert(benchmark::State& state) {
  const auto& keys = StringKeys(false);
  for (auto _ : state) {
    Map m;
    for (const auto& k : keys) m[k] = 1;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Map>
void BM_Str_FindHit(benchmark::State& state) {
  Map m;
  for (const auto& k : StringKeys(false)) m[k] = 1;
  static const std::vector<std::string> keys = Shuffled(StringKeys(false));
  for (auto _ : state) {
    int sum = 0;
    // Each stored value is 1, so a pass adds up to at most 100000 and fits an int.
    for (const auto& k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Map>
void BM_Str_FindMiss(benchmark::State& state) {
  Map m;
  for (const auto& k : StringKeys(false)) m[k] = 1;
  const auto& miss = StringKeys(true);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& k : miss) found += m.find(k) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Map>
void BM_Str_Erase(benchmark::State& state) {
  const auto& keys = StringKeys(false);
  for (auto _ : state) {
    state.PauseTiming();
    Map m;
    for (const auto& k : keys) m[k] = 1;
    state.ResumeTiming();
    for (const auto& k : keys) m.erase(k);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

using FlatU64 = keel::flat_hash_map<uint64_t, uint64_t>;
using StdU64 = std::unordered_map<uint64_t, uint64_t>;
using FlatStr = keel::flat_hash_map<std::string, int>;
using StdStr = std::unordered_map<std::string, int>;
using BtreeU64 = keel::btree_map<uint64_t, uint64_t>;
using MapU64 = std::map<uint64_t, uint64_t>;

// Pass aliases rather than full map types: the comma in a template argument list would split the
// macro argument, and #a turns the alias into the printed name, such as "BM_U64_Insert/FlatU64".
// The last registration has no semicolon, so each use supplies it.
#define HASH_BENCH_PAIR(fn, a, b)              \
  BENCHMARK_TEMPLATE(fn, a)->Name(#fn "/" #a); \
  BENCHMARK_TEMPLATE(fn, b)->Name(#fn "/" #b)

HASH_BENCH_PAIR(BM_U64_Insert, FlatU64, StdU64);
HASH_BENCH_PAIR(BM_U64_FindHit, FlatU64, StdU64);
HASH_BENCH_PAIR(BM_U64_FindHitInsertionOrder, FlatU64, StdU64);
HASH_BENCH_PAIR(BM_U64_FindMiss, FlatU64, StdU64);
HASH_BENCH_PAIR(BM_U64_Erase, FlatU64, StdU64);
HASH_BENCH_PAIR(BM_Str_Insert, FlatStr, StdStr);
HASH_BENCH_PAIR(BM_Str_FindHit, FlatStr, StdStr);
HASH_BENCH_PAIR(BM_Str_FindMiss, FlatStr, StdStr);
HASH_BENCH_PAIR(BM_Str_Erase, FlatStr, StdStr);
// The ordered maps get the same random keys, so their insertions land all over the key range
// instead of appending at the end.
HASH_BENCH_PAIR(BM_U64_Insert, BtreeU64, MapU64);
HASH_BENCH_PAIR(BM_U64_FindHit, BtreeU64, MapU64);
HASH_BENCH_PAIR(BM_U64_FindMiss, BtreeU64, MapU64);
HASH_BENCH_PAIR(BM_U64_Erase, BtreeU64, MapU64);

// 1 MiB of random bytes; every size hashes a prefix.
const std::string& Bytes() {
  static std::string s = [] {
    std::mt19937_64 rng(3);
    std::string b(1 << 20, '\0');
    // Each byte takes one draw and keeps its low 8 bits.
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return s;
}

void BM_Fingerprint64(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const char* p = Bytes().data();
  for (auto _ : state) benchmark::DoNotOptimize(keel::Fingerprint64(p, n));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

// The view is made once, outside the loop, and copies no bytes, so only the hash call is timed.
void BM_StringHash(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::string_view v(Bytes().data(), n);
  keel::Hash<std::string_view> h;
  for (auto _ : state) benchmark::DoNotOptimize(h(v));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_XXH3(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const char* p = Bytes().data();
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(p, n));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

// Starts with -> because it continues the expression that BENCHMARK(...) opens. The largest size,
// 1 << 20, is exactly the length of Bytes(); a larger one would read past its end unless that
// buffer grows too.
#define HASH_SIZES \
  ->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(1 << 20)
BENCHMARK(BM_Fingerprint64) HASH_SIZES;
BENCHMARK(BM_StringHash) HASH_SIZES;
BENCHMARK(BM_XXH3) HASH_SIZES;

// About one value in four is shifted by 0 to 63 bits and may have any length. The others are
// shifted by 50 to 63, leaving at most 14 bits (up to 16383), which a varint holds in one or two
// bytes. Encoding happens before the timed loop.
void BM_VarintDecode(benchmark::State& state) {
  std::mt19937_64 rng(4);
  std::string buf;
  constexpr int kValues = 10000;
  for (int i = 0; i < kValues; ++i) {
    char tmp[Varint::kMax64];
    // Mostly short values, as field tags and lengths are.
    uint64_t v = rng() >> (rng() % 4 == 0 ? rng() % 64 : 50 + rng() % 14);
    buf.append(tmp, Varint::Encode64(tmp, v));
  }
  for (auto _ : state) {
    const char* p = buf.data();
    const char* limit = p + buf.size();
    uint64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint64_t v;
      // Each call starts where the previous one ended, so the decodes form a chain and cannot be
      // reordered. The loop counts values instead of testing p, relying on buf holding exactly
      // kValues encodings.
      p = Varint::Parse64WithLimit(p, limit, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_VarintDecode);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
