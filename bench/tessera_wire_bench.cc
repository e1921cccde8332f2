// Parse and serialize of 1 MiB of unknown fields (varints, fixed-width
// values and strings of 1 to 200 bytes), flat and in 4 KiB chunks, beside
// memcpy of the same bytes.
//
//   BM_Memcpy                      the peer: copying the bytes once
//   BM_ParseLite/{flat,chunked}    a lite message keeping the raw bytes
//   BM_ParseSet/{flat,chunked}     into an UnknownFieldSet (context path)
//   BM_SerializeLite/{flat,chunked}
//   BM_SerializeSet/{flat,chunked}
#include <cstring>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format.h"

namespace {

// Measures how fast unknown fields are parsed and written back, with one generated buffer shared
// by the benchmarks. Input() builds the bytes once from a fixed seed. The parse benchmarks read
// them again on every iteration, while the serialize benchmarks parse once before the loop and
// time only the writing. Argument 0 works on one contiguous buffer, and 1 goes through a stream in
// blocks of kChunk bytes. Each benchmark ends in SetBytes, so the rates count the same input size
// and can be compared.
constexpr size_t kInputSize = 1 << 20;
constexpr int kChunk = 4096;

// Emits seven bits at a time, lowest first, with the high bit set on every byte but the last. 300
// gives AC 02: the cast keeps the low byte of 0x1AC, then 300 >> 7 is 2. Zero still writes one
// byte.
void AppendVarint(uint64_t v, std::string* s) {
  while (v >= 0x80) {
    s->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s->push_back(static_cast<char>(v));
}

const std::string& Input() {
  static const std::string* const input = [] {
    auto* s = new std::string;
    std::mt19937_64 rng(7);
    // The size is checked only between fields, so the last field is whole and the input can pass
    // kInputSize by up to 203 bytes.
    while (s->size() < kInputSize) {
      const uint32_t number = 1 + static_cast<uint32_t>(rng() % 40);
      switch (rng() % 4) {
        case 0:
          // The low three bits of a tag hold the wire type. Numbers up to 15 give a one-byte tag
          // and 16 to 40 a two-byte one, so both lengths occur.
          AppendVarint(number << 3, s);
          // The random shift of 0 to 63 spreads the varints over 1 to 10 bytes; unshifted 64-bit
          // values would nearly all take 9 or 10.
          AppendVarint(rng() >> (rng() % 64), s);
          break;
        case 1:
          AppendVarint(number << 3 | 1, s);
          s->append(8, static_cast<char>(rng()));
          break;
        case 2:
          AppendVarint(number << 3 | 5, s);
          s->append(4, static_cast<char>(rng()));
          break;
        default: {
          const size_t len = 1 + rng() % 200;
          AppendVarint(number << 3 | 2, s);
          AppendVarint(len, s);
          s->append(len, static_cast<char>('a' + rng() % 26));
        }
      }
    }
    return s;
  }();
  return *input;
}

// Built before any benchmark runs, so that profiles of one show only it.
const bool kInputBuilt = !Input().empty();

void SetBytes(benchmark::State& state) {
  // Must run after the timed loop, when iterations() holds the final count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Input().size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& input = Input();
  std::string out(input.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so the memcpy cannot be dropped as a dead
    // store.
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_Memcpy);

// One iteration each, out of line so that a profiler can select them.
[[gnu::noinline]] bool ParseLiteOnce(tessera::testing::UnknownOnlyMessage* msg, bool chunked) {
  const std::string& input = Input();
  if (!chunked) return msg->ParseFromArray(input.data(), static_cast<int>(input.size()));
  tessera::io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()), kChunk);
  return msg->ParseFromZeroCopyStream(&stream);
}

[[gnu::noinline]] bool ParseSetOnce(tessera::UnknownFieldSet* set, bool chunked) {
  const std::string& input = Input();
  set->Clear();
  // Left unset here: the ParseContext constructor stores the start position in it, so the context
  // must be built before ptr is passed to the parser.
  const char* ptr;
  if (!chunked) {
    tessera::internal::ParseContext ctx(100, false, &ptr, std::string_view(input));
    ptr = tessera::internal::UnknownFieldSetParse(set, ptr, &ctx);
  } else {
    tessera::io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()), kChunk);
    tessera::internal::ParseContext ctx(100, false, &ptr, &stream);
    ptr = tessera::internal::UnknownFieldSetParse(set, ptr, &ctx);
  }
  // The chunked stream and context are gone by now, so ptr may only be compared with null, which
  // marks a failed parse, and not dereferenced.
  return ptr != nullptr;
}

void BM_ParseLite(benchmark::State& state) {
  tessera::testing::UnknownOnlyMessage msg;
  for (auto _ : state) {
    if (!ParseLiteOnce(&msg, state.range(0) != 0)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(msg.unknown().data());
  }
  SetBytes(state);
}
// Registers two rows, chunked:0 for the flat array and chunked:1 for the stream.
BENCHMARK(BM_ParseLite)->ArgName("chunked")->Arg(0)->Arg(1);

void BM_ParseSet(benchmark::State& state) {
  tessera::UnknownFieldSet set;
  for (auto _ : state) {
    if (!ParseSetOnce(&set, state.range(0) != 0)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(set.field_count());
  }
  SetBytes(state);
}
BENCHMARK(BM_ParseSet)->ArgName("chunked")->Arg(0)->Arg(1);

void BM_SerializeLite(benchmark::State& state) {
  tessera::testing::UnknownOnlyMessage msg;
  if (!msg.ParseFromString(Input())) state.SkipWithError("parse failed");
  std::string out;
  // The array stream cannot grow its target, so the buffer is sized up front, 64 bytes over the
  // input, and its allocation stays out of the timing.
  std::string chunked(Input().size() + 64, '\0');
  for (auto _ : state) {
    if (state.range(0) == 0) {
      msg.SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
    } else {
      tessera::io::ArrayOutputStream stream(chunked.data(), static_cast<int>(chunked.size()),
                                            kChunk);
      uint8_t* ptr;
      tessera::io::EpsCopyOutputStream eps(&stream, false, &ptr);
      ptr = msg.SerializeWithCachedSizes(ptr, &eps);
      // Takes the final write position, so it has to follow the last write and precede any use of
      // the buffer.
      eps.Trim(ptr);
      benchmark::DoNotOptimize(chunked.data());
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_SerializeLite)->ArgName("chunked")->Arg(0)->Arg(1);

void BM_SerializeSet(benchmark::State& state) {
  tessera::UnknownFieldSet set;
  if (!set.ParseFromArray(Input().data(), static_cast<int>(Input().size()))) {
    // An error set before the loop keeps the timed loop from running any iteration.
    state.SkipWithError("parse failed");
  }
  std::string out;
  std::string chunked(Input().size() + 64, '\0');
  for (auto _ : state) {
    if (state.range(0) == 0) {
      set.SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
    } else {
      tessera::io::ArrayOutputStream stream(chunked.data(), static_cast<int>(chunked.size()),
                                            kChunk);
      uint8_t* ptr;
      tessera::io::EpsCopyOutputStream eps(&stream, false, &ptr);
      ptr = tessera::internal::WireFormat::InternalSerializeUnknownFieldsToArray(set, ptr, &eps);
      eps.Trim(ptr);
      benchmark::DoNotOptimize(chunked.data());
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_SerializeSet)->ArgName("chunked")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
