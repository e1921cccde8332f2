// Table-driven parse and serialize of a message shaped like a record batch
// (100 records, each with numbers, strings, a repeated number and a nested
// timing message), beside memcpy and hand-written decoders of the same bytes.
//
// Workloads:
//   BM_Memcpy                    copy of the serialized batch
//   BM_Parse/fast                parse through the fast entries
//   BM_Parse/mini                parse with no fast entries (field lookup only)
//   BM_Parse/fast_arena          fast entries, message on an arena
//   BM_Parse/mini_arena          no fast entries, message on an arena
//   BM_Parse/fast_lent           fast entries, on an arena whose first block
//                                the caller lends (reused by every parse)
//   BM_HandDecode/plain_arena    the peer on an arena: a decoder written for
//                                these bytes into plain structs, strings copied
//                                into arena memory
//   BM_HandDecode/fix_heap       the peer on the heap: the same decoder into
//                                the parser's own containers (Fix, its
//                                repeated fields and strings)
//   BM_HandDecode/fix_arena      the same containers on an arena
//   BM_HandDecode/plain_lent,
//   BM_HandDecode/fix_lent       the two arena peers with the lent block
//   BM_Serialize                 SerializeToString of the parsed batch
// Each parse iteration builds its message (and arena) and destroys it, as a
// caller that parses one batch does.
// Counters: bytes_per_second, and allocs (operator new calls per iteration).

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/tctable_fixture_for_testing.h"
#include "testing/counting_allocator.h"

