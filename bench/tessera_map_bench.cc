// Map-field table benchmarks, each beside std::unordered_map in the same
// run:
//   insert of 1M keys into an empty map (uint64_t and std::string keys);
//   find of the same 1M keys in shuffled order;
//   the same insert on an arena (tessera::Map only);
//   parsing a message whose map field holds 10,000 int32 -> int32 entries,
//   beside a hand-written decode of the same bytes into std::unordered_map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/arena/arena.h"
#include "tessera/wire/map.h"
#include "tessera/wire/map_parse_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"

namespace {

// Feeds the same fixed-seed keys to both table types through the Insert and Find templates, so a
// pair differs only in its map type. The key vectors are built once, on first use, and shared by
// later calls. The parse pair encodes its buffer before timing and decodes it in each iteration,
// once through the message's parser and once by a loop that relies on the exact layout EncodedMap
// writes.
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
    // The remainder has at most 11 digits, so a key has at most 15 characters. Two draws may
    // coincide; the map then keeps one entry while the item count includes both.
    for (auto& k : v) k = "key/" + std::to_string(rng() % 100000000000ULL);
    return v;
  }();
  return keys;
}

template <typename Keys>
Keys Shuffled(const Keys& keys) {
  Keys copy = keys;
  // The fixed seed gives both map types the same lookup order.
  std::shuffle(copy.begin(), copy.end(), std::mt19937_64(3));
  return copy;
}

template <typename M, typename Keys>
void Insert(benchmark::State& state, const Keys& keys) {
  for (auto _ : state) {
    M map;
    // Nothing is reserved, so growth is timed, and so is destroying the map at the end of each
    // iteration.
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
    // find is dereferenced without a test against end(), which relies on order being a permutation
    // of the keys inserted above. Each value is 1, so sum ends at keys.size().
    for (const auto& k : order) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_Insert_Int_Tessera(benchmark::State& s) {
  Insert<tessera::Map<uint64_t, int>>(s, IntKeys());
}
void BM_Insert_Int_Std(benchmark::State& s) {
  Insert<std::unordered_map<uint64_t, int>>(s, IntKeys());
}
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
    // Declared after the arena, so the map is destroyed first, while its arena still exists.
    tessera::Map<uint64_t, int> map(&arena);
    for (uint64_t k : IntKeys()) map[k] = 1;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

std::string EncodedMap() {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      // The low seven bits go first, with the top bit marking that more follow: 300 becomes AC 02.
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  std::mt19937 rng(4);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t key = rng() % 1000000, value = rng() % 100000;
    std::string entry;
    // varint appends to out, so the finished bytes are parked in entry while the new entry is
    // built in out, and the second swap puts them back. The size is then known for the length
    // prefix: key 300 and value 5 give 08 AC 02 10 05, preceded by 0A 05.
    std::swap(out, entry);
    out.push_back('\x08');
    varint(key);
    out.push_back('\x10');
    varint(value);
    std::swap(out, entry);
    out.push_back('\x0a');
    varint(entry.size());
    out += entry;
  }
  return out;
}

void BM_ParseMap10k_Tessera(benchmark::State& state) {
  const std::string bytes = EncodedMap();
  for (auto _ : state) {
    tessera::testing::MapFix msg;
    benchmark::DoNotOptimize(msg.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The peer: the same bytes decoded by hand into std::unordered_map.
void BM_ParseMap10k_StdDecode(benchmark::State& state) {
  const std::string bytes = EncodedMap();
  for (auto _ : state) {
    std::unordered_map<int32_t, int32_t> map;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      uint64_t len;
      // p + 1 steps over the 0A tag without testing it, since EncodedMap writes no other outer
      // field. entry_end counts from the p returned here, past the length bytes.
      p = tessera::internal::VarintParse(p + 1, &len);
      const char* entry_end = p + len;
      uint32_t key = 0, value = 0;
      while (p < entry_end) {
        const char tag = *p++;
        uint32_t v;
        p = tessera::internal::VarintParse(p, &v);
        (tag == '\x08' ? key : value) = v;
      }
      // Random keys can repeat; assignment lets the last entry win, so the map may end with fewer
      // than 10,000 elements.
      map[static_cast<int32_t>(key)] = static_cast<int32_t>(value);
    }
    benchmark::DoNotOptimize(map.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_ParseMap10k_Tessera);
BENCHMARK(BM_ParseMap10k_StdDecode);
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
