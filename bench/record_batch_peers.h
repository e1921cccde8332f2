// Hand-written peers of the message runtime for the record-batch fixture
// (testing/record_batch_fixture.h): code written for exactly the fields the
// fixture's batches hold, with no descriptor, table, reflection or virtual
// call.
//
//   tessera::Arena arena;
//   const mv_bench::PlainBatch* plain = mv_bench::CopyToPlain(batch, &arena);
//   std::string out(mv_bench::ByteSize(*plain), '\0');
//   mv_bench::Write(*plain, reinterpret_cast<uint8_t*>(out.data()));  // batch's bytes
//   mv_bench::DecodePlain(out, &arena);                               // and back
//   mv_bench::PrintBatch(batch);                                      // its DebugString()
//
// The plain tree: one struct per message type with a presence mask, plain
// numbers, strings as {data, size} in arena memory, sub-messages by pointer
// and repeated fields as arrays grown by doubling in the arena. Copied in
// pre-order onto a fresh arena, a whole batch lies in a few contiguous
// blocks. ByteSize computes every node's size once and caches it in the
// node; Write then writes, as the runtime's serializer does.
//
// PrintBatch and PrintBatchTuned walk the generated classes with their
// accessors and write the text of DebugString() with fmt into one buffer
// (record_batch_peers_text.cc; it needs fmt).
//
// Fields the fixture never sets are not modelled; the benchmarks compare
// the peers' bytes and text with the runtime's before they time anything.
#ifndef BENCH_RECORD_BATCH_PEERS_H_
#define BENCH_RECORD_BATCH_PEERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "tessera/arena/arena.h"

namespace mv_bench {

struct PlainBatch;

// A copy of `batch` on `arena`.
const PlainBatch* CopyToPlain(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch& batch,
                              tessera::Arena* arena);

// The encoded size; caches every node's size.
size_t ByteSize(const PlainBatch& batch);
// Writes the bytes at `out`, which has room for ByteSize(batch) (called
// first); returns the end.
uint8_t* Write(const PlainBatch& batch, uint8_t* out);

// Decodes `bytes` onto `arena`; null when they do not parse.
const PlainBatch* DecodePlain(std::string_view bytes, tessera::Arena* arena);

// The text of batch.DebugString(), with fmt as it is commonly used (a
// format string per entry)...
std::string PrintBatch(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch& batch);
// ... and written for speed (pieces appended, numbers through compiled
// formats, strings escaped run by run).
std::string PrintBatchTuned(const wireless_vistrel_drelm_morvane::MorvaneRecordBatch& batch);

}  // namespace mv_bench

#endif  // BENCH_RECORD_BATCH_PEERS_H_