namespace tessera {
namespace testing {
namespace {

std::string RecordBatch() {
  std::string batch = VarintField(kI32, 1518) + VarintField(kI64, 1798380000000000) +
                      LenField(kStr, "session-7f3a9c2e-0001");
  for (int i = 0; i < 100; ++i) {
    const std::string timing =
        VarintField(kI32, 250 + i) + VarintField(kI64, 1798380000000000 + i * 1000);
    std::string record = VarintField(kI32, 4000 + i % 37) + VarintField(kI64, 12345 + i) +
                         LenField(kStr, "com.example.package" + std::to_string(i)) +
                         LenField(kChild, timing);
    for (int j = 0; j < 3; ++j) record += VarintField(kRI32, i * 7 + j);
    record += LenField(kRStr, "metric") + LenField(kRStr, "detail text for a record");
    batch += LenField(kChildren, record);
  }
  return batch;
}

// ---------------------------------------------------------------------------
// Hand-written decoders of exactly the fields the batch holds. They check
// bounds and varint lengths but nothing the bytes cannot contain.

struct Reader {
  const char* p;
  const char* end;
  bool ok = true;

  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) break;
      const uint8_t b = static_cast<uint8_t>(*p++);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view Bytes() {
    const uint64_t n = Varint();
    if (!ok || n > static_cast<uint64_t>(end - p)) {
      ok = false;
      return {};
    }
    std::string_view s(p, n);
    p += n;
    return s;
  }
};

// Plain structs on an arena.
struct PlainString {
  const char* data;
  uint32_t size;
};
struct PlainMessage {
  int32_t i32;
  int64_t i64;
  PlainString str;
  PlainMessage* child;
  PlainMessage** children;
  int32_t children_size, children_capacity;
  int32_t* ri32;
  int32_t ri32_size, ri32_capacity;
  PlainString* rstr;
  int32_t rstr_size, rstr_capacity;
};

template <typename T>
void Append(Arena* arena, T** array, int32_t* size, int32_t* capacity, T value) {
  if (*size == *capacity) {
    const int32_t grown = *capacity == 0 ? 4 : 2 * *capacity;
    T* fresh = static_cast<T*>(arena->AllocateAligned(sizeof(T) * static_cast<size_t>(grown)));
    if (*size > 0) std::memcpy(fresh, *array, sizeof(T) * static_cast<size_t>(*size));
    *array = fresh;
    *capacity = grown;
  }
  (*array)[(*size)++] = value;
}

PlainString CopyString(Arena* arena, std::string_view s) {
  char* data = static_cast<char*>(arena->AllocateAligned(s.size()));
  std::memcpy(data, s.data(), s.size());
  return {data, static_cast<uint32_t>(s.size())};
}

PlainMessage* NewPlain(Arena* arena) {
  auto* m = static_cast<PlainMessage*>(arena->AllocateAligned(sizeof(PlainMessage)));
  std::memset(m, 0, sizeof(PlainMessage));
  return m;
}

bool DecodePlain(Reader r, PlainMessage* m, Arena* arena) {
  while (r.ok && r.p < r.end) {
    const uint64_t tag = r.Varint();
    switch (tag) {
      case kI32 << 3:
        m->i32 = static_cast<int32_t>(r.Varint());
        break;
      case kI64 << 3:
        m->i64 = static_cast<int64_t>(r.Varint());
        break;
      case kStr << 3 | 2:
        m->str = CopyString(arena, r.Bytes());
        break;
      case kChild << 3 | 2: {
        const std::string_view body = r.Bytes();
        if (m->child == nullptr) m->child = NewPlain(arena);
        if (!DecodePlain({body.data(), body.data() + body.size()}, m->child, arena)) return false;
        break;
      }
      case kChildren << 3 | 2: {
        const std::string_view body = r.Bytes();
        PlainMessage* c = NewPlain(arena);
        Append(arena, &m->children, &m->children_size, &m->children_capacity, c);
        if (!DecodePlain({body.data(), body.data() + body.size()}, c, arena)) return false;
        break;
      }
      case kRI32 << 3:
        Append(arena, &m->ri32, &m->ri32_size, &m->ri32_capacity, static_cast<int32_t>(r.Varint()));
        break;
      case kRStr << 3 | 2:
        Append(arena, &m->rstr, &m->rstr_size, &m->rstr_capacity, CopyString(arena, r.Bytes()));
        break;
      default:
        return false;
    }
  }
  return r.ok;
}

// The parser's own containers: what the parse produces, built by hand.
bool DecodeFix(Reader r, Fix* m, Arena* arena) {
  while (r.ok && r.p < r.end) {
    const uint64_t tag = r.Varint();
    switch (tag) {
      case kI32 << 3:
        m->i32 = static_cast<int32_t>(r.Varint());
        m->has_bits[0] |= 1u << 0;
        break;
      case kI64 << 3:
        m->i64 = static_cast<int64_t>(r.Varint());
        m->has_bits[0] |= 1u << 1;
        break;
      case kStr << 3 | 2:
        m->str.Set(r.Bytes(), arena);
        m->has_bits[0] |= 1u << 10;
        break;
      case kChild << 3 | 2: {
        const std::string_view body = r.Bytes();
        if (m->child == nullptr) m->child = Arena::Create<Fix>(arena);
        m->has_bits[0] |= 1u << 14;
        if (!DecodeFix({body.data(), body.data() + body.size()}, m->child, arena)) return false;
        break;
      }
      case kChildren << 3 | 2: {
        const std::string_view body = r.Bytes();
        if (!DecodeFix({body.data(), body.data() + body.size()}, m->children.Add(), arena)) {
          return false;
        }
        break;
      }
      case kRI32 << 3:
        m->ri32.Add(static_cast<int32_t>(r.Varint()));
        break;
      case kRStr << 3 | 2: {
        const std::string_view s = r.Bytes();
        m->rstr.Add()->assign(s.data(), s.size());
        break;
      }
      default:
        return false;
    }
  }
  return r.ok;
}

Reader ReaderOf(const std::string& in) { return {in.data(), in.data() + in.size()}; }

// ---------------------------------------------------------------------------

using internal::TcParseTableBase;

const TcParseTableBase* Table(bool fast) {
  static const TcParseTableBase* const fast_table = BuildFixTable({5, true});
  static const TcParseTableBase* const mini_table = BuildFixTable({5, false});
  return fast ? fast_table : mini_table;
}

void Finish(benchmark::State& state, size_t bytes, int64_t allocs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string in = RecordBatch();
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Memcpy);

enum class Where { kHeap, kArena, kLent };

// The block a caller lends its arena: enough for a whole batch.
ArenaOptions Lent() {
  alignas(8) static char block[1 << 19];
  ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = sizeof(block);
  return options;
}

// One iteration each, out of line so that a profiler can select them.
[[gnu::noinline]] bool ParseOnce(const std::string& in, Where where) {
  if (where != Where::kHeap) {
    Arena a(where == Where::kLent ? Lent() : ArenaOptions());
    Fix* msg = Arena::Create<Fix>(&a);
    const bool ok = msg->ParseFromString(in);
    benchmark::DoNotOptimize(msg);
    return ok;
  }
  Fix msg;
  const bool ok = msg.ParseFromString(in);
  benchmark::DoNotOptimize(&msg);
  return ok;
}

void Parse(benchmark::State& state, bool fast, Where where) {
  const std::string in = RecordBatch();
  Fix::table = Table(fast);
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    if (!ParseOnce(in, where)) state.SkipWithError("parse failed");
    allocs += counter.allocations();
  }
  Finish(state, in.size(), allocs);
}
BENCHMARK_CAPTURE(Parse, fast, true, Where::kHeap);
BENCHMARK_CAPTURE(Parse, mini, false, Where::kHeap);
BENCHMARK_CAPTURE(Parse, fast_arena, true, Where::kArena);
BENCHMARK_CAPTURE(Parse, mini_arena, false, Where::kArena);
BENCHMARK_CAPTURE(Parse, fast_lent, true, Where::kLent);

enum class Hand { kPlainArena, kFixHeap, kFixArena, kPlainLent, kFixLent };

[[gnu::noinline]] bool HandDecodeOnce(const std::string& in, Hand kind) {
  bool ok;
  const bool lent = kind == Hand::kPlainLent || kind == Hand::kFixLent;
  if (kind == Hand::kPlainArena || kind == Hand::kPlainLent) {
    Arena a(lent ? Lent() : ArenaOptions());
    PlainMessage* msg = NewPlain(&a);
    ok = DecodePlain(ReaderOf(in), msg, &a);
    benchmark::DoNotOptimize(msg);
  } else if (kind == Hand::kFixArena || kind == Hand::kFixLent) {
    Arena a(lent ? Lent() : ArenaOptions());
    Fix* msg = Arena::Create<Fix>(&a);
    ok = DecodeFix(ReaderOf(in), msg, &a);
    benchmark::DoNotOptimize(msg);
  } else {
    Fix msg;
    ok = DecodeFix(ReaderOf(in), &msg, nullptr);
    benchmark::DoNotOptimize(&msg);
  }
  return ok;
}

void HandDecode(benchmark::State& state, Hand kind) {
  const std::string in = RecordBatch();
  Fix::table = Table(true);
  {
    // The decoders agree with the parser on what these bytes hold.
    Fix parsed;
    Fix decoded;
    if (!parsed.ParseFromString(in) || !DecodeFix(ReaderOf(in), &decoded, nullptr) ||
        parsed.Dump() != decoded.Dump()) {
      state.SkipWithError("the hand decoder differs from the parser");
      return;
    }
  }
  int64_t allocs = 0;
  for (auto _ : state) {
    mv_testing::AllocationCounter counter;
    if (!HandDecodeOnce(in, kind)) state.SkipWithError("decode failed");
    allocs += counter.allocations();
  }
  Finish(state, in.size(), allocs);
}
BENCHMARK_CAPTURE(HandDecode, plain_arena, Hand::kPlainArena);
BENCHMARK_CAPTURE(HandDecode, fix_heap, Hand::kFixHeap);
BENCHMARK_CAPTURE(HandDecode, fix_arena, Hand::kFixArena);
BENCHMARK_CAPTURE(HandDecode, plain_lent, Hand::kPlainLent);
BENCHMARK_CAPTURE(HandDecode, fix_lent, Hand::kFixLent);

[[gnu::noinline]] void SerializeOnce(const Fix& msg, std::string* out) {
  out->clear();
  msg.AppendToString(out);
}

void BM_Serialize(benchmark::State& state) {
  const std::string in = RecordBatch();
  Fix::table = Table(true);
  Fix msg;
  if (!msg.ParseFromString(in) || msg.SerializeAsString() != in) {
    state.SkipWithError("round trip differs");
    return;
  }
  std::string out;
  for (auto _ : state) {
    SerializeOnce(msg, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Serialize);

}  // namespace
}  // namespace testing
}  // namespace tessera
BENCHMARK_MAIN();
