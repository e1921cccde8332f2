// The record-batch fixture as text beside its binary form, in one run.
//
// Workloads (each at 100 and 10,000 records):
//   BM_SerializeBinary   the peer: SerializeToString of the generated batch
//   BM_ParseBinary       ParseFromString of the generated batch
//   BM_PrintText         DebugString of the same batch
//   BM_PrintShortText    ShortDebugString of the same batch
//   BM_FmtPrint          the peers of BM_PrintText: the same text, written
//   BM_FmtPrintTuned     with fmt by a printer for these classes, as fmt is
//                        commonly used and written for speed
//                        (bench/record_batch_peers.h)
//   BM_ParseText         TextFormat::Parser::ParseFromString of its DebugString
//   BM_Tokenize          the tokenizer alone over that text
// Counters: bytes_per_second is the rate in the workload's own bytes (text
// for the text workloads, wire bytes for the binary ones); binary_MBps is
// the rate counted in the batch's wire bytes, comparable across all rows.
// The text workloads run on the generated class, through its reflection.

#include <memory>
#include <string>

#include "bench/record_batch_peers.h"
#include "benchmark/benchmark.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/tokenizer.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/message.h"
#include "tessera/text/text_format.h"
#include "testing/record_batch_fixture.h"

namespace {

// The batch parsed from `bytes`, as a message the text format walks. Its
// descriptors are built here (once per process, on the first reflective
// use), not inside the timed loops.
std::unique_ptr<tessera::Message> TextBatch(const std::string& bytes) {
  auto message = std::make_unique<wireless_vistrel_drelm_morvane::MorvaneRecordBatch>();
  message->ParseFromString(bytes);
  benchmark::DoNotOptimize(message->DebugString());
  return message;
}

void SetRates(benchmark::State& state, size_t own_bytes, size_t wire_bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * own_bytes));
  state.counters["binary_MBps"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(wire_bytes) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_SerializeBinary(benchmark::State& state) {
  const auto batch = mv_testing::MakeRecordBatch(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    batch.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  SetRates(state, out.size(), out.size());
}
BENCHMARK(BM_SerializeBinary)->Arg(100)->Arg(10000);

void BM_ParseBinary(benchmark::State& state) {
  const std::string bytes = mv_testing::SerializedRecordBatch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
    benchmark::DoNotOptimize(batch.ParseFromString(bytes));
  }
  SetRates(state, bytes.size(), bytes.size());
}
BENCHMARK(BM_ParseBinary)->Arg(100)->Arg(10000);

void BM_PrintText(benchmark::State& state) {
  const std::string bytes = mv_testing::SerializedRecordBatch(static_cast<int>(state.range(0)));
  const auto message = TextBatch(bytes);
  size_t text_size = 0;
  for (auto _ : state) {
    const std::string text = message->DebugString();
    text_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  SetRates(state, text_size, bytes.size());
}
BENCHMARK(BM_PrintText)->Arg(100)->Arg(10000);

void BM_PrintShortText(benchmark::State& state) {
  const std::string bytes = mv_testing::SerializedRecordBatch(static_cast<int>(state.range(0)));
  const auto message = TextBatch(bytes);
  size_t text_size = 0;
  for (auto _ : state) {
    const std::string text = message->ShortDebugString();
    text_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  SetRates(state, text_size, bytes.size());
}
BENCHMARK(BM_PrintShortText)->Arg(100)->Arg(10000);

void FmtPrint(benchmark::State& state,
              std::string (*print)(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch&)) {
  const std::string bytes = mv_testing::SerializedRecordBatch(static_cast<int>(state.range(0)));
  const auto message = TextBatch(bytes);
  const auto& batch =
      static_cast<const wireless_vistrel_drelm_morvane::MorvaneRecordBatch&>(*message);
  if (print(batch) != message->DebugString()) {
    state.SkipWithError("the fmt printer's text differs");
    return;
  }
  size_t text_size = 0;
  for (auto _ : state) {
    const std::string text = print(batch);
    text_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  SetRates(state, text_size, bytes.size());
}

void BM_FmtPrint(benchmark::State& state) { FmtPrint(state, &mv_bench::PrintBatch); }
BENCHMARK(BM_FmtPrint)->Arg(100)->Arg(10000);

void BM_FmtPrintTuned(benchmark::State& state) { FmtPrint(state, &mv_bench::PrintBatchTuned); }
BENCHMARK(BM_FmtPrintTuned)->Arg(100)->Arg(10000);

void BM_ParseText(benchmark::State& state) {
  const std::string bytes = mv_testing::SerializedRecordBatch(static_cast<int>(state.range(0)));
  const auto prototype = TextBatch(bytes);
  const std::string text = prototype->DebugString();
  tessera::TextFormat::Parser parser;
  for (auto _ : state) {
    std::unique_ptr<tessera::Message> message(prototype->New(nullptr));
    if (!parser.ParseFromString(text, message.get())) state.SkipWithError("parse failed");
  }
  SetRates(state, text.size(), bytes.size());
}
BENCHMARK(BM_ParseText)->Arg(100)->Arg(10000);

void BM_Tokenize(benchmark::State& state) {
  const std::string bytes = mv_testing::SerializedRecordBatch(static_cast<int>(state.range(0)));
  const std::string text = TextBatch(bytes)->DebugString();
  for (auto _ : state) {
    tessera::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    tessera::io::Tokenizer tokenizer(&input, nullptr);
    tokenizer.set_comment_style(tessera::io::Tokenizer::HASH_COMMENTS);
    int tokens = 0;
    while (tokenizer.Next()) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  SetRates(state, text.size(), bytes.size());
}
BENCHMARK(BM_Tokenize)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
